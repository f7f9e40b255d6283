#include "HeadFixture.h"
#include "SequencerClient.h"

#include <alsa/asoundlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

class ForwardingTest : public HeadFixture {};

TEST_F (ForwardingTest, NoteFromRoutedInputArrivesUnchangedAndLightsRow)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    auto& h = *head;
    connect (keyboard.name, synth.name);

    keyboard.send ("90 3c 64 80 3c 00");

    EXPECT_EQ (synth.capture (2), juce::StringArray ({ "90 3c 64", "80 3c 00" }));
    ASSERT_EQ (h.routingsComponent.routings.size(), 1);
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 2);

    h.mainComponent.timerCallback();
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 1);
    h.mainComponent.timerCallback();
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 0);
}

TEST_F (ForwardingTest, EveryKindOfMessageArrivesUnchangedExceptActiveSensing)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    connect (keyboard.name, synth.name);

    // Channel messages of every kind and length, then the system common and real-time
    // ones. Active sensing is a link's own keep-alive, which the device manager drops.
    const juce::StringArray channel { "9f 7f 7f", "81 00 00", "a2 3c 40", "b3 07 64", "c4 05", "d5 30", "e6 00 40", "e6 7f 7f" };
    const juce::StringArray system { "f1 23", "f2 10 20", "f3 05", "f6", "f8", "fa", "fb", "fc", "ff" };
    juce::StringArray expected;

    for (const auto* group : { &channel, &system })
        for (const auto& message : *group)
        {
            keyboard.send (message);
            keyboard.send ("fe");
            expected.add (message);
        }

    keyboard.send ("90 3c 01");   // barrier
    expected.add ("90 3c 01");
    EXPECT_EQ (synth.captureSettled (expected.size()), expected);
}

TEST_F (ForwardingTest, MidiThreadRunsWithRealTimeSchedulingWhereTheSystemGrantsIt)
{
    rlimit limit {};

    if (::geteuid() != 0 && (::getrlimit (RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0))
        GTEST_SKIP() << "this user may not use real-time scheduling";

    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    connect (keyboard.name, synth.name);
    keyboard.send ("90 3c 64");
    ASSERT_EQ (synth.capture (1), juce::StringArray ("90 3c 64"));

    // The thread that forwarded the note is JUCE's input thread.
    pid_t midiThread = 0;

    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (task.getChildFile ("comm").loadFileAsString().trim() == "JUCE MIDI Input")
            midiThread = task.getFileName().getIntValue();

    ASSERT_GT (midiThread, 0);
    sched_param param {};
    EXPECT_EQ (::sched_getscheduler (midiThread), SCHED_FIFO);
    ASSERT_EQ (::sched_getparam (midiThread, &param), 0);
    EXPECT_GE (param.sched_priority, 1);
    EXPECT_LE (param.sched_priority, 50);
}

//==============================================================================
// Fan-out, fan-in and long messages, on the same fixture.

TEST_F (ForwardingTest, OneInputToTwoOutputsReachesEachOnceAndLightsBothRows)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synthX (uniqueName ("SynthX"), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice synthY (uniqueName ("SynthY"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synthX.name, synthY.name }));
    auto& h = *head;
    route (keyboard.name, synthX.name);
    route (keyboard.name, synthY.name);
    switchOn (h.mainComponent.inputButtons, keyboard.name);
    switchOn (h.mainComponent.outputButtons, synthX.name);
    switchOn (h.mainComponent.outputButtons, synthY.name);

    keyboard.send ("90 3c 64");
    keyboard.send ("b0 40 7f");   // a second message: a duplicate of the first would come before it

    for (auto* sink : { &synthX, &synthY })
    {
        EXPECT_EQ (sink->capture (2), juce::StringArray ({ "90 3c 64", "b0 40 7f" })) << sink->name;
        EXPECT_EQ (sink->captureSettled (2).size(), 2) << sink->name;
    }

    ASSERT_EQ (h.routingsComponent.routings.size(), 2);
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 2);
    EXPECT_EQ (h.routingsComponent.routings[1]->activityCounter.load(), 2);
}

TEST_F (ForwardingTest, TwoInputsToOneOutputEachThroughItsOwnRow)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice pads (uniqueName ("Pads"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name, pads.name }, { synth.name }));
    auto& h = *head;
    route (keyboard.name, synth.name);
    route (pads.name, synth.name);
    switchOn (h.mainComponent.inputButtons, keyboard.name);
    switchOn (h.mainComponent.inputButtons, pads.name);
    switchOn (h.mainComponent.outputButtons, synth.name);

    keyboard.send ("90 3c 64");
    EXPECT_EQ (synth.capture (1), juce::StringArray ({ "90 3c 64" }));
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 2);
    EXPECT_EQ (h.routingsComponent.routings[1]->activityCounter.load(), 0);

    pads.send ("99 24 40");
    EXPECT_EQ (synth.capture (2), juce::StringArray ({ "90 3c 64", "99 24 40" }));
    EXPECT_EQ (synth.captureSettled (2).size(), 2);
    EXPECT_EQ (h.routingsComponent.routings[1]->activityCounter.load(), 2);
}

// Names are matched whole: a routing from "Keys" is not one from "Keys 2", nor one to
// "Synth" one to "Synth 2", though every one of them is on.
TEST_F (ForwardingTest, ADeviceWhoseNameBeginsWithARoutedOnesIsNotRoutedWithIt)
{
    const auto keysName = uniqueName ("Keys"), synthName = uniqueName ("Synth");
    VirtualMidiDevice keys (keysName, VirtualMidiDevice::Kind::source), keys2 (keysName + " 2", VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (synthName, VirtualMidiDevice::Kind::sink), synth2 (synthName + " 2", VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keys.name, keys2.name }, { synth.name, synth2.name }));
    connect (keys.name, synth.name);
    switchOn (canvas().inputButtons, keys2.name);
    switchOn (canvas().outputButtons, synth2.name);

    keys2.send ("91 40 40");
    keys.send ("90 3c 64");
    EXPECT_EQ (synth.captureSettled (1), juce::StringArray ({ "90 3c 64" }));
    EXPECT_TRUE (synth2.capture (1, 0.5).isEmpty()) << synth2.capture().joinIntoString (", ");
}

TEST_F (ForwardingTest, NonAsciiNamesAreShownAsTheDevicesHaveThemAndForwardOnlyTheirOwnRoutes)
{
    // Two inputs whose names differ only beyond ASCII; only the first is routed.
    VirtualMidiDevice fluegel (uniqueName (juce::CharPointer_UTF8 ("Fl\xc3\xbcgel \xe2\x98\x83")), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice floegel (fluegel.name.replace (juce::CharPointer_UTF8 ("\xc3\xbc"), juce::CharPointer_UTF8 ("\xc3\xb6")),
                               VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName (juce::CharPointer_UTF8 ("Synth \xf0\x9f\x8e\xb9")), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ fluegel.name, floegel.name }, { synth.name }));
    auto& h = *head;

    EXPECT_GE (indexOfButton (h.mainComponent.inputButtons, fluegel.name), 0);
    EXPECT_GE (indexOfButton (h.mainComponent.outputButtons, synth.name), 0);

    connect (fluegel.name, synth.name);
    switchOn (h.mainComponent.inputButtons, floegel.name);
    ASSERT_EQ (h.routingsComponent.routings.size(), 1);
    EXPECT_EQ (h.routingsComponent.routings[0]->inputName, fluegel.name);
    EXPECT_EQ (h.routingsComponent.routings[0]->outputName, synth.name);

    floegel.send ("90 3d 64");
    fluegel.send ("90 3c 64");
    EXPECT_EQ (synth.capture (1), juce::StringArray ({ "90 3c 64" }));
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 2);

    // Nothing of the unrouted twin follows.
    fluegel.send ("80 3c 00");
    EXPECT_EQ (synth.capture (2), juce::StringArray ({ "90 3c 64", "80 3c 00" }));
}

TEST_F (ForwardingTest, SystemExclusiveMessagesArriveWhole)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    connect (keyboard.name, synth.name);

    // Short ones, and one of 3000 bytes that the sequencer carries in several pieces.
    juce::StringArray expected { "f0 7e 7f 09 01 f7", "f0 f7", "f0 43 10 4c 00 00 7e 00 f7" };
    juce::String longOne ("f0");

    for (int i = 0; i < 2998; ++i)
        longOne << " " << juce::String::toHexString (i % 128).paddedLeft ('0', 2);

    longOne << " f7";
    expected.add (longOne);

    for (auto& message : expected)
        keyboard.send (message);

    keyboard.send ("90 3c 01");   // barrier
    expected.add ("90 3c 01");

    EXPECT_EQ (synth.capture (expected.size()), expected);
    EXPECT_EQ (synth.captureSettled (expected.size()).size(), expected.size());
}

// JUCE reads every input through one reader, which keeps a system-exclusive message it has
// begun while the input is switched off and on again. The end that the input brings then
// must not go out joined to that beginning, as one message no one sent.
TEST_F (ForwardingTest, SystemExclusiveCutBySwitchingItsInputOffAndOnIsNotSentJoined)
{
    SequencerClient editor (uniqueName ("Editor").toStdString(), SequencerClient::Kind::source);
    SequencerClient synth (uniqueName ("Synth").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (editor.isValid() && synth.isValid());
    ASSERT_TRUE (makeHeadOnceListed ({ editor.name }, { synth.name }));
    connect (editor.name, synth.name);

    SequencerClient::Message beginning (200, 0x11), end (200, 0x22);
    beginning.front() = 0xf0;
    end.back() = 0xf7;
    auto whole = beginning;
    whole.insert (whole.end(), end.begin(), end.end());
    const SequencerClient::Message note { 0x90, 0x3c, 0x64 };

    ASSERT_TRUE (editor.sendPiece (beginning));
    runUntil ([] { return false; }, 300);   // JUCE's reader has the beginning
    clickInput (editor.name);
    clickInput (editor.name);
    ASSERT_TRUE (std::any_of (canvas().inputButtons.begin(), canvas().inputButtons.end(), [&] (const juce::TextButton* b)
    {
        return b->getButtonText() == juce::String (editor.name) && b->getToggleState();
    })) << "the input is not on again";
    ASSERT_TRUE (editor.sendPiece (end));
    ASSERT_TRUE (editor.send (note));
    ASSERT_TRUE (synth.waitForCount (1));
    runUntil ([] { return false; }, 300);
    EXPECT_EQ (synth.received(), std::vector<SequencerClient::Message> { note }) << "first of " << synth.received().front().size() << " bytes";

    // A message begun once the input is on again passes whole, in its pieces.
    synth.clear();
    ASSERT_TRUE (editor.sendPiece (beginning));
    ASSERT_TRUE (editor.sendPiece (end));
    ASSERT_TRUE (synth.waitForCount (1));
    EXPECT_EQ (synth.received().front(), whole);
}

// Another program (a JUCE one, say) hands the sequencer a long system-exclusive message as
// one event. The longest JUCE's reader can take passes whole into an empty queue; a longer
// one cannot pass, but must not hold back what follows it, from its own device or any
// other. The kernel refuses it, and empties the program's input queue at its next read,
// which the next message to arrive wakes: that one is lost with it, so the notes are played
// again until they pass.
TEST_F (ForwardingTest, SystemExclusiveSentAsOneEventNeverHoldsBackWhatFollows)
{
    struct Case { size_t size; bool passes; };

    for (const auto c : { Case { 13972, true }, Case { 14000, false }, Case { 40000, false } })
    {
        SCOPED_TRACE (c.size);
        SequencerClient editor (uniqueName ("Editor").toStdString(), SequencerClient::Kind::source);
        SequencerClient keyboard (uniqueName ("Keyboard").toStdString(), SequencerClient::Kind::source);
        SequencerClient synth (uniqueName ("Synth").toStdString(), SequencerClient::Kind::sink);
        ASSERT_TRUE (editor.isValid() && keyboard.isValid() && synth.isValid());
        ASSERT_TRUE (makeHeadOnceListed ({ editor.name, keyboard.name }, { synth.name }));
        connect (editor.name, synth.name);
        connect (keyboard.name, synth.name);

        SequencerClient::Message sysex (c.size, 0x55);
        sysex.front() = 0xf0;
        sysex.back() = 0xf7;
        const SequencerClient::Message editorNote { 0x90, 0x3c, 0x64 }, keyboardNote { 0x91, 0x3e, 0x64 };

        // One that passes fills the program's input queue until it is read, so the notes wait for it.
        EXPECT_EQ (editor.send (sysex), c.passes);

        if (c.passes)
        {
            EXPECT_TRUE (synth.waitForCount (1, 10000)) << "the message did not pass";
        }

        const auto bothNotesIn = [&] (const std::vector<SequencerClient::Message>& got)
        {
            return std::find (got.begin(), got.end(), editorNote) != got.end()
                && std::find (got.begin(), got.end(), keyboardNote) != got.end();
        };

        for (int play = 0; play < 10 && ! bothNotesIn (synth.received()); ++play)
        {
            ASSERT_TRUE (editor.send (editorNote));
            ASSERT_TRUE (keyboard.send (keyboardNote));
            synth.waitFor (bothNotesIn, 1000);
        }

        EXPECT_TRUE (bothNotesIn (synth.received())) << "what followed the message never passed";

        // The long message passed whole, first, or not at all; nothing else but the notes came.
        runUntil ([] { return false; }, 300);
        const auto got = synth.received();
        ASSERT_FALSE (got.empty());
        EXPECT_EQ (got.front() == sysex, c.passes);

        for (size_t k = c.passes ? 1 : 0; k < got.size(); ++k)
            EXPECT_TRUE (got[k] == editorNote || got[k] == keyboardNote) << "message " << k << " of " << got[k].size() << " bytes";

        head.reset();
    }
}

//==============================================================================
namespace
{
    /** Reads a raw MIDI port of the VirMIDI card on a thread, from construction until
        no byte has come for `idleMs`. The port's kernel buffer is set to `bufferSize`
        bytes (0 keeps the driver's default). */
    class RawMidiReader
    {
    public:
        RawMidiReader (const char* device, size_t bufferSize, int idleMs)
        {
            if (snd_rawmidi_open (&handle, nullptr, device, SND_RAWMIDI_NONBLOCK) < 0)
            {
                handle = nullptr;
                return;
            }

            snd_rawmidi_params_t* params = nullptr;
            snd_rawmidi_params_alloca (&params);
            snd_rawmidi_params_current (handle, params);

            if (bufferSize > 0)
                snd_rawmidi_params_set_buffer_size (handle, params, bufferSize);

            snd_rawmidi_params (handle, params);
            snd_rawmidi_params_current (handle, params);
            actualBufferSize = snd_rawmidi_params_get_buffer_size (params);

            thread = std::thread ([this, idleMs]
            {
                pollfd fd;
                snd_rawmidi_poll_descriptors (handle, &fd, 1);
                std::uint8_t chunk[4096];

                while (poll (&fd, 1, bytes.empty() ? 20000 : idleMs) > 0)
                {
                    const auto n = snd_rawmidi_read (handle, chunk, sizeof (chunk));

                    if (n > 0)
                        bytes.insert (bytes.end(), chunk, chunk + n);
                }

                snd_rawmidi_status_t* status = nullptr;
                snd_rawmidi_status_alloca (&status);
                snd_rawmidi_status (handle, status);
                overruns = snd_rawmidi_status_get_xruns (status);
            });
        }

        ~RawMidiReader()
        {
            finish();

            if (handle != nullptr)
                snd_rawmidi_close (handle);
        }

        bool isOpen() const    { return handle != nullptr; }

        /** Waits for the reader to fall idle; then `bytes` is complete. */
        void finish()
        {
            if (thread.joinable())
                thread.join();
        }

        std::vector<std::uint8_t> bytes;
        size_t actualBufferSize = 0, overruns = 0;

    private:
        snd_rawmidi_t* handle = nullptr;
        std::thread thread;
    };
}

// Uses VirMIDI 0-0 and 0-1 only: the card's other ports belong to other tests running
// at the same time (0-3 is a colleague's), and raw ports cannot be told apart by name.
TEST_F (ForwardingTest, SixtyFourKilobyteSystemExclusiveFromRawPortArrivesOnceAndWhole)
{
    const juce::String inputName ("VirMIDI 0-0"), outputName ("VirMIDI 0-1");
    ASSERT_TRUE (waitForInput (inputName));
    ASSERT_TRUE (waitForOutput (outputName));

    makeHead();
    connect (inputName, outputName);

    std::vector<std::uint8_t> message { 0xf0 };

    for (int i = 1; i < 65535; ++i)
        message.push_back ((std::uint8_t) ((i * 7 + i / 128) % 128));

    message.push_back (0xf7);
    ASSERT_EQ (message.size(), 65536u);

    const auto file = home.getHome().getChildFile ("sysex.syx");
    ASSERT_TRUE (file.replaceWithData (message.data(), message.size()));

    // The sequencer address of the input, where the program's client is subscribed.
    const auto inputAddress = findDevice (juce::MidiInput::getAvailableDevices(), inputName).identifier.replaceCharacter ('-', ':');

    ASSERT_GE (getInputPoolFailuresOfSubscriber (inputAddress), 0) << "nothing subscribed to " << inputName;

    // The message must arrive whole. Two failures are not the program's, and are allowed in a
    // play that is followed by a whole one: the VirMIDI driver's own garbling (bytes repeated
    // from 32 or 4096 places back, see compareStreams), and the kernel finding the program's
    // input pool full: amidi writes the 64 KiB at memory speed, where a cable takes some twenty
    // seconds, and a starved guest can leave the input thread behind that.
    for (int play = 1;; ++play)
    {
        const auto poolFailuresBefore = getInputPoolFailuresOfSubscriber (inputAddress);

        // Whatever reads the sink's raw side must be able to take the whole message at
        // once: the sequencer hands it over in one piece (see the report in the log).
        RawMidiReader reader ("hw:0,1", 128 * 1024, 3000);
        ASSERT_TRUE (reader.isOpen());

        const auto played = runCommand ({ "amidi", "-p", "hw:0,0", "-s", file.getFullPathName() });
        ASSERT_EQ (played.exitCode, 0) << played.output;

        // The message thread stays free while the reader waits; the forwarding does not need it.
        std::atomic<bool> done { false };
        std::thread waiter ([&] { reader.finish(); done = true; });
        runUntil ([&] { return done.load(); }, 60000);
        waiter.join();

        EXPECT_EQ (reader.overruns, 0u) << "kernel buffer " << reader.actualBufferSize;

        const auto poolFailures = getInputPoolFailuresOfSubscriber (inputAddress) - poolFailuresBefore;
        const auto difference = reader.bytes.size() == message.size()
                                  ? compareStreams (reader.bytes.data(), message.data(), message.size())
                                  : StreamDifference { juce::String ((juce::int64) reader.bytes.size()) + " of "
                                                         + juce::String ((juce::int64) message.size()) + " bytes arrived" };

        if (difference.description.isEmpty())
            break;

        if (poolFailures > 0)
        {
            ASSERT_LT (play, 3) << "the program's input pool was full in every play: " << difference.description;
            std::cout << "play " << play << ": the kernel found the program's input pool full " << poolFailures
                      << " times (" << difference.description << "); played again\n";
            continue;
        }

        ASSERT_TRUE (difference.onlyVirMidiRepeats) << "play " << play << ", the input pool never full: " << difference.description;
        ASSERT_LT (play, 3) << "garbled by the VirMIDI driver in every play: " << difference.description;
        std::cout << "play " << play << " garbled by the VirMIDI driver (" << difference.description << "); played again\n";
    }
}

//==============================================================================
TEST_F (ForwardingTest, RoutingDeletedWhileMessagesArriveForwardsNothingAfterTheClick)
{
    SequencerClient keyboard (uniqueName ("Stream").toStdString(), SequencerClient::Kind::source);
    SequencerClient synth (uniqueName ("Synth").toStdString(), SequencerClient::Kind::sink);
    SequencerClient monitor (uniqueName ("Monitor").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (keyboard.isValid() && synth.isValid() && monitor.isValid());
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name, monitor.name }));
    auto& h = *head;
    route (keyboard.name, synth.name);
    route (keyboard.name, monitor.name);   // stays, and tells when the stream has been handled
    switchOn (h.mainComponent.inputButtons, keyboard.name);
    switchOn (h.mainComponent.outputButtons, synth.name);
    switchOn (h.mainComponent.outputButtons, monitor.name);

    // Message n is a controller message carrying n in its channel and two data bytes.
    const auto encode = [] (int n) -> SequencerClient::Message
    {
        return { (std::uint8_t) (0xb0 | ((n >> 14) & 0x0f)), (std::uint8_t) ((n >> 7) & 0x7f), (std::uint8_t) (n & 0x7f) };
    };
    const auto decode = [] (const SequencerClient::Message& m)
    {
        return ((m[0] & 0x0f) << 14) | (m[1] << 7) | m[2];
    };

    std::atomic<int> sent { 0 };
    std::atomic<bool> stop { false }, synthRouted { true };

    // Never more than a few dozen ahead of what the sinks have: a kernel queue that
    // overflows, in front of the program or of a sink held up for a moment in a busy
    // machine, is emptied whole. The synth counts until its row is deleted.
    const auto heardSoFar = [&]
    {
        return (int) (synthRouted ? std::min (monitor.count(), synth.count()) : monitor.count());
    };

    std::thread player ([&]
    {
        for (int n = 0; n < 200000 && ! stop; ++n)
        {
            while (n - heardSoFar() > 48 && ! stop)
                std::this_thread::yield();

            keyboard.send (encode (n));
            sent = n + 1;
        }
    });

    const auto stopPlayer = [&] { stop = true; if (player.joinable()) player.join(); };
    const std::unique_ptr<void, std::function<void (void*)>> stopOnExit ((void*) 1, [&] (void*) { stopPlayer(); });

    ASSERT_TRUE (synth.waitForCount (500));

    auto* row = h.routingsComponent.routings[0];
    ASSERT_EQ (row->outputName, juce::String (synth.name));
    // The click as the button delivers it to its listener, synchronously, so that the
    // moment it returns is known exactly.
    synthRouted = false;
    h.routingsComponent.buttonClicked (&row->deleteButton);
    const auto sentBeforeDeletionReturned = sent.load();
    ASSERT_EQ (h.routingsComponent.routings.size(), 1);

    // Let the stream run on through the remaining row for a while, then stop it.
    ASSERT_TRUE (monitor.waitForCount ((size_t) sentBeforeDeletionReturned + 2000));
    stopPlayer();
    const auto total = sent.load();
    ASSERT_TRUE (monitor.waitForCount ((size_t) total));

    // Anything the program sent to the synth is in its queue before this.
    keyboard.sendTo (synth, { 0x90, 0x7f, 0x7f });
    ASSERT_TRUE (synth.waitFor ([] (const std::vector<SequencerClient::Message>& m)
                                { return ! m.empty() && m.back() == SequencerClient::Message { 0x90, 0x7f, 0x7f }; }));

    // A send to the synth that the program made for the last message, just after its send
    // to the monitor, can still come behind the marker: nothing may follow it.
    runFor (300);
    auto received = synth.received();
    ASSERT_EQ (received.back(), (SequencerClient::Message { 0x90, 0x7f, 0x7f })) << "a message came after the marker";
    received.pop_back();

    // The synth got an unbroken run from the first message, none sent after the click.
    ASSERT_GE (received.size(), 500u);
    EXPECT_LE ((int) received.size(), sentBeforeDeletionReturned);

    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ (decode (received[i]), (int) i) << "message " << i << " of " << received.size();

    const auto monitored = monitor.received();
    ASSERT_EQ ((int) monitored.size(), total);
    EXPECT_EQ (decode (monitored.back()), total - 1);
    EXPECT_EQ (h.routingsComponent.routings.size(), 1);
}

//==============================================================================
// A burst that arrives while the MIDI thread is held up (here by the forwarding lock, as
// a slow moment of the machine would) waits in the kernel for the router, rather than
// being dropped in front of it: the sequencer client's input pool is large enough.

TEST_F (ForwardingTest, BurstArrivingWhileTheMidiThreadIsHeldUpIsForwardedWhole)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    auto& h = *head;
    connect (keyboard.name, synth.name);

    // 450 numbered notes: more than twice what the kernel's default pool of 200 holds, and
    // within the 500 the program's pool is kept to, the most JUCE's reader can always take.
    juce::StringArray burst;

    for (int n = 0; n < 450; ++n)
        burst.add (juce::String::toHexString (0x90 + n / 128 % 8) + " " + juce::String::toHexString (n % 128).paddedLeft ('0', 2) + " 40");

    {
        const juce::ScopedLock heldUp (h.routingsComponent.forwardingLock);
        keyboard.send (burst.joinIntoString (" "));
    }

    EXPECT_EQ (synth.capture (burst.size(), 30.0), burst);
}
