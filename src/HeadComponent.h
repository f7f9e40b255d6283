#pragma once

#include "MainComponent.h"
#include "RoutingsComponent.h"

//==============================================================================
/** The main window's content: the device canvas below the header band on the left and
    the routing list along the right edge, each in its own scrolling viewport. It is
    also the meeting point through which the canvas and the list reach each other.
*/
class HeadComponent  : public juce::Component
{
public:
    HeadComponent();
    ~HeadComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int headerHeight = 80;
    static constexpr int routingsColumnWidth = 377;
    /** The list is sized at 40 pixels per row, though its rows are 35 apart. */
    static constexpr int routingListHeightPerRow = 40;
    static constexpr int scrollBarThickness = 12;

    juce::Viewport mainViewport;
    juce::Viewport routingsViewport;

    // Declared in the order they must exist: the list is there before the canvas's
    // constructor restores rows into it, and still there when its destructor saves them.
    RoutingsComponent routingsComponent;
    MainComponent mainComponent;

private:
    void setUpViewport (juce::Viewport&, juce::Component& viewed);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeadComponent)
};
