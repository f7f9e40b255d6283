#include "HeadComponent.h"
#include "TestSupport.h"
#include "ViewChecks.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <algorithm>

using namespace testing_support;

namespace
{
    const juce::Colour buttonOff (0xff464646);
    const juce::Colour buttonOn (0xff90ee90);
    const juce::Colour buttonTextOn (0xff282828);

    /** Whether a pixel lies on or beside one of these routing lines (x1, y1, x2, y2, ...). */
    bool nearALine (const std::vector<std::vector<int>>& lines, int x, int y, float within = 3.0f)
    {
        for (const auto& l : lines)
        {
            const juce::Line<float> segment ((float) l[0], (float) l[1], (float) l[2], (float) l[3]);
            juce::Point<float> nearest;

            if (segment.getDistanceFromPoint ({ (float) x + 0.5f, (float) y + 0.5f }, nearest) < within)
                return true;
        }

        return false;
    }

    /** The ring of a connection point with top-left corner (x, y): white on its outline,
        the canvas background inside and just outside it. A routing line starts or ends
        at its centre and covers the ring on its side; a steep one also crosses the ring
        above or below the centre, and one to a far row can pass over a neighbour's ring,
        so pixels beside a line are not checked. */
    void expectConnectionPoint (const juce::Image& image, int x, int y, const std::vector<std::vector<int>>& lines)
    {
        const std::vector<std::pair<int, int>> ring { { x + 10, y }, { x + 10, y + 19 }, { x, y + 10 }, { x + 19, y + 10 } };
        const std::vector<std::pair<int, int>> clear { { x + 10, y + 4 }, { x + 10, y + 16 }, { x + 10, y - 3 }, { x + 10, y + 23 },
                                                       { x + 10, y + 10 }, { x + 4, y + 10 }, { x - 3, y + 10 }, { x + 22, y + 10 } };

        for (auto [px, py] : ring)
        {
            if (! nearALine (lines, px, py))
            {
                EXPECT_TRUE (pixelIs (image, px, py, juce::Colours::white)) << "ring of the point at " << x << ", " << y;
            }
        }

        for (auto [px, py] : clear)
        {
            if (! nearALine (lines, px, py))
            {
                EXPECT_TRUE (pixelIs (image, px, py, canvasBackground)) << "around the point at " << x << ", " << y;
            }
        }
    }

    bool insideAny (const juce::Array<juce::Rectangle<int>>& areas, int x, int y)
    {
        for (const auto& area : areas)
            if (area.contains (x, y))
                return true;

        return false;
    }
}

//==============================================================================
TEST (CanvasView, HeightFollowsTheLongerColumn)
{
    TemporaryHome home;
    HeadComponent head;
    auto& canvas = head.mainComponent;

    EXPECT_EQ (canvas.getWidth(), 573);

    // Also when a device came or went while the head's layout redrew the output column.
    EXPECT_EQ (canvas.getHeight(), canvasHeightFor (canvas)) << "as constructed";

    // Other tests plug devices in and out meanwhile, and a device that appears while JUCE
    // scans can hide another from that scan; the canvas's own refresh brings its columns
    // back to JUCE's lists.
    ASSERT_TRUE (makeCanvasCurrent (canvas));
    EXPECT_EQ (canvas.getHeight(), canvasHeightFor (canvas)) << "after the refresh";

    // No devices at all: nothing but a strip 20 pixels high.
    if (canvas.inputButtons.isEmpty() && canvas.outputButtons.isEmpty())
    {
        EXPECT_EQ (canvas.getHeight(), 20);
        EXPECT_EQ (canvas.getNumChildComponents(), 0);
    }
}

TEST (CanvasView, HeightGrowsWithAddedDevices)
{
    REQUIRE_SEQUENCER();
    TemporaryHome home;

    const auto sorted = [] (juce::StringArray names) { names.sort (false); return names; };

    juce::StringArray inputsBefore, outputsBefore;
    int heightBefore = 0;

    {
        HeadComponent head;
        auto& canvas = head.mainComponent;
        ASSERT_TRUE (makeCanvasCurrent (canvas));
        inputsBefore = prefixed ({}, canvas.inputButtons);
        outputsBefore = prefixed ({}, canvas.outputButtons);
        heightBefore = canvas.getHeight();
    }

    juce::OwnedArray<VirtualMidiDevice> devices;
    juce::StringArray ourSources, ourSinks;

    for (int i = 0; i < 2; ++i)
        ourSources.add (devices.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Tall source"), VirtualMidiDevice::Kind::source))->name);

    for (int i = 0; i < 5; ++i)
        ourSinks.add (devices.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Tall sink"), VirtualMidiDevice::Kind::sink))->name);

    for (const auto& name : ourSources)  ASSERT_TRUE (waitForInput (name)) << name;
    for (const auto& name : ourSinks)    ASSERT_TRUE (waitForOutput (name)) << name;

    HeadComponent head;
    auto& canvas = head.mainComponent;
    ASSERT_TRUE (makeCanvasCurrent (canvas));

    for (const auto& name : ourSources)  EXPECT_GE (indexOfButton (canvas.inputButtons, name), 0) << name;
    for (const auto& name : ourSinks)    EXPECT_GE (indexOfButton (canvas.outputButtons, name), 0) << name;

    EXPECT_EQ (canvas.getHeight(), canvasHeightFor (canvas));

    // When the columns differ from the first canvas's by our devices alone (nobody else
    // plugged anything in or out between the two), the growth is exactly ours.
    auto expectedInputs = inputsBefore, expectedOutputs = outputsBefore;
    expectedInputs.addArray (ourSources);
    expectedOutputs.addArray (ourSinks);

    if (sorted (prefixed ({}, canvas.inputButtons)) == sorted (expectedInputs)
        && sorted (prefixed ({}, canvas.outputButtons)) == sorted (expectedOutputs))
    {
        EXPECT_EQ (canvas.getHeight() - heightBefore,
                   70 * (juce::jmax (expectedInputs.size(), expectedOutputs.size())
                         - juce::jmax (inputsBefore.size(), outputsBefore.size())));
    }

    // The canvas keeps its height whatever the window's; the viewport scrolls it.
    const auto height = canvas.getHeight();
    head.setSize (950, 300);
    EXPECT_EQ (canvas.getHeight(), height);
    EXPECT_EQ (head.mainViewport.getVerticalScrollBar().isVisible(), height > 220);
}

//==============================================================================
struct ColumnCase
{
    int headWidth, canvasWidth, outputPointX, outputButtonX;

    friend void PrintTo (const ColumnCase& c, std::ostream* os)    { *os << "head " << c.headWidth; }
};

class CanvasColumns : public ::testing::TestWithParam<ColumnCase>
{
protected:
    void SetUp() override
    {
        // Some devices of our own, so that both columns have rows to check.
        if (hasSequencer())
        {
            source = std::make_unique<VirtualMidiDevice> (uniqueName ("Column source"), VirtualMidiDevice::Kind::source);
            sink = std::make_unique<VirtualMidiDevice> (uniqueName ("Column sink"), VirtualMidiDevice::Kind::sink);
            ASSERT_TRUE (waitForInput (source->name));
            ASSERT_TRUE (waitForOutput (sink->name));
        }

        head = std::make_unique<HeadComponent>();
        head->setSize (GetParam().headWidth, 400);
    }

    TemporaryHome home;
    std::unique_ptr<VirtualMidiDevice> source, sink;
    std::unique_ptr<HeadComponent> head;
};

TEST_P (CanvasColumns, ButtonsAndPointsSitInTheirRows)
{
    const auto c = GetParam();
    auto& canvas = head->mainComponent;

    EXPECT_EQ (canvas.getWidth(), c.canvasWidth);
    EXPECT_EQ (canvas.outputColumnX, c.outputPointX);

    if (hasSequencer())
    {
        ASSERT_GE (indexOfButton (canvas.inputButtons, source->name), 0);
        ASSERT_GE (indexOfButton (canvas.outputButtons, sink->name), 0);
    }

    ASSERT_EQ (canvas.inputPointX.size(), (size_t) canvas.inputButtons.size());
    ASSERT_EQ (canvas.inputPointY.size(), (size_t) canvas.inputButtons.size());
    ASSERT_EQ (canvas.outputPointX.size(), (size_t) canvas.outputButtons.size());
    ASSERT_EQ (canvas.outputPointY.size(), (size_t) canvas.outputButtons.size());

    for (int i = 0; i < canvas.inputButtons.size(); ++i)
    {
        auto* button = canvas.inputButtons[i];
        EXPECT_EQ (button->getBounds(), juce::Rectangle<int> (20, 30 + 70 * i, 150, 30)) << "input " << i;
        EXPECT_EQ (button->getParentComponent(), &canvas);
        EXPECT_TRUE (button->isVisible());
        EXPECT_TRUE (button->getClickingTogglesState());
        EXPECT_FALSE (button->getToggleState());
        EXPECT_EQ (canvas.inputPointX[(size_t) i], 175);
        EXPECT_EQ (canvas.inputPointY[(size_t) i], 35 + 70 * i);
    }

    for (int i = 0; i < canvas.outputButtons.size(); ++i)
    {
        auto* button = canvas.outputButtons[i];
        EXPECT_EQ (button->getBounds(), juce::Rectangle<int> (c.outputButtonX, 30 + 70 * i, 150, 30)) << "output " << i;
        EXPECT_EQ (button->getRight(), c.canvasWidth - 25);
        EXPECT_EQ (button->getParentComponent(), &canvas);
        EXPECT_TRUE (button->isVisible());
        EXPECT_TRUE (button->getClickingTogglesState());
        EXPECT_EQ (canvas.outputPointX[(size_t) i], c.outputPointX);
        EXPECT_EQ (canvas.outputPointY[(size_t) i], 35 + 70 * i);
    }

    // The buttons carry their devices' names, in list order. A resize redraws the output
    // column from a fresh list; when devices came or went meanwhile (other tests plug
    // theirs), the names the refresh compares with stay as they were, so that it rebuilds.
    EXPECT_EQ (namesOf (canvas.inputNames),
               prefixed ({}, canvas.inputButtons));

    if (namesOf (canvas.outputNames) != prefixed ({}, canvas.outputButtons))
    {
        canvas.refreshMidi();
        EXPECT_TRUE (canvas.rebuildPending) << "a device change is hidden from the refresh";
    }
}

INSTANTIATE_TEST_SUITE_P (HeadWidths, CanvasColumns,
                          ::testing::Values (ColumnCase { 950, 573, 373, 398 },
                                             ColumnCase { 1200, 823, 623, 648 },
                                             ColumnCase { 1777, 1400, 1200, 1225 }),
                          [] (const auto& paramInfo) { return "head" + std::to_string (paramInfo.param.headWidth); });

//==============================================================================
class CanvasWithDevices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_SEQUENCER();

        for (int i = 0; i < 2; ++i)
        {
            sources.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Canvas source"), VirtualMidiDevice::Kind::source));
            sinks.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Canvas sink"), VirtualMidiDevice::Kind::sink));
            ASSERT_TRUE (waitForInput (sources.getLast()->name));
            ASSERT_TRUE (waitForOutput (sinks.getLast()->name));
        }

        // A device plugged in elsewhere while the head is built can reach the output
        // column without the canvas growing for it; build again until they agree.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            head = std::make_unique<HeadComponent>();
            head->setSize (950, 400);

            if (head->mainComponent.getHeight() == canvasHeightFor (head->mainComponent))
                break;
        }

        ASSERT_EQ (head->mainComponent.getHeight(), canvasHeightFor (head->mainComponent));

        // No rebuild for another test's device may replace the buttons and points that a
        // test compares before and after its own change.
        head->mainComponent.stopTimer();

        for (auto* d : sources)
            inputs.push_back (indexOfButton (head->mainComponent.inputButtons, d->name));

        for (auto* d : sinks)
            outputs.push_back (indexOfButton (head->mainComponent.outputButtons, d->name));

        for (auto i : inputs)  ASSERT_GE (i, 0);
        for (auto i : outputs) ASSERT_GE (i, 0);
    }

    TemporaryHome home;
    juce::OwnedArray<VirtualMidiDevice> sources, sinks;
    std::unique_ptr<HeadComponent> head;
    std::vector<int> inputs, outputs;   // button indices of our devices
};

TEST_F (CanvasWithDevices, ResizeMovesOutputsAndLineEndsOnly)
{
    auto& canvas = head->mainComponent;
    canvas.addRouting (inputs[0], outputs[0], 200, 40, 90);
    canvas.addRouting (inputs[1], outputs[1], 20, 200, 90);
    ASSERT_EQ (canvas.routingLines.size(), 2u);

    // An open output stays shown on when its column is redrawn at the new place.
    auto* sinkButton = canvas.outputButtons[outputs[1]];
    sinkButton->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 1; }, 5000));

    const auto openName = sinkButton->getButtonText();

    for (const auto newWidth : { 1250, 1000, 950 })
    {
        const auto oldWidth = canvas.getWidth();
        const auto oldLines = canvas.routingLines;
        const auto oldInputPointX = canvas.inputPointX, oldInputPointY = canvas.inputPointY;
        juce::Array<juce::Rectangle<int>> oldInputBounds;

        for (auto* b : canvas.inputButtons)
            oldInputBounds.add (b->getBounds());

        // Before the resize the output column sits at the old width.
        for (int i = 0; i < canvas.outputButtons.size(); ++i)
        {
            EXPECT_EQ (canvas.outputButtons[i]->getX(), oldWidth - 175);
            EXPECT_EQ (canvas.outputPointX[(size_t) i], oldWidth - 200);
        }

        const LogWatch log (home);
        head->setSize (newWidth, 400);
        SCOPED_TRACE ("head width " + juce::String (newWidth).toStdString());
        const auto w = newWidth - 377;

        EXPECT_EQ (canvas.getWidth(), w);
        EXPECT_EQ (canvas.outputColumnX, w - 200);

        // The output column is drawn again, and logged again.
        EXPECT_EQ (log.newLines(), loggedLines ("Out ", canvas.outputButtons));

        // Outputs moved by the change of width; their rows stay.
        for (int i = 0; i < canvas.outputButtons.size(); ++i)
        {
            EXPECT_EQ (canvas.outputButtons[i]->getBounds(), juce::Rectangle<int> (oldWidth - 175, 30 + 70 * i, 150, 30)
                                                                 .translated (w - oldWidth, 0)) << "output " << i;
            EXPECT_EQ (canvas.outputPointX[(size_t) i], oldWidth - 200 + (w - oldWidth));
            EXPECT_EQ (canvas.outputPointY[(size_t) i], 35 + 70 * i);
            EXPECT_EQ (canvas.outputButtons[i]->getToggleState(), canvas.outputButtons[i]->getButtonText() == openName)
                << canvas.outputButtons[i]->getButtonText();
        }

        // Inputs untouched.
        ASSERT_EQ (canvas.inputButtons.size(), oldInputBounds.size());

        for (int i = 0; i < canvas.inputButtons.size(); ++i)
            EXPECT_EQ (canvas.inputButtons[i]->getBounds(), oldInputBounds[i]) << "input " << i;

        EXPECT_EQ (canvas.inputPointX, oldInputPointX);
        EXPECT_EQ (canvas.inputPointY, oldInputPointY);

        // Line ends at the outputs follow them; everything else about the lines stays.
        ASSERT_EQ (canvas.routingLines.size(), oldLines.size());

        for (size_t k = 0; k < oldLines.size(); ++k)
        {
            auto moved = oldLines[k];
            moved[2] += w - oldWidth;
            EXPECT_EQ (canvas.routingLines[k], moved) << "line " << k;
            EXPECT_EQ (canvas.routingLines[k][2], w - 190);
        }
    }
}

TEST_F (CanvasWithDevices, ARoutingAddedOrDeletedLeavesTheCanvasWhereItWasScrolled)
{
    // A window too low for the columns: the user scrolls down to the last devices and
    // routes them there.
    auto& canvas = head->mainComponent;
    head->setSize (950, 200);
    auto& viewport = head->mainViewport;
    const auto bottom = canvas.getHeight() - viewport.getMaximumVisibleHeight();
    ASSERT_GT (bottom, 0) << "the columns fit the window";
    viewport.setViewPosition (0, bottom);

    canvas.addRouting (inputs[1], outputs[1], 10, 20, 30);
    EXPECT_EQ (viewport.getViewPositionY(), bottom) << "adding a routing scrolled the canvas";

    auto& list = head->routingsComponent;
    ASSERT_EQ (list.routings.size(), 1);
    list.routings[0]->deleteButton.triggerClick();
    ASSERT_TRUE (runUntil ([&] { return list.routings.isEmpty(); }, 5000));
    EXPECT_EQ (viewport.getViewPositionY(), bottom) << "deleting a routing scrolled the canvas";
    EXPECT_EQ (canvas.getWidth(), 950 - 377);
}

TEST_F (CanvasWithDevices, PaintsBackgroundPointsButtonsAndLines)
{
    auto& canvas = head->mainComponent;
    const auto w = canvas.getWidth();

    struct LineCase
    {
        int input, output, red, green, blue;
        juce::Colour shown;
    };

    // A saved colour outside 0..255 shows its low 8 bits.
    const LineCase lines[] { { inputs[0], outputs[0], 200, 40, 90, juce::Colour (200, 40, 90) },
                             { inputs[1], outputs[0], 300, -1, 511, juce::Colour (44, 255, 255) },
                             { inputs[0], outputs[1], 10, 120, 250, juce::Colour (10, 120, 250) } };

    for (const auto& line : lines)
        canvas.addRouting (line.input, line.output, line.red, line.green, line.blue);

    ASSERT_EQ (canvas.routingLines.size(), 3u);

    auto* onInput = canvas.inputButtons[inputs[1]];
    auto* onOutput = canvas.outputButtons[outputs[0]];
    onInput->setToggleState (true, juce::dontSendNotification);
    onOutput->setToggleState (true, juce::dontSendNotification);

    const auto image = snapshotOf (canvas);
    ASSERT_EQ (image.getBounds(), canvas.getLocalBounds());

    // Background: every pixel away from the buttons, points and lines.
    EXPECT_TRUE (pixelIs (image, 0, 0, canvasBackground));
    EXPECT_TRUE (pixelIs (image, w - 1, canvas.getHeight() - 1, canvasBackground));
    EXPECT_TRUE (pixelIs (image, w / 2, 10, canvasBackground));

    for (size_t i = 0; i < canvas.inputPointX.size(); ++i)
        expectConnectionPoint (image, canvas.inputPointX[i], canvas.inputPointY[i], canvas.routingLines);

    for (size_t i = 0; i < canvas.outputPointX.size(); ++i)
        expectConnectionPoint (image, canvas.outputPointX[i], canvas.outputPointY[i], canvas.routingLines);

    // Buttons: off grey, on light green, both filled to their straight edges.
    for (int column = 0; column < 2; ++column)
    {
        const auto& buttons = column == 0 ? canvas.inputButtons : canvas.outputButtons;

        for (auto* button : buttons)
        {
            const auto fill = button->getToggleState() ? buttonOn : buttonOff;
            const auto b = button->getBounds();

            for (auto [x, y] : { std::pair { b.getX() + 1, b.getY() + 15 }, { b.getRight() - 2, b.getY() + 15 },
                                 { b.getCentreX(), b.getY() + 1 }, { b.getCentreX(), b.getBottom() - 2 } })
                EXPECT_TRUE (pixelIs (image, x, y, fill)) << button->getButtonText();
        }
    }

    // The caption of a button that is on is dark on the green: its darkest pixels are
    // the text colour itself, and every caption pixel is a blend of the two.
    for (auto* button : { onInput, onOutput })
    {
        const auto text = button->getBounds().reduced (12, 6);
        auto darkest = buttonOn;
        int dark = 0, offBlend = 0;

        for (int y = text.getY(); y < text.getBottom(); ++y)
        {
            for (int x = text.getX(); x < text.getRight(); ++x)
            {
                const auto p = image.getPixelAt (x, y);

                if (p.getPerceivedBrightness() < darkest.getPerceivedBrightness())
                    darkest = p;

                dark += p.getGreen() < 120 ? 1 : 0;

                // Between green and the text colour: red and blue fall by the same share
                // as green does.
                const auto share = (buttonOn.getGreen() - p.getGreen()) / (float) (buttonOn.getGreen() - buttonTextOn.getGreen());
                const auto expectedRed = buttonOn.getRed() - share * (buttonOn.getRed() - buttonTextOn.getRed());

                if (std::abs (p.getRed() - expectedRed) > 4.0f && offBlend++ < 3)
                    ADD_FAILURE() << "caption pixel " << describe (p) << " at " << x << ", " << y;
            }
        }

        EXPECT_TRUE (colourNear (darkest, buttonTextOn, 8)) << button->getButtonText();
        EXPECT_GT (dark, 20) << button->getButtonText();
        EXPECT_EQ (offBlend, 0) << button->getButtonText();
    }

    // Lines run from the input's point centre to the output's, in their colours; the
    // last one painted wins where they cross, so sample each line away from the others.
    for (const auto& line : lines)
    {
        const juce::Point<int> from { 185, 45 + 70 * line.input };
        const juce::Point<int> to { w - 190, 45 + 70 * line.output };
        const auto& stored = canvas.routingLines[(size_t) (&line - lines)];
        EXPECT_EQ (stored, (std::vector<int> { from.x, from.y, to.x, to.y, line.red, line.green, line.blue }));

        auto others = canvas.routingLines;
        others.erase (others.begin() + (&line - lines));

        for (int step = 1; step < 20; ++step)
        {
            const auto t = step / 20.0;
            const juce::Point<int> p { (int) std::floor (from.x + t * (to.x - from.x)),
                                       (int) std::floor (from.y + t * (to.y - from.y)) };

            if (! nearALine (others, p.x, p.y, 4.0f))
            {
                EXPECT_TRUE (pixelIs (image, p.x, p.y, line.shown, 2)) << "line from " << from.toString() << " to " << to.toString();
            }
        }
    }

    // Each line is 3 pixels thick: across its middle, 3.5 pixels from it, the background shows.
    for (const auto& line : lines)
    {
        const juce::Point<float> from { 185.0f, 45.0f + 70.0f * (float) line.input };
        const juce::Point<float> to { (float) (w - 190), 45.0f + 70.0f * (float) line.output };
        const auto along = (to - from) / from.getDistanceFrom (to);
        const juce::Point<float> across { -along.y, along.x };

        auto others = canvas.routingLines;
        others.erase (others.begin() + (&line - lines));

        for (const auto side : { -3.5f, 3.5f })
        {
            const auto p = ((from + to) * 0.5f + across * side).roundToInt();

            if (! nearALine (others, p.x, p.y, 4.0f))
            {
                EXPECT_TRUE (colourNear (image.getPixelAt (p.x, p.y), canvasBackground))
                    << describe (image.getPixelAt (p.x, p.y)) << " at " << p.toString() << " beside the line from " << from.toString();
            }
        }
    }

    // Away from everything drawn, only background.
    juce::Array<juce::Rectangle<int>> drawn;

    for (auto* b : canvas.inputButtons)  drawn.add (b->getBounds().expanded (1));
    for (auto* b : canvas.outputButtons) drawn.add (b->getBounds().expanded (1));
    for (size_t i = 0; i < canvas.inputPointX.size(); ++i)  drawn.add ({ canvas.inputPointX[i] - 2, canvas.inputPointY[i] - 2, 24, 24 });
    for (size_t i = 0; i < canvas.outputPointX.size(); ++i) drawn.add ({ canvas.outputPointX[i] - 2, canvas.outputPointY[i] - 2, 24, 24 });

    const auto lowest = std::min ({ inputs[0], inputs[1], outputs[0], outputs[1] });
    const auto highest = std::max ({ inputs[0], inputs[1], outputs[0], outputs[1] });
    drawn.add (juce::Rectangle<int>::leftTopRightBottom (185, 45 + 70 * lowest - 5, w - 189, 45 + 70 * highest + 5));

    int stray = 0;

    for (int y = 0; y < image.getHeight(); y += 2)
    {
        for (int x = 0; x < image.getWidth(); x += 2)
        {
            if (insideAny (drawn, x, y))
                continue;

            if (! colourNear (image.getPixelAt (x, y), canvasBackground) && stray++ < 5)
                ADD_FAILURE() << "stray pixel " << describe (image.getPixelAt (x, y)) << " at " << x << ", " << y;
        }
    }

    EXPECT_EQ (stray, 0);
}

// A resize redraws the output column from a fresh device list. A device that vanished
// just before a resize must still be seen to have gone by the once-a-second check, so
// that the canvas is rebuilt, and the moved button of an open output must still close it.
TEST (CanvasView, DeviceGoneBeforeResizeIsStillFollowed)
{
    REQUIRE_SEQUENCER();
    TemporaryHome home;
    VirtualMidiDevice a (uniqueName ("Sink"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForOutput (a.name));
    VirtualMidiDevice b (uniqueName ("Sink"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForOutput (b.name));

    HeadComponent head;
    auto& canvas = head.mainComponent;

    // The earlier of the two in the column vanishes, which moves the later one's button.
    // (The kernel numbers clients from the lowest free number, so either may come first.)
    const auto aFirst = indexOfButton (canvas.outputButtons, a.name) < indexOfButton (canvas.outputButtons, b.name);
    auto& first = aFirst ? a : b;
    auto& second = aFirst ? b : a;
    const auto index = indexOfButton (canvas.outputButtons, second.name);
    ASSERT_GT (index, indexOfButton (canvas.outputButtons, first.name));
    canvas.outputButtons[index]->triggerClick();
    ASSERT_TRUE (runUntil ([&] { return canvas.openOutputs.size() == 1; }, 5000));

    first.remove();
    ASSERT_TRUE (waitForOutput (first.name, false));
    head.setSize (1100, 400);

    // Ticks enough for the change to be seen and the lists to settle.
    for (int tick = 0; tick < 4; ++tick)
        canvas.timerCallback();

    const auto moved = indexOfButton (canvas.outputButtons, second.name);
    ASSERT_GE (moved, 0);
    ASSERT_TRUE (canvas.outputButtons[moved]->getToggleState());

    // Switching the output off from its button closes it.
    canvas.outputButtons[moved]->triggerClick();
    runUntil ([&] { return canvas.openOutputs.isEmpty(); }, 3000);
    EXPECT_FALSE (canvas.outputButtons[moved]->getToggleState());
    EXPECT_TRUE (canvas.openOutputs.isEmpty()) << "the output stays open with its button off";
}

// Sinks plugged in since the canvas last drew its columns lengthen the output column that a
// resize draws: the canvas follows at once, and the column is drawn (and logged) once.
TEST (CanvasView, SinksNewBeforeAResizeMakeTheCanvasTallerAndTheColumnIsDrawnOnce)
{
    REQUIRE_SEQUENCER();
    TemporaryHome home;
    HeadComponent head;
    auto& canvas = head.mainComponent;

    juce::OwnedArray<VirtualMidiDevice> sinks;
    const auto needed = juce::jmax (1, canvas.inputButtons.size() - canvas.outputButtons.size() + 1);

    for (int i = 0; i < needed; ++i)
    {
        sinks.add (std::make_unique<VirtualMidiDevice> (uniqueName ("Late sink"), VirtualMidiDevice::Kind::sink));
        ASSERT_TRUE (waitForOutput (sinks.getLast()->name));
    }

    const LogWatch log (home);
    head.setSize (1100, 400);

    for (auto* sink : sinks)
        EXPECT_GE (indexOfButton (canvas.outputButtons, sink->name), 0) << sink->name;

    EXPECT_EQ (canvas.getHeight(), canvasHeightFor (canvas));
    EXPECT_EQ (log.newLines(), loggedLines ("Out ", canvas.outputButtons)) << "the column drawn once";
}
