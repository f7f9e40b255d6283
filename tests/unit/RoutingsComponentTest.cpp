#include "HeadComponent.h"
#include "TestSupport.h"
#include "ViewChecks.h"

#include <juce_audio_devices/juce_audio_devices.h>

using namespace testing_support;

namespace
{
    const juce::Colour dark (0xff282828);
    const juce::Colour lightGreen (0xff90ee90);
    const juce::Colour iconUnderMouse (0xffe6e6e6), iconPressed (0xffc8c8c8);

    /** How many pixels of an area show this colour (by default the dark text and icon colour). */
    int pixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour = dark)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += colourNear (image.getPixelAt (x, y), colour, 6) ? 1 : 0;

        return count;
    }
}

//==============================================================================
struct RowLookCase
{
    int red, green, blue, counter;
    juce::Colour shown;

    friend void PrintTo (const RowLookCase& c, std::ostream* os)    { *os << "colour " << c.red << "," << c.green << "," << c.blue << " counter " << c.counter; }
};

class RoutingRowLook : public ::testing::TestWithParam<RowLookCase> {};

TEST_P (RoutingRowLook, ShowsBarMarkArrowNamesAndDeleteIcon)
{
    const auto c = GetParam();
    Routing row ("Keyboard In", "Synth Out", c.red, c.green, c.blue);
    row.setBounds (0, 0, 377, 30);
    row.activityCounter = c.counter;

    EXPECT_EQ (row.red, c.red);
    EXPECT_EQ (row.green, c.green);
    EXPECT_EQ (row.blue, c.blue);

    const auto image = snapshotOf (row);

    // The bar, x 15 to the right edge, the row's full height, in the low 8 bits of the colour.
    for (auto [x, y] : { std::pair { 15, 0 }, { 15, 29 }, { 376, 0 }, { 376, 29 }, { 100, 2 }, { 300, 28 }, { 366, 15 } })
        EXPECT_TRUE (pixelIs (image, x, y, c.shown));

    // The gap between mark and bar shows what lies behind.
    for (auto [x, y] : { std::pair { 12, 0 }, { 14, 15 }, { 13, 29 } })
        EXPECT_TRUE (pixelIs (image, x, y, transparent));

    // The activity mark, x 0 to 12, only while the counter is not 0.
    const auto mark = c.counter != 0 ? lightGreen : transparent;

    for (auto [x, y] : { std::pair { 0, 0 }, { 11, 29 }, { 5, 15 } })
        EXPECT_TRUE (pixelIs (image, x, y, mark)) << "counter " << c.counter;

    // The arrow from 170 to 190 at y 16: a shaft, then a head 8 wide; the bar around it.
    for (auto [x, y] : { std::pair { 175, 15 }, { 175, 16 }, { 185, 14 }, { 185, 16 }, { 185, 17 } })
        EXPECT_TRUE (pixelIs (image, x, y, dark));

    for (auto [x, y] : { std::pair { 175, 12 }, { 175, 19 }, { 185, 10 }, { 185, 22 }, { 192, 16 }, { 168, 16 } })
        EXPECT_TRUE (pixelIs (image, x, y, c.shown));

    // The names, dark on the bar, left and right of the arrow.
    auto* inputLabel = labelOf (row, 0);
    auto* outputLabel = labelOf (row, 1);
    ASSERT_NE (inputLabel, nullptr);
    ASSERT_NE (outputLabel, nullptr);
    EXPECT_EQ (inputLabel->getText(), "Keyboard In");
    EXPECT_EQ (outputLabel->getText(), "Synth Out");
    EXPECT_EQ (inputLabel->getBounds(), juce::Rectangle<int> (20, 6, 140, 20));
    EXPECT_EQ (outputLabel->getBounds(), juce::Rectangle<int> (195, 6, 140, 20));

    for (auto* label : { inputLabel, outputLabel })
    {
        EXPECT_EQ (label->getFont(), juce::Font (16.0f, juce::Font::plain)) << label->getText();
        EXPECT_GT (pixelsNear (image, label->getBounds()), 15) << label->getText();
        EXPECT_TRUE (label->isVisible());
    }

    // The delete button, 20 by 20 at the right end, shows the icon's silhouette in the
    // dark overlay colour on the bar.
    EXPECT_EQ (row.deleteButton.getBounds(), juce::Rectangle<int> (340, 5, 20, 20));
    EXPECT_TRUE (row.deleteButton.isVisible());
    EXPECT_GT (pixelsNear (image, row.deleteButton.getBounds()), 10);
    EXPECT_TRUE (pixelIs (image, 339, 15, c.shown));
    EXPECT_TRUE (pixelIs (image, 361, 15, c.shown));
}

INSTANTIATE_TEST_SUITE_P (Colours, RoutingRowLook,
                          ::testing::Values (RowLookCase { 10, 200, 30, 0, juce::Colour (10, 200, 30) },
                                             RowLookCase { 300, 20, 40, 1, juce::Colour (44, 20, 40) },
                                             RowLookCase { -1, 0, 256, 2, juce::Colour (255, 0, 0) },
                                             RowLookCase { 255, 255, 255, 2, juce::Colour (255, 255, 255) },
                                             RowLookCase { 511, -256, 128, 0, juce::Colour (255, 0, 128) }));

TEST (RoutingRowLook, DeleteIconIsLightUnderTheMouseAndGreyWhilePressed)
{
    struct Case { juce::Button::ButtonState state; juce::Colour silhouette; };

    for (const auto& c : { Case { juce::Button::buttonNormal, dark },
                           Case { juce::Button::buttonOver, iconUnderMouse },
                           Case { juce::Button::buttonDown, iconPressed } })
    {
        SCOPED_TRACE ("state " + std::to_string ((int) c.state));
        Routing row ("a", "b", 20, 60, 200);   // a bar darker than either light silhouette
        row.setBounds (0, 0, 377, 30);
        row.deleteButton.setState (c.state);
        const auto image = snapshotOf (row);
        const auto area = row.deleteButton.getBounds();

        EXPECT_GT (pixelsNear (image, area, c.silhouette), 10);

        for (const auto other : { dark, iconUnderMouse, iconPressed })
        {
            if (other != c.silhouette)
            {
                EXPECT_EQ (pixelsNear (image, area, other), 0) << other.toDisplayString (true);
            }
        }
    }
}

TEST (RoutingRowLayout, DeleteButtonKeepsToTheRightEnd)
{
    for (const auto width : { 377, 300, 500 })
    {
        Routing row ("a", "b", 1, 2, 3);
        row.setBounds (0, 0, width, 30);
        EXPECT_EQ (row.deleteButton.getBounds(), juce::Rectangle<int> (width - 37, 5, 20, 20)) << "row width " << width;
        EXPECT_EQ (row.activityCounter.load(), 0);
    }
}

//==============================================================================
/** A head with one input and three outputs of our own. */
class RoutingList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_SEQUENCER();

        source = std::make_unique<VirtualMidiDevice> (uniqueName ("List source"), VirtualMidiDevice::Kind::source);
        ASSERT_TRUE (waitForInput (source->name));

        for (int i = 0; i < 3; ++i)
        {
            sinks.add (std::make_unique<VirtualMidiDevice> (uniqueName ("List sink"), VirtualMidiDevice::Kind::sink));
            ASSERT_TRUE (waitForOutput (sinks.getLast()->name));
        }

        head = std::make_unique<HeadComponent>();
        head->setSize (950, 400);

        // Only the tests' own calls refresh the columns: a tick of the device check would
        // log its markers inside a test's log watch, and a rebuild for another test's
        // device would move the lines and buttons the test compares.
        head->mainComponent.stopTimer();
    }

    /** Routes our source to one of our sinks by their buttons' places in the columns. */
    void route (int sink, juce::Colour colour)
    {
        auto& canvas = head->mainComponent;
        ASSERT_TRUE (makeCanvasCurrent (canvas));
        const auto input = indexOfButton (canvas.inputButtons, source->name);
        const auto output = indexOfButton (canvas.outputButtons, sinks[sink]->name);
        ASSERT_TRUE (input >= 0 && output >= 0);
        canvas.addRouting (input, output, colour.getRed(), colour.getGreen(), colour.getBlue());
    }

    void clickDelete (Routing& row)
    {
        const auto before = head->routingsComponent.routings.size();
        row.deleteButton.triggerClick();
        ASSERT_TRUE (runUntil ([&] { return head->routingsComponent.routings.size() < before; }, 5000));
        runFor (20);
    }

    TemporaryHome home;
    std::unique_ptr<VirtualMidiDevice> source;
    juce::OwnedArray<VirtualMidiDevice> sinks;
    std::unique_ptr<HeadComponent> head;
};

class RoutingDeletion : public RoutingList,
                        public ::testing::WithParamInterface<int> {};

TEST_P (RoutingDeletion, DeletingOneOfThreeClosesTheGap)
{
    const auto deleted = GetParam();
    const juce::Colour colours[] { juce::Colour (230, 60, 60), juce::Colour (60, 230, 60), juce::Colour (60, 90, 240) };

    for (int k = 0; k < 3; ++k)
        route (k, colours[k]);

    auto& list = head->routingsComponent;
    auto& canvas = head->mainComponent;
    ASSERT_EQ (list.routings.size(), 3);
    ASSERT_EQ (canvas.routingLines.size(), 3u);
    EXPECT_EQ (list.routings[2]->getBounds(), juce::Rectangle<int> (0, 70, 377, 30));
    EXPECT_EQ (list.getHeight(), 120);

    const auto linesBefore = canvas.routingLines;
    const auto buttonsBefore = prefixed ({}, canvas.outputButtons);
    const LogWatch log (home);

    clickDelete (*list.routings[deleted]);

    // The others keep their order and colours and close up at 35-pixel steps.
    ASSERT_EQ (list.routings.size(), 2);
    std::vector<int> kept;

    for (int k = 0; k < 3; ++k)
        if (k != deleted)
            kept.push_back (k);

    for (int k = 0; k < 2; ++k)
    {
        auto* row = list.routings[k];
        const auto original = kept[(size_t) k];
        EXPECT_EQ (row->outputName, sinks[original]->name) << "row " << k;
        EXPECT_EQ (juce::Colour ((juce::uint8) row->red, (juce::uint8) row->green, (juce::uint8) row->blue), colours[original]);
        EXPECT_EQ (row->getBounds(), juce::Rectangle<int> (0, 35 * k, 377, 30)) << "row " << k;
        EXPECT_EQ (canvas.routingLines[(size_t) k], linesBefore[(size_t) original]) << "line " << k;
    }

    ASSERT_EQ (canvas.routingLines.size(), 2u);
    EXPECT_EQ (list.getHeight(), 80);
    EXPECT_EQ (prefixed ({}, canvas.outputButtons), buttonsBefore);

    // Deleting logs nothing and leaves the autosave file to the program's close.
    EXPECT_TRUE (log.newLines().isEmpty()) << joined (log.newLines());
    EXPECT_FALSE (home.getAutosaveFile().exists());

    // On screen: the deleted line is gone from the canvas, the kept ones remain, and the
    // list shows the two kept bars.
    const auto image = snapshotOf (canvas);

    for (int k = 0; k < 3; ++k)
    {
        const auto& line = linesBefore[(size_t) k];
        const auto x = (line[0] + line[2]) / 2;
        const auto y = (int) std::floor ((line[1] + line[3]) / 2.0);
        EXPECT_TRUE (pixelIs (image, x, y, k == deleted ? canvasBackground : colours[k], 2)) << "line " << k;
    }

    const auto column = snapshotOf (head->routingsViewport);

    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE (pixelIs (column, 100, 35 * k + 2, colours[kept[(size_t) k]])) << "bar " << k;

    EXPECT_TRUE (pixelIs (column, 100, 72, transparent));
}

INSTANTIATE_TEST_SUITE_P (Rows, RoutingDeletion, ::testing::Values (0, 1, 2),
                          [] (const auto& paramInfo) { return "row" + std::to_string (paramInfo.param); });

TEST_F (RoutingList, DeletingTheOnlyRowLeavesDevicesAsTheyWere)
{
    route (1, juce::Colour (200, 100, 250));
    auto& list = head->routingsComponent;
    auto& canvas = head->mainComponent;
    ASSERT_EQ (list.routings.size(), 1);
    EXPECT_EQ (list.getHeight(), 40);

    // Open the routed output, as a user would before deleting the routing.
    ASSERT_TRUE (makeCanvasCurrent (canvas));
    const auto sinkButton = indexOfButton (canvas.outputButtons, sinks[1]->name);
    ASSERT_GE (sinkButton, 0);
    canvas.outputButtons[sinkButton]->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 1; }, 5000));

    const auto line = canvas.routingLines.at (0);
    const auto inputs = canvas.inputButtons.size(), outputs = canvas.outputButtons.size();

    clickDelete (*list.routings[0]);

    EXPECT_EQ (list.routings.size(), 0);
    EXPECT_EQ (list.getHeight(), 0);
    EXPECT_TRUE (canvas.routingLines.empty());
    EXPECT_EQ (canvas.inputButtons.size(), inputs);
    EXPECT_EQ (canvas.outputButtons.size(), outputs);
    EXPECT_EQ (canvas.openOutputs.size(), 1);
    EXPECT_TRUE (canvas.outputButtons[sinkButton]->getToggleState());

    // No trace of the line between the columns.
    const auto image = snapshotOf (canvas);

    for (int x = line[0] + 15; x < line[2] - 15; x += 7)
    {
        const auto y = line[1] + (line[3] - line[1]) * (x - line[0]) / (line[2] - line[0]);
        EXPECT_TRUE (pixelIs (image, x, y, canvasBackground));
    }
}
