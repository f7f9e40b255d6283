#pragma once

#include "HeadComponent.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace testing_support
{

//==============================================================================
/** Checks on what the views put on screen: snapshots of components, pixel colours and
    the log lines an action adds. */

inline std::string describe (juce::Colour c)
{
    return c.toDisplayString (true).toStdString();
}

/** True when every channel is within the tolerance; fully transparent pixels match
    each other whatever their colour channels. */
inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance = 0)
{
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

    if (actual.getAlpha() == 0 && expected.getAlpha() == 0)
        return ::testing::AssertionSuccess();

    if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
        && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << describe (actual) << " is not within " << tolerance
                                         << " of " << describe (expected);
}

/** The pixel at (x, y) of an image, as a checkable result naming the position. */
inline ::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 0)
{
    if (! image.getBounds().contains (x, y))
        return ::testing::AssertionFailure() << "(" << x << ", " << y << ") lies outside the image";

    auto result = colourNear (image.getPixelAt (x, y), expected, tolerance);

    if (! result)
        result << " at (" << x << ", " << y << ")";

    return result;
}

/** What the component shows, as the screen would: itself and its visible children. */
inline juce::Image snapshotOf (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

inline const juce::Colour transparent { juce::Colours::transparentBlack };
inline const juce::Colour canvasBackground { 0xff282828 };

//==============================================================================
/** Collects the log lines written from its construction on. */
class LogWatch
{
public:
    explicit LogWatch (const TemporaryHome& homeToWatch)
        : home (homeToWatch), start (home.getLogFile().loadFileAsString().length())
    {
    }

    juce::StringArray newLines() const
    {
        juce::StringArray lines;
        lines.addLines (home.getLogFile().loadFileAsString().substring (start));
        lines.removeEmptyStrings (false);
        return lines;
    }

private:
    const TemporaryHome& home;
    const int start;
};

inline juce::StringArray prefixed (const juce::String& prefix, const juce::OwnedArray<juce::TextButton>& buttons)
{
    juce::StringArray lines;

    for (auto* button : buttons)
        lines.add (prefix + button->getButtonText());

    return lines;
}

/** The log lines of a drawn column: the prefix and each button's device name, as the
    log writes it (other tests' devices can carry control characters in their names). */
inline juce::StringArray loggedLines (const juce::String& prefix, const juce::OwnedArray<juce::TextButton>& buttons)
{
    juce::StringArray lines;

    for (auto* button : buttons)
        lines.add (prefix + DeviceNames::asLogged (button->getButtonText()));

    return lines;
}

inline juce::String joined (const juce::StringArray& lines)
{
    return "[" + lines.joinIntoString (" | ") + "]";
}

/** The index of the first button showing this text (a device name), or -1. */
inline int indexOfButton (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
{
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->getButtonText() == name)
            return i;

    return -1;
}

/** Indices of every button showing this device name, in column order. */
inline std::vector<int> buttonIndicesOf (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
{
    std::vector<int> indices;

    for (int i = 0; i < buttons.size(); ++i)
        if (buttons.getUnchecked (i)->getButtonText() == name)
            indices.push_back (i);

    return indices;
}

/** How many devices of a list have this name. */
inline int devicesNamed (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
{
    return (int) std::count_if (devices.begin(), devices.end(), [&name] (const juce::MidiDeviceInfo& d) { return d.name == name; });
}

inline juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;

    for (const auto& device : devices)
        names.add (device.name);

    return names;
}

/** A column's names as the canvas keeps them (`inputNames`, `outputNames`). */
inline juce::StringArray namesOf (const std::vector<juce::String>& names)
{
    return juce::StringArray (names.data(), (int) names.size());
}

/** The height of a canvas that fits its longer column. */
inline int canvasHeightFor (const MainComponent& canvas)
{
    return 70 * juce::jmax (canvas.inputButtons.size(), canvas.outputButtons.size()) + 20;
}

/** Ticks the canvas's device check until its columns show JUCE's lists as they are
    now, so that list indices are column indices again: other tests plug devices in and
    out while one runs. Also until the canvas fits its columns: a device that comes or
    goes while a resize redraws the output column leaves the height of the column before
    it, until the check has seen the change and rebuilt. */
inline bool makeCanvasCurrent (MainComponent& canvas, int timeoutMs = 20000)
{
    const auto current = [&canvas]
    {
        return prefixed ({}, canvas.inputButtons) == namesOf (DeviceNames::inputs())
            && prefixed ({}, canvas.outputButtons) == namesOf (DeviceNames::outputs())
            && canvas.getHeight() == canvasHeightFor (canvas);
    };

    return runUntil ([&] { return current() || (canvas.refreshMidi(), current()); }, timeoutMs);
}

/** Reached through a Routing's children, since the row keeps its labels to itself. */
inline juce::Label* labelOf (Routing& row, int which)
{
    int seen = 0;

    for (auto* child : row.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            if (seen++ == which)
                return label;

    return nullptr;
}

} // namespace testing_support
