// A reference relay for the throughput benchmark on JUCE's MIDI layer, used as Switchyard
// uses it, with none of the program's own work: an AudioDeviceManager enables one input and
// calls back on JUCE's MIDI thread, which sends each message with sendMessageNow to every
// output opened with MidiOutput::openDevice. Against the single relay it shows what JUCE's
// path costs on this machine; against Switchyard, what is left of the program's own work.
// Like the program, it enlarges its sequencer client's input pool and asks real-time
// scheduling for the MIDI thread.
//
// Usage: switchyard_bench_juce_relay --from CLIENT:PORT --to CLIENT:PORT [--to ...]
// Prints "ready" once its input is enabled and its outputs are open; runs until it is killed.

#include <juce_audio_devices/juce_audio_devices.h>

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

void enlargeSequencerInputPools();   // InputPool.cpp: the kernel's header and alsa-lib's do not mix

namespace
{
    [[noreturn]] void fail (const std::string& what)
    {
        std::fprintf (stderr, "switchyard_bench_juce_relay: %s\n", what.c_str());
        std::exit (1);
    }

    /** JUCE's identifier of a sequencer port ("client-port") given by name or number. */
    juce::String identifierOf (const char* text)
    {
        snd_seq_t* seq = nullptr;
        snd_seq_addr_t addr {};

        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
            fail ("cannot open the ALSA sequencer");

        const auto found = snd_seq_parse_address (seq, &addr, text) == 0;
        snd_seq_close (seq);

        if (! found)
            fail (std::string ("no such port: ") + text);

        return juce::String (addr.client) + "-" + juce::String (addr.port);
    }

    class Relay  : public juce::MidiInputCallback
    {
    public:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            // MIDI thread: the scheduling the program asks, then one send per output.
            static thread_local bool raised = false;

            if (! std::exchange (raised, true))
            {
                sched_param param {};
                param.sched_priority = 50;
                pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
            }

            for (auto* output : outputs)
                output->sendMessageNow (message);
        }

        juce::OwnedArray<juce::MidiOutput> outputs;
    };
}

int main (int argc, char** argv)
{
    const char* from = nullptr;
    std::vector<const char*> to;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--from") == 0)     from = argv[i + 1];
        else if (std::strcmp (argv[i], "--to") == 0)  to.push_back (argv[i + 1]);
    }

    if (from == nullptr || to.empty())
        fail ("usage: switchyard_bench_juce_relay --from CLIENT:PORT --to CLIENT:PORT [--to ...]");

    const juce::ScopedJuceInitialiser_GUI juce;
    Relay relay;

    for (const auto* destination : to)
    {
        auto output = juce::MidiOutput::openDevice (identifierOf (destination));

        if (output == nullptr)
            fail (std::string ("cannot open ") + destination);

        relay.outputs.add (output.release());
    }

    juce::AudioDeviceManager deviceManager;
    const auto input = identifierOf (from);
    deviceManager.setMidiInputDeviceEnabled (input, true);

    if (! deviceManager.isMidiInputDeviceEnabled (input))
        fail (std::string ("cannot enable ") + from);

    deviceManager.addMidiInputDeviceCallback (input, &relay);
    enlargeSequencerInputPools();
    std::cout << "ready" << std::endl;

    for (;;)
        juce::Thread::sleep (1000);
}
