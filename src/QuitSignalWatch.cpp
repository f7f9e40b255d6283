/*
 * A signal handler writes one byte to a non-blocking pipe; JUCE's event loop watches the read end,
 * and its callback empties the pipe and runs the quit callback on the message thread. The pipe and
 * its watcher are in place before the handlers are installed, and the handlers are gone before the
 * pipe is closed. The write end is one variable for the whole process, so only one instance can be
 * in use at a time.
 */
#include "QuitSignalWatch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int watchedSignals[] = { SIGTERM, SIGHUP };

    // The write end of the pipe to the message thread; a signal handler may use no more.
    volatile std::sig_atomic_t writeEnd = -1;

    extern "C" void forwardSignal (int)
    {
        // The signal may interrupt code that is about to read errno after a failed call, and write
        // can change it.
        const auto savedErrno = errno;
        const char byte = 0;

        if (writeEnd >= 0)
            (void) ::write (writeEnd, &byte, 1);   // a full pipe already holds a request

        errno = savedErrno;
    }
}

QuitSignalWatch::QuitSignalWatch (std::function<void()> callback)
    : onQuitRequested (std::move (callback))
{
    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    readEnd = ends[0];
    writeEnd = ends[1];

    juce::LinuxEventLoop::registerFdCallback (readEnd, [this] (int fd) { handleSignalled (fd); });

    struct sigaction action {};
    action.sa_handler = forwardSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (const auto number : watchedSignals)
    {
        struct sigaction previous {};

        if (::sigaction (number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;

        if (::sigaction (number, &action, nullptr) == 0)
            handledSignals.add (number);
    }
}

QuitSignalWatch::~QuitSignalWatch()
{
    if (readEnd < 0)
        return;

    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset (&action.sa_mask);

    for (const auto number : handledSignals)
        ::sigaction (number, &action, nullptr);

    juce::LinuxEventLoop::unregisterFdCallback (readEnd);
    ::close ((int) writeEnd);
    writeEnd = -1;
    ::close (readEnd);
}

void QuitSignalWatch::handleSignalled (int fd)
{
    char bytes[16];

    // Signals that arrive close together end in one callback: 20 waiting bytes are read as 16 and
    // 4, and the next read fails because the pipe is empty.
    while (::read (fd, bytes, sizeof (bytes)) > 0)
    {
    }

    if (onQuitRequested != nullptr)
        onQuitRequested();
}
