/*
    vmidi: named virtual MIDI devices on the ALSA sequencer, for tests and demos.

    Each device is its own sequencer client with one port of the device's name, the way a
    USB MIDI device shows up to a program. The devices are held by a small daemon that the
    first "vmidi add" starts; every other command talks to it over a Unix socket
    ($VMIDI_SOCKET, default /tmp/vmidi-$UID.sock) with a one-request line protocol:

        request:   COMMAND <TAB> FIELD <TAB> FIELD ... <LF>
        response:  any number of "D <text>" lines, then "OK" or "ERR <message>"

    Sending: the bytes are split into complete messages (running status is expanded).
    Channel, system common and real-time messages go out as one sequencer event each;
    system exclusive goes out as SYSEX events of at most 256 bytes, the way the kernel's
    own MIDI drivers deliver it, with a 1 ms pause after every 256 bytes sent so that a
    subscriber's input queue is never flooded. Everything is sent direct to the port's
    subscribers and has reached their input queues when "vmidi send" returns.

    Receiving: every event arriving at a sink port is decoded back into MIDI bytes
    (snd_midi_event, no running status); SYSEX chunks are joined into one message.
    Real-time bytes arriving in the middle of a system exclusive message are kept as
    messages of their own (so they come before the system exclusive message that
    surrounds them); any other message interrupting one ends it, and the unfinished
    part is kept as it came, without its f7.

    Build: cc -O2 -Wall -Wextra vmidi.c -o vmidi -lasound -lpthread
*/

#define _GNU_SOURCE

#include <alsa/asoundlib.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// One executable holds both halves of the tool. A command checks its arguments, writes them as one
// line to the daemon's socket and turns the reply into output and an exit status. The daemon
// serves every connection on a thread of its own, and a sink device adds a receiving thread that
// files arrivals in the device's list. stateLock guards the device list, reference counts and
// received messages; sendLock guards the sequencer handle while bytes go out. A device is opened,
// then listed, and on removal unlisted, closed and released in that order, since other threads may
// still hold references.
enum
{
    maxNameLength = 63,                  // ALSA client names hold 64 bytes with the NUL
    // Used both as the largest SYSEX event sendMessages builds and as the number of bytes after
    // which it pauses.
    sysexChunkSize = 256,
    maxRequestSize = 16 * 1024 * 1024,   // a few MB of sysex written as hex
    clientPoolSize = 2000                // the kernel's largest per-client pool
};

static const char usageText[] =
    "usage: vmidi COMMAND [ARGS]\n"
    "  add NAME [--source] [--sink]   plug in a device (neither flag: both); prints client:port\n"
    "  remove NAME|CLIENT             unplug a device (by client number when names are shared)\n"
    "  send NAME|CLIENT HEX...        the device plays these complete MIDI messages\n"
    "                                 (HEX '-': read them from standard input)\n"
    "  capture NAME|CLIENT [--wait N] [--timeout SECONDS] [--clear]\n"
    "                                 print the messages the device has received, one per line;\n"
    "                                 --wait N: until N have arrived (exit status 3 on timeout,\n"
    "                                 default 10 s); --clear: forget what was printed; a line\n"
    "                                 'overflow: ...' where the device's queue overflowed\n"
    "  list                           the devices: client:port NAME [source] [sink]\n"
    "  pid                            the daemon's pid (non-zero exit when none runs)\n"
    "  stop                           stop the daemon; its devices vanish\n"
    "The daemon listens on $VMIDI_SOCKET (default /tmp/vmidi-$UID.sock).\n";

//==============================================================================
// Growable byte buffer.

typedef struct
{
    // NULL until the first reservation. The appending functions keep a NUL just past size, not
    // counted in it, so the content can be read as a C string.
    uint8_t* data;
    size_t size, capacity;
} Bytes;

// Makes room for extra bytes beyond size by doubling from 64: an empty buffer asked for 200 goes
// 64, 128, 256. Returns -1 when memory runs out.
static int bytesReserve (Bytes* b, size_t extra)
{
    if (b->size + extra <= b->capacity)
        return 0;

    size_t newCapacity = b->capacity ? b->capacity : 64;

    while (newCapacity < b->size + extra)
        newCapacity *= 2;

    // The result goes into its own variable because a failed realloc leaves the old block
    // allocated; the buffer then keeps its content and can still be freed.
    uint8_t* p = realloc (b->data, newCapacity);

    if (p == NULL)
        return -1;

    b->data = p;
    b->capacity = newCapacity;
    return 0;
}

static int bytesAppend (Bytes* b, const void* data, size_t size)
{
    // The one byte more is for the terminator. It also means that appending 0 bytes to an empty
    // buffer allocates it, so data is no longer NULL afterwards.
    if (bytesReserve (b, size + 1) != 0)
        return -1;

    memcpy (b->data + b->size, data, size);
    b->size += size;
    b->data[b->size] = 0;   // keeps text buffers terminated
    return 0;
}

// Formats twice: the first pass writes nothing and returns the length, the second writes into the
// space reserved for it. On failure the size is unchanged.
static int bytesPrintf (Bytes* b, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    int n = vsnprintf (NULL, 0, format, args);
    va_end (args);

    if (n < 0 || bytesReserve (b, (size_t) n + 1) != 0)
        return -1;

    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start (args, format);
    vsnprintf ((char*) b->data + b->size, (size_t) n + 1, format, args);
    va_end (args);
    b->size += (size_t) n;
    return 0;
}

static void bytesFree (Bytes* b)
{
    free (b->data);
    b->data = NULL;
    b->size = b->capacity = 0;
}

// Writes spaces between the bytes of this call but none before the first, so a caller appending to
// existing text puts its own separator there first.
static int appendHex (Bytes* out, const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";

    // Two digits and a space for each byte, plus the terminator. Three bytes reserve 10 and use 9:
    // "f0 7e f7" is 8 characters and the NUL. The loop below can therefore write without further
    // checks.
    if (bytesReserve (out, size * 3 + 1) != 0)
        return -1;

    for (size_t i = 0; i < size; ++i)
    {
        if (i > 0)
            out->data[out->size++] = ' ';

        out->data[out->size++] = (uint8_t) digits[data[i] >> 4];
        out->data[out->size++] = (uint8_t) digits[data[i] & 15];
    }

    out->data[out->size] = 0;
    return 0;
}

//==============================================================================
// Parsing what "vmidi send" is given.

static int hexDigit (int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Every valid digit gives 0 to 15, so callers test for a result below 0.
    return -1;
}

// Whitespace-separated bytes: each token is one or two hex digits, or an even number of
// them standing for several bytes ("f07e7f0601f7").
static int parseHex (const char* text, Bytes* out, char* error, size_t errorSize)
{
    const char* p = text;

    for (;;)
    {
        while (*p != 0 && isspace ((unsigned char) *p))
            ++p;

        if (*p == 0)
            break;

        const char* start = p;

        while (*p != 0 && ! isspace ((unsigned char) *p))
            ++p;

        size_t length = (size_t) (p - start);
        // "7" is accepted as 07 and "f07e" as f0 7e, but "f07" is refused because it could be
        // split in more than one way.
        int valid = length == 1 || length % 2 == 0;

        for (size_t i = 0; valid && i < length; ++i)
            valid = hexDigit (start[i]) >= 0;

        if (! valid)
        {
            snprintf (error, errorSize, "malformed hex byte '%.*s'", (int) (length > 40 ? 40 : length), start);
            return -1;
        }

        // A one-digit token passes through here once, with i at 0, and takes the branch that does
        // not look at a second digit.
        for (size_t i = 0; i < length; i += 2)
        {
            uint8_t byte = (uint8_t) (length == 1 ? hexDigit (start[0])
                                                  : hexDigit (start[i]) * 16 + hexDigit (start[i + 1]));

            if (bytesAppend (out, &byte, 1) != 0)
            {
                snprintf (error, errorSize, "out of memory");
                return -1;
            }
        }
    }

    // Blank input is an error, so a successful parse hands splitMessages at least one byte.
    if (out->size == 0)
    {
        snprintf (error, errorSize, "no bytes given");
        return -1;
    }

    return 0;
}

typedef struct
{
    // The list owns the bytes of its items. Growing the array moves the Bytes structs, but the
    // blocks they point to stay where they are.
    Bytes* items;
    size_t count, capacity;
} MessageList;

// Stores a copy, so the caller may reuse or free its data at once. A size of 0 is allowed and
// makes an empty item, which the receiver uses as its overflow mark.
static int messageListAdd (MessageList* list, const uint8_t* data, size_t size)
{
    if (list->count == list->capacity)
    {
        size_t newCapacity = list->capacity ? list->capacity * 2 : 16;
        Bytes* p = realloc (list->items, newCapacity * sizeof (Bytes));

        if (p == NULL)
            return -1;

        list->items = p;
        list->capacity = newCapacity;
    }

    Bytes* item = &list->items[list->count];
    memset (item, 0, sizeof (*item));

    if (bytesAppend (item, data, size) != 0)
        return -1;

    // Counted only once the copy has succeeded, so a failed add leaves the list as it was and
    // messageListFree does not meet a half-made item.
    ++list->count;
    return 0;
}

// Leaves an empty list that can be filled again. A capture that clears depends on this, since the
// receiver goes on adding to the same list.
static void messageListFree (MessageList* list)
{
    for (size_t i = 0; i < list->count; ++i)
        bytesFree (&list->items[i]);

    free (list->items);
    memset (list, 0, sizeof (*list));
}

static int isUndefinedStatus (uint8_t b)
{
    return b == 0xf4 || b == 0xf5 || b == 0xf9 || b == 0xfd;
}

// Number of data bytes after a status byte (not for f0, f7 or undefined ones).
static int dataLength (uint8_t status)
{
    // The low four bits of a channel status are the channel, so c0 to cf share one length.
    // Statuses from f0 up differ one by one and are looked up in the second switch.
    switch (status & 0xf0)
    {
        case 0xc0: case 0xd0: return 1;
        case 0xf0: break;
        default:   return 2;
    }

    switch (status)
    {
        case 0xf1: case 0xf3: return 1;
        case 0xf2:            return 2;
        default:              return 0;   // f6 and the real-time bytes
    }
}

// Splits a byte stream into complete messages, expanding running status. Real-time bytes
// may stand anywhere, as on a MIDI cable, and become messages of their own.
static int splitMessages (const uint8_t* bytes, size_t size, MessageList* out,
                          char* error, size_t errorSize)
{
    Bytes current = { 0 };
    // The last channel status, reused when data bytes follow without one; 0 means there is none.
    // Below, needed counts the data bytes the current message still lacks, and messageStart is
    // kept for the error texts, which count bytes from 1.
    uint8_t running = 0;
    int needed = 0, inSysex = 0;
    size_t messageStart = 0;

// These macros return from the function on failure after freeing current. Messages already added
// to out stay there, so the caller frees that list whether the split succeeds or not.
#define FAIL(...) do { snprintf (error, errorSize, __VA_ARGS__); bytesFree (&current); return -1; } while (0)
#define PUSH(data, n) do { if (bytesAppend (&current, (data), (n)) != 0) FAIL ("out of memory"); } while (0)
#define EMIT() do { if (messageListAdd (out, current.data, current.size) != 0) FAIL ("out of memory"); current.size = 0; } while (0)

    for (size_t i = 0; i < size; ++i)
    {
        uint8_t b = bytes[i];

        // Handled before anything else and without touching current, running or needed, so a
        // message in progress carries on: 90 f8 3c 40 gives f8, then 90 3c 40.
        if (b >= 0xf8)
        {
            if (isUndefinedStatus (b))
                FAIL ("undefined status byte %02x (byte %zu)", b, i + 1);

            if (messageListAdd (out, &b, 1) != 0)
                FAIL ("out of memory");

            continue;
        }

        if (inSysex)
        {
            // Real-time bytes were dealt with above, so a byte with the top bit set can here only
            // be the closing f7 or an error.
            if (b != 0xf7 && (b & 0x80) != 0)
                FAIL ("system exclusive starting at byte %zu is interrupted by %02x at byte %zu (missing f7)",
                      messageStart + 1, b, i + 1);

            PUSH (&b, 1);

            if (b == 0xf7)
            {
                EMIT();
                inSysex = 0;
            }

            continue;
        }

        if ((b & 0x80) != 0)
        {
            // A status byte may not cut a message short: in 90 3c 80 the 80 arrives while needed
            // is still 1, so the input is refused rather than sent in part.
            if (needed > 0)
                FAIL ("incomplete message starting at byte %zu: status byte %02x at byte %zu comes too early",
                      messageStart + 1, b, i + 1);

            if (b == 0xf7)
                FAIL ("f7 at byte %zu without a preceding f0", i + 1);

            if (isUndefinedStatus (b))
                FAIL ("undefined status byte %02x (byte %zu)", b, i + 1);

            current.size = 0;
            messageStart = i;
            PUSH (&b, 1);

            if (b == 0xf0)
            {
                // From here bytes are collected without counting until f7. Running status does not
                // survive system exclusive, so data bytes after the f7 need a new status.
                inSysex = 1;
                running = 0;
                continue;
            }

            running = b < 0xf0 ? b : 0;   // system common messages cancel running status
            needed = dataLength (b);

            // A status without data bytes, such as f6, is already complete. Without this it would
            // stay in current and be dropped at the next status byte.
            if (needed == 0)
                EMIT();

            continue;
        }

        // A data byte with no message open starts a new one from the running status. In 90 3c 40
        // 3e 40 the 3e arrives with needed at 0, so 90 is put in front and the result is 90 3c 40
        // and 90 3e 40.
        if (needed == 0)
        {
            if (running == 0)
                FAIL ("data byte %02x at byte %zu has no status byte", b, i + 1);

            current.size = 0;
            messageStart = i;
            PUSH (&running, 1);
            needed = dataLength (running);
        }

        PUSH (&b, 1);

        if (--needed == 0)
            EMIT();
    }

    // A stream that ends inside a message is refused as a whole; nothing is sent from input that
    // does not split completely.
    if (inSysex)
        FAIL ("system exclusive starting at byte %zu has no f7", messageStart + 1);

    if (needed > 0)
        FAIL ("incomplete message at the end, starting at byte %zu", messageStart + 1);

#undef FAIL
#undef PUSH
#undef EMIT

    bytesFree (&current);
    return 0;
}

//==============================================================================
// Things both sides need.

static char socketPath[sizeof (((struct sockaddr_un*) 0)->sun_path)];

// Runs before any command. The daemon inherits the chosen path through fork, so both sides use the
// same one.
static int initSocketPath (void)
{
    const char* fromEnvironment = getenv ("VMIDI_SOCKET");
    char fallback[64];

    if (fromEnvironment == NULL || *fromEnvironment == 0)
    {
        snprintf (fallback, sizeof (fallback), "/tmp/vmidi-%u.sock", (unsigned) getuid());
        fromEnvironment = fallback;
    }

    // An equal length is refused too, because the terminator needs a byte. This check is what lets
    // the strcpy calls into socketPath and sun_path fit.
    if (strlen (fromEnvironment) >= sizeof (socketPath))
    {
        fprintf (stderr, "vmidi: socket path too long: %s\n", fromEnvironment);
        return -1;
    }

    strcpy (socketPath, fromEnvironment);
    return 0;
}

// Repeats write until everything has gone out, since one call may take only part of the data.
// Returns -1 on an error or when no progress is made; some bytes may have been written by then.
static int writeAll (int fd, const void* data, size_t size)
{
    const char* p = data;

    while (size > 0)
    {
        ssize_t n = write (fd, p, size);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return -1;

        p += n;
        size -= (size_t) n;
    }

    return 0;
}

// Device names travel as protocol fields, so they must not hold tabs or line breaks.
static const char* checkName (const char* name)
{
    if (*name == 0)
        return "a device name must not be empty";

    if (strlen (name) > maxNameLength)
        return "a device name must be at most 63 bytes long";

    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and be refused as control characters.
    for (const char* p = name; *p != 0; ++p)
        if ((unsigned char) *p < 0x20 || *p == 0x7f)
            return "a device name must not contain control characters";

    return NULL;
}

//==============================================================================
// The daemon.

typedef struct Device
{
    struct Device* next;
    // Changed under stateLock. At 0 the struct is freed by releaseDevice.
    int refs;            // the list holds one, every command using the device one more
    // Set under stateLock when the device leaves the list. A capture still waiting on it sees this
    // and ends, and writes nothing to a pipe that is being closed.
    int removed;

    char name[maxNameLength + 1];
    int isSource, isSink;

    // Set to NULL under sendLock on closing, which is how a send that was waiting for the lock
    // learns that the device has gone.
    snd_seq_t* seq;
    int client, port;

    pthread_mutex_t sendLock;            // one send at a time; removal waits for it
    snd_midi_event_t* encoder;           // under sendLock

    pthread_t receiver;
    int hasReceiver;
    int wakePipe[2];                     // wakes the receiver to stop or to sync
    int stopReceiver;                    // under stateLock
    // A capture raises syncRequested, and the receiver copies the value it saw to syncDone after
    // reading everything queued. One answer thus serves every request up to that number.
    unsigned syncRequested, syncDone;    // under stateLock
    snd_midi_event_t* decoder;           // receiver thread only
    Bytes sysex;                         // receiver thread only
    int inSysex;

    // An item of size 0 marks a place where the kernel's queue overflowed.
    MessageList received;                // under stateLock
} Device;

static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateChanged;      // broadcast on every arrival and removal
static Device* devices = NULL;           // in the order they were added
static int stopping = 0;
static ino_t socketInode = 0;

// Drops one reference and frees the struct with the last. It does not close the sequencer or stop
// the receiver, so closeDevice must have run before the last reference goes.
static void releaseDevice (Device* d)   // called with stateLock held
{
    if (--d->refs > 0)
        return;

    messageListFree (&d->received);
    bytesFree (&d->sysex);
    pthread_mutex_destroy (&d->sendLock);
    free (d);
}

// Printed by capture where the kernel's queue for the device overflowed.
static const char overflowLine[] = "overflow: the sequencer dropped what was queued for this device";

// Takes stateLock itself, so the caller must not hold it. The broadcast wakes captures, which then
// count the messages again.
static void storeMessage (Device* d, const uint8_t* data, size_t size)
{
    pthread_mutex_lock (&stateLock);
    messageListAdd (&d->received, data, size);
    pthread_cond_broadcast (&stateChanged);
    pthread_mutex_unlock (&stateLock);
}

// Files what has been collected, complete or not, and starts afresh. With nothing collected it
// stores nothing, so it can be called at any boundary.
static void flushSysex (Device* d)
{
    if (d->sysex.size > 0)
        storeMessage (d, d->sysex.data, d->sysex.size);

    d->sysex.size = 0;
    d->inSysex = 0;
}

// Joins chunks that may break anywhere. The chunks f0 7e 7f and f8 06 01 f7 store f8 first, then
// f0 7e 7f 06 01 f7 as one message when the f7 comes.
static void receiveSysexChunk (Device* d, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
    {
        uint8_t b = data[i];

        if (b == 0xf0)
            flushSysex (d);        // an unfinished one is kept as it came

        if (b >= 0xf8 && d->inSysex)
        {
            storeMessage (d, &b, 1);
            continue;
        }

        bytesAppend (&d->sysex, &b, 1);
        d->inSysex = 1;

        if (b == 0xf7)
            flushSysex (d);
    }
}

// Runs on the receiver thread, which is what lets it use decoder and sysex without a lock.
static void receiveEvent (Device* d, snd_seq_event_t* ev)
{
    if (ev->type == SND_SEQ_EVENT_SYSEX)
    {
        receiveSysexChunk (d, ev->data.ext.ptr, ev->data.ext.len);
        return;
    }

    uint8_t buffer[32];
    long n = snd_midi_event_decode (d->decoder, buffer, sizeof (buffer), ev);

    if (n <= 0)
        return;   // not a MIDI message (port announcements and the like)

    // A real-time message leaves the system exclusive open so that its later chunks still join it.
    // Any other message means the rest is not coming, and what there is must be stored first to
    // keep the order of arrival.
    if (d->inSysex && buffer[0] < 0xf8)
        flushSysex (d);

    storeMessage (d, buffer, (size_t) n);
}

// Body of the receiver thread: sleeps until the sequencer or the wake pipe has something, then
// reads the sequencer until it is empty. It ends when closeDevice sets stopReceiver and wakes it.
static void* receiveLoop (void* arg)
{
    Device* d = arg;
    int count = snd_seq_poll_descriptors_count (d->seq, POLLIN);
    // One entry more than the sequencer needs; the last is for the wake pipe.
    struct pollfd* fds = calloc ((size_t) count + 1, sizeof (struct pollfd));

    if (fds == NULL)
        return NULL;

    snd_seq_poll_descriptors (d->seq, fds, (unsigned) count, POLLIN);
    fds[count].fd = d->wakePipe[0];
    fds[count].events = POLLIN;

    for (;;)
    {
        if (poll (fds, (nfds_t) count + 1, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            break;
        }

        unsigned syncing = 0;
        int woken = fds[count].revents != 0;

        if (woken)
        {
            char drain[64];

            // The pipe is non-blocking, so the read fails once it is empty. It must be emptied
            // before the flags are read: a request made after the flags were read then leaves its
            // byte in the pipe and wakes the next poll.
            while (read (d->wakePipe[0], drain, sizeof (drain)) > 0)
            {
            }

            pthread_mutex_lock (&stateLock);
            int stop = d->stopReceiver;
            // Remembered before the sequencer is read. A request that comes in during the reading
            // has a higher number and gets its own round, since its events may not have been
            // covered by this one.
            syncing = d->syncRequested;
            pthread_mutex_unlock (&stateLock);

            if (stop)
                break;
        }

        // Everything the kernel holds now is read before a sync is answered.
        for (;;)
        {
            snd_seq_event_t* ev = NULL;
            int result = snd_seq_event_input (d->seq, &ev);

            if (result == -ENOSPC)
            {
                // The kernel's queue overflowed and was emptied: what it held is gone, and
                // an empty entry marks the place, which capture prints as an overflow line.
                static const uint8_t none = 0;
                flushSysex (d);
                storeMessage (d, &none, 0);
                continue;
            }

            if (result < 0)
                break;      // -EAGAIN: all read

            // Must run without stateLock, because storing a message takes it.
            if (ev != NULL)
                receiveEvent (d, ev);
        }

        if (woken)
        {
            pthread_mutex_lock (&stateLock);
            d->syncDone = syncing;
            pthread_cond_broadcast (&stateChanged);
            pthread_mutex_unlock (&stateLock);
        }
    }

    free (fds);
    return NULL;
}

// Stops the receiver, then closes the pipe, the sequencer client and the MIDI converters. Call it
// without stateLock: it takes that lock itself, and the receiver may need it to finish. It also
// copes with a device that openDevice set up only in part.
static void closeDevice (Device* d)
{
    if (d->hasReceiver)
    {
        // The flag is set before the byte is written, so the receiver finds it when it wakes.
        pthread_mutex_lock (&stateLock);
        d->stopReceiver = 1;
        pthread_mutex_unlock (&stateLock);

        char c = 1;
        writeAll (d->wakePipe[1], &c, 1);
        pthread_join (d->receiver, NULL);
        d->hasReceiver = 0;
    }

    // Closed after the join, when the receiver no longer polls the read end. A descriptor of -1
    // was not opened.
    if (d->wakePipe[0] >= 0) close (d->wakePipe[0]);
    if (d->wakePipe[1] >= 0) close (d->wakePipe[1]);
    d->wakePipe[0] = d->wakePipe[1] = -1;

    // Waits for a send in progress to finish, however long it takes, before the handle it uses is
    // closed.
    pthread_mutex_lock (&d->sendLock);

    if (d->seq != NULL)
        snd_seq_close (d->seq);   // the kernel deletes the client and its port here

    d->seq = NULL;
    pthread_mutex_unlock (&d->sendLock);

    // No lock is needed here: the receiver has been joined, and a send that takes sendLock from
    // now on finds seq NULL and leaves the encoder alone.
    if (d->encoder != NULL) snd_midi_event_free (d->encoder);
    if (d->decoder != NULL) snd_midi_event_free (d->decoder);
    d->encoder = d->decoder = NULL;
}

// Creates a device that is running but not yet in the list. On success the caller gets the single
// reference, which commandAdd hands to the list; on failure the result is NULL and error says why.
static Device* openDevice (const char* name, int isSource, int isSink, char* error, size_t errorSize)
{
    Device* d = calloc (1, sizeof (Device));

    if (d == NULL)
    {
        snprintf (error, errorSize, "out of memory");
        return NULL;
    }

    d->refs = 1;
    snprintf (d->name, sizeof (d->name), "%s", name);
    d->isSource = isSource;
    d->isSink = isSink;
    // Marks the pipe as not opened. Calloc left 0 there, which is a real descriptor that
    // closeDevice would close. The mutex too must be ready before the first jump to failed, since
    // closeDevice locks it.
    d->wakePipe[0] = d->wakePipe[1] = -1;
    pthread_mutex_init (&d->sendLock, NULL);

    static pthread_mutex_t openLock = PTHREAD_MUTEX_INITIALIZER;   // alsa-lib reads its configuration here
    pthread_mutex_lock (&openLock);
    int err = snd_seq_open (&d->seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    pthread_mutex_unlock (&openLock);

    if (err < 0)
    {
        d->seq = NULL;
        snprintf (error, errorSize, "cannot open the ALSA sequencer: %s", snd_strerror (err));
        goto failed;
    }

    snd_seq_set_client_name (d->seq, name);
    d->client = snd_seq_client_id (d->seq);

    unsigned caps = 0;

    // Directions are seen from the other programs: they read from a source and write to a sink.
    // The SUBS flags let them subscribe to the port as well.
    if (isSource) caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    if (isSink)   caps |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if (isSource && isSink) caps |= SND_SEQ_PORT_CAP_DUPLEX;

    d->port = snd_seq_create_simple_port (d->seq, name, caps,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC
                                            | SND_SEQ_PORT_TYPE_HARDWARE
                                            | SND_SEQ_PORT_TYPE_PORT);

    if (d->port < 0)
    {
        snprintf (error, errorSize, "cannot create a sequencer port: %s", snd_strerror (d->port));
        goto failed;
    }

    if (isSource && snd_midi_event_new (sysexChunkSize, &d->encoder) < 0)
    {
        snprintf (error, errorSize, "cannot create a MIDI encoder");
        goto failed;
    }

    if (isSink)
    {
        // Room for large variable-length events from senders that do not split them.
        snd_seq_set_input_buffer_size (d->seq, 256 * 1024);
        snd_seq_set_client_pool_input (d->seq, clientPoolSize);

        if (snd_midi_event_new (64, &d->decoder) < 0)
        {
            snprintf (error, errorSize, "cannot create a MIDI decoder");
            goto failed;
        }

        snd_midi_event_no_status (d->decoder, 1);   // every message whole

        // Both ends are non-blocking: the receiver can drain the pipe without getting stuck, and a
        // capture can write to it while holding stateLock.
        if (pipe2 (d->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            snprintf (error, errorSize, "cannot create a pipe: %s", strerror (errno));
            goto failed;
        }

        // Started last, since the thread uses the decoder and the pipe from the beginning.
        if (pthread_create (&d->receiver, NULL, receiveLoop, d) != 0)
        {
            snprintf (error, errorSize, "cannot start a receiving thread");
            goto failed;
        }

        // Set only after the thread exists, so that closeDevice does not join one that was not
        // started.
        d->hasReceiver = 1;
    }

    return d;

failed:
    closeDevice (d);
    pthread_mutex_lock (&stateLock);
    releaseDevice (d);
    pthread_mutex_unlock (&stateLock);
    return NULL;
}

// An empty string is not a number, so a key such as ":0" is not taken for an address.
static int isNumber (const char* s)
{
    if (*s == 0)
        return 0;

    for (; *s != 0; ++s)
        if (! isdigit ((unsigned char) *s))
            return 0;

    return 1;
}

// Finds a device by client number ("130" or "130:0") or else by name, and takes a
// reference to it. Called with stateLock held.
static Device* findDevice (const char* key, char* error, size_t errorSize)
{
    char clientPart[32] = "";
    const char* colon = strchr (key, ':');
    int byAddress = 0, client = -1, port = -1;

    // A key too long for clientPart cannot be an address and is looked up as a name. "130:0" gives
    // client 130 and port 0; "130" leaves port at -1, which matches whatever port the device has;
    // "a:5" fails the number test and is treated as a name.
    if (strlen (key) < sizeof (clientPart))
    {
        if (colon != NULL && isNumber (colon + 1))
        {
            memcpy (clientPart, key, (size_t) (colon - key));
            clientPart[colon - key] = 0;
            port = atoi (colon + 1);
        }
        else
        {
            strcpy (clientPart, key);
        }

        if (isNumber (clientPart))
        {
            byAddress = 1;
            client = atoi (clientPart);
        }
    }

    // Addresses come first, so a device named "130" is found by that name only while no listed
    // device has client number 130.
    if (byAddress)
        for (Device* d = devices; d != NULL; d = d->next)
            if (d->client == client && (port < 0 || port == d->port))
            {
                ++d->refs;
                return d;
            }

    Device* found = NULL;
    int matches = 0;
    Bytes clients = { 0 };

    // Names may be shared, so the search goes through the whole list and collects the client
    // numbers, as in "130, 131", for the message that asks for one of them.
    for (Device* d = devices; d != NULL; d = d->next)
        if (strcmp (d->name, key) == 0)
        {
            found = d;
            bytesPrintf (&clients, "%s%d", matches++ > 0 ? ", " : "", d->client);
        }

    if (matches == 1)
    {
        bytesFree (&clients);
        ++found->refs;
        return found;
    }

    if (matches == 0)
        snprintf (error, errorSize, "no device named '%s'", key);
    else
        snprintf (error, errorSize, "%d devices are named '%s' (clients %s); give the client number instead",
                  matches, key, (const char*) clients.data);

    bytesFree (&clients);
    return NULL;
}

// Removes the socket file only while it is still the one this daemon made. If another daemon has
// put its own at the same path, the inode differs and the file is left alone.
static void unlinkOwnSocket (void)
{
    struct stat st;

    if (stat (socketPath, &st) == 0 && st.st_ino == socketInode)
        unlink (socketPath);
}

// May interrupt a thread that holds a lock, so it takes none and only makes calls allowed in a
// signal handler. The devices need no closing here, as the kernel drops the sequencer clients with
// the process.
static void onTerminate (int signalNumber)
{
    (void) signalNumber;
    unlinkOwnSocket();
    _exit (0);
}

// Each command appends its response lines to "out"; a non-zero result means "error"
// holds the message.
typedef struct
{
    char** fields;
    int count;
} Request;

static int commandAdd (Request* r, Bytes* out, char* error, size_t errorSize)
{
    if (r->count != 4)
    {
        snprintf (error, errorSize, "ADD needs a name and two flags");
        return -1;
    }

    const char* problem = checkName (r->fields[1]);

    if (problem != NULL)
    {
        snprintf (error, errorSize, "%s", problem);
        return -1;
    }

    int isSource = atoi (r->fields[2]) != 0, isSink = atoi (r->fields[3]) != 0;

    if (! isSource && ! isSink)
        isSource = isSink = 1;

    // Done before taking stateLock, so other commands are not held up, and because the failure
    // path in openDevice takes that lock.
    Device* d = openDevice (r->fields[1], isSource, isSink, error, errorSize);

    if (d == NULL)
        return -1;

    pthread_mutex_lock (&stateLock);

    // Tested under the lock with which stopDaemon sets it. A device is therefore either listed in
    // time for stopDaemon to remove it, or turned away here.
    if (stopping)
    {
        pthread_mutex_unlock (&stateLock);
        closeDevice (d);
        pthread_mutex_lock (&stateLock);
        releaseDevice (d);
        pthread_mutex_unlock (&stateLock);
        snprintf (error, errorSize, "the daemon is stopping");
        return -1;
    }

    // Following the address of the link instead of the node makes an empty list the same case as a
    // longer one.
    Device** tail = &devices;

    while (*tail != NULL)
        tail = &(*tail)->next;

    *tail = d;
    bytesPrintf (out, "D %d:%d\n", d->client, d->port);
    pthread_mutex_unlock (&stateLock);
    return 0;
}

// Takes the device out of the list and closes it; called with stateLock held, which is
// dropped meanwhile.
static void removeDevice (Device* d)
{
    // Unlinked before the lock is dropped, so no other command can find the device while it is
    // being closed.
    for (Device** p = &devices; *p != NULL; p = &(*p)->next)
        if (*p == d)
        {
            *p = d->next;
            break;
        }

    d->removed = 1;
    // Wakes captures waiting on this device so that they report the removal instead of running to
    // their timeout.
    pthread_cond_broadcast (&stateChanged);
    // closeDevice takes stateLock and waits for the receiver, which may need it too, so holding it
    // here would hang. The list may change meanwhile, and callers must not rely on links they read
    // before.
    pthread_mutex_unlock (&stateLock);
    closeDevice (d);
    pthread_mutex_lock (&stateLock);
    releaseDevice (d);   // the list's reference
}

static int commandRemove (Request* r, Bytes* out, char* error, size_t errorSize)
{
    (void) out;

    if (r->count != 2)
    {
        snprintf (error, errorSize, "REMOVE needs a device");
        return -1;
    }

    pthread_mutex_lock (&stateLock);
    Device* d = findDevice (r->fields[1], error, errorSize);

    if (d != NULL)
    {
        if (! d->removed)
            removeDevice (d);

        // The reference findDevice took. It keeps the struct valid after removeDevice has given up
        // the list's own.
        releaseDevice (d);
    }

    pthread_mutex_unlock (&stateLock);
    return d != NULL ? 0 : -1;
}

static void pause1ms (void)
{
    struct timespec t = { 0, 1000000 };
    nanosleep (&t, NULL);
}

// Sends one event straight to the port's subscribers, past both alsa-lib's output buffer and the
// sequencer's timed queues.
static int outputEvent (Device* d, snd_seq_event_t* ev, char* error, size_t errorSize)
{
    snd_seq_ev_set_source (ev, (unsigned char) d->port);
    snd_seq_ev_set_subs (ev);
    snd_seq_ev_set_direct (ev);

    int err = snd_seq_event_output_direct (d->seq, ev);

    if (err < 0)
    {
        snprintf (error, errorSize, "sending failed: %s%s", snd_strerror (err),
                  err == -EAGAIN || err == -ENOMEM ? " (a subscriber's input queue is full)" : "");
        return -1;
    }

    return 0;
}

// Called with sendLock held. It stops at the first failure, and messages sent before that are not
// taken back.
static int sendMessages (Device* d, const MessageList* messages, char* error, size_t errorSize)
{
    size_t sinceLastPause = 0;

    for (size_t i = 0; i < messages->count; ++i)
    {
        const Bytes* m = &messages->items[i];
        snd_seq_event_t ev;

        if (m->data[0] == 0xf0)
        {
            // 600 bytes go out as 256, 256 and 88, with a pause before the second and the third.
            // The 88 then count towards the next pause, also across messages, so many short
            // messages are paced like one long one.
            for (size_t offset = 0; offset < m->size; offset += sysexChunkSize)
            {
                size_t size = m->size - offset < sysexChunkSize ? m->size - offset : sysexChunkSize;

                if (sinceLastPause >= sysexChunkSize)
                {
                    pause1ms();
                    sinceLastPause = 0;
                }

                snd_seq_ev_clear (&ev);
                snd_seq_ev_set_sysex (&ev, (unsigned) size, m->data + offset);

                if (outputEvent (d, &ev, error, errorSize) != 0)
                    return -1;

                sinceLastPause += size;
            }

            continue;
        }

        if (sinceLastPause >= sysexChunkSize)
        {
            pause1ms();
            sinceLastPause = 0;
        }

        // The encoder keeps state between calls; resetting it makes it read each message from its
        // own status byte.
        snd_midi_event_reset_encode (d->encoder);
        snd_seq_ev_clear (&ev);
        long used = snd_midi_event_encode (d->encoder, m->data, (long) m->size, &ev);

        // The encoder must have used every byte and produced an event; anything else would send a
        // part of the message or nothing.
        if (used != (long) m->size || ev.type == SND_SEQ_EVENT_NONE)
        {
            snprintf (error, errorSize, "cannot encode message %zu", i + 1);
            return -1;
        }

        if (outputEvent (d, &ev, error, errorSize) != 0)
            return -1;

        sinceLastPause += m->size;
    }

    snd_seq_drain_output (d->seq);
    return 0;
}

static int commandSend (Request* r, Bytes* out, char* error, size_t errorSize)
{
    (void) out;

    if (r->count != 3)
    {
        snprintf (error, errorSize, "SEND needs a device and bytes");
        return -1;
    }

    Bytes bytes = { 0 };
    MessageList messages = { 0 };

    // Checked before the device is looked up, so bad bytes are reported as such even when the
    // device does not exist either, and no message goes out from input that is wrong further on.
    if (parseHex (r->fields[2], &bytes, error, errorSize) != 0
         || splitMessages (bytes.data, bytes.size, &messages, error, errorSize) != 0)
    {
        bytesFree (&bytes);
        messageListFree (&messages);
        return -1;
    }

    bytesFree (&bytes);

    pthread_mutex_lock (&stateLock);
    Device* d = findDevice (r->fields[1], error, errorSize);
    // Given up before sendLock is taken, so a long, paced send does not block other commands. The
    // reference keeps the device's memory valid until the release below.
    pthread_mutex_unlock (&stateLock);

    int result = -1;

    if (d != NULL)
    {
        if (! d->isSource)
        {
            snprintf (error, errorSize, "device '%s' (client %d) is not a source", d->name, d->client);
        }
        else
        {
            pthread_mutex_lock (&d->sendLock);

            // The device may have been removed between the lookup and getting sendLock.
            if (d->seq == NULL)
                snprintf (error, errorSize, "device '%s' was removed", d->name);
            else
                result = sendMessages (d, &messages, error, errorSize);

            pthread_mutex_unlock (&d->sendLock);
        }

        pthread_mutex_lock (&stateLock);
        releaseDevice (d);
        pthread_mutex_unlock (&stateLock);
    }

    messageListFree (&messages);
    return result;
}

// Answers with what the sink has received, after waiting for the wanted number if there is one.
// stateLock is held throughout except inside the condition waits, and the reference keeps the
// device valid if it is removed during one.
static int commandCapture (Request* r, Bytes* out, char* error, size_t errorSize)
{
    if (r->count != 5)
    {
        snprintf (error, errorSize, "CAPTURE needs a device, a count, a timeout and a flag");
        return -1;
    }

    long wanted = atol (r->fields[2]);
    double timeout = atof (r->fields[3]);
    int clear = atoi (r->fields[4]) != 0;

    pthread_mutex_lock (&stateLock);
    Device* d = findDevice (r->fields[1], error, errorSize);

    if (d == NULL)
    {
        pthread_mutex_unlock (&stateLock);
        return -1;
    }

    int result = 0;

    if (! d->isSink)
    {
        snprintf (error, errorSize, "device '%s' (client %d) is not a sink", d->name, d->client);
        result = -1;
    }
    else
    {
        struct timespec deadline;
        clock_gettime (CLOCK_MONOTONIC, &deadline);   // taken before the sync: it counts too
        // Splits the seconds for timespec: a timeout of 2.75 adds 2 s and 750000000 ns. If the
        // clock stood at 400000000 ns the sum is 1150000000, which the step below turns into one
        // second more and 150000000 ns.
        double whole = (double) (long) timeout;
        deadline.tv_sec += (time_t) whole;
        deadline.tv_nsec += (long) ((timeout - whole) * 1e9);

        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }

        // Let the receiver read what has already reached the port, so that a capture right
        // after a send sees what was sent. A stuck receiver delays the answer by a second at most.
        unsigned target = ++d->syncRequested;
        // The value of the byte does not matter; its arrival wakes the receiver, which then reads
        // syncRequested.
        char c = 1;

        if (! d->removed)
            writeAll (d->wakePipe[1], &c, 1);   // a full pipe means a wake-up is already pending

        struct timespec syncDeadline;
        clock_gettime (CLOCK_MONOTONIC, &syncDeadline);
        syncDeadline.tv_sec += 1;

        // The signed difference stays right when the counters wrap: with syncDone at its largest
        // value and target at 0 it is -1, so the wait goes on.
        while (! d->removed && (int) (d->syncDone - target) < 0)
            if (pthread_cond_timedwait (&stateChanged, &stateLock, &syncDeadline) == ETIMEDOUT)
                break;

        // With wanted at 0 there is no wait. Overflow marks are items of the list and count
        // towards the number.
        while (! d->removed && (long) d->received.count < wanted)
            if (pthread_cond_timedwait (&stateChanged, &stateLock, &deadline) == ETIMEDOUT)
                break;

        // Everything received is printed, also beyond the wanted number and also when the wait
        // fails; the data lines then come before the ERR line.
        for (size_t i = 0; i < d->received.count; ++i)
        {
            bytesAppend (out, "D ", 2);

            if (d->received.items[i].size == 0)
                bytesPrintf (out, "%s", overflowLine);
            else
                appendHex (out, d->received.items[i].data, d->received.items[i].size);

            bytesAppend (out, "\n", 1);
        }

        // The text has a reader: transact looks for "timed out" at its start to choose exit status
        // 3. A removed device is worded differently and gives the ordinary failure status.
        if ((long) d->received.count < wanted)
        {
            snprintf (error, errorSize, d->removed ? "device '%s' was removed; %zu of %ld messages arrived"
                                                   : "timed out on '%s'; %zu of %ld messages arrived",
                      d->name, d->received.count, wanted);
            result = -1;
        }

        // Also done after a timeout. The lock has been held since the lines were built, so no
        // message can be cleared without having been printed.
        if (clear)
            messageListFree (&d->received);
    }

    releaseDevice (d);
    pthread_mutex_unlock (&stateLock);
    return result;
}

static int commandList (Request* r, Bytes* out, char* error, size_t errorSize)
{
    (void) r; (void) error; (void) errorSize;
    pthread_mutex_lock (&stateLock);

    for (Device* d = devices; d != NULL; d = d->next)
        bytesPrintf (out, "D %d:%d %s%s%s\n", d->client, d->port, d->name,
                     d->isSource ? " source" : "", d->isSink ? " sink" : "");

    pthread_mutex_unlock (&stateLock);
    return 0;
}

static int commandPid (Request* r, Bytes* out, char* error, size_t errorSize)
{
    (void) r; (void) error; (void) errorSize;
    bytesPrintf (out, "D %ld\n", (long) getpid());
    return 0;
}

// Removes the devices one by one and then the socket file. The caller ends the process afterwards.
static void stopDaemon (void)
{
    pthread_mutex_lock (&stateLock);
    // Set before the first removal, because removeDevice drops the lock and a command adding a
    // device could get in then.
    stopping = 1;

    // Starts from the head each time, as the list may have changed while the lock was dropped. The
    // extra reference keeps the device valid until the release after its removal.
    while (devices != NULL)
    {
        Device* d = devices;
        ++d->refs;
        removeDevice (d);
        releaseDevice (d);
    }

    pthread_mutex_unlock (&stateLock);
    unlinkOwnSocket();
}

// Reads one request without its line break. Returns -1 if the connection ends, fails or times out
// before one came.
static int readLine (int fd, Bytes* line)
{
    char buffer[65536];

    for (;;)
    {
        ssize_t n = read (fd, buffer, sizeof (buffer));

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return -1;

        char* newline = memchr (buffer, '\n', (size_t) n);

        // Whatever follows the line break in the buffer is dropped, since a connection carries a
        // single request. Even an empty line leaves line terminated and not NULL, which the field
        // splitting relies on.
        if (bytesAppend (line, buffer, newline != NULL ? (size_t) (newline - buffer) : (size_t) n) != 0)
            return -1;

        if (newline != NULL)
            return 0;

        // Tested after appending, so a request can pass the limit by up to one buffer before it is
        // refused.
        if (line->size > maxRequestSize)
            return -1;
    }
}

// Runs detached and owns the descriptor passed in arg: reads one request, runs it, answers and
// closes.
static void* serveConnection (void* arg)
{
    int fd = (int) (intptr_t) arg;
    // Without these a client that connects and sends nothing, or stops reading its answer, would
    // hold this thread for good. They do not limit how long the command itself runs.
    struct timeval receiveTimeout = { 10, 0 }, sendTimeout = { 60, 0 };
    setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof (receiveTimeout));
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof (sendTimeout));

    Bytes line = { 0 }, out = { 0 };
    char error[512] = "";
    char* fields[8];
    Request request = { fields, 0 };

    if (readLine (fd, &line) != 0)
    {
        bytesFree (&line);
        close (fd);
        return NULL;
    }

    // Cuts the line in place by turning tabs into terminators, so the fields point into line and
    // last until it is freed. "SEND", "130" and "f8" separated by tabs give a count of 3; what
    // follows an eighth field is ignored.
    for (char* p = (char*) line.data; request.count < 8;)
    {
        fields[request.count++] = p;
        p = strchr (p, '\t');

        if (p == NULL)
            break;

        *p++ = 0;
    }

    static const struct
    {
        const char* name;
        int (*run) (Request*, Bytes*, char*, size_t);
    } commands[] = {
        { "ADD", commandAdd }, { "REMOVE", commandRemove }, { "SEND", commandSend },
        { "CAPTURE", commandCapture }, { "LIST", commandList }, { "PID", commandPid }
    };

    int result = -1, known = 0;

    // Not in the table because it does not return: the answer goes out after the devices are gone,
    // and _exit then ends the other threads as well.
    if (strcmp (fields[0], "STOP") == 0)
    {
        stopDaemon();
        writeAll (fd, "OK\n", 3);
        close (fd);
        _exit (0);
    }

    for (size_t i = 0; i < sizeof (commands) / sizeof (commands[0]); ++i)
        if (strcmp (fields[0], commands[i].name) == 0)
        {
            known = 1;
            result = commands[i].run (&request, &out, error, sizeof (error));
        }

    // result is still -1 here, so the message goes out as an ERR line.
    if (! known)
        snprintf (error, sizeof (error), "unknown request '%.40s'", fields[0]);

    // Data lines already in out are kept when the command failed; the status line follows them.
    if (result == 0)
        bytesAppend (&out, "OK\n", 3);
    else
        bytesPrintf (&out, "ERR %s\n", error);

    writeAll (fd, out.data, out.size);
    bytesFree (&out);
    bytesFree (&line);
    close (fd);
    return NULL;
}

// Closing the pipe is part of the message: the spawning command reads until the end of file.
static void reportStartup (int readyFd, const char* message)
{
    writeAll (readyFd, message, strlen (message));
    close (readyFd);
}

static void silentAlsaErrors (const char* file, int line, const char* function, int err, const char* format, ...)
{
    (void) file; (void) line; (void) function; (void) err; (void) format;
}

// Runs in the detached grandchild; tells the spawning command on readyFd whether it is
// listening ("+") or why it cannot start ("-message").
static void runDaemon (int readyFd)
{
    // Replaces the standard streams, so the daemon neither reads the caller's terminal nor keeps
    // its output pipes open.
    int devNull = open ("/dev/null", O_RDWR);

    if (devNull >= 0)
    {
        dup2 (devNull, 0);
        dup2 (devNull, 1);
        dup2 (devNull, 2);

        if (devNull > 2)
            close (devNull);
    }

    // Nothing the caller had open may stay open here: a test harness waiting for the end of
    // a pipe it gave the command would wait forever.
    long maxFd = sysconf (_SC_OPEN_MAX);

    // Where the system gives no limit, or one of 65536 or more, the loop stops at 65536 to keep
    // startup short.
    for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd)
        if (fd != readyFd)
            close (fd);

    if (chdir ("/") != 0)
    {
        // Staying in the starting directory does no harm.
    }

    // Writing to a client that has gone then fails with an error in one thread instead of ending
    // the whole daemon.
    signal (SIGPIPE, SIG_IGN);
    signal (SIGHUP, SIG_IGN);
    signal (SIGTERM, onTerminate);
    signal (SIGINT, onTerminate);
    snd_lib_error_set_handler (silentAlsaErrors);

    pthread_condattr_t attributes;
    pthread_condattr_init (&attributes);
    // The deadlines in commandCapture come from CLOCK_MONOTONIC, and the condition must use the
    // same clock. Setting the system time then does not stretch or shorten a wait. It has to be
    // set up before the first connection thread starts.
    pthread_condattr_setclock (&attributes, CLOCK_MONOTONIC);
    pthread_cond_init (&stateChanged, &attributes);

    // Refuse to start where there is no sequencer, rather than linger uselessly.
    snd_seq_t* probe = NULL;
    int err = snd_seq_open (&probe, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);

    if (err < 0)
    {
        char message[256];
        snprintf (message, sizeof (message), "-cannot open the ALSA sequencer: %s", snd_strerror (err));
        reportStartup (readyFd, message);
        _exit (1);
    }

    snd_seq_close (probe);

    int listener = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    strcpy (address.sun_path, socketPath);

    unlink (socketPath);   // stale: the spawning command holds the lock and found no daemon

    struct stat st;

    // The calls run in this order and stop at the first failure, so errno belongs to the one that
    // failed.
    if (listener < 0
         || bind (listener, (struct sockaddr*) &address, sizeof (address)) != 0
         || listen (listener, 64) != 0
         || stat (socketPath, &st) != 0)
    {
        char message[256 + sizeof (socketPath)];
        snprintf (message, sizeof (message), "-cannot listen on %s: %s", socketPath, strerror (errno));
        reportStartup (readyFd, message);
        _exit (1);
    }

    // Must come after bind, which creates the file, and is what unlinkOwnSocket compares with
    // later.
    socketInode = st.st_ino;
    // Sent once the socket is listening, so the spawning command can connect at once; the
    // connection waits in the backlog until accept4 takes it.
    reportStartup (readyFd, "+");

    for (;;)
    {
        int fd = accept4 (listener, NULL, NULL, SOCK_CLOEXEC);

        if (fd < 0)
        {
            // These failures pass. When descriptors run out, the pending connection stays and
            // accept4 would fail again at once, so the short pause keeps the loop from using a
            // whole processor until some are closed.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
            {
                if (errno != EINTR && errno != ECONNABORTED)
                    pause1ms();

                continue;
            }

            break;
        }

        pthread_t thread;
        pthread_attr_t threadAttributes;
        pthread_attr_init (&threadAttributes);
        // Nobody joins these threads; detached ones free their resources when they end.
        pthread_attr_setdetachstate (&threadAttributes, PTHREAD_CREATE_DETACHED);

        if (pthread_create (&thread, &threadAttributes, serveConnection, (void*) (intptr_t) fd) != 0)
            close (fd);

        pthread_attr_destroy (&threadAttributes);
    }

    stopDaemon();
    _exit (1);
}

//==============================================================================
// The commands.

static int fail (const char* format, ...)
{
    va_list args;
    va_start (args, format);
    fputs ("vmidi: ", stderr);
    vfprintf (stderr, format, args);
    fputc ('\n', stderr);
    va_end (args);
    return 1;
}

// Returns -1 both when no socket file exists and when one is left over from a daemon that has
// ended, as connecting then fails.
static int connectToDaemon (void)
{
    int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (fd < 0)
        return -1;

    struct sockaddr_un address;
    memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    strcpy (address.sun_path, socketPath);

    if (connect (fd, (struct sockaddr*) &address, sizeof (address)) != 0)
    {
        close (fd);
        return -1;
    }

    return fd;
}

// Connects to the daemon, starting it first when none runs. The lock file makes two
// commands starting at once agree on one daemon.
static int connectOrSpawn (void)
{
    int fd = connectToDaemon();

    if (fd >= 0)
        return fd;

    char lockPath[sizeof (socketPath) + 8];
    snprintf (lockPath, sizeof (lockPath), "%s.lock", socketPath);
    int lock = open (lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);

    if (lock < 0)
    {
        fail ("cannot open %s: %s", lockPath, strerror (errno));
        return -1;
    }

    while (flock (lock, LOCK_EX) != 0)
        if (errno != EINTR)
        {
            fail ("cannot lock %s: %s", lockPath, strerror (errno));
            close (lock);
            return -1;
        }

    // Another command may have started the daemon while this one waited for the lock. Starting a
    // second would unlink the first one's socket and leave its devices out of reach.
    fd = connectToDaemon();

    if (fd >= 0)
    {
        close (lock);
        return fd;
    }

    int ready[2];

    if (pipe2 (ready, O_CLOEXEC) != 0)
    {
        fail ("cannot create a pipe: %s", strerror (errno));
        close (lock);
        return -1;
    }

    fflush (NULL);
    pid_t child = fork();

    if (child == 0)
    {
        close (ready[0]);
        close (lock);   // the lock stays with the parent's descriptor
        setsid();

        // The middle process exits at once, so the daemon is not a child of the command. Nor does
        // it lead the session setsid made, so it cannot pick up a controlling terminal by
        // accident.
        if (fork() != 0)
            _exit (0);

        runDaemon (ready[1]);
        _exit (1);
    }

    // The parent's copy of the writing end must go, or the read below would not see the end of the
    // file when the daemon closes its own.
    close (ready[1]);

    if (child < 0)
    {
        fail ("cannot fork: %s", strerror (errno));
        close (ready[0]);
        close (lock);
        return -1;
    }

    // Returns quickly, since this child exits right after its own fork; waiting for it leaves no
    // zombie.
    waitpid (child, NULL, 0);

    char status[512];
    size_t got = 0;

    for (;;)
    {
        // The size leaves room for the terminator. With the buffer full it becomes 0, read returns
        // 0 and the loop ends.
        ssize_t n = read (ready[0], status + got, sizeof (status) - 1 - got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        got += (size_t) n;
    }

    status[got] = 0;
    close (ready[0]);

    // Nothing at all means the daemon ended before it could report. Otherwise the first character
    // is the verdict and the rest the reason.
    if (got == 0 || status[0] != '+')
    {
        close (lock);
        fail ("cannot start the daemon: %s", got > 1 ? status + 1 : "it exited at once");
        return -1;
    }

    fd = connectToDaemon();
    // Held until the daemon has reported, so a command waiting for the lock finds it listening.
    close (lock);

    if (fd < 0)
        fail ("cannot reach the daemon it started on %s: %s", socketPath, strerror (errno));

    return fd;
}

// Sends one request and relays the answer: data lines to stdout, an error to stderr.
static int transact (int fd, const Bytes* request)
{
    if (writeAll (fd, request->data, request->size) != 0)
    {
        close (fd);
        return fail ("cannot talk to the daemon: %s", strerror (errno));
    }

    FILE* in = fdopen (fd, "r");

    if (in == NULL)
    {
        close (fd);
        return fail ("out of memory");
    }

    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    int result = -1;

    // Lines are relayed as they come until OK or ERR. A connection that ends before either leaves
    // result at -1, which is reported as a failure below even if data was printed.
    while ((length = getline (&line, &capacity, in)) >= 0)
    {
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = 0;

        if (strncmp (line, "D ", 2) == 0)
        {
            fputs (line + 2, stdout);
            fputc ('\n', stdout);
        }
        else if (strcmp (line, "OK") == 0)
        {
            result = 0;
            break;
        }
        else if (strncmp (line, "ERR ", 4) == 0)
        {
            // A capture's wait that ran out has a status of its own, so that a caller can
            // tell it from a capture that could not look at all.
            fflush (stdout);
            result = fail ("%s", line + 4);

            if (strncmp (line + 4, "timed out", 9) == 0)
                result = 3;

            break;
        }
    }

    if (result < 0)
        result = fail ("the daemon closed the connection without answering");

    free (line);
    fclose (in);
    return result;
}

// Ends the line, sends it and frees text on every path, so callers must not use it afterwards.
static int request (int needsSpawn, Bytes* text)
{
    bytesAppend (text, "\n", 1);
    int fd = needsSpawn ? connectOrSpawn() : connectToDaemon();

    if (fd < 0)
    {
        bytesFree (text);
        // connectOrSpawn has already printed its own error, so only the other case needs a
        // message.
        return needsSpawn ? 1 : fail ("no daemon is running (start one with 'vmidi add')");
    }

    int result = transact (fd, text);
    bytesFree (text);
    return result;
}

// Like fail, but adds the usage text and returns 2, so scripts can tell a mistyped command from
// one that failed.
static int usageError (const char* format, ...)
{
    va_list args;
    va_start (args, format);
    fputs ("vmidi: ", stderr);
    vfprintf (stderr, format, args);
    fputs ("\n", stderr);
    va_end (args);
    fputs (usageText, stderr);
    return 2;
}

// Keys obey the same rules as names: a tab would shift the fields of the request and a line break
// would end it early. Returns 0 or the exit status 1.
static int checkKey (const char* key)
{
    const char* problem = checkName (key);

    if (problem != NULL)
        return fail ("bad device '%s': %s", key, problem);

    return 0;
}

static int runAdd (int argc, char** argv)
{
    const char* name = NULL;
    int isSource = 0, isSink = 0;

    for (int i = 0; i < argc; ++i)
    {
        if (strcmp (argv[i], "--source") == 0)
            isSource = 1;
        else if (strcmp (argv[i], "--sink") == 0)
            isSink = 1;
        else if (strcmp (argv[i], "--") == 0 && i + 1 < argc && name == NULL)
            name = argv[++i];   // for names that start with "--"
        else if (name == NULL && strncmp (argv[i], "--", 2) != 0)
            name = argv[i];
        else
            return usageError ("add: unexpected argument '%s'", argv[i]);
    }

    if (name == NULL)
        return usageError ("add: a device name is needed");

    const char* problem = checkName (name);

    if (problem != NULL)
        return fail ("%s", problem);

    Bytes text = { 0 };
    // With neither flag given both go out as 0, which the daemon takes to mean source and sink.
    bytesPrintf (&text, "ADD\t%s\t%d\t%d", name, isSource, isSink);
    return request (1, &text);
}

static int runRemove (int argc, char** argv)
{
    if (argc != 1)
        return usageError ("remove: one device is needed");

    if (checkKey (argv[0]) != 0)
        return 1;

    Bytes text = { 0 };
    bytesPrintf (&text, "REMOVE\t%s", argv[0]);
    return request (0, &text);
}

static int runSend (int argc, char** argv)
{
    if (argc < 2)
        return usageError ("send: a device and bytes are needed");

    if (checkKey (argv[0]) != 0)
        return 1;

    // Checked here too, so that a mistake is reported even when no daemon runs.
    Bytes joined = { 0 }, bytes = { 0 };
    MessageList messages = { 0 };
    char error[256];

    if (argc == 2 && strcmp (argv[1], "-") == 0)
    {
        // From standard input: for messages too long for one command-line argument.
        char buffer[65536];
        size_t n;

        while ((n = fread (buffer, 1, sizeof (buffer), stdin)) > 0)
            if (bytesAppend (&joined, buffer, n) != 0)
                return fail ("out of memory");

        // Empty input leaves data NULL, which parseHex cannot read. Appending 0 bytes allocates a
        // terminated buffer, and the user gets the "no bytes given" error.
        if (joined.data == NULL)
            bytesAppend (&joined, "", 0);
    }
    else
    {
        for (int i = 1; i < argc; ++i)
            bytesPrintf (&joined, "%s%s", i > 1 ? " " : "", argv[i]);
    }

    int ok = parseHex ((const char*) joined.data, &bytes, error, sizeof (error)) == 0
              && splitMessages (bytes.data, bytes.size, &messages, error, sizeof (error)) == 0;

    bytesFree (&joined);
    // The split served as a check only. The daemon gets the bytes as typed and splits them again
    // itself.
    messageListFree (&messages);

    if (! ok)
    {
        bytesFree (&bytes);
        return fail ("%s", error);
    }

    Bytes text = { 0 };
    bytesPrintf (&text, "SEND\t%s\t", argv[0]);
    // Written afresh from the parsed bytes, so tabs and line breaks in the user's input cannot get
    // into the request line.
    appendHex (&text, bytes.data, bytes.size);
    bytesFree (&bytes);
    return request (0, &text);
}

// Accepts "--wait 5" and "--wait=5". Returns 1 with value set, 0 when the argument is something
// else, and -1 when the value is missing. In the first form it moves i on to the value, so the
// caller's loop skips it.
static int parseOptionValue (int argc, char** argv, int* i, const char* option, const char** value)
{
    size_t length = strlen (option);

    if (strcmp (argv[*i], option) == 0)
    {
        if (*i + 1 >= argc)
            return -1;

        *value = argv[++*i];
        return 1;
    }

    // The character after the name must be "=", so that "--waiting" is not taken for "--wait".
    if (strncmp (argv[*i], option, length) == 0 && argv[*i][length] == '=')
    {
        *value = argv[*i] + length + 1;
        return 1;
    }

    return 0;
}

static int runCapture (int argc, char** argv)
{
    const char* key = NULL;
    long wanted = 0;
    double timeout = 10.0;
    int clear = 0;

    for (int i = 0; i < argc; ++i)
    {
        const char* value = NULL;
        int found;

        if ((found = parseOptionValue (argc, argv, &i, "--wait", &value)) != 0)
        {
            char* end = NULL;
            wanted = found > 0 ? strtol (value, &end, 10) : -1;

            // The order of the tests matters: with found at -1 there is no value and end is NULL,
            // and the first test keeps the others from reading it. Text after the digits, as in
            // "5x", is refused.
            if (found < 0 || end == value || *end != 0 || wanted < 0)
                return usageError ("capture: --wait needs a count");
        }
        else if ((found = parseOptionValue (argc, argv, &i, "--timeout", &value)) != 0)
        {
            char* end = NULL;
            timeout = found > 0 ? strtod (value, &end) : -1;

            // Written as a negated range so that "nan", which strtod accepts, is refused too:
            // comparisons with it are false.
            if (found < 0 || end == value || *end != 0 || ! (timeout >= 0 && timeout < 1e6))
                return usageError ("capture: --timeout needs a number of seconds");
        }
        else if (strcmp (argv[i], "--clear") == 0)
        {
            clear = 1;
        }
        else if (key == NULL && strncmp (argv[i], "--", 2) != 0)
        {
            key = argv[i];
        }
        else
        {
            return usageError ("capture: unexpected argument '%s'", argv[i]);
        }
    }

    if (key == NULL)
        return usageError ("capture: a device is needed");

    if (checkKey (key) != 0)
        return 1;

    Bytes text = { 0 };
    // Without --wait there is nothing to wait for, so the timeout goes out as 0.
    bytesPrintf (&text, "CAPTURE\t%s\t%ld\t%.3f\t%d", key, wanted, wanted > 0 ? timeout : 0.0, clear);
    return request (0, &text);
}

// Serves the commands without arguments. Their protocol names are the same words in capitals, so
// "list" is sent as LIST.
static int runSimple (const char* command, int argc, int quietWithoutDaemon)
{
    if (argc != 0)
        return usageError ("%s takes no arguments", command);

    Bytes text = { 0 };
    bytesPrintf (&text, "%s", command);

    for (char* p = (char*) text.data; *p != 0; ++p)
        *p = (char) toupper ((unsigned char) *p);

    // Done here instead of in request, which would report a missing daemon as an error.
    if (quietWithoutDaemon)
    {
        int fd = connectToDaemon();

        if (fd < 0)
        {
            bytesFree (&text);
            return 0;   // no daemon: no devices
        }

        bytesAppend (&text, "\n", 1);
        int result = transact (fd, &text);
        bytesFree (&text);
        return result;
    }

    return request (0, &text);
}

int main (int argc, char** argv)
{
    if (argc < 2 || strcmp (argv[1], "--help") == 0 || strcmp (argv[1], "-h") == 0
         || strcmp (argv[1], "help") == 0)
    {
        // Help that was asked for goes to stdout with status 0; a missing command gets the same
        // text on stderr with status 2.
        fputs (usageText, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }

    // If the daemon goes away while a request is being written, the write fails and transact can
    // say so, instead of the signal ending the command without a word.
    signal (SIGPIPE, SIG_IGN);

    if (initSocketPath() != 0)
        return 1;

    const char* command = argv[1];
    int restCount = argc - 2;
    char** rest = argv + 2;

    if (strcmp (command, "add") == 0)     return runAdd (restCount, rest);
    if (strcmp (command, "remove") == 0)  return runRemove (restCount, rest);
    if (strcmp (command, "send") == 0)    return runSend (restCount, rest);
    if (strcmp (command, "capture") == 0) return runCapture (restCount, rest);
    // Listing without a daemon succeeds with no output, while pid and stop report that none is
    // running.
    if (strcmp (command, "list") == 0)    return runSimple ("list", restCount, 1);
    if (strcmp (command, "pid") == 0)     return runSimple ("pid", restCount, 0);
    if (strcmp (command, "stop") == 0)    return runSimple ("stop", restCount, 0);

    return usageError ("unknown command '%s'", command);
}
