// An X event that Xlib reads off the connection outside JUCE's event callback waits in
// Xlib's queue until something else arrives on the connection. The fixture puts a window
// manager's close request there, as a repaint's reply wait does in the program, and sees
// whether the window is told of it.

// GoogleTest first: Xlib's macros (None, Bool, Status) clash with names in its headers.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "TestSupport.h"
#include "XEventQueueWatch.h"

using namespace testing_support;

namespace
{
    /** A connection of the test's own, as a window manager has one. It first makes the
        atoms that JUCE looks up without creating them: a window JUCE makes where none exists
        yet fails at once, and the suite's display has no window manager to have made them.
        That is done before main, so before JUCE opens the display, and the connection stays
        open, since the server forgets its atoms when its last client goes. */
    struct WindowManager
    {
        WindowManager()
        {
            if (display == nullptr)
                return;

            for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                                "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_PING",
                                "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
                                "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA" })
                XInternAtom (display, name, False);

            XSync (display, False);
        }

        ~WindowManager()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        /** Sends the close request a window manager sends; the server has passed it on to
            the window's owner by the time this connection's round trip ends. */
        bool askToClose (::Window window) const
        {
            if (display == nullptr)
                return false;

            XEvent request {};
            request.xclient.type = ClientMessage;
            request.xclient.window = window;
            request.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
            request.xclient.format = 32;
            request.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
            request.xclient.data.l[1] = CurrentTime;
            XSendEvent (display, window, False, NoEventMask, &request);
            XSync (display, False);
            return true;
        }

        ::Display* const display = XOpenDisplay (nullptr);
    } const windowManager;

    struct WindowBeingClosed  : public juce::DocumentWindow
    {
        WindowBeingClosed()
            : DocumentWindow ("Close request", juce::Colours::black, DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (true);
            setSize (300, 200);
            setVisible (true);
        }

        void closeButtonPressed() override    { ++closeRequests; }

        int closeRequests = 0;
    };

    ::Display* juceDisplay()
    {
        return juce::XWindowSystem::getInstance()->getDisplay();
    }

    int eventsInXlibsQueue()
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        return juce::X11Symbols::getInstance()->xEventsQueued (juceDisplay(), QueuedAlready);
    }

    bool queueEmptiesWithin (int timeoutMs)
    {
        return runUntil ([] { return eventsInXlibsQueue() == 0; }, timeoutMs);
    }

    /** Lets Xlib read what waits on JUCE's connection into its queue, as a reply wait of
        JUCE's own outside its event callback does. */
    void readIntoXlibsQueue()
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync (juceDisplay(), False);
    }
}

TEST (XEventQueueWatch, HandsTheWindowACloseRequestLeftInXlibsQueue)
{
    WindowBeingClosed window;
    XEventQueueWatch watch;

    // Once the window has drawn and the queue is empty. JUCE also hears of every window
    // that any client of the display makes, moves or closes (other tests share it), so the
    // queue can hold such events at any moment; the watch hands them on within a tick.
    runFor (1000);
    ASSERT_TRUE (queueEmptiesWithin (10000))
        << eventsInXlibsQueue() << " events still in Xlib's queue";

    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (windowManager.askToClose ((::Window) peer->getNativeHandle()));
    readIntoXlibsQueue();
    ASSERT_GE (eventsInXlibsQueue(), 1) << "the request did not reach Xlib's queue";

    EXPECT_TRUE (runUntil ([&] { return window.closeRequests > 0; }, 5000));
    EXPECT_EQ (window.closeRequests, 1);
    EXPECT_TRUE (queueEmptiesWithin (5000))
        << eventsInXlibsQueue() << " events still in Xlib's queue";
}
