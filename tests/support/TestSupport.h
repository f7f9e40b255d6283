#pragma once

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace testing_support
{

//==============================================================================
/** Points HOME at a fresh temporary folder for the test's lifetime, so that the program's
    folder, log and autosave file never touch a real user's documents, and makes the
    program's log file there the current logger, as the application does. */
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    juce::File getHome() const                 { return home; }
    juce::File getProgramFolder() const;       // Documents/Obrix/Switchyard
    juce::File getAutosaveFile() const;
    juce::File getLogFile() const;

private:
    juce::File home;
    juce::String previousHome;
    std::unique_ptr<juce::FileLogger> logger;

    JUCE_DECLARE_NON_COPYABLE (TemporaryHome)
};

//==============================================================================
/** Runs the message loop until the condition holds or the time is up; returns the
    condition's last value. */
bool runUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

/** Runs the message loop for a while, for work that has no condition to wait for. */
void runFor (int milliseconds);

/** The log file's lines, without the line ends. */
juce::StringArray readLines (const juce::File&);

//==============================================================================
/** The result of a command run to its end. */
struct CommandResult
{
    int exitCode = -1;
    juce::String output;
};

/** Runs a program with arguments (no shell) and collects its standard output. */
CommandResult runCommand (const juce::StringArray& arguments, int timeoutMs = 30000);

/** True where a real ALSA sequencer is available (inside the test machine). */
bool hasSequencer();

//==============================================================================
/** A named virtual MIDI device made with the vmidi tool: plugged in at construction,
    unplugged at destruction. */
class VirtualMidiDevice
{
public:
    enum class Kind { source, sink, both };

    VirtualMidiDevice (const juce::String& name, Kind kind);
    ~VirtualMidiDevice();

    /** Unplugs it now. */
    void remove();

    /** Plays the bytes (hex, e.g. "90 3c 64") into the system. */
    void send (const juce::String& hex) const;

    /** The messages received so far, one line of lower-case hex each; waits until at
        least `count` have arrived or the timeout passes. */
    juce::StringArray capture (int count = 0, double timeoutSeconds = 10.0) const;

    /** What has arrived once `count` messages are there and then either one more has come
        or half a second has passed without one: a late duplicate or a stray shows up in it. */
    juce::StringArray captureSettled (int count) const;

    /** Its identifier in JUCE's device lists. */
    juce::String juceIdentifier() const    { return address.replaceCharacter (':', '-'); }

    const juce::String name;
    juce::String address;   // client:port

private:
    juce::String client() const    { return address.upToFirstOccurrenceOf (":", false, false); }

    bool plugged = false;

    JUCE_DECLARE_NON_COPYABLE (VirtualMidiDevice)
};

/** Waits until JUCE's device lists show (or no longer show) a device of this name. */
bool waitForInput (const juce::String& name, bool present = true, int timeoutMs = 10000);
bool waitForOutput (const juce::String& name, bool present = true, int timeoutMs = 10000);

/** A name no other test uses, for devices that must not clash with others'. */
juce::String uniqueName (const juce::String& stem);

/** A name as JUCE's ALSA back end reads it: each byte of its UTF-8 one character. */
juce::String asJuceReads (const char* utf8);

/** The device of this name in one of JUCE's lists, or an empty info. */
juce::MidiDeviceInfo findDevice (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name);

/** The events the kernel could not hand to the client subscribed to this sequencer address
    ("client:port"), because that client's input pool was full (its "Alloc failures");
    -1 when no client is subscribed. */
int getInputPoolFailuresOfSubscriber (const juce::String& address);

/** Compares a long stream received with the one sent (both of `size` bytes). Empty when
    they are equal; otherwise where and how they differ, and whether every wrong byte
    repeats the byte sent 32 or 4096 places earlier: under load, Linux 6.1's VirMIDI driver
    now and then passes on a few bytes of a long raw stream from 32 bytes back, or from
    4096 back (a lap of the raw port's buffer), also with the two devices subscribed
    straight to each other and no program between them. */
struct StreamDifference
{
    juce::String description;
    bool onlyVirMidiRepeats = false;
};

StreamDifference compareStreams (const std::uint8_t* got, const std::uint8_t* want, size_t size);

} // namespace testing_support

/** Skips the test, with a note, outside the test machine. */
#define REQUIRE_SEQUENCER() \
    if (! testing_support::hasSequencer()) GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi"

namespace juce
{
    // Found by GoogleTest next to the types, so that failures show the texts themselves.
    inline void PrintTo (const StringArray& texts, std::ostream* os)
    {
        *os << "[" << texts.joinIntoString (" | ").toStdString() << "]";
    }

    inline void PrintTo (const String& text, std::ostream* os)
    {
        *os << "\"" << text.toStdString() << "\"";
    }
}
