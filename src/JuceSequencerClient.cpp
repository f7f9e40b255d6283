#include "JuceSequencerClient.h"

#include <sound/asequencer.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

JuceSequencerClient::JuceSequencerClient()
{
    for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
        if (entry.getLinkedTarget().getFullPathName() == "/dev/snd/seq")
            files.push_back (entry.getFileName().getIntValue());
}

bool JuceSequencerClient::canBeMade()
{
    // Opening the sequencer's device is what makes a client, as it is for JUCE's own.
    const auto fd = ::open ("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return false;

    ::close (fd);
    return true;
}

void JuceSequencerClient::enlargeInputPool() const
{
    // The pool also bounds the longest event the kernel queues for the client: it takes one
    // cell for the event and one for each 28 bytes of its data. JUCE reads through alsa-lib's
    // default buffer of 500 events (14,000 bytes), so a pool of 500 cells holds nothing
    // longer than that buffer takes. A larger pool would let in a system-exclusive message
    // the reader can never take (one sent whole by another program), which the kernel then
    // keeps at the head of the queue, in front of every message of every input. Anything
    // longer is refused at delivery instead. The kernel then empties the queue at the next
    // read, so the first message to come after it is lost with it; the ones after pass.
    constexpr int poolSize = 500;

    for (const auto fd : files)
    {
        snd_seq_client_pool pool {};

        if (::ioctl (fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &pool.client) < 0
            || ::ioctl (fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) < 0
            || pool.input_pool >= poolSize)
            continue;

        pool.input_pool = poolSize;
        ::ioctl (fd, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool);
    }
}

JuceSequencerClient::Connection JuceSequencerClient::inputConnection (const juce::String& identifier) const
{
    // An input's device port is the sender: its read subscriptions name the ports it feeds.
    return connection (identifier, SNDRV_SEQ_QUERY_SUBS_READ);
}

JuceSequencerClient::Connection JuceSequencerClient::outputConnection (const juce::String& identifier) const
{
    return connection (identifier, SNDRV_SEQ_QUERY_SUBS_WRITE);
}

JuceSequencerClient::Connection JuceSequencerClient::connection (const juce::String& identifier, int subscriptionType) const
{
    // JUCE names a device port "client-port".
    const auto clientText = identifier.upToFirstOccurrenceOf ("-", false, false);
    const auto portText = identifier.fromFirstOccurrenceOf ("-", false, false);

    const auto isAddressPart = [] (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= 3 && text.containsOnly ("0123456789") && text.getIntValue() <= 255;
    };

    if (! isAddressPart (clientText) || ! isAddressPart (portText))
        return Connection::unknown;

    const snd_seq_addr device { (unsigned char) clientText.getIntValue(), (unsigned char) portText.getIntValue() };
    auto result = Connection::unknown;

    for (const auto fd : files)
    {
        int ownClient = -1;

        if (::ioctl (fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &ownClient) < 0)
            continue;

        for (int index = 0;; ++index)
        {
            snd_seq_query_subs query {};
            query.root = device;
            query.type = subscriptionType;
            query.index = index;

            if (::ioctl (fd, SNDRV_SEQ_IOCTL_QUERY_SUBS, &query) < 0)
            {
                // Past the last subscription of a port that stands; any other error
                // (the port has gone) tells nothing.
                if (errno == ENOENT)
                    result = Connection::notConnected;

                break;
            }

            if (query.addr.client == ownClient)
                return Connection::connected;
        }
    }

    return result;
}
