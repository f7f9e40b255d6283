#pragma once

#include "TestSupport.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Helpers shared by the tests that check the MIDI test machine itself: JUCE's ALSA backend,
// the vmidi tool and the stock alsa-utils programs, all on the guest's real sequencer.
namespace platform_support
{

/** A command's exit code and both of its output streams. */
struct Outcome
{
    int exitCode = -1;
    juce::String output, errors;
};

/** Runs a program (no shell) and collects its standard output and, separately, its errors. */
inline Outcome runCapturingErrors (const juce::StringArray& arguments, int timeoutMs = 30000)
{
    juce::TemporaryFile errorFile;

    // sh -c SCRIPT $0 $@: the error file is $0, the command is "$@".
    juce::StringArray shellArguments { "sh", "-c", "exec \"$@\" 2> \"$0\"", errorFile.getFile().getFullPathName() };
    shellArguments.addArray (arguments);

    const auto result = testing_support::runCommand (shellArguments, timeoutMs);
    return { result.exitCode, result.output, errorFile.getFile().loadFileAsString() };
}

/** Lower-case hex with single spaces, the form vmidi prints. */
inline juce::String toHex (const void* data, size_t size)
{
    return juce::String::toHexString (data, (int) size, 1).toLowerCase();
}

inline juce::String toHex (const juce::MidiMessage& message)
{
    return toHex (message.getRawData(), (size_t) message.getRawDataSize());
}

inline juce::MemoryBlock fromHex (const juce::String& hex)
{
    juce::MemoryBlock block;
    block.loadFromHexString (hex);
    return block;
}

inline juce::MidiMessage messageFromHex (const juce::String& hex)
{
    const auto bytes = fromHex (hex);
    return juce::MidiMessage (bytes.getData(), (int) bytes.getSize());
}

/** A system-exclusive message of `totalSize` bytes, f0 and f7 included, with a data pattern
    that makes a lost, doubled or reordered stretch show up. */
inline juce::MemoryBlock makeSysex (size_t totalSize)
{
    juce::MemoryBlock block (totalSize);
    auto* bytes = static_cast<juce::uint8*> (block.getData());

    bytes[0] = 0xf0;

    for (size_t i = 1; i + 1 < totalSize; ++i)
        bytes[i] = (juce::uint8) ((i * 7 + i / 127) & 0x7f);

    bytes[totalSize - 1] = 0xf7;
    return block;
}

/** JUCE's identifier for an ALSA address: "128:0" -> "128-0". */
inline juce::String identifierFor (const juce::String& address)
{
    return address.replaceCharacter (':', '-');
}

//==============================================================================
/** Collects what an enabled MIDI input delivers, and on which threads. */
class MessageRecorder : public juce::MidiInputCallback
{
public:
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
    {
        const juce::ScopedLock lock (mutex);
        messages.add (message);
        sourceNames.addIfNotAlreadyThere (source != nullptr ? source->getName() : juce::String ("(none)"));
        threads.addIfNotAlreadyThere (juce::Thread::getCurrentThreadId());

        if (juce::MessageManager::existsAndIsCurrentThread())
            ++onMessageThread;
    }

    juce::Array<juce::MidiMessage> getMessages() const      { const juce::ScopedLock lock (mutex); return messages; }
    int size() const                                        { const juce::ScopedLock lock (mutex); return messages.size(); }
    juce::StringArray getSourceNames() const                { const juce::ScopedLock lock (mutex); return sourceNames; }
    juce::Array<juce::Thread::ThreadID> getThreads() const  { const juce::ScopedLock lock (mutex); return threads; }
    int getCountOnMessageThread() const                     { const juce::ScopedLock lock (mutex); return onMessageThread; }

    juce::StringArray getHexLines() const
    {
        juce::StringArray lines;

        for (const auto& message : getMessages())
            lines.add (toHex (message));

        return lines;
    }

private:
    juce::CriticalSection mutex;
    juce::Array<juce::MidiMessage> messages;
    juce::StringArray sourceNames;
    juce::Array<juce::Thread::ThreadID> threads;
    int onMessageThread = 0;
};

//==============================================================================
/** Holds an exclusive lock on a file for its lifetime, so that test processes running at
    the same time in one guest take turns with a shared kernel device. */
class GuestWideLock
{
public:
    explicit GuestWideLock (const juce::String& path)
        : fd (::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd >= 0)
            while (::flock (fd, LOCK_EX) != 0 && errno == EINTR) {}
    }

    ~GuestWideLock()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool isHeld() const     { return fd >= 0; }

private:
    int fd;

    JUCE_DECLARE_NON_COPYABLE (GuestWideLock)
};

//==============================================================================
/** A long-running program whose standard output goes to a file, read while it runs;
    killed at destruction. */
class BackgroundProgram
{
public:
    explicit BackgroundProgram (const juce::StringArray& arguments)
    {
        juce::StringArray shellArguments { "sh", "-c", "exec \"$@\" > \"$0\" 2>&1", outputFile.getFile().getFullPathName() };
        shellArguments.addArray (arguments);
        started = process.start (shellArguments, 0);
    }

    ~BackgroundProgram()
    {
        if (started && process.isRunning())
            process.kill();

        process.waitForProcessToFinish (5000);
    }

    bool isRunning()                        { return started && process.isRunning(); }
    juce::StringArray readOutputLines() const   { return testing_support::readLines (outputFile.getFile()); }

private:
    juce::TemporaryFile outputFile;
    juce::ChildProcess process;
    bool started = false;

    JUCE_DECLARE_NON_COPYABLE (BackgroundProgram)
};

//==============================================================================
/** The clients the sequencer's port at this address sends to, as "client:port" strings, read
    from the kernel's own table (the subscriptions an ALSA program has made). */
inline juce::StringArray getSubscribers (const juce::String& address)
{
    const auto client = address.upToFirstOccurrenceOf (":", false, false).getIntValue();
    const auto port = address.fromFirstOccurrenceOf (":", false, false).getIntValue();

    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/asound/seq/clients").loadFileAsString());

    juce::StringArray subscribers;
    bool inClient = false, inPort = false;

    for (const auto& line : lines)
    {
        const auto trimmed = line.trim();

        if (line.startsWith ("Client "))
        {
            inClient = trimmed.fromFirstOccurrenceOf ("Client", false, false).trim().getIntValue() == client;
            inPort = false;
        }
        else if (inClient && trimmed.startsWith ("Port "))
        {
            inPort = trimmed.fromFirstOccurrenceOf ("Port", false, false).trim().getIntValue() == port;
        }
        else if (inPort && trimmed.startsWith ("Connecting To:"))
        {
            subscribers.addTokens (trimmed.fromFirstOccurrenceOf (":", false, false), ",", {});
        }
    }

    for (auto& s : subscribers)
        s = s.trim().upToFirstOccurrenceOf ("[", false, false).trim();

    subscribers.removeEmptyStrings();
    return subscribers;
}

/** A private vmidi daemon: the vmidi commands run with VMIDI_SOCKET pointing into a
    temporary folder, so this daemon and its devices are nobody else's. Stopped (if it still
    runs) and its folder removed at destruction. */
class PrivateVmidi
{
public:
    PrivateVmidi()
        : folder (juce::File::createTempFile ("vmidi"))
    {
        folder.createDirectory();
    }

    ~PrivateVmidi()
    {
        run ({ "stop" });
        folder.deleteRecursively();
    }

    juce::String getSocketPath() const      { return folder.getChildFile ("vmidi.sock").getFullPathName(); }

    Outcome run (const juce::StringArray& vmidiArguments) const
    {
        juce::StringArray arguments { "env", "VMIDI_SOCKET=" + getSocketPath(), "vmidi" };
        arguments.addArray (vmidiArguments);
        return runCapturingErrors (arguments);
    }

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (PrivateVmidi)
};

} // namespace platform_support
