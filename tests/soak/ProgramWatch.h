#pragma once

#include "Desktop.h"
#include "ProgramUnderTest.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the long-running and fault tests need beside the desktop harness: the program's
// process found by its HOME, its memory, its log followed line by line as it grows, and
// the mouse's ways with its window.
namespace reliability
{

// The window's layout, colours and files, and the saved states, are the harness's.
using namespace e2e;

using Clock = std::chrono::steady_clock;

inline double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

//==============================================================================
/** The pid of the Switchyard process started with this HOME, or -1. The harness keeps
    the pid to itself; the program is the one process running our executable with our
    temporary HOME in its environment. */
inline int findProgramPid (const juce::File& home)
{
    char resolved[PATH_MAX] {};

    if (::realpath (e2e::getSwitchyardExecutable().getFullPathName().toRawUTF8(), resolved) == nullptr)
        return -1;

    const juce::String executable (resolved);
    const auto wanted = juce::String ("HOME=") + home.getFullPathName();

    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;

        char target[PATH_MAX] {};
        const auto length = ::readlink (entry.getChildFile ("exe").getFullPathName().toRawUTF8(), target, sizeof (target) - 1);

        if (length <= 0 || juce::String::fromUTF8 (target, (int) length) != executable)
            continue;

        // NUL-separated; a juce::String would end at the first NUL.
        juce::MemoryBlock environment;
        entry.getChildFile ("environ").loadFileAsData (environment);
        juce::StringArray variables;
        const auto* bytes = static_cast<const char*> (environment.getData());

        for (size_t start = 0, end = 0; end < environment.getSize(); ++end)
        {
            if (bytes[end] == '\0')
            {
                variables.add (juce::String::fromUTF8 (bytes + start, (int) (end - start)));
                start = end + 1;
            }
        }

        if (variables.contains (wanted))
            return entry.getFileName().getIntValue();
    }

    return -1;
}

/** The process's resident memory in KiB (VmRSS), or -1 when it is gone. */
inline long residentKiB (int pid)
{
    const auto value = processStatusField (pid, "VmRSS");
    return value.isEmpty() ? -1 : (long) value.getLargeIntValue();
}

//==============================================================================
/** Follows a log file as it grows, on a thread of its own, and hands every complete line
    to the callback with the moment it was seen. The device columns the program last drew
    are kept from the "In " and "Out " lines it writes once per button. */
class LogTail
{
public:
    using Callback = std::function<void (const juce::String& line, double seenAtMs)>;

    LogTail (const juce::File& logFile, Clock::time_point origin, Callback callback = nullptr)
        : file (logFile), start (origin), onLine (std::move (callback))
    {
        thread = std::thread ([this] { run(); });
    }

    ~LogTail()
    {
        stop = true;
        thread.join();
    }

    /** The device columns of the program's last drawing (empty before the first). */
    juce::StringArray getInputs() const     { const std::lock_guard<std::mutex> l (mutex); return inputs; }
    juce::StringArray getOutputs() const    { const std::lock_guard<std::mutex> l (mutex); return outputs; }

    /** Waits until the last drawing has these devices (and not the absent ones). */
    bool waitForDevices (const juce::StringArray& in, const juce::StringArray& out,
                         const juce::StringArray& absent = {}, int timeoutMs = 30000) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            {
                const std::lock_guard<std::mutex> l (mutex);
                bool ok = true;

                for (auto& n : in)      ok = ok && inputs.contains (n);
                for (auto& n : out)     ok = ok && outputs.contains (n);
                for (auto& n : absent)  ok = ok && ! inputs.contains (n) && ! outputs.contains (n);

                if (ok)
                    return true;
            }

            if (Clock::now() > end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }

    int countLines (const juce::String& text) const
    {
        const std::lock_guard<std::mutex> l (mutex);
        return counts.count (text) ? counts.at (text) : 0;
    }

private:
    void run()
    {
        juce::int64 offset = 0;
        std::string partial;   // bytes of a line not yet complete, perhaps ending inside a character

        while (! stop)
        {
            const auto size = file.getSize();

            if (size < offset)
                offset = 0;   // the program started the log afresh

            if (size > offset)
            {
                juce::FileInputStream in (file);

                if (in.openedOk() && in.setPosition (offset))
                {
                    juce::MemoryBlock bytes;
                    in.readIntoMemoryBlock (bytes, (ssize_t) (size - offset));
                    offset += (juce::int64) bytes.getSize();
                    partial.append (static_cast<const char*> (bytes.getData()), bytes.getSize());
                    const auto seenAt = millisecondsSince (start);

                    for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
                    {
                        handle (juce::String::fromUTF8 (partial.data(), (int) end).trimCharactersAtEnd ("\r"), seenAt);
                        partial.erase (0, end + 1);
                    }
                }
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    void handle (const juce::String& line, double seenAt)
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            ++counts[line.startsWith ("Update ") ? juce::String ("Update") : line];

            // A column is complete once a line of another kind follows its last button.
            const auto kind = line.startsWith ("In ") ? 1 : line.startsWith ("Out ") ? 2 : 0;

            if (kind != blockKind && blockKind != 0)
                (blockKind == 1 ? inputs : outputs) = block;

            if (kind != blockKind)
                block.clear();

            if (kind != 0)
                block.add (line.fromFirstOccurrenceOf (" ", false, false));

            blockKind = kind;
        }

        if (onLine)
            onLine (line, seenAt);
    }

    const juce::File file;
    const Clock::time_point start;
    const Callback onLine;

    mutable std::mutex mutex;
    juce::StringArray inputs, outputs, block;
    int blockKind = 0;
    std::map<juce::String, int> counts;

    std::atomic<bool> stop { false };
    std::thread thread;
};

//==============================================================================
inline std::vector<std::string> moveArgs (unsigned long window, juce::Point<int> p)
{
    return { "mousemove", "--window", windowId (window), std::to_string (p.x), std::to_string (p.y) };
}

/** One xdotool run that draws a routing as a hand does: press on the empty canvas above
    the input's point, over the point, half-way, onto the output's point, release, with a
    pause of `pause` seconds between the steps (a slow program needs longer ones). */
inline int dragRouting (const e2e::Desktop& desktop, unsigned long window, const Layout& layout, int input, int output,
                        const std::string& pause = "0.03")
{
    const auto from = layout.inputPoint (input), to = layout.outputPoint (output);
    std::vector<std::string> args;
    const auto append = [&args] (std::vector<std::string> more) { args.insert (args.end(), more.begin(), more.end()); };

    append (moveArgs (window, { from.x, from.y - 25 }));
    append ({ "mousedown", "1", "sleep", pause });
    append (moveArgs (window, from));
    append ({ "sleep", pause });
    append (moveArgs (window, from + (to - from) / 2));
    append ({ "sleep", pause });
    append (moveArgs (window, to));
    append ({ "sleep", pause, "mouseup", "1" });
    append (moveArgs (window, { 300, 10 }));   // off the canvas, onto the header bar
    return desktop.xdotool (args);
}

inline int click (const e2e::Desktop& desktop, unsigned long window, juce::Point<int> p)
{
    auto args = moveArgs (window, p);
    args.insert (args.end(), { "click", "1" });
    auto away = moveArgs (window, { 300, 10 });
    args.insert (args.end(), away.begin(), away.end());
    return desktop.xdotool (args);
}

} // namespace reliability
