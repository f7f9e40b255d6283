#pragma once

#include <juce_events/juce_events.h>
#include <functional>

//==============================================================================
/** Turns the system's requests to end the program into the application's quit request.

    On Linux the system asks a program to end with a signal: SIGTERM at logout and at
    shutdown, or from `kill`, and SIGHUP when the terminal it was started from goes away.
    Both end a program at once by default, so that the setup made since its start, which
    is saved when it closes, was lost. JUCE handles SIGINT only. While this exists, either
    signal is passed to the message thread, which then asks the application to quit, as
    its close button does. A signal that the program was started with ignored stays
    ignored: `nohup` ignores SIGHUP so that a program outlives its terminal.
*/
class QuitSignalWatch
{
public:
    explicit QuitSignalWatch (std::function<void()> onQuitRequested);
    ~QuitSignalWatch();

private:
    void handleSignalled (int fd);

    std::function<void()> onQuitRequested;
    int readEnd = -1;
    juce::Array<int> handledSignals;

    JUCE_DECLARE_NON_COPYABLE (QuitSignalWatch)
};
