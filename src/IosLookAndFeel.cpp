#include "IosLookAndFeel.h"

IosLookAndFeel::IosLookAndFeel()
{
    // Menus are dark translucent panels with light text; the highlighted item inverts
    // that, a light bar with the panel's colour as its text.
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xffdcdcdc));
    setColour (juce::PopupMenu::highlightedTextColourId,       juce::Colour (0xe6353535));
    setColour (juce::PopupMenu::backgroundColourId,            juce::Colour (0xe6353535));
    setColour (juce::PopupMenu::textColourId,                  juce::Colour (0xffdcdcdc));

    // Text editors have no background of their own, so their text must read on the
    // dark canvas behind them.
    setColour (juce::TextEditor::highlightColourId,       juce::Colours::darkgrey);
    setColour (juce::TextEditor::highlightedTextColourId, juce::Colours::white);
    setColour (juce::TextEditor::textColourId,            juce::Colours::white);
}

//==============================================================================
void IosLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                           const juce::Colour& backgroundColour,
                                           bool /*shouldDrawButtonAsHighlighted*/,
                                           bool /*shouldDrawButtonAsDown*/)
{
    // The colour is used exactly as given: any hover or pressed look is the caller's
    // choice of colour, never shading added here.
    const auto bounds = button.getLocalBounds().toFloat();
    const auto radius = (float) cornerRadius;

    g.setColour (backgroundColour);

    const auto flatOnLeft   = button.isConnectedOnLeft();
    const auto flatOnRight  = button.isConnectedOnRight();
    const auto flatOnTop    = button.isConnectedOnTop();
    const auto flatOnBottom = button.isConnectedOnBottom();

    if (! (flatOnLeft || flatOnRight || flatOnTop || flatOnBottom))
    {
        g.fillRoundedRectangle (bounds, radius);
        return;
    }

    // A corner stays square where either of its edges joins a neighbour, so grouped
    // buttons meet flush.
    juce::Path path;
    path.addRoundedRectangle (bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight(),
                              radius, radius,
                              ! (flatOnLeft  || flatOnTop),
                              ! (flatOnRight || flatOnTop),
                              ! (flatOnLeft  || flatOnBottom),
                              ! (flatOnRight || flatOnBottom));
    g.fillPath (path);
}

juce::Font IosLookAndFeel::getTextButtonFont (juce::TextButton&, int /*buttonHeight*/)
{
    // One caption size for every button, however tall, so the device columns read evenly.
    return juce::Font ((float) fontHeight);
}

void IosLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component& component,
                                  float x, float y, float w, float h,
                                  bool ticked, bool /*isEnabled*/,
                                  bool /*shouldDrawButtonAsHighlighted*/,
                                  bool /*shouldDrawButtonAsDown*/)
{
    // Colours come from the component so a single toggle can override them; it falls
    // back to this look-and-feel's table.
    const juce::Rectangle<float> box (x, y, w, h);

    g.setColour (component.findColour (juce::ToggleButton::tickDisabledColourId));
    g.drawRoundedRectangle (box, 4.0f, 1.0f);

    if (ticked)
    {
        g.setColour (component.findColour (juce::ToggleButton::tickColourId));
        const auto tick = getTickShape (0.75f);

        // Stretched to the inner area, not proportionally, so the tick fills the box.
        g.fillPath (tick, tick.getTransformToScaleToFit (box.reduced (4.0f, 5.0f), false));
    }
}

//==============================================================================
void IosLookAndFeel::fillTextEditorBackground (juce::Graphics&, int, int, juce::TextEditor&)
{
    // Editors sit directly on the canvas: no background of their own.
}

void IosLookAndFeel::drawTextEditorOutline (juce::Graphics&, int, int, juce::TextEditor&)
{
    // No outline either, focused or not.
}

//==============================================================================
void IosLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // A strip of up to two pixels at the top stays clear, and the half-pixel inset puts
    // the panel's straight edges on pixel centres; a menu too short for both paints nothing.
    const auto topGap = juce::jmin (2, height);

    g.setColour (findColour (juce::PopupMenu::backgroundColourId));
    g.fillRoundedRectangle (0.5f, (float) topGap + 0.5f,
                            (float) juce::jmax (0, width - 1),
                            (float) juce::jmax (0, height - topGap - 1),
                            (float) cornerRadius);
}

void IosLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                        bool isSeparator, bool isActive, bool isHighlighted,
                                        bool /*isTicked*/, bool /*hasSubMenu*/,
                                        const juce::String& text,
                                        const juce::String& shortcutKeyText,
                                        const juce::Drawable* /*icon*/,
                                        const juce::Colour* textColourToUse)
{
    // Ticks, sub-menu arrows and icons are deliberately not drawn and get no room, so
    // every item's text is centred in the full item.
    if (isSeparator)
    {
        // A translucent band as tall as any item, not a thin line.
        g.setColour (findColour (juce::PopupMenu::textColourId).withAlpha ((juce::uint8) 0x4c));
        g.fillRect (area);
        return;
    }

    const auto textColour = textColourToUse != nullptr ? *textColourToUse
                                                       : findColour (juce::PopupMenu::textColourId);

    if (isHighlighted && isActive)
    {
        g.setColour (findColour (juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRoundedRectangle (area.toFloat(), (float) cornerRadius);
        g.setColour (findColour (juce::PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (textColour.withMultipliedAlpha (isActive ? 1.0f : 0.5f));
    }

    auto font = getPopupMenuFont();

    if (font.getHeight() > (float) fontHeight)
        font.setHeight ((float) fontHeight);

    g.setFont (font);
    g.drawFittedText (text, area, juce::Justification::centred, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        auto shortcutFont = font;
        shortcutFont.setHeight (font.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale (0.95f);

        g.setFont (shortcutFont);
        g.drawText (shortcutKeyText, area, juce::Justification::centred, true);
    }
}

void IosLookAndFeel::getIdealPopupMenuItemSize (const juce::String& /*text*/, bool /*isSeparator*/,
                                                int /*standardMenuItemHeight*/,
                                                int& idealWidth, int& idealHeight)
{
    idealWidth  = popupMenuItemWidth;
    idealHeight = popupMenuItemHeight;
}

//==============================================================================
void IosLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool /*isButtonDown*/,
                                   int /*buttonX*/, int /*buttonY*/, int /*buttonW*/, int /*buttonH*/,
                                   juce::ComboBox&)
{
    // Only a rule along the bottom edge; the line is centred on the edge, so half of it
    // falls inside the box and the rest is clipped.
    g.setColour (juce::Colour (0xff282828));
    g.drawLine (0.0f, (float) height, (float) width, (float) height, 1.0f);
}

void IosLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // No arrow to leave room for, so the text takes the whole box, centred.
    label.setBounds (0, 0, box.getWidth(), box.getHeight());

    auto font = getComboBoxFont (box);
    font.setHeight ((float) fontHeight);
    label.setFont (font);

    label.setJustificationType (juce::Justification::centred);
}

void IosLookAndFeel::drawComboBoxTextWhenNothingSelected (juce::Graphics& g, juce::ComboBox& box,
                                                          juce::Label& /*label*/)
{
    // The colour is left as the caller set it on the context.
    auto font = getComboBoxFont (box);
    font.setHeight ((float) fontHeight);
    g.setFont (font);

    g.drawText (box.getTextWhenNothingSelected(), 0, 0, box.getWidth(), box.getHeight(),
                juce::Justification::centred, true);
}
