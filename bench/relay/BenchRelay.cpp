// A reference relay for the throughput benchmark: an ALSA sequencer client
// ("Switchyard Bench Relay") that passes every event from one source port on to one or more
// sink ports, with none of a router's own work. Against it, the benchmark tells the cost of
// relaying at all on this machine (one more client's read and write per message) from the
// cost of the program's path through JUCE.
//
//   --mode single    one thread, like JUCE's input thread: each event is read, then written
//                    once per destination, through an output port of its own for each (as
//                    JUCE opens every output), each write going to the kernel at once.
//   --mode batched   the best a client of its own could do: one output port subscribed to
//                    every destination, so that one write reaches them all, and writes
//                    gathered for as long as events are waiting, then sent together.
//
// Usage: switchyard_bench_relay --mode single|batched --from CLIENT:PORT --to CLIENT:PORT [--to ...]
// Prints "ready" once subscribed; runs until it is killed.

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sched.h>

namespace
{
    [[noreturn]] void fail (const std::string& what)
    {
        std::fprintf (stderr, "switchyard_bench_relay: %s\n", what.c_str());
        std::exit (1);
    }

    snd_seq_addr_t parse (snd_seq_t* seq, const char* text)
    {
        snd_seq_addr_t addr {};

        if (snd_seq_parse_address (seq, &addr, text) < 0)
            fail (std::string ("no such port: ") + text);

        return addr;
    }

    int createPort (snd_seq_t* seq, const char* name, unsigned int caps)
    {
        const auto port = snd_seq_create_simple_port (seq, name, caps,
                                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            fail ("cannot create a port");

        return port;
    }

    /** The scheduling the program asks for its input thread. */
    void runInRealTime() noexcept
    {
        sched_param param {};
        param.sched_priority = 50;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    }
}

int main (int argc, char** argv)
{
    std::string mode = "single";
    std::vector<const char*> to;
    const char* from = nullptr;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--mode") == 0)       mode = argv[i + 1];
        else if (std::strcmp (argv[i], "--from") == 0)  from = argv[i + 1];
        else if (std::strcmp (argv[i], "--to") == 0)    to.push_back (argv[i + 1]);
    }

    if (from == nullptr || to.empty() || (mode != "single" && mode != "batched"))
        fail ("usage: switchyard_bench_relay --mode single|batched --from CLIENT:PORT --to CLIENT:PORT [--to ...]");

    const bool batched = mode == "batched";
    snd_seq_t* seq = nullptr;

    if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        fail ("cannot open the ALSA sequencer");

    snd_seq_set_client_name (seq, "Switchyard Bench Relay");
    snd_seq_set_client_pool_input (seq, 500);   // as the program sets its own

    const auto inPort = createPort (seq, "Relay In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    const auto source = parse (seq, from);

    if (snd_seq_connect_from (seq, inPort, source.client, source.port) < 0)
        fail (std::string ("cannot subscribe to ") + from);

    std::vector<int> outPorts;

    for (size_t i = 0; i < to.size(); ++i)
    {
        if (! batched || i == 0)
            outPorts.push_back (createPort (seq, ("Relay Out " + std::to_string (i + 1)).c_str(),
                                            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ));

        const auto dest = parse (seq, to[i]);

        if (snd_seq_connect_to (seq, outPorts.back(), dest.client, dest.port) < 0)
            fail (std::string ("cannot subscribe ") + to[i]);
    }

    if (batched)
        snd_seq_set_output_buffer_size (seq, 64 * 1024);

    std::cout << "ready" << std::endl;

    runInRealTime();
    const auto numFds = snd_seq_poll_descriptors_count (seq, POLLIN);
    std::vector<pollfd> fds ((size_t) numFds);
    snd_seq_poll_descriptors (seq, fds.data(), (unsigned int) numFds, POLLIN);

    for (;;)
    {
        if (poll (fds.data(), (nfds_t) numFds, -1) <= 0)
            continue;

        do
        {
            snd_seq_event_t* ev = nullptr;

            if (snd_seq_event_input (seq, &ev) < 0 || ev == nullptr)
                break;

            snd_seq_ev_set_subs (ev);
            snd_seq_ev_set_direct (ev);

            for (auto port : outPorts)
            {
                snd_seq_ev_set_source (ev, (unsigned char) port);

                if (! batched)
                    snd_seq_event_output_direct (seq, ev);
                else if (snd_seq_event_output_buffer (seq, ev) < 0)
                {
                    snd_seq_drain_output (seq);
                    snd_seq_event_output_buffer (seq, ev);
                }
            }
        }
        while (snd_seq_event_input_pending (seq, 0) > 0);

        if (batched)
            snd_seq_drain_output (seq);
    }
}
