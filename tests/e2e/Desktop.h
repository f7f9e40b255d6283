#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <sys/types.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The desktop end-to-end harness: a private X server with a window manager, the real
// Switchyard program started on it, and the ways a user looks at and handles its window.
namespace e2e
{

using Environment = std::vector<std::string>;

/** This process's environment without any display of its own, with `overrides` set. */
Environment childEnvironment (const std::map<std::string, std::string>& overrides);

//==============================================================================
/** A child process in a process group of its own; the whole group is killed when the
    object goes, so nothing outlives a failed test. */
class Process
{
public:
    /** Starts args[0] (searched on PATH) with exactly this environment. Its standard output
        and error go to `outputFile` (or nowhere). A `passFd` other than -1 becomes the
        child's descriptor 3. */
    Process (const std::vector<std::string>& args, const Environment& environment,
             const std::string& outputFile = "/dev/null", int passFd = -1);
    ~Process();

    pid_t getPid() const noexcept      { return pid; }
    bool hasStarted() const noexcept   { return pid > 0; }
    bool isRunning();

    /** The exit status (the exit code, or 128 + signal number), or nothing when the
        process is still running after `timeoutMs`. */
    std::optional<int> waitForExit (int timeoutMs);

    /** Ends the process group: SIGTERM, then SIGKILL if it lingers. */
    void kill();

private:
    pid_t pid = -1;
    std::optional<int> status;

    JUCE_DECLARE_NON_COPYABLE (Process)
};

/** Runs a command to its end (bounded); returns its exit status (-1 when it had to be
    killed) and its standard output. */
int runTool (const std::vector<std::string>& args, const Environment& environment,
             std::string* output = nullptr, int timeoutMs = 30000);

//==============================================================================
/** A private Xvfb display on a free display number, with openbox managing it. */
class Desktop
{
public:
    Desktop (int screenWidth = 1600, int screenHeight = 1200);
    ~Desktop();

    /** False when the server or the window manager did not come up; `getProblem` says why. */
    bool isReady() const noexcept                  { return problem.isEmpty(); }
    juce::String getProblem() const                { return problem; }

    std::string getDisplayName() const             { return displayName; }
    Environment environmentWith (std::map<std::string, std::string> overrides) const;

    /** The top-level windows the window manager manages (its _NET_CLIENT_LIST). */
    std::vector<unsigned long> getManagedWindows() const;
    juce::String getWindowTitle (unsigned long window) const;

    /** The icon a window gives taskbars and window lists (_NET_WM_ICON's first image). */
    juce::Image getWindowIcon (unsigned long window) const;

    /** Every managed window with its title, bounds and state, for failure messages. */
    juce::String describeWindows() const;

    /** Waits until a managed window with this title is on screen (and ready, when a test
        for that is given); 0 on timeout. */
    unsigned long waitForWindow (const juce::String& title, int timeoutMs,
                                 const std::function<bool (unsigned long)>& isReady = nullptr);

    /** The window's client area: its position on the screen and its size. */
    juce::Rectangle<int> getClientBounds (unsigned long window) const;

    /** What the window shows, in its own coordinates (an invalid image if it is gone). */
    juce::Image grab (unsigned long window) const;
    juce::Colour pixelAt (unsigned long window, int x, int y) const;
    bool saveScreenshot (unsigned long window, const juce::File& png) const;

    /** Polls the pixel until it has the colour (or, with `equal` false, until it no longer
        has it); returns whether that happened in time. */
    bool waitForPixel (unsigned long window, juce::Point<int> point, juce::Colour colour,
                       bool equal, int timeoutMs) const;

    /** Runs xdotool (or another X tool) on this display. */
    int xdotool (const std::vector<std::string>& args) const;
    int wmctrl (const std::vector<std::string>& args) const;

    /** Ends the X server, and the window manager before it, as a desktop does at logout;
        nothing but the destructor may be called afterwards. */
    void endServer();

private:
    bool startServer (int width, int height);
    bool startWindowManager();
    bool windowManagerManagesNewWindows();

    juce::File folder;
    std::unique_ptr<Process> server, windowManager;
    std::string displayName;
    void* display = nullptr;   // the X connection (Display*), kept opaque to keep Xlib's macros out
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (Desktop)
};

//==============================================================================
/** Records, from its construction on, each window that the desktop's window manager takes
    to manage (openbox moves each into a frame of its own), windows gone since included. */
class ManagedWindowRecorder
{
public:
    explicit ManagedWindowRecorder (const Desktop&);
    ~ManagedWindowRecorder();

    /** The windows managed so far, in the order they were taken, each once. */
    std::vector<unsigned long> getWindows();

private:
    void* display = nullptr;   // a connection of its own, whose queue holds nothing else
    std::vector<unsigned long> windows;

    JUCE_DECLARE_NON_COPYABLE (ManagedWindowRecorder)
};

//==============================================================================
/** One run of the Switchyard program on a desktop with a HOME of its own. */
class SwitchyardRun
{
public:
    /** Starts the program, through a launcher such as `nohup` if one is given. */
    SwitchyardRun (Desktop&, const juce::File& home, const std::vector<std::string>& launcher = {});
    ~SwitchyardRun();

    /** The program's window once it is on screen and managed; 0 if it did not appear. */
    unsigned long waitForWindow (int timeoutMs = 90000);

    /** Whether this window shows the program's header bar: a window is mapped before its
        first paint, and only a window that shows the program is worth closing or reading
        (the program once put up an empty window first and replaced it, and a close sent
        to that one went nowhere). */
    static bool showsHeader (const Desktop&, unsigned long window);
    unsigned long getWindow() const noexcept       { return window; }

    /** Asks the window manager to close the window and waits for the program to end;
        returns its exit status, nothing if it did not end. */
    std::optional<int> closeAndWait (int timeoutMs = 120000);

    void sendSignal (int signalNumber);

    /** Whether the running program ignores this signal (its SigIgn mask in /proc). */
    bool ignoresSignal (int signalNumber) const;

    /** Waits for the program to end of its own accord, as closeAndWait does. */
    std::optional<int> waitForExit (int timeoutMs = 120000)    { return process.waitForExit (timeoutMs); }

    bool isRunning()                               { return process.isRunning(); }
    juce::String getOutput() const;                // what it wrote to stdout and stderr

    /** A stack trace of each of the running program's threads (through gdb), for telling
        a hang from a slow end. */
    juce::String describeThreads() const;

private:
    Desktop& desktop;
    juce::File outputFile;
    Process process;
    unsigned long window = 0;

    JUCE_DECLARE_NON_COPYABLE (SwitchyardRun)
};

/** A stack trace of each of a running process's threads (through gdb). */
juce::String describeThreadsOf (pid_t);

/** The value of one field of a process's /proc status ("VmRSS", "SigIgn"), trimmed;
    empty when the process or the field is not there. */
juce::String processStatusField (pid_t, const juce::String& key);

/** The program's executable, as built alongside the tests. */
juce::File getSwitchyardExecutable();

} // namespace e2e
