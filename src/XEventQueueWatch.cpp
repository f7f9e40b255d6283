#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "XEventQueueWatch.h"

namespace juce
{
    // JUCE's hidden window for clipboard and other messages; its events are read and dropped.
    extern ::Window juce_messageWindowHandle;
}

XEventQueueWatch::XEventQueueWatch()
{
    startTimer (checkIntervalMs);
}

void XEventQueueWatch::timerCallback()
{
    // Runs on the message thread, between JUCE's callbacks, so never while JUCE's own
    // event callback is reading the queue.
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr || juce::juce_messageWindowHandle == 0)
        return;

    auto& x = *juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;

    if (x.xEventsQueued (display, QueuedAlready) == 0)
        return;

    XEvent wake {};
    wake.xclient.type = ClientMessage;
    wake.xclient.window = juce::juce_messageWindowHandle;
    wake.xclient.message_type = None;
    wake.xclient.format = 32;

    // With no event mask the server delivers it to the window's creator: this program.
    x.xSendEvent (display, juce::juce_messageWindowHandle, False, NoEventMask, &wake);
    x.xFlush (display);
}
