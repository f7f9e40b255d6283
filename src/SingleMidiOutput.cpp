#include "SingleMidiOutput.h"
#include "DeviceNames.h"
#include "JuceSequencerClient.h"

namespace
{
    /** JUCE opens a device by scanning the sequencer for its identifier, and its scan counts
        the clients before it walks them: while several clients come and go it can miss a
        device that is there. So a failed open is tried again, a few times; a device that
        has gone fails every time, for the cost of a few more scans. JUCE opens a device
        even when the device refuses the connection, and such an output passes nothing,
        so it counts as one that could not be opened. */
    std::unique_ptr<juce::MidiOutput> openOutputDevice (const juce::String& identifier)
    {
        for (int attempt = 0; attempt < DeviceNames::openAttempts; ++attempt)
            if (auto output = juce::MidiOutput::openDevice (identifier))
                if (JuceSequencerClient().outputConnection (identifier) != JuceSequencerClient::Connection::notConnected)
                    return output;

        return nullptr;
    }
}

SingleMidiOutput::SingleMidiOutput (juce::String identifierToOpen, int indexToUse)
    : output (openOutputDevice (identifierToOpen)),
      identifier (std::move (identifierToOpen)),
      index (indexToUse),
      name (output != nullptr ? DeviceNames::of (output->getName()) : juce::String()),
      nameHash (DeviceNames::hashOf (name.toRawUTF8()))
{
}
