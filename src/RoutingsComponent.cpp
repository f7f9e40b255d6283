#include "RoutingsComponent.h"
#include "HeadComponent.h"

RoutingsComponent::RoutingsComponent (HeadComponent* owner)
    : head (owner)
{
    juce::Logger::writeToLog ("Creating routing");
}

RoutingsComponent::~RoutingsComponent()
{
    // The canvas, and with it the MIDI input callback, is gone by now.
    routings.clear();
}

void RoutingsComponent::paint (juce::Graphics&) {}

void RoutingsComponent::resized() {}

void RoutingsComponent::appendRouting (std::unique_ptr<Routing> row)
{
    const juce::ScopedLock sl (forwardingLock);
    routings.add (std::move (row));
}

juce::OwnedArray<Routing> RoutingsComponent::takeAllRoutings()
{
    juce::OwnedArray<Routing> taken;

    {
        const juce::ScopedLock sl (forwardingLock);
        taken.swapWith (routings);
    }

    return taken;
}

void RoutingsComponent::buttonClicked (juce::Button* button)
{
    for (int i = 0; i < routings.size(); ++i)
    {
        if (&routings.getUnchecked (i)->deleteButton != button)
            continue;

        // The second click of a double click whose first deleted a row is on the row that
        // moved up under the mouse, not one the user chose: ignored, and so is a third.
        // A quick second try after a first click that missed the button still deletes.
        const auto pressedAt = routings.getUnchecked (i)->deletePressTime();

        if (routings.getUnchecked (i)->deletePressIsARepeat()
             && pressedAt - lastDeletingPress < juce::RelativeTime::milliseconds (juce::MouseEvent::getDoubleClickTimeout()))
        {
            lastDeletingPress = pressedAt;
            return;
        }

        lastDeletingPress = pressedAt;

        auto& lines = head->mainComponent.routingLines;

        if (juce::isPositiveAndBelow (i, (int) lines.size()))
            lines.erase (lines.begin() + i);

        // Out of the list under the lock, so no forwarding walk can still be using the
        // row when it is deleted, and none that starts later will see it.
        std::unique_ptr<Routing> removed;

        {
            const juce::ScopedLock sl (forwardingLock);
            removed.reset (routings.removeAndReturn (i));
        }

        for (int k = 0; k < routings.size(); ++k)
            routings.getUnchecked (k)->setBounds (rowBounds (k));

        head->resized();
        head->mainComponent.repaint();

        // Deleting the row deletes the button whose click is being delivered; JUCE checks
        // for that once the listeners return.
        removed.reset();
    }
}
