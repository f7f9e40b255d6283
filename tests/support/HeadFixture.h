#pragma once

#include "HeadComponent.h"
#include "TestSupport.h"
#include "ViewChecks.h"

namespace testing_support
{

/** Number of open outputs recorded for this output button index. */
inline int openEntriesFor (const MainComponent& canvas, int buttonIndex)
{
    int n = 0;

    for (auto* entry : canvas.openOutputs)
        if (entry->index == buttonIndex)
            ++n;

    return n;
}

//==============================================================================
/** A fixture that owns a head component made after the test's devices are plugged in,
    with helpers to click device buttons and to route devices by name, as a user would. */
class HeadFixture  : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
    }

    void TearDown() override
    {
        head.reset();
    }

    HeadComponent& makeHead()
    {
        head = std::make_unique<HeadComponent>();
        return *head;
    }

    /** Waits until JUCE's device lists show these sources and sinks (by name), then makes the head
        component and waits until its columns show them too; null when one never shows. */
    HeadComponent* makeHeadOnceListed (std::initializer_list<juce::String> sources,
                                       std::initializer_list<juce::String> sinks)
    {
        for (const auto& source : sources)
            if (! waitForInput (source))
                return nullptr;

        for (const auto& sink : sinks)
            if (! waitForOutput (sink))
                return nullptr;

        makeHead();

        // The columns come from one read of the device lists, and a read made while other
        // clients come and go can miss a device; the next refresh draws it in.
        const auto shown = runUntil ([&]
        {
            return std::all_of (sources.begin(), sources.end(), [&] (const juce::String& n) { return indexOfButton (canvas().inputButtons, n) >= 0; })
                && std::all_of (sinks.begin(), sinks.end(), [&] (const juce::String& n) { return indexOfButton (canvas().outputButtons, n) >= 0; });
        }, 10000);

        return shown ? head.get() : nullptr;
    }

    MainComponent& canvas()    { return head->mainComponent; }
    juce::OwnedArray<Routing>& rows()    { return head->routingsComponent.routings; }

    /** Clicks the button of this device (the given one of several of that name, in column
        order) as a user would, whatever its state, and waits until the click has been
        handled: triggerClick only posts it. A rebuild for a device that another test plugs
        in or out meanwhile replaces the buttons, and a click posted to a button that has
        gone is lost, so it is sent again to the button that replaced it, unless that one
        already shows the click. */
    void click (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name, size_t occurrence = 0)
    {
        const auto find = [&]() -> juce::TextButton*
        {
            const auto indices = buttonIndicesOf (buttons, name);
            return occurrence < indices.size() ? buttons.getUnchecked (indices[occurrence]) : nullptr;
        };

        juce::Component::SafePointer<juce::TextButton> button (find());
        ASSERT_NE (button, nullptr) << "no button for " << name;
        const auto before = button->getToggleState();
        button->triggerClick();

        EXPECT_TRUE (runUntil ([&]
        {
            if (button == nullptr)
            {
                button = find();

                if (button != nullptr && button->getToggleState() == before)
                    button->triggerClick();
            }

            return button != nullptr && button->getToggleState() != before;
        }, 5000)) << "click on " << name << " not handled";
    }

    void clickInput (const juce::String& name)     { click (canvas().inputButtons, name); }
    void clickOutput (const juce::String& name)    { click (canvas().outputButtons, name); }

    void switchOn (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
    {
        const auto i = indexOfButton (buttons, name);
        ASSERT_GE (i, 0) << "no button for " << name;

        if (! buttons.getUnchecked (i)->getToggleState())
            click (buttons, name);
    }

    void route (const juce::String& input, const juce::String& output)
    {
        const auto in = indexOfButton (canvas().inputButtons, input);
        const auto out = indexOfButton (canvas().outputButtons, output);
        ASSERT_GE (in, 0) << input;
        ASSERT_GE (out, 0) << output;
        canvas().addRouting (in, out, -1, -1, -1);
    }

    /** Routes an input to an output and switches both on: a path that forwards. */
    void connect (const juce::String& input, const juce::String& output)
    {
        route (input, output);
        switchOn (canvas().inputButtons, input);
        switchOn (canvas().outputButtons, output);
    }

    Routing* rowFor (const juce::String& input, const juce::String& output)
    {
        for (auto* row : rows())
            if (row->inputName == input && row->outputName == output)
                return row;

        return nullptr;
    }

    TemporaryHome home;
    std::unique_ptr<HeadComponent> head;
};

} // namespace testing_support
