/*
 * Checks how IosLookAndFeel colours, draws and sizes buttons, tick boxes, text editors, popup
 * menus and combo boxes. A test either calls a look-and-feel method directly with a Graphics over
 * a small image, or attaches the look-and-feel to a component and paints that. The result is then
 * compared with fixed numbers: single pixels, the bounding box of what was painted, or the glyphs
 * noted by a recording renderer. Each test builds its own look-and-feel, so none depends on
 * another having run. Two parameterised suites take button corners and menu items through tables
 * of cases.
 */
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "IosLookAndFeel.h"

#include <vector>

// Every drawing routine is exercised by rendering into a transparent ARGB image and
// reading pixels back, so the checks are on what would reach the screen.
namespace
{
    // The image is cleared when it is created, so a pixel that a drawing routine never touches
    // reads back with alpha 0. The fill is needed only by tests that check blending or that
    // nothing was painted over.
    juce::Image makeImage (int width, int height, juce::Colour background = juce::Colours::transparentBlack)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);

        if (! background.isTransparent())
        {
            juce::Graphics g (image);
            g.fillAll (background);
        }

        return image;
    }

    ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        // The channels are widened to int before subtracting, so the order of the operands does
        // not matter: 0x7e against 0x80 is 2 apart either way.
        const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

        // A fully transparent pixel has no meaningful colour channels.
        if (expected.getAlpha() == 0 && actual.getAlpha() == 0)
            return ::testing::AssertionSuccess();

        // The tolerance applies to each channel by itself and is not a total over the four, and a
        // tolerance of 0 demands an exact match. When just one of the colours is transparent, its
        // alpha difference is what normally fails here.
        if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
            && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true)
                                             << " is not within " << tolerance << " of "
                                             << expected.toDisplayString (true);
    }

    ::testing::AssertionResult sameImages (const juce::Image& a, const juce::Image& b)
    {
        // Sizes have to be compared first: JUCE returns transparent black for a pixel outside an
        // image, so clear areas of a larger image would otherwise match pixels that the smaller
        // one does not have.
        if (a.getBounds() != b.getBounds())
            return ::testing::AssertionFailure() << "image sizes differ";

        // The comparison is exact and stops at the first difference, so a failure reports one
        // coordinate, the topmost row first, and not thousands.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return ::testing::AssertionFailure() << "images differ at (" << x << ", " << y << "): "
                                                         << a.getPixelAt (x, y).toDisplayString (true) << " vs "
                                                         << b.getPixelAt (x, y).toDisplayString (true);

        return ::testing::AssertionSuccess();
    }

    // Only alpha counts, so a colour left in a fully transparent pixel is not seen as paint. An
    // image without pixels is empty too.
    bool isEmpty (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return false;

        return true;
    }

    // Smallest rectangle holding every pixel that passes the predicate.
    template <typename Predicate>
    juce::Rectangle<int> boundsOfPixels (const juce::Image& image, Predicate&& matches)
    {
        // This default rectangle, with no size, is also what comes back when no pixel matches; the
        // tick box test relies on that to show that no tick was drawn.
        juce::Rectangle<int> bounds;
        bool found = false;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                if (! matches (image.getPixelAt (x, y)))
                    continue;

                const juce::Rectangle<int> pixel (x, y, 1, 1);
                // The first match replaces the default rectangle and later ones widen it. Matches
                // at (35, 4) and (4, 20), for example, give (4, 4, 32, 17), since the far edges
                // lie one past the last pixel.
                bounds = found ? bounds.getUnion (pixel) : pixel;
                found = true;
            }
        }

        return bounds;
    }

    // Faint antialiased pixels count as paint, so a shape ending halfway through a pixel is
    // reported with that whole pixel included.
    juce::Rectangle<int> boundsOfPaint (const juce::Image& image)
    {
        return boundsOfPixels (image, [] (juce::Colour c) { return c.getAlpha() != 0; });
    }

    //==============================================================================
    // A software renderer that also notes the fill colour and font of every glyph it
    // draws, so text colours can be checked exactly rather than from antialiased pixels.
    class GlyphRecorder  : public juce::LowLevelGraphicsSoftwareRenderer
    {
    public:
        // The drawing state as it was when one glyph was drawn. Later changes of font or colour do
        // not alter it.
        struct Glyph
        {
            juce::Colour colour;
            float height;
            float horizontalScale;
        };

        // A juce::Image is a handle to shared pixels, so what the renderer draws appears in the
        // image the test passed in, and the test can check glyphs and pixels from a single
        // drawing.
        explicit GlyphRecorder (const juce::Image& image)  : juce::LowLevelGraphicsSoftwareRenderer (image) {}

        void drawGlyph (int glyphNumber, const juce::AffineTransform& transform) override
        {
            // The font and fill are not arguments of this call; they are read from the renderer's
            // current state, which holds what was last set on the Graphics. The base class then
            // draws the glyph as usual, so recording does not change the picture.
            glyphs.push_back ({ stack->fillType.colour, stack->font.getHeight(), stack->font.getHorizontalScale() });
            juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, transform);
        }

        // Kept in drawing order. The shortcut test depends on this to tell the item's text from
        // its shortcut by index.
        std::vector<Glyph> glyphs;
    };

    constexpr juce::uint32 menuText        = 0xffdcdcdc;
    // Alpha 0xe6 is 230 of 255, so about a tenth of whatever lies beneath the menu shows through.
    // The same colour serves as the text colour of a highlighted item.
    constexpr juce::uint32 menuBackground  = 0xe6353535;
    constexpr juce::uint32 comboRule       = 0xff282828;
}

//==============================================================================
TEST (IosLookAndFeel, ConstructorSetsItsColoursAndKeepsTheDarkSchemeElsewhere)
{
    IosLookAndFeel laf;
    // A plain LookAndFeel_V4 to compare with, so the colours that should stay inherited need no
    // numbers of their own here.
    juce::LookAndFeel_V4 base;

    // The first four rows hold two colours in all: highlighting a menu item swaps its text and
    // background colours.
    const struct { int id; juce::uint32 argb; } expected[] =
    {
        { juce::PopupMenu::highlightedBackgroundColourId, 0xffdcdcdc },
        { juce::PopupMenu::highlightedTextColourId,       0xe6353535 },
        { juce::PopupMenu::backgroundColourId,            0xe6353535 },
        { juce::PopupMenu::textColourId,                  0xffdcdcdc },
        { juce::TextEditor::highlightColourId,            0xff555555 },
        { juce::TextEditor::highlightedTextColourId,      0xffffffff },
        { juce::TextEditor::textColourId,                 0xffffffff },

        // Base values the device buttons rely on.
        { juce::TextButton::textColourOffId,              0xffffffff },
        { juce::TextButton::textColourOnId,               0xffffffff },
        { juce::TextButton::buttonColourId,               0xff263238 },
        { juce::TextButton::buttonOnColourId,             0xff181f22 },
    };

    for (const auto& c : expected)
        EXPECT_EQ (laf.findColour (c.id).getARGB(), c.argb) << "colour id 0x" << std::hex << c.id;

    // The casts bring ids from different enums to one type, which the braced list needs in order
    // to be looped over.
    for (const auto id : { (int) juce::PopupMenu::headerTextColourId, (int) juce::TextEditor::backgroundColourId,
                           (int) juce::TextEditor::outlineColourId, (int) juce::ComboBox::backgroundColourId,
                           (int) juce::ToggleButton::tickColourId, (int) juce::Label::textColourId })
        EXPECT_EQ (laf.findColour (id), base.findColour (id)) << "colour id 0x" << std::hex << id;
}

//==============================================================================
struct CornerCase
{
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of characters that GoogleTest accepts in names.
    const char* name;
    // A combination of juce::Button::ConnectedEdgeFlags, 0 for a button that stands alone.
    int connectedEdges;
    // What the drawing should show: true for a corner filled right into its last pixel, false for
    // a rounded one.
    bool topLeftSquare, topRightSquare, bottomLeftSquare, bottomRightSquare;
};

// Holds no state; it only gives the suite its parameter type.
class ButtonCorners  : public ::testing::TestWithParam<CornerCase> {};

TEST_P (ButtonCorners, CornerIsSquareOnlyWhereOneOfItsEdgesIsConnected)
{
    const auto& param = GetParam();
    // Opaque, so a pixel with a lower alpha can only come from partial coverage by the shape.
    constexpr juce::uint32 fill = 0xff3a7bd5;

    IosLookAndFeel laf;
    juce::TextButton button;
    button.setSize (100, 30);
    button.setConnectedEdges (param.connectedEdges);

    auto image = makeImage (100, 30);
    {
        juce::Graphics g (image);
        // The colour comes in as an argument and the edges are read from the button, so the button
        // itself need not be painted or have this look-and-feel attached.
        laf.drawButtonBackground (g, button, juce::Colour (fill), false, false);
    }

    const struct { int x, y; bool square; } corners[] =
    {
        { 0,  0,  param.topLeftSquare },
        { 99, 0,  param.topRightSquare },
        { 0,  29, param.bottomLeftSquare },
        { 99, 29, param.bottomRightSquare },
    };

    // The rasteriser may leave the last column a step or two short of opaque, hence
    // the small tolerance; a rounded corner pixel is fully clear.
    for (const auto& corner : corners)
        EXPECT_TRUE (coloursNear (image.getPixelAt (corner.x, corner.y), juce::Colour (corner.square ? fill : 0u), 3))
            << "corner (" << corner.x << ", " << corner.y << ")";

    // The fill reaches every edge at full strength: no inset and no outline.
    EXPECT_EQ (image.getPixelAt (50, 15).getARGB(), fill);

    // The middle of each side lies clear of the corners: with a radius of 10 on a height of 30,
    // the left and right sides are straight only from y 10 to 20.
    for (const auto& edge : { juce::Point<int> (0, 15), juce::Point<int> (99, 15),
                              juce::Point<int> (50, 0), juce::Point<int> (50, 29) })
        EXPECT_TRUE (coloursNear (image.getPixelAt (edge.x, edge.y), juce::Colour (fill), 3))
            << "edge (" << edge.x << ", " << edge.y << ")";

    // Radius 10 rather than a smaller one: two pixels in along the diagonal of a rounded
    // corner is still (almost) clear.
    const struct { int x, y; bool square; } nearCorners[] =
    {
        { 2,  2,  param.topLeftSquare },
        { 97, 2,  param.topRightSquare },
        { 2,  27, param.bottomLeftSquare },
        { 97, 27, param.bottomRightSquare },
    };

    for (const auto& corner : nearCorners)
    {
        // Pixel (2, 2) has its centre at (2.5, 2.5), about 10.6 from an arc centre at (10, 10), so
        // a radius of 10 leaves it nearly clear. With a radius of 5 the distance from (5, 5) would
        // be about 3.5 and the pixel would be filled. The limit of 64, a quarter of full alpha,
        // allows for antialiasing.
        if (corner.square)
            EXPECT_TRUE (coloursNear (image.getPixelAt (corner.x, corner.y), juce::Colour (fill), 3));
        else
            EXPECT_LT (image.getPixelAt (corner.x, corner.y).getAlpha(), 64) << corner.x << ", " << corner.y;
    }
}

// Short names for the table below. Or-ing two of them gives the int that connectedEdges holds.
constexpr auto left = juce::Button::ConnectedOnLeft;
constexpr auto right = juce::Button::ConnectedOnRight;
constexpr auto top = juce::Button::ConnectedOnTop;
constexpr auto bottom = juce::Button::ConnectedOnBottom;

// Each corner touches two sides, and one connected side is enough to make it square. TopLeft shows
// this: top squares both upper corners, left squares both left ones, and only the bottom right
// corner stays round.
INSTANTIATE_TEST_SUITE_P (IosLookAndFeel, ButtonCorners, ::testing::Values (
    CornerCase { "None",        0,              false, false, false, false },
    CornerCase { "Left",        left,           true,  false, true,  false },
    CornerCase { "Right",       right,          false, true,  false, true  },
    CornerCase { "LeftRight",   left | right,   true,  true,  true,  true  },
    CornerCase { "Top",         top,            true,  true,  false, false },
    CornerCase { "Bottom",      bottom,         false, false, true,  true  },
    CornerCase { "TopLeft",     top | left,     true,  true,  true,  false },
    CornerCase { "AllFour",     left | right | top | bottom, true, true, true, true }),
    [] (const ::testing::TestParamInfo<CornerCase>& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST (IosLookAndFeel, ButtonBackgroundIsThePassedColourWhateverTheButtonState)
{
    constexpr juce::uint32 fill = 0xff263238;

    IosLookAndFeel laf;
    juce::TextButton button;
    button.setSize (100, 30);

    // The button is shared between calls, so its enabled state is set afresh in each one and the
    // order of the calls does not matter.
    const auto render = [&] (bool highlighted, bool down, bool enabled)
    {
        button.setEnabled (enabled);
        auto image = makeImage (100, 30);
        juce::Graphics g (image);
        laf.drawButtonBackground (g, button, juce::Colour (fill), highlighted, down);
        return image;
    };

    const auto reference = render (false, false, true);
    // Pins the actual colour. Comparing renderings only with each other would also pass if they
    // were all wrong in the same way.
    EXPECT_EQ (reference.getPixelAt (50, 15).getARGB(), fill);

    // Goes through all eight combinations, the reference's own included, so a second identical
    // drawing has to repeat the first exactly.
    for (const auto highlighted : { false, true })
        for (const auto down : { false, true })
            for (const auto enabled : { false, true })
                EXPECT_TRUE (sameImages (render (highlighted, down, enabled), reference))
                    << "highlighted " << highlighted << ", down " << down << ", enabled " << enabled;
}

TEST (IosLookAndFeel, PaintedTextButtonChangesColourOnlyWithItsToggleState)
{
    IosLookAndFeel laf;
    juce::TextButton button;
    // The button refers to the look-and-feel without owning it, which is why the test detaches it
    // again at the end.
    button.setLookAndFeel (&laf);
    button.setSize (100, 30);

    // Setting the state directly stands in for the mouse, so hover and press can be painted
    // without a window or events.
    const auto snapshot = [&] (juce::Button::ButtonState state, bool toggled)
    {
        button.setToggleState (toggled, juce::dontSendNotification);
        button.setState (state);
        return button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
    };

    const struct { bool toggled; juce::uint32 expected; } cases[] =
    {
        { false, 0xff263238 },   // buttonColourId of the dark scheme
        { true,  0xff181f22 },   // buttonOnColourId
    };

    // The normal picture is checked against a known colour first; the hover and pressed pictures
    // then only need to equal it.
    for (const auto& c : cases)
    {
        const auto normal = snapshot (juce::Button::buttonNormal, c.toggled);
        EXPECT_EQ (normal.getPixelAt (50, 15).getARGB(), c.expected) << "toggled " << c.toggled;
        EXPECT_TRUE (sameImages (snapshot (juce::Button::buttonOver, c.toggled), normal)) << "toggled " << c.toggled;
        EXPECT_TRUE (sameImages (snapshot (juce::Button::buttonDown, c.toggled), normal)) << "toggled " << c.toggled;
    }

    // An owner's colour is used as it is.
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff118833));
    // Taken untoggled, because buttonColourId is the colour of the off state.
    EXPECT_EQ (snapshot (juce::Button::buttonNormal, false).getPixelAt (50, 15).getARGB(), 0xff118833u);

    button.setLookAndFeel (nullptr);
}

TEST (IosLookAndFeel, CaptionFontIsFourteenPixelsForEveryButtonHeight)
{
    IosLookAndFeel laf;
    juce::TextButton button ("Caption");

    // Height 10 is less than the font's own 14 pixels, so a font fitted to the button would show
    // up there, and one that grows with the button would show up at 100.
    for (const auto height : { 10, 30, 100 })
    {
        button.setSize (120, height);
        const auto font = laf.getTextButtonFont (button, height);

        EXPECT_FLOAT_EQ (font.getHeight(), 14.0f) << "button height " << height;
        EXPECT_EQ (font.getStyleFlags(), (int) juce::Font::plain) << "button height " << height;
        // This is JUCE's placeholder name for the default sans-serif face, not that of an
        // installed font, so the check does not depend on the machine's fonts.
        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName()) << "button height " << height;
    }
}

TEST (IosLookAndFeel, PaintedCaptionUsesTheFixedFontInTheButtonTextColour)
{
    IosLookAndFeel laf;
    juce::TextButton button ("Keys");
    button.setLookAndFeel (&laf);
    button.setSize (120, 100);

    auto image = makeImage (120, 100);
    // The Graphics below is built on the recorder, not on the image; drawing straight to the image
    // would leave the glyph list empty.
    GlyphRecorder recorder (image);
    {
        juce::Graphics g (recorder);
        button.paintEntireComponent (g, true);
    }

    // One glyph per letter of the caption. The assertion stops the test here because the loop
    // below would pass without checking anything if the list were empty.
    ASSERT_EQ (recorder.glyphs.size(), 4u);

    for (const auto& glyph : recorder.glyphs)
    {
        EXPECT_FLOAT_EQ (glyph.height, 14.0f);
        EXPECT_EQ (glyph.colour.getARGB(), 0xffffffffu);
    }

    button.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (IosLookAndFeel, TickBoxDrawsOutlineAndStretchedTickInTheComponentsColours)
{
    IosLookAndFeel laf;
    juce::ToggleButton toggle;
    // Two colours that share no channel let the outline and the tick be measured apart in the same
    // image.
    toggle.setColour (juce::ToggleButton::tickDisabledColourId, juce::Colours::red);
    toggle.setColour (juce::ToggleButton::tickColourId, juce::Colours::lime);

    const auto render = [&] (bool ticked, bool enabled, bool highlighted, bool down)
    {
        auto image = makeImage (40, 40);
        juce::Graphics g (image);
        // The box leaves 5 clear pixels on each side of the 40 by 40 image, so anything drawn
        // beyond its edge would be seen and not clipped.
        laf.drawTickBox (g, toggle, 5.0f, 5.0f, 30.0f, 30.0f, ticked, enabled, highlighted, down);
        return image;
    };

    // Both tests accept low alpha, so half-covered edge pixels still count, while the channel
    // limits allow for the rounding that such pixels go through.
    const auto isRed   = [] (juce::Colour c) { return c.getAlpha() > 0 && c.getRed() > 200 && c.getGreen() < 60; };
    const auto isGreen = [] (juce::Colour c) { return c.getAlpha() > 0 && c.getGreen() > 200 && c.getRed() < 60; };

    // A line one pixel thick, centred on the edge at 5, runs from 4.5 to 5.5, and the one at 35
    // from 34.5 to 35.5. It touches pixels 4 to 35, which makes the 32 by 32 bounds expected
    // below.
    const auto empty = render (false, true, false, false);

    // The 1-pixel outline lies on the box edge; corner size 4 keeps its corners rounded.
    EXPECT_EQ (boundsOfPixels (empty, isRed), juce::Rectangle<int> (4, 4, 32, 32));
    // One pixel thick, centred on the edge: the pixels either side are half covered.
    for (const auto& p : { juce::Point<int> (4, 20), juce::Point<int> (5, 20),
                           juce::Point<int> (20, 4), juce::Point<int> (20, 5) })
    {
        EXPECT_TRUE (isRed (empty.getPixelAt (p.x, p.y))) << p.toString();
        EXPECT_NEAR (empty.getPixelAt (p.x, p.y).getAlpha(), 0x80, 8) << p.toString();
    }

    // The pixel at the very corner of those bounds stays clear because the outline curves inside
    // it; with square corners it would be red.
    EXPECT_FALSE (isRed (empty.getPixelAt (4, 4)));
    EXPECT_EQ (boundsOfPixels (empty, isGreen), juce::Rectangle<int>());
    EXPECT_EQ (empty.getPixelAt (20, 20).getAlpha(), 0);

    const auto ticked = render (true, true, false, false);
    const auto tickBounds = boundsOfPixels (ticked, isGreen);

    // The tick is stretched over (x + 4, y + 5, w - 8, h - 10) = (9, 10, 22, 20), which
    // keeping its 2:1 proportions would not fill.
    EXPECT_EQ (tickBounds, juce::Rectangle<int> (9, 10, 22, 20));
    EXPECT_EQ (boundsOfPixels (ticked, isRed), juce::Rectangle<int> (4, 4, 32, 32));

    // Only the ticked flag may change the picture. A disabled, hovered or pressed box has to match
    // the one drawn enabled and at rest.
    for (const auto enabled : { false, true })
        for (const auto highlighted : { false, true })
            for (const auto down : { false, true })
            {
                EXPECT_TRUE (sameImages (render (true, enabled, highlighted, down), ticked));
                EXPECT_TRUE (sameImages (render (false, enabled, highlighted, down), empty));
            }
}

TEST (IosLookAndFeel, TickBoxTooSmallForTheTickStillDrawsItsOutline)
{
    IosLookAndFeel laf;
    juce::ToggleButton toggle;

    auto image = makeImage (20, 20);
    {
        juce::Graphics g (image);
        // By the formula in the test above, this 6 by 8 box would give the tick a width of 6 - 8 =
        // -2 and a height of 8 - 10 = -2.
        laf.drawTickBox (g, toggle, 2.0f, 2.0f, 6.0f, 8.0f, true, true, false, false);
    }

    // The tick's target has no area, so only the outline shows, within the box edge.
    const auto painted = boundsOfPaint (image);
    EXPECT_FALSE (painted.isEmpty());
    // The edges lie at x 2 and 8 and y 2 and 10. Half the line's thickness outside them reaches
    // pixels 1 to 8 across and 1 to 10 down, which is this rectangle.
    EXPECT_TRUE (juce::Rectangle<int> (1, 1, 8, 10).contains (painted)) << painted.toString();
}

//==============================================================================
TEST (IosLookAndFeel, TextEditorBackgroundAndOutlineDrawNothing)
{
    IosLookAndFeel laf;
    juce::TextEditor editor;
    editor.setSize (120, 30);

    // An opaque colour no drawing here uses, so paint added to the background would show as a
    // changed pixel.
    auto image = makeImage (120, 30, juce::Colour (0xff102030));
    // A real copy is needed: plain assignment of a juce::Image shares the pixels, and the
    // comparison below would then pass whatever was drawn.
    const auto before = image.createCopy();
    {
        juce::Graphics g (image);
        laf.fillTextEditorBackground (g, 120, 30, editor);
        laf.drawTextEditorOutline (g, 120, 30, editor);
    }
    EXPECT_TRUE (sameImages (image, before));

    // An empty editor painted whole shows nothing at all.
    editor.setLookAndFeel (&laf);
    // Painting the editor itself also covers the calls it makes to the look-and-feel on its own,
    // which the direct calls above do not show.
    EXPECT_TRUE (isEmpty (editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f)));
    editor.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (IosLookAndFeel, PopupMenuBackgroundIsARoundedPanelBelowATwoPixelStrip)
{
    IosLookAndFeel laf;

    auto image = makeImage (200, 100);
    {
        juce::Graphics g (image);
        laf.drawPopupMenuBackground (g, 200, 100);
    }

    // Sampled from the first column to the last, so the strip has to be clear over the full width
    // and not only beside the rounded corners.
    for (const auto x : { 0, 50, 100, 199 })
    {
        EXPECT_EQ (image.getPixelAt (x, 0).getAlpha(), 0) << x;
        EXPECT_EQ (image.getPixelAt (x, 1).getAlpha(), 0) << x;
    }

    // These points lie just inside each side, plus one in the middle. They fit a panel from (0.5,
    // 2.5) to (199.5, 99.5), in which row 3 is the first to be fully covered.
    for (const auto& p : { juce::Point<int> (100, 3), juce::Point<int> (100, 50), juce::Point<int> (100, 98),
                           juce::Point<int> (1, 50), juce::Point<int> (198, 50) })
        EXPECT_TRUE (coloursNear (image.getPixelAt (p.x, p.y), juce::Colour (menuBackground), 2)) << p.toString();

    // The half-pixel inset leaves the outermost rows and columns half covered.
    for (const auto& p : { juce::Point<int> (100, 2), juce::Point<int> (100, 99),
                           juce::Point<int> (0, 50), juce::Point<int> (199, 50) })
        EXPECT_NEAR (image.getPixelAt (p.x, p.y).getAlpha(), 0xe6 / 2, 4) << p.toString();

    // Rounded corners, radius 10.
    for (const auto& p : { juce::Point<int> (1, 3), juce::Point<int> (198, 3),
                           juce::Point<int> (1, 98), juce::Point<int> (198, 98) })
        EXPECT_EQ (image.getPixelAt (p.x, p.y).getAlpha(), 0) << p.toString();

    // Translucent: composited over what is beneath.
    auto onWhite = makeImage (200, 100, juce::Colours::white);
    {
        juce::Graphics g (onWhite);
        laf.drawPopupMenuBackground (g, 200, 100);
    }
    EXPECT_EQ (onWhite.getPixelAt (100, 0), juce::Colours::white);
    // Worked through for one channel: 0x35 is 53, and 53 * 230 / 255 plus 255 * 25 / 255 comes to
    // about 73. All three channels are equal, so the result is a dark grey.
    EXPECT_TRUE (coloursNear (onWhite.getPixelAt (100, 50),
                              juce::Colours::white.overlaidWith (juce::Colour (menuBackground)), 2));
}

TEST (IosLookAndFeel, PopupMenuBackgroundTooShortForThePanelPaintsNothing)
{
    IosLookAndFeel laf;

    // The panel starts at 2.5 and ends half a pixel above the bottom, so a height of 3 leaves 2.5
    // to 2.5, which is nothing, and smaller heights would turn it inside out.
    for (const auto height : { 1, 2, 3 })
    {
        auto image = makeImage (200, height);
        {
            juce::Graphics g (image);
            laf.drawPopupMenuBackground (g, 200, height);
        }
        EXPECT_TRUE (isEmpty (image)) << "height " << height;
    }
}

TEST (IosLookAndFeel, PopupMenuBackgroundFollowsTheOwnersColour)
{
    IosLookAndFeel laf;
    // Changed after construction, so the background has to be looked up at drawing time. An opaque
    // colour allows an exact comparison.
    laf.setColour (juce::PopupMenu::backgroundColourId, juce::Colours::blue);

    auto image = makeImage (200, 100);
    {
        juce::Graphics g (image);
        laf.drawPopupMenuBackground (g, 200, 100);
    }
    EXPECT_EQ (image.getPixelAt (100, 50), juce::Colours::blue);
}

//==============================================================================
struct ItemCase
{
    const char* name;
    bool separator, active, highlighted;
    // Null when the caller gives no colour. Otherwise it points at a constant that has to outlive
    // the table, since only the address is kept.
    const juce::uint32* callerColour;
    juce::uint32 band;        // what the item's top rows show (0: unpainted)
    juce::uint32 textColour;  // colour of every glyph (unused when no text is drawn)
};

// Holds no state. The table below supplies the cases, and the test returns early for separators,
// which have no text to check.
class PopupMenuItem  : public ::testing::TestWithParam<ItemCase> {};

// Lives at namespace scope because the table stores its address, which must stay valid while the
// tests run.
constexpr juce::uint32 callerGreen = 0xff00ff00;

TEST_P (PopupMenuItem, DrawsBandHighlightAndTextInTheRightColours)
{
    const auto& param = GetParam();
    // Placed away from the origin and given a margin of 10 pixels at the sides and 5 above and
    // below, so drawing that ignored the area's position or ran past it would be caught.
    const juce::Rectangle<int> area (10, 5, 196, 35);

    IosLookAndFeel laf;
    juce::Colour callerColour;

    // The table holds raw ARGB values while the drawing routine takes a pointer to a Colour, so
    // the value is converted into a local that lives through the call.
    if (param.callerColour != nullptr)
        callerColour = juce::Colour (*param.callerColour);

    auto image = makeImage (216, 45);
    GlyphRecorder recorder (image);
    {
        juce::Graphics g (recorder);
        laf.drawPopupMenuItem (g, area, param.separator, param.active, param.highlighted, false, false,
                               "Synth", {}, nullptr, param.callerColour != nullptr ? &callerColour : nullptr);
    }

    // Nothing outside the item.
    EXPECT_TRUE (area.contains (boundsOfPaint (image))) << boundsOfPaint (image).toString();

    if (param.separator)
    {
        // One translucent band over the whole item and no text.
        EXPECT_TRUE (recorder.glyphs.empty());
        EXPECT_EQ (boundsOfPaint (image), area);

        // The alpha channel is stored exactly; the colour channels lose a little to
        // premultiplication.
        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            // ASSERT ends the test at the first bad pixel; EXPECT could report all 196 * 35 = 6860
            // of them.
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), juce::Colour (param.band).getAlpha()) << x << ", " << y;
                // As an example, a channel of 220 at alpha 76 is stored as 65 or 66 and reads back
                // as about 218 or 221, within the tolerance of 3.
                ASSERT_TRUE (coloursNear (image.getPixelAt (x, y), juce::Colour (param.band), 3)) << x << ", " << y;
            }
        }

        return;
    }

    // One row below the top is well above the text, which is 14 pixels high and centred in 35, so
    // this samples the band alone. With a band of 0 both colours are transparent and count as
    // equal.
    EXPECT_TRUE (coloursNear (image.getPixelAt (area.getCentreX(), area.getY() + 1), juce::Colour (param.band), 0));

    if (param.band != 0)
    {
        // The highlight covers the whole item with radius 10 corners.
        EXPECT_EQ (image.getPixelAt (area.getX(), area.getY()).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (area.getRight() - 1, area.getBottom() - 1).getAlpha(), 0);
        // Halfway down, the sides are clear of the corner curves, so the band has to be at full
        // strength in the first and last columns.
        EXPECT_EQ (image.getPixelAt (area.getX(), area.getCentreY()).getARGB(), param.band);
        EXPECT_EQ (image.getPixelAt (area.getRight() - 1, area.getCentreY()).getARGB(), param.band);
    }

    // One glyph per letter of "Synth", checked before the loop so that missing text cannot pass
    // unnoticed.
    ASSERT_EQ (recorder.glyphs.size(), 5u);

    for (const auto& glyph : recorder.glyphs)
    {
        EXPECT_EQ (glyph.colour.getARGB(), param.textColour) << glyph.colour.toDisplayString (true);
        EXPECT_FLOAT_EQ (glyph.height, 14.0f);
    }
}

// The cases fix which rule wins. A separator ignores highlight, activity and the caller's colour.
// An inactive item shows no highlight, and its text has half the alpha, 0xff becoming 0x80,
// whether the colour is the menu's or the caller's. On an active item the highlight's text colour
// replaces the caller's.
INSTANTIATE_TEST_SUITE_P (IosLookAndFeel, PopupMenuItem, ::testing::Values (
    ItemCase { "Separator",                true,  true,  false, nullptr,      0x4cdcdcdc, 0 },
    ItemCase { "HighlightedSeparator",     true,  true,  true,  nullptr,      0x4cdcdcdc, 0 },
    ItemCase { "InactiveSeparator",        true,  false, false, &callerGreen, 0x4cdcdcdc, 0 },
    ItemCase { "Plain",                    false, true,  false, nullptr,      0,          menuText },
    ItemCase { "Highlighted",              false, true,  true,  nullptr,      menuText,   menuBackground },
    ItemCase { "Inactive",                 false, false, false, nullptr,      0,          0x80dcdcdc },
    ItemCase { "HighlightedInactive",      false, false, true,  nullptr,      0,          0x80dcdcdc },
    ItemCase { "CallerColour",             false, true,  false, &callerGreen, 0,          callerGreen },
    ItemCase { "CallerColourInactive",     false, false, false, &callerGreen, 0,          0x8000ff00 },
    ItemCase { "CallerColourHighlighted",  false, true,  true,  &callerGreen, menuText,   menuBackground }),
    [] (const ::testing::TestParamInfo<ItemCase>& testInfo) { return std::string (testInfo.param.name); });

TEST (IosLookAndFeel, PopupMenuItemTextIsCentredAndTicksArrowsAndIconsAreIgnored)
{
    IosLookAndFeel laf;
    const juce::Rectangle<int> area (0, 0, 196, 35);

    // A solid red square would be easy to see against the grey text if the icon were drawn.
    juce::DrawableRectangle icon;
    icon.setRectangle (juce::Parallelogram<float> (juce::Rectangle<float> (0.0f, 0.0f, 16.0f, 16.0f)));
    icon.setFill (juce::Colours::red);

    const auto render = [&] (bool ticked, bool hasSubMenu, const juce::Drawable* drawable)
    {
        auto image = makeImage (196, 35);
        juce::Graphics g (image);
        laf.drawPopupMenuItem (g, area, false, true, false, ticked, hasSubMenu, "Output", {}, drawable, nullptr);
        return image;
    };

    const auto plain = render (false, false, nullptr);
    const auto text = boundsOfPaint (plain);

    ASSERT_FALSE (text.isEmpty());
    // The tolerances allow for the painted shape differing from the space the text is laid out in:
    // side gaps are uneven, and the descender of the p shifts the vertical centre.
    EXPECT_NEAR (text.getCentreX(), area.getCentreX(), 2) << text.toString();
    EXPECT_NEAR (text.getCentreY(), area.getCentreY(), 3) << text.toString();

    EXPECT_TRUE (sameImages (render (true, false, nullptr), plain));
    EXPECT_TRUE (sameImages (render (false, true, nullptr), plain));
    // Tick, submenu arrow and icon are given together here, so space set aside for one of them
    // would also show, as shifted text.
    EXPECT_TRUE (sameImages (render (true, true, &icon), plain));
}

TEST (IosLookAndFeel, PopupMenuItemFontIsCappedAtFourteenAndShortcutIsSmaller)
{
    // A subclass changes the inherited menu font to show the cap only ever lowers it.
    struct SmallMenuFont  : public IosLookAndFeel
    {
        // Takes effect only because the drawing routine asks for the font through this virtual
        // method; a fixed 14 there would fail the second case.
        juce::Font getPopupMenuFont() override { return juce::Font (12.0f); }
    };

    IosLookAndFeel standard;
    SmallMenuFont small;

    const struct { IosLookAndFeel* laf; float expectedHeight; } cases[] =
    {
        { &standard, 14.0f },   // the inherited 17-pixel font, capped
        { &small,    12.0f },
    };

    for (const auto& c : cases)
    {
        auto image = makeImage (196, 35);
        GlyphRecorder recorder (image);
        {
            juce::Graphics g (recorder);
            c.laf->drawPopupMenuItem (g, { 0, 0, 196, 35 }, false, true, false, false, false,
                                      "Open", "Ctrl+O", nullptr, nullptr);
        }

        // Four glyphs for "Open" and six for "Ctrl+O".
        ASSERT_EQ (recorder.glyphs.size(), 10u);

        // The item's text is drawn before the shortcut, so it owns the first four glyphs, and it
        // is not squeezed horizontally.
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_FLOAT_EQ (recorder.glyphs[i].height, c.expectedHeight);
            EXPECT_FLOAT_EQ (recorder.glyphs[i].horizontalScale, 1.0f);
        }

        // The shortcut's size follows the font after the cap: 14 * 0.75 = 10.5 and 12 * 0.75 = 9.
        // Had it been taken from the uncapped 17, it would be 12.75.
        for (size_t i = 4; i < recorder.glyphs.size(); ++i)
        {
            EXPECT_FLOAT_EQ (recorder.glyphs[i].height, c.expectedHeight * 0.75f);
            EXPECT_FLOAT_EQ (recorder.glyphs[i].horizontalScale, 0.95f);
            EXPECT_EQ (recorder.glyphs[i].colour.getARGB(), menuText);
        }
    }
}

TEST (IosLookAndFeel, EveryPopupMenuItemAsksForTheSameSize)
{
    IosLookAndFeel laf;

    // Varies everything the size could depend on: text length, separator or not, and a suggested
    // height that is absent, smaller or larger than the result.
    const struct { const char* text; bool separator; int standardHeight; } cases[] =
    {
        { "Open",                                                  false, 0 },
        { "",                                                      true,  0 },
        { "",                                                      true,  24 },
        { "A much longer menu item text than fits in the width",  false, 50 },
    };

    for (const auto& c : cases)
    {
        // Both are results of the call below. Starting from -1 makes one that was never written
        // fail the check.
        int width = -1, height = -1;
        laf.getIdealPopupMenuItemSize (c.text, c.separator, c.standardHeight, width, height);
        EXPECT_EQ (width, 196) << c.text << " " << c.separator << " " << c.standardHeight;
        EXPECT_EQ (height, 35) << c.text << " " << c.separator << " " << c.standardHeight;
    }
}

//==============================================================================
TEST (IosLookAndFeel, ComboBoxIsOnlyADarkRuleAlongItsBottomEdge)
{
    IosLookAndFeel laf;
    juce::ComboBox box;
    box.setSize (120, 24);

    // The pressed flag and the button's position are parameters because a combo box usually draws
    // an arrow area from them, and the last checks show that here they change nothing.
    const auto render = [&] (bool down, int buttonX, int buttonW)
    {
        auto image = makeImage (120, 24);
        juce::Graphics g (image);
        laf.drawComboBox (g, 120, 24, down, buttonX, 0, buttonW, 24, box);
        return image;
    };

    // The rule is centred on the bottom edge at y 24, so it spans 23.5 to 24.5 and only its upper
    // half lands in the image, in row 23.
    const auto image = render (false, 90, 30);

    // Half of the 1-pixel line falls inside the box, so the last row is half covered.
    EXPECT_EQ (boundsOfPaint (image), juce::Rectangle<int> (0, 23, 120, 1));

    // Checked column by column, so a gap or a shortened end would be found as well as a wrong
    // colour. Half of an opaque line gives alpha 0x80.
    for (int x = 0; x < 120; ++x)
        ASSERT_TRUE (coloursNear (image.getPixelAt (x, 23), juce::Colour (comboRule).withAlpha ((juce::uint8) 0x80), 3))
            << "x " << x << ": " << image.getPixelAt (x, 23).toDisplayString (true);

    EXPECT_TRUE (sameImages (render (true, 0, 0), image));
    EXPECT_TRUE (sameImages (render (true, 50, 70), image));
}

TEST (IosLookAndFeel, ComboBoxLabelTakesTheWholeBoxCentredInFourteenPixels)
{
    IosLookAndFeel laf;

    // The 10-pixel box is lower than the font, so a font scaled to the box would be noticed there.
    for (const auto& size : { juce::Point<int> (150, 40), juce::Point<int> (80, 10), juce::Point<int> (300, 24) })
    {
        juce::ComboBox box;
        box.setSize (size.x, size.y);

        juce::Label label;
        // Starts the label somewhere else, so the expected bounds can only come from the call
        // being tested.
        label.setBounds (3, 3, 5, 5);
        laf.positionComboBoxText (box, label);

        EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (0, 0, size.x, size.y)) << size.toString();
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), 14.0f) << size.toString();
        EXPECT_EQ (label.getFont().getStyleFlags(), (int) juce::Font::plain) << size.toString();
        EXPECT_EQ (label.getJustificationType(), juce::Justification (juce::Justification::centred)) << size.toString();
    }
}

TEST (IosLookAndFeel, NothingSelectedTextIsCentredInTheContextsColour)
{
    IosLookAndFeel laf;
    juce::ComboBox box;
    box.setSize (160, 30);
    box.setTextWhenNothingSelected ("Choose");
    juce::Label label;

    constexpr juce::uint32 contextColour = 0xff3366cc;

    auto image = makeImage (160, 30);
    GlyphRecorder recorder (image);
    {
        juce::Graphics g (recorder);
        // Has to be set before the call: the text takes whatever colour the context already has,
        // not one from the box or the label.
        g.setColour (juce::Colour (contextColour));
        laf.drawComboBoxTextWhenNothingSelected (g, box, label);
    }

    // One glyph per letter of "Choose", so the text is drawn whole when it fits.
    ASSERT_EQ (recorder.glyphs.size(), 6u);

    for (const auto& glyph : recorder.glyphs)
    {
        EXPECT_EQ (glyph.colour.getARGB(), contextColour);
        EXPECT_FLOAT_EQ (glyph.height, 14.0f);
    }

    const auto text = boundsOfPaint (image);
    // The box is 160 by 30, so its middle is (80, 15). The small margins allow for the uneven
    // shapes of letters.
    EXPECT_NEAR (text.getCentreX(), 80, 2) << text.toString();
    EXPECT_NEAR (text.getCentreY(), 15, 3) << text.toString();
}

TEST (IosLookAndFeel, NothingSelectedTextTooLongIsShortenedWithinTheBox)
{
    IosLookAndFeel laf;
    juce::ComboBox box;
    box.setSize (60, 30);
    box.setTextWhenNothingSelected ("Nothing is selected here yet");
    juce::Label label;

    // The image is 40 pixels wider than the box, so text running past the box would be painted and
    // found, not cut off by the image's edge.
    auto image = makeImage (100, 30);
    GlyphRecorder recorder (image);
    {
        juce::Graphics g (recorder);
        g.setColour (juce::Colours::white);
        laf.drawComboBoxTextWhenNothingSelected (g, box, label);
    }

    // Fewer glyphs than the text has letters, ending in the ellipsis, all inside the box.
    EXPECT_FALSE (recorder.glyphs.empty());
    // The text has 24 letters without its spaces, so the count, any ellipsis included, has to stay
    // below 24.
    EXPECT_LT (recorder.glyphs.size(), (size_t) box.getTextWhenNothingSelected().removeCharacters (" ").length());
    // An image without paint has empty bounds at the origin, which this rectangle contains, so the
    // check means something only because glyphs are known to have been drawn.
    EXPECT_TRUE (juce::Rectangle<int> (0, 0, 60, 30).contains (boundsOfPaint (image))) << boundsOfPaint (image).toString();
}
