// The test machine as JUCE sees it: vmidi devices in JUCE's device lists, JUCE's output
// reaching a vmidi sink, JUCE's input receiving from a vmidi source and from a VirMIDI
// device's raw side, and devices vanishing when the daemon holding them dies.

#include "PlatformSupport.h"

#include <csignal>

using namespace testing_support;
using namespace platform_support;
using Kind = VirtualMidiDevice::Kind;

namespace
{
    bool listsName (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
    {
        return findDevice (devices, name).name.isNotEmpty();
    }

    /** Messages of every kind a router passes on, as hex, in the order they are played. */
    juce::StringArray everyKindOfMessage()
    {
        return { "90 3c 64",                // note on
                 "80 3c 40",                // note off with release velocity
                 "9f 7f 7f",                // note on, last channel, highest note and velocity
                 "a1 3c 20",                // polyphonic aftertouch
                 "b5 07 64",                // control change
                 "cf 05",                   // program change
                 "d2 10",                   // channel aftertouch
                 "e0 00 60",                // pitch bend
                 "f0 7e 7f 06 01 f7",       // short system exclusive (identity request)
                 "f2 10 20",                // song position pointer
                 "f3 03",                   // song select
                 "f8",                      // clock
                 "fa",                      // start
                 "fc" };                    // stop
    }
}

//==============================================================================
// Listing: a source is an input, a sink an output, a two-way device both; each by its own
// name, with the identifier JUCE derives from its ALSA address, until it is unplugged.

struct ListingCase
{
    const char* label;
    Kind kind;
    bool isInput, isOutput;
};

// Named in test output by its label.
inline void PrintTo (const ListingCase& c, std::ostream* os)  { *os << c.label; }

class DeviceListTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P (DeviceListTest, ListedByNameUntilRemoved)
{
    REQUIRE_SEQUENCER();
    const auto& c = GetParam();

    VirtualMidiDevice device (uniqueName (juce::String ("Listed ") + c.label), c.kind);
    ASSERT_TRUE (device.address.isNotEmpty());

    // Wait for the lists it should be in, then the others must not have it either.
    if (c.isInput)
    {
        ASSERT_TRUE (waitForInput (device.name)) << device.name;
    }

    if (c.isOutput)
    {
        ASSERT_TRUE (waitForOutput (device.name)) << device.name;
    }

    const auto inputs = juce::MidiInput::getAvailableDevices();
    const auto outputs = juce::MidiOutput::getAvailableDevices();
    EXPECT_EQ (listsName (inputs, device.name), c.isInput);
    EXPECT_EQ (listsName (outputs, device.name), c.isOutput);

    if (c.isInput)
    {
        EXPECT_EQ (findDevice (inputs, device.name).identifier, identifierFor (device.address));
    }

    if (c.isOutput)
    {
        EXPECT_EQ (findDevice (outputs, device.name).identifier, identifierFor (device.address));
    }

    device.remove();

    EXPECT_TRUE (waitForInput (device.name, false)) << device.name << " still listed as an input";
    EXPECT_TRUE (waitForOutput (device.name, false)) << device.name << " still listed as an output";
}

INSTANTIATE_TEST_SUITE_P (Kinds, DeviceListTest,
                          ::testing::Values (ListingCase { "source", Kind::source, true,  false },
                                             ListingCase { "sink",   Kind::sink,   false, true  },
                                             ListingCase { "both",   Kind::both,   true,  true  }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
// Output: JUCE's own ALSA output, opened by identifier, reaches a vmidi sink byte for byte.

TEST (MidiOutputTest, SendMessageNowReachesSinkByteForByte)
{
    REQUIRE_SEQUENCER();

    VirtualMidiDevice sink (uniqueName ("JUCE Out Sink"), Kind::sink);
    ASSERT_TRUE (waitForOutput (sink.name));

    const auto info = findDevice (juce::MidiOutput::getAvailableDevices(), sink.name);
    auto output = juce::MidiOutput::openDevice (info.identifier);
    ASSERT_NE (output, nullptr) << "cannot open " << sink.name;
    EXPECT_EQ (output->getName(), sink.name);

    // Beyond the short messages: system exclusive longer than JUCE's first encoder buffer.
    auto expected = everyKindOfMessage();
    const auto longSysex = makeSysex (10000);
    expected.add (toHex (longSysex.getData(), longSysex.getSize()));
    expected.add ("90 3c 00");     // note on with velocity 0 stays a note on

    for (const auto& hex : expected)
        output->sendMessageNow (messageFromHex (hex));

    const auto received = sink.capture (expected.size());
    ASSERT_EQ (received.size(), expected.size());

    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ (received[i], expected[i]) << "message " << i;
}

//==============================================================================
// Input: a source's messages reach a callback registered with an AudioDeviceManager, which
// JUCE calls on its MIDI input thread, never on the message thread.

TEST (MidiInputTest, EnabledInputDeliversSourceMessagesOffTheMessageThread)
{
    REQUIRE_SEQUENCER();

    VirtualMidiDevice source (uniqueName ("JUCE In Source"), Kind::source);
    ASSERT_TRUE (waitForInput (source.name));
    const auto info = findDevice (juce::MidiInput::getAvailableDevices(), source.name);

    juce::AudioDeviceManager deviceManager;
    MessageRecorder recorder;
    deviceManager.setMidiInputDeviceEnabled (info.identifier, true);
    ASSERT_TRUE (deviceManager.isMidiInputDeviceEnabled (info.identifier));
    deviceManager.addMidiInputDeviceCallback (info.identifier, &recorder);

    const auto expected = everyKindOfMessage();
    source.send (expected.joinIntoString (" "));

    EXPECT_TRUE (runUntil ([&] { return recorder.size() >= expected.size(); }));
    EXPECT_EQ (recorder.getHexLines(), expected);
    EXPECT_EQ (recorder.getSourceNames(), juce::StringArray (source.name));
    EXPECT_EQ (recorder.getCountOnMessageThread(), 0);
    EXPECT_FALSE (recorder.getThreads().contains (juce::Thread::getCurrentThreadId()));

    deviceManager.removeMidiInputDeviceCallback (info.identifier, &recorder);
    deviceManager.setMidiInputDeviceEnabled (info.identifier, false);
}

//==============================================================================
// Long system exclusive from the hardware-like path: 64 KiB played into VirMIDI 0-3's raw
// side arrive at JUCE's input "VirMIDI 0-3" once and whole. A note follows the message in the
// same stream, so when the note is in, everything played before it is in too.
//
// The kernel turns the bytes into sequencer events far faster than any cable does, and drops
// the events that find the receiver's input pool full: JUCE keeps the default pool of 200
// cells, some 5 KiB of system exclusive, and on a busy machine its input thread can fall that
// far behind. So a case skips, saying so, when the kernel reports such drops for our client;
// otherwise the message must be whole. On a busy machine the VirMIDI driver of Linux 6.1 now
// and then passes on a few bytes from 32 or 4096 bytes earlier in the stream (a vmidi sink,
// with its large pool, receives such garbled messages too, so it is not JUCE): a case skips,
// saying so, when that is all that differs.
//
// These cases own VirMIDI 0-3 (the other VirMIDI devices belong to other tests); as they run
// in parallel processes in one guest, they take turns through a lock file.

enum class RawWay { amidi, deviceFile };

struct RawCase
{
    const char* label;
    RawWay way;
};

// Named in test output by its label.
inline void PrintTo (const RawCase& c, std::ostream* os)  { *os << c.label; }

class RawSysexTest : public ::testing::TestWithParam<RawCase> {};

TEST_P (RawSysexTest, SixtyFourKiBArriveOnceAndWhole)
{
    REQUIRE_SEQUENCER();

    GuestWideLock lock ("/tmp/switchyard-virmidi-0-3.lock");
    ASSERT_TRUE (lock.isHeld());

    const juce::String deviceName ("VirMIDI 0-3");
    const auto info = findDevice (juce::MidiInput::getAvailableDevices(), deviceName);
    ASSERT_TRUE (info.identifier.isNotEmpty()) << deviceName << " is not listed";
    const auto address = info.identifier.replaceCharacter ('-', ':');

    MessageRecorder recorder;
    auto input = juce::MidiInput::openDevice (info.identifier, &recorder);
    ASSERT_NE (input, nullptr) << "cannot open " << deviceName;
    input->start();

    const auto dropsBefore = getInputPoolFailuresOfSubscriber (address);
    ASSERT_GE (dropsBefore, 0) << "no client subscribed to " << address;

    const auto sysex = makeSysex (65536);
    const auto marker = fromHex ("9e 31 4d");

    juce::MemoryBlock stream (sysex);
    stream.append (marker.getData(), marker.getSize());

    if (GetParam().way == RawWay::amidi)
    {
        juce::TemporaryFile file (".syx");
        ASSERT_TRUE (file.getFile().replaceWithData (stream.getData(), stream.getSize()));
        const auto result = runCapturingErrors ({ "amidi", "-p", "hw:0,3", "-s", file.getFile().getFullPathName() }, 60000);
        ASSERT_EQ (result.exitCode, 0) << result.errors;
    }
    else
    {
        const auto fd = ::open ("/dev/snd/midiC0D3", O_WRONLY | O_CLOEXEC);
        ASSERT_GE (fd, 0) << "cannot open /dev/snd/midiC0D3: " << strerror (errno);

        auto* bytes = static_cast<const char*> (stream.getData());
        size_t written = 0;

        while (written < stream.getSize())
        {
            const auto n = ::write (fd, bytes + written, stream.getSize() - written);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            written += (size_t) n;
        }

        ::close (fd);
        ASSERT_EQ (written, stream.getSize()) << strerror (errno);
    }

    const auto markerArrived = runUntil ([&]
    {
        const auto messages = recorder.getMessages();
        return ! messages.isEmpty() && toHex (messages.getLast()) == "9e 31 4d";
    }, 30000);

    const auto dropped = getInputPoolFailuresOfSubscriber (address) - dropsBefore;
    input->stop();

    const auto received = recorder.getMessages();
    const juce::MemoryBlock first = received.isEmpty() ? juce::MemoryBlock()
                                                       : juce::MemoryBlock (received[0].getRawData(), (size_t) received[0].getRawDataSize());
    const auto whole = markerArrived && received.size() == 2 && first == sysex;

    if (! whole && dropped > 0)
        GTEST_SKIP() << "the kernel dropped " << dropped << " events: JUCE's input thread fell behind";

    const auto difference = compareStreams (static_cast<const std::uint8_t*> (first.getData()),
                                            static_cast<const std::uint8_t*> (sysex.getData()),
                                            std::min (first.getSize(), sysex.getSize()));

    if (! whole && markerArrived && received.size() == 2 && first.getSize() == sysex.getSize()
         && difference.onlyVirMidiRepeats)
        GTEST_SKIP() << "the VirMIDI driver garbled the stream: " << difference.description;

    EXPECT_EQ (dropped, 0);
    EXPECT_TRUE (markerArrived) << "the note after the system exclusive message never arrived";
    ASSERT_EQ (received.size(), 2) << "expected the message and the note, got " << received.size()
                                   << " messages of sizes " << [&]
                                      {
                                          juce::StringArray sizes;
                                          for (const auto& m : received) sizes.add (juce::String (m.getRawDataSize()));
                                          return sizes.joinIntoString (", ");
                                      }();

    EXPECT_EQ (first.getSize(), sysex.getSize());

    EXPECT_TRUE (difference.description.isEmpty()) << difference.description;

    EXPECT_EQ (toHex (received[1]), "9e 31 4d");
}

INSTANTIATE_TEST_SUITE_P (Ways, RawSysexTest,
                          ::testing::Values (RawCase { "amidi",      RawWay::amidi },
                                             RawCase { "deviceFile", RawWay::deviceFile }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
// The daemon dies: its devices vanish from JUCE's lists, as a USB device does when its cable
// is pulled. This test kills a daemon of its own (VMIDI_SOCKET private to it), never the one
// the other tests in the guest share.

TEST (VmidiDaemonTest, DevicesVanishWhenDaemonIsKilled)
{
    REQUIRE_SEQUENCER();

    PrivateVmidi vmidi;
    const auto name = uniqueName ("Orphan");

    const auto added = vmidi.run ({ "add", name });
    ASSERT_EQ (added.exitCode, 0) << added.errors;
    ASSERT_TRUE (waitForInput (name));
    ASSERT_TRUE (waitForOutput (name));

    const auto pidResult = vmidi.run ({ "pid" });
    ASSERT_EQ (pidResult.exitCode, 0) << pidResult.errors;
    const auto pid = pidResult.output.trim().getIntValue();
    ASSERT_GT (pid, 1) << "vmidi pid printed '" << pidResult.output << "'";

    // Make sure it is a different daemon from the shared one, should that run.
    const auto shared = runCommand ({ "vmidi", "pid" });
    if (shared.exitCode == 0)
    {
        ASSERT_NE (shared.output.trim().getIntValue(), pid);
    }

    ASSERT_EQ (::kill ((pid_t) pid, SIGKILL), 0) << strerror (errno);

    EXPECT_TRUE (waitForInput (name, false)) << name << " still listed as an input";
    EXPECT_TRUE (waitForOutput (name, false)) << name << " still listed as an output";
}

//==============================================================================
// vmidi's own error path: sending to a device it does not have fails with one line.

struct UnknownDeviceCase
{
    const char* label;
    bool privateDaemon;     // a socket no daemon listens on
    const char* device;
    const char* expectedInMessage;
};

// Named in test output by its label.
inline void PrintTo (const UnknownDeviceCase& c, std::ostream* os)  { *os << c.label; }

class VmidiSendErrorTest : public ::testing::TestWithParam<UnknownDeviceCase> {};

TEST_P (VmidiSendErrorTest, UnknownDeviceExitsNonZeroWithOneLine)
{
    REQUIRE_SEQUENCER();
    const auto& c = GetParam();

    // The shared daemon runs for as long as some device of ours exists.
    VirtualMidiDevice keepAlive (uniqueName ("Send Error Keep Alive"), Kind::source);
    PrivateVmidi privateVmidi;

    const auto device = juce::String (c.device).replace ("UNIQUE", uniqueName ("Nobody"));
    const juce::StringArray sendArguments { "send", device, "90", "3c", "64" };

    Outcome result;

    if (c.privateDaemon)
    {
        result = privateVmidi.run (sendArguments);
    }
    else
    {
        juce::StringArray arguments { "vmidi" };
        arguments.addArray (sendArguments);
        result = runCapturingErrors (arguments);
    }

    EXPECT_NE (result.exitCode, 0);
    EXPECT_EQ (result.output, "");

    juce::StringArray lines;
    lines.addLines (result.errors.trimEnd());
    ASSERT_EQ (lines.size(), 1) << result.errors;
    EXPECT_TRUE (lines[0].startsWith ("vmidi: ")) << lines[0];
    EXPECT_TRUE (lines[0].contains (juce::String (c.expectedInMessage).replace ("DEVICE", device))) << lines[0];
}

INSTANTIATE_TEST_SUITE_P (Cases, VmidiSendErrorTest,
                          ::testing::Values (UnknownDeviceCase { "unknownName",   false, "UNIQUE", "DEVICE" },
                                             UnknownDeviceCase { "unknownClient", false, "191",    "DEVICE" },
                                             UnknownDeviceCase { "noDaemon",      true,  "UNIQUE", "no daemon" }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });
