#include "SingleMidiOutput.h"

SingleMidiOutput::SingleMidiOutput (juce::String identifier, int indexToUse)
    : output (juce::MidiOutput::openDevice (identifier)),
      index (indexToUse)
{
}
