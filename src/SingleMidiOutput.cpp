#include "SingleMidiOutput.h"
#include "DeviceNames.h"

SingleMidiOutput::SingleMidiOutput (juce::String identifierToOpen, int indexToUse)
    : output (juce::MidiOutput::openDevice (identifierToOpen)),
      identifier (std::move (identifierToOpen)),
      index (indexToUse),
      name (output != nullptr ? DeviceNames::of (output->getName()) : juce::String()),
      nameHash (DeviceNames::hashOf (name.toRawUTF8()))
{
}
