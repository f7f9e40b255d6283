// The real program on a real (virtual) desktop: what a user sees in its window, what the
// mouse does to it, what reaches the MIDI devices, and the files it leaves behind.

#include "BinaryData.h"
#include "ProgramTest.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <csignal>
#include <optional>

using namespace e2e;
using testing_support::VirtualMidiDevice;
using testing_support::uniqueName;
using Kind = VirtualMidiDevice::Kind;

namespace
{
    bool nearly (juce::Colour a, juce::Colour b, int tolerance = 12)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance
            && std::abs (a.getGreen() - b.getGreen()) <= tolerance
            && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    /** The device columns as the program last drew them, read from its log: every drawing
        of a column writes one "In " or "Out " line per button, in button order. */
    struct Columns
    {
        juce::StringArray inputs, outputs;
    };

    juce::StringArray lastBlock (const juce::StringArray& lines, const juce::String& prefix)
    {
        // Only a block that something else follows is known to be complete.
        for (int end = lines.size() - 1; end > 0; --end)
        {
            if (lines[end].startsWith (prefix) || ! lines[end - 1].startsWith (prefix))
                continue;

            juce::StringArray names;
            int start = end - 1;

            while (start > 0 && lines[start - 1].startsWith (prefix))
                --start;

            for (int k = start; k < end; ++k)
                names.add (lines[k].substring (prefix.length()));

            return names;
        }

        return {};
    }
}

//==============================================================================
class DesktopTest : public ProgramTest
{
protected:
    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        lines.addLines (logFile().loadFileAsString());

        while (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
            lines.remove (lines.size() - 1);   // after the last line end

        return lines;
    }

    /** Checks that the log ends with a normal shutdown's teardown markers. */
    void expectShutDownMarkers() const
    {
        const auto lines = logLines();
        ASSERT_GE (lines.size(), 4);
        EXPECT_EQ (lines.joinIntoString ("|", lines.size() - 4, 4), "func1301|func1302|func1303|func1304");
    }

    /** The window size the autosave file holds; nothing when there is no readable file. */
    std::optional<juce::Point<int>> savedSize() const
    {
        const auto saved = juce::parseXML (autosaveFile());

        if (saved == nullptr)
            return {};

        return juce::Point<int> { saved->getIntAttribute ("width"), saved->getIntAttribute ("height") };
    }

    /** Checks what a normal shutdown leaves: the log ends with the teardown's markers, and
        the autosave file holds the window's last size. */
    void expectShutDownSavingSize (int width, int height) const
    {
        expectShutDownMarkers();
        const auto size = savedSize();
        ASSERT_TRUE (size.has_value());
        EXPECT_EQ (*size, juce::Point<int> (width, height)) << size->toString();
    }

    void screenshot (const juce::String& name) const
    {
        const juce::File folder (SWITCHYARD_SCREENSHOT_DIR);
        folder.createDirectory();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        desktop->saveScreenshot (window, folder.getChildFile (juce::String (info->name()) + "-" + name + ".png"));
    }

    /** The device checks the log shows, among its first `end` lines (all by default). */
    static int ticksIn (const juce::StringArray& lines, int end = -1)
    {
        int n = 0;

        for (int k = 0; k < (end < 0 ? lines.size() : end); ++k)
            n += lines[k] == "func1412" ? 1 : 0;

        return n;
    }

    /** Reads the log until its lines meet the condition; false when they never did. */
    bool waitForLog (const std::function<bool (const juce::StringArray&)>& condition, int timeoutMs = changeTimeoutMs) const
    {
        return waitUntil ([&] { return condition (logLines()); }, timeoutMs);
    }

    /** The columns as last logged, once they meet the condition or the time is up. */
    Columns waitForColumns (const std::function<bool (const Columns&)>& condition, int timeoutMs = changeTimeoutMs) const
    {
        Columns columns;

        waitForLog ([&] (const juce::StringArray& lines)
        {
            columns = { lastBlock (lines, "In "), lastBlock (lines, "Out ") };
            return condition (columns);
        }, timeoutMs);

        return columns;
    }

    Columns waitForDevices (const juce::StringArray& inputs, const juce::StringArray& outputs,
                            const juce::StringArray& absent = {}) const
    {
        return waitForColumns ([&] (const Columns& c)
        {
            for (auto& name : inputs)   if (! c.inputs.contains (name))   return false;
            for (auto& name : outputs)  if (! c.outputs.contains (name))  return false;
            for (auto& name : absent)   if (c.inputs.contains (name) || c.outputs.contains (name)) return false;
            return true;
        });
    }

    void click (juce::Point<int> p) const
    {
        EXPECT_EQ (desktop->xdotool ({ "mousemove", "--window", windowId (window), std::to_string (p.x),
                                       std::to_string (p.y), "click", "1" }), 0);
    }

    /** One attribute of each record of this tag in the saved file, in the file's order;
        "<none>" when there is no file to read. */
    juce::StringArray savedAttributes (const juce::String& tag, const juce::String& attribute) const
    {
        const auto saved = juce::parseXML (autosaveFile());

        if (saved == nullptr)
            return { "<none>" };

        juce::StringArray values;

        for (const auto* child : saved->getChildIterator())
            if (child->hasTagName (tag))
                values.add (child->getStringAttribute (attribute));

        return values;
    }

    void moveTo (juce::Point<int> p) const
    {
        EXPECT_EQ (desktop->xdotool ({ "mousemove", "--window", windowId (window), std::to_string (p.x),
                                       std::to_string (p.y) }), 0);
    }

    /** Resizes the window as a user's drag of its edge does, and waits until the window
        manager has given it that size. */
    ::testing::AssertionResult resizeWindow (int width, int height) const
    {
        if (desktop->xdotool ({ "windowsize", windowId (window), std::to_string (width), std::to_string (height) }) != 0)
            return ::testing::AssertionFailure() << "xdotool could not resize the window";

        if (! waitUntil ([&] { return desktop->getClientBounds (window).getHeight() == height; }))
            return ::testing::AssertionFailure() << "the window is " << desktop->getClientBounds (window).toString();

        return ::testing::AssertionSuccess();
    }

    /** Moves the pressed mouse from `from` to `to` in a few steps, as a hand does. */
    void dragSteps (juce::Point<int> from, juce::Point<int> to, int steps) const
    {
        for (int s = 1; s <= steps; ++s)
            moveTo (from + (to - from) * s / steps);
    }

    /** Draws a routing the way a user does: press on the empty canvas just above input i's
        connection point, move over the point (the rubber band appears), on to output j's
        point, and let go there. Returns the new row's colour. */
    juce::Colour dragRouting (int i, int j, int newRow)
    {
        const auto inPoint = layout.inputPoint (i), outPoint = layout.outputPoint (j);
        const juce::Point<int> pressAt { inPoint.x, inPoint.y - 25 };

        EXPECT_EQ (pixel (layout.rowBar (newRow)), background) << "row " << newRow << " exists before the drag";

        moveTo (pressAt);
        EXPECT_EQ (desktop->xdotool ({ "mousedown", "1" }), 0);
        dragSteps (pressAt, inPoint, 3);

        // Half-way to the output the white rubber band runs from the input's point to the mouse.
        const auto halfWay = inPoint + (outPoint - inPoint) / 2;
        dragSteps (inPoint, halfWay, 3);
        const auto bandMiddle = inPoint + (halfWay - inPoint) / 2;
        EXPECT_TRUE (waitForPixel (bandMiddle, juce::Colours::white))
            << "no rubber band at " << bandMiddle.toString() << ": " << hex (pixel (bandMiddle));

        dragSteps (halfWay, outPoint, 3);
        EXPECT_EQ (desktop->xdotool ({ "mouseup", "1" }), 0);

        EXPECT_TRUE (waitForPixel (layout.rowBar (newRow), background, false)) << "no routing row appeared";
        const auto rowColour = pixel (layout.rowBar (newRow));

        // The rubber band is gone; a line of the row's colour joins the two points.
        const auto lineMiddle = inPoint + (outPoint - inPoint) / 2;
        EXPECT_TRUE (waitForPixel (lineMiddle, juce::Colours::white, false));
        EXPECT_TRUE (nearly (pixel (lineMiddle), rowColour, 40))
            << "line " << hex (pixel (lineMiddle)) << " row " << hex (rowColour);
        return rowColour;
    }

    enum class Column { inputs, outputs };

    /** The row of a device's button in the column as last drawn; -1 when it has none. */
    int rowOf (Column column, const juce::String& name) const
    {
        const auto drawn = [column] (const Columns& c) -> const juce::StringArray&
        {
            return column == Column::inputs ? c.inputs : c.outputs;
        };

        return drawn (waitForColumns ([&] (const Columns& c) { return drawn (c).contains (name); })).indexOf (name);
    }

    /** Clicks the button of a device that is off and waits until it shows on. The button
        is looked up again when a device another test plugged in or out moved it before
        the click was taken, since the click may then have fallen on the device that took
        its row. */
    void switchOn (Column column, const juce::String& name)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto k = rowOf (column, name);
            ASSERT_GE (k, 0) << name << " has no button";
            const auto button = column == Column::inputs ? layout.inputButton (k) : layout.outputButton (k);
            const auto fill = column == Column::inputs ? layout.inputFill (k) : layout.outputFill (k);

            if (attempt == 0)
            {
                ASSERT_EQ (pixel (fill), buttonOff) << name << "'s button is not off";
            }

            if (pixel (fill) != buttonOn)
            {
                click (button);
                waitForPixel (fill, buttonOn);
                moveTo ({ 300, 10 });   // off the buttons, onto the header bar
            }

            const auto stayed = rowOf (column, name) == k;

            if (stayed)
            {
                // Where the button did not move, a click that did not switch it is lost.
                ASSERT_EQ (pixel (fill), buttonOn) << name << "'s button at " << button.toString() << " did not turn on";
                return;
            }
        }

        FAIL() << name << "'s button kept moving before a click could reach it";
    }

    struct Expected
    {
        const VirtualMidiDevice& sink;
        int alreadyCaptured;   // what reached it before these messages
    };

    /** The source plays the messages; each sink must receive them byte for byte. */
    static void expectForwarded (const VirtualMidiDevice& source, const juce::StringArray& messages,
                                 std::initializer_list<Expected> sinks)
    {
        for (auto& m : messages)
            source.send (m);

        for (auto& expected : sinks)
        {
            auto received = expected.sink.capture (expected.alreadyCaptured + messages.size(), 20.0);
            received.removeRange (0, expected.alreadyCaptured);
            EXPECT_EQ (received.joinIntoString ("|"), messages.joinIntoString ("|")) << "at " << expected.sink.name;
        }
    }

    /** Holds the mouse down at a button while a device is plugged in, until the program
        has seen the change and more than the two ticks after which its redraw would come
        have passed; checks that nothing was redrawn meanwhile, and lets go. */
    std::unique_ptr<VirtualMidiDevice> plugInWhileHeldAt (juce::Point<int> button)
    {
        moveTo (button);
        EXPECT_EQ (desktop->xdotool ({ "mousedown", "1" }), 0);

        auto late = std::make_unique<VirtualMidiDevice> (uniqueName ("late"), Kind::sink);
        EXPECT_TRUE (waitForLog ([&] (const juce::StringArray& lines) { return lines.contains ("Update out " + late->name); }))
            << "the program never saw the plugged device";
        EXPECT_TRUE (waitForLog ([&] (const juce::StringArray& lines)
        {
            return ticksIn (lines) - ticksIn (lines, lines.indexOf ("Update out " + late->name)) >= 3;
        })) << "the device check stopped";
        EXPECT_FALSE (lastBlock (logLines(), "Out ").contains (late->name)) << "the buttons were redrawn under the held one";

        EXPECT_EQ (desktop->xdotool ({ "mouseup", "1" }), 0);
        return late;
    }

    /** A window height that shows every device row that is plugged in now, and a few more. */
    static int tallEnough (int spareRows = 2)
    {
        const auto rows = juce::jmax (juce::MidiInput::getAvailableDevices().size(),
                                      juce::MidiOutput::getAvailableDevices().size()) + spareRows;
        return Layout::heightFor (rows);
    }

    static void plugIn (std::initializer_list<const VirtualMidiDevice*> sources,
                        std::initializer_list<const VirtualMidiDevice*> sinks)
    {
        for (auto* d : sources)  ASSERT_TRUE (testing_support::waitForInput (d->name)) << d->name;
        for (auto* d : sinks)    ASSERT_TRUE (testing_support::waitForOutput (d->name)) << d->name;
    }
};

//==============================================================================
TEST_F (DesktopTest, OpensOneWindowAtDefaultSizeWithTheDeviceColumnsAndClosesCleanly)
{
    VirtualMidiDevice sourceA (uniqueName ("in"), Kind::source), sourceB (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sinkA (uniqueName ("out"), Kind::sink), sinkB (uniqueName ("out"), Kind::sink),
                      sinkC (uniqueName ("out"), Kind::sink);

    ASSERT_NO_FATAL_FAILURE (plugIn ({ &sourceA, &sourceB }, { &sinkA, &sinkB, &sinkC }));

    // The window that shows the program is the only one it ever put on screen: no empty
    // window came up first while it built its content.
    ManagedWindowRecorder managed (*desktop);
    ASSERT_NO_FATAL_FAILURE (start());
    EXPECT_EQ (managed.getWindows(), std::vector<unsigned long> { window });

    // It gives taskbars and window lists the logo as its icon.
    const auto icon = desktop->getWindowIcon (window);
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::temp_binary_data_1, BinaryData::temp_binary_data_1Size);
    ASSERT_TRUE (logo.isValid());
    EXPECT_EQ (icon.getBounds(), logo.getBounds()) << "no icon of the logo's size";
    int differing = 0;

    for (int y = 0; y < juce::jmin (icon.getHeight(), logo.getHeight()); ++y)
        for (int x = 0; x < juce::jmin (icon.getWidth(), logo.getWidth()); ++x)
            differing += nearly (icon.getPixelAt (x, y), logo.getPixelAt (x, y), 2) ? 0 : 1;

    // Within the rounding of a translucent pixel stored premultiplied and read back.
    EXPECT_EQ (differing, 0) << "pixels unlike the logo's";
    const auto client = desktop->getClientBounds (window);
    EXPECT_EQ (client.getWidth(), 950);
    EXPECT_EQ (client.getHeight(), 400);

    const auto columns = waitForDevices ({ sourceA.name, sourceB.name }, { sinkA.name, sinkB.name, sinkC.name });
    ASSERT_TRUE (columns.inputs.contains (sourceA.name) && columns.outputs.contains (sinkC.name));

    // A tall window shows every row; at 400 pixels the canvas scrolls, so grow it first.
    const auto rows = juce::jmax (columns.inputs.size(), columns.outputs.size());
    const auto tallHeight = juce::jmax (400, layout.rowTop (rows) + 20);
    ASSERT_TRUE (resizeWindow (950, tallHeight));

    const auto lastRow = columns.outputs.size() >= columns.inputs.size() ? layout.outputFill (rows - 1)
                                                                         : layout.inputFill (rows - 1);
    const auto lastRowShown = waitForPixel (lastRow, buttonOff);
    screenshot ("columns");
    ASSERT_TRUE (lastRowShown) << "the last device row is not on screen: " << hex (pixel (lastRow));
    const auto image = desktop->grab (window);
    ASSERT_TRUE (image.isValid());

    auto expectRow = [&] (int i, juce::Point<int> fill, juce::Point<int> point, const juce::String& name)
    {
        SCOPED_TRACE (("row " + juce::String (i) + " " + name).toStdString());
        EXPECT_EQ (image.getPixelAt (fill.x, fill.y), buttonOff) << hex (image.getPixelAt (fill.x, fill.y));
        EXPECT_TRUE (nearly (image.getPixelAt (point.x, point.y - 10), juce::Colours::white))
            << "connection point ring " << hex (image.getPixelAt (point.x, point.y - 10));
        EXPECT_EQ (image.getPixelAt (point.x, point.y), background) << "connection point is a ring, not a disc";
        // Just outside the button's ends the canvas shows through.
        EXPECT_EQ (image.getPixelAt (fill.x - 7, fill.y), background);
        EXPECT_EQ (image.getPixelAt (fill.x + 147, fill.y), background);
    };

    for (int i = 0; i < columns.inputs.size(); ++i)
        expectRow (i, layout.inputFill (i), layout.inputPoint (i), columns.inputs[i]);

    for (int j = 0; j < columns.outputs.size(); ++j)
        expectRow (j, layout.outputFill (j), layout.outputPoint (j), columns.outputs[j]);

    // No routings: nothing between the columns, an empty list at the right.
    EXPECT_EQ (image.getPixelAt (290, layout.rowTop (0) + 15), background);
    EXPECT_EQ (image.getPixelAt (layout.rowBar (0).x, layout.rowBar (0).y), background);

    ASSERT_NO_FATAL_FAILURE (closeNormally());

    // The size the user gave the window is what the next run gets.
    expectShutDownSavingSize (950, tallHeight);
}

//==============================================================================
TEST_F (DesktopTest, DraggingFromAnInputToAnOutputRoutesItsMessages)
{
    VirtualMidiDevice source (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("out"), Kind::sink), bystander (uniqueName ("out"), Kind::sink);
    ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sink, &bystander }));

    writeAutosave (950, tallEnough());   // a window tall enough to show every device row
    ASSERT_NO_FATAL_FAILURE (start());
    const auto columns = waitForDevices ({ source.name }, { sink.name, bystander.name });
    const auto i = columns.inputs.indexOf (source.name), j = columns.outputs.indexOf (sink.name);
    const auto other = columns.outputs.indexOf (bystander.name);
    ASSERT_GE (i, 0);
    ASSERT_GE (j, 0);
    ASSERT_TRUE (waitForPixel (layout.inputFill (i), buttonOff));

    // A drag let go on the empty canvas creates nothing, and its band goes.
    {
        const auto inPoint = layout.inputPoint (i);
        const juce::Point<int> pressAt { inPoint.x, inPoint.y - 25 }, emptyAt { (inPoint.x + layout.outputPoint (j).x) / 2, inPoint.y + 30 };
        const auto bandMiddle = inPoint + (emptyAt - inPoint) / 2;

        moveTo (pressAt);
        EXPECT_EQ (desktop->xdotool ({ "mousedown", "1" }), 0);
        dragSteps (pressAt, inPoint, 3);
        dragSteps (inPoint, emptyAt, 3);
        EXPECT_TRUE (waitForPixel (bandMiddle, juce::Colours::white)) << "no rubber band at " << bandMiddle.toString();
        EXPECT_EQ (desktop->xdotool ({ "mouseup", "1" }), 0);
        EXPECT_TRUE (waitForPixel (bandMiddle, background)) << "the band stays: " << hex (pixel (bandMiddle));
        EXPECT_EQ (pixel (layout.rowBar (0)), background) << "a release on the empty canvas made a routing";
    }

    const auto rowColour = dragRouting (i, j, 0);
    EXPECT_EQ (pixel (layout.rowBar (1)), background) << "one drag, one row";

    ASSERT_NO_FATAL_FAILURE (switchOn (Column::inputs, source.name));
    ASSERT_NO_FATAL_FAILURE (switchOn (Column::outputs, sink.name));
    EXPECT_EQ (pixel (layout.outputFill (other)), buttonOff);
    EXPECT_EQ (pixel (layout.activityMark (0)), background) << "no message has passed yet";
    screenshot ("routed");

    const juce::StringArray messages { "90 3c 64", "b0 07 7f", "f0 7d 01 02 03 04 f7", "80 3c 00" };

    for (auto& m : messages)
        source.send (m);

    // The row's mark lights at the next tick and goes out two ticks after the last message.
    ASSERT_TRUE (waitForPixel (layout.activityMark (0), buttonOn, true, 10000))
        << "activity mark " << hex (pixel (layout.activityMark (0)));
    const auto litAt = juce::Time::getMillisecondCounterHiRes();
    screenshot ("activity");
    EXPECT_EQ (pixel (layout.rowBar (0)), rowColour) << "the bar keeps its colour beside the mark";
    EXPECT_TRUE (waitForPixel (layout.activityMark (0), background, true, 6000)) << "the mark stays lit";
    std::printf ("activity mark lit for %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - litAt);

    const auto received = sink.capture (messages.size(), 20.0);
    EXPECT_EQ (received.joinIntoString ("|"), messages.joinIntoString ("|"));
    EXPECT_TRUE (bystander.captureSettled (0).isEmpty()) << "an output without a routing got messages";

    ASSERT_NO_FATAL_FAILURE (closeNormally());
}

// The one-second check redraws every button after a device change; a button held down
// meanwhile keeps the click the user is making, and the redraw follows its release.
TEST_F (DesktopTest, AButtonHeldWhileADeviceIsPluggedInKeepsItsClick)
{
    VirtualMidiDevice source (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("out"), Kind::sink);
    ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sink }));

    writeAutosave (950, tallEnough (3), { { source.name, sink.name, 200, 120, 90 } }, { source.name });
    ASSERT_NO_FATAL_FAILURE (start());
    const auto before = waitForDevices ({ source.name }, { sink.name });
    const auto j = before.outputs.indexOf (sink.name);
    ASSERT_GE (j, 0);
    ASSERT_TRUE (waitForPixel (layout.outputFill (j), buttonOff));

    const auto late = plugInWhileHeldAt (layout.outputButton (j));
    ASSERT_FALSE (HasFailure());
    EXPECT_TRUE (waitForPixel (layout.outputFill (j), buttonOn)) << "the click was lost: " << hex (pixel (layout.outputFill (j)));
    moveTo ({ 300, 10 });

    // Then the redraw: the new device gets its button, the clicked one stays on and open.
    const auto after = waitForDevices ({ source.name }, { sink.name, late->name });
    ASSERT_TRUE (after.outputs.contains (late->name)) << "no redraw after the release";
    const auto k = after.outputs.indexOf (sink.name);
    EXPECT_TRUE (waitForPixel (layout.outputFill (k), buttonOn)) << hex (pixel (layout.outputFill (k)));
    expectForwarded (source, { "90 3c 64", "80 3c 00" }, { { sink, 0 } });
    ASSERT_NO_FATAL_FAILURE (closeNormally());
}

// The same for a routing's delete button: the held click deletes the routing, and the
// redraw that follows does not bring it back.
TEST_F (DesktopTest, ADeleteButtonHeldWhileADeviceIsPluggedInKeepsItsClick)
{
    VirtualMidiDevice source (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("out"), Kind::sink);
    ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sink }));

    writeAutosave (950, tallEnough (3), { { source.name, sink.name, 200, 120, 90 } }, { source.name }, { sink.name });
    ASSERT_NO_FATAL_FAILURE (start());
    ASSERT_TRUE (waitForPixel (layout.rowBar (0), juce::Colour (200, 120, 90))) << "no restored routing";

    const auto late = plugInWhileHeldAt (layout.deleteButton (0));
    ASSERT_FALSE (HasFailure());
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), background)) << "the click was lost: " << hex (pixel (layout.rowBar (0)));
    moveTo ({ 300, 10 });

    const auto after = waitForDevices ({ source.name }, { sink.name, late->name });
    ASSERT_TRUE (after.outputs.contains (late->name)) << "no redraw after the release";
    EXPECT_EQ (pixel (layout.rowBar (0)), background) << "the redraw brought the routing back";
    source.send ("90 3c 64");
    EXPECT_TRUE (sink.captureSettled (0).isEmpty()) << "the deleted routing still forwards";
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_TRUE (savedAttributes ("Routing", "input").isEmpty()) << autosaveFile().loadFileAsString();
}

// A resize redraws the output column, unless one of its buttons is held down: then the
// column only moves, and the button keeps the click the user is making.
TEST_F (DesktopTest, AnOutputButtonHeldWhileTheWindowIsResizedKeepsItsClick)
{
    VirtualMidiDevice source (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("out"), Kind::sink);
    ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sink }));

    const auto height = tallEnough (3);
    writeAutosave (950, height, { { source.name, sink.name, 200, 120, 90 } }, { source.name });
    ASSERT_NO_FATAL_FAILURE (start());
    const auto j = waitForDevices ({ source.name }, { sink.name }).outputs.indexOf (sink.name);
    ASSERT_GE (j, 0);
    ASSERT_TRUE (waitForPixel (layout.outputFill (j), buttonOff));

    moveTo (layout.outputButton (j));
    EXPECT_EQ (desktop->xdotool ({ "mousedown", "1" }), 0);

    // 30 pixels wider: the button moves right under the mouse, which stays on it.
    ASSERT_TRUE (resizeWindow (980, height));
    layout = { 980 };
    EXPECT_TRUE (waitForPixel (layout.outputFill (j), buttonOff)) << "the column did not move: " << hex (pixel (layout.outputFill (j)));

    EXPECT_EQ (desktop->xdotool ({ "mouseup", "1" }), 0);
    EXPECT_TRUE (waitForPixel (layout.outputFill (j), buttonOn)) << "the click was lost: " << hex (pixel (layout.outputFill (j)));
    moveTo ({ 300, 10 });
    expectForwarded (source, { "90 3c 64", "80 3c 00" }, { { sink, 0 } });

    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (savedAttributes ("Output", "name"), juce::StringArray (sink.name)) << autosaveFile().loadFileAsString();
}

TEST_F (DesktopTest, TheNextRunRestoresTheRoutingTheOnButtonsAndTheSize)
{
    VirtualMidiDevice source (uniqueName ("in"), Kind::source);
    VirtualMidiDevice sink (uniqueName ("out"), Kind::sink);
    ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sink }));

    const auto height = tallEnough();
    writeAutosave (950, height);
    ASSERT_NO_FATAL_FAILURE (start());
    auto columns = waitForDevices ({ source.name }, { sink.name });
    auto i = columns.inputs.indexOf (source.name), j = columns.outputs.indexOf (sink.name);
    ASSERT_TRUE (i >= 0 && j >= 0);
    ASSERT_TRUE (waitForPixel (layout.inputFill (i), buttonOff));

    const auto rowColour = dragRouting (i, j, 0);
    ASSERT_NO_FATAL_FAILURE (switchOn (Column::inputs, source.name));
    ASSERT_NO_FATAL_FAILURE (switchOn (Column::outputs, sink.name));
    expectForwarded (source, { "90 30 40" }, { { sink, 0 } });
    ASSERT_NO_FATAL_FAILURE (closeNormally());

    // The file, byte for byte: declaration, empty line, CRLF line ends, two-space indent.
    const auto text = autosaveFile().loadFileAsString();
    const auto saved = juce::parseXML (text);
    ASSERT_NE (saved, nullptr) << text;
    const auto* routing = saved->getChildByName ("Routing");
    ASSERT_NE (routing, nullptr) << text;
    const auto r = routing->getIntAttribute ("r"), g = routing->getIntAttribute ("g"), b = routing->getIntAttribute ("b");

    const juce::String expected = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")
        + "\r\n"
        + "<Config height=\"" + juce::String (height) + "\" width=\"950\">\r\n"
        + "  <Routing input=\"" + source.name + "\" output=\"" + sink.name + "\" r=\"" + juce::String (r)
            + "\" g=\"" + juce::String (g) + "\" b=\"" + juce::String (b) + "\"/>\r\n"
        + "  <Input name=\"" + source.name + "\"/>\r\n"
        + "  <Output name=\"" + sink.name + "\"/>\r\n"
        + "</Config>\r\n";
    EXPECT_EQ (text.toStdString(), expected.toStdString());
    EXPECT_EQ (juce::Colour ((juce::uint8) r, (juce::uint8) g, (juce::uint8) b), rowColour)
        << "the saved colour is the one the row showed";
    EXPECT_GE (r + g + b, 400) << "random routing colours are bright";

    // Next run: everything is back without a click.
    ASSERT_NO_FATAL_FAILURE (start());
    EXPECT_EQ (desktop->getClientBounds (window).getWidth(), 950);
    EXPECT_EQ (desktop->getClientBounds (window).getHeight(), height);
    columns = waitForDevices ({ source.name }, { sink.name });
    i = columns.inputs.indexOf (source.name);
    j = columns.outputs.indexOf (sink.name);
    EXPECT_TRUE (waitForPixel (layout.inputFill (i), buttonOn)) << hex (pixel (layout.inputFill (i)));
    EXPECT_TRUE (waitForPixel (layout.outputFill (j), buttonOn)) << hex (pixel (layout.outputFill (j)));
    EXPECT_EQ (pixel (layout.rowBar (0)), rowColour);
    EXPECT_EQ (pixel (layout.rowBar (1)), background);
    screenshot ("restored");

    expectForwarded (source, { "90 31 41", "e0 00 40" }, { { sink, 1 } });
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (autosaveFile().loadFileAsString().toStdString(), expected.toStdString()) << "a run without changes saves the same";
}

//==============================================================================
class RoutedDesktopTest : public DesktopTest
{
protected:
    /** A user's earlier run routed the source to two sinks, all three on. */
    void startRouted()
    {
        // Made here rather than as members, so that a machine without a sequencer skips the
        // test instead of failing to plug them in.
        sourceDevice = std::make_unique<VirtualMidiDevice> (uniqueName ("in"), Kind::source);
        sinkADevice = std::make_unique<VirtualMidiDevice> (uniqueName ("out"), Kind::sink);
        sinkBDevice = std::make_unique<VirtualMidiDevice> (uniqueName ("out"), Kind::sink);
        auto& source = *sourceDevice;
        auto& sinkA = *sinkADevice;
        auto& sinkB = *sinkBDevice;

        ASSERT_NO_FATAL_FAILURE (plugIn ({ &source }, { &sinkA, &sinkB }));
        writeAutosave (950, tallEnough (3), { { source.name, sinkA.name, colourA.getRed(), colourA.getGreen(), colourA.getBlue() },
                                              { source.name, sinkB.name, colourB.getRed(), colourB.getGreen(), colourB.getBlue() } },
                       { source.name }, { sinkA.name, sinkB.name });
        ASSERT_NO_FATAL_FAILURE (start());
        const auto columns = waitForDevices ({ source.name }, { sinkA.name, sinkB.name });
        in = columns.inputs.indexOf (source.name);
        outA = columns.outputs.indexOf (sinkA.name);
        outB = columns.outputs.indexOf (sinkB.name);
        ASSERT_TRUE (in >= 0 && outA >= 0 && outB >= 0);
        ASSERT_TRUE (waitForPixel (layout.rowBar (0), colourA)) << hex (pixel (layout.rowBar (0)));
        ASSERT_EQ (pixel (layout.rowBar (1)), colourB);
        ASSERT_TRUE (waitForPixel (layout.inputFill (in), buttonOn));
        ASSERT_EQ (pixel (layout.outputFill (outA)), buttonOn);
        ASSERT_EQ (pixel (layout.outputFill (outB)), buttonOn);
    }

    juce::Point<int> lineMiddle (int input, int output) const
    {
        return layout.inputPoint (input) + (layout.outputPoint (output) - layout.inputPoint (input)) / 2;
    }

    std::unique_ptr<VirtualMidiDevice> sourceDevice, sinkADevice, sinkBDevice;
    const juce::Colour colourA { 200, 60, 60 }, colourB { 60, 90, 220 };
    int in = -1, outA = -1, outB = -1;
};

TEST_F (RoutedDesktopTest, DevicesPluggedInAndOutWhileRunning)
{
    ASSERT_NO_FATAL_FAILURE (startRouted());
    auto& source = *sourceDevice;
    auto& sinkA = *sinkADevice;
    auto& sinkB = *sinkBDevice;
    expectForwarded (source, { "90 40 50" }, { { sinkA, 0 }, { sinkB, 0 } });

    // A new device gets its button at the next rebuild; the routings stay.
    const auto plugged = juce::Time::getMillisecondCounterHiRes();
    VirtualMidiDevice late (uniqueName ("in"), Kind::source);
    auto columns = waitForDevices ({ late.name }, {});
    const auto k = columns.inputs.indexOf (late.name);
    ASSERT_GE (k, 0) << "no button for the new device";
    EXPECT_TRUE (waitForPixel (layout.inputFill (k), buttonOff)) << hex (pixel (layout.inputFill (k)));
    const auto drawnAfter = juce::Time::getMillisecondCounterHiRes() - plugged;
    std::printf ("new device drawn %.0f ms after it was plugged in\n", drawnAfter);
    EXPECT_LT (drawnAfter, 10000.0) << "the rebuild follows two ticks after the change";
    ASSERT_EQ (columns.inputs.indexOf (source.name), in) << "the routed devices moved";
    EXPECT_TRUE (waitForPixel (layout.inputFill (in), buttonOn)) << "the source is still on";
    EXPECT_EQ (pixel (layout.rowBar (0)), colourA);
    EXPECT_EQ (pixel (layout.rowBar (1)), colourB);
    screenshot ("plugged");
    expectForwarded (source, { "90 41 51" }, { { sinkA, 1 }, { sinkB, 1 } });

    // Unplugging a routed output drops its routing at the rebuild; the other one stays.
    sinkA.remove();
    columns = waitForDevices ({ source.name, late.name }, { sinkB.name }, { sinkA.name });
    ASSERT_FALSE (columns.outputs.contains (sinkA.name));
    EXPECT_TRUE (waitForPixel (layout.rowBar (1), background)) << "the unplugged device's row is still there";
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), colourB)) << hex (pixel (layout.rowBar (0)));
    screenshot ("unplugged");
    outB = columns.outputs.indexOf (sinkB.name);
    in = columns.inputs.indexOf (source.name);
    EXPECT_TRUE (waitForPixel (layout.outputFill (outB), buttonOn));
    EXPECT_TRUE (waitForPixel (layout.inputFill (in), buttonOn));
    expectForwarded (source, { "90 42 52" }, { { sinkB, 2 } });

    ASSERT_NO_FATAL_FAILURE (closeNormally());
    const auto saved = juce::parseXML (autosaveFile());
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getNumChildElements(), 3) << "one routing, one input, one output: " << saved->toString();
}

TEST_F (RoutedDesktopTest, TheDeleteButtonRemovesItsRouting)
{
    ASSERT_NO_FATAL_FAILURE (startRouted());
    auto& source = *sourceDevice;
    auto& sinkA = *sinkADevice;
    auto& sinkB = *sinkBDevice;
    expectForwarded (source, { "90 50 60" }, { { sinkA, 0 }, { sinkB, 0 } });
    EXPECT_TRUE (nearly (pixel (lineMiddle (in, outA)), colourA, 40)) << hex (pixel (lineMiddle (in, outA)));

    click (layout.deleteButton (0));
    EXPECT_TRUE (waitForPixel (layout.rowBar (1), background)) << "no row went";
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), colourB)) << "the second row did not move up";
    moveTo ({ 300, 10 });
    EXPECT_FALSE (nearly (pixel (lineMiddle (in, outA)), colourA, 40)) << "the deleted routing's line is still drawn";
    EXPECT_TRUE (nearly (pixel (lineMiddle (in, outB)), colourB, 40)) << hex (pixel (lineMiddle (in, outB)));
    EXPECT_EQ (pixel (layout.outputFill (outA)), buttonOn) << "deleting a routing leaves the devices on";
    screenshot ("deleted");

    expectForwarded (source, { "90 51 61", "80 51 00" }, { { sinkB, 1 } });
    EXPECT_EQ (sinkA.captureSettled (1).size(), 1) << "messages still reach the deleted routing's output";

    ASSERT_NO_FATAL_FAILURE (closeNormally());
}

TEST_F (RoutedDesktopTest, ADoubleClickOnADeleteButtonRemovesOneRouting)
{
    ASSERT_NO_FATAL_FAILURE (startRouted());
    auto& source = *sourceDevice;
    auto& sinkA = *sinkADevice;
    auto& sinkB = *sinkBDevice;

    // The first click deletes the first row and moves the second up under the mouse; the
    // second click of the double click then lands on that row's delete button.
    EXPECT_EQ (desktop->xdotool ({ "mousemove", "--window", windowId (window), std::to_string (layout.deleteButton (0).x),
                                   std::to_string (layout.deleteButton (0).y), "click", "--repeat", "2", "--delay", "120", "1" }), 0);
    EXPECT_TRUE (waitForPixel (layout.rowBar (1), background)) << "no row went";
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), colourB)) << hex (pixel (layout.rowBar (0)));
    moveTo ({ 300, 10 });
    expectForwarded (source, { "90 52 62" }, { { sinkB, 0 } });
    EXPECT_EQ (pixel (layout.rowBar (0)), colourB) << "the second click deleted the row that moved up";
    screenshot ("double-clicked");

    // Closing comes after the clicks in the display's queue, so the file shows both done.
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (savedAttributes ("Routing", "output"), juce::StringArray (sinkB.name)) << autosaveFile().loadFileAsString();
    EXPECT_EQ (sinkA.captureSettled (0).size(), 0) << "the deleted routing still forwarded";
}

TEST_F (RoutedDesktopTest, AQuickSecondClickAfterMissingTheDeleteButtonDeletes)
{
    ASSERT_NO_FATAL_FAILURE (startRouted());

    // The first press lands on the row's bar just left of the button, the second on the
    // button, 7 px on and at once: JUCE counts it as a double click, but nothing was
    // deleted by the first.
    const auto miss = layout.deleteButton (0) - juce::Point<int> (13, 0), hit = layout.deleteButton (0) - juce::Point<int> (6, 0);
    EXPECT_EQ (desktop->xdotool ({ "mousemove", "--window", windowId (window), std::to_string (miss.x), std::to_string (miss.y),
                                   "click", "1", "mousemove", "--window", windowId (window), std::to_string (hit.x),
                                   std::to_string (hit.y), "click", "1" }), 0);
    EXPECT_TRUE (waitForPixel (layout.rowBar (1), background)) << "the second try did not delete";
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), colourB)) << hex (pixel (layout.rowBar (0)));

    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (savedAttributes ("Routing", "output"), juce::StringArray (sinkBDevice->name)) << autosaveFile().loadFileAsString();
}

TEST_F (RoutedDesktopTest, TheReturnKeyActsOnNoButtonAfterAClick)
{
    ASSERT_NO_FATAL_FAILURE (startRouted());
    auto& source = *sourceDevice;
    auto& sinkB = *sinkBDevice;

    // After a delete, and after a press on the empty canvas, nothing shows a focused
    // button; the return key must switch or delete nothing.
    click (layout.deleteButton (0));
    EXPECT_TRUE (waitForPixel (layout.rowBar (1), background)) << "no row went";
    EXPECT_EQ (desktop->xdotool ({ "key", "Return" }), 0);

    const juce::Point<int> emptyCanvas { 300, Layout::headerHeight + 10 };
    const auto firstInput = pixel (layout.inputFill (0));
    click (emptyCanvas);
    EXPECT_EQ (desktop->xdotool ({ "key", "Return" }), 0);
    moveTo ({ 300, 10 });

    expectForwarded (source, { "90 53 63" }, { { sinkB, 0 } });
    EXPECT_EQ (pixel (layout.rowBar (0)), colourB) << "the return key deleted the routing left";
    EXPECT_EQ (pixel (layout.inputFill (0)), firstInput) << "the return key switched the first input";

    // The close request comes after the keys in the display's queue, so the saved file
    // shows whatever they did.
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (savedAttributes ("Routing", "output"), juce::StringArray (sinkB.name)) << autosaveFile().loadFileAsString();
    EXPECT_EQ (savedAttributes ("Input", "name"), juce::StringArray (source.name)) << autosaveFile().loadFileAsString();
}

//==============================================================================
TEST_F (DesktopTest, SavedWindowSizeIsKeptWithinTheLimits)
{
    struct Case { int savedWidth, savedHeight, width, height; };

    for (auto c : { Case { 500, 200, 950, 300 }, Case { 1200, 700, 1200, 700 }, Case { 960, 250, 960, 300 } })
    {
        SCOPED_TRACE (std::to_string (c.savedWidth) + "x" + std::to_string (c.savedHeight));
        writeAutosave (c.savedWidth, c.savedHeight);
        ASSERT_NO_FATAL_FAILURE (start());
        const auto bounds = desktop->getClientBounds (window);
        EXPECT_EQ (bounds.getWidth(), c.width);
        EXPECT_EQ (bounds.getHeight(), c.height);

        // Centred on the 1,600 by 1,200 screen; the window manager's title bar, which JUCE
        // does not know of when it centres the window, moves it down a little.
        EXPECT_NEAR (bounds.getCentreX(), 800, 5) << bounds.toString();
        EXPECT_NEAR (bounds.getCentreY(), 600, 30) << bounds.toString();

        // The header bar is as wide as the window minus the routing list and a gap.
        EXPECT_EQ (pixel ({ c.width - 377 - 1, 40 }), background) << "the header bar ends before the list";
        EXPECT_EQ (pixel ({ c.width - 382 - 10, 40 }), headerBar) << "header bar";

        ASSERT_NO_FATAL_FAILURE (closeNormally());
        const auto saved = juce::parseXML (autosaveFile());
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getIntAttribute ("width"), c.width);
        EXPECT_EQ (saved->getIntAttribute ("height"), c.height);
    }
}

TEST_F (DesktopTest, TheSystemsRequestToEndSavesTheSetupAsAClosedWindowDoes)
{
    // At logout and shutdown the system sends SIGTERM; a closed terminal sends SIGHUP.
    for (const auto& [signalNumber, signalName] : { std::pair { SIGTERM, "SIGTERM" }, std::pair { SIGHUP, "SIGHUP" } })
    {
        SCOPED_TRACE (signalName);
        ASSERT_NO_FATAL_FAILURE (writeAutosave (950, 400));
        ASSERT_NO_FATAL_FAILURE (start());

        // The setup changes while the program runs: the user makes the window larger, and
        // sees it laid out anew (its header bar reaches into what was the routing list).
        // The window manager's size alone does not say that the program has taken it.
        ASSERT_TRUE (resizeWindow (1100, 520));
        ASSERT_TRUE (waitForPixel ({ 650, 40 }, headerBar)) << hex (pixel ({ 650, 40 }));

        run->sendSignal (signalNumber);
        const auto status = run->waitForExit();
        ASSERT_TRUE (status.has_value()) << "the program did not end; its threads:\n" << run->describeThreads();
        EXPECT_EQ (*status, 0) << "ended by the signal itself, without closing";
        run.reset();
        expectShutDownSavingSize (1100, 520);
    }
}

// Started through nohup so that it outlives its terminal, it stays when the terminal goes,
// and still saves when the system asks it to end.
TEST_F (DesktopTest, StartedThroughNohupItOutlivesItsTerminal)
{
    ASSERT_NO_FATAL_FAILURE (writeAutosave (950, 400));
    ASSERT_NO_FATAL_FAILURE (start (startTimeoutMs, { "nohup" }));
    EXPECT_TRUE (run->ignoresSignal (SIGHUP)) << "the program undid what nohup asked";

    run->sendSignal (SIGHUP);
    EXPECT_FALSE (run->waitForExit (3000).has_value()) << "the terminal's SIGHUP ended it";
    ASSERT_TRUE (resizeWindow (1100, 520));
    ASSERT_TRUE (waitForPixel ({ 650, 40 }, headerBar)) << hex (pixel ({ 650, 40 }));

    run->sendSignal (SIGTERM);
    const auto status = run->waitForExit();
    ASSERT_TRUE (status.has_value()) << "the program did not end; its threads:\n" << run->describeThreads();
    EXPECT_EQ (*status, 0) << run->getOutput();
    run.reset();
    expectShutDownSavingSize (1100, 520);
}

TEST_F (DesktopTest, ADisplayThatEndsFirstStillLeavesTheSetupSaved)
{
    // A desktop can end its X server at logout before its programs get a signal, and a
    // server can die; the user may have resized the window a moment before.
    for (const bool programBusy : { false, true })
    {
        SCOPED_TRACE (programBusy ? "the program was busy when the window was resized and the server went"
                                  : "the program had laid out its resized window");

        if (programBusy)
        {
            desktop = std::make_unique<Desktop>();   // the first case ended the last one
            ASSERT_TRUE (desktop->isReady()) << desktop->getProblem();
        }

        ASSERT_NO_FATAL_FAILURE (writeAutosave (950, 400));
        ASSERT_NO_FATAL_FAILURE (start());

        // Whether the program first reads from the broken connection or writes to it is a
        // race; a write raises SIGPIPE, which by default ends it there, unsaved (seen as
        // exit status 141 in the busy case).
        EXPECT_TRUE (run->ignoresSignal (SIGPIPE));

        // Stopped, the program reads the news of the resize only after the server has gone.
        if (programBusy)
            run->sendSignal (SIGSTOP);

        ASSERT_TRUE (resizeWindow (1100, 520));

        // Laid out anew, its header bar reaches into what was the routing list.
        if (! programBusy)
        {
            ASSERT_TRUE (waitForPixel ({ 650, 40 }, headerBar)) << hex (pixel ({ 650, 40 }));
        }

        desktop->endServer();

        if (programBusy)
            run->sendSignal (SIGCONT);

        const auto status = run->waitForExit();
        ASSERT_TRUE (status.has_value()) << "the program did not end; its threads:\n" << run->describeThreads();
        EXPECT_EQ (*status, 0) << "ended by Xlib, without closing:\n" << run->getOutput();
        run.reset();

        EXPECT_NE (logLines().indexOf ("Lost the connection to the display"), -1) << logFile().loadFileAsString();

        // A size the program had not taken when the server went can no longer be asked of
        // the window: the size before is kept, not what the broken connection answers.
        if (programBusy)
            expectShutDownSavingSize (950, 400);
        else
            expectShutDownSavingSize (1100, 520);
    }
}

TEST_F (DesktopTest, WithoutADisplayItSaysSoAndLeavesTheSavedSetupAlone)
{
    // Started from a text console, or over ssh without the display passed on: no X server
    // answers at DISPLAY (JUCE tries ":0" when it is not set, which may have a server here).
    ASSERT_NO_FATAL_FAILURE (writeAutosave (1000, 500, { { "Keys", "Synth", 10, 20, 30 } }, { "Keys" }, { "Synth" }));
    const auto saved = autosaveFile().loadFileAsString();
    const juce::String problem ("Cannot open the X display: Switchyard needs a graphical desktop");

    const juce::TemporaryFile output;
    Process program ({ getSwitchyardExecutable().getFullPathName().toStdString() },
                     childEnvironment ({ { "HOME", home.getFullPathName().toStdString() }, { "DISPLAY", ":4999" } }),
                     output.getFile().getFullPathName().toStdString());
    const auto status = program.waitForExit (startTimeoutMs);
    ASSERT_TRUE (status.has_value()) << "still running, having said:\n" << output.getFile().loadFileAsString()
                                     << "its threads:\n" << describeThreadsOf (program.getPid());

    const auto said = output.getFile().loadFileAsString();
    EXPECT_EQ (*status, 1) << "(139 is a crash)\n" << said;
    EXPECT_TRUE (said.contains (problem)) << said;
    EXPECT_NE (logLines().indexOf (problem), -1) << logFile().loadFileAsString();
    EXPECT_EQ (autosaveFile().loadFileAsString(), saved);
}

TEST_F (DesktopTest, EachRunStartsAFreshLogAndCreatesTheProgramFolder)
{
    for (const bool earlierRun : { false, true })
    {
        SCOPED_TRACE (earlierRun ? "log of an earlier run present" : "no program folder");

        if (earlierRun)
            ASSERT_TRUE (logFile().replaceWithText ("junk of an earlier run\r\nCreating routing\r\nfunc1301\r\n"));
        else
            ASSERT_FALSE (home.getChildFile ("Documents").exists());

        ASSERT_NO_FATAL_FAILURE (start());
        EXPECT_TRUE (programFolder().isDirectory());
        const auto lines = logLines();
        ASSERT_GE (lines.size(), 6) << logFile().loadFileAsString();
        EXPECT_EQ (lines[0], "");
        EXPECT_EQ (lines[1], juce::String::repeatedString ("*", 58));
        EXPECT_EQ (lines[2], "Obrix Switchyard");
        EXPECT_TRUE (lines[3].startsWith ("Log started: ")) << lines[3];
        EXPECT_EQ (lines[5], "Creating routing") << "the run's first text follows the banner";
        EXPECT_EQ (lines.indexOf ("junk of an earlier run"), -1);
        EXPECT_EQ (lines.joinIntoString ("\n").indexOf ("Creating routing"), lines.joinIntoString ("\n").lastIndexOf ("Creating routing"))
            << "texts of another run";
        EXPECT_GT (lines.indexOf ("Finished starting application"), lines.indexOf ("Starting application"));
        EXPECT_EQ (lines.indexOf ("func1301"), -1);

        ASSERT_NO_FATAL_FAILURE (closeNormally());
    }
}

// The device check runs once a second: a faster one fills the log and puts the activity
// marks out early, a slower one leaves a pulled device on screen longer.
TEST_F (DesktopTest, TheDeviceCheckRunsOnceASecond)
{
    ASSERT_NO_FATAL_FAILURE (start());
    ASSERT_TRUE (waitForLog ([] (const juce::StringArray& lines) { return ticksIn (lines) >= 1; }));
    const auto first = ticksIn (logLines());
    const auto startedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (waitForLog ([&] (const juce::StringArray& lines) { return ticksIn (lines) >= first + 4; }, 30000));
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - startedAt) / 1000.0;

    // Four intervals, seen through a log read every 50 ms or so.
    EXPECT_GE (seconds, 3.5);
    EXPECT_LE (seconds, 10.0);
    ASSERT_NO_FATAL_FAILURE (closeNormally());
}
