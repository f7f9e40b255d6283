/*
 * Opens one X connection and uses it to inject pointer events and send window-manager close
 * requests. Each request ends in XSync, so the server has processed it before the method returns,
 * though the target program may not have reacted yet. Callers check isValid() first, since the
 * other methods use the connection without testing it.
 */
#include "FastPointer.h"

// Xlib last: its macros (None, Bool, Status...) must not meet JUCE's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace reliability
{

namespace
{
    Display* x (void* display)    { return static_cast<Display*> (display); }
}

FastPointer::FastPointer (const std::string& displayName)
{
    display = XOpenDisplay (displayName.c_str());
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;

    // Without XTEST the connection is closed and nulled, so isValid() reports false and the
    // destructor does not close it again.
    if (display != nullptr && ! XTestQueryExtension (x (display), &eventBase, &errorBase, &major, &minor))
    {
        XCloseDisplay (x (display));
        display = nullptr;
    }
}

FastPointer::~FastPointer()
{
    if (display != nullptr)
        XCloseDisplay (x (display));
}

void FastPointer::moveTo (juce::Point<int> p)
{
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent (x (display), -1, p.x, p.y, CurrentTime);
    XSync (x (display), 0);
}

void FastPointer::press()
{
    XTestFakeButtonEvent (x (display), 1, 1, CurrentTime);
    XSync (x (display), 0);
}

void FastPointer::release()
{
    XTestFakeButtonEvent (x (display), 1, 0, CurrentTime);
    XSync (x (display), 0);
}

void FastPointer::click (juce::Point<int> p)
{
    moveTo (p);
    press();
    release();
}

void FastPointer::requestClose (unsigned long window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (x (display), "_NET_CLOSE_WINDOW", 0);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;   // a pager or similar tool, like wmctrl
    // Sent to the root window with these masks, the event reaches the window manager, not the
    // window itself.
    XSendEvent (x (display), DefaultRootWindow (x (display)), 0,
                SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync (x (display), 0);
}

} // namespace reliability
