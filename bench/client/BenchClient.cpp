// The benchmarks' MIDI equipment: one ALSA sequencer client ("Switchyard Bench") with N
// source ports and M sink ports (or M sink clients of their own), a paced sender on the
// main thread and a receiving thread that timestamps every message as it arrives.
//
// Every message is a note-on whose channel, note and velocity together carry a sequence
// number (channel = bits 0-3, note = bits 4-10, velocity - 1 = the rest), so each one is
// identified at every sink: lost, doubled and reordered messages are counted, and its
// send and receive times (CLOCK_MONOTONIC) give its latency. Probes are control changes.
//
// The same ports serve both paths being compared: a direct subscription made here
// ("connect", what aconnect does) or the program's routings, which the program makes itself
// once it is started with an autosave naming these ports.
//
// Usage: switchyard_bench_client [--sources N] [--sinks M] [--sink-clients]
//   --sink-clients: each sink a client of its own ("Bench Sink NN"), with its own queue
// then commands on standard input, one per line; each answer ends with a line "done":
//   routes one | fan K | pairs K   which sources feed which sinks (default: one)
//   connect | disconnect           direct subscriptions for the routes
//   await SECONDS                  probe until every routed sink hears its source
//   latency COUNT RATE             COUNT messages at RATE per second; percentiles
//   window RATE SECONDS            one throughput window: pass, sender_limited or fail
//   search SECONDS START CONFIRM   highest rate passing SECONDS-long windows, doubling from
//                                  START then bisecting; then CONFIRM seconds at that rate
//   quit

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

namespace
{
    constexpr std::uint32_t idSpace = 16u * 128u * 127u;   // distinct note-ons; sequence numbers wrap here

    std::int64_t nowNs() noexcept
    {
        timespec ts {};
        clock_gettime (CLOCK_MONOTONIC, &ts);
        return (std::int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
    }

    void sleepUntil (std::int64_t ns) noexcept
    {
        timespec ts { (time_t) (ns / 1000000000), (long) (ns % 1000000000) };
        while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
    }

    /** The benchmark's sender and receiver stand for hardware, which plays and takes
        messages at their own pace whatever else the machine does; descheduled for tens of
        milliseconds, a sender at normal priority would then play thousands of messages at
        once. Real-time scheduling, above the router's input thread, where allowed (the test
        machine runs the benchmark as root); both paths are measured with it. */
    void runInRealTime() noexcept
    {
        sched_param param {};
        param.sched_priority = 60;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    }

    void say (const std::string& line)
    {
        std::cout << line << std::endl;
    }

    //==============================================================================
    /** What one sink records during a measurement: the sequence numbers in arrival order,
        unwrapped, and their arrival times. */
    struct Recording
    {
        std::vector<std::int64_t> sequence;
        std::vector<std::int64_t> arrivalNs;
        std::int64_t lastFull = -1;

        void clear (size_t expected)
        {
            sequence.clear();
            arrivalNs.clear();
            // Written once here, so that the receiving thread never waits on a page fault
            // (with transparent huge pages, one per 2 MiB) and loses messages at its own queue.
            sequence.resize (expected + 1024);
            arrivalNs.resize (expected + 1024);
            sequence.clear();
            arrivalNs.clear();
            lastFull = -1;
        }

        void add (std::uint32_t id, std::int64_t t)
        {
            // The full number is the one with this residue closest to the previous one.
            std::int64_t full = id;

            if (lastFull >= 0)
            {
                const auto base = lastFull - (lastFull % idSpace);
                std::int64_t best = base + id;

                for (auto candidate : { base + id - (std::int64_t) idSpace, base + id + (std::int64_t) idSpace })
                    if (candidate >= 0 && std::llabs (candidate - lastFull) < std::llabs (best - lastFull))
                        best = candidate;

                full = best;
            }

            lastFull = full;
            sequence.push_back (full);
            arrivalNs.push_back (t);
        }
    };

    struct Verdict
    {
        std::int64_t expected = 0, received = 0, lost = 0, doubled = 0, reordered = 0;

        /** Where the losses fell: runs of consecutive lost messages, the longest, and the
            send times (ms into the window) of the first runs' starts. */
        std::int64_t lossRuns = 0, longestLossRun = 0;
        std::string lossStarts;

        bool clean() const noexcept    { return lost == 0 && doubled == 0 && reordered == 0 && received == expected; }
    };

    //==============================================================================
    class BenchClient
    {
    public:
        /** With separateSinkClients, each sink is a client of its own, as separate devices
            are, each with its own input queue: 16 sinks of one client share one queue of
            2,000 events, which a fan-out to 16 fills with 125 messages. */
        BenchClient (int numSources, int numSinks, bool separateSinkClients)
        {
            if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
                fail ("cannot open the ALSA sequencer");

            snd_seq_set_client_name (seq, "Switchyard Bench");

            // The largest queues the kernel allows. Sinks that share this client share its
            // input queue, which a fan-out fills soonest (see --sink-clients).
            snd_seq_set_client_pool_input (seq, 2000);
            snd_seq_set_client_pool_output (seq, 2000);

            char name[64];

            for (int i = 1; i <= numSources; ++i)
            {
                std::snprintf (name, sizeof (name), "Bench Source %02d", i);
                sources.push_back (createPort (name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ));
            }

            readers.push_back ({ seq, {} });

            for (int i = 1; i <= numSinks; ++i)
            {
                std::snprintf (name, sizeof (name), "Bench Sink %02d", i);
                auto* handle = seq;

                if (separateSinkClients)
                {
                    // Named as the port, so that a relay can address it as "Bench Sink NN:0".
                    if (snd_seq_open (&handle, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
                        fail ("cannot open the ALSA sequencer for a sink");

                    snd_seq_set_client_name (handle, name);
                    snd_seq_set_client_pool_input (handle, 2000);
                    readers.push_back ({ handle, {} });
                }

                const auto port = createPort (handle, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
                sinks.push_back ({ snd_seq_client_id (handle), port });

                auto& sinkOfPort = readers.back().sinkOfPort;

                if ((size_t) port >= sinkOfPort.size())
                    sinkOfPort.resize ((size_t) port + 1, -1);

                sinkOfPort[(size_t) port] = i - 1;
            }

            recordings.resize (sinks.size());
            probes = std::vector<std::atomic<long>> (sinks.size());
            setRoutes ("one", 1);

            receiver = std::thread ([this] { receive(); });
        }

        ~BenchClient()
        {
            stopping = true;
            receiver.join();

            for (auto& reader : readers)
                if (reader.handle != seq)
                    snd_seq_close (reader.handle);

            snd_seq_close (seq);
        }

        void run()
        {
            std::string line;

            while (std::getline (std::cin, line))
            {
                std::istringstream words (line);
                std::string command;
                words >> command;

                if (command.empty())
                    continue;

                if (command == "quit")
                    break;

                if (command == "routes")
                {
                    std::string kind;
                    int count = 1;
                    words >> kind >> count;
                    setRoutes (kind, count);
                }
                else if (command == "connect")        connect (true);
                else if (command == "disconnect")     connect (false);
                else if (command == "await")          { double s = 30; words >> s; await (s); }
                else if (command == "latency")        { long n = 10000; double r = 1000; words >> n >> r; latency (n, r); }
                else if (command == "window")         { double r = 1000, s = 10; words >> r >> s; window (r, s); }
                else if (command == "search")         { double s = 2, start = 1000, c = 10; words >> s >> start >> c; search (s, start, c); }
                else                                  say ("error: unknown command " + command);

                say ("done");
            }
        }

    private:
        struct Route { int source, sink; };
        struct Sink { int client, port; };

        /** A sequencer handle the receiving thread reads, and which sink each of its ports is. */
        struct Reader
        {
            snd_seq_t* handle;
            std::vector<int> sinkOfPort;
        };

        snd_seq_t* seq = nullptr;
        std::vector<int> sources;
        std::vector<Sink> sinks;
        std::vector<Reader> readers;
        std::vector<Route> routes;

        std::thread receiver;
        std::atomic<bool> stopping { false };

        std::mutex recordingLock;   // receiver thread and main thread
        bool recording = false;
        std::vector<Recording> recordings;
        long strays = 0, overruns = 0, refused = 0;
        std::vector<std::atomic<long>> probes;

        std::vector<std::int64_t> sendNs;
        std::int64_t worstLateNs = 0, worstLateAtNs = 0;

        [[noreturn]] static void fail (const char* what)
        {
            std::fprintf (stderr, "switchyard_bench_client: %s\n", what);
            std::exit (1);
        }

        int createPort (const char* name, unsigned int caps)    { return createPort (seq, name, caps); }

        static int createPort (snd_seq_t* handle, const char* name, unsigned int caps)
        {
            const auto port = snd_seq_create_simple_port (handle, name, caps,
                                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
            if (port < 0)
                fail ("cannot create a port");

            return port;
        }

        void setRoutes (const std::string& kind, int count)
        {
            std::vector<Route> next;

            for (int i = 0; i < count; ++i)
            {
                if (kind == "one" && i == 0)                  next.push_back ({ 0, 0 });
                else if (kind == "fan")                       next.push_back ({ 0, i });
                else if (kind == "pairs")                     next.push_back ({ i, i });
            }

            for (auto& r : next)
                if ((size_t) r.source >= sources.size() || (size_t) r.sink >= sinks.size())
                {
                    say ("error: not enough ports for routes " + kind);
                    return;
                }

            if (next.empty())
            {
                say ("error: unknown routes " + kind);
                return;
            }

            routes = next;
            say ("routes " + kind + " " + std::to_string (routes.size()));
        }

        int numSendingSources() const
        {
            int n = 0;

            for (auto& r : routes)
                n = std::max (n, r.source + 1);

            return n;
        }

        void connect (bool on)
        {
            int made = 0;

            for (auto& r : routes)
            {
                const auto& sink = sinks[(size_t) r.sink];
                const auto result = on ? snd_seq_connect_to (seq, sources[(size_t) r.source], sink.client, sink.port)
                                       : snd_seq_disconnect_to (seq, sources[(size_t) r.source], sink.client, sink.port);
                made += result == 0 ? 1 : 0;
            }

            say (std::string (on ? "connected " : "disconnected ") + std::to_string (made));
        }

        //==============================================================================
        bool output (int sourceIndex, snd_seq_event_t& ev)
        {
            snd_seq_ev_set_source (&ev, (unsigned char) sources[(size_t) sourceIndex]);
            snd_seq_ev_set_subs (&ev);
            snd_seq_ev_set_direct (&ev);
            return snd_seq_event_output_direct (seq, &ev) >= 0;
        }

        bool sendNote (int sourceIndex, std::uint32_t id)
        {
            snd_seq_event_t ev;
            snd_seq_ev_clear (&ev);
            snd_seq_ev_set_noteon (&ev, id & 0xf, (id >> 4) & 0x7f, 1 + (id >> 11));
            return output (sourceIndex, ev);
        }

        void sendProbe (int sourceIndex)
        {
            snd_seq_event_t ev;
            snd_seq_ev_clear (&ev);
            snd_seq_ev_set_controller (&ev, 0, 0x50, 0x7f);
            output (sourceIndex, ev);
        }

        /** Probes until every routed sink has heard one, then waits for the line to go quiet. */
        bool await (double seconds)
        {
            const auto start = nowNs();
            const auto deadline = start + (std::int64_t) (seconds * 1e9);

            for (auto& p : probes)
                p = 0;

            while (nowNs() < deadline)
            {
                for (int s = 0; s < numSendingSources(); ++s)
                    sendProbe (s);

                sleepUntil (nowNs() + 100000000);

                bool all = true;

                for (auto& r : routes)
                    all = all && probes[(size_t) r.sink] > 0;

                if (all)
                {
                    sleepUntil (nowNs() + 500000000);
                    char text[80];
                    std::snprintf (text, sizeof (text), "path ready after %.2f s", (double) (nowNs() - start) * 1e-9);
                    say (text);
                    return true;
                }
            }

            say ("path missing");
            return false;
        }

        //==============================================================================
        /** Sends count messages at rate per second, round robin over the routed sources, and
            waits until they have arrived or the line has been quiet for a while. Returns the
            rate really achieved. */
        double play (long count, double rate)
        {
            {
                std::lock_guard<std::mutex> lock (recordingLock);

                for (auto& rec : recordings)
                    rec.clear ((size_t) count);

                strays = overruns = refused = 0;
                recording = true;
            }

            sendNs.assign ((size_t) count, 0);
            const int numSources = numSendingSources();

            // Paced to the schedule: every message whose time has come is sent at once, then
            // the sender sleeps to the next one (timer slack cut so that the sleep is exact).
            prctl (PR_SET_TIMERSLACK, 1UL);
            runInRealTime();
            const auto periodNs = 1e9 / rate;
            const auto start = nowNs() + 1000000;
            long n = 0;

            while (n < count)
            {
                const auto t = nowNs();

                while (n < count && start + (std::int64_t) ((double) n * periodNs) <= t)
                {
                    sendNs[(size_t) n] = nowNs();

                    if (! sendNote ((int) (n % numSources), (std::uint32_t) (n % idSpace)))
                        ++refused;

                    ++n;
                }

                if (n < count)
                    sleepUntil (start + (std::int64_t) ((double) n * periodNs));
            }

            const auto end = nowNs();
            const auto achieved = (double) count / ((double) (end - start) * 1e-9);

            // How far the sender fell behind its schedule at worst: the messages it then
            // sends at once reach the receiver as a burst.
            worstLateNs = 0;
            worstLateAtNs = 0;

            for (long i = 0; i < count; ++i)
            {
                const auto scheduled = start + (std::int64_t) ((double) i * periodNs);

                if (sendNs[(size_t) i] - scheduled > worstLateNs)
                {
                    worstLateNs = sendNs[(size_t) i] - scheduled;
                    worstLateAtNs = scheduled - start;
                }
            }

            // Everything sent must arrive; a line quiet for 300 ms has delivered what it will.
            // Recording goes on for 100 ms after the last expected arrival, so that a late
            // duplicate is counted in its window.
            const auto expectedPerSink = expectedCounts (count);
            auto lastProgress = nowNs();
            std::int64_t completeAt = 0;
            size_t lastTotal = 0;

            for (;;)
            {
                sleepUntil (nowNs() + 20000000);
                size_t total = 0;
                bool complete = true;
                std::lock_guard<std::mutex> lock (recordingLock);

                for (size_t i = 0; i < recordings.size(); ++i)
                {
                    total += recordings[i].sequence.size();
                    complete = complete && (long) recordings[i].sequence.size() >= expectedPerSink[i];
                }

                if (total != lastTotal)
                {
                    lastTotal = total;
                    lastProgress = nowNs();
                }

                if (complete && completeAt == 0)
                    completeAt = nowNs();

                if ((complete && nowNs() - std::max (end, completeAt) > 100000000) || nowNs() - lastProgress > 300000000)
                {
                    recording = false;
                    break;
                }
            }

            return achieved;
        }

        std::vector<long> expectedCounts (long count) const
        {
            std::vector<long> expected (sinks.size(), 0);
            const int numSources = numSendingSources();

            for (auto& r : routes)
                expected[(size_t) r.sink] = count / numSources + (r.source < count % numSources ? 1 : 0);

            return expected;
        }

        /** Compares what each routed sink received with what its source sent. */
        Verdict judge (long count) const
        {
            Verdict v;
            const int numSources = numSendingSources();

            for (auto& r : routes)
            {
                const auto& got = recordings[(size_t) r.sink].sequence;
                std::vector<int> seen ((size_t) count, 0);
                std::int64_t expected = 0, previous = -1;

                for (long n = r.source; n < count; n += numSources)
                    ++expected;

                for (auto s : got)
                {
                    if (s >= 0 && s < count && s % numSources == r.source)
                    {
                        if (seen[(size_t) s]++ > 0)
                            ++v.doubled;
                        else if (s < previous)
                            ++v.reordered;
                    }
                    else
                    {
                        ++v.doubled;   // a number this sink was never sent
                    }

                    previous = std::max (previous, s);
                }

                std::int64_t run = 0;

                for (long n = r.source; n < count; n += numSources)
                {
                    const bool lost = seen[(size_t) n] == 0;
                    v.lost += lost ? 1 : 0;

                    if (lost && run++ == 0 && ++v.lossRuns <= 8 && r.sink == routes.front().sink)
                        v.lossStarts += (v.lossStarts.empty() ? "" : ",")
                                      + std::to_string ((sendNs[(size_t) n] - sendNs[0]) / 1000000);

                    if (! lost)
                        run = 0;

                    v.longestLossRun = std::max (v.longestLossRun, run);
                }

                v.expected += expected;
                v.received += (std::int64_t) got.size();
            }

            return v;
        }

        std::string describe (const Verdict& v) const
        {
            char text[256];
            std::snprintf (text, sizeof (text),
                           "expected=%" PRId64 " received=%" PRId64 " lost=%" PRId64 " doubled=%" PRId64
                           " reordered=%" PRId64 " refused=%ld overruns=%ld strays=%ld",
                           v.expected, v.received, v.lost, v.doubled, v.reordered, refused, overruns, strays);

            if (v.lost == 0)
                return text;

            return std::string (text) + " loss_runs=" + std::to_string (v.lossRuns) + " longest="
                 + std::to_string (v.longestLossRun) + " first_at_ms=" + v.lossStarts;
        }

        //==============================================================================
        void latency (long count, double rate)
        {
            play (count, rate);
            const auto v = judge (count);

            // Latency of every message that arrived at the first routed sink, first arrival only.
            const auto& rec = recordings[(size_t) routes.front().sink];
            std::vector<double> us;
            std::vector<bool> taken ((size_t) count, false);
            us.reserve (rec.sequence.size());

            for (size_t i = 0; i < rec.sequence.size(); ++i)
            {
                const auto s = rec.sequence[i];

                if (s >= 0 && s < count && ! taken[(size_t) s])
                {
                    taken[(size_t) s] = true;
                    us.push_back ((double) (rec.arrivalNs[i] - sendNs[(size_t) s]) * 1e-3);
                }
            }

            std::sort (us.begin(), us.end());

            auto percentile = [&us] (double p)
            {
                if (us.empty())
                    return std::nan ("");

                // Nearest rank.
                auto rank = (size_t) std::ceil (p / 100.0 * (double) us.size());
                return us[std::min (us.size(), std::max<size_t> (rank, 1)) - 1];
            };

            double mean = 0;

            for (auto x : us)
                mean += x;

            mean = us.empty() ? std::nan ("") : mean / (double) us.size();

            char text[200];
            std::snprintf (text, sizeof (text), "latency_us min=%.1f p50=%.1f p99=%.1f max=%.1f mean=%.1f n=%zu",
                           us.empty() ? std::nan ("") : us.front(), percentile (50), percentile (99),
                           us.empty() ? std::nan ("") : us.back(), mean, us.size());
            say (text);
            say ("integrity " + describe (v));
        }

        /** One window: the rate the path sustained in it, 0 when a message was lost, doubled or
            reordered. A rate is sustained when every message came once and in order; when the
            sender itself could not keep to the rate, what the path carried is the rate it
            achieved, and the window says so ("sender_limited"). */
        double window (double rate, double seconds)
        {
            const auto count = (long) std::llround (rate * seconds);
            const auto achieved = play (count, rate);
            const auto v = judge (count);

            const bool clean = v.clean() && refused == 0;
            const bool senderLimited = clean && achieved < rate * 0.98;
            const auto sustained = ! clean ? 0.0 : (senderLimited ? std::round (achieved) : rate);

            char text[160];
            std::snprintf (text, sizeof (text), "window rate=%.0f seconds=%.1f achieved=%.0f %s sender_late_ms=%.1f@%.0f ",
                           rate, seconds, achieved, ! clean ? "fail" : (senderLimited ? "sender_limited" : "pass"),
                           (double) worstLateNs * 1e-6, (double) worstLateAtNs * 1e-6);

            say (text + describe (v));

            return sustained;
        }

        void search (double seconds, double start, double confirmSeconds)
        {
            double good = 0, bad = 0, rate = start;
            bool senderLimited = false;

            // Doubling until a window fails, then bisecting until the bounds are within 10 %.
            // A window in which the sender fell short with nothing lost ends the search at the
            // rate it achieved: the path carried all that this sender can send.
            while (bad == 0 && ! senderLimited && rate <= 4e6)
            {
                const auto sustained = window (rate, seconds);

                if (sustained >= rate)
                    good = rate;
                else if (sustained > 0)
                    good = sustained, senderLimited = true;
                else
                    bad = rate;

                rate *= 2;
            }

            while (! senderLimited && bad > 0 && good > 0 && bad / good > 1.1)
            {
                const auto mid = std::round ((good + bad) / 2);
                const auto sustained = window (mid, seconds);

                if (sustained >= mid)
                    good = mid;
                else if (sustained > 0)
                    good = sustained, senderLimited = true;
                else
                    bad = mid;
            }

            // The found rate must hold for the full window; if it does not, step down by 10 %.
            for (int attempt = 0; attempt < 20 && good > 0; ++attempt)
            {
                const auto sustained = window (good, confirmSeconds);

                if (sustained > 0)
                {
                    char text[80];
                    std::snprintf (text, sizeof (text), "sustained rate=%.0f%s", std::min (good, sustained),
                                   sustained < good || senderLimited ? " sender_limited" : "");
                    say (text);
                    return;
                }

                good = std::round (good * 0.9);
            }

            say ("sustained rate=0");
        }

        //==============================================================================
        // Receiving thread: every event is timestamped first, then filed under its sink.
        void receive()
        {
            runInRealTime();
            std::vector<pollfd> fds;
            std::vector<size_t> readerOfFd;

            for (size_t r = 0; r < readers.size(); ++r)
            {
                const auto count = snd_seq_poll_descriptors_count (readers[r].handle, POLLIN);
                std::vector<pollfd> own ((size_t) count);
                snd_seq_poll_descriptors (readers[r].handle, own.data(), (unsigned int) count, POLLIN);
                fds.insert (fds.end(), own.begin(), own.end());
                readerOfFd.insert (readerOfFd.end(), (size_t) count, r);
            }

            while (! stopping)
            {
                if (poll (fds.data(), (nfds_t) fds.size(), 50) <= 0)
                    continue;

                for (size_t f = 0; f < fds.size(); ++f)
                    if ((fds[f].revents & POLLIN) != 0)
                        readAll (readers[readerOfFd[f]]);
            }
        }

        void readAll (const Reader& reader)
        {
            do
            {
                snd_seq_event_t* ev = nullptr;
                const auto result = snd_seq_event_input (reader.handle, &ev);
                const auto t = nowNs();

                if (result == -ENOSPC)
                {
                    std::lock_guard<std::mutex> lock (recordingLock);
                    ++overruns;
                    continue;
                }

                if (result < 0 || ev == nullptr)
                    break;

                const auto port = (size_t) ev->dest.port;
                const int sink = port < reader.sinkOfPort.size() ? reader.sinkOfPort[port] : -1;

                if (sink < 0)
                    continue;

                if (ev->type == SND_SEQ_EVENT_CONTROLLER)
                {
                    ++probes[(size_t) sink];
                }
                else if (ev->type == SND_SEQ_EVENT_NOTEON)
                {
                    const auto& note = ev->data.note;
                    const auto id = (std::uint32_t) (note.channel & 0xf)
                                  | ((std::uint32_t) (note.note & 0x7f) << 4)
                                  | ((std::uint32_t) (note.velocity - 1) << 11);

                    std::lock_guard<std::mutex> lock (recordingLock);

                    if (recording)
                        recordings[(size_t) sink].add (id, t);
                    else
                        ++strays;
                }
            }
            while (snd_seq_event_input_pending (reader.handle, 0) > 0);
        }
    };
}

int main (int argc, char** argv)
{
    int numSources = 1, numSinks = 1;
    bool separateSinkClients = false;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--sink-clients") == 0)                  separateSinkClients = true;
        else if (i + 1 < argc && std::strcmp (argv[i], "--sources") == 0)  numSources = std::max (1, std::atoi (argv[++i]));
        else if (i + 1 < argc && std::strcmp (argv[i], "--sinks") == 0)    numSinks = std::max (1, std::atoi (argv[++i]));
    }

    BenchClient client (numSources, numSinks, separateSinkClients);
    say ("ready");
    client.run();
    return 0;
}
