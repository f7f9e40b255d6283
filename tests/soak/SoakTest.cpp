// The real program for minutes on end, as a user's machine runs it: a thousand numbered
// messages a second from a source through a routing to a sink, a second routing from the
// same source deleted with its delete button and drawn again with the mouse every second,
// and an unrelated device plugged in and out every five seconds, each change causing a
// rebuild. Checked: the program never dies, its memory stays flat, and every message sent
// while its routing and output stood arrives exactly once and in order, rebuilds included:
// a rebuild carries both routings across and forwards through them while it runs. The
// table printed at the end has the numbers, with the losses split by whether they fell
// inside a rebuild.
//
// Runs only when SWITCHYARD_SOAK_MINUTES is set (scripts/soak does that), since it takes
// minutes; inside the suite it skips.

#include "FastPointer.h"
#include "ProgramWatch.h"
#include "SequencerClient.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace reliability;
using testing_support::SequencerClient;
using testing_support::VirtualMidiDevice;
using testing_support::uniqueName;

namespace
{
    using testing_support::numbered::decode;
    using testing_support::numbered::encode;
    using testing_support::numbered::maxMessages;

    constexpr double rebuildLeadMs = 200.0;

    struct Interval
    {
        double from, to;
        bool contains (double t) const    { return from <= t && t <= to; }
    };

    /** What reached one sink, in arrival order. */
    struct Arrivals
    {
        std::mutex mutex;
        std::vector<int> numbers;
        std::vector<double> atMs;

        void record (int n, double t)
        {
            const std::lock_guard<std::mutex> l (mutex);
            numbers.push_back (n);
            atMs.push_back (t);
        }
    };

    /** Per sink: how often each number came, and how many came out of order. */
    struct Tally
    {
        std::vector<std::uint8_t> count;
        int duplicates = 0, outOfOrder = 0, received = 0;

        Tally (const Arrivals& a, int sent) : count ((size_t) sent, 0)
        {
            int last = -1;

            for (auto n : a.numbers)
            {
                if (n < 0 || n >= sent)
                    continue;

                ++received;

                if (count[(size_t) n]++ > 0)
                    ++duplicates;

                if (n <= last)
                    ++outOfOrder;

                last = std::max (last, n);
            }
        }
    };

    double environmentMinutes()
    {
        const auto* text = std::getenv ("SWITCHYARD_SOAK_MINUTES");
        return text == nullptr ? 0.0 : std::atof (text);
    }

    double percentile (std::vector<double> values, double p)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        return values[(size_t) std::min ((double) values.size() - 1, p * (double) values.size())];
    }
}

//==============================================================================
TEST (Soak, AThousandMessagesASecondThroughRoutingAndDeviceChangesForMinutes)
{
    REQUIRE_SEQUENCER();
    const auto minutes = environmentMinutes();

    if (minutes <= 0.0)
        GTEST_SKIP() << "a long run: start it with scripts/soak [MINUTES]";

    const auto durationMs = minutes * 60000.0;
    const auto origin = Clock::now();

    // Each message carries its number in 20 bits, one a millisecond: 17 minutes at most.
    ASSERT_LE (durationMs, (double) maxMessages) << "the numbered stream lasts " << maxMessages / 60000 << " minutes at most";

    // The test's own devices, made with alsa-lib: a source that can play a thousand
    // messages a second from one thread, and two sinks that time-stamp what arrives.
    SequencerClient source (uniqueName ("soak source").toStdString(), SequencerClient::Kind::source);
    SequencerClient sinkA (uniqueName ("soak kept").toStdString(), SequencerClient::Kind::sink);
    SequencerClient sinkB (uniqueName ("soak redrawn").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sinkA.isValid() && sinkB.isValid());

    Arrivals arrivedA, arrivedB;
    std::atomic<int> probesA { 0 }, probesB { 0 };

    for (auto [sink, arrivals, probes] : { std::tuple { &sinkA, &arrivedA, &probesA }, std::tuple { &sinkB, &arrivedB, &probesB } })
    {
        sink->setRecording (false);
        sink->setHandler ([arrivals = arrivals, probes = probes, origin] (const SequencerClient::Message& m)
        {
            const auto n = decode (m);

            if (n < 0)
                ++*probes;
            else
                arrivals->record (n, millisecondsSince (origin));
        });
    }

    const juce::String sourceName (source.name), keptName (sinkA.name), redrawnName (sinkB.name);
    const juce::Colour keptColour (200, 60, 60), redrawnColour (60, 90, 220);

    auto home = juce::File::createTempFile ("soak-home");
    ASSERT_TRUE (programFolderOf (home).createDirectory());
    const auto cleanUp = std::shared_ptr<void> (nullptr, [home] (void*) { home.deleteRecursively(); });
    const Layout layout { 950 };
    ASSERT_TRUE (makeState (layout.width, Layout::heightFor (13),
                            { { sourceName, keptName, keptColour.getRed(), keptColour.getGreen(), keptColour.getBlue() },
                              { sourceName, redrawnName, redrawnColour.getRed(), redrawnColour.getGreen(), redrawnColour.getBlue() } },
                            { sourceName }, { keptName, redrawnName })->writeTo (autosaveFileOf (home)));

    // Rebuilds as the program logs them: from its first trace marker to its last.
    std::mutex timelineMutex;
    std::vector<Interval> rebuilds;
    double rebuildStartedAt = -1;

    // Where the rebuilds spend their time: the longest gaps between the lines they log.
    struct Gap
    {
        double ms;
        juce::String before, after;
    };

    std::vector<Gap> rebuildGaps;
    juce::String previousLine;
    double previousSeenAt = 0;

    LogTail log (logFileOf (home), origin, [&] (const juce::String& line, double seenAt)
    {
        const std::lock_guard<std::mutex> l (timelineMutex);

        if (rebuildStartedAt >= 0 && seenAt - previousSeenAt >= 20.0)
            rebuildGaps.push_back ({ seenAt - previousSeenAt, previousLine, line });

        previousLine = line;
        previousSeenAt = seenAt;

        if (line == "func1406")
            rebuildStartedAt = seenAt;
        else if (line == "func1411" && rebuildStartedAt >= 0)
        {
            rebuilds.push_back ({ rebuildStartedAt, seenAt });
            rebuildStartedAt = -1;
        }
    });

    e2e::Desktop desktop;
    ASSERT_TRUE (desktop.isReady()) << desktop.getProblem();
    e2e::SwitchyardRun run (desktop, home);
    const auto window = run.waitForWindow (90000);
    ASSERT_NE (window, 0ul) << desktop.describeWindows() << run.getOutput();
    const auto pid = findProgramPid (home);
    ASSERT_GT (pid, 0);

    FastPointer mouse (desktop.getDisplayName());
    ASSERT_TRUE (mouse.isValid()) << "no XTEST on the test display";
    const auto origin2d = desktop.getClientBounds (window).getPosition();
    const auto pause = [] { std::this_thread::sleep_for (std::chrono::milliseconds (20)); };
    const auto away = origin2d + juce::Point<int> { 300, 10 };   // the header bar

    // A routing drawn as a hand draws it: press on the empty canvas above the input's
    // point, over the point, half-way, onto the output's point, release.
    const auto drag = [&] (int input, int output)
    {
        const auto from = origin2d + layout.inputPoint (input), to = origin2d + layout.outputPoint (output);
        mouse.moveTo (from - juce::Point<int> { 0, 25 });
        mouse.press();
        pause();
        mouse.moveTo (from);
        pause();
        mouse.moveTo (from + (to - from) / 2);
        pause();
        mouse.moveTo (to);
        pause();
        mouse.release();
        mouse.moveTo (away);
    };

    ASSERT_TRUE (log.waitForDevices ({ sourceName }, { keptName, redrawnName }));
    ASSERT_TRUE (desktop.waitForPixel (window, layout.rowBar (0), keptColour, true, 20000));
    ASSERT_TRUE (desktop.waitForPixel (window, layout.rowBar (1), redrawnColour, true, 20000));

    // The restored routings forward before the stream starts.
    const auto probed = juce::Time::getMillisecondCounterHiRes();

    while ((probesA == 0 || probesB == 0) && juce::Time::getMillisecondCounterHiRes() - probed < 20000)
    {
        source.send ({ 0xc0, 0x05 });
        juce::Thread::sleep (100);
    }

    ASSERT_TRUE (probesA > 0 && probesB > 0) << "the restored routings do not forward";

    // The stream: message n leaves at n milliseconds after the start.
    std::vector<double> sentAtMs ((size_t) maxMessages, 0.0);
    std::atomic<int> sent { 0 };
    std::atomic<bool> stopSending { false };
    const auto streamStart = Clock::now();
    const auto streamStartMs = millisecondsSince (origin);

    std::thread sender ([&]
    {
        for (int n = 0; n < maxMessages && ! stopSending; ++n)
        {
            std::this_thread::sleep_until (streamStart + std::chrono::milliseconds (n));
            sentAtMs[(size_t) n] = millisecondsSince (origin);

            if (! source.send (encode (n)))
                ADD_FAILURE() << "the sequencer refused message " << n;

            sent = n + 1;
        }
    });

    // An unrelated device plugged in and unplugged again, every five seconds.
    std::atomic<bool> stopPlugging { false };
    std::atomic<int> plugChanges { 0 };

    std::thread plugger ([&]
    {
        std::unique_ptr<VirtualMidiDevice> device;

        for (int k = 0; ! stopPlugging; ++k)
        {
            std::this_thread::sleep_until (streamStart + std::chrono::milliseconds (2500 * k + 1200));

            if (stopPlugging)
                break;

            if (device == nullptr)
                device = std::make_unique<VirtualMidiDevice> (uniqueName ("soak unrelated"), VirtualMidiDevice::Kind::both);
            else
                device.reset();

            ++plugChanges;
        }
    });

    // The program's resident memory, every two seconds.
    std::mutex memoryMutex;
    std::vector<std::pair<double, long>> memory;   // time, VmRSS in KiB

    std::thread sampler ([&]
    {
        for (int k = 0; ! stopPlugging; ++k)
        {
            {
                const std::lock_guard<std::mutex> l (memoryMutex);
                memory.push_back ({ millisecondsSince (origin), residentKiB (pid) });
            }

            std::this_thread::sleep_until (streamStart + std::chrono::milliseconds (2000 * (k + 1)));
        }
    });

    const auto stopThreads = [&]
    {
        stopSending = true;
        stopPlugging = true;

        if (sender.joinable())   sender.join();
        if (plugger.joinable())  plugger.join();
        if (sampler.joinable())  sampler.join();
    };

    // The redrawn routing: deleted with its row's button, drawn again with the mouse, once
    // a second. It stands from the moment its row shows until its delete button is clicked,
    // and at least as long as taking it down and drawing it again took: on a machine slow
    // enough for that to take a second, it would otherwise be deleted as soon as it showed
    // and carry hardly a message.
    std::vector<Interval> redrawnStood;
    double stoodFrom = streamStartMs, nextDeleteMs = streamStartMs + 1000.0;
    int cycles = 0, deletesFailed = 0, drawsFailed = 0, drawRetries = 0;
    std::vector<double> deleteTimes, redrawTimes, clickTimes;
    bool died = false;

    while (millisecondsSince (streamStart) < durationMs)
    {
        std::this_thread::sleep_until (origin + std::chrono::duration_cast<Clock::duration> (
                                                    std::chrono::duration<double, std::milli> (nextDeleteMs)));

        if (! run.isRunning())
        {
            died = true;
            break;
        }

        ++cycles;
        const auto deleteAt = millisecondsSince (origin);

        if (stoodFrom >= 0)
            redrawnStood.push_back ({ stoodFrom, deleteAt });

        stoodFrom = -1;
        nextDeleteMs = deleteAt + 1000.0;
        mouse.click (origin2d + layout.deleteButton (1));
        mouse.moveTo (away);
        clickTimes.push_back (millisecondsSince (origin) - deleteAt);

        if (! desktop.waitForPixel (window, layout.rowBar (1), background, true, 5000))
        {
            ++deletesFailed;
            continue;
        }

        deleteTimes.push_back (millisecondsSince (origin) - deleteAt);
        const auto drawStart = millisecondsSince (origin);

        for (int attempt = 0; attempt < 3 && stoodFrom < 0; ++attempt)
        {
            drawRetries += attempt > 0 ? 1 : 0;
            const auto in = log.getInputs().indexOf (sourceName), out = log.getOutputs().indexOf (redrawnName);

            if (in < 0 || out < 0)
                continue;

            drag (in, out);

            if (desktop.waitForPixel (window, layout.rowBar (1), background, false, 3000))
                stoodFrom = millisecondsSince (origin);
        }

        drawsFailed += stoodFrom < 0 ? 1 : 0;

        if (stoodFrom >= 0)
        {
            redrawTimes.push_back (stoodFrom - drawStart);
            nextDeleteMs = std::max (nextDeleteMs, stoodFrom + (stoodFrom - deleteAt));
        }
    }

    stopThreads();
    const auto streamEndMs = millisecondsSince (origin);

    if (stoodFrom >= 0)
        redrawnStood.push_back ({ stoodFrom, streamEndMs });

    ASSERT_FALSE (died) << "the program ended during the run:\n" << run.getOutput();

    // Whatever is still on its way arrives within moments.
    for (size_t before = 0;;)
    {
        juce::Thread::sleep (1000);
        const std::lock_guard<std::mutex> l (arrivedA.mutex);

        if (arrivedA.numbers.size() == before)
            break;

        before = arrivedA.numbers.size();
    }

    const auto status = run.closeAndWait (60000);
    ASSERT_TRUE (status.has_value()) << "the program did not end after the close request; its threads:\n"
                                     << run.describeThreads();
    EXPECT_EQ (*status, 0) << run.getOutput();

    //==========================================================================
    // The accounts.
    const auto total = sent.load();
    const std::lock_guard<std::mutex> la (arrivedA.mutex), lb (arrivedB.mutex);
    const Tally kept (arrivedA, total), redrawn (arrivedB, total);
    std::vector<Interval> rebuildWindows;

    {
        const std::lock_guard<std::mutex> l (timelineMutex);

        // A marker is seen a little after it was written, and a message sent shortly
        // before a rebuild may reach the program only once it has begun: the program's
        // MIDI thread waits for the locks that opening and closing devices take, so
        // messages queue up in front of a rebuild for a hundred milliseconds or more.
        for (auto& r : rebuilds)
            rebuildWindows.push_back ({ r.from - rebuildLeadMs, r.to + 30.0 });
    }

    const auto inRebuild = [&] (double t)
    {
        return std::any_of (rebuildWindows.begin(), rebuildWindows.end(), [t] (const Interval& w) { return w.contains (t); });
    };

    // Each routing's account: messages it had to carry, and those of them that never came.
    struct Account
    {
        int expected = 0, lostInRebuild = 0, lostOutside = 0;
        std::vector<int> lostOutsideNumbers;
    };

    const auto account = [&] (const Tally& tally, const std::function<bool (double)>& stood)
    {
        Account a;

        for (int n = 0; n < total; ++n)
        {
            const auto t = sentAtMs[(size_t) n];

            if (! stood (t))
                continue;

            ++a.expected;

            if (tally.count[(size_t) n] > 0)
                continue;

            if (inRebuild (t))
            {
                ++a.lostInRebuild;
            }
            else
            {
                ++a.lostOutside;

                if (a.lostOutsideNumbers.size() < 20)
                    a.lostOutsideNumbers.push_back (n);
            }
        }

        return a;
    };

    // The redrawn routing counts as standing from its row's appearance until 50 ms before
    // the click on its delete button: the click takes that long at least to reach the program.
    const auto keptAccount = account (kept, [] (double) { return true; });
    const auto redrawnAccount = account (redrawn, [&] (double t)
    {
        return std::any_of (redrawnStood.begin(), redrawnStood.end(),
                            [t] (const Interval& s) { return s.from <= t && t <= s.to - 50.0; });
    });

    // Losses per rebuild at the kept routing: how many, whether they are one unbroken run
    // of numbers (the time the rows were gone), and how long before the logged start of
    // the rebuild the first of them was sent.
    std::vector<int> lostPerRebuild (rebuildWindows.size(), 0), firstLost (rebuildWindows.size(), -1),
                     lastLost (rebuildWindows.size(), -1);
    std::vector<double> rebuildDurations;
    double mostLeadMs = 0;

    for (int n = 0; n < total; ++n)
    {
        if (kept.count[(size_t) n] != 0)
            continue;

        for (size_t k = 0; k < rebuildWindows.size(); ++k)
        {
            if (! rebuildWindows[k].contains (sentAtMs[(size_t) n]))
                continue;

            ++lostPerRebuild[k];
            lastLost[k] = n;

            if (firstLost[k] < 0)
            {
                firstLost[k] = n;
                mostLeadMs = std::max (mostLeadMs, rebuildWindows[k].from + rebuildLeadMs - sentAtMs[(size_t) n]);
            }
        }
    }

    int brokenRuns = 0;

    for (size_t k = 0; k < rebuildWindows.size(); ++k)
    {
        rebuildDurations.push_back (rebuildWindows[k].to - rebuildWindows[k].from - rebuildLeadMs - 30.0);

        if (lostPerRebuild[k] > 0 && lastLost[k] - firstLost[k] + 1 != lostPerRebuild[k])
            ++brokenRuns;
    }

    std::vector<double> latencies;

    for (size_t k = 0; k < arrivedA.numbers.size(); ++k)
        if (juce::isPositiveAndBelow (arrivedA.numbers[k], total))
            latencies.push_back (arrivedA.atMs[k] - sentAtMs[(size_t) arrivedA.numbers[k]]);

    // Memory after a warm-up: the last third's peak against the first third's.
    const auto warmUpEnd = streamStartMs + std::max (10000.0, durationMs * 0.1);
    std::vector<long> settled;
    const std::lock_guard<std::mutex> lm (memoryMutex);

    for (auto& [t, kib] : memory)
        if (t >= warmUpEnd && kib > 0)
            settled.push_back (kib);

    const auto third = settled.size() / 3;
    const auto firstPeak = third > 0 ? *std::max_element (settled.begin(), settled.begin() + (long) third) : 0L;
    const auto lastPeak = third > 0 ? *std::max_element (settled.end() - (long) third, settled.end()) : 0L;
    const auto memoryBound = firstPeak + std::max (firstPeak / 10, 2048L);

    double standingMs = 0;

    for (auto& stood : redrawnStood)
        standingMs += stood.to - stood.from;

    const auto lostMax = lostPerRebuild.empty() ? 0 : *std::max_element (lostPerRebuild.begin(), lostPerRebuild.end());
    const auto rebuildsWithLoss = std::count_if (lostPerRebuild.begin(), lostPerRebuild.end(), [] (int n) { return n > 0; });

    std::printf ("\n==== soak: %.1f minutes ====\n", (streamEndMs - streamStartMs) / 60000.0);
    std::printf ("%-44s %12s\n", "measure", "value");
    std::printf ("%-44s %12d\n", "messages sent", total);
    std::printf ("%-44s %12d\n", "kept routing: received", kept.received);
    std::printf ("%-44s %12d\n", "kept routing: duplicates", kept.duplicates);
    std::printf ("%-44s %12d\n", "kept routing: out of order", kept.outOfOrder);
    std::printf ("%-44s %12d\n", "kept routing: lost during rebuilds", keptAccount.lostInRebuild);
    std::printf ("%-44s %12d\n", "kept routing: lost outside rebuilds", keptAccount.lostOutside);
    std::printf ("%-44s %12d\n", "redrawn routing: expected (while it stood)", redrawnAccount.expected);
    std::printf ("%-44s %12d\n", "redrawn routing: received (any time)", redrawn.received);
    std::printf ("%-44s %12d\n", "redrawn routing: duplicates", redrawn.duplicates);
    std::printf ("%-44s %12d\n", "redrawn routing: out of order", redrawn.outOfOrder);
    std::printf ("%-44s %12d\n", "redrawn routing: lost during rebuilds", redrawnAccount.lostInRebuild);
    std::printf ("%-44s %12d\n", "redrawn routing: lost outside rebuilds", redrawnAccount.lostOutside);
    std::printf ("%-44s %12d\n", "delete/redraw cycles", cycles);
    std::printf ("%-44s %12d\n", "  deletes not seen", deletesFailed);
    std::printf ("%-44s %12d\n", "  redraws not seen (after 3 drags)", drawsFailed);
    std::printf ("%-44s %12d\n", "  drags repeated", drawRetries);
    std::printf ("%-44s %12.0f\n", "  one click, median (ms)", percentile (clickTimes, 0.5));
    std::printf ("%-44s %12.0f\n", "  delete click to row gone, median (ms)", percentile (deleteTimes, 0.5));
    std::printf ("%-44s %12.0f\n", "  drag to row shown, median (ms)", percentile (redrawTimes, 0.5));
    std::printf ("%-44s %12.1f\n", "  time the second routing stood (s)", standingMs / 1000.0);
    std::printf ("%-44s %12d\n", "device plugged in or out", plugChanges.load());
    std::printf ("%-44s %12d\n", "rebuilds seen in the log", (int) rebuildWindows.size());
    std::printf ("%-44s %12d\n", "  rebuilds that lost messages", (int) rebuildsWithLoss);
    std::printf ("%-44s %12d\n", "  most messages lost in one rebuild", lostMax);
    std::printf ("%-44s %12d\n", "  rebuilds whose losses are not one run", brokenRuns);
    std::printf ("%-44s %12.1f\n", "  first loss before the logged start (ms)", mostLeadMs);
    std::printf ("%-44s %12.1f\n", "  rebuild duration median (ms, as logged)", percentile (rebuildDurations, 0.5));
    std::printf ("%-44s %12.1f\n", "  rebuild duration max (ms, as logged)", percentile (rebuildDurations, 1.0));
    std::printf ("%-44s %12.2f\n", "latency median (ms)", percentile (latencies, 0.5));
    std::printf ("%-44s %12.2f\n", "latency 99.9% (ms)", percentile (latencies, 0.999));
    std::printf ("%-44s %12.2f\n", "latency max (ms)", percentile (latencies, 1.0));
    std::printf ("%-44s %12d\n", "kernel queue overflows at the sinks", sinkA.overflows.load() + sinkB.overflows.load());
    std::printf ("%-44s %12zu\n", "memory samples after warm-up", settled.size());
    std::printf ("%-44s %12ld\n", "VmRSS first third peak (KiB)", firstPeak);
    std::printf ("%-44s %12ld\n", "VmRSS last third peak (KiB)", lastPeak);

    for (size_t k = 0; k < rebuildWindows.size() && k < 40; ++k)
        if (lostPerRebuild[k] > 0)
            std::printf ("  rebuild at %8.0f ms (%5.1f ms): %d lost, %d to %d\n", rebuildWindows[k].from + rebuildLeadMs - streamStartMs,
                         rebuildDurations[k], lostPerRebuild[k], firstLost[k], lastLost[k]);

    {
        const std::lock_guard<std::mutex> l (timelineMutex);
        std::sort (rebuildGaps.begin(), rebuildGaps.end(), [] (const Gap& a, const Gap& b) { return a.ms > b.ms; });
        std::printf ("longest waits inside rebuilds, between two lines of the log:\n");

        for (size_t k = 0; k < rebuildGaps.size() && k < 8; ++k)
            std::printf ("  %6.1f ms between \"%s\" and \"%s\"\n", rebuildGaps[k].ms,
                         rebuildGaps[k].before.toRawUTF8(), rebuildGaps[k].after.toRawUTF8());
    }

    std::fflush (stdout);

    EXPECT_GT (total, (int) (durationMs * 0.9)) << "the source fell behind";
    EXPECT_EQ (kept.duplicates, 0);
    EXPECT_EQ (redrawn.duplicates, 0);
    EXPECT_EQ (kept.outOfOrder, 0);
    EXPECT_EQ (redrawn.outOfOrder, 0);
    EXPECT_EQ (keptAccount.lostOutside, 0) << "first lost: " << ::testing::PrintToString (keptAccount.lostOutsideNumbers);
    EXPECT_EQ (redrawnAccount.lostOutside, 0) << "first lost: " << ::testing::PrintToString (redrawnAccount.lostOutsideNumbers);
    EXPECT_EQ (keptAccount.lostInRebuild, 0) << "the rebuilds lost messages of the kept routing";
    EXPECT_EQ (redrawnAccount.lostInRebuild, 0) << "the rebuilds lost messages of the redrawn routing";
    EXPECT_GT (standingMs, (streamEndMs - streamStartMs) / 5) << "the redrawn routing hardly stood";

    // Every plug and unplug leads to a rebuild; two changes that a slow rebuild keeps
    // apart by less than the settling second share one, and the last may come after the end.
    EXPECT_GE ((int) rebuildWindows.size(), plugChanges.load() * 8 / 10 - 1);
    EXPECT_GE (cycles - deletesFailed - drawsFailed, cycles * 8 / 10) << "the mouse could not keep the second routing going";

    ASSERT_GE (third, 2u) << "too few memory samples";
    EXPECT_LE (lastPeak, memoryBound) << "resident memory grew from " << firstPeak << " to " << lastPeak << " KiB";
}
