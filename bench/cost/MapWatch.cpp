// Start-up timer: starts a program and reports how long it took until the X server mapped
// its top-level window (MapNotify on the root window for a window whose _NET_WM_PID is the
// program's), from the moment just before the fork. A program can map a first window and
// replace it (JUCE does when a window's title bar or resizability changes while it is on the
// desktop), so the watch goes on until the program has mapped nothing for two seconds and
// reports the last map, the window that stays, and how many there were. The program keeps
// running; its pid is printed so that the caller can measure and stop it.
//
// Usage: switchyard_mapwatch TIMEOUT_SECONDS PROGRAM [ARGS...]
// Prints: "pid=PID mapped_ms=MS maps=N" (exit 0), or "pid=PID mapped_ms=none" after the timeout (exit 1).
// The program inherits this process's environment, so run this under `env -i HOME=.. DISPLAY=..`.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
    double nowMs() noexcept
    {
        timespec ts {};
        clock_gettime (CLOCK_MONOTONIC, &ts);
        return (double) ts.tv_sec * 1e3 + (double) ts.tv_nsec * 1e-6;
    }

    long windowPid (Display* display, Window window)
    {
        static const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;

        if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL,
                                &type, &format, &count, &after, &data) == Success
            && data != nullptr && count == 1 && format == 32)
            pid = (long) *reinterpret_cast<unsigned long*> (data);

        if (data != nullptr)
            XFree (data);

        return pid;
    }
}

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: switchyard_mapwatch TIMEOUT_SECONDS PROGRAM [ARGS...]\n");
        return 2;
    }

    const double timeoutMs = std::atof (argv[1]) * 1e3;
    Display* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        std::fprintf (stderr, "switchyard_mapwatch: cannot open the display\n");
        return 2;
    }

    // Listening before the fork, so that no map can be missed.
    XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
    XSync (display, False);

    const double start = nowMs();
    const pid_t child = fork();

    if (child == 0)
    {
        // The answer alone goes to standard output; whatever the program prints goes to
        // standard error, so a caller reading our output is not kept waiting by the program.
        close (ConnectionNumber (display));
        dup2 (2, 1);
        execv (argv[2], argv + 2);
        _exit (127);
    }

    pollfd fd { ConnectionNumber (display), POLLIN, 0 };
    constexpr double settleMs = 2000.0;
    double lastMapMs = -1.0;
    int maps = 0;

    for (;;)
    {
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);

            // A window without the property can only be the program's too: the display is its own.
            if (event.type == MapNotify && ! event.xmap.override_redirect)
            {
                const auto pid = windowPid (display, event.xmap.window);

                if (pid != (long) child && pid != -1)
                    continue;

                lastMapMs = nowMs() - start;
                ++maps;
            }
        }

        const double now = nowMs() - start;

        if (maps > 0 && now - lastMapMs >= settleMs)
        {
            std::printf ("pid=%d mapped_ms=%.1f maps=%d\n", (int) child, lastMapMs, maps);
            return 0;
        }

        const double left = maps > 0 ? lastMapMs + settleMs - now : timeoutMs - now;

        if (maps == 0 && left <= 0)
            break;

        poll (&fd, 1, (int) left + 1);
    }

    std::printf ("pid=%d mapped_ms=none\n", (int) child);
    return 1;
}
