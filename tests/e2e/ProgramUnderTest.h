#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the tests that start the real program know of it from outside: where its window
// draws things and in which colours, the files it keeps under HOME, and autosave files
// as an earlier run would have left them.
namespace e2e
{

/** Where things are in a window of 950 pixels or wider whose canvas is not scrolled. */
struct Layout
{
    static constexpr int headerHeight = 80, listWidth = 377, rowPitch = 70, topMargin = 30, listRowPitch = 35;

    int width = 950;

    int canvasWidth() const                      { return width - listWidth; }
    int rowTop (int i) const                     { return headerHeight + topMargin + rowPitch * i; }
    juce::Point<int> inputFill (int i) const     { return { 20 + 5, rowTop (i) + 15 }; }
    juce::Point<int> outputFill (int j) const    { return { canvasWidth() - 175 + 5, rowTop (j) + 15 }; }
    juce::Point<int> inputButton (int i) const   { return { 20 + 75, rowTop (i) + 15 }; }
    juce::Point<int> outputButton (int j) const  { return { canvasWidth() - 175 + 75, rowTop (j) + 15 }; }
    juce::Point<int> inputPoint (int i) const    { return { 185, rowTop (i) + 15 }; }
    juce::Point<int> outputPoint (int j) const   { return { canvasWidth() - 190, rowTop (j) + 15 }; }
    juce::Point<int> rowBar (int k) const        { return { canvasWidth() + 17, listRowPitch * k + 2 }; }
    juce::Point<int> activityMark (int k) const  { return { canvasWidth() + 6, listRowPitch * k + 15 }; }
    juce::Point<int> deleteButton (int k) const  { return { canvasWidth() + 340 + 10, listRowPitch * k + 15 }; }

    /** A window height that shows this many device rows. */
    static int heightFor (int rows)              { return headerHeight + topMargin + rowPitch * rows + 20; }
};

inline const juce::Colour background (0xff282828), buttonOff (0xff464646);
inline const juce::Colour buttonOn (0xff90ee90);   // lightgreen, also the activity mark
inline const juce::Colour headerBar (0xff2a2a2a);

inline std::string hex (juce::Colour c)              { return c.toDisplayString (false).toStdString(); }
inline std::string windowId (unsigned long window)   { return std::to_string (window); }

/** Waits end as soon as what they wait for is seen; their limits only bound a failure,
    and are wide for a machine that several tests and another guest share. */
constexpr int startTimeoutMs = 120000, changeTimeoutMs = 60000;

/** Polls the condition until it holds or the time is up; its last answer. */
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = changeTimeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return condition();

        juce::Thread::sleep (50);
    }

    return true;
}

//==============================================================================
inline juce::File programFolderOf (const juce::File& home)    { return home.getChildFile ("Documents/Obrix/Switchyard"); }
inline juce::File autosaveFileOf (const juce::File& home)     { return programFolderOf (home).getChildFile ("autosave.obxmr"); }
inline juce::File logFileOf (const juce::File& home)          { return programFolderOf (home).getChildFile ("log.obxlog"); }

struct SavedRouting
{
    juce::String input, output;
    int r, g, b;
};

/** The state document of an earlier run: size, routings, devices that were on. */
inline std::unique_ptr<juce::XmlElement> makeState (int width, int height, const std::vector<SavedRouting>& routings = {},
                                                    const juce::StringArray& onInputs = {},
                                                    const juce::StringArray& onOutputs = {})
{
    auto config = std::make_unique<juce::XmlElement> ("Config");
    config->setAttribute ("height", height);
    config->setAttribute ("width", width);

    for (auto& r : routings)
    {
        auto* e = config->createNewChildElement ("Routing");
        e->setAttribute ("input", r.input);
        e->setAttribute ("output", r.output);
        e->setAttribute ("r", r.r);
        e->setAttribute ("g", r.g);
        e->setAttribute ("b", r.b);
    }

    for (auto& name : onInputs)
        config->createNewChildElement ("Input")->setAttribute ("name", name);

    for (auto& name : onOutputs)
        config->createNewChildElement ("Output")->setAttribute ("name", name);

    return config;
}

} // namespace e2e
