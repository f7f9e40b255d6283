#pragma once

#include <alsa/asoundlib.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support
{

/** A MIDI device of the test's own: an ALSA sequencer client with one port, made with
    alsa-lib directly so that it can play or record messages as fast as the sequencer
    goes, from any thread, without a helper process per message.

    A source's port can be subscribed to (the program sees it as an input); a sink's port
    can be written to (the program sees it as an output) and a reader thread records what
    arrives. The port and the client carry the same name, which is the device name.
*/
class SequencerClient
{
public:
    enum class Kind { source, sink };
    using Message = std::vector<std::uint8_t>;

    SequencerClient (const std::string& deviceName, Kind k)
        : name (deviceName), kind (k)
    {
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        {
            seq = nullptr;
            return;
        }

        snd_seq_set_client_name (seq, name.c_str());
        client = snd_seq_client_id (seq);

        // Room for bursts, so that the reader's own queue is never what drops a message,
        // and for a long system-exclusive message in one event, as JUCE sends it: the
        // library's default buffer cannot take one of more than about 14 KB, which then
        // blocks everything queued behind it.
        snd_seq_set_client_pool_input (seq, 2000);
        snd_seq_set_client_pool_output (seq, 2000);
        snd_seq_set_input_buffer_size (seq, 256 * 1024);
        snd_seq_set_output_buffer_size (seq, 256 * 1024);

        const auto caps = kind == Kind::source ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                                               : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        port = snd_seq_create_simple_port (seq, name.c_str(), caps,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

        snd_midi_event_new (maxMessageSize, &encoder);
        snd_midi_event_new (maxMessageSize, &decoder);
        snd_midi_event_no_status (decoder, 1);   // every message with its own status byte

        if (kind == Kind::sink)
            reader = std::thread ([this] { read(); });
    }

    ~SequencerClient()
    {
        stopReading = true;

        if (reader.joinable())
            reader.join();

        if (encoder != nullptr)    snd_midi_event_free (encoder);
        if (decoder != nullptr)    snd_midi_event_free (decoder);
        if (seq != nullptr)        snd_seq_close (seq);
    }

    bool isValid() const noexcept    { return seq != nullptr && port >= 0; }

    /** Plays one complete message to the port's subscribers; false if the sequencer refused it. */
    bool send (const Message& bytes)     { return output (bytes, -1, -1); }

    /** Plays bytes as one system-exclusive event, as they stand: a piece of a long message,
        as a program that sends one in pieces plays each. */
    bool sendPiece (const Message& bytes)
    {
        const std::lock_guard<std::mutex> lock (sendMutex);
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_seq_ev_set_sysex (&event, (unsigned int) bytes.size(), const_cast<unsigned char*> (bytes.data()));
        snd_seq_ev_set_source (&event, (unsigned char) port);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        return snd_seq_event_output_direct (seq, &event) >= 0;
    }

    /** Plays one message straight to another client's port, past any subscription. */
    bool sendTo (const SequencerClient& destination, const Message& bytes)
    {
        return output (bytes, destination.client, destination.port);
    }

    /** Called on the reader thread for every message that arrives at a sink. */
    void setHandler (std::function<void (const Message&)> handler)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        onMessage = std::move (handler);
    }

    /** The messages received so far. */
    std::vector<Message> received() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return messages;
    }

    /** Waits until the predicate, given the messages received so far, holds. */
    bool waitFor (const std::function<bool (const std::vector<Message>&)>& predicate, int timeoutMs = 20000) const
    {
        std::unique_lock<std::mutex> lock (mutex);
        return arrived.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return predicate (messages); });
    }

    size_t count() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return messages.size();
    }

    bool waitForCount (size_t count, int timeoutMs = 20000) const
    {
        return waitFor ([count] (const std::vector<Message>& m) { return m.size() >= count; }, timeoutMs);
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        messages.clear();
    }

    /** Makes the reader keep only what the handler sees, for long streams. */
    void setRecording (bool shouldRecord)    { recording = shouldRecord; }

    /** The clients subscribed to this source's port: who listens to it. */
    std::vector<int> subscribers() const
    {
        std::vector<int> clients;
        snd_seq_query_subscribe_t* query = nullptr;
        snd_seq_query_subscribe_alloca (&query);
        snd_seq_addr_t self { (unsigned char) client, (unsigned char) port };
        snd_seq_query_subscribe_set_root (query, &self);
        snd_seq_query_subscribe_set_type (query, SND_SEQ_QUERY_SUBS_READ);
        snd_seq_query_subscribe_set_index (query, 0);

        while (snd_seq_query_port_subscribers (seq, query) >= 0)
        {
            clients.push_back (snd_seq_query_subscribe_get_addr (query)->client);
            snd_seq_query_subscribe_set_index (query, snd_seq_query_subscribe_get_index (query) + 1);
        }

        return clients;
    }

    const std::string name;
    const Kind kind;
    int client = -1, port = -1;

    static constexpr int maxMessageSize = 128 * 1024;

private:
    bool output (const Message& bytes, int destClient, int destPort)
    {
        const std::lock_guard<std::mutex> lock (sendMutex);
        auto* data = bytes.data();
        auto remaining = (long) bytes.size();

        while (remaining > 0)
        {
            snd_seq_event_t event;
            snd_seq_ev_clear (&event);
            const auto used = snd_midi_event_encode (encoder, data, remaining, &event);

            if (used <= 0)
                break;

            data += used;
            remaining -= used;

            if (event.type == SND_SEQ_EVENT_NONE)
                continue;

            snd_seq_ev_set_source (&event, (unsigned char) port);

            if (destClient < 0)
                snd_seq_ev_set_subs (&event);
            else
                snd_seq_ev_set_dest (&event, (unsigned char) destClient, (unsigned char) destPort);

            snd_seq_ev_set_direct (&event);

            if (snd_seq_event_output_direct (seq, &event) < 0)
            {
                snd_midi_event_reset_encode (encoder);
                return false;
            }
        }

        snd_midi_event_reset_encode (encoder);
        return remaining == 0;
    }

    void read()
    {
        const auto count = snd_seq_poll_descriptors_count (seq, POLLIN);
        std::vector<pollfd> fds ((size_t) count);
        snd_seq_poll_descriptors (seq, fds.data(), (unsigned int) count, POLLIN);
        snd_seq_nonblock (seq, 1);

        std::vector<std::uint8_t> buffer (maxMessageSize);
        Message pending;   // a system-exclusive message that arrives in several events

        while (! stopReading)
        {
            if (poll (fds.data(), (nfds_t) fds.size(), 50) <= 0)
                continue;

            for (;;)
            {
                snd_seq_event_t* event = nullptr;
                const auto result = snd_seq_event_input (seq, &event);

                if (result == -ENOSPC)
                {
                    ++overflows;
                    continue;
                }

                if (result < 0 || event == nullptr)
                    break;

                const auto n = snd_midi_event_decode (decoder, buffer.data(), (long) buffer.size(), event);
                snd_midi_event_reset_decode (decoder);

                if (n <= 0)
                    continue;

                // A message that is not the next piece of an unfinished system-exclusive
                // one ends it: that is recorded cut short, as it came, not joined to what follows.
                if (! pending.empty() && (event->type != SND_SEQ_EVENT_SYSEX || buffer.front() == 0xf0))
                {
                    deliver (pending);
                    pending.clear();
                }

                pending.insert (pending.end(), buffer.begin(), buffer.begin() + n);

                if (pending.front() == 0xf0 && pending.back() != 0xf7)
                    continue;

                deliver (pending);
                pending.clear();
            }
        }
    }

    void deliver (const Message& message)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);

            if (onMessage)
                onMessage (message);

            if (recording)
                messages.push_back (message);
        }

        arrived.notify_all();
    }

    snd_seq_t* seq = nullptr;
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;

    std::mutex sendMutex;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Message> messages;
    std::function<void (const Message&)> onMessage;
    std::atomic<bool> recording { true };

    std::thread reader;
    std::atomic<bool> stopReading { false };

public:
    std::atomic<int> overflows { 0 };
};

//==============================================================================
/** Numbered messages for the stream tests: message n is a 3-byte channel message carrying
    20 bits of n, so every arrival says which message it is. Note-ons are left out, since a
    velocity of 0 may come back as a note-off. */
namespace numbered
{
    constexpr int maxMessages = 1 << 20;
    constexpr std::uint8_t statuses[] = { 0x80, 0xa0, 0xb0, 0xe0 };

    inline SequencerClient::Message encode (int n)
    {
        return { (std::uint8_t) (statuses[(n >> 18) & 3] | ((n >> 14) & 0x0f)),
                 (std::uint8_t) ((n >> 7) & 0x7f), (std::uint8_t) (n & 0x7f) };
    }

    /** The number of a message, or -1 for one that is not a numbered message. */
    inline int decode (const SequencerClient::Message& m)
    {
        if (m.size() != 3)
            return -1;

        int kind = 0;

        while (kind < 4 && statuses[kind] != (m[0] & 0xf0))
            ++kind;

        return kind == 4 ? -1 : (kind << 18) | ((m[0] & 0x0f) << 14) | (m[1] << 7) | m[2];
    }
}

} // namespace testing_support
