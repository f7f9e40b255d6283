#pragma once

#include <juce_core/juce_core.h>
#include <functional>

//==============================================================================
/** Lets the program end normally, saving its setup, when its X display goes away.

    A desktop can end its X server at logout before its programs get a signal, and a
    server can die. Xlib then calls its I/O error handler (JUCE's asks the event loop to
    stop) and ends the process at once, from inside the failed call, so that the setup
    made since the start, which is saved when the program closes, was lost. While this
    exists, Xlib returns from that call instead, every later call on the broken
    connection returns at once, and the application is asked to quit: the window closes
    and the autosave file is written as at a click on the close button. So that a write
    to the broken connection cannot end the process first, SIGPIPE is ignored from then on.

    Needs an Xlib with per-display exit handlers (libX11 1.7 or later); with an older one
    nothing changes.
*/
class DisplayLossWatch
{
public:
    explicit DisplayLossWatch (std::function<void()> onDisplayLost);
    ~DisplayLossWatch();

private:
    using SetExitHandler = void (*) (struct _XDisplay*, void (*) (struct _XDisplay*, void*), void*);

    static void displayLost (struct _XDisplay*, void* watch);

    std::function<void()> onDisplayLost;
    void* xlib = nullptr;
    SetExitHandler setExitHandler = nullptr;
    struct _XDisplay* display = nullptr;   // JUCE's connection
    bool lost = false;

    JUCE_DECLARE_NON_COPYABLE (DisplayLossWatch)
};
