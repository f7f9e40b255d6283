#include "HeadComponent.h"
#include "BinaryData.h"
#include "TestSupport.h"
#include "ViewChecks.h"

#include <sys/stat.h>

using namespace testing_support;

namespace
{
    /** Puts a row in the list the way the canvas places a new routing's row, so that the
        head's layout can be checked with any number of rows and no MIDI devices. */
    void appendRow (HeadComponent& head, juce::Colour colour)
    {
        auto& list = head.routingsComponent;
        const auto k = list.routings.size();
        list.appendRouting (std::make_unique<Routing> ("Input " + juce::String (k), "Output " + juce::String (k),
                                                       colour.getRed(), colour.getGreen(), colour.getBlue()));
        auto* row = list.routings.getLast();
        list.addAndMakeVisible (row);
        row->setBounds (0, 35 * k, 377, 30);
        row->deleteButton.addListener (&list);
    }

    // Distinct, none of them silver, white or the header's grey.
    juce::Colour rowColour (int k)
    {
        return juce::Colour ((juce::uint8) (60 + 37 * k % 190), (juce::uint8) (200 - 23 * k % 150), (juce::uint8) (30 + 53 * k % 200));
    }

    mode_t permissionsOf (const juce::File& folder)
    {
        struct stat info {};

        if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return (mode_t) -1;

        return info.st_mode & 07777;
    }
}

//==============================================================================
TEST (HeadComponentStartUp, LogsTextsAndMarkersInOrder)
{
    TemporaryHome home;
    const LogWatch log (home);
    HeadComponent head;
    const auto lines = log.newLines();

    // The fixed texts and markers, with the device lines left out.
    juce::StringArray fixed;

    for (const auto& line : lines)
        if (! line.startsWith ("In ") && ! line.startsWith ("Out ") && line.isNotEmpty())
            fixed.add (line);

    const juce::StringArray expected { "Creating routing", "Initializing main", "func1001", "func1002",
                                       "func1201", "func1202", "func1203", "Finished initializing main",
                                       "Starting application", "func_301", "func_302", "func_303",
                                       "func_101", "func_102", "func_103", "func_104",
                                       "Finished starting application" };
    EXPECT_EQ (fixed, expected) << joined (lines);

    // The columns are drawn between func1002 and func1201: one "In " line per input,
    // then the output column (drawn, and drawn again when the canvas takes its size). The
    // input column is drawn only there, so those lines are its buttons; the output column's
    // buttons are those of its last draw, after func1203.
    const auto columns = lines.indexOf ("func1002") + 1;
    const auto restore = lines.indexOf ("func1201");
    const auto inputs = loggedLines ("In ", head.mainComponent.inputButtons);
    const auto outputs = loggedLines ("Out ", head.mainComponent.outputButtons);
    ASSERT_GE (restore - columns, inputs.size());

    juce::StringArray drawn;

    for (int i = columns; i < restore; ++i)
        drawn.add (lines[i]);

    juce::StringArray drawnInputs, drawnOutputs;

    for (int i = 0; i < drawn.size(); ++i)
        (i < inputs.size() ? drawnInputs : drawnOutputs).add (drawn[i]);

    EXPECT_EQ (drawnInputs, inputs) << joined (drawn);

    // Every draw of the output column scans the devices again, and other tests plug theirs
    // in and out meanwhile, so the passes can differ by those devices. The machine's own
    // outputs (kernel clients, numbered below the first program's 128) never go, and JUCE
    // lists clients by number, so each pass starts with them; the outputs it shares with
    // the buttons come in the buttons' order.
    if (! outputs.isEmpty())
    {
        juce::StringArray machineOutputs;

        for (const auto& device : DeviceNames::outputs())
            if (device.identifier.upToFirstOccurrenceOf ("-", false, false).getIntValue() < 128)
                machineOutputs.add ("Out " + device.name);

        ASSERT_FALSE (machineOutputs.isEmpty());
        ASSERT_FALSE (drawnOutputs.isEmpty());
        std::vector<juce::StringArray> passes;

        for (const auto& line : drawnOutputs)
        {
            if (line == machineOutputs[0] || passes.empty())
                passes.emplace_back();

            passes.back().add (line);
        }

        for (const auto& pass : passes)
        {
            juce::StringArray shared, sharedInButtonOrder;

            for (const auto& line : pass)
            {
                EXPECT_TRUE (line.startsWith ("Out ")) << joined (drawn);

                if (outputs.contains (line))
                    shared.add (line);
            }

            for (const auto& output : outputs)
                if (pass.contains (output))
                    sharedInButtonOrder.add (output);

            auto start = pass;
            start.removeRange (machineOutputs.size(), start.size());
            EXPECT_EQ (start, machineOutputs) << joined (drawn);
            EXPECT_EQ (shared, sharedInButtonOrder) << joined (drawn);
        }
    }

    // Taking the saved window size resizes the canvas, which redraws the output column.
    juce::StringArray resizedOutputs;

    for (int i = lines.indexOf ("func1203") + 1; i < lines.indexOf ("Finished initializing main"); ++i)
        resizedOutputs.add (lines[i]);

    EXPECT_EQ (resizedOutputs, outputs);
}

TEST (HeadComponentStartUp, CreatesMissingProgramFoldersForOwnerOnly)
{
    TemporaryHome home;
    const auto switchyard = home.getProgramFolder();
    const auto obrix = switchyard.getParentDirectory();
    ASSERT_TRUE (obrix.deleteRecursively());
    ASSERT_FALSE (obrix.exists());

    {
        HeadComponent head;
        EXPECT_EQ (permissionsOf (obrix), (mode_t) 0700);
        EXPECT_EQ (permissionsOf (switchyard), (mode_t) 0700);
    }

    // Until both folders exist the log cannot be written; the first line that reaches
    // it is the marker written right after the second folder was made.
    auto lines = readLines (home.getLogFile());
    lines.removeEmptyStrings();
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "func_303");
    EXPECT_FALSE (lines.contains ("Creating routing"));
    EXPECT_TRUE (lines.contains ("Finished starting application"));
}

//==============================================================================
struct HeadLayoutCase
{
    int width, height, rows;

    friend void PrintTo (const HeadLayoutCase& c, std::ostream* os)    { *os << c.width << "x" << c.height << " " << c.rows << " rows"; }
};

class HeadLayout : public ::testing::TestWithParam<HeadLayoutCase>
{
protected:
    void SetUp() override
    {
        const auto& c = GetParam();

        for (int k = 0; k < c.rows; ++k)
            appendRow (head, rowColour (k));

        canvasHeight = head.mainComponent.getHeight();
        head.setSize (c.width, c.height);
        head.resized();
    }

    TemporaryHome home;
    HeadComponent head;
    int canvasHeight = 0;
};

TEST_P (HeadLayout, ViewportsAndContentsFollowTheSize)
{
    const auto [w, h, rows] = GetParam();

    EXPECT_EQ (head.mainViewport.getBounds(), juce::Rectangle<int> (0, 80, w - 377, h - 80));
    EXPECT_EQ (head.mainComponent.getBounds(), juce::Rectangle<int> (0, 0, w - 377, canvasHeight));
    EXPECT_EQ (head.routingsViewport.getBounds(), juce::Rectangle<int> (w - 377, 0, 377, h));
    EXPECT_EQ (head.routingsComponent.getBounds(), juce::Rectangle<int> (0, 0, 377, 40 * rows));
    EXPECT_EQ (head.mainViewport.getViewedComponent(), &head.mainComponent);
    EXPECT_EQ (head.routingsViewport.getViewedComponent(), &head.routingsComponent);

    // Both scroll vertically only, with a silver thumb 12 pixels thick (the routing
    // column's pixels are checked below).
    for (auto* viewport : { &head.mainViewport, &head.routingsViewport })
    {
        EXPECT_EQ (viewport->getScrollBarThickness(), 12);
        EXPECT_EQ (viewport->getVerticalScrollBar().findColour (juce::ScrollBar::thumbColourId), juce::Colours::silver);
        EXPECT_FALSE (viewport->isHorizontalScrollBarShown());
    }
}

TEST_P (HeadLayout, PaintsHeaderBarLogoAndNoBackground)
{
    const auto [w, h, rows] = GetParam();
    const auto image = snapshotOf (head);
    const juce::Colour bar (0xff2a2a2a);
    const auto barRight = 15 + (w - 397);   // first column past the bar
    const auto middle = 15 + (w - 397) / 2;

    // The bar: x 15 to W - 382, y 15 to 65, and nothing of it beyond.
    for (auto [x, y] : { std::pair { 15, 40 }, { barRight - 1, 40 }, { middle, 15 }, { middle, 64 }, { 40, 20 } })
        EXPECT_TRUE (pixelIs (image, x, y, bar));

    for (auto [x, y] : { std::pair { 14, 40 }, { barRight, 40 }, { middle, 14 }, { middle, 65 } })
        EXPECT_TRUE (pixelIs (image, x, y, transparent));

    // Corners rounded with a radius of 15: three pixels in from a corner, diagonally, is
    // outside the curve (by a pixel and a third), five in is on the bar (by a pixel and a
    // half). A radius of 13 already puts the first on the bar.
    for (auto [cornerX, right] : { std::pair { 15, false }, { barRight - 1, true } })
        for (auto [cornerY, bottom] : { std::pair { 15, false }, { 64, true } })
            for (auto [inset, colour] : { std::pair { 3, transparent }, { 5, bar } })
                EXPECT_TRUE (pixelIs (image, cornerX + (right ? -inset : inset), cornerY + (bottom ? -inset : inset), colour))
                    << "corner " << cornerX << ", " << cornerY << ", " << inset << " in";

    // No background anywhere else above the canvas and left of the routing column.
    for (auto [x, y] : { std::pair { 2, 2 }, { 5, 75 }, { middle, 72 }, { w - 380, 40 }, { w - 379, 79 } })
        EXPECT_TRUE (pixelIs (image, x, y, transparent));

    // The canvas shows below the header band, as tall as it is and no further.
    EXPECT_TRUE (pixelIs (image, 5, 80, canvasBackground));
    EXPECT_TRUE (pixelIs (image, 5, 80 + juce::jmin (canvasHeight, h - 80) - 1, canvasBackground));

    if (canvasHeight < h - 80)
    {
        EXPECT_TRUE (pixelIs (image, 5, 80 + canvasHeight, transparent));
    }

    // Each row's bar in the routing column, as far as the column shows it.
    for (int k = 0; k < rows && 35 * k + 30 <= h; ++k)
        EXPECT_TRUE (pixelIs (image, w - 377 + 20, 35 * k + 2, rowColour (k))) << "row " << k;

    // The logo, unscaled at (W - 70, H - 70), wherever the rows and scroll bar leave it free.
    const auto listBottom = rows == 0 ? 0 : 35 * (rows - 1) + 30;

    if (listBottom < h - 71 && 40 * rows <= h)
    {
        const auto logo = juce::ImageCache::getFromMemory (BinaryData::temp_binary_data_1, BinaryData::temp_binary_data_1Size);
        ASSERT_TRUE (logo.isValid());
        ASSERT_EQ (logo.getBounds(), juce::Rectangle<int> (0, 0, 60, 60));

        int visiblePixels = 0, wrong = 0;

        for (int y = 0; y < 60; ++y)
        {
            for (int x = 0; x < 60; ++x)
            {
                const auto expected = logo.getPixelAt (x, y);
                visiblePixels += expected.getAlpha() > 0 ? 1 : 0;

                if (! colourNear (image.getPixelAt (w - 70 + x, h - 70 + y), expected, 1) && wrong++ < 5)
                    ADD_FAILURE() << "logo pixel (" << x << ", " << y << "): " << describe (image.getPixelAt (w - 70 + x, h - 70 + y))
                                  << " instead of " << describe (expected);
            }
        }

        EXPECT_EQ (wrong, 0);
        EXPECT_GT (visiblePixels, 0);

        // Nothing of it outside its 60 by 60 square.
        for (int i = 0; i < 60; i += 3)
        {
            EXPECT_TRUE (pixelIs (image, w - 71, h - 70 + i, transparent));
            EXPECT_TRUE (pixelIs (image, w - 10, h - 70 + i, transparent));
            EXPECT_TRUE (pixelIs (image, w - 70 + i, h - 71, transparent));
            EXPECT_TRUE (pixelIs (image, w - 70 + i, h - 10, transparent));
        }
    }
}

TEST_P (HeadLayout, RoutingColumnScrollsVerticallyOnlyWhenRowsOverflow)
{
    const auto [w, h, rows] = GetParam();
    const auto overflows = 40 * rows > h;
    auto& viewport = head.routingsViewport;

    EXPECT_EQ (viewport.getVerticalScrollBar().isVisible(), overflows);
    EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible());
    EXPECT_EQ (viewport.getScrollBarThickness(), 12);
    EXPECT_EQ (viewport.getMaximumVisibleWidth(), overflows ? 365 : 377);
    EXPECT_EQ (viewport.getMaximumVisibleHeight(), h);

    // The thumb, silver, starts at the top of the column and fills its 12 pixels but
    // the one-pixel margin of the thumb's rounding.
    const auto image = snapshotOf (head);
    const juce::Colour silver (0xffc0c0c0);

    if (overflows)
    {
        for (int x = w - 11; x <= w - 2; ++x)
            EXPECT_TRUE (pixelIs (image, x, 20, silver));

        EXPECT_FALSE (pixelIs (image, w - 13, 20, silver));
        EXPECT_EQ (viewport.getVerticalScrollBar().getBounds(), juce::Rectangle<int> (365, 0, 12, h));
    }
    else
    {
        EXPECT_FALSE (pixelIs (image, w - 6, 20, silver));
    }
}

TEST_P (HeadLayout, RoutingListStaysWhereItWasScrolledAcrossALayout)
{
    // The layout runs for every routing added or deleted, every resize and every rebuild
    // (whose emptied list the refresh tests cover): a user who scrolled down the list must
    // not be thrown back to its top by it.
    const auto [w, h, rows] = GetParam();
    const auto overflow = juce::jmax (0, head.routingsComponent.getHeight() - h);
    head.routingsViewport.setViewPosition (0, overflow);

    head.resized();
    EXPECT_EQ (head.routingsViewport.getViewPositionY(), overflow);
    EXPECT_EQ (head.routingsComponent.getBounds().withY (0), juce::Rectangle<int> (0, 0, 377, 40 * rows));

    // A window that grows past the list brings the view back within it.
    head.setSize (w, 40 * rows + 100);
    EXPECT_EQ (head.routingsViewport.getViewPositionY(), 0);
    EXPECT_EQ (head.routingsComponent.getY(), 0);
}

INSTANTIATE_TEST_SUITE_P (Sizes, HeadLayout,
                          ::testing::Values (HeadLayoutCase { 950, 400, 0 },
                                             HeadLayoutCase { 950, 300, 3 },
                                             HeadLayoutCase { 950, 300, 8 },
                                             HeadLayoutCase { 1000, 600, 1 },
                                             HeadLayoutCase { 1280, 720, 12 },
                                             HeadLayoutCase { 2000, 1000, 30 }),
                          [] (const auto& paramInfo)
                          {
                              return std::to_string (paramInfo.param.width) + "x" + std::to_string (paramInfo.param.height)
                                   + "_" + std::to_string (paramInfo.param.rows) + "rows";
                          });
