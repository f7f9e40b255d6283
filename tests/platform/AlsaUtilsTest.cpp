// The test machine as the stock alsa-utils programs see it: aseqdump shows what vmidi plays,
// aconnect wires vmidi devices together (and apart), and aplaymidi plays a standard MIDI file
// through Midi Through to a subscribed vmidi sink. Everything is checked at the receiving end.

#include "PlatformSupport.h"

using namespace testing_support;
using namespace platform_support;
using Kind = VirtualMidiDevice::Kind;

namespace
{
    juce::String collapseSpaces (const juce::String& line)
    {
        auto words = juce::StringArray::fromTokens (line, " \t", "");
        words.removeEmptyStrings();
        return words.joinIntoString (" ");
    }

    juce::StringArray run (const juce::StringArray& arguments, int& exitCode)
    {
        const auto result = runCapturingErrors (arguments);
        exitCode = result.exitCode;
        return { result.output, result.errors };
    }

    /** Waits for what the sink has received, keeping only the lines wanted, until there are
        at least `count` of them. */
    juce::StringArray captureOnly (const VirtualMidiDevice& sink, const juce::StringArray& wanted, int count)
    {
        juce::StringArray kept;

        runUntil ([&]
        {
            kept.clear();

            for (const auto& line : sink.capture())
                if (wanted.contains (line))
                    kept.add (line);

            return kept.size() >= count;
        }, 20000);

        return kept;
    }

    //==============================================================================
    void appendVariableLength (juce::MemoryOutputStream& out, juce::uint32 value)
    {
        juce::uint8 bytes[5];
        int n = 0;

        do
        {
            bytes[n++] = (juce::uint8) (value & 0x7f);
            value >>= 7;
        }
        while (value != 0);

        while (--n >= 0)
            out.writeByte ((char) (bytes[n] | (n > 0 ? 0x80 : 0)));
    }

    struct TimedEvent
    {
        juce::uint32 delta;
        juce::String hex;
    };

    /** A format 0 standard MIDI file, 96 ticks per quarter at 120 bpm, with these events. */
    juce::MemoryBlock makeMidiFile (const std::vector<TimedEvent>& events)
    {
        juce::MemoryOutputStream track;
        appendVariableLength (track, 0);
        track.write ("\xff\x51\x03\x07\xa1\x20", 6);     // tempo: 500000 us per quarter

        for (const auto& e : events)
        {
            appendVariableLength (track, e.delta);
            const auto bytes = fromHex (e.hex);
            track.write (bytes.getData(), bytes.getSize());
        }

        appendVariableLength (track, 0);
        track.write ("\xff\x2f\x00", 3);                 // end of track

        juce::MemoryOutputStream file;
        file.write ("MThd", 4);
        file.writeIntBigEndian (6);
        file.writeShortBigEndian (0);                    // format 0
        file.writeShortBigEndian (1);                    // one track
        file.writeShortBigEndian (96);                   // ticks per quarter note
        file.write ("MTrk", 4);
        file.writeIntBigEndian ((int) track.getDataSize());
        file << track.getMemoryBlock();
        return file.getMemoryBlock();
    }
}

//==============================================================================
// aseqdump -p NAME decodes every kind of message vmidi plays, as ALSA delivers it.

TEST (AseqdumpTest, PrintsWhatVmidiSendPlays)
{
    REQUIRE_SEQUENCER();

    VirtualMidiDevice source (uniqueName ("Dump Source"), Kind::source);
    ASSERT_TRUE (source.address.isNotEmpty());

    struct Row { const char* hex; const char* printed; };
    const Row table[] =
    {
        { "90 3c 64",           "Note on 0, note 60, velocity 100" },
        { "80 3c 40",           "Note off 0, note 60, velocity 64" },
        { "a1 3c 20",           "Polyphonic aftertouch 1, note 60, value 32" },
        { "b5 07 64",           "Control change 5, controller 7, value 100" },
        { "cf 05",              "Program change 15, program 5" },
        { "d2 10",              "Channel aftertouch 2, value 16" },
        { "e0 00 60",           "Pitch bend 0, value 4096" },
        { "e3 7f 7f",           "Pitch bend 3, value 8191" },
        { "f0 7e 7f 06 01 f7",  "System exclusive F0 7E 7F 06 01 F7" },
        { "f2 10 20",           "Song position pointer value 4112" },
        { "f3 03",              "Song select value 3" },
        { "f8",                 "Clock" },
        { "fa",                 "Start" },
        { "fc",                 "Stop" },
    };

    BackgroundProgram dump ({ "aseqdump", "-p", source.name });

    // aseqdump is ready once it has subscribed to the source.
    ASSERT_TRUE (runUntil ([&] { return ! getSubscribers (source.address).isEmpty() || ! dump.isRunning(); }))
        << "aseqdump never subscribed";
    ASSERT_TRUE (dump.isRunning()) << dump.readOutputLines().joinIntoString ("\n");

    juce::StringArray hex, expected;

    for (const auto& row : table)
    {
        hex.add (row.hex);
        expected.add (source.address + " " + row.printed);
    }

    source.send (hex.joinIntoString (" "));

    juce::StringArray printed;
    runUntil ([&]
    {
        printed.clear();

        for (const auto& line : dump.readOutputLines())
            if (line.startsWith (source.address + " "))
                printed.add (collapseSpaces (line));

        return printed.size() >= expected.size();
    });

    EXPECT_EQ (printed, expected);
}

//==============================================================================
// aconnect: a connection carries a source's messages to a sink; after aconnect -d it does not.

struct AconnectCase
{
    const char* label;
    bool byName;
};

// Named in test output by its label.
inline void PrintTo (const AconnectCase& c, std::ostream* os)  { *os << c.label; }

class AconnectTest : public ::testing::TestWithParam<AconnectCase> {};

TEST_P (AconnectTest, ConnectsAndDisconnectsVmidiDevices)
{
    REQUIRE_SEQUENCER();

    VirtualMidiDevice source (uniqueName ("Wire Source"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("Wire Sink"), Kind::sink);
    VirtualMidiDevice witness (uniqueName ("Wire Witness"), Kind::source);
    ASSERT_TRUE (source.address.isNotEmpty() && sink.address.isNotEmpty() && witness.address.isNotEmpty());

    const auto from = GetParam().byName ? source.name : source.address;
    const auto to = GetParam().byName ? sink.name : sink.address;
    int exitCode = -1;

    auto messages = run ({ "aconnect", from, to }, exitCode);
    ASSERT_EQ (exitCode, 0) << messages.joinIntoString ("\n");
    EXPECT_EQ (getSubscribers (source.address), juce::StringArray (sink.address));

    source.send ("90 3c 64 80 3c 40 f0 01 02 03 f7");
    EXPECT_EQ (sink.capture (3), juce::StringArray ({ "90 3c 64", "80 3c 40", "f0 01 02 03 f7" }));

    messages = run ({ "aconnect", "-d", from, to }, exitCode);
    ASSERT_EQ (exitCode, 0) << messages.joinIntoString ("\n");
    EXPECT_TRUE (getSubscribers (source.address).isEmpty());

    // vmidi send returns once its events are in the subscribers' queues, so a note the
    // source plays now would be in the sink before the witness's note, which does arrive.
    messages = run ({ "aconnect", witness.address, sink.address }, exitCode);
    ASSERT_EQ (exitCode, 0) << messages.joinIntoString ("\n");

    source.send ("91 3d 65");
    witness.send ("92 3e 66");
    EXPECT_EQ (sink.capture (4), juce::StringArray ({ "90 3c 64", "80 3c 40", "f0 01 02 03 f7", "92 3e 66" }));
}

INSTANTIATE_TEST_SUITE_P (Addresses, AconnectTest,
                          ::testing::Values (AconnectCase { "clientPort", false },
                                             AconnectCase { "deviceName", true }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
// aplaymidi plays a small MIDI file into Midi Through; a vmidi sink subscribed to Midi
// Through receives its notes in order. Midi Through is shared by every test in the guest, so
// the notes are a pattern of this process's own and only they are looked at.

TEST (AplaymidiTest, PlaysFileThroughMidiThroughToSubscriberInOrder)
{
    REQUIRE_SEQUENCER();

    VirtualMidiDevice sink (uniqueName ("Through Sink"), Kind::sink);
    ASSERT_TRUE (sink.address.isNotEmpty());

    int exitCode = -1;
    auto messages = run ({ "aconnect", "14:0", sink.address }, exitCode);
    ASSERT_EQ (exitCode, 0) << messages.joinIntoString ("\n");
    EXPECT_TRUE (getSubscribers ("14:0").contains (sink.address));

    // Six notes on channel 13, one after another, pitches and velocities from the pid.
    const auto pid = (int) ::getpid();
    const int intervals[] = { 0, 7, 3, 12, 5, 9 };

    std::vector<TimedEvent> events;
    juce::StringArray expected;

    for (int i = 0; i < (int) std::size (intervals); ++i)
    {
        const auto note = 30 + pid % 40 + intervals[i];
        const auto velocity = 20 + (pid + i * 17) % 100;
        const auto on = "9c " + juce::String::toHexString (note) + " " + juce::String::toHexString (velocity);
        const auto off = "8c " + juce::String::toHexString (note) + " " + juce::String::toHexString (0x40 + i);

        events.push_back ({ i == 0 ? 0u : 6u, on });
        events.push_back ({ 12u, off });
        expected.add (on);
        expected.add (off);
    }

    juce::TemporaryFile file (".mid");
    const auto data = makeMidiFile (events);
    ASSERT_TRUE (file.getFile().replaceWithData (data.getData(), data.getSize()));

    messages = run ({ "aplaymidi", "-p", "14:0", file.getFile().getFullPathName() }, exitCode);
    ASSERT_EQ (exitCode, 0) << messages.joinIntoString ("\n");

    EXPECT_EQ (captureOnly (sink, expected, expected.size()), expected);
}
