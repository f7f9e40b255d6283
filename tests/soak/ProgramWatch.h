#pragma once

#include "Desktop.h"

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
#include <thread>
#include <vector>

// What the long-running and fault tests need beside the desktop harness: the program's
// process found by its HOME, its memory, its log followed line by line as it grows, its
// window's layout, and autosave files as an earlier run would have left them.
namespace reliability
{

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
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());

    for (auto& line : lines)
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

    return -1;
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
        juce::String partial;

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
                    partial += juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
                    const auto seenAt = millisecondsSince (start);

                    for (int end = partial.indexOfChar ('\n'); end >= 0; end = partial.indexOfChar ('\n'))
                    {
                        handle (partial.substring (0, end).trimCharactersAtEnd ("\r"), seenAt);
                        partial = partial.substring (end + 1);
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
/** Where things are in a window of 950 pixels or wider whose canvas is not scrolled. */
struct Layout
{
    static constexpr int headerHeight = 80, listWidth = 377, rowPitch = 70, topMargin = 30, listRowPitch = 35;

    int width = 950;

    int canvasWidth() const                      { return width - listWidth; }
    int rowTop (int i) const                     { return headerHeight + topMargin + rowPitch * i; }
    juce::Point<int> inputFill (int i) const     { return { 20 + 5, rowTop (i) + 15 }; }
    juce::Point<int> outputFill (int j) const    { return { canvasWidth() - 175 + 5, rowTop (j) + 15 }; }
    juce::Point<int> inputButton (int i) const   { return { 20 + 75, rowTop (i) + 15 }; }
    juce::Point<int> outputButton (int j) const  { return { canvasWidth() - 175 + 75, rowTop (j) + 15 }; }
    juce::Point<int> inputPoint (int i) const    { return { 185, rowTop (i) + 15 }; }
    juce::Point<int> outputPoint (int j) const   { return { canvasWidth() - 190, rowTop (j) + 15 }; }
    juce::Point<int> rowBar (int k) const        { return { canvasWidth() + 17, listRowPitch * k + 2 }; }
    juce::Point<int> deleteButton (int k) const  { return { canvasWidth() + 340 + 10, listRowPitch * k + 15 }; }

    /** A window height that shows this many device rows. */
    static int heightFor (int rows)              { return headerHeight + topMargin + rowPitch * rows + 20; }
};

const juce::Colour background (0xff282828), buttonOff (0xff464646), buttonOn (0xff90ee90);

inline std::string windowId (unsigned long window)
{
    return std::to_string (window);
}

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

//==============================================================================
struct SavedRouting
{
    juce::String input, output;
    int r, g, b;
};

/** The state document of an earlier run: size, routings, devices that were on. */
inline std::unique_ptr<juce::XmlElement> makeState (int width, int height, const std::vector<SavedRouting>& routings,
                                                    const juce::StringArray& onInputs, const juce::StringArray& onOutputs)
{
    auto config = std::make_unique<juce::XmlElement> ("Config");
    config->setAttribute ("height", height);
    config->setAttribute ("width", width);

    for (auto& r : routings)
    {
        auto* e = config->createNewChildElement ("Routing");
        e->setAttribute ("input", r.input);
        e->setAttribute ("output", r.output);
        e->setAttribute ("r", r.r);
        e->setAttribute ("g", r.g);
        e->setAttribute ("b", r.b);
    }

    for (auto& name : onInputs)
        config->createNewChildElement ("Input")->setAttribute ("name", name);

    for (auto& name : onOutputs)
        config->createNewChildElement ("Output")->setAttribute ("name", name);

    return config;
}

inline juce::File programFolderOf (const juce::File& home)    { return home.getChildFile ("Documents/Obrix/Switchyard"); }
inline juce::File autosaveFileOf (const juce::File& home)     { return programFolderOf (home).getChildFile ("autosave.obxmr"); }
inline juce::File logFileOf (const juce::File& home)          { return programFolderOf (home).getChildFile ("log.obxlog"); }

} // namespace reliability
