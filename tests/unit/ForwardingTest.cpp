#include "HeadComponent.h"
#include "TestSupport.h"

using namespace testing_support;

namespace
{
    int indexOf (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
    {
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i]->getButtonText() == name)
                return i;

        return -1;
    }

    void clickOn (juce::TextButton& button)
    {
        if (! button.getToggleState())
            button.triggerClick();
    }
}

class ForwardingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
    }

    /** Makes the head (and so the canvas) once the devices are plugged in. */
    HeadComponent& makeHead()
    {
        head = std::make_unique<HeadComponent>();
        return *head;
    }

    void route (const juce::String& input, const juce::String& output)
    {
        auto& canvas = head->mainComponent;
        const auto in = indexOf (canvas.inputButtons, input);
        const auto out = indexOf (canvas.outputButtons, output);
        ASSERT_GE (in, 0);
        ASSERT_GE (out, 0);
        canvas.addRouting (in, out, -1, -1, -1);
    }

    void switchOn (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
    {
        const auto i = indexOf (buttons, name);
        ASSERT_GE (i, 0) << name;
        clickOn (*buttons[i]);
        runUntil ([] { return false; }, 0);
    }

    TemporaryHome home;
    std::unique_ptr<HeadComponent> head;
};

TEST_F (ForwardingTest, NoteFromRoutedInputArrivesUnchangedAndLightsRow)
{
    VirtualMidiDevice keyboard (uniqueName ("Keyboard"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keyboard.name));
    ASSERT_TRUE (waitForOutput (synth.name));

    auto& h = makeHead();
    route (keyboard.name, synth.name);
    switchOn (h.mainComponent.inputButtons, keyboard.name);
    switchOn (h.mainComponent.outputButtons, synth.name);

    keyboard.send ("90 3c 64 80 3c 00");

    EXPECT_EQ (synth.capture (2), juce::StringArray ({ "90 3c 64", "80 3c 00" }));
    ASSERT_EQ (h.routingsComponent.routings.size(), 1);
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 2);

    h.mainComponent.timerCallback();
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 1);
    h.mainComponent.timerCallback();
    EXPECT_EQ (h.routingsComponent.routings[0]->activityCounter.load(), 0);
}
