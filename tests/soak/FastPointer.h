#pragma once

#include <juce_graphics/juce_graphics.h>
#include <string>

namespace reliability
{

/** The mouse of a desktop driven from this process through the XTEST extension. Starting
    xdotool costs most of a second in a loaded test machine (it is loaded from the host's
    disk every time); a loop that clicks and drags once a second needs moves of a few
    milliseconds, so it keeps one X connection and sends the events itself. */
class FastPointer
{
public:
    explicit FastPointer (const std::string& displayName);
    ~FastPointer();

    bool isValid() const noexcept    { return display != nullptr; }

    /** Moves to a point in screen coordinates (the window's client origin plus the point). */
    void moveTo (juce::Point<int> screenPoint);
    void press();
    void release();

    /** A click at a point: move, press, release. */
    void click (juce::Point<int> screenPoint);

    /** Asks the window manager to close the window, as wmctrl -c does, without the time
        it takes to start wmctrl. */
    void requestClose (unsigned long window);

private:
    void* display = nullptr;   // Display*, kept opaque so that Xlib's macros stay out of JUCE code

    JUCE_DECLARE_NON_COPYABLE (FastPointer)
};

} // namespace reliability
