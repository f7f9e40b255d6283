#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>

//==============================================================================
/** One routing, and its row in the routing list: an input device name, an output
    device name, the routing's colour, its activity counter and a delete button.

    The names and colour never change after construction, so the MIDI thread may read
    them while the row is in the list; the activity counter is the one field both
    threads write.
*/
class Routing  : public juce::Component
{
public:
    Routing (juce::String inputName, juce::String outputName, int red, int green, int blue);
    ~Routing() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** True while the mouse button that is down on the delete button came as the second
        or later click of a double click. Deleting a row moves the rows below it up at
        once, so the second click of a double click on one row's delete button lands on
        the next row's; the list ignores such a click when the click before it deleted. */
    bool deletePressIsARepeat() const noexcept    { return deletePressRepeats; }

    /** When that press was made (the display's time of the event). */
    juce::Time deletePressTime() const noexcept   { return deletePressedAt; }

    const juce::String inputName;
    const juce::String outputName;

    /** Hashes of the two names (`DeviceNames::hashOf`): the forwarding walk compares these
        first, so that rows of other devices cost it an integer comparison rather than a
        string comparison. */
    const juce::int64 inputNameHash;
    const juce::int64 outputNameHash;

    const int red;
    const int green;
    const int blue;

    juce::ImageButton deleteButton;

    /** Set to 2 by the forwarding on the MIDI thread for every message it sends through
        this routing; counted down once a second by the canvas's timer. */
    std::atomic<int> activityCounter { 0 };

private:
    bool deletePressRepeats = false;
    juce::Time deletePressedAt;
    juce::Image deleteIcon;
    juce::Label inputLabel;
    juce::Label outputLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Routing)
};
