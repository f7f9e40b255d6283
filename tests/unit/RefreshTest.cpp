#include "DeviceCheckFixture.h"
#include "SequencerClient.h"
#include "ViewChecks.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

using namespace testing_support;

namespace
{
    juce::StringArray refreshMarkers (const juce::StringArray& lines)
    {
        juce::StringArray markers;

        for (const auto& line : lines)
            if (line.startsWith ("func14"))
                markers.add (line);

        return markers;
    }

    juce::StringArray withPrefix (const juce::StringArray& lines, const juce::String& prefix)
    {
        juce::StringArray found;

        for (const auto& line : lines)
            if (line.startsWith (prefix))
                found.add (line.substring (prefix.length()));

        return found;
    }

    juce::StringArray asLoggedArray (const std::vector<juce::String>& names)
    {
        juce::StringArray array;

        for (const auto& name : names)
            array.add (DeviceNames::asLogged (name));

        return array;
    }

    const juce::StringArray quietMarkers { "func1401", "func1402", "func1403", "func1404", "func1405", "func1412" };
    const juce::StringArray rebuildMarkers { "func1401", "func1402", "func1403", "func1404", "func1405", "func1406",
                                             "func1407", "func1408", "func1409", "func1410", "func1411", "func1412" };
}

class RefreshTest : public DeviceCheckFixture
{
protected:
    /** A keyboard and a synth of their own, the program started over them, and the two
        routed and switched on. */
    ::testing::AssertionResult startWithRoutedPair (std::unique_ptr<VirtualMidiDevice>& keys,
                                                    std::unique_ptr<VirtualMidiDevice>& synth)
    {
        keys = std::make_unique<VirtualMidiDevice> (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        synth = std::make_unique<VirtualMidiDevice> (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);

        if (! (waitForInput (keys->name) && waitForOutput (synth->name)))
            return ::testing::AssertionFailure() << "the devices were not listed";

        start();

        if (! routeAndSwitchOn (keys->name, synth->name))
            return ::testing::AssertionFailure() << "the routing was not made and switched on";

        return ::testing::AssertionSuccess();
    }

    /** Whether a round whose check found another test's device come or gone is to be played
        again: such a check leaves a device that came back under another number to the
        rebuild, which opens it whether the restart was seen or not. With the suite's other
        tests plugging devices all the time, every round can meet one; the last is then
        taken as it is, and only the rebuild's outcome is checked. */
    static bool playAgain (bool disturbed, int round)
    {
        constexpr int rounds = 6;

        if (disturbed && round == rounds - 1)
            std::printf ("every round met another test's device: the rebuild's outcome alone is checked\n");

        return disturbed && round < rounds - 1;
    }

    /** Ends the device's client and starts it again under the same name. With
        `anotherNumber`, a short-lived client of the test's own takes the old client number
        meanwhile, as any program that looks at the sequencer can. */
    static ::testing::AssertionResult restart (std::unique_ptr<VirtualMidiDevice>& device, VirtualMidiDevice::Kind kind,
                                               bool anotherNumber)
    {
        const auto isListed = [kind] (const juce::String& name, bool present)
        {
            return kind == VirtualMidiDevice::Kind::source ? waitForInput (name, present) : waitForOutput (name, present);
        };

        const auto name = device->name;
        device.reset();
        auto squatter = anotherNumber ? std::make_unique<VirtualMidiDevice> (uniqueName ("Squatter"), kind) : nullptr;
        device = std::make_unique<VirtualMidiDevice> (name, kind);

        if (! isListed (name, true))
            return ::testing::AssertionFailure() << name << " did not come back";

        if (squatter != nullptr)
        {
            const auto squatterName = squatter->name;
            squatter.reset();

            if (! isListed (squatterName, false))
                return ::testing::AssertionFailure() << squatterName << " did not go";
        }

        return ::testing::AssertionSuccess();
    }
};

TEST_F (RefreshTest, QuietTickWritesExactlySixMarkers)
{
    auto& canvas = start();
    settle();

    juce::StringArray lines;

    // A tick during which another test's device came or went is not a quiet one.
    for (int i = 0; i < 10; ++i)
    {
        lines = tick();

        if (! canvas.rebuildPending)
            break;

        settle();
    }

    EXPECT_EQ (lines, quietMarkers);
    EXPECT_EQ (canvas.stableTicks, 0);
    EXPECT_FALSE (canvas.rebuildPending);
}

TEST_F (RefreshTest, PluggedDeviceIsLoggedCountedAndGetsAButtonWhileTheSetupComesBack)
{
    VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice drums (uniqueName ("Drums"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name));
    ASSERT_TRUE (waitForOutput (synth.name) && waitForOutput (drums.name));

    auto& canvas = start();
    canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);
    canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, drums.name), 40, 50, 60);
    canvas.inputButtons[indexOfButton (canvas.inputButtons, keys.name)]->triggerClick();
    canvas.outputButtons[indexOfButton (canvas.outputButtons, synth.name)]->triggerClick();
    canvas.outputButtons[indexOfButton (canvas.outputButtons, drums.name)]->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 2; }, 5000));
    settle();

    VirtualMidiDevice added (uniqueName ("Added"), VirtualMidiDevice::Kind::both);
    ASSERT_TRUE (waitForInput (added.name) && waitForOutput (added.name));

    // The tick that sees the change logs every device, not only the new one.
    const auto seen = tick();
    EXPECT_EQ (refreshMarkers (seen), quietMarkers);
    EXPECT_EQ (withPrefix (seen, "Update in "), asLoggedArray (canvas.inputNames));
    EXPECT_EQ (withPrefix (seen, "Update out "), asLoggedArray (canvas.outputNames));
    EXPECT_TRUE (withPrefix (seen, "Update in ").contains (added.name));
    EXPECT_TRUE (withPrefix (seen, "Update out ").contains (added.name));
    EXPECT_TRUE (withPrefix (seen, "Update in ").contains (keys.name));
    EXPECT_TRUE (withPrefix (seen, "Update out ").contains (synth.name));
    EXPECT_TRUE (canvas.rebuildPending);
    EXPECT_EQ (canvas.stableTicks, 1);

    // Until the rebuild the buttons still show the old devices.
    EXPECT_EQ (indexOfButton (canvas.inputButtons, added.name), -1);

    // The next tick that sees the same lists rebuilds; one that sees another test's device
    // come or go starts the count again.
    juce::StringArray rebuilt;

    for (int i = 0; i < 10 && ! rebuilt.contains ("func1406"); ++i)
    {
        rebuilt = tick();
        ASSERT_TRUE (rebuilt.contains ("func1406") || ! withPrefix (rebuilt, "Update in ").isEmpty())
            << "a second tick with the lists unchanged did not rebuild";
    }

    EXPECT_EQ (refreshMarkers (rebuilt), rebuildMarkers);
    EXPECT_FALSE (canvas.rebuildPending);
    EXPECT_EQ (canvas.stableTicks, 0);

    const auto state = CanvasState::of (*head);
    EXPECT_EQ (state.rows, (std::vector<CanvasState::Row> { { keys.name, synth.name, 10, 20, 30 },
                                                            { keys.name, drums.name, 40, 50, 60 } }));
    EXPECT_EQ (canvas.routingLines.size(), 2u);
    EXPECT_EQ (state.onInputs, juce::StringArray (keys.name));
    EXPECT_EQ (state.enabledInputs, juce::StringArray (keys.name));
    EXPECT_EQ (state.onOutputs.size(), 2);
    EXPECT_TRUE (state.onOutputs.contains (synth.name) && state.onOutputs.contains (drums.name));

    const auto newButton = indexOfButton (canvas.inputButtons, added.name);
    ASSERT_GE (newButton, 0);
    EXPECT_FALSE (canvas.inputButtons[newButton]->getToggleState());
    ASSERT_GE (indexOfButton (canvas.outputButtons, added.name), 0);
    EXPECT_FALSE (canvas.outputButtons[indexOfButton (canvas.outputButtons, added.name)]->getToggleState());

    // Each open output once, with the index of its new button.
    EXPECT_EQ (state.openOutputs.size(), 2u);

    for (const auto* name : { &synth.name, &drums.name })
    {
        int count = 0;

        for (const auto& entry : state.openOutputs)
        {
            if (entry.name == *name)
            {
                ++count;
                EXPECT_EQ (entry.index, indexOfButton (canvas.outputButtons, *name)) << *name;
            }
        }

        EXPECT_EQ (count, 1) << *name;
    }

    // The line ends follow the new columns.
    EXPECT_EQ (canvas.routingLines[0][1], 45 + 70 * indexOfButton (canvas.inputButtons, keys.name));
    EXPECT_EQ (canvas.routingLines[0][3], 45 + 70 * indexOfButton (canvas.outputButtons, synth.name));
    EXPECT_EQ (canvas.routingLines[1][3], 45 + 70 * indexOfButton (canvas.outputButtons, drums.name));

    // A message still goes through, once to each output.
    keys.send ("90 40 7f");
    EXPECT_EQ (synth.capture (1), juce::StringArray ("90 40 7f"));
    EXPECT_EQ (drums.capture (1), juce::StringArray ("90 40 7f"));
    runFor (300);
    EXPECT_EQ (synth.capture (2, 0.5), juce::StringArray ("90 40 7f"));
    EXPECT_EQ (drums.capture (2, 0.5), juce::StringArray ("90 40 7f"));
}

// The rebuild lays the head out again: the canvas keeps the width its viewport gives it,
// and the output column stays along its right edge, with routings or without.
TEST_F (RefreshTest, ARebuildKeepsTheOutputColumnAlongTheCanvasRightEdge)
{
    for (const auto routed : { false, true })
    {
        SCOPED_TRACE (routed ? "one routing" : "no routing");
        VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth.name));

        auto& canvas = start();

        if (routed)
            canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);

        VirtualMidiDevice added (uniqueName ("Added"), VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForOutput (added.name));
        tickUntilRebuilt();
        settle();

        ASSERT_GE (indexOfButton (canvas.outputButtons, added.name), 0);
        EXPECT_EQ (canvas.getWidth(), head->getWidth() - 377);

        for (int i = 0; i < canvas.outputButtons.size(); ++i)
        {
            EXPECT_EQ (canvas.outputButtons[i]->getX(), canvas.getWidth() - 175) << i;
            EXPECT_EQ (canvas.outputPointX[(size_t) i], canvas.getWidth() - 200) << i;
        }

        head.reset();
    }
}

TEST_F (RefreshTest, AFurtherChangeRestartsTheCount)
{
    auto& canvas = start();
    settle();

    VirtualMidiDevice first (uniqueName ("First"), VirtualMidiDevice::Kind::source);
    ASSERT_TRUE (waitForInput (first.name));
    tick();
    EXPECT_TRUE (canvas.rebuildPending);
    EXPECT_EQ (canvas.stableTicks, 1);

    VirtualMidiDevice second (uniqueName ("Second"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForOutput (second.name));
    const auto lines = tick();
    EXPECT_FALSE (lines.contains ("func1406"));
    EXPECT_TRUE (withPrefix (lines, "Update out ").contains (second.name));
    EXPECT_TRUE (canvas.rebuildPending);
    EXPECT_EQ (canvas.stableTicks, 1);

    tickUntilRebuilt();
    EXPECT_GE (indexOfButton (canvas.inputButtons, first.name), 0);
    EXPECT_GE (indexOfButton (canvas.outputButtons, second.name), 0);
}

// The kernel gives a new client the lowest free number, so two devices unplugged and
// plugged back in the other order swap places in the list, which keeps its names. A
// button's device is the one at its place, so that is a change like any other.
TEST_F (RefreshTest, TheSameDevicesInAnotherOrderAreDrawnAgain)
{
    std::map<juce::String, std::unique_ptr<VirtualMidiDevice>> sources;

    for (const auto* stem : { "First", "Second" })
    {
        auto device = std::make_unique<VirtualMidiDevice> (uniqueName (stem), VirtualMidiDevice::Kind::source);
        ASSERT_TRUE (waitForInput (device->name));
        sources[device->name] = std::move (device);
    }

    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForOutput (synth.name));

    // The test's two sources in the order of a list of names.
    const auto ours = [&] (const juce::StringArray& names)
    {
        juce::StringArray found;

        for (const auto& name : names)
            if (sources.count (name) != 0)
                found.add (name);

        return found;
    };

    const auto listed = [&] { return ours (namesOf (DeviceNames::inputs())); };

    auto& canvas = start();
    const auto drawn = ours (namesOf (canvas.inputNames));
    ASSERT_EQ (drawn.size(), 2);
    const auto routed = drawn[0];
    ASSERT_TRUE (routeAndSwitchOn (routed, synth.name));

    // Plugged back in the other order until the list shows them so: another test's device
    // can take a freed number meanwhile.
    const juce::StringArray reversed { drawn[1], drawn[0] };

    for (int attempt = 0; listed() != reversed; ++attempt)
    {
        ASSERT_LT (attempt, 5) << "the sequencer never listed them the other way round: " << listed().joinIntoString (", ");

        for (const auto& name : drawn)
        {
            sources[name].reset();
            ASSERT_TRUE (waitForInput (name, false));
        }

        for (const auto& name : reversed)
        {
            sources[name] = std::make_unique<VirtualMidiDevice> (name, VirtualMidiDevice::Kind::source);
            ASSERT_TRUE (waitForInput (name));
        }
    }

    const auto seen = tick();
    EXPECT_TRUE (canvas.rebuildPending) << "the new order was not seen as a change";
    EXPECT_EQ (ours (withPrefix (seen, "Update in ")), reversed);
    tickUntilRebuilt();

    // Each button shows the device at its place; the routing and the on state go with the
    // device, and its line starts at the device's new point.
    const auto drawnAgain = ours (namesOf (canvas.inputNames));
    EXPECT_EQ (drawnAgain, reversed);
    const auto routedIndex = indexOfButton (canvas.inputButtons, routed);
    ASSERT_GE (routedIndex, 0);
    EXPECT_EQ (canvas.inputNames[(size_t) routedIndex], routed);
    const auto state = CanvasState::of (*head);
    EXPECT_EQ (state.rows, (std::vector<CanvasState::Row> { { routed, synth.name, 10, 20, 30 } }));
    EXPECT_EQ (state.onInputs, juce::StringArray (routed));
    EXPECT_EQ (state.enabledInputs, juce::StringArray (routed));
    ASSERT_EQ (canvas.routingLines.size(), 1u);
    EXPECT_EQ (canvas.routingLines[0][1], 45 + 70 * routedIndex);

    // Only the routed device is heard; the other one's note comes first and is not.
    sources[reversed[0]]->send ("90 3d 02");
    sources[routed]->send ("90 3c 01");
    EXPECT_EQ (synth.captureSettled (1), juce::StringArray ("90 3c 01"));
}

TEST_F (RefreshTest, ARebuildLeavesBothColumnsWhereTheUserScrolledThem)
{
    auto& canvas = start();
    head->setSize (950, 300);

    // Twelve rows between the machine's own devices: more than the list shows.
    ASSERT_GE (canvas.inputButtons.size(), 3);
    ASSERT_GE (canvas.outputButtons.size(), 4);

    for (int k = 0; k < 12; ++k)
        canvas.addRouting (k / 4, k % 4, 20 * k, 250 - 20 * k, 100);

    ASSERT_EQ (head->routingsComponent.routings.size(), 12);
    ASSERT_GT (canvas.getHeight(), head->mainViewport.getHeight());
    head->routingsViewport.setViewPosition (0, RoutingsComponent::rowBounds (5).getY());
    head->mainViewport.setViewPosition (0, 70);

    // Any device that comes or goes rebuilds the canvas and the list.
    VirtualMidiDevice bystander (uniqueName ("Bystander"), VirtualMidiDevice::Kind::both);
    ASSERT_TRUE (waitForInput (bystander.name) && waitForOutput (bystander.name));
    tickUntilRebuilt();
    ASSERT_EQ (head->routingsComponent.routings.size(), 12);

    EXPECT_EQ (head->routingsViewport.getViewPositionY(), RoutingsComponent::rowBounds (5).getY());
    EXPECT_EQ (head->mainViewport.getViewPositionY(), 70);

    // The list's top shows the sixth row's bar, as before the rebuild.
    const auto image = snapshotOf (*head);
    EXPECT_TRUE (pixelIs (image, head->getWidth() - 377 + 100, 10, juce::Colour (100, 150, 100)));
}

// A resize redraws the output column from the device list of that moment. An output gone
// only for that moment, or there only then, must not leave the column drawn without it, or
// with it, once the list is back as it was.
TEST_F (RefreshTest, AnOutputGoneOrThereOnlyWhileTheWindowIsResizedIsDrawnAsListedAtTheNextCheck)
{
    for (const auto presentAtStart : { true, false })
    {
        SCOPED_TRACE (presentAtStart ? "gone during the resize" : "there during the resize");

        // A device of another test plugged or unplugged meanwhile also makes the check
        // rebuild; such a round shows nothing of the resize and is played again.
        for (int round = 0;; ++round)
        {
            const auto name = uniqueName ("Flapper");
            VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
            ASSERT_TRUE (waitForOutput (synth.name));
            auto flapper = presentAtStart ? std::make_unique<VirtualMidiDevice> (name, VirtualMidiDevice::Kind::sink) : nullptr;
            ASSERT_TRUE (waitForOutput (name, presentAtStart));

            auto& canvas = start();
            ASSERT_EQ (indexOfButton (canvas.outputButtons, name) >= 0, presentAtStart);

            const auto flip = [&]
            {
                flapper = flapper == nullptr ? std::make_unique<VirtualMidiDevice> (name, VirtualMidiDevice::Kind::sink) : nullptr;
                return waitForOutput (name, flapper != nullptr);
            };

            ASSERT_TRUE (flip());
            head->setSize (head->getWidth() + 40, head->getHeight());
            ASSERT_EQ (indexOfButton (canvas.outputButtons, name) >= 0, ! presentAtStart) << "the resize drew the list of its moment";
            ASSERT_TRUE (flip());

            const auto sorted = [] (juce::StringArray names) { names.sort (false); return names; };
            const auto listedBefore = sorted (asLoggedArray (canvas.inputNames)).joinIntoString ("|") + "//"
                                    + sorted (asLoggedArray (canvas.outputNames)).joinIntoString ("|");
            const auto lines = tick();
            const auto listedNow = sorted (withPrefix (lines, "Update in ")).joinIntoString ("|") + "//"
                                 + sorted (withPrefix (lines, "Update out ")).joinIntoString ("|");

            if (canvas.rebuildPending && listedNow != listedBefore && round < 4)
            {
                head.reset();
                continue;
            }

            EXPECT_TRUE (canvas.rebuildPending) << "the column drawn from another list was not seen";
            settle();

            EXPECT_EQ (indexOfButton (canvas.outputButtons, name) >= 0, presentAtStart);
            EXPECT_EQ (prefixed ({}, canvas.outputButtons), namesOf (canvas.outputNames));
            const auto synthIndex = indexOfButton (canvas.outputButtons, synth.name);
            ASSERT_GE (synthIndex, 0);
            EXPECT_EQ (canvas.outputPointY[(size_t) synthIndex], 35 + 70 * synthIndex);

            head.reset();
            break;
        }
    }
}

// A resize can find an output's device gone for a moment (while its program restarts,
// say) and draw the column without its button. The output stays open meanwhile, and stays
// on once the device is back: the device check alone would not have seen it gone.
TEST_F (RefreshTest, AnOnOutputGoneOnlyWhileTheWindowIsResizedStaysOnAndIsSavedOn)
{
    for (const auto anotherNumber : { false, true })
    {
        SCOPED_TRACE (anotherNumber ? "back under another number" : "back under its number");
        VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        auto synth = std::make_unique<VirtualMidiDevice> (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth->name));

        auto& canvas = start();
        ASSERT_TRUE (routeAndSwitchOn (keys.name, synth->name));

        const auto name = synth->name;
        synth.reset();
        ASSERT_TRUE (waitForOutput (name, false));
        head->setSize (head->getWidth() + 40, head->getHeight());
        ASSERT_LT (indexOfButton (canvas.outputButtons, name), 0) << "the resize drew the list of its moment";

        auto squatter = anotherNumber ? std::make_unique<VirtualMidiDevice> (uniqueName ("Squatter"), VirtualMidiDevice::Kind::sink) : nullptr;
        synth = std::make_unique<VirtualMidiDevice> (name, VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForOutput (name));

        if (squatter != nullptr)
        {
            const auto squatterName = squatter->name;
            squatter.reset();
            ASSERT_TRUE (waitForOutput (squatterName, false));
        }

        tick();
        settle();

        const auto state = CanvasState::of (*head);
        EXPECT_EQ (state.onOutputs, juce::StringArray (name));
        EXPECT_EQ (state.openOutputs, (std::vector<CanvasState::OpenOutput> { { name, indexOfButton (canvas.outputButtons, name) } }));
        keys.send ("90 40 7f");
        EXPECT_EQ (synth->capture (1, 5.0), juce::StringArray ("90 40 7f"));

        head.reset();
        EXPECT_TRUE (home.getAutosaveFile().loadFileAsString().contains ("<Output name=\"" + name + "\"/>"))
            << home.getAutosaveFile().loadFileAsString();
    }
}

TEST_F (RefreshTest, UnpluggedDeviceLosesItsRoutingsAndOnStateForGood)
{
    VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::both);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::both);
    ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth.name));
    ASSERT_TRUE (waitForInput (synth.name) && waitForOutput (keys.name));

    auto& canvas = start();
    canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);
    canvas.addRouting (indexOfButton (canvas.inputButtons, synth.name), indexOfButton (canvas.outputButtons, keys.name), 40, 50, 60);
    canvas.inputButtons[indexOfButton (canvas.inputButtons, synth.name)]->triggerClick();
    canvas.outputButtons[indexOfButton (canvas.outputButtons, synth.name)]->triggerClick();
    canvas.outputButtons[indexOfButton (canvas.outputButtons, keys.name)]->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 2; }, 5000));
    settle();

    synth.remove();
    ASSERT_TRUE (waitForInput (synth.name, false) && waitForOutput (synth.name, false));
    tickUntilRebuilt();

    const auto gone = CanvasState::of (*head);
    EXPECT_TRUE (gone.rows.empty());
    EXPECT_TRUE (canvas.routingLines.empty());
    EXPECT_TRUE (gone.onInputs.isEmpty());
    EXPECT_EQ (gone.onOutputs, juce::StringArray (keys.name));
    EXPECT_EQ (gone.openOutputs, (std::vector<CanvasState::OpenOutput> { { keys.name, indexOfButton (canvas.outputButtons, keys.name) } }));

    VirtualMidiDevice back (synth.name, VirtualMidiDevice::Kind::both);
    ASSERT_TRUE (waitForInput (back.name) && waitForOutput (back.name));
    tickUntilRebuilt();

    const auto returned = CanvasState::of (*head);
    EXPECT_TRUE (returned.rows.empty());
    EXPECT_TRUE (returned.onInputs.isEmpty());
    EXPECT_EQ (returned.onOutputs, juce::StringArray (keys.name));
    EXPECT_EQ (returned.openOutputs.size(), 1u);
    const auto backIn = indexOfButton (canvas.inputButtons, back.name);
    ASSERT_GE (backIn, 0);
    EXPECT_FALSE (canvas.inputButtons[backIn]->getToggleState());
    EXPECT_FALSE (canvas.outputButtons[indexOfButton (canvas.outputButtons, back.name)]->getToggleState());
}

TEST_F (RefreshTest, InputThatWasOnWorksAgainWhenReplugged)
{
    VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth.name));

    auto& canvas = start();
    auto* keysButton = canvas.inputButtons[indexOfButton (canvas.inputButtons, keys.name)];
    auto* synthButton = canvas.outputButtons[indexOfButton (canvas.outputButtons, synth.name)];
    keysButton->triggerClick();
    synthButton->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return keysButton->getToggleState() && canvas.openOutputs.size() == 1; }, 5000));
    settle();

    keys.remove();
    ASSERT_TRUE (waitForInput (keys.name, false));
    tickUntilRebuilt();

    VirtualMidiDevice back (keys.name, VirtualMidiDevice::Kind::source);
    ASSERT_TRUE (waitForInput (back.name));
    tickUntilRebuilt();

    const auto in = indexOfButton (canvas.inputButtons, back.name);
    ASSERT_GE (in, 0);
    ASSERT_FALSE (canvas.inputButtons[in]->getToggleState());
    canvas.addRouting (in, indexOfButton (canvas.outputButtons, synth.name), 70, 80, 90);

    // Routed while its button is off, it forwards nothing ...
    back.send ("90 41 7f");
    EXPECT_TRUE (synth.capture (1, 1.0).isEmpty());

    // ... and once the user turns it on again, it does.
    canvas.inputButtons[in]->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.inputButtons[in]->getToggleState(); }, 5000));
    back.send ("90 42 7f");
    EXPECT_EQ (synth.capture (1, 5.0), juce::StringArray ("90 42 7f"));
}

TEST_F (RefreshTest, DeviceThatRestartsBetweenTwoChecksPassesMessagesAgainAtTheNextCheck)
{
    // A device program that restarts, or recreates its ports, within a second leaves the
    // device lists as they were, but its connections went with its old client. It comes
    // back under its old client number, or under another when a short-lived client (any
    // program that looks at the sequencer, JUCE's own scans included) took that one
    // meanwhile.
    struct Case { bool inputRestarts, anotherNumber; };

    for (const auto [inputRestarts, anotherNumber] : { Case { true, false }, Case { false, false },
                                                       Case { true, true }, Case { false, true } })
    {
        SCOPED_TRACE (juce::String (inputRestarts ? "the input restarts" : "the output restarts")
                      + (anotherNumber ? " under another number" : ""));

        for (int round = 0;; ++round)
        {
            std::unique_ptr<VirtualMidiDevice> keys, synth;
            ASSERT_TRUE (startWithRoutedPair (keys, synth));
            auto& canvas = head->mainComponent;
            keys->send ("90 40 7f");
            ASSERT_EQ (synth->capture (1, 5.0), juce::StringArray ("90 40 7f"));

            auto& restarting = inputRestarts ? keys : synth;
            const auto name = restarting->name;
            const auto kind = inputRestarts ? VirtualMidiDevice::Kind::source : VirtualMidiDevice::Kind::sink;
            ASSERT_TRUE (restart (restarting, kind, anotherNumber));

            const auto line = (inputRestarts ? "Reconnected in " : "Reconnected out ") + name;
            const auto lines = tick();
            const auto reconnected = lines.contains (line);
            const auto disturbed = ! reconnected && canvas.rebuildPending;

            if (playAgain (disturbed, round))
            {
                head.reset();
                continue;
            }

            settle();

            // The synth that stayed has the first note too.
            const auto expected = inputRestarts ? juce::StringArray ("90 40 7f", "90 41 7f") : juce::StringArray ("90 41 7f");
            keys->send ("90 41 7f");
            EXPECT_EQ (synth->capture (expected.size(), 5.0), expected);
            EXPECT_TRUE (reconnected || disturbed) << lines.joinIntoString ("\n");

            const auto state = CanvasState::of (*head);
            EXPECT_EQ (state.rows.size(), 1u);
            EXPECT_EQ (state.onInputs, juce::StringArray (keys->name));
            EXPECT_EQ (state.onOutputs, juce::StringArray (synth->name));
            EXPECT_EQ (state.enabledInputs, juce::StringArray (keys->name));
            EXPECT_EQ (canvas.openOutputs.size(), 1);

            // Connected again, the devices are left alone.
            EXPECT_FALSE (tick().joinIntoString ("\n").contains ("connect"));
            head.reset();
            break;
        }
    }
}

// Two synths give one name and the user has switched on only one of them, which restarts
// and comes back under another client number: that one is opened again, not the twin the
// user left off.
TEST_F (RefreshTest, OutputTwinThatRestartsUnderAnotherNumberIsOpenedAgainNotTheTwinLeftOff)
{
    for (int round = 0;; ++round)
    {
        // A name of the round's own: one played again must not meet the last round's twins.
        const auto shared = uniqueName ("Twin");
        VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        VirtualMidiDevice other (shared, VirtualMidiDevice::Kind::sink);
        auto chosen = std::make_unique<VirtualMidiDevice> (shared, VirtualMidiDevice::Kind::sink);
        const auto twinsListed = [&shared]
        {
            juce::Array<juce::MidiDeviceInfo> found;

            for (const auto& device : DeviceNames::outputs())
                if (device.name == shared)
                    found.add (device);

            return found;
        };

        ASSERT_TRUE (waitForInput (keys.name));
        ASSERT_TRUE (runUntil ([&] { return twinsListed().size() == 2; }));

        auto& canvas = start();
        const auto chosenIsSecond = twinsListed()[1].identifier == chosen->juceIdentifier();
        int button = -1;

        for (int i = 0, seen = 0; i < canvas.outputButtons.size(); ++i)
            if (canvas.outputButtons[i]->getButtonText() == shared && seen++ == (chosenIsSecond ? 1 : 0))
                button = i;

        ASSERT_GE (button, 0);
        canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), button, 10, 20, 30);
        canvas.inputButtons[indexOfButton (canvas.inputButtons, keys.name)]->triggerClick();
        canvas.outputButtons[button]->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 1 && ! CanvasState::of (*head).enabledInputs.isEmpty(); }, 5000));
        settle();
        keys.send ("90 40 7f");
        ASSERT_EQ (chosen->capture (1, 5.0), juce::StringArray ("90 40 7f")) << "the twin left off has " << other.capture().joinIntoString (", ");

        ASSERT_TRUE (restart (chosen, VirtualMidiDevice::Kind::sink, true));
        const auto lines = tick();
        const auto reconnected = lines.contains ("Reconnected out " + shared);
        // A rebuild, pending or run at this check, switches on every button of the name.
        const auto disturbed = canvas.rebuildPending || lines.contains ("func1406");

        if (playAgain (disturbed, round))
        {
            head.reset();
            continue;
        }

        // Played at once: a rebuild that another test's device makes later switches on every
        // button of the name, and both twins play. One that was pending at the check already
        // has, once it has run.
        if (disturbed)
            settle();

        keys.send ("90 41 7f");
        EXPECT_EQ (chosen->capture (1, 5.0), juce::StringArray ("90 41 7f"));

        if (! disturbed)
        {
            EXPECT_TRUE (reconnected) << lines.joinIntoString ("\n");
            EXPECT_TRUE (other.capture (1, 1.0).isEmpty()) << "the twin left off played";
            EXPECT_EQ (canvas.openOutputs.size(), 1);
        }

        head.reset();
        break;
    }
}

TEST_F (RefreshTest, InputSwitchedOffAroundARestartUnderAnotherNumberStaysOff)
{
    // The input restarts under another client number (a short-lived client takes its old
    // one), and the user switches it off: before the next check sees it, or after a
    // rebuild that was pending meanwhile has opened the new one and left the old entry.
    for (const auto whileARebuildIsPending : { false, true })
    {
        SCOPED_TRACE (whileARebuildIsPending ? "restarted while a rebuild was pending" : "switched off before the next check");
        auto keys = std::make_unique<VirtualMidiDevice> (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForInput (keys->name) && waitForOutput (synth.name));

        // A device unplugged makes the rebuild pending. Made after the two, it leaves its
        // number free for the input's return in the same place of the list.
        auto extra = whileARebuildIsPending ? std::make_unique<VirtualMidiDevice> (uniqueName ("Extra"), VirtualMidiDevice::Kind::source)
                                            : nullptr;
        ASSERT_TRUE (extra == nullptr || waitForInput (extra->name));

        auto& canvas = start();
        ASSERT_TRUE (routeAndSwitchOn (keys->name, synth.name));
        keys->send ("90 40 7f");
        ASSERT_EQ (synth.capture (1, 5.0), juce::StringArray ("90 40 7f"));

        if (extra != nullptr)
        {
            const auto extraName = extra->name;
            extra.reset();
            ASSERT_TRUE (waitForInput (extraName, false));
            tick();
            ASSERT_TRUE (canvas.rebuildPending);
        }

        const auto name = keys->name;
        ASSERT_TRUE (restart (keys, VirtualMidiDevice::Kind::source, true));

        if (whileARebuildIsPending)
        {
            tickUntilRebuilt();
            settle();
            keys->send ("90 41 7f");
            ASSERT_EQ (synth.capture (2, 5.0), juce::StringArray ("90 40 7f", "90 41 7f")) << "the rebuild lost the input";
        }

        auto* button = canvas.inputButtons[indexOfButton (canvas.inputButtons, name)];
        ASSERT_TRUE (button->getToggleState());
        button->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return ! button->getToggleState(); }, 5000));

        // Two checks: the one that would reconnect the input, and one more.
        const auto lines = tick();
        settle();

        keys->send ("90 42 7f");
        const auto received = synth.capture (whileARebuildIsPending ? 3 : 2, 1.0);
        EXPECT_FALSE (received.contains ("90 42 7f")) << "an input switched off passes messages: " << lines.joinIntoString ("\n");

        const auto state = CanvasState::of (*head);
        EXPECT_FALSE (state.onInputs.contains (name));
        EXPECT_FALSE (state.enabledInputs.contains (name));
        head.reset();
    }
}

TEST_F (RefreshTest, DeviceThatRefusesTheConnectionCountsAsNotOpenedUntilItAcceptsOne)
{
    // A device held exclusively by another program: JUCE still opens it, but nothing
    // could pass. Taken for open, it would also be taken for a connection lost at every
    // check after, and reopened each second.
    for (const bool input : { true, false })
    {
        SCOPED_TRACE (input ? "an input" : "an output");
        VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
        VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
        ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth.name));

        auto& canvas = start();
        canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);
        auto* keysButton = canvas.inputButtons[indexOfButton (canvas.inputButtons, keys.name)];
        auto* synthButton = canvas.outputButtons[indexOfButton (canvas.outputButtons, synth.name)];
        auto* refused = input ? keysButton : synthButton;

        VirtualMidiDevice other (uniqueName ("Other"), VirtualMidiDevice::Kind::both);
        const auto connected = runCommand ({ "aconnect", "--exclusive", input ? keys.address : other.address,
                                                                        input ? other.address : synth.address });
        ASSERT_EQ (connected.exitCode, 0) << connected.output;

        (input ? synthButton : keysButton)->triggerClick();
        refused->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return keysButton->getToggleState() && synthButton->getToggleState(); }, 5000));
        runFor (200);

        const auto state = CanvasState::of (*head);
        EXPECT_EQ (state.enabledInputs, input ? juce::StringArray() : juce::StringArray (keys.name));
        EXPECT_EQ (canvas.openOutputs.size(), input ? 1 : 0);

        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE (tick().joinIntoString ("\n").contains ("connect"));

        // Once the other program lets go, switching the device off and on connects it. (A
        // tick that saw another test's device rebuilt the buttons.)
        settle();
        refused = input ? canvas.inputButtons[indexOfButton (canvas.inputButtons, keys.name)]
                        : canvas.outputButtons[indexOfButton (canvas.outputButtons, synth.name)];
        other.remove();
        refused->triggerClick();
        refused->triggerClick();
        ASSERT_TRUE (runUntil ([&]
        {
            return CanvasState::of (*head).enabledInputs.contains (keys.name) && canvas.openOutputs.size() == 1;
        }, 5000));

        keys.send ("90 42 7f");
        EXPECT_EQ (synth.capture (1, 5.0), juce::StringArray ("90 42 7f"));
        head.reset();
    }
}

// A device that restarts and is then held exclusively by another program before the next
// check: the reopen is refused, and the log says so rather than reporting a reconnection.
TEST_F (RefreshTest, DeviceThatRestartsIntoARefusedConnectionIsLoggedAsNotReconnected)
{
    for (const bool input : { true, false })
    {
        SCOPED_TRACE (input ? "an input" : "an output");

        for (int round = 0;; ++round)
        {
            std::unique_ptr<VirtualMidiDevice> keys, synth;
            ASSERT_TRUE (startWithRoutedPair (keys, synth));
            auto& canvas = head->mainComponent;

            auto& restarting = input ? keys : synth;
            const auto name = restarting->name;
            ASSERT_TRUE (restart (restarting, input ? VirtualMidiDevice::Kind::source : VirtualMidiDevice::Kind::sink, false));

            VirtualMidiDevice other (uniqueName ("Other"), VirtualMidiDevice::Kind::both);
            const auto connected = runCommand ({ "aconnect", "--exclusive", input ? keys->address : other.address,
                                                                            input ? other.address : synth->address });
            ASSERT_EQ (connected.exitCode, 0) << connected.output;

            const auto lines = tick();
            const auto refusedLine = (input ? "Could not reconnect in " : "Could not reconnect out ") + name;
            const auto refused = lines.contains (refusedLine);
            const auto disturbed = ! refused && canvas.rebuildPending;

            if (playAgain (disturbed, round))
            {
                head.reset();
                continue;
            }

            EXPECT_FALSE (lines.joinIntoString ("\n").contains ("Reconnected")) << lines.joinIntoString ("\n");

            if (disturbed)
                settle();
            else
                EXPECT_TRUE (refused) << lines.joinIntoString ("\n");

            // Whichever opened it again, the device held by another program stays closed.
            EXPECT_EQ (CanvasState::of (*head).enabledInputs, input ? juce::StringArray() : juce::StringArray (keys->name));
            EXPECT_EQ (canvas.openOutputs.size(), input ? 1 : 0);
            head.reset();
            break;
        }
    }
}

TEST_F (RefreshTest, SameNamedDeviceAppearingTakesOverTheRoutingAndIsSwitchedOnToo)
{
    const auto shared = uniqueName ("Twin");
    VirtualMidiDevice first (shared, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (shared) && waitForOutput (synth.name));

    auto& canvas = start();
    canvas.addRouting (indexOfButton (canvas.inputButtons, shared), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);
    auto* firstButton = canvas.inputButtons[indexOfButton (canvas.inputButtons, shared)];
    firstButton->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return firstButton->getToggleState(); }, 5000));
    settle();

    VirtualMidiDevice second (shared, VirtualMidiDevice::Kind::source);
    const auto twins = [&]
    {
        juce::Array<int> found;

        for (int i = 0; i < canvas.inputButtons.size(); ++i)
            if (canvas.inputButtons[i]->getButtonText() == shared)
                found.add (i);

        return found;
    };

    ASSERT_TRUE (runUntil ([&]
    {
        int count = 0;

        for (const auto& device : DeviceNames::inputs())
            count += device.name == shared ? 1 : 0;

        return count == 2;
    }));

    tickUntilRebuilt();
    const auto found = twins();
    ASSERT_EQ (found.size(), 2);
    EXPECT_TRUE (canvas.inputButtons[found[0]]->getToggleState());
    EXPECT_TRUE (canvas.inputButtons[found[1]]->getToggleState());
    EXPECT_EQ (CanvasState::of (*head).enabledInputs, juce::StringArray (shared, shared));

    ASSERT_EQ (canvas.routingLines.size(), 1u);
    EXPECT_EQ (canvas.routingLines[0][1], 45 + 70 * found[1]);
}

TEST_F (RefreshTest, ActivityMarkGoesOutAfterTwoTicks)
{
    VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name) && waitForOutput (synth.name));

    auto& canvas = start();
    canvas.addRouting (indexOfButton (canvas.inputButtons, keys.name), indexOfButton (canvas.outputButtons, synth.name), 10, 20, 30);
    settle();

    auto& rows = head->routingsComponent.routings;
    ASSERT_EQ (rows.size(), 1);
    rows[0]->activityCounter = 2;

    tick();
    ASSERT_EQ (rows.size(), 1);
    EXPECT_EQ (rows[0]->activityCounter.load(), 1);

    tick();
    ASSERT_EQ (rows.size(), 1);
    EXPECT_EQ (rows[0]->activityCounter.load(), 0);

    tick();
    ASSERT_EQ (rows.size(), 1);
    EXPECT_EQ (rows[0]->activityCounter.load(), 0);
}

TEST_F (RefreshTest, StreamThroughARoutingWhoseDevicesStayLosesNothingAcrossRebuilds)
{
    // A steady stream of numbered messages while unrelated devices come and go: each
    // rebuild recreates the routing and reopens its output, and the stream must pass
    // through it whole, once and in order.
    SequencerClient source (uniqueName ("Stream keys").toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (uniqueName ("Stream synth").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid());
    const juce::String sourceName (source.name), sinkName (sink.name);
    ASSERT_TRUE (waitForInput (sourceName) && waitForOutput (sinkName));

    auto& canvas = start();
    ASSERT_TRUE (routeAndSwitchOn (sourceName, sinkName));

    std::atomic<bool> stop { false };
    std::atomic<int> sent { 0 };
    std::thread player ([&]
    {
        for (int n = 0; n < numbered::maxMessages && ! stop; ++n)
        {
            source.send (numbered::encode (n));
            sent = n + 1;
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    const juce::ScopeGuard stopPlaying { [&]
    {
        stop = true;

        if (player.joinable())
            player.join();
    } };

    int rebuilds = 0;

    for (int i = 0; i < 3; ++i)
    {
        auto passing = std::make_unique<VirtualMidiDevice> (uniqueName ("Passing"), VirtualMidiDevice::Kind::both);
        const auto passingName = passing->name;
        ASSERT_TRUE (waitForInput (passingName));
        rebuilds += tickUntilRebuilt().contains ("func1411");

        passing.reset();
        ASSERT_TRUE (waitForInput (passingName, false));
        rebuilds += tickUntilRebuilt().contains ("func1411");
    }

    runFor (100);
    stopPlaying();

    const auto total = sent.load();
    ASSERT_TRUE (sink.waitFor ([&] (const std::vector<SequencerClient::Message>& m) { return (int) m.size() >= total; }, 10000))
        << sink.received().size() << " of " << total << " arrived";
    runFor (200);   // anything doubled arrives by now

    const auto received = sink.received();
    int firstWrong = -1;

    for (int n = 0; n < (int) received.size() && firstWrong < 0; ++n)
        if (numbered::decode (received[(size_t) n]) != n)
            firstWrong = n;

    EXPECT_EQ (rebuilds, 6);
    EXPECT_EQ ((int) received.size(), total);
    EXPECT_EQ (firstWrong, -1) << "message " << firstWrong << " arrived as number "
                               << numbered::decode (received[(size_t) firstWrong]);
    ASSERT_EQ (canvas.openOutputs.size(), 1);
    EXPECT_EQ (head->routingsComponent.routings.size(), 1);
}
