// As the program does: JUCE's sequencer client keeps 200 cells for incoming events by
// default; the client is private to JUCE, so its pool is enlarged through the sequencer
// file it has open.

#include <juce_core/juce_core.h>

#include <sound/asequencer.h>
#include <sys/ioctl.h>

void enlargeSequencerInputPools()
{
    for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
    {
        if (entry.getLinkedTarget().getFullPathName() != "/dev/snd/seq")
            continue;

        const auto fd = entry.getFileName().getIntValue();
        snd_seq_client_pool pool {};

        if (::ioctl (fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &pool.client) == 0
            && ::ioctl (fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) == 0)
        {
            pool.input_pool = 500;
            ::ioctl (fd, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool);
        }
    }
}
