#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

//==============================================================================
/** One open MIDI output and the index of the output button it was opened for.
    Deleting it closes the device.
*/
struct SingleMidiOutput
{
    SingleMidiOutput (juce::String identifier, int index);

    /** Empty when the device could not be opened. */
    std::unique_ptr<juce::MidiOutput> output;
    int index;

    JUCE_DECLARE_NON_COPYABLE (SingleMidiOutput)
};
