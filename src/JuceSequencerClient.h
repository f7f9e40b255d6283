#pragma once

#include <juce_core/juce_core.h>

#include <vector>

//==============================================================================
/** The ALSA sequencer client through which JUCE opens the program's MIDI devices.

    JUCE keeps its client to itself; the program reaches it through the sequencer file
    JUCE has open, with the kernel's own calls, for what JUCE's API does not offer: a
    larger input pool, and whether a device's connection still stands. The client
    exists while an input or output is open, and a new one may replace it once all are
    closed, so an object of this class describes it as it was when made and is meant to
    be used at once.
*/
class JuceSequencerClient
{
public:
    /** Finds the sequencer files open in this process now. */
    JuceSequencerClient();

    /** The kernel keeps incoming events for a client in a pool of 200 cells by default.
        An event that does not fit while the client's input thread is busy is refused, and
        the whole queue is emptied at the next read: a burst of a few hundred notes, or a
        long system-exclusive message, would be lost in front of the router. Raises it to
        the most that JUCE's reader can always take. */
    void enlargeInputPool() const;

    /** Whether the sequencer would let JUCE make its client now. Without one JUCE lists no
        device at all and says nothing: the sequencer's device is missing, the user may not
        open it, or every client slot is taken. */
    static bool canBeMade();

    enum class Connection { connected, notConnected, unknown };

    /** Whether a port of the client reads from the device port of a JUCE input identifier
        ("client-port"), or writes to that of an output. Unknown when there is no client,
        no such port, or the question cannot be asked: only a port that stands without
        the connection counts as not connected. */
    Connection inputConnection (const juce::String& identifier) const;
    Connection outputConnection (const juce::String& identifier) const;

private:
    Connection connection (const juce::String& identifier, int subscriptionType) const;

    /** The sequencer files open in the process. JUCE's is the only one in the program;
        a test process may hold clients of its own beside it. */
    std::vector<int> files;
};
