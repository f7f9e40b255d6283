// Preloaded into the program by a fault test: the first write into a file of the program's
// autosave (the temporary file it writes first, or the file itself) creates the file named
// by SLOW_AUTOSAVE_MARK and then waits SLOW_AUTOSAVE_MS milliseconds, so that the test can
// kill or signal the program in the middle of its write, every time. Every other write
// passes at once. The check runs in signal handlers too, so it uses only calls that are
// safe there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*realWrite) (int, const void*, size_t);
static const char* mark;
static long delayMs;
static volatile int delayed;

__attribute__ ((constructor)) static void init (void)
{
    realWrite = (ssize_t (*) (int, const void*, size_t)) dlsym (RTLD_NEXT, "write");
    mark = getenv ("SLOW_AUTOSAVE_MARK");
    const char* ms = getenv ("SLOW_AUTOSAVE_MS");
    delayMs = ms != NULL ? atol (ms) : 0;
}

static int isAutosaveFile (int fd)
{
    char link[32] = "/proc/self/fd/", digits[12], path[4096];
    int n = 0;

    do
        digits[n++] = (char) ('0' + fd % 10);
    while ((fd /= 10) > 0 && n < 11);

    size_t length = strlen (link);

    while (n > 0)
        link[length++] = digits[--n];

    link[length] = 0;

    const ssize_t size = readlink (link, path, sizeof (path) - 1);

    if (size <= 0)
        return 0;

    path[size] = 0;
    return strstr (path, "/Obrix/Switchyard/autosave") != NULL;
}

ssize_t write (int fd, const void* data, size_t size)
{
    if (! delayed && mark != NULL && isAutosaveFile (fd))
    {
        delayed = 1;
        const int markFd = open (mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

        if (markFd >= 0)
            close (markFd);

        struct timespec until;
        clock_gettime (CLOCK_MONOTONIC, &until);
        until.tv_sec += delayMs / 1000;
        until.tv_nsec += (delayMs % 1000) * 1000000L;

        if (until.tv_nsec >= 1000000000L)
        {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }

        while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {}
    }

    return realWrite (fd, data, size);
}
