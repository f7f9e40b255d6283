#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    Switchyard's flat visual style.

    Buttons become flat rounded rectangles in exactly the colour they ask for, button
    text uses one fixed font size, popup menus are translucent dark panels with centred
    items, text editors lose their background and outline, and combo boxes are reduced
    to a dark rule along their bottom edge. Everything not overridden here comes from
    LookAndFeel_V4's dark scheme unchanged.

    All drawing happens on the message thread, called by JUCE while painting or laying
    out the components that use this look-and-feel.
*/
class IosLookAndFeel  : public juce::LookAndFeel_V4
{
public:
    IosLookAndFeel();

    //==============================================================================
    void drawButtonBackground (juce::Graphics& g, juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;

    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;

    void drawTickBox (juce::Graphics& g, juce::Component& component,
                      float x, float y, float w, float h,
                      bool ticked, bool isEnabled,
                      bool shouldDrawButtonAsHighlighted,
                      bool shouldDrawButtonAsDown) override;

    //==============================================================================
    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    //==============================================================================
    void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;

    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted,
                            bool isTicked, bool hasSubMenu,
                            const juce::String& text,
                            const juce::String& shortcutKeyText,
                            const juce::Drawable* icon,
                            const juce::Colour* textColourToUse) override;

    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                    int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;

    //==============================================================================
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH,
                       juce::ComboBox& box) override;

    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;

    void drawComboBoxTextWhenNothingSelected (juce::Graphics& g, juce::ComboBox& box,
                                              juce::Label& label) override;

private:
    //==============================================================================
    // Corner radius of button backgrounds, the popup menu panel and the highlighted item.
    const int cornerRadius = 10;

    // Button captions, and the cap on popup item and combo box fonts.
    const int fontHeight = 14;

    // Every popup item, separators included, asks for the same size, so menus form a
    // regular grid whatever their texts are.
    const int popupMenuItemWidth = 196;
    const int popupMenuItemHeight = 35;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IosLookAndFeel)
};
