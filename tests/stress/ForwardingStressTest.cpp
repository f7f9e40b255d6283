// The forwarding under load while the message thread keeps changing what it walks.
//
// A source of the test's own streams numbered messages as fast as the chain takes them
// while the message thread, in a loop, adds and deletes rows, turns outputs on and off,
// plugs and unplugs a device and runs the rebuild. Built with ThreadSanitizer this finds
// races between the two threads; in any build it checks that nothing deadlocks (a
// watchdog ends the run) and that every message sent while the checked routing and its
// output stood (rebuilds carry them across) arrived exactly once, and no message arrived
// twice anywhere.

#include "HeadFixture.h"
#include "SequencerClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace
{
    using Clock = std::chrono::steady_clock;

    using testing_support::numbered::decode;
    using testing_support::numbered::encode;
    using testing_support::numbered::maxMessages;

    /** How often each message number arrived at one sink. */
    struct ArrivalCounts
    {
        ArrivalCounts() : counts (new std::atomic<std::uint8_t>[maxMessages]()) {}

        void record (const SequencerClient::Message& m)
        {
            const auto n = decode (m);

            arrivals.fetch_add (1);

            if (n < 0)
                strays.fetch_add (1);
            else if (counts[(size_t) n].fetch_add (1) == 1)
                duplicates.fetch_add (1);

            for (auto h = highest.load(); n > h && ! highest.compare_exchange_weak (h, n);) {}
        }

        int operator[] (int n) const    { return counts[(size_t) n].load(); }

        std::unique_ptr<std::atomic<std::uint8_t>[]> counts;
        std::atomic<int> duplicates { 0 }, strays { 0 }, highest { -1 }, arrivals { 0 };
    };

    /** Ends the process if the test stops making progress: a deadlock must not hang CI. */
    class Watchdog
    {
    public:
        explicit Watchdog (int boundSeconds)
            : thread ([this, boundSeconds]
              {
                  auto lastBeat = beats.load();
                  auto lastChange = Clock::now();

                  while (! finished)
                  {
                      std::this_thread::sleep_for (std::chrono::milliseconds (100));
                      const auto beat = beats.load();

                      if (beat != lastBeat)
                      {
                          lastBeat = beat;
                          lastChange = Clock::now();
                      }
                      else if (Clock::now() - lastChange > std::chrono::seconds (boundSeconds))
                      {
                          std::fprintf (stderr, "watchdog: no progress for %d s (last step: %s): deadlock?\n",
                                        boundSeconds, step.load());
                          std::fflush (stderr);
                          std::_Exit (3);
                      }
                  }
              })
        {}

        ~Watchdog()
        {
            finished = true;
            thread.join();
        }

        void beat (const char* what)    { step = what; beats.fetch_add (1); }

    private:
        std::atomic<long> beats { 0 };
        std::atomic<const char*> step { "start" };
        std::atomic<bool> finished { false };
        std::thread thread;
    };

    /** The kernel's record of a client's input queue, from /proc: "Alloc failures" above 0
        means the sequencer itself dropped messages because the client read too slowly. */
    juce::String inputPoolReport (int client)
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/asound/seq/clients").loadFileAsString());
        const auto start = lines.indexOf ("Client " + juce::String (client).paddedLeft (' ', 3) + " : ", true);
        juce::String report;

        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith ("Client " + juce::String (client).paddedLeft (' ', 3) + " :"))
                for (int k = i; k < lines.size() && (k == i || ! lines[k].startsWith ("Client")); ++k)
                    report << lines[k].trim() << "; ";

        juce::ignoreUnused (start);
        return report;
    }

    /** Cells in use in a client's kernel input queue: messages it has yet to read. */
    int inputCellsInUse (int client)
    {
        std::FILE* file = std::fopen ("/proc/asound/seq/clients", "r");

        if (file == nullptr)
            return -1;

        char line[256], header[32];
        std::snprintf (header, sizeof (header), "Client %3d :", client);
        bool inClient = false, inInput = false;
        int cells = -1;

        while (std::fgets (line, sizeof (line), file) != nullptr)
        {
            const std::string text (line);

            if (text.rfind ("Client ", 0) == 0)
                inClient = text.rfind (header, 0) == 0;
            else if (inClient && text.find ("Input pool") != std::string::npos)
                inInput = true;
            else if (inClient && inInput && text.find ("Cells in use") != std::string::npos)
            {
                cells = std::atoi (text.c_str() + text.find (':') + 1);
                break;
            }
        }

        std::fclose (file);
        return cells;
    }

    int stressSeconds()
    {
        const auto text = juce::SystemStats::getEnvironmentVariable ("SWITCHYARD_STRESS_SECONDS", "8");
        return juce::jmax (1, text.getIntValue());
    }
}

class ForwardingStressTest : public HeadFixture {};

TEST_F (ForwardingStressTest, ForwardingSurvivesEveryChangeOnTheMessageThread)
{
    Watchdog watchdog (30);

    ArrivalCounts atSink, atOther;   // before the sinks, whose reader threads use them
    SequencerClient source (uniqueName ("Stress source").toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (uniqueName ("Stress sink").toStdString(), SequencerClient::Kind::sink);
    SequencerClient other (uniqueName ("Stress other").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid() && other.isValid());

    sink.setRecording (false);
    other.setRecording (false);
    sink.setHandler ([&] (const SequencerClient::Message& m) { atSink.record (m); });
    other.setHandler ([&] (const SequencerClient::Message& m) { atOther.record (m); });

    const juce::String sourceName (source.name), sinkName (sink.name), otherName (other.name);
    ASSERT_TRUE (waitForInput (sourceName));
    ASSERT_TRUE (waitForOutput (sinkName));
    ASSERT_TRUE (waitForOutput (otherName));

    makeHead();
    canvas().stopTimer();   // the loop below drives the refresh itself

    route (sourceName, sinkName);
    route (sourceName, otherName);
    switchOn (canvas().inputButtons, sourceName);
    switchOn (canvas().outputButtons, sinkName);
    switchOn (canvas().outputButtons, otherName);

    // The stream. A message must arrive when the checked routing stood all through its
    // sending: `stood` was set before and the generation did not change meanwhile.
    std::unique_ptr<std::atomic<bool>[]> mustArrive (new std::atomic<bool>[maxMessages]());

    // Which turn of the loop below, and which change, each message was sent during: for
    // telling where a missing one went.
    std::atomic<int> turn { 0 }, change { -1 };
    std::unique_ptr<std::atomic<int>[]> sentInTurn (new std::atomic<int>[maxMessages]());
    std::unique_ptr<std::atomic<int>[]> sentInChange (new std::atomic<int>[maxMessages]());
    std::atomic<bool> stood { false }, stopPlaying { false };
    std::atomic<int> generation { 0 }, sent { 0 }, refused { 0 };

    // The last generation the player has seen after a send, published after that message's
    // count: a message sent under an earlier generation is counted by the time this moves on.
    std::atomic<int> playerGeneration { -1 };
    std::atomic<bool> playerDone { false };

    // The program's own sequencer client: the one listening to the source.
    const auto listeners = source.subscribers();
    ASSERT_EQ (listeners.size(), 1u);
    std::atomic<int> programClient { listeners.front() };
    ASSERT_GE (inputCellsInUse (programClient), 0);

    std::thread player ([&]
    {
        for (int n = 0; n < maxMessages && ! stopPlaying; ++n)
        {
            // As fast as the program takes them, but never so far ahead that the kernel's
            // queue in front of the program (200 messages) overflows and drops some.
            if (n % 16 == 0)
            {
                const auto deadline = Clock::now() + std::chrono::seconds (5);

                // Nor so far ahead of the test's own sink, whose queue overflowing would
                // drop messages the program did forward.
                while ((inputCellsInUse (programClient.load()) > 100 || inputCellsInUse (sink.client) > 1000)
                       && ! stopPlaying && Clock::now() < deadline)
                    std::this_thread::sleep_for (std::chrono::microseconds (100));
            }

            const auto before = generation.load();
            const auto standing = stood.load();

            if (! source.send (encode (n)))
                refused.fetch_add (1);

            const auto after = generation.load();
            mustArrive[(size_t) n] = standing && after == before;
            sentInTurn[(size_t) n] = turn.load();
            sentInChange[(size_t) n] = change.load();
            sent.store (n + 1);
            playerGeneration.store (after);
        }

        playerDone = true;
    });

    const std::unique_ptr<void, std::function<void (void*)>> stopOnExit ((void*) 1, [&] (void*)
    {
        stopPlaying = true;

        if (player.joinable())
            player.join();
    });

    // Waits until every message that had to arrive so far has arrived.
    int drained = 0;
    const auto drain = [&]
    {
        const auto deadline = Clock::now() + std::chrono::seconds (10);

        // A message the player sent while the routing still stood may not be counted yet:
        // wait until the player has seen the change.
        while (playerGeneration.load() < generation.load() && ! playerDone && Clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (100));

        const auto upTo = sent.load();

        while (drained < upTo)
        {
            if (! mustArrive[(size_t) drained].load() || atSink[drained] > 0)
            {
                ++drained;
                continue;
            }

            if (Clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        return true;
    };

    const auto missingSoFar = [&]
    {
        int missing = 0;

        for (int n = 0; n < sent.load(); ++n)
            missing += mustArrive[(size_t) n].load() && atSink[n] == 0;

        return missing;
    };

    const auto mainRowStands = [&]
    {
        const auto out = indexOfButton (canvas().outputButtons, sinkName);
        return rowFor (sourceName, sinkName) != nullptr && out >= 0 && openEntriesFor (canvas(), out) == 1;
    };

    const auto deleteRow = [&] (const juce::String& output)
    {
        if (auto* row = rowFor (sourceName, output))
            head->routingsComponent.buttonClicked (&row->deleteButton);
    };

    const auto clickOutputButton = [&] (const juce::String& output)
    {
        if (indexOfButton (canvas().outputButtons, output) >= 0)
            click (canvas().outputButtons, output);
    };

    std::mt19937 random (1234);
    std::unique_ptr<VirtualMidiDevice> plugged;
    auto lastPlug = Clock::now();
    int actions = 0, teardowns = 0, rebuilds = 0, plugs = 0, extraRows = 0;

    // Unrelated rows from the other sink's point of view: more rows for the walk to skip
    // and for the list to reallocate while the checked routing stands.
    std::vector<SequencerClient*> sinks { &sink, &other };

    int lastAction = -1;

    stood = mainRowStands();
    ASSERT_TRUE (stood.load());
    generation.fetch_add (1);

    const auto end = Clock::now() + std::chrono::seconds (stressSeconds());

    while (Clock::now() < end)
    {
        watchdog.beat ("loop");
        ++actions;
        const auto choice = (int) (random() % 8);
        lastAction = choice;
        turn = actions;
        change = choice;

        if (choice < 4 || choice >= 6)
        {
            // Changes beside the checked routing, which keeps standing: a rebuild carries
            // it across, and the stream goes on through it meanwhile.
            watchdog.beat ("beside");

            switch (choice)
            {
                case 0:  clickOutputButton (otherName); break;
                case 1:  deleteRow (otherName); break;
                case 2:  route (sourceName, otherName); break;
                case 3:
                {
                    // A row from an input nobody plays, then gone again at some later turn.
                    const auto in = (int) (random() % (unsigned) canvas().inputButtons.size());
                    const auto out = (int) (random() % (unsigned) canvas().outputButtons.size());
                    const auto before = rows().size();
                    canvas().addRouting (in, out, -1, -1, -1);
                    extraRows += rows().size() - before;

                    if (rows().size() > 6)
                        for (auto* row : rows())
                            if (row->inputName != sourceName)
                            {
                                head->routingsComponent.buttonClicked (&row->deleteButton);
                                break;
                            }

                    break;
                }
                default:
                {
                    // Plug or unplug a device every few hundred milliseconds; then the
                    // refresh, which rebuilds once the lists have settled, or is made to.
                    if (Clock::now() - lastPlug > std::chrono::milliseconds (300))
                    {
                        watchdog.beat ("plug");

                        if (plugged != nullptr)
                            plugged.reset();
                        else
                            plugged = std::make_unique<VirtualMidiDevice> (uniqueName ("Stress plug"), VirtualMidiDevice::Kind::both);

                        lastPlug = Clock::now();
                        ++plugs;
                    }

                    watchdog.beat ("refresh");
                    canvas().refreshMidi();

                    if (choice == 7 && ! canvas().rebuildPending)
                    {
                        canvas().rebuildPending = true;
                        canvas().stableTicks = 1;
                    }

                    const auto wasPending = canvas().rebuildPending;
                    canvas().refreshMidi();
                    rebuilds += wasPending && ! canvas().rebuildPending;
                    ASSERT_TRUE (mainRowStands()) << "the rebuild did not carry the checked routing across";
                    break;
                }
            }
        }
        else
        {
            // Changes to the checked routing: it stops standing first.
            watchdog.beat ("drain");
            stood = false;
            generation.fetch_add (1);
            ASSERT_TRUE (drain()) << missingSoFar() << " messages sent while the routing stood never arrived (first missing: "
                                  << drained << " of " << sent.load() << ", highest arrived " << atSink.highest.load()
                                  << ", last action " << lastAction << "; it was sent in turn "
                                  << sentInTurn[(size_t) drained].load() << " of " << actions << ", during change "
                                  << sentInChange[(size_t) drained].load() << ")\nprogram's client: "
                                  << inputPoolReport (programClient) << "\nsink's client: " << inputPoolReport (sink.client);
            ++teardowns;
            watchdog.beat ("teardown");

            if (choice == 4)
                deleteRow (sinkName);
            else
                clickOutputButton (sinkName);

            // Put it back, as the user would.
            watchdog.beat ("restore");

            if (rowFor (sourceName, sinkName) == nullptr)
                route (sourceName, sinkName);

            const auto out = indexOfButton (canvas().outputButtons, sinkName);
            ASSERT_GE (out, 0);

            if (openEntriesFor (canvas(), out) == 0)
                clickOutputButton (sinkName);

            ASSERT_TRUE (mainRowStands());
            stood = true;
            generation.fetch_add (1);
        }

        // Let the message loop run for a moment: repaints, posted clicks, the stream.
        runFor ((int) (random() % 8));
    }

    watchdog.beat ("finish");
    stood = false;
    generation.fetch_add (1);
    ASSERT_TRUE (drain()) << "first missing: " << drained;
    stopPlaying = true;
    player.join();

    // Let the last messages reach both sinks. What the program still holds comes out
    // within moments: once neither sink has had anything for half a second, a marker sent
    // straight to each comes after anything the program forwarded, a late duplicate too.
    for (int arrivedBefore = -1, look = 0; look < 20; ++look)
    {
        const auto arrived = atSink.arrivals.load() + atOther.arrivals.load();

        if (arrived == arrivedBefore)
            break;

        arrivedBefore = arrived;
        runFor (500);
    }

    for (auto* s : sinks)
    {
        const SequencerClient::Message marker { 0xf0, 0x7d, 0x01, 0xf7 };
        std::atomic<bool> seen { false };
        auto& counts = s == &sink ? atSink : atOther;
        s->setHandler ([&] (const SequencerClient::Message& m)
        {
            if (m == marker)
                seen = true;
            else
                counts.record (m);
        });
        source.sendTo (*s, marker);
        ASSERT_TRUE (runUntil ([&] { return seen.load(); }, 10000));
        s->setHandler ({});
    }

    const auto total = sent.load();
    int must = 0, arrived = 0, missing = 0, twice = 0, firstBad = -1;

    for (int n = 0; n < total; ++n)
    {
        const auto count = atSink[n];
        must += mustArrive[(size_t) n].load();
        arrived += count;

        if (mustArrive[(size_t) n].load() && count != 1)
        {
            ++missing;
            firstBad = firstBad < 0 ? n : firstBad;
        }

        twice += count > 1 || atOther[n] > 1;
    }

    std::printf ("stress: %d s, %d messages sent (%d had to arrive, %d arrived at the checked sink), "
                 "%d actions, %d teardowns, %d rebuilds, %d plugs, %d extra rows, %d refused sends\n",
                 stressSeconds(), total, must, arrived,
                 actions, teardowns, rebuilds, plugs, extraRows, refused.load());

    EXPECT_EQ (missing, 0) << "first: " << firstBad;
    EXPECT_EQ (twice, 0) << "program's client: " << inputPoolReport (programClient);
    EXPECT_EQ (atSink.duplicates.load() + atOther.duplicates.load(), 0);
    EXPECT_EQ (atSink.strays.load() + atOther.strays.load(), 0);
    EXPECT_GT (must, 1000);
    EXPECT_GT (rebuilds, 0);
    EXPECT_EQ (refused.load(), 0);
}
