#pragma once

#include "Desktop.h"
#include "ProgramUnderTest.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace e2e
{

/** A test of the real program on a desktop of its own, with a temporary HOME that goes
    with the test: the program's start, its window, what it shows, and its close. */
class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_SEQUENCER();

        desktop = std::make_unique<Desktop>();
        ASSERT_TRUE (desktop->isReady()) << desktop->getProblem();

        home = juce::File::createTempFile ("switchyard-home");
        ASSERT_TRUE (home.createDirectory());
    }

    void TearDown() override
    {
        run.reset();
        desktop.reset();

        if (home != juce::File())
            home.deleteRecursively();
    }

    juce::File programFolder() const    { return programFolderOf (home); }
    juce::File autosaveFile() const     { return autosaveFileOf (home); }
    juce::File logFile() const          { return logFileOf (home); }

    /** An autosave file as a user's earlier run would have left it. */
    void writeAutosave (int width, int height, const std::vector<SavedRouting>& routings = {},
                        const juce::StringArray& onInputs = {}, const juce::StringArray& onOutputs = {}) const
    {
        ASSERT_TRUE (programFolder().createDirectory());
        ASSERT_TRUE (makeState (width, height, routings, onInputs, onOutputs)->writeTo (autosaveFile()));
    }

    /** Starts the program (through a launcher such as `nohup` if one is given) and waits
        for its window; fails the test when none comes. */
    void start (int timeoutMs = startTimeoutMs, const std::vector<std::string>& launcher = {})
    {
        run = std::make_unique<SwitchyardRun> (*desktop, home, launcher);
        window = run->waitForWindow (timeoutMs);
        ASSERT_NE (window, 0ul) << "no Switchyard window appeared:\n" << desktop->describeWindows()
                                << "program output:\n" << run->getOutput();
        layout = { desktop->getClientBounds (window).getWidth() };
    }

    /** Closes the window through the window manager, as its close button does. */
    void closeNormally()
    {
        ASSERT_NE (run, nullptr);
        const auto status = run->closeAndWait();
        ASSERT_TRUE (status.has_value()) << "the program did not end after the close request; its threads:\n"
                                         << run->describeThreads() << "its log:\n" << logFile().loadFileAsString();
        EXPECT_EQ (*status, 0) << run->getOutput();
        run.reset();
        window = 0;
    }

    juce::Colour pixel (juce::Point<int> p) const    { return desktop->pixelAt (window, p.x, p.y); }

    bool waitForPixel (juce::Point<int> p, juce::Colour c, bool equal = true, int timeoutMs = changeTimeoutMs) const
    {
        return desktop->waitForPixel (window, p, c, equal, timeoutMs);
    }

    std::unique_ptr<Desktop> desktop;
    juce::File home;
    std::unique_ptr<SwitchyardRun> run;
    unsigned long window = 0;
    Layout layout;
};

} // namespace e2e
