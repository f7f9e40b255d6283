#pragma once

#include <alsa/asoundlib.h>
#include <string>
#include <vector>

namespace reliability
{

/** Many MIDI devices in one ALSA sequencer client: one port per device, named as the
    device, which is what JUCE lists. The kernel allows only 64 clients besides its own,
    so hundreds of devices cannot each be a client of their own (as vmidi makes them).
    The ports are never read from or written to; they only have to be listed. */
class ManyPorts
{
public:
    ManyPorts (const std::string& clientName, const std::vector<std::string>& sources,
               const std::vector<std::string>& sinks)
    {
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        {
            seq = nullptr;
            return;
        }

        snd_seq_set_client_name (seq, clientName.c_str());

        for (auto& name : sources)
            ok = ok && snd_seq_create_simple_port (seq, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) >= 0;

        for (auto& name : sinks)
            ok = ok && snd_seq_create_simple_port (seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) >= 0;
    }

    ~ManyPorts()
    {
        if (seq != nullptr)
            snd_seq_close (seq);
    }

    bool isValid() const noexcept    { return seq != nullptr && ok; }

private:
    snd_seq_t* seq = nullptr;
    bool ok = true;
};

} // namespace reliability
