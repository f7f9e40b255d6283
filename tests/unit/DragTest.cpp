#include "CanvasState.h"
#include "TestSupport.h"

using namespace testing_support;

// Drags on the canvas, fed as mouse events in canvas coordinates, and what they leave:
// the drag fields, the routing rows and the rubber band in a rendering of the canvas.
// The first inputs and outputs are the machine's own devices (Midi Through and the
// VirMIDI ports), which other tests never unplug, so their points stay put.
namespace
{
    juce::MouseEvent mouseAt (juce::Component& component, int x, int y, bool dragged)
    {
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), { (float) x, (float) y },
                 juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                 juce::MouseInputSource::defaultTiltY, &component, &component, now,
                 { 300.0f, 300.0f }, now, 1, dragged };
    }

    bool isWhite (juce::Colour c)            { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }
    bool isBackground (juce::Colour c)       { return c.getARGB() == 0xff282828; }

    juce::Colour pixel (const juce::Image& image, double x, double y)
    {
        return image.getPixelAt ((int) std::floor (x), (int) std::floor (y));
    }
}

class DragTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
        {
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
        }

        head = std::make_unique<HeadComponent>();
        canvas = &head->mainComponent;
        canvas->stopTimer();   // no device refresh unless a test asks for one

        // Only what the canvas's viewport shows can be aimed at: a window tall enough for
        // every row that other tests' devices can push the tests' own down to.
        head->setSize (950, 100000);

        ASSERT_GE (canvas->inputButtons.size(), 3);
        ASSERT_GE (canvas->outputButtons.size(), 2);
        ASSERT_EQ (canvas->getWidth(), 573);
    }

    void drag (int x, int y)      { canvas->mouseDrag (mouseAt (*canvas, x, y, true)); }
    void release (int x, int y)   { canvas->mouseUp (mouseAt (*canvas, x, y, true)); }

    int rows() const              { return head->routingsComponent.routings.size(); }

    juce::Image snapshot()        { return canvas->createComponentSnapshot (canvas->getLocalBounds(), true, 1.0f); }

    TemporaryHome home;
    std::unique_ptr<HeadComponent> head;
    MainComponent* canvas = nullptr;
};

TEST_F (DragTest, HitAreaOfInputZeroIsItsSquareWidenedByFourPixels)
{
    struct Case { int x, y; bool hits; };

    const Case cases[] {
        { 171, 31, true }, { 199, 31, true }, { 171, 59, true }, { 199, 59, true }, { 185, 45, true },
        { 171, 45, true }, { 199, 45, true }, { 185, 31, true }, { 185, 59, true },
        { 170, 45, false }, { 200, 45, false }, { 185, 30, false }, { 185, 60, false },
        { 170, 30, false }, { 200, 60, false }, { 95, 45, false }, { 185, 100, false }
    };

    for (const auto& c : cases)
    {
        canvas->dragging = false;
        canvas->selectedInput = 99;
        drag (c.x, c.y);

        EXPECT_EQ (canvas->dragging, c.hits) << c.x << "," << c.y;
        EXPECT_EQ (canvas->selectedInput, c.hits ? 0 : 99) << c.x << "," << c.y;
        EXPECT_EQ (canvas->dragX, c.x);
        EXPECT_EQ (canvas->dragY, c.y);
    }

    // Input 1's area is the same square 70 pixels lower.
    canvas->dragging = false;
    drag (171, 101);
    EXPECT_TRUE (canvas->dragging);
    EXPECT_EQ (canvas->selectedInput, 1);
}

TEST_F (DragTest, DragFromEmptyCanvasPicksTheFirstInputPassedAndKeepsIt)
{
    drag (300, 300);
    drag (280, 200);
    EXPECT_FALSE (canvas->dragging);

    drag (185, 185);   // the centre of input 2's point
    EXPECT_TRUE (canvas->dragging);
    EXPECT_EQ (canvas->selectedInput, 2);

    drag (185, 45);    // over input 0: no change
    drag (185, 115);
    EXPECT_EQ (canvas->selectedInput, 2);

    // The band runs from input 2's centre to the mouse, in white, over a dark canvas.
    drag (345, 265);
    const auto image = snapshot();

    for (auto t : { 0.2, 0.5, 0.8 })
        EXPECT_TRUE (isWhite (pixel (image, 185 + (345 - 185) * t, 185 + (265 - 185) * t))) << t;

    EXPECT_TRUE (isBackground (pixel (image, 265, 165)));   // beside the band
    EXPECT_TRUE (isBackground (pixel (image, 365, 275)));   // beyond the mouse

    // Once released elsewhere, the band is gone.
    release (280, 400);
    EXPECT_FALSE (canvas->dragging);
    EXPECT_TRUE (isBackground (pixel (snapshot(), 265, 225)));
    EXPECT_EQ (rows(), 0);
}

TEST_F (DragTest, TheBandIsDrawnOverTheButtonsThreePixelsThick)
{
    // Looked at where the button shows its fill, not its caption, before the drag.
    const auto before = snapshot();
    const auto button = canvas->inputButtons[0]->getBounds();
    const auto fill = before.getPixelAt (button.getX() + 2, 45);

    drag (185, 45);   // input 0's point
    ASSERT_TRUE (canvas->dragging);
    drag (button.getX() + 1, 45);   // back across its own button
    const auto image = snapshot();
    int looked = 0;

    for (int x = button.getX() + 2; x < button.getRight() - 2; ++x)
    {
        if (before.getPixelAt (x, 45) != fill || before.getPixelAt (x, 42) != fill || before.getPixelAt (x, 48) != fill)
            continue;

        ++looked;
        // From y 43.5 to 46.5: rows 44 and 45 wholly, 42 and 48 not at all.
        EXPECT_TRUE (isWhite (pixel (image, x, 44)) && isWhite (pixel (image, x, 45)))
            << "no band over the button at x " << x;
        EXPECT_FALSE (isWhite (pixel (image, x, 42)) || isWhite (pixel (image, x, 48)))
            << "the band is wider than 3 pixels at x " << x;
    }

    EXPECT_GT (looked, 5) << "the button shows no fill along the band";
}

TEST_F (DragTest, ReleaseOnAnOutputPointCreatesTheRoutingWithARandomColour)
{
    drag (185, 185);
    release (383, 115);   // the centre of output 1's point

    EXPECT_FALSE (canvas->dragging);
    EXPECT_EQ (canvas->selectedOutput, 1);
    ASSERT_EQ (rows(), 1);

    const auto* row = head->routingsComponent.routings[0];
    EXPECT_EQ (row->inputName, canvas->inputButtons[2]->getButtonText());
    EXPECT_EQ (row->outputName, canvas->outputButtons[1]->getButtonText());
    EXPECT_GE (row->red + row->green + row->blue, 400);

    ASSERT_EQ (canvas->routingLines.size(), 1u);
    EXPECT_EQ (canvas->routingLines[0], (std::vector<int> { 185, 185, 383, 115, row->red, row->green, row->blue }));

    // Its line is drawn in its colour; the band is not drawn any more.
    const auto image = snapshot();
    const auto mid = pixel (image, (185 + 383) / 2.0, (185 + 115) / 2.0);
    EXPECT_NEAR (mid.getRed(), row->red, 40);
    EXPECT_NEAR (mid.getGreen(), row->green, 40);
    EXPECT_NEAR (mid.getBlue(), row->blue, 40);
}

TEST_F (DragTest, ReleaseAnywhereButAnOutputPointCreatesNothing)
{
    struct Case { const char* where; int x, y; };

    const Case cases[] {
        { "another input's point", 185, 115 },
        { "the picked input's point", 185, 45 },
        { "an input button", 95, 45 },
        { "an output button", 470, 45 },
        { "just outside an output point", 368, 45 },
        { "empty canvas", 280, 200 },
        { "left of the canvas", -50, 45 },
        { "right of the canvas", 2000, 45 },
        { "above the canvas", 383, -100 }
    };

    for (const auto& c : cases)
    {
        drag (185, 45);
        drag (c.x, c.y);
        ASSERT_TRUE (canvas->dragging) << c.where;
        release (c.x, c.y);

        EXPECT_FALSE (canvas->dragging) << c.where;
        EXPECT_EQ (rows(), 0) << c.where;
        EXPECT_TRUE (canvas->routingLines.empty()) << c.where;
    }
}

TEST_F (DragTest, OnlyPointsTheViewportShowsCanBePickedOrHit)
{
    // A window so low that the canvas shows one row of points at a time: the mouse can
    // still be over a point that is scrolled out of sight (above the canvas, over the
    // header, or past the window's edge), and JUCE still sends the drag there.
    head->setSize (950, 180);
    auto& viewport = head->mainViewport;
    ASSERT_EQ (viewport.getViewArea().getY(), 0);
    ASSERT_EQ (viewport.getViewHeight(), 100);

    drag (185, 45);
    ASSERT_TRUE (canvas->dragging);
    release (383, 115);   // output 1, below the view
    EXPECT_FALSE (canvas->dragging);
    EXPECT_EQ (rows(), 0) << "a routing to an output out of sight";

    viewport.setViewPosition (0, 70);
    drag (185, 45);       // input 0, above the view now
    EXPECT_FALSE (canvas->dragging) << "an input out of sight was picked";
    drag (185, 115);      // input 1, in view
    ASSERT_TRUE (canvas->dragging);
    EXPECT_EQ (canvas->selectedInput, 1);
    release (383, 45);    // output 0, above the view
    EXPECT_EQ (rows(), 0) << "a routing to an output out of sight";

    drag (185, 115);
    release (383, 115);
    ASSERT_EQ (rows(), 1);
    EXPECT_EQ (head->routingsComponent.routings[0]->inputName, canvas->inputButtons[1]->getButtonText());
    EXPECT_EQ (head->routingsComponent.routings[0]->outputName, canvas->outputButtons[1]->getButtonText());
}

TEST_F (DragTest, PlainClickDoesNothing)
{
    canvas->mouseUp (mouseAt (*canvas, 383, 45, false));
    EXPECT_FALSE (canvas->dragging);
    EXPECT_EQ (rows(), 0);

    canvas->mouseUp (mouseAt (*canvas, 185, 45, false));
    EXPECT_FALSE (canvas->dragging);
    EXPECT_EQ (rows(), 0);
}

TEST_F (DragTest, ReleaseOnAnAlreadyRoutedPairOnlyClearsTheBand)
{
    canvas->addRouting (0, 0, 1, 2, 3);
    ASSERT_EQ (rows(), 1);

    drag (185, 45);
    drag (300, 45);
    ASSERT_TRUE (isWhite (pixel (snapshot(), 240, 45)));

    release (383, 45);
    EXPECT_FALSE (canvas->dragging);
    EXPECT_EQ (rows(), 1);
    EXPECT_EQ (canvas->routingLines.size(), 1u);

    // Where the band was only the dark routing line remains.
    EXPECT_FALSE (isWhite (pixel (snapshot(), 240, 45)));
}

TEST_F (DragTest, RebuildDuringADragFollowsItsInputOrEndsTheDrag)
{
    const auto rebuild = [this]
    {
        for (int i = 0; i < 30; ++i)
        {
            const auto wasPending = canvas->rebuildPending;
            canvas->refreshMidi();

            if (wasPending && ! canvas->rebuildPending)
                return true;
        }

        return false;
    };

    const auto pointY = [] (int index) { return 45 + 70 * index; };

    // Two devices of our own: the picked one, and one above it that goes during the drag
    // and so moves the picked one's point up. The column follows the client numbers the
    // sequencer hands out, and other tests plugging devices meanwhile can hand out lower
    // ones, so the two are plugged again until they line up.
    std::unique_ptr<VirtualMidiDevice> above, last;

    for (int attempt = 0;; ++attempt)
    {
        last.reset();
        above = std::make_unique<VirtualMidiDevice> (uniqueName ("Above"), VirtualMidiDevice::Kind::source);
        last = std::make_unique<VirtualMidiDevice> (uniqueName ("Last"), VirtualMidiDevice::Kind::source);
        ASSERT_TRUE (waitForInput (above->name));
        ASSERT_TRUE (waitForInput (last->name));
        ASSERT_TRUE (rebuild());

        if (indexOfButton (canvas->inputButtons, last->name) > indexOfButton (canvas->inputButtons, above->name))
            break;

        ASSERT_LT (attempt, 5) << "the sequencer never listed the devices in the order plugged";
    }

    const auto picked = indexOfButton (canvas->inputButtons, last->name);

    // A routing the rebuild restores, from the machine's own first input: restoring it
    // selects that input, and the drag must still go on from the picked one.
    canvas->addRouting (0, 1, 10, 20, 30);
    ASSERT_EQ (rows(), 1);

    drag (185, pointY (picked));
    ASSERT_TRUE (canvas->dragging);
    ASSERT_EQ (canvas->selectedInput, picked);
    drag (300, pointY (picked));
    EXPECT_TRUE (isWhite (pixel (snapshot(), 240, pointY (picked))));

    // The device above goes: the drag goes on from the picked input's new point (a row
    // higher, unless a device another test plugs meanwhile takes the place it freed), and
    // the release routes that input.
    const auto aboveName = above->name;
    above.reset();
    ASSERT_TRUE (waitForInput (aboveName, false));
    ASSERT_TRUE (rebuild());
    const auto moved = indexOfButton (canvas->inputButtons, last->name);
    ASSERT_GE (moved, 0);

    EXPECT_TRUE (canvas->dragging) << "the drag ended when another device went";
    EXPECT_EQ (canvas->selectedInput, moved);
    // Looked at 20 pixels below or above the band's start: the mouse is still where the
    // picked point was, and when the column shrank by more than one row, the band's middle
    // can lie below the canvas's new bottom.
    const auto along = juce::jmin (0.5, 20.0 / juce::jmax (1, std::abs (pointY (picked) - pointY (moved))));
    const auto midway = pixel (snapshot(), 185 + along * (300 - 185), pointY (moved) + along * (pointY (picked) - pointY (moved)));
    EXPECT_TRUE (isWhite (midway))
        << "the band does not start at the input's new point: picked " << picked << ", moved to " << moved
        << ", midway " << midway.toDisplayString (true) << ", canvas " << canvas->getWidth() << " x " << canvas->getHeight()
        << ", band from " << canvas->inputPointX[(size_t) moved] << ", " << canvas->inputPointY[(size_t) moved]
        << " to " << canvas->dragX << ", " << canvas->dragY;
    release (383, 45);
    ASSERT_EQ (rows(), 2);
    EXPECT_EQ (head->routingsComponent.routings[1]->inputName, last->name);
    EXPECT_EQ (head->routingsComponent.routings[1]->outputName, canvas->outputButtons[0]->getButtonText());

    // The picked device itself goes: the drag is over, nothing is drawn, and a release on
    // an output creates nothing (the row of the device that went is dropped too).
    drag (185, pointY (moved));
    drag (300, pointY (moved));
    ASSERT_TRUE (canvas->dragging);
    const auto lastName = last->name;
    last.reset();
    ASSERT_TRUE (waitForInput (lastName, false));
    ASSERT_TRUE (rebuild());
    ASSERT_EQ (indexOfButton (canvas->inputButtons, lastName), -1);

    EXPECT_FALSE (canvas->dragging);
    drag (340, 45);
    // Where a band from the vanished device's place would pass, 20 pixels before the mouse.
    const auto bandY = 45 + (pointY (moved) - 45) * 20 / (340 - 185);
    EXPECT_FALSE (isWhite (pixel (snapshot(), 320, bandY))) << "a band is drawn from the device that went";
    release (383, 45);
    EXPECT_EQ (rows(), 1) << "only the first input's routing is left";

    // Even a stale pick beyond the column is neither drawn nor routed.
    canvas->dragging = true;
    canvas->selectedInput = canvas->inputButtons.size() + 5;
    canvas->dragX = 300;
    canvas->dragY = 45;
    EXPECT_FALSE (isWhite (pixel (snapshot(), 240, 45)));
    release (383, 45);
    EXPECT_EQ (rows(), 1);
    EXPECT_FALSE (canvas->dragging);
}
