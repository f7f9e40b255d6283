// Device buttons on the real sequencer: what a click on an input or output button does to
// the messages that reach a device.
//
// Absence is checked with a barrier: a later message on a path that does work. The
// program's MIDI thread handles messages in the order they arrive, so once the barrier is
// at the sink, anything sent before it that was going to be forwarded is there too.

#include "HeadFixture.h"

using namespace testing_support;

namespace
{
    /** Waits for `expected.size()` messages, then checks they are exactly these: a
        duplicate or a stray message shows up before the last one or soon after it. */
    void expectReceived (const VirtualMidiDevice& sink, const juce::StringArray& expected)
    {
        EXPECT_EQ (sink.captureSettled (expected.size()), expected) << "at " << sink.name;
    }
}

class DeviceEnablingTest : public HeadFixture
{
protected:
    /** Builds the head with its columns held as drawn, routes the keyboard to the twins'
        name and switches the keyboard on. */
    void routeKeyboardToTwins (const juce::String& keyboard, const juce::String& twinName)
    {
        makeHead();
        canvas().stopTimer();   // no refresh may rebuild the columns during the test

        ASSERT_EQ (buttonIndicesOf (canvas().outputButtons, twinName).size(), 2u);
        route (keyboard, twinName);
        switchOn (canvas().inputButtons, keyboard);
    }
};

TEST_F (DeviceEnablingTest, InputClickedOnOffOnDeliversEachMessageOnce)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    route (keyboard.name, synth.name);
    switchOn (canvas().outputButtons, synth.name);

    // As fast as a user's triple click: no pause between the clicks.
    clickInput (keyboard.name);
    clickInput (keyboard.name);
    clickInput (keyboard.name);

    const auto i = indexOfButton (canvas().inputButtons, keyboard.name);
    ASSERT_TRUE (canvas().inputButtons[i]->getToggleState());

    keyboard.send ("90 3c 01");
    keyboard.send ("90 3c 02");
    keyboard.send ("b0 07 7f");
    expectReceived (synth, { "90 3c 01", "90 3c 02", "b0 07 7f" });
}

TEST_F (DeviceEnablingTest, InputClickedOnOffOnWithPausesDeliversEachMessageOnce)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    route (keyboard.name, synth.name);
    switchOn (canvas().outputButtons, synth.name);

    clickInput (keyboard.name);
    keyboard.send ("90 3c 01");
    EXPECT_EQ (synth.capture (1), juce::StringArray ({ "90 3c 01" }));

    clickInput (keyboard.name);
    runFor (300);
    clickInput (keyboard.name);

    keyboard.send ("90 3c 02");
    keyboard.send ("b0 07 7f");
    expectReceived (synth, { "90 3c 01", "90 3c 02", "b0 07 7f" });
}

TEST_F (DeviceEnablingTest, InputClickedOffForwardsNothingMore)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice pads (uniqueName ("Pads"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name, pads.name }, { synth.name }));
    route (keyboard.name, synth.name);
    route (pads.name, synth.name);
    switchOn (canvas().outputButtons, synth.name);
    switchOn (canvas().inputButtons, pads.name);
    switchOn (canvas().inputButtons, keyboard.name);

    keyboard.send ("90 3c 01");
    EXPECT_EQ (synth.capture (1), juce::StringArray ({ "90 3c 01" }));

    clickInput (keyboard.name);
    keyboard.send ("90 3c 02");
    pads.send ("99 24 40");   // barrier
    expectReceived (synth, { "90 3c 01", "99 24 40" });
}

TEST_F (DeviceEnablingTest, OutputClickedOnOffOnLeavesOneOpenEntry)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name }));
    route (keyboard.name, synth.name);
    switchOn (canvas().inputButtons, keyboard.name);

    // Looked up after each click: a rebuild for another test's device can move the button.
    const auto entries = [&] { return openEntriesFor (canvas(), indexOfButton (canvas().outputButtons, synth.name)); };
    clickOutput (synth.name);
    EXPECT_EQ (entries(), 1);
    clickOutput (synth.name);
    EXPECT_EQ (entries(), 0);
    clickOutput (synth.name);
    EXPECT_EQ (entries(), 1);
    EXPECT_TRUE (canvas().outputButtons[indexOfButton (canvas().outputButtons, synth.name)]->getToggleState());

    keyboard.send ("90 3c 01");
    keyboard.send ("80 3c 00");
    expectReceived (synth, { "90 3c 01", "80 3c 00" });
}

TEST_F (DeviceEnablingTest, OutputClickedOffSendsNothingAndRowDoesNotFlash)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice monitor (uniqueName ("Monitor"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name }, { synth.name, monitor.name }));
    route (keyboard.name, synth.name);
    connect (keyboard.name, monitor.name);

    // Synth's button was never on, then on and off again: both leave it closed.
    for (int pass = 0; pass < 2; ++pass)
    {
        keyboard.send ("90 3c 0" + juce::String (pass + 1));
        ASSERT_EQ (monitor.capture (pass + 1).size(), pass + 1);   // barrier

        EXPECT_EQ (synth.captureSettled (0), juce::StringArray()) << "pass " << pass;
        EXPECT_EQ (rowFor (keyboard.name, synth.name)->activityCounter.load(), 0) << "pass " << pass;
        EXPECT_EQ (rowFor (keyboard.name, monitor.name)->activityCounter.load(), 2) << "pass " << pass;

        clickOutput (synth.name);
        clickOutput (synth.name);
        EXPECT_EQ (openEntriesFor (canvas(), indexOfButton (canvas().outputButtons, synth.name)), 0);
    }
}

TEST_F (DeviceEnablingTest, MessageFromInputNoRowNamesIsDropped)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice stray (uniqueName ("Stray"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name, stray.name }, { synth.name }));
    route (keyboard.name, synth.name);
    switchOn (canvas().inputButtons, keyboard.name);
    switchOn (canvas().inputButtons, stray.name);
    switchOn (canvas().outputButtons, synth.name);

    stray.send ("90 40 40");
    keyboard.send ("90 3c 01");   // barrier
    expectReceived (synth, { "90 3c 01" });
}

TEST_F (DeviceEnablingTest, SameNamedDevicesAreOneDevice)
{
    const auto twinName = uniqueName ("Twin");
    const auto padName = uniqueName ("Pad");
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice twinA (twinName, VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice twinB (twinName, VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice padA (padName, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice padB (padName, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keyboard.name));
    ASSERT_TRUE (runUntil ([&] { return devicesNamed (DeviceNames::outputs(), twinName) == 2; }, 10000));
    ASSERT_TRUE (runUntil ([&] { return devicesNamed (DeviceNames::inputs(), padName) == 2; }, 10000));
    ASSERT_TRUE (makeHeadOnceListed ({}, { synth.name }));
    canvas().stopTimer();   // the twins' entries are counted at their buttons as clicked

    // Two buttons each; a routing from one twin blocks a routing from the other.
    const auto twinButtons = buttonIndicesOf (canvas().outputButtons, twinName);
    const auto padButtons = buttonIndicesOf (canvas().inputButtons, padName);

    ASSERT_EQ (twinButtons.size(), 2u);
    ASSERT_EQ (padButtons.size(), 2u);

    const auto keyboardIndex = indexOfButton (canvas().inputButtons, keyboard.name);
    const auto synthIndex = indexOfButton (canvas().outputButtons, synth.name);
    canvas().addRouting (keyboardIndex, twinButtons[0], -1, -1, -1);
    canvas().addRouting (keyboardIndex, twinButtons[1], -1, -1, -1);
    canvas().addRouting (padButtons[1], synthIndex, -1, -1, -1);
    canvas().addRouting (padButtons[0], synthIndex, -1, -1, -1);
    EXPECT_EQ (rows().size(), 2);

    switchOn (canvas().inputButtons, keyboard.name);
    click (canvas().inputButtons, padName, 0);
    click (canvas().inputButtons, padName, 1);
    click (canvas().outputButtons, twinName, 0);
    click (canvas().outputButtons, twinName, 1);
    switchOn (canvas().outputButtons, synth.name);
    EXPECT_EQ (openEntriesFor (canvas(), twinButtons[0]), 1);
    EXPECT_EQ (openEntriesFor (canvas(), twinButtons[1]), 1);

    // The one row names both twins: each gets the note once.
    keyboard.send ("90 3c 01");
    expectReceived (twinA, { "90 3c 01" });
    expectReceived (twinB, { "90 3c 01" });

    // Both pads feed the synth through the one row.
    padA.send ("99 24 01");
    EXPECT_EQ (synth.capture (1), juce::StringArray ({ "99 24 01" }));
    padB.send ("99 24 02");
    expectReceived (synth, { "99 24 01", "99 24 02" });

    // Closing one twin's button closes its own entry only.
    click (canvas().outputButtons, twinName, 0);
    EXPECT_EQ (openEntriesFor (canvas(), twinButtons[0]), 0);
    EXPECT_EQ (openEntriesFor (canvas(), twinButtons[1]), 1);
}

TEST_F (DeviceEnablingTest, TwinShownOnByARedrawSwitchedOffLeavesTheOpenTwinOpen)
{
    // A button shows on when an output of its name is open, so after a redraw both twins'
    // buttons are on while one twin is open. Switching the other one's off closes nothing.
    const auto twinName = uniqueName ("Twin");
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice twinA (twinName, VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice twinB (twinName, VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keyboard.name));
    ASSERT_TRUE (runUntil ([&] { return devicesNamed (DeviceNames::outputs(), twinName) == 2; }, 10000));
    ASSERT_NO_FATAL_FAILURE (routeKeyboardToTwins (keyboard.name, twinName));
    const auto twinButtons = [&] { return buttonIndicesOf (canvas().outputButtons, twinName); };
    click (canvas().outputButtons, twinName, 0);
    ASSERT_EQ (canvas().openOutputs.size(), 1);

    canvas().resized();
    ASSERT_EQ (twinButtons().size(), 2u);
    ASSERT_TRUE (canvas().outputButtons[twinButtons()[1]]->getToggleState());

    click (canvas().outputButtons, twinName, 1);
    EXPECT_EQ (canvas().openOutputs.size(), 1);
    EXPECT_EQ (openEntriesFor (canvas(), twinButtons()[0]), 1);

    keyboard.send ("90 3c 02");
    // The note reaches the twin that stayed open, and only that one.
    ASSERT_EQ (canvas().openOutputs.size(), 1);
    const auto aIsOpen = canvas().openOutputs[0]->identifier == twinA.juceIdentifier();
    ASSERT_TRUE (aIsOpen || canvas().openOutputs[0]->identifier == twinB.juceIdentifier()) << canvas().openOutputs[0]->identifier;
    expectReceived (aIsOpen ? twinA : twinB, { "90 3c 02" });
    expectReceived (aIsOpen ? twinB : twinA, {});
}

TEST_F (DeviceEnablingTest, ClicksOnButtonsOfVanishedDevicesTouchNothing)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice goneIn (uniqueName ("GoneIn"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice goneOut (uniqueName ("GoneOut"), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice goneOpen (uniqueName ("GoneOpen"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (makeHeadOnceListed ({ keyboard.name, goneIn.name }, { synth.name, goneOut.name, goneOpen.name }));
    canvas().stopTimer();   // no refresh may rebuild the columns during this test

    connect (keyboard.name, synth.name);
    switchOn (canvas().outputButtons, goneOpen.name);
    ASSERT_EQ (canvas().openOutputs.size(), 2);

    goneIn.remove();
    goneOut.remove();
    goneOpen.remove();
    ASSERT_TRUE (waitForInput (goneIn.name, false));
    ASSERT_TRUE (waitForOutput (goneOut.name, false));
    ASSERT_TRUE (waitForOutput (goneOpen.name, false));

    // The columns still show the vanished devices; every click on them, on and off.
    for (int pass = 0; pass < 2; ++pass)
    {
        clickInput (goneIn.name);
        clickOutput (goneOut.name);
    }

    clickInput (goneIn.name);
    clickOutput (goneOut.name);
    clickOutput (goneOpen.name);

    for (auto* entry : canvas().openOutputs)
        EXPECT_NE (entry->output, nullptr) << "entry for button " << entry->index;

    EXPECT_EQ (openEntriesFor (canvas(), indexOfButton (canvas().outputButtons, goneOut.name)), 0);
    EXPECT_EQ (openEntriesFor (canvas(), indexOfButton (canvas().outputButtons, goneOpen.name)), 0);
    EXPECT_EQ (openEntriesFor (canvas(), indexOfButton (canvas().outputButtons, synth.name)), 1);

    // A callback registered with an empty identifier would hear the keyboard a second time.
    keyboard.send ("90 3c 01");
    keyboard.send ("90 3c 02");
    expectReceived (synth, { "90 3c 01", "90 3c 02" });

    // And the rebuild that follows carries on normally.
    ASSERT_TRUE (runUntil ([&]
    {
        canvas().refreshMidi();
        return indexOfButton (canvas().inputButtons, goneIn.name) < 0;
    }));
    keyboard.send ("90 3c 03");
    expectReceived (synth, { "90 3c 01", "90 3c 02", "90 3c 03" });
}

// A device that goes moves the buttons after it away from their places in a fresh device
// list until the columns are redrawn; a click on one of them still acts on its own device.
TEST_F (DeviceEnablingTest, ClicksAfterAnEarlierDeviceVanishedActOnTheirOwnDevice)
{
    // Which of two devices comes first in the lists depends on the client numbers the
    // sequencer hands out, so the earlier one of each pair is the one that goes.
    juce::OwnedArray<VirtualMidiDevice> sources, sinks;

    for (int k = 0; k < 2; ++k)
    {
        sources.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Keys"), VirtualMidiDevice::Kind::source));
        sinks.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink));
        ASSERT_TRUE (waitForInput (sources.getLast()->name));
        ASSERT_TRUE (waitForOutput (sinks.getLast()->name));
    }

    makeHead();
    canvas().stopTimer();   // the columns keep showing the vanished devices

    const auto earlier = [] (const juce::OwnedArray<juce::TextButton>& buttons, juce::OwnedArray<VirtualMidiDevice>& pair)
    {
        return indexOfButton (buttons, pair[0]->name) < indexOfButton (buttons, pair[1]->name) ? 0 : 1;
    };

    const auto goneIn = earlier (canvas().inputButtons, sources);
    const auto goneOut = earlier (canvas().outputButtons, sinks);
    auto& keyboard = *sources[1 - goneIn];
    auto& synth = *sinks[1 - goneOut];
    route (keyboard.name, synth.name);

    sources[goneIn]->remove();
    sinks[goneOut]->remove();
    ASSERT_TRUE (waitForInput (sources[goneIn]->name, false));
    ASSERT_TRUE (waitForOutput (sinks[goneOut]->name, false));

    switchOn (canvas().inputButtons, keyboard.name);
    switchOn (canvas().outputButtons, synth.name);
    ASSERT_EQ (canvas().openOutputs.size(), 1);
    EXPECT_EQ (canvas().openOutputs[0]->output->getName(), synth.name);

    keyboard.send ("90 3c 01");
    expectReceived (synth, { "90 3c 01" });

    clickOutput (synth.name);
    EXPECT_TRUE (canvas().openOutputs.isEmpty());
}

// A device that goes moves the buttons after it; once the column is redrawn (a resize of
// the window does it), a click on a button still closes the output opened for that
// button's device, also where another device shares its name.
TEST_F (DeviceEnablingTest, RedrawnColumnKeepsEachOpenOutputAtItsOwnButton)
{
    const auto twinName = uniqueName ("Twin");
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    ASSERT_TRUE (waitForInput (keyboard.name));

    // The device that goes must come before both twins in the list, and twin A before B;
    // the list follows the client numbers the sequencer hands out, and other tests
    // plugging devices meanwhile can hand out lower ones, so the three are plugged again
    // until they line up.
    const auto positionOf = [] (const VirtualMidiDevice& device)
    {
        const auto devices = DeviceNames::outputs();

        for (int i = 0; i < devices.size(); ++i)
            if (devices[i].identifier == device.address.replaceCharacter (':', '-'))
                return i;

        return -1;
    };

    std::unique_ptr<VirtualMidiDevice> gone, twinA, twinB;

    for (int attempt = 0;; ++attempt)
    {
        twinB.reset();
        twinA.reset();
        gone = std::make_unique<VirtualMidiDevice> (uniqueName ("Gone"), VirtualMidiDevice::Kind::sink);
        twinA = std::make_unique<VirtualMidiDevice> (twinName, VirtualMidiDevice::Kind::sink);
        twinB = std::make_unique<VirtualMidiDevice> (twinName, VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (runUntil ([&] { return positionOf (*gone) >= 0 && positionOf (*twinA) >= 0 && positionOf (*twinB) >= 0; }, 10000));

        if (positionOf (*gone) < positionOf (*twinA) && positionOf (*twinA) < positionOf (*twinB))
            break;

        ASSERT_LT (attempt, 5) << "the sequencer never listed the devices in the order plugged";
    }

    ASSERT_NO_FATAL_FAILURE (routeKeyboardToTwins (keyboard.name, twinName));
    const auto twinButtons = [&] { return buttonIndicesOf (canvas().outputButtons, twinName); };
    click (canvas().outputButtons, twinName, 0);
    click (canvas().outputButtons, twinName, 1);
    ASSERT_EQ (canvas().openOutputs.size(), 2);

    // Both twins move up (devices of tests running beside this one may move them again),
    // and so do their entries.
    gone->remove();
    ASSERT_TRUE (waitForOutput (gone->name, false));
    canvas().resized();
    ASSERT_EQ (twinButtons().size(), 2u);

    for (const auto index : twinButtons())
    {
        EXPECT_TRUE (canvas().outputButtons[index]->getToggleState()) << "button " << index;
        EXPECT_EQ (openEntriesFor (canvas(), index), 1) << "button " << index;
    }

    // The later twin's button switched off: the later twin hears nothing more, the earlier
    // one goes on hearing the keyboard.
    click (canvas().outputButtons, twinName, 1);
    ASSERT_EQ (canvas().openOutputs.size(), 1);

    keyboard.send ("90 3c 01");
    expectReceived (*twinA, { "90 3c 01" });
    EXPECT_EQ (twinB->captureSettled (0), juce::StringArray()) << "the twin switched off still hears the keyboard";
}
