/*
 * Drives the canvas's addRouting() with pairs of device indices and checks all it leaves behind:
 * the log lines, the rows in the routings list, the lines on the canvas and the remembered
 * selection. Tests call makeHead() first, since canvas() and rows() reach through the head
 * component it creates; virtual devices a test needs are made before that. The cases go from
 * refused indices through line positions, row layout and duplicate pairs to given and random
 * colours. Rows and lines are expected to grow and shrink together, a line being four coordinates
 * followed by the colour of its row.
 */
#include "HeadComponent.h"
#include "TestSupport.h"
#include "ViewChecks.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <cmath>
#include <limits>

using namespace testing_support;

namespace
{
    // A refused call still logs its three markers. An accepted one logs two more lines between the
    // second and the third. The lists are compared whole, so order and number of lines count too.
    const juce::StringArray refusedLog { "func1501", "func1502", "func1503" };
    const juce::StringArray addedLog { "func1501", "func1502", "Making visible", "Routing visible", "func1503" };

    // Gives the positions of all devices with exactly this name, in list order, and an empty array
    // when there are none. Twins with one name give two positions, which a search for the first
    // match would hide.
    juce::Array<int> indicesOf (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
    {
        juce::Array<int> indices;

        for (int i = 0; i < devices.size(); ++i)
            if (devices.getReference (i).name == name)
                indices.add (i);

        return indices;
    }

    // Red, green, blue: the same order as the last three numbers of a routing line, so the two can
    // be compared directly.
    std::vector<int> colourOf (const Routing& row)
    {
        return { row.red, row.green, row.blue };
    }

    /** Whether each component is one a random draw can give, 0 to 255. */
    bool inRange (const std::vector<int>& c)
    {
        // Reads three components without checking the size, so callers first make sure that the
        // colour is not the empty one that stands for a failed draw.
        return juce::isPositiveAndBelow (c[0], 256) && juce::isPositiveAndBelow (c[1], 256) && juce::isPositiveAndBelow (c[2], 256);
    }
}

//==============================================================================
class AddRouting : public ::testing::Test
{
protected:
    // The width matters to the line tests: the output points move with the right edge. From 950 to
    // 1200 is 250 more, and an output point goes from x 383 to 633, while the input points stay at
    // 185.
    void makeHead (int width = 950)
    {
        head = std::make_unique<HeadComponent>();
        head->setSize (width, 400);
    }

    MainComponent& canvas()           { return head->mainComponent; }

    void makeCanvasCurrent()
    {
        // The namespace has to be spelled out: inside the class the bare name finds this member,
        // which takes no argument. A failed assertion leaves this helper but not the test that
        // called it.
        ASSERT_TRUE (testing_support::makeCanvasCurrent (canvas()));
    }

    juce::OwnedArray<Routing>& rows() { return head->routingsComponent.routings; }

    // Declared before the head so that it is built first and destroyed last: the canvas writes its
    // autosave file when it is destroyed, and the temporary home must still be there.
    TemporaryHome home;
    std::unique_ptr<HeadComponent> head;
};

TEST_F (AddRouting, OutOfRangeIndicesCreateNothing)
{
    makeHead();
    const auto inputs = canvas().inputButtons.size();
    const auto outputs = canvas().outputButtons.size();

    // Valid indices run from 0 to size - 1, so the sizes themselves are the first ones past the
    // end. This holds for empty lists too, where { inputs, 0 } is { 0, 0 } and still out of range.
    const std::pair<int, int> cases[] { { -1, 0 }, { 0, -1 }, { inputs, 0 }, { 0, outputs },
                                        { inputs + 5, outputs + 5 }, { -7, -7 } };

    for (const auto& [in, out] : cases)
    {
        // -1 asks for a random colour and 100 is a given one; neither may get past the index
        // check.
        for (const auto red : { -1, 100 })
        {
            // A new watch for each call, so that the lines compared belong to that call alone.
            const LogWatch log (home);
            canvas().addRouting (in, out, red, 200, 200);
            EXPECT_EQ (log.newLines(), refusedLog) << in << " -> " << out;
            EXPECT_EQ (rows().size(), 0) << in << " -> " << out;
            EXPECT_TRUE (canvas().routingLines.empty());
            EXPECT_EQ (head->routingsComponent.getHeight(), 0);
        }
    }
}

//==============================================================================
struct LineCase
{
    int headWidth, input, output;
    // Start x, start y, end x, end y, without the colour, which the test appends.
    std::vector<int> line;

    // GoogleTest finds this by argument-dependent lookup and names the case in a failure instead
    // of dumping its bytes.
    friend void PrintTo (const LineCase& c, std::ostream* os)    { *os << "head " << c.headWidth << " input " << c.input << " output " << c.output; }
};

// Takes only the parameter interface, because AddRouting already derives from ::testing::Test;
// TestWithParam would bring in a second copy of that base.
class AddRoutingLines : public AddRouting,
                        public ::testing::WithParamInterface<LineCase> {};

TEST_P (AddRoutingLines, LineRunsBetweenPointCentresAndRowNamesTheDevices)
{
    REQUIRE_SEQUENCER();
    const auto c = GetParam();
    makeHead (c.headWidth);

    // The guest's own devices come first in both lists and never go away.
    ASSERT_GT (canvas().inputButtons.size(), c.input);
    ASSERT_GT (canvas().outputButtons.size(), c.output);

    const LogWatch log (home);
    canvas().addRouting (c.input, c.output, 12, 34, 56);
    EXPECT_EQ (log.newLines(), addedLog);

    ASSERT_EQ (canvas().routingLines.size(), 1u);
    auto expected = c.line;
    // Four coordinates and three colour components make seven numbers; the first case expects 185,
    // 45, 383, 45, 12, 34, 56.
    expected.insert (expected.end(), { 12, 34, 56 });
    EXPECT_EQ (canvas().routingLines[0], expected);
    EXPECT_EQ (canvas().selectedInput, c.input);
    EXPECT_EQ (canvas().selectedOutput, c.output);

    ASSERT_EQ (rows().size(), 1);
    // The names are checked against a fresh device list and then against the button captions, so
    // the row, the list and what the user sees must all agree.
    EXPECT_EQ (rows()[0]->inputName, DeviceNames::inputs()[c.input].name);
    EXPECT_EQ (rows()[0]->outputName, DeviceNames::outputs()[c.output].name);
    EXPECT_EQ (rows()[0]->inputName, canvas().inputButtons[c.input]->getButtonText());
    EXPECT_EQ (rows()[0]->outputName, canvas().outputButtons[c.output]->getButtonText());
    EXPECT_EQ (rows()[0]->getBounds(), juce::Rectangle<int> (0, 0, 377, 30));
}

// Points are 70 apart, the first at y 45. Input 1 to output 2 therefore runs from 45 + 70 = 115 to
// 45 + 140 = 185.
INSTANTIATE_TEST_SUITE_P (Pairs, AddRoutingLines,
                          ::testing::Values (LineCase { 950, 0, 0, { 185, 45, 383, 45 } },
                                             LineCase { 950, 1, 2, { 185, 115, 383, 185 } },
                                             LineCase { 1200, 2, 0, { 185, 185, 633, 45 } }));

TEST_F (AddRouting, EachNewRowGoesBelowTheLastAndTheListGrowsAtOnce)
{
    REQUIRE_SEQUENCER();
    makeHead();
    ASSERT_GE (canvas().inputButtons.size(), 2);
    ASSERT_GE (canvas().outputButtons.size(), 2);

    const std::pair<int, int> pairs[] { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } };
    auto& list = head->routingsComponent;

    for (int k = 0; k < 4; ++k)
    {
        canvas().addRouting (pairs[k].first, pairs[k].second, 100 + k, 200, 50);
        ASSERT_EQ (rows().size(), k + 1);
        // The list grows by 40 for each row while the rows are placed 35 apart. With two rows it
        // is 80 high and the second row covers y 35 to 65.
        EXPECT_EQ (list.getHeight(), 40 * (k + 1));

        auto* row = rows().getLast();
        EXPECT_EQ (row->getBounds(), juce::Rectangle<int> (0, 35 * k, 377, 30)) << "row " << k;
        EXPECT_EQ (row->getParentComponent(), &list);
        EXPECT_TRUE (row->isVisible());
        EXPECT_EQ (canvas().routingLines.size(), (size_t) k + 1);
    }

    // The fourth row: (0, 105), 377 by 30; the list 160 high.
    EXPECT_EQ (rows()[3]->getBounds(), juce::Rectangle<int> (0, 105, 377, 30));
    EXPECT_EQ (list.getHeight(), 160);

    // Its delete button is wired to the list.
    rows()[3]->deleteButton.triggerClick();
    // triggerClick() only posts the click, so the message loop has to run before the row is gone.
    EXPECT_TRUE (runUntil ([&] { return rows().size() == 3; }, 5000));
}

TEST_F (AddRouting, SamePairTwiceGivesOneRouting)
{
    REQUIRE_SEQUENCER();
    makeHead();
    ASSERT_GE (canvas().inputButtons.size(), 2);
    ASSERT_GE (canvas().outputButtons.size(), 3);

    // The pair asked for again is deliberately not the last one added: after the second call the
    // selection is 0 and 0, so finding 1 and 2 later shows that even a refused call sets it.
    canvas().addRouting (1, 2, 10, 20, 30);
    canvas().addRouting (0, 0, 40, 50, 60);
    ASSERT_EQ (rows().size(), 2);
    // A copy, not a reference, so that the later comparisons are against the lines as they were
    // before the repeated calls.
    const auto lines = canvas().routingLines;

    // Asked again, with a given or a random colour: only the markers are logged, and
    // the pair is remembered as the selection.
    for (const auto red : { 10, -1, 200 })
    {
        const LogWatch log (home);
        canvas().addRouting (1, 2, red, 20, 30);
        EXPECT_EQ (log.newLines(), refusedLog) << "red " << red;
        EXPECT_EQ (rows().size(), 2);
        EXPECT_EQ (canvas().routingLines, lines);
        EXPECT_EQ (canvas().selectedInput, 1);
        EXPECT_EQ (canvas().selectedOutput, 2);
    }

    EXPECT_EQ (colourOf (*rows()[0]), (std::vector<int> { 10, 20, 30 }));
    EXPECT_EQ (head->routingsComponent.getHeight(), 80);
}

TEST_F (AddRouting, NamesThatDifferOnlyInCaseAreDifferentDevices)
{
    REQUIRE_SEQUENCER();
    const auto pad = uniqueName ("Pad"), keys = uniqueName ("Keys");
    VirtualMidiDevice lower (pad, VirtualMidiDevice::Kind::sink), upper (pad.toUpperCase(), VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice keysLower (keys, VirtualMidiDevice::Kind::source), keysUpper (keys.toUpperCase(), VirtualMidiDevice::Kind::source);
    ASSERT_TRUE (waitForOutput (lower.name) && waitForOutput (upper.name) && waitForInput (keysLower.name) && waitForInput (keysUpper.name));
    makeHead();

    // Gives the first button with exactly this caption, or -1. An index of -1 is refused by
    // addRouting(), so a missing device shows up below as too few rows.
    const auto indexOf = [] (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
    {
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i]->getButtonText() == name)
                return i;

        return -1;
    };

    // The second pair differs from the first only in the case of the output, the third only in
    // that of the input. A comparison that ignored case would refuse both and leave one row
    // instead of three.
    const auto in = indexOf (canvas().inputButtons, keysLower.name);
    canvas().addRouting (in, indexOf (canvas().outputButtons, lower.name), 10, 20, 30);
    canvas().addRouting (in, indexOf (canvas().outputButtons, upper.name), 40, 50, 60);
    canvas().addRouting (indexOf (canvas().inputButtons, keysUpper.name), indexOf (canvas().outputButtons, lower.name), 70, 80, 90);
    ASSERT_EQ (rows().size(), 3);
    EXPECT_EQ (rows()[1]->outputName, upper.name);
    EXPECT_EQ (rows()[2]->inputName, keysUpper.name);
}

TEST_F (AddRouting, SameNamedDevicesCountAsTheSameDevice)
{
    REQUIRE_SEQUENCER();
    const auto twinSources = uniqueName ("Twin source");
    const auto twinSinks = uniqueName ("Twin sink");
    VirtualMidiDevice sourceA (twinSources, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice sourceB (twinSources, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice sinkA (twinSinks, VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice sinkB (twinSinks, VirtualMidiDevice::Kind::sink);
    // Waits until both twins are listed on each side; the indices 0 and 1 used below need two
    // matches.
    ASSERT_TRUE (runUntil ([&] { return indicesOf (DeviceNames::inputs(), twinSources).size() == 2
                                     && indicesOf (DeviceNames::outputs(), twinSinks).size() == 2; }, 10000));
    makeHead();

    // Routes twin to twin with indices fresh from the lists; gives what the call logged.
    // A device plugged in elsewhere between our look-up and the program's shifts the
    // lists: the call then names other devices, and is undone and made again.
    const auto routeTwins = [&] (int source, int sink, int red)
    {
        // At most six calls are made: the last attempt is returned whatever it added. A call that
        // adds nothing returns at once, since a refusal is one of the results the test looks for.
        for (int attempt = 0;; ++attempt)
        {
            makeCanvasCurrent();
            const auto sources = indicesOf (DeviceNames::inputs(), twinSources);
            const auto sinks = indicesOf (DeviceNames::outputs(), twinSinks);
            EXPECT_EQ (sources.size(), 2);
            EXPECT_EQ (sinks.size(), 2);

            const auto before = rows().size();
            // Made anew for each attempt, so the lines returned are those of the call that counts,
            // not of one that was undone.
            const LogWatch log (home);
            canvas().addRouting (sources[source], sinks[sink], red, 60, 70);
            const auto* added = rows().size() > before ? rows().getLast() : nullptr;

            if (attempt < 5 && added != nullptr && (added->inputName != twinSources || added->outputName != twinSinks))
            {
                // Calls the list's handler directly instead of posting a click, so the wrong row
                // is gone before the next attempt counts the rows.
                head->routingsComponent.buttonClicked (&rows().getLast()->deleteButton);
                continue;
            }

            return log.newLines();
        }
    };

    EXPECT_EQ (routeTwins (0, 0, 50), addedLog);
    ASSERT_EQ (rows().size(), 1);
    EXPECT_EQ (rows()[0]->inputName, twinSources);
    EXPECT_EQ (rows()[0]->outputName, twinSinks);

    // Either twin of the input to either twin of the output is the same routing.
    const std::pair<int, int> twins[] { { 1, 0 }, { 0, 1 }, { 1, 1 } };

    for (const auto& [in, out] : twins)
    {
        EXPECT_EQ (routeTwins (in, out, -1), refusedLog) << "twin " << in << " -> twin " << out;
        EXPECT_EQ (rows().size(), 1);
    }

    // Another output name is another routing.
    makeCanvasCurrent();
    // The later input twin goes to output 0, whose name is not the twins'. One differing name is
    // enough for a second row.
    canvas().addRouting (indicesOf (DeviceNames::inputs(), twinSources)[1], 0, 80, 90, 100);
    EXPECT_EQ (rows().size(), 2);
}

TEST_F (AddRouting, GivenColourIsKeptExactly)
{
    REQUIRE_SEQUENCER();
    makeHead();
    ASSERT_GE (canvas().inputButtons.size(), 2);
    ASSERT_GE (canvas().outputButtons.size(), 3);

    // Dark, out of range, and equal to another routing's: all used as given.
    const std::vector<int> colours[] { { 0, 0, 0 }, { 300, -5, 1000 }, { 255, 255, 255 }, { 255, 255, 255 }, { 1, 1, 1 }, { 0, 256, -256 } };
    // Runs along the colours while the loops run through 2 x 3 different pairs: input 1 with
    // output 2 takes colour 5. The pairs must differ, as a repeated one would be refused.
    int k = 0;

    for (int in = 0; in < 2; ++in)
    {
        for (int out = 0; out < 3; ++out, ++k)
        {
            const auto& c = colours[k];
            // Only a negative red asks for a random colour. The reds here are all 0 or more, so
            // the negative green and blue values must come through untouched.
            canvas().addRouting (in, out, c[0], c[1], c[2]);
            ASSERT_EQ (rows().size(), k + 1);
            EXPECT_EQ (colourOf (*rows()[k]), c) << "routing " << k;
            // Skips the four coordinates, leaving the colour part of the line.
            EXPECT_EQ (std::vector<int> (canvas().routingLines[(size_t) k].begin() + 4, canvas().routingLines[(size_t) k].end()), c);
        }
    }
}

TEST_F (AddRouting, RandomColoursAreBrightAndDistinctFromThoseInUse)
{
    REQUIRE_SEQUENCER();
    makeHead();
    ASSERT_GE (canvas().inputButtons.size(), 1);
    ASSERT_GE (canvas().outputButtons.size(), 1);
    auto& list = head->routingsComponent;

    // The colour depends only on the rows already listed, so the list is seeded with
    // rows of chosen colours (each with its line, as the canvas keeps them) and every
    // draw goes to the guest's first input and output, which never move.
    const auto seed = [&] (const std::vector<int>& colour)
    {
        // Taken before the row is appended, so it is the new row's own index. It also goes into
        // the input name, which keeps the seeded pairs different from each other.
        const auto k = list.routings.size();
        list.appendRouting (std::make_unique<Routing> ("Seed input " + juce::String (k), "Seed output",
                                                       colour[0], colour[1], colour[2]));
        list.addAndMakeVisible (list.routings.getLast());
        list.routings.getLast()->setBounds (RoutingsComponent::rowBounds (k));
        // One line for each row, in the same order; draw() relies on both counts being equal after
        // it removes its own row.
        canvas().routingLines.push_back ({ 185, 45, 383, 45, colour[0], colour[1], colour[2] });
    };

    // Draws one random colour for a new last row and takes that row away again.
    const auto draw = [&]
    {
        const auto n = list.routings.size();
        canvas().addRouting (0, 0, -1, -1, -1);

        // A fatal assertion cannot be used in a lambda that returns a value. The empty colour
        // reports the failure instead, and the caller's check for three components stops the test.
        if (list.routings.size() != n + 1)
            return std::vector<int>();

        // Copied before the row is deleted below, since the colour is still needed afterwards.
        const auto colour = colourOf (*list.routings.getLast());
        EXPECT_EQ (std::vector<int> (canvas().routingLines.back().begin() + 4, canvas().routingLines.back().end()), colour);
        // Frees the pair 0 and 0 again. Left in the list, it would make the next draw a refused
        // duplicate.
        list.buttonClicked (&list.routings.getLast()->deleteButton);
        EXPECT_EQ (list.routings.size(), n);
        EXPECT_EQ (canvas().routingLines.size(), (size_t) n);
        return colour;
    };

    const auto describeColour = [] (const std::vector<int>& c)
    {
        return std::to_string (c[0]) + "," + std::to_string (c[1]) + "," + std::to_string (c[2]);
    };

    // With no other routing only brightness counts.
    for (int i = 0; i < 25; ++i)
    {
        const auto colour = draw();
        ASSERT_EQ (colour.size(), 3u);
        EXPECT_TRUE (inRange (colour)) << describeColour (colour);
        EXPECT_GE (colour[0] + colour[1] + colour[2], 400) << describeColour (colour);
    }

    // One white routing, then 50 more: each draw is bright and at least 200 / n away
    // from all n routings before it, and is kept for the next draws.
    seed ({ 255, 255, 255 });

    for (int i = 0; i < 50; ++i)
    {
        // The required distance shrinks as the list fills, in whole numbers: 200 for n = 1, 66 for
        // n = 3 and 4 for n = 50.
        const auto n = list.routings.size();
        const auto colour = draw();
        ASSERT_EQ (colour.size(), 3u);
        EXPECT_TRUE (inRange (colour)) << describeColour (colour);
        EXPECT_GE (colour[0] + colour[1] + colour[2], 400) << describeColour (colour);

        for (int k = 0; k < n; ++k)
        {
            const auto& other = *list.routings[k];
            const auto dr = colour[0] - other.red, dg = colour[1] - other.green, db = colour[2] - other.blue;
            // The distance is cut to a whole number before it is compared. Against white with n =
            // 1, the colour 90, 150, 200 is 203 away and passes; 100, 150, 200 is bright enough,
            // but at 195 too close.
            EXPECT_GE ((int) std::sqrt ((double) (dr * dr + dg * dg + db * db)), 200 / n)
                << describeColour (colour) << " against routing " << k << " of " << n;
        }

        // draw() has removed its row, so the colour is put back under a seed name. It then counts
        // for later draws while the first input and output stay free.
        seed (colour);
    }

    EXPECT_EQ (list.routings.size(), 51);
}

TEST_F (AddRouting, RandomColourIsDrawnBesideSavedColoursFarOutOfRange)
{
    REQUIRE_SEQUENCER();
    makeHead();
    ASSERT_GE (canvas().inputButtons.size(), 2);
    ASSERT_GE (canvas().outputButtons.size(), 2);

    // A saved file can give a component any int (16-bit red is 65535); the squares of their
    // differences from a drawn colour do not fit an int. A hang here is the fault.
    canvas().addRouting (0, 0, 65535, 0, 0);
    // Here even the difference overflows: 0 minus the lowest int is 2147483648, one more than an
    // int holds. In the row before, 65535 - 255 is 65280, whose square is 4261478400. Red is
    // positive in both, so the colours are taken as given.
    canvas().addRouting (1, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), -70000);
    canvas().addRouting (0, 1, -1, -1, -1);
    ASSERT_EQ (rows().size(), 3);

    // The third row is the drawn one. Its range and brightness are checked, but not its distance
    // from the other two.
    const auto colour = colourOf (*rows()[2]);
    EXPECT_TRUE (inRange (colour));
    EXPECT_GE (colour[0] + colour[1] + colour[2], 400);
}
