#pragma once

#include <juce_events/juce_events.h>

//==============================================================================
/** Hands JUCE the X events that Xlib holds in its own queue.

    JUCE's event loop waits for X events by polling the X connection's socket. But Xlib
    reads every event waiting on that socket into a queue of its own whenever a call waits
    for the server's reply, and JUCE makes such calls outside its event callback too (a
    repaint's check for finished drawings, an XSync after a window change). An event read
    in that way is not seen by the poll, and waits until something else arrives on the
    socket: a close request from the window manager, or the release of a click, with
    nothing after it, waited for ever, and the window ignored its close button.

    Ten times a second this looks at Xlib's queue; when events wait there, it sends the
    program's own hidden window an empty message through the server, whose arrival wakes
    the poll, and JUCE's callback then handles every queued event in order.
*/
class XEventQueueWatch  : private juce::Timer
{
public:
    XEventQueueWatch();

private:
    void timerCallback() override;

    static constexpr int checkIntervalMs = 100;

    JUCE_DECLARE_NON_COPYABLE (XEventQueueWatch)
};
