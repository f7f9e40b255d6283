#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

//==============================================================================
/** One open MIDI output and the index of the output button that shows its device,
    which a redraw of the output column updates. Deleting it closes the device.
*/
struct SingleMidiOutput
{
    SingleMidiOutput (juce::String identifier, int index);

    /** Empty when the device could not be opened. */
    std::unique_ptr<juce::MidiOutput> output;
    const juce::String identifier;
    int index;

    /** The open device's name (repaired by DeviceNames) and its hash, held here for the
        forwarding walk, which compares them with every row's output name. */
    const juce::String name;
    const juce::int64 nameHash;

    JUCE_DECLARE_NON_COPYABLE (SingleMidiOutput)
};
