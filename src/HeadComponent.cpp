#include "HeadComponent.h"
#include "BinaryData.h"

#include <sys/stat.h>

HeadComponent::HeadComponent()
    : routingsComponent (this),
      mainComponent (this)
{
    juce::Logger::writeToLog ("Starting application");
    juce::Logger::writeToLog ("func_301");

    // The logger has normally created both folders already; these only fill the gap
    // when it could not, and their results do not matter.
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getFullPathName();
    ::mkdir ((documents + "/Obrix").toRawUTF8(), 0700);
    juce::Logger::writeToLog ("func_302");
    ::mkdir ((documents + "/Obrix/Switchyard").toRawUTF8(), 0700);
    juce::Logger::writeToLog ("func_303");

    juce::Logger::writeToLog ("func_101");

    // Neither a parent nor a look-and-feel of our own yet, so this is the default one,
    // shared by every component that draws with it.
    auto& laf = getLookAndFeel();
    laf.setColour (juce::PopupMenu::textColourId, juce::Colours::white);
    laf.setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff393939));
    laf.setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff464646));
    laf.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff393939));
    laf.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff393939));

    juce::Logger::writeToLog ("func_102");
    juce::Logger::writeToLog ("func_103");

    setUpViewport (mainViewport, mainComponent);
    setUpViewport (routingsViewport, routingsComponent);

    juce::Logger::writeToLog ("func_104");
    juce::Logger::writeToLog ("Finished starting application");
}

HeadComponent::~HeadComponent() = default;

void HeadComponent::setUpViewport (juce::Viewport& viewport, juce::Component& viewed)
{
    viewport.setScrollBarThickness (scrollBarThickness);
    viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, juce::Colours::silver);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
    viewport.setViewedComponent (&viewed, false);
}

void HeadComponent::paint (juce::Graphics& g)
{
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::temp_binary_data_1, BinaryData::temp_binary_data_1Size);

    if (logo.isValid())
        g.drawImageAt (logo, getWidth() - 70, getHeight() - 70);

    g.setColour (juce::Colour (0xff2a2a2a));
    g.fillRoundedRectangle (15.0f, 15.0f, (float) (getWidth() - 397), 50.0f, 15.0f);
}

void HeadComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    // A viewed component's position is where its viewport has scrolled it: only the
    // sizes are set, so that a routing added or deleted, a rebuild or a resize leaves
    // both columns where the user scrolled them (the viewports keep that within range).
    mainViewport.setBounds (0, headerHeight, w - routingsColumnWidth, h - headerHeight);
    mainComponent.setSize (w - routingsColumnWidth, mainComponent.getHeight());
    routingsViewport.setBounds (w - routingsColumnWidth, 0, routingsColumnWidth, h);
    routingsComponent.setSize (routingsColumnWidth, routingListHeightPerRow * routingsComponent.routings.size());
}
