// A MIDI source that the fault tests kill with SIGKILL while it plays: an ALSA sequencer
// client of its own process, so that its death is a device vanishing mid-message.
//
// Usage: DyingSource NAME stream|sysex
//   stream  numbered 3-byte messages (b0 nn nn), one a millisecond, forever
//   sysex   complete messages until SIGUSR1 comes, then one endless system-exclusive
//           message, sent in 256-byte events with a pause after each, the way a slow
//           device delivers one
// It prints "playing" once its port exists and "sysex" once the endless message began.

#include <alsa/asoundlib.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
    snd_seq_t* seq = nullptr;
    int port = -1;
    volatile std::sig_atomic_t startSysex = 0;

    void output (snd_seq_event_t& event)
    {
        snd_seq_ev_set_source (&event, (unsigned char) port);
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        snd_seq_event_output_direct (seq, &event);
    }

    void controller (int n)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_seq_ev_set_controller (&event, 0, (n >> 7) & 0x7f, n & 0x7f);
        output (event);
    }

    void sysexChunk (unsigned char* data, int size)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_seq_ev_set_sysex (&event, (unsigned int) size, data);
        output (event);
    }
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: DyingSource NAME stream|sysex\n");
        return 2;
    }

    const std::string name (argv[1]), mode (argv[2]);
    std::signal (SIGUSR1, [] (int) { startSysex = 1; });

    if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
        return 1;

    snd_seq_set_client_name (seq, name.c_str());
    port = snd_seq_create_simple_port (seq, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

    if (port < 0)
        return 1;

    std::printf ("playing\n");
    std::fflush (stdout);

    if (mode == "stream")
    {
        for (int n = 0;; n = (n + 1) & 0x3fff)
        {
            controller (n);
            usleep (1000);
        }
    }

    // Complete messages first (they must come through whole), then the endless one: its
    // first event starts with f0, none ends with f7.
    for (int n = 0; startSysex == 0; n = (n + 1) & 0x3fff)
    {
        controller (n);
        usleep (5000);
    }

    unsigned char chunk[256];

    for (int k = 0;; ++k)
    {
        for (int b = 0; b < 256; ++b)
            chunk[b] = (unsigned char) ((k + b) & 0x7f);

        if (k == 0)
        {
            chunk[0] = 0xf0;
            chunk[1] = 0x7d;
        }

        sysexChunk (chunk, 256);

        if (k == 4)
        {
            std::printf ("sysex\n");
            std::fflush (stdout);
        }

        usleep (2000);
    }
}
