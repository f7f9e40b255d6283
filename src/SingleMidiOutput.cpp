#include "SingleMidiOutput.h"

SingleMidiOutput::SingleMidiOutput (juce::String identifier, int indexToUse)
    : output (juce::MidiOutput::openDevice (identifier)),
      index (indexToUse),
      name (output != nullptr ? output->getName() : juce::String()),
      nameHash (name.hashCode64())
{
}
