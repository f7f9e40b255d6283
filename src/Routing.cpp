#include "Routing.h"
#include "DeviceNames.h"
#include "BinaryData.h"

Routing::Routing (juce::String inputNameToUse, juce::String outputNameToUse, int r, int g, int b)
    : inputName (std::move (inputNameToUse)),
      outputName (std::move (outputNameToUse)),
      inputNameHash (DeviceNames::hashOf (inputName.toRawUTF8())),
      outputNameHash (DeviceNames::hashOf (outputName.toRawUTF8())),
      red (r),
      green (g),
      blue (b),
      deleteButton (juce::String()),
      deleteIcon (juce::ImageCache::getFromMemory (BinaryData::temp_binary_data_2, BinaryData::temp_binary_data_2Size))
{
    for (auto [label, text] : { std::pair { &inputLabel, inputName }, std::pair { &outputLabel, outputName } })
    {
        label->setText (text, juce::dontSendNotification);
        label->setColour (juce::Label::textColourId, juce::Colour (0xff282828));
        label->setFont (juce::Font (16.0f, juce::Font::plain));
        addAndMakeVisible (*label);
    }

    // Every overlay colour is opaque, so only the icon's alpha shows: a solid silhouette
    // in the colour of the button's current state.
    deleteButton.setImages (false, true, true,
                            deleteIcon, 100.0f, juce::Colour (0xff282828),
                            deleteIcon, 0.0f, juce::Colour (0xffe6e6e6),
                            deleteIcon, 0.0f, juce::Colour (0xffc8c8c8));
    addAndMakeVisible (deleteButton);
    deleteButton.addMouseListener (this, false);

    // Nothing shows which button has the keyboard focus, and a focused button clicks on
    // the return key: focus passed on to another row's button when this one's row goes
    // would let a key press delete a routing nobody pointed at.
    deleteButton.setWantsKeyboardFocus (false);

    repaint();
}

Routing::~Routing()
{
    deleteButton.removeMouseListener (this);
}

void Routing::mouseDown (const juce::MouseEvent& e)
{
    if (e.eventComponent == &deleteButton)
    {
        deletePressRepeats = e.getNumberOfClicks() > 1;
        deletePressedAt = e.eventTime;
    }
}

void Routing::mouseUp (const juce::MouseEvent& e)
{
    // The button's click has been delivered by now; a click from the keyboard later is
    // never taken for part of this one.
    if (e.eventComponent == &deleteButton)
        deletePressRepeats = false;
}

void Routing::paint (juce::Graphics& g)
{
    // Saved colours may lie outside 0..255; only their low 8 bits are shown.
    g.setColour (juce::Colour ((juce::uint8) red, (juce::uint8) green, (juce::uint8) blue));
    g.fillRect (15, 0, 362, 40);

    if (activityCounter.load (std::memory_order_relaxed) != 0)
    {
        g.setColour (juce::Colours::lightgreen);
        g.fillRect (0, 0, 12, 40);
    }

    juce::Path arrow;
    arrow.addArrow ({ 170.0f, 16.0f, 190.0f, 16.0f }, 2.0f, 8.0f, 8.0f);
    g.setColour (juce::Colour (0xff282828));
    g.fillPath (arrow);
}

void Routing::resized()
{
    inputLabel.setBounds (20, 6, 140, 20);
    outputLabel.setBounds (195, 6, 140, 20);
    deleteButton.setBounds (getWidth() - 37, 5, 20, 20);
}
