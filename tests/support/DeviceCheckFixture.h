#pragma once

#include "CanvasState.h"
#include "HeadComponent.h"
#include "TestSupport.h"

#include <memory>

namespace testing_support
{

/** The log lines written since the last call. */
class LogReader
{
public:
    explicit LogReader (juce::File f) : file (std::move (f))   { next(); }

    juce::StringArray next()
    {
        auto lines = readLines (file);
        lines.removeEmptyStrings();   // the line end after the last line
        juce::StringArray fresh;

        for (int i = seen; i < lines.size(); ++i)
            fresh.add (lines[i]);

        seen = lines.size();
        return fresh;
    }

private:
    juce::File file;
    int seen = 0;
};

//==============================================================================
/** A head component whose one-second device check is ticked by hand: the canvas's own
    timer is stopped so that every tick is one the test asked for. Other tests plug
    devices in and out at the same time, so a tick may see a change the test did not
    make; the helpers tick until the state the test needs is reached, and a test then
    checks that one tick exactly. */
class DeviceCheckFixture  : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
        {
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
        }
    }

    MainComponent& start()
    {
        head = std::make_unique<HeadComponent>();
        head->mainComponent.stopTimer();
        log = std::make_unique<LogReader> (home.getLogFile());

        // Ticking until no rebuild is pending draws in a device that came or went while
        // the columns were drawn.
        settle();
        return head->mainComponent;
    }

    juce::StringArray tick()
    {
        head->mainComponent.timerCallback();
        return log->next();
    }

    /** Ticks until no rebuild is pending; the lines of the last tick. */
    juce::StringArray settle()
    {
        juce::StringArray lines;

        for (int i = 0; i < 30 && (i == 0 || head->mainComponent.rebuildPending); ++i)
            lines = tick();

        EXPECT_FALSE (head->mainComponent.rebuildPending);
        return lines;
    }

    /** Routes the input to the output and switches both on, as a user would; true once
        the input is enabled and the output open, and the device check has settled. */
    bool routeAndSwitchOn (const juce::String& input, const juce::String& output)
    {
        auto& canvas = head->mainComponent;
        canvas.addRouting (indexOfButton (canvas.inputButtons, input), indexOfButton (canvas.outputButtons, output), 10, 20, 30);
        canvas.inputButtons[indexOfButton (canvas.inputButtons, input)]->triggerClick();
        canvas.outputButtons[indexOfButton (canvas.outputButtons, output)]->triggerClick();

        const auto on = runUntil ([&]
        {
            return canvas.openOutputs.size() == 1 && CanvasState::of (*head).enabledInputs.contains (input);
        }, 5000);

        settle();
        return on;
    }

    /** Ticks until a tick rebuilds the canvas; that tick's lines. */
    juce::StringArray tickUntilRebuilt()
    {
        for (int i = 0; i < 30; ++i)
        {
            auto lines = tick();

            if (lines.contains ("func1406"))
                return lines;
        }

        ADD_FAILURE() << "no rebuild";
        return {};
    }

    TemporaryHome home;
    std::unique_ptr<HeadComponent> head;
    std::unique_ptr<LogReader> log;
};

} // namespace testing_support
