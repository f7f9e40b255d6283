#include "SingleMidiOutput.h"

SingleMidiOutput::SingleMidiOutput (juce::String identifierToOpen, int indexToUse)
    : output (juce::MidiOutput::openDevice (identifierToOpen)),
      identifier (std::move (identifierToOpen)),
      index (indexToUse),
      name (output != nullptr ? output->getName() : juce::String()),
      nameHash (name.hashCode64())
{
}
