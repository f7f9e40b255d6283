/*
 * Gives tests a throwaway home folder and log, waits that keep JUCE's message loop turning, a
 * runner for external programs, and virtual MIDI devices driven through the vmidi tool. Each
 * operation of a virtual device goes through runCommand(), which blocks without dispatching
 * messages, while the waits for a device to appear or vanish go through runUntil(), which does
 * dispatch them. HOME and the current logger are state of the whole process, changed when a
 * TemporaryHome is built and put back or cleared when it goes. The waits must run on the message
 * thread.
 */
#include "TestSupport.h"
#include "DeviceNames.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace testing_support
{

TemporaryHome::TemporaryHome()
    : home (juce::File::createTempFile ("home")),
      previousHome (juce::SystemStats::getEnvironmentVariable ("HOME", {}))
{
    // createTempFile() only picks an unused path, so the folder is made here. HOME has to change
    // before getProgramFolder() is called below, or the log would open under the real home.
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // The same log the application opens, so that tests can read what a run logs.
    logger.reset (juce::FileLogger::createDefaultAppLogger (getProgramFolder().getFullPathName() + "/",
                                                            "log.obxlog", "Obrix Switchyard", 0));
    juce::Logger::setCurrentLogger (logger.get());
}

TemporaryHome::~TemporaryHome()
{
    // The logger is detached before it is deleted, since JUCE keeps only a plain pointer to it.
    juce::Logger::setCurrentLogger (nullptr);
    logger.reset();
    ::setenv ("HOME", previousHome.toRawUTF8(), 1);
    home.deleteRecursively();
}

juce::File TemporaryHome::getProgramFolder() const
{
    // Looked up afresh on each call, so the result follows the HOME of that moment, not the stored
    // `home`.
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Obrix/Switchyard");
}

juce::File TemporaryHome::getAutosaveFile() const    { return getProgramFolder().getChildFile ("autosave.obxmr"); }
juce::File TemporaryHome::getLogFile() const         { return getProgramFolder().getChildFile ("log.obxlog"); }

//==============================================================================
bool runUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // Asked once more past the deadline, so that a change during the last check still counts.
        if (juce::Time::getMillisecondCounter() > end)
            return condition();

        // Short slices let timers and asynchronous callbacks run on this thread, with the
        // condition tried again about every 5 ms.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void runFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::StringArray readLines (const juce::File& file)
{
    juce::StringArray lines;
    // A missing file loads as an empty text and so gives no lines.
    lines.addLines (file.loadFileAsString());
    return lines;
}

//==============================================================================
CommandResult runCommand (const juce::StringArray& arguments, int timeoutMs)
{
    // Not juce::ChildProcess: once its output has been read, its destructor closes the
    // pipe twice (fclose, then close on the same number), which closes whatever another
    // thread of the test has opened under that number in between.
    CommandResult result;
    int pipeFds[2];

    // O_CLOEXEC keeps both pipe ends out of children that other threads start meanwhile; one
    // holding the write end would delay the end of file. An early return leaves the exit code at
    // -1.
    if (arguments.isEmpty() || ::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return result;

    std::vector<std::string> args;
    for (const auto& argument : arguments)
        args.push_back (argument.toStdString());

    // These pointers lead into the strings of `args`, which must therefore be complete and stay
    // unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& argument : args)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The duplicate made as standard output does not carry the close-on-exec flag, so it alone
    // survives in the child.
    posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    // The program is searched for in PATH and inherits this environment, including a temporary
    // HOME. The parent's write end is closed straight afterwards, because read() reports no end of
    // file while it is open.
    const auto spawned = ::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeFds[1]);

    // One deadline covers both reading and exiting: with 30000 ms, output that takes 29 s leaves 1
    // s for the exit.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    const auto remainingMs = [deadline]
    {
        const auto now = juce::Time::getMillisecondCounter();
        // Clamped at 0, because the unsigned difference would wrap and a negative timeout makes
        // poll() wait forever.
        return now < deadline ? (int) (deadline - now) : 0;
    };

    juce::MemoryOutputStream output;

    while (spawned)
    {
        pollfd readable { pipeFds[0], POLLIN, 0 };
        // Polling first keeps read() from blocking beyond the deadline when the child stays
        // silent.
        const auto ready = ::poll (&readable, 1, remainingMs());

        if (ready < 0 && errno == EINTR)
            continue;

        if (ready <= 0)
            break;

        char buffer[4096];
        const auto numRead = ::read (pipeFds[0], buffer, sizeof (buffer));

        if (numRead > 0)
            output.write (buffer, (size_t) numRead);
        else if (numRead == 0 || errno != EINTR)
            break;
    }

    ::close (pipeFds[0]);
    result.output = output.toString();

    // The end of the output does not mean the child has exited, so it is polled without blocking
    // until the deadline.
    while (spawned)
    {
        int status = 0;
        const auto waited = ::waitpid (pid, &status, WNOHANG);

        if (waited == pid)
        {
            // A child ended by a signal has no exit status and leaves the code at -1.
            if (WIFEXITED (status))
                result.exitCode = WEXITSTATUS (status);

            break;
        }

        // On a timeout the child is killed and then reaped, so no zombie stays behind; the caller
        // gets -1 and whatever output was read.
        if ((waited < 0 && errno != EINTR) || remainingMs() == 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            break;
        }

        juce::Thread::sleep (2);
    }

    return result;
}

bool hasSequencer()
{
    return juce::File ("/dev/snd/seq").exists();
}

//==============================================================================
VirtualMidiDevice::VirtualMidiDevice (const juce::String& deviceName, Kind kind)
    : name (deviceName)
{
    juce::StringArray args { "vmidi", "add", name };

    // Kind::both passes both tests and gets both options.
    if (kind != Kind::sink)    args.add ("--source");
    if (kind != Kind::source)  args.add ("--sink");

    const auto result = runCommand (args);
    // The tool prints the address: "128:0" makes client() "128" and juceIdentifier() "128-0".
    address = result.output.trim();
    plugged = result.exitCode == 0;

    if (! plugged)
        ADD_FAILURE() << "vmidi add " << name << " failed: " << result.output;
}

VirtualMidiDevice::~VirtualMidiDevice()
{
    remove();
}

void VirtualMidiDevice::remove()
{
    // Clearing the flag first makes a second call, such as the destructor's after an explicit
    // remove(), do nothing; so does a failed add.
    if (std::exchange (plugged, false))
        runCommand ({ "vmidi", "remove", client() });
}

void VirtualMidiDevice::send (const juce::String& hex) const
{
    const auto result = runCommand ({ "vmidi", "send", client(), hex });

    if (result.exitCode != 0)
        ADD_FAILURE() << "vmidi send " << name << " " << hex << " failed";
}

juce::StringArray VirtualMidiDevice::capture (int count, double timeoutSeconds) const
{
    // The process may run 10 s longer than the tool's own wait (0.5 s gives 10500 ms), so the tool
    // normally ends by itself and reports its status.
    const auto result = runCommand ({ "vmidi", "capture", client(), "--wait", juce::String (count),
                                      "--timeout", juce::String (timeoutSeconds) },
                                    (int) (timeoutSeconds * 1000) + 10000);

    // A wait that ran out (status 3) is an answer; a capture that could not look at the
    // device at all would make every check that nothing arrived pass.
    if (result.exitCode != 0 && result.exitCode != 3)
        ADD_FAILURE() << "vmidi capture " << name << " failed with status " << result.exitCode;

    juce::StringArray lines;
    lines.addLines (result.output.trim());
    lines.removeEmptyStrings();
    return lines;
}

juce::StringArray VirtualMidiDevice::captureSettled (int count) const
{
    const auto got = capture (count);
    // With a count of 2, a single message is returned as it is; once both are there, a third is
    // awaited for half a second.
    return got.size() < count ? got : capture (count + 1, 0.5);
}

//==============================================================================
namespace
{
    bool waitForDevice (const std::function<juce::Array<juce::MidiDeviceInfo>()>& list,
                        const juce::String& name, bool present, int timeoutMs)
    {
        return runUntil ([&]
        {
            // A match answers `present`: true ends a wait for arrival, false prolongs a wait for
            // removal.
            for (const auto& device : list())
                if (device.name == name)
                    return present;

            return ! present;
        }, timeoutMs);
    }
}

bool waitForInput (const juce::String& name, bool present, int timeoutMs)
{
    return waitForDevice (DeviceNames::inputs, name, present, timeoutMs);
}

bool waitForOutput (const juce::String& name, bool present, int timeoutMs)
{
    return waitForDevice (DeviceNames::outputs, name, present, timeoutMs);
}

juce::String uniqueName (const juce::String& stem)
{
    static int counter = 0;
    // The process id separates test binaries running at once, the counter calls within one:
    // "Synth" in process 1234 becomes "Synth 1234-1".
    return stem + " " + juce::String ((int) ::getpid()) + "-" + juce::String (++counter);
}

juce::String asJuceReads (const char* utf8)
{
    juce::String read;

    // Without the unsigned cast, bytes from 0x80 up could turn negative. The two bytes C3 A9
    // become the characters U+00C3 and U+00A9.
    for (auto* p = utf8; *p != 0; ++p)
        read << juce::String::charToString ((juce::juce_wchar) (unsigned char) *p);

    return read;
}

juce::MidiDeviceInfo findDevice (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
{
    for (const auto& device : devices)
        if (device.name == name)
            return device;

    return {};
}

int getInputPoolFailuresOfSubscriber (const juce::String& address)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/asound/seq/clients").loadFileAsString());

    bool subscribed = false, inInputPool = false;

    for (const auto& line : lines)
    {
        const auto trimmed = line.trim();

        if (line.startsWith ("Client "))
        {
            // Each client's section starts afresh, so a subscription found in one is not credited
            // to the next.
            subscribed = inInputPool = false;
        }
        else if (trimmed.startsWith ("Connected From:"))
        {
            auto sources = juce::StringArray::fromTokens (trimmed.fromFirstOccurrenceOf (":", false, false), ",", {});

            // "128:0[real:0], 130:0" yields 128:0 and 130:0; comparing whole addresses keeps 28:0
            // from matching 128:0.
            for (const auto& source : sources)
                if (source.trim().upToFirstOccurrenceOf ("[", false, false).trim() == address)
                    subscribed = true;
        }
        else if (trimmed.startsWith ("Input pool"))
        {
            // A failure count listed before this heading belongs to something else and is passed
            // over.
            inInputPool = true;
        }
        else if (subscribed && inInputPool && trimmed.startsWith ("Alloc failures"))
        {
            return trimmed.fromLastOccurrenceOf (":", false, false).trim().getIntValue();
        }
    }

    return -1;
}

StreamDifference compareStreams (const std::uint8_t* got, const std::uint8_t* want, size_t size)
{
    // A few bytes from the driver's 32-byte chunk before, or from the raw port's 4 KiB ring
    // a lap before.
    constexpr size_t repeatDistances[] { 32, 4096 };
    size_t wrong = 0, repeats = 0, first = size;

    for (size_t i = 0; i < size; ++i)
    {
        if (got[i] == want[i])
            continue;

        ++wrong;
        first = std::min (first, i);

        // Compared with what was sent, not received: at offset 40, got[40] equal to want[8] is a
        // repeat. The range check comes first so that no index falls before the start.
        if (std::any_of (std::begin (repeatDistances), std::end (repeatDistances),
                         [&] (size_t distance) { return i >= distance && got[i] == want[i - distance]; }))
            ++repeats;
    }

    // Equal streams also leave onlyVirMidiRepeats false, so the description has to be looked at
    // first.
    if (wrong == 0)
        return {};

    // Stays inside both buffers: a first difference at 95 of 100 bytes shows 5, not 16.
    const auto shown = std::min<size_t> (16, size - first);
    const auto hex = [shown] (const std::uint8_t* bytes) { return juce::String::toHexString (bytes, (int) shown, 1); };

    return { juce::String ((juce::int64) wrong) + " of " + juce::String ((juce::int64) size) + " bytes wrong ("
               + juce::String ((juce::int64) repeats) + " of them the byte sent 32 or 4096 earlier), the first at offset "
               + juce::String ((juce::int64) first) + ": got " + hex (got + first) + ", sent " + hex (want + first),
             repeats == wrong };
}

} // namespace testing_support
