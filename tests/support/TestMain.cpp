#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Every test binary runs its cases on JUCE's message thread: the main thread, with the
// message manager and the GUI subsystem initialised for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
