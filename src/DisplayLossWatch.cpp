#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "DisplayLossWatch.h"

#include <csignal>
#include <dlfcn.h>

DisplayLossWatch::DisplayLossWatch (std::function<void()> callback)
    : onDisplayLost (std::move (callback))
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    // JUCE loads Xlib itself and has no binding for the exit handler, so it is looked up
    // in the library JUCE already has loaded.
    xlib = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);

    if (xlib != nullptr)
        setExitHandler = reinterpret_cast<SetExitHandler> (::dlsym (xlib, "XSetIOErrorExitHandler"));

    if (display != nullptr && setExitHandler != nullptr)
        setExitHandler (display, displayLost, this);

    // The program learns that the server has gone from a read or from a write, whichever
    // comes first. A write to the broken connection raises SIGPIPE, whose default ends the
    // process there and then, before Xlib can report anything; ignored, the write fails
    // and Xlib reports the loss as it does for a read. It stays ignored once the watch has
    // gone, since the teardown after it still writes to the connection.
    std::signal (SIGPIPE, SIG_IGN);
}

DisplayLossWatch::~DisplayLossWatch()
{
    if (display != nullptr && setExitHandler != nullptr)
    {
        // Once the connection is broken, the rest of the teardown still calls into Xlib;
        // each such call must go on returning rather than end the process half-way.
        if (lost)
            setExitHandler (display, displayLost, nullptr);
        else
            setExitHandler (display, nullptr, nullptr);   // Xlib's own: exit
    }

    if (xlib != nullptr)
        ::dlclose (xlib);
}

void DisplayLossWatch::displayLost (struct _XDisplay*, void* data)
{
    // Called by Xlib, on the thread whose X call failed (the message thread), after the
    // I/O error handler and for every failing call after it.
    auto* watch = static_cast<DisplayLossWatch*> (data);

    if (watch == nullptr || std::exchange (watch->lost, true))
        return;

    juce::Logger::writeToLog ("Lost the connection to the display");

    if (watch->onDisplayLost != nullptr)
        watch->onDisplayLost();
}
