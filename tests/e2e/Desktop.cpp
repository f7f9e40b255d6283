/*
 * Gives the end-to-end tests a private X display and runs the program on it. A Desktop starts
 * Xvfb, connects to it through Xlib and then starts openbox, and it ends them in the reverse
 * order, apart from its own connection, which closes just before the server. Windows are found and
 * read over that connection, while clicks, keys and close requests go through command-line tools.
 * Every child is a Process with its own process group, so that ending it also reaches its helpers.
 * Startup failures leave a text in problem, and waits end with an empty, zero or false result.
 */
#include "Desktop.h"
#include "ProgramUnderTest.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status...) must not meet JUCE's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace e2e
{

namespace
{
    Display* x (void* display)    { return static_cast<Display*> (display); }

    // A window may vanish between two requests; such errors are expected, not fatal.
    int ignoreXErrors (Display*, XErrorEvent*)    { return 0; }

    void pause (int milliseconds)
    {
        juce::Thread::sleep (milliseconds);
    }

    /** Polls the condition every few milliseconds until it holds or the time is up. */
    template <typename Condition>
    bool waitFor (Condition&& condition, int timeoutMs, int pollMs = 50)
    {
        // The condition is tested before the clock is read, so even a timeout of 0 tests it. It
        // gets one more test after the deadline, as it may have come true during the last pause. A
        // slow condition can overrun the time, which is checked only between tests.
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return condition();

            pause (pollMs);
        }

        return true;
    }

    // The pointers borrow the strings' own buffers, so the strings must outlive the result and
    // stay unchanged. The null at the end is how exec finds the end of an argument or environment
    // list.
    std::vector<char*> pointersTo (const std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;

        for (auto& s : strings)
            pointers.push_back (const_cast<char*> (s.c_str()));

        pointers.push_back (nullptr);
        return pointers;
    }
}

//==============================================================================
Environment childEnvironment (const std::map<std::string, std::string>& overrides)
{
    Environment result;

    for (auto** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string item (*entry);
        // An entry without an equals sign counts whole as its name, since substr then runs to the
        // end of the item.
        const auto name = item.substr (0, item.find ('='));

        // The children see only our display, never the one the tests were started on.
        if (name == "DISPLAY" || name == "XAUTHORITY" || name == "WAYLAND_DISPLAY" || overrides.count (name) != 0)
            continue;

        result.push_back (item);
    }

    // Inherited entries with these names were left out above, so each name appears once: HOME=/a
    // with an override of /b gives just HOME=/b. An override of DISPLAY passes too, which is how
    // environmentWith hands over the private display.
    for (auto& [name, value] : overrides)
        result.push_back (name + "=" + value);

    return result;
}

//==============================================================================
Process::Process (const std::vector<std::string>& args, const Environment& environment,
                  const std::string& outputFile, int passFd)
{
    // Built before the fork, because a child forked from a process with several threads may not
    // safely allocate memory until it calls exec: another thread may have held the allocator's
    // lock.
    auto argv = pointersTo (args);
    auto envp = pointersTo (environment);
    const auto outputFd = ::open (outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    pid = ::fork();

    // The child leads a new process group, reads nothing from the tests' terminal and sends both
    // output streams to the file. If exec fails it ends with 127, which waitForExit reports like
    // any exit status; _exit skips the exit handlers and stream buffers copied from the parent.
    if (pid == 0)
    {
        ::setpgid (0, 0);

        const auto input = ::open ("/dev/null", O_RDONLY);
        ::dup2 (input, 0);

        if (outputFd >= 0)
        {
            ::dup2 (outputFd, 1);
            ::dup2 (outputFd, 2);
        }

        if (passFd >= 0)
            ::dup2 (passFd, 3);   // dup2 clears close-on-exec on the copy

        ::execvpe (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }

    if (pid > 0)
        ::setpgid (pid, pid);   // also here, so that kill() works before the child has run

    if (outputFd >= 0)
        ::close (outputFd);
}

Process::~Process()
{
    kill();
}

// A timeout of 0 asks once without blocking. If the child has ended, this call also collects it
// and stores its status.
bool Process::isRunning()
{
    return hasStarted() && ! waitForExit (0).has_value();
}

std::optional<int> Process::waitForExit (int timeoutMs)
{
    // Once collected, the child's pid may be given to another process, so the stored status
    // answers every later call. A process that could not be forked has no status, and the result
    // is then empty, as it is for one still running.
    if (status.has_value() || pid <= 0)
        return status;

    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    for (;;)
    {
        int raw = 0;
        const auto result = ::waitpid (pid, &raw, WNOHANG);

        if (result == pid)
        {
            // An exit with 3 gives 3; death by a signal gives 128 plus its number, as a shell
            // reports it, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
            status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
            ::kill (-pid, SIGKILL);   // helpers the process left behind in its group
            return status;
        }

        // An interrupted call is simply tried again. After any other error the child can't be
        // waited for, so it counts as ended, with -1.
        if (result < 0 && errno != EINTR)
            return status = -1;

        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return {};

        pause (10);
    }
}

void Process::kill()
{
    // Without a collected status the pid still belongs to our child, so the signals below can't
    // hit a stranger. The negative pid addresses the whole group, which gets 5 seconds to end by
    // itself before SIGKILL; the last wait collects the child so that no zombie is left.
    if (pid <= 0 || status.has_value())
        return;

    ::kill (-pid, SIGTERM);

    if (! waitForExit (5000).has_value())
    {
        ::kill (-pid, SIGKILL);
        waitForExit (5000);
    }
}

int runTool (const std::vector<std::string>& args, const Environment& environment,
             std::string* output, int timeoutMs)
{
    const auto file = juce::File::createTempFile ("tool-output");
    // Stays -1 when the tool did not start or ran out of time; a tool that is not installed gives
    // 127 instead.
    int exitStatus = -1;

    {
        // The inner scope ends the process before the file is read: a tool that ran out of time is
        // killed by the destructor and writes no more.
        Process process (args, environment, file.getFullPathName().toStdString());

        if (const auto result = process.waitForExit (timeoutMs))
            exitStatus = *result;
    }

    if (output != nullptr)
        *output = file.loadFileAsString().toStdString();

    file.deleteFile();
    return exitStatus;
}

//==============================================================================
Desktop::Desktop (int screenWidth, int screenHeight)
    : folder (juce::File::createTempFile ("desktop"))
{
    // createTempFile only picks an unused name, so the folder has to be made here before the
    // children's logs can be opened in it.
    folder.createDirectory();

    if (startServer (screenWidth, screenHeight))
        startWindowManager();
}

Desktop::~Desktop()
{
    // The children keep their logs in the folder, so they end before it is deleted.
    endServer();
    folder.deleteRecursively();
}

void Desktop::endServer()
{
    // The window manager is a client of the server and so ends before it. Each member is emptied
    // on the way, so the destructor can call this again after an earlier call without harm.
    windowManager.reset();

    // Our own connection goes first: Xlib would end this process at its next call once the
    // server is gone.
    if (display != nullptr)
        XCloseDisplay (x (display));

    display = nullptr;
    server.reset();
}

Environment Desktop::environmentWith (std::map<std::string, std::string> overrides) const
{
    // Replaces any DISPLAY the caller passed, so a child started with this environment is always
    // on this desktop.
    overrides["DISPLAY"] = displayName;
    return childEnvironment (overrides);
}

bool Desktop::startServer (int width, int height)
{
    // Xvfb picks a free display number itself and writes it to the descriptor we give it,
    // so tests running side by side never share a display.
    int fds[2];

    // Close-on-exec leaves Xvfb with only the copy at descriptor 3. Our own write end is closed
    // after the start, so that read returns 0 if Xvfb dies and the loop below need not wait out
    // its 60 seconds.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
    {
        problem = "pipe failed";
        return false;
    }

    // Gives for example 1280x800x24. At a depth of 24 a pixel has no alpha, which is why grab and
    // pixelAt add it.
    const auto screen = std::to_string (width) + "x" + std::to_string (height) + "x24";
    server = std::make_unique<Process> (std::vector<std::string> { "Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                                                   "-nolisten", "tcp", "-noreset" },
                                        childEnvironment ({}),
                                        folder.getChildFile ("xvfb.log").getFullPathName().toStdString(), fds[1]);
    ::close (fds[1]);

    std::string number;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 60000;

    // The number may arrive in pieces, and only the newline shows that it is complete: "9"
    // followed by "9\n" makes display :99. Each poll lasts at most 200 ms, so the deadline is
    // looked at regularly.
    while (number.find ('\n') == std::string::npos && juce::Time::getMillisecondCounterHiRes() < end)
    {
        pollfd p { fds[0], POLLIN, 0 };

        if (::poll (&p, 1, 200) > 0)
        {
            char buffer[32];
            const auto n = ::read (fds[0], buffer, sizeof (buffer));

            if (n <= 0)
                break;

            number.append (buffer, (size_t) n);
        }
    }

    ::close (fds[0]);
    number = juce::String (number).trim().toStdString();

    if (number.empty() || ! juce::String (number).containsOnly ("0123456789"))
    {
        problem = "Xvfb reported no display: " + folder.getChildFile ("xvfb.log").loadFileAsString();
        return false;
    }

    displayName = ":" + number;
    // The handler holds for the whole process and is not put back. Xlib's default one would end
    // the tests at the first request for a window that has just closed.
    XSetErrorHandler (ignoreXErrors);
    display = XOpenDisplay (displayName.c_str());

    if (display == nullptr)
    {
        problem = "cannot connect to " + juce::String (displayName);
        return false;
    }

    return true;
}

bool Desktop::startWindowManager()
{
    windowManager = std::make_unique<Process> (std::vector<std::string> { "openbox", "--sm-disable" },
                                               environmentWith ({}),
                                               folder.getChildFile ("openbox.log").getFullPathName().toStdString());

    // openbox announces itself (_NET_SUPPORTING_WM_CHECK) a little before it manages new
    // windows, and a window mapped in between stays unmanaged for good. So it counts as ready
    // only once it has managed a probe window of ours; a probe it missed is replaced.
    const auto root = DefaultRootWindow (x (display));
    // The final 0 makes the server create the atom if it does not exist yet, so this works before
    // openbox has used the name.
    const auto check = XInternAtom (x (display), "_NET_SUPPORTING_WM_CHECK", 0);

    const auto announced = waitFor ([&]
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reading a missing property also returns Success, only with no items, so the count
        // decides.
        const auto found = XGetWindowProperty (x (display), root, check, 0, 1, 0, XA_WINDOW, &type, &format,
                                               &count, &after, &data) == Success && count == 1;
        if (data != nullptr)
            XFree (data);

        return found;
    }, 60000);

    if (! announced)
    {
        problem = "openbox did not start: " + folder.getChildFile ("openbox.log").loadFileAsString();
        return false;
    }

    // Each attempt may wait 3 seconds for the probe to be managed and 3 more for it to go, so the
    // whole loop can take about two minutes.
    for (int attempt = 0; attempt < 20; ++attempt)
        if (windowManagerManagesNewWindows())
            return true;

    problem = "openbox manages no new windows";
    return false;
}

bool Desktop::windowManagerManagesNewWindows()
{
    const auto probe = XCreateSimpleWindow (x (display), DefaultRootWindow (x (display)), 0, 0, 50, 50, 0, 0, 0);
    XStoreName (x (display), probe, "probe");
    XMapWindow (x (display), probe);
    XFlush (x (display));

    const auto managed = waitFor ([&]
    {
        for (auto w : getManagedWindows())
            if (w == probe)
                return true;

        return false;
    }, 3000);

    // Removed whether it was managed or not, so that the next attempt maps a new window and later
    // searches do not meet a leftover probe. The result was taken before this and is returned
    // after the clean-up.
    XDestroyWindow (x (display), probe);
    XSync (x (display), 0);

    // The probe's frame is gone only once openbox has seen the destruction.
    waitFor ([&]
    {
        for (auto w : getManagedWindows())
            if (w == probe)
                return false;

        return true;
    }, 3000);

    return managed;
}

std::vector<unsigned long> Desktop::getManagedWindows() const
{
    std::vector<unsigned long> windows;

    if (display == nullptr)
        return windows;

    // The window manager keeps this list on the root window, and it names the programs' own
    // windows, not the frames around them. Before it exists the read yields no items and the
    // result is empty, which callers take as no windows yet.
    const auto list = XInternAtom (x (display), "_NET_CLIENT_LIST", 0);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;

    if (XGetWindowProperty (x (display), DefaultRootWindow (x (display)), list, 0, 4096, 0, XA_WINDOW,
                            &type, &format, &count, &after, &data) == Success && data != nullptr)
    {
        const auto* ids = reinterpret_cast<const unsigned long*> (data);   // format 32 comes as longs
        windows.assign (ids, ids + count);
    }

    if (data != nullptr)
        XFree (data);

    return windows;
}

juce::String Desktop::getWindowTitle (unsigned long window) const
{
    // JUCE sets WM_NAME as UTF8_STRING, which XFetchName does not return, so both names
    // are read as they are, whatever their type.
    for (auto* property : { "_NET_WM_NAME", "WM_NAME" })
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        juce::String title;

        // The length counts 32-bit units, so at most 4096 bytes are read. Format 8 means that
        // count is in bytes, as fromUTF8 needs it. An empty or unreadable first name leads on to
        // the second.
        if (XGetWindowProperty (x (display), window, XInternAtom (x (display), property, 0), 0, 1024, 0,
                                AnyPropertyType, &type, &format, &count, &after, &data) == Success
            && data != nullptr && format == 8 && count > 0)
            title = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);

        if (data != nullptr)
            XFree (data);

        if (title.isNotEmpty())
            return title;
    }

    return {};
}

juce::Image Desktop::getWindowIcon (unsigned long window) const
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    juce::Image icon;

    // Width, height, then a pixel per item as ARGB; Xlib hands 32-bit items as longs.
    if (XGetWindowProperty (x (display), window, XInternAtom (x (display), "_NET_WM_ICON", 0), 0, 1 << 20, 0,
                            XA_CARDINAL, &type, &format, &count, &after, &data) == Success
        && data != nullptr && format == 32 && count >= 2)
    {
        const auto* items = reinterpret_cast<const unsigned long*> (data);
        const auto width = (int) items[0], height = (int) items[1];

        // The sizes come from the other program, so the items must really be there: a 48 by 48
        // icon needs 2 + 2304 = 2306. The property may hold several icons in a row; only the first
        // is read.
        if (width > 0 && height > 0 && count >= 2 + (unsigned long) (width * height))
        {
            icon = juce::Image (juce::Image::ARGB, width, height, false);

            // Inside this loop x is the column and hides the helper x(). In an icon 2 pixels wide,
            // the pixel at (1, 1) is item 2 + 2 + 1 = 5. The cast keeps the low 32 bits of the
            // long, which hold the colour.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    icon.setPixelAt (x, y, juce::Colour ((juce::uint32) items[2 + y * width + x]));
        }
    }

    if (data != nullptr)
        XFree (data);

    return icon;
}

unsigned long Desktop::waitForWindow (const juce::String& title, int timeoutMs,
                                     const std::function<bool (unsigned long)>& isReady)
{
    // No window has the id 0, so it stands for none found in time.
    unsigned long found = 0;

    waitFor ([&]
    {
        for (auto w : getManagedWindows())
        {
            XWindowAttributes attributes {};

            // The title must match exactly. The caller's own check comes last, so it runs only on
            // a window that is on screen, where its pixels can be read.
            if (getWindowTitle (w) == title && XGetWindowAttributes (x (display), w, &attributes) != 0
                && attributes.map_state == IsViewable && (isReady == nullptr || isReady (w)))
            {
                found = w;
                return true;
            }
        }

        return false;
    }, timeoutMs, 100);

    return found;
}

juce::String Desktop::describeWindows() const
{
    juce::String text;

    for (auto w : getManagedWindows())
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (x (display), w, &attributes);
        // The pixel shown is the one showsHeader tests, so the text tells why a window with the
        // right title was not taken as ready.
        text << juce::String::toHexString ((juce::int64) w) << " \"" << getWindowTitle (w) << "\" "
             << getClientBounds (w).toString() << " map state " << attributes.map_state
             << " pixel(20,40) " << pixelAt (w, 20, 40).toDisplayString (false) << "\n";
    }

    return text.isEmpty() ? juce::String ("no managed windows") : text;
}

juce::Rectangle<int> Desktop::getClientBounds (unsigned long window) const
{
    XWindowAttributes attributes {};

    if (XGetWindowAttributes (x (display), window, &attributes) == 0)
        return {};

    int screenX = 0, screenY = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is the window manager's
    // frame once the window is managed. Translating the window's own corner gives its place on the
    // screen.
    XTranslateCoordinates (x (display), window, DefaultRootWindow (x (display)), 0, 0, &screenX, &screenY, &child);
    return { screenX, screenY, attributes.width, attributes.height };
}

juce::Image Desktop::grab (unsigned long window) const
{
    const auto bounds = getClientBounds (window);

    if (bounds.isEmpty())
        return {};

    // The server refuses this for a window that is not viewable or reaches beyond the screen;
    // ignoreXErrors swallows the error and the image is null.
    auto* image = XGetImage (x (display), window, 0, 0, (unsigned) bounds.getWidth(), (unsigned) bounds.getHeight(),
                             AllPlanes, ZPixmap);

    if (image == nullptr)
        return {};

    juce::Image result (juce::Image::ARGB, bounds.getWidth(), bounds.getHeight(), false);
    const juce::Image::BitmapData pixels (result, juce::Image::BitmapData::writeOnly);

    // The pixel values hold only red, green and blue, so full alpha is added: 0x3366cc becomes
    // 0xff3366cc. Without it the picture would be transparent.
    for (int py = 0; py < bounds.getHeight(); ++py)
        for (int px = 0; px < bounds.getWidth(); ++px)
            pixels.setPixelColour (px, py, juce::Colour ((juce::uint32) (0xff000000 | XGetPixel (image, px, py))));

    XDestroyImage (image);
    return result;
}

juce::Colour Desktop::pixelAt (unsigned long window, int px, int py) const
{
    auto* image = XGetImage (x (display), window, px, py, 1, 1, AllPlanes, ZPixmap);

    if (image == nullptr)
        return juce::Colours::transparentBlack;   // no opaque colour: the window is gone

    const auto value = XGetPixel (image, 0, 0);
    XDestroyImage (image);
    return juce::Colour ((juce::uint32) (0xff000000 | value));
}

bool Desktop::saveScreenshot (unsigned long window, const juce::File& png) const
{
    const auto image = grab (window);

    if (! image.isValid())
        return false;

    // FileOutputStream writes at the end of an existing file, so an old picture has to go first.
    png.deleteFile();
    juce::FileOutputStream stream (png);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

bool Desktop::waitForPixel (unsigned long window, juce::Point<int> point, juce::Colour colour,
                            bool equal, int timeoutMs) const
{
    // With equal set to false this waits until the pixel differs from the colour. A window that
    // has gone reads as transparent black, so it too counts as different from any opaque colour.
    return waitFor ([&] { return (pixelAt (window, point.x, point.y) == colour) == equal; }, timeoutMs, 30);
}

int Desktop::xdotool (const std::vector<std::string>& args) const
{
    // The arguments reach the tool as they are, with no shell between, so spaces and quotes need
    // no escaping. The result is runTool's: the exit status, or -1 when time ran out.
    std::vector<std::string> command { "xdotool" };
    command.insert (command.end(), args.begin(), args.end());
    return runTool (command, environmentWith ({}));
}

int Desktop::wmctrl (const std::vector<std::string>& args) const
{
    std::vector<std::string> command { "wmctrl" };
    command.insert (command.end(), args.begin(), args.end());
    return runTool (command, environmentWith ({}));
}

//==============================================================================
ManagedWindowRecorder::ManagedWindowRecorder (const Desktop& desktop)
    : display (XOpenDisplay (desktop.getDisplayName().c_str()))
{
    if (display == nullptr)
        return;

    // Managing a window starts with moving it from the root into a frame, which the root's
    // substructure events report even for a window destroyed before anyone could look.
    XSelectInput (x (display), DefaultRootWindow (x (display)), SubstructureNotifyMask);
    // Returns once the server has handled the selection, so no window managed after construction
    // is missed. The recorder's own connection keeps these events apart from the desktop's.
    XSync (x (display), False);
}

ManagedWindowRecorder::~ManagedWindowRecorder()
{
    if (display != nullptr)
        XCloseDisplay (x (display));
}

std::vector<unsigned long> ManagedWindowRecorder::getWindows()
{
    if (display == nullptr)
        return windows;

    const auto root = DefaultRootWindow (x (display));
    // Brings every event the server has sent so far into the queue, so the loop below sees all
    // windows managed up to this call.
    XSync (x (display), False);

    while (XPending (x (display)) > 0)
    {
        XEvent event;
        XNextEvent (x (display), &event);

        // A new parent other than the root means a window was put into a frame; a move back to the
        // root, as when it is released, is not counted. Each window is listed once, in the order
        // first seen, and the list grows from call to call.
        if (event.type == ReparentNotify && event.xreparent.event == root && event.xreparent.parent != root
            && std::find (windows.begin(), windows.end(), event.xreparent.window) == windows.end())
            windows.push_back (event.xreparent.window);
    }

    return windows;
}

//==============================================================================
juce::File getSwitchyardExecutable()
{
    return juce::File (SWITCHYARD_EXECUTABLE);
}

namespace
{
    std::vector<std::string> withProgram (std::vector<std::string> launcher)
    {
        // An empty launcher runs the program itself, while { "nohup" } runs nohup with the program
        // as its argument. Signals and status reads use the pid of what was started, so they reach
        // the program only if the launcher replaces itself with it.
        launcher.push_back (getSwitchyardExecutable().getFullPathName().toStdString());
        return launcher;
    }
}

SwitchyardRun::SwitchyardRun (Desktop& d, const juce::File& home, const std::vector<std::string>& launcher)
    : desktop (d),
      outputFile (juce::File::createTempFile ("switchyard-output")),
      process (withProgram (launcher),
               d.environmentWith ({ { "HOME", home.getFullPathName().toStdString() } }),
               outputFile.getFullPathName().toStdString())
{
}

SwitchyardRun::~SwitchyardRun()
{
    // The program writes to the file until it ends, so it is stopped first.
    process.kill();
    outputFile.deleteFile();
}

unsigned long SwitchyardRun::waitForWindow (int timeoutMs)
{
    // A window can be viewable and titled before its first paint, so the wait goes on until the
    // header's colour is there. The id is kept for closeAndWait and is 0 after a timeout.
    window = desktop.waitForWindow ("Switchyard", timeoutMs, [this] (unsigned long w)
    {
        return showsHeader (desktop, w);
    });

    return window;
}

bool SwitchyardRun::showsHeader (const Desktop& desktop, unsigned long w)
{
    return desktop.pixelAt (w, 20, 40) == headerBar;
}

std::optional<int> SwitchyardRun::closeAndWait (int timeoutMs)
{
    // With no window found there is nothing to close, so this only tells whether the program has
    // already ended.
    if (window == 0)
        return process.waitForExit (0);

    char id[32];
    std::snprintf (id, sizeof (id), "0x%lx", window);
    // With -i the window is given by its id, not its title, and -c asks for it to be closed as its
    // close button would. An empty result below means the program was still running when time ran
    // out.
    desktop.wmctrl ({ "-i", "-c", id });
    return process.waitForExit (timeoutMs);
}

// Goes to the one process, not to its group as in Process::kill, and does not wait for any effect.
void SwitchyardRun::sendSignal (int signalNumber)
{
    ::kill (process.getPid(), signalNumber);
}

bool SwitchyardRun::ignoresSignal (int signalNumber) const
{
    // The field is a hexadecimal mask in which signal n has bit n - 1: SIGHUP (1) is 0x1 and
    // SIGTERM (15) is 0x4000. If the process has gone the field is empty, the mask is 0 and the
    // answer is false.
    const auto mask = processStatusField (process.getPid(), "SigIgn").getHexValue64();
    return ((mask >> (signalNumber - 1)) & 1) != 0;
}

juce::String SwitchyardRun::getOutput() const
{
    return outputFile.loadFileAsString();
}

juce::String SwitchyardRun::describeThreads() const
{
    return describeThreadsOf (process.getPid());
}

juce::String processStatusField (pid_t pid, const juce::String& key)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());

    // The whole name before the colon must match, so "Sig" does not find "SigIgn". The value
    // follows a tab, which trim removes.
    for (const auto& line : lines)
        if (line.upToFirstOccurrenceOf (":", false, false) == key)
            return line.fromFirstOccurrenceOf (":", false, false).trim();

    return {};
}

juce::String describeThreadsOf (pid_t pid)
{
    std::string trace;
    // gdb halts the process while it prints a stack for each thread and lets it go on exit. Its
    // exit status is not used: if it cannot attach, its own error message is in the returned text.
    runTool ({ "gdb", "-batch", "-p", std::to_string (pid), "-ex", "thread apply all bt" }, childEnvironment ({}), &trace, 60000);
    return trace;
}

} // namespace e2e
