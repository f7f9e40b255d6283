// The forwarding callback's cost: MainComponent::handleIncomingMidiMessage with 1, 16 and
// 64 routing rows and 1, 16 and 64 open outputs, and the heap allocations it makes per
// forwarded message (the target is none).
//
// Needs a real sequencer, for the outputs are really opened: the set-up plugs in 64 sinks
// of its own. Run: scripts/with-virtual-midi scripts/with-xvfb build/bench/forwarding_bench

#include "HeadComponent.h"
#include "SequencerClient.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

//==============================================================================
// Every heap allocation of the benchmark thread while counting is on: operator new, and
// malloc underneath it (which also sees alsa-lib's).
namespace
{
    thread_local bool counting = false;
    std::atomic<long> newCalls { 0 }, mallocCalls { 0 };
}

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

extern "C" void* malloc (size_t size)
{
    if (counting)
        mallocCalls.fetch_add (1, std::memory_order_relaxed);

    return __libc_malloc (size);
}

extern "C" void* calloc (size_t n, size_t size)
{
    if (counting)
        mallocCalls.fetch_add (1, std::memory_order_relaxed);

    return __libc_calloc (n, size);
}

extern "C" void* realloc (void* p, size_t size)
{
    if (counting)
        mallocCalls.fetch_add (1, std::memory_order_relaxed);

    return __libc_realloc (p, size);
}

namespace
{
    void* allocate (size_t size)
    {
        if (counting)
            newCalls.fetch_add (1, std::memory_order_relaxed);

        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    void* allocateAligned (size_t size, std::align_val_t alignment)
    {
        if (counting)
            newCalls.fetch_add (1, std::memory_order_relaxed);

        if (auto* p = __libc_memalign ((size_t) alignment, size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }
}

void* operator new (size_t size)                                          { return allocate (size); }
void* operator new[] (size_t size)                                        { return allocate (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept         { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept       { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (size_t size, std::align_val_t a)                      { return allocateAligned (size, a); }
void* operator new[] (size_t size, std::align_val_t a)                    { return allocateAligned (size, a); }
void operator delete (void* p) noexcept                                   { std::free (p); }
void operator delete[] (void* p) noexcept                                 { std::free (p); }
void operator delete (void* p, size_t) noexcept                           { std::free (p); }
void operator delete[] (void* p, size_t) noexcept                         { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept                 { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept               { std::free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept         { std::free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept       { std::free (p); }

//==============================================================================
namespace
{
    constexpr int maxOutputs = 64;

    struct IgnoreInput : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
    };

    /** 64 sink ports on one sequencer client of the benchmark's own (the sequencer has
        room for only 64 clients of programs), drained by a thread. */
    class Sinks
    {
    public:
        Sinks()
        {
            snd_seq_open (&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
            snd_seq_set_client_name (seq, "Bench sinks");
            snd_seq_set_client_pool_input (seq, 2000);

            for (int i = 0; i < maxOutputs; ++i)
            {
                names.push_back ("Bench sink " + std::to_string (getpid()) + "-" + std::to_string (i));
                snd_seq_create_simple_port (seq, names.back().c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
            }

            drainer = std::thread ([this]
            {
                std::vector<pollfd> fds ((size_t) snd_seq_poll_descriptors_count (seq, POLLIN));
                snd_seq_poll_descriptors (seq, fds.data(), (unsigned int) fds.size(), POLLIN);

                while (! stop)
                    if (poll (fds.data(), (nfds_t) fds.size(), 50) > 0)
                        snd_seq_drop_input (seq);
            });
        }

        ~Sinks()
        {
            stop = true;
            drainer.join();
            snd_seq_close (seq);
        }

        std::vector<std::string> names;

    private:
        snd_seq_t* seq = nullptr;
        std::atomic<bool> stop { false };
        std::thread drainer;
    };

    /** The program's head with 64 sinks of the benchmark's own plugged in, and a source:
        a virtual input of JUCE's, whose name the rows carry. Made once. */
    struct Rig
    {
        Rig()
        {
            // The source as JUCE sees it: opened, never started; the benchmark calls the
            // callback itself.
            player = std::make_unique<testing_support::SequencerClient> ("Bench source " + std::to_string (getpid()),
                                                                         testing_support::SequencerClient::Kind::source);
            source = juce::MidiInput::openDevice (juce::String (player->client) + "-" + juce::String (player->port), &ignore);
            head = std::make_unique<HeadComponent>();
            head->mainComponent.stopTimer();
        }

        /** Rows first: those from the source to the first `outputs` sinks (one each),
            then rows from inputs that play nothing, which the walk only skips. */
        void configure (int rows, int outputs)
        {
            auto& canvas = head->mainComponent;
            auto& list = head->routingsComponent;

            for (auto* button : canvas.outputButtons)
            {
                if (button->getToggleState())
                {
                    button->setToggleState (false, juce::dontSendNotification);
                    canvas.buttonClicked (button);
                }
            }

            list.takeAllRoutings();
            canvas.routingLines.clear();

            for (int k = 0; k < outputs; ++k)
            {
                const juce::String name (sinks.names[(size_t) k]);

                for (auto* button : canvas.outputButtons)
                {
                    if (button->getButtonText() == name && ! button->getToggleState())
                    {
                        button->setToggleState (true, juce::dontSendNotification);
                        canvas.buttonClicked (button);
                        break;
                    }
                }
            }

            for (int r = 0; r < rows; ++r)
            {
                const auto input = r < outputs ? juce::String (player->name) : "Idle input " + juce::String (r);
                list.appendRouting (std::make_unique<Routing> (input, juce::String (sinks.names[(size_t) (r % outputs)]), 200, 200, 200));
                canvas.routingLines.push_back ({ 0, 0, 0, 0, 200, 200, 200 });
            }
        }

        IgnoreInput ignore;
        Sinks sinks;
        std::unique_ptr<testing_support::SequencerClient> player;
        std::unique_ptr<juce::MidiInput> source;
        std::unique_ptr<HeadComponent> head;
    };

    Rig* rig = nullptr;

    void forwarding (benchmark::State& state)
    {
        const auto rows = (int) state.range (0), outputs = (int) state.range (1);
        rig->configure (rows, outputs);

        auto& canvas = rig->head->mainComponent;
        const auto sendsPerMessage = juce::jmin (rows, outputs);

        if (rig->source == nullptr || canvas.openOutputs.size() != outputs)
        {
            state.SkipWithError ("could not open the outputs (no sequencer?)");
            return;
        }

        auto* input = rig->source.get();
        const auto message = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100);

        canvas.handleIncomingMidiMessage (input, message);   // warm up, outside the count

        const auto newBefore = newCalls.load(), mallocBefore = mallocCalls.load();
        counting = true;

        for (auto _ : state)
            canvas.handleIncomingMidiMessage (input, message);

        counting = false;
        const auto messages = (double) state.iterations();

        state.counters["sends/msg"] = sendsPerMessage;
        state.counters["new/msg"] = (double) (newCalls.load() - newBefore) / messages;
        state.counters["malloc/msg"] = (double) (mallocCalls.load() - mallocBefore) / messages;
        state.counters["msgs/s"] = benchmark::Counter (messages, benchmark::Counter::kIsRate);

        if (rig->head->routingsComponent.routings.getFirst()->activityCounter.load() != 2)
            state.SkipWithError ("the message was not forwarded");
    }
}

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    // The counters must see an allocation, or a zero below would mean nothing.
    {
        const auto before = newCalls.load();
        counting = true;
        delete new volatile int (1);
        counting = false;

        if (newCalls.load() != before + 1 || mallocCalls.load() == 0)
        {
            std::fprintf (stderr, "forwarding_bench: the allocation counters do not work\n");
            return 1;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;

    // The canvas reads and writes its autosave file in the user's documents: use a
    // throw-away home.
    const auto home = juce::File::createTempFile ("bench-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    {
        Rig theRig;
        rig = &theRig;

        // The sinks must be in the canvas's columns: they were plugged in before it was made.
        for (int rows : { 1, 16, 64 })
            for (int outputs : { 1, 16, 64 })
                benchmark::RegisterBenchmark ("forwarding", forwarding)->Args ({ rows, outputs })->ArgNames ({ "rows", "outputs" });

        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rig = nullptr;
    }

    home.deleteRecursively();
    return 0;
}
