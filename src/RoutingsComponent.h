#pragma once

#include "Routing.h"

class HeadComponent;

//==============================================================================
/** The routing list along the right edge of the window, and the program's one list of
    routings: the forwarding walks it on the MIDI thread, the autosave writes it and the
    device refresh rebuilds it.
*/
class RoutingsComponent  : public juce::Component,
                           public juce::Button::Listener
{
public:
    explicit RoutingsComponent (HeadComponent* owner);
    ~RoutingsComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override;

    /** Appends a row, which the list owns from then on. */
    void appendRouting (std::unique_ptr<Routing> row);

    /** Takes every row out of the list under the forwarding lock; the caller deletes them
        once the lock is released. */
    juce::OwnedArray<Routing> takeAllRoutings();

    /** Bounds of row k within the list. */
    static juce::Rectangle<int> rowBounds (int k) noexcept    { return { 0, 35 * k, 377, 30 }; }

    HeadComponent* const head;

    /** The rows in creation order. The message thread changes the array only while it
        holds forwardingLock; the MIDI thread reads it only while it holds the same lock. */
    juce::OwnedArray<Routing> routings;

    /** Guards the rows and the canvas's open outputs against the forwarding walk on the
        MIDI thread. It is held only for moments and never while a MIDI device is opened,
        closed, enabled or disabled: those take JUCE's own MIDI locks, which the MIDI
        thread holds while it waits for this one. */
    juce::CriticalSection forwardingLock;

private:
    /** The mouse press whose click last deleted a row, or the last one ignored after it. */
    juce::Time lastDeletingPress;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingsComponent)
};
