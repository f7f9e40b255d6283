#include "BinaryData.h"
#include "DisplayLossWatch.h"
#include "HeadComponent.h"
#include "QuitSignalWatch.h"
#include "XEventQueueWatch.h"

#include <iostream>

//==============================================================================
/** The application object: opens the log, builds the main window, and tears both down
    in that order's reverse. */
class SwitchyardApplication  : public juce::JUCEApplication
{
public:
    SwitchyardApplication() = default;

    const juce::String getApplicationName() override       { return "Switchyard"; }
    const juce::String getApplicationVersion() override    { return "1.0.1"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getFullPathName()
                              + "/Obrix/Switchyard/";

        // An absolute folder replaces the framework's own log folder, and a maximum size
        // of 0 deletes the previous run's log before the new one is started.
        fileLogger.reset (juce::FileLogger::createDefaultAppLogger (folder, "log.obxlog", "Obrix Switchyard", 0));
        juce::Logger::setCurrentLogger (fileLogger.get());

        // JUCE has no screen to place the window on without a display, and crashes trying
        // to; say why instead, and leave the saved setup as it is.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            const juce::String problem ("Cannot open the X display: Switchyard needs a graphical desktop");
            juce::Logger::writeToLog (problem);
            std::cerr << problem << std::endl;
            setApplicationReturnValue (1);
            quit();
            return;
        }

        mainWindow.reset (new MainWindow (getApplicationName()));
        xEventQueueWatch = std::make_unique<XEventQueueWatch>();
        quitSignalWatch = std::make_unique<QuitSignalWatch> ([this] { systemRequestedQuit(); });
        displayLossWatch = std::make_unique<DisplayLossWatch> ([this]
        {
            if (mainWindow != nullptr)   // not while it is being deleted
                mainWindow->keepContentSize();

            systemRequestedQuit();
        });
    }

    void shutdown() override
    {
        xEventQueueWatch = nullptr;

        // The window's teardown writes the autosave file and logs while doing so.
        mainWindow = nullptr;
        juce::Logger::setCurrentLogger (nullptr);

        // Last, so that a second request while the window is torn down and its setup
        // saved waits for that to finish; and so that a display lost meanwhile does not
        // end the process in the middle of the teardown.
        quitSignalWatch = nullptr;
        displayLossWatch = nullptr;
    }

    void systemRequestedQuit() override
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    //==============================================================================
    class MainWindow  : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String name)
            : DocumentWindow (name, juce::Colour (0xff282828), DocumentWindow::allButtons, false)
        {
            // The window goes on the desktop only once it is complete. On the desktop, JUCE
            // replaces its native window at each change of title bar or resizability and
            // shows the replacement at once: an empty window would appear while the head is
            // built, and then make way for another.
            setUsingNativeTitleBar (true);

            // The head comes up at the size kept in the autosave file, which can be outside
            // the window's limits. It is brought within them before the window takes it:
            // JUCE applies the limits to the window together with the window manager's
            // frame once it knows the frame, and whether it does yet depends on timing, so
            // constraining afterwards opened a small saved size anywhere between the saved
            // height and the minimum.
            auto head = std::make_unique<HeadComponent>();
            head->setSize (juce::jlimit (minimumWidth, maximumSize, head->getWidth()),
                           juce::jlimit (minimumHeight, maximumSize, head->getHeight()));
            setContentOwned (head.release(), true);

            setResizable (true, true);
            setResizeLimits (minimumWidth, minimumHeight, maximumSize, maximumSize);
            centreWithSize (getWidth(), getHeight());
            addToDesktop();

            // Taskbars and window lists show the window's own icon: the logo, as the
            // program's menu entry has it.
            if (auto* peer = getPeer())
                peer->setIcon (juce::ImageCache::getFromMemory (BinaryData::temp_binary_data_1,
                                                                BinaryData::temp_binary_data_1Size));

            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

        /** For when the display has gone: the native window's size then reads as 0 by 0,
            and the head keeps the size the user left it at, which the autosave file keeps. */
        void keepContentSize() noexcept    { contentKeepsSize = true; }

        void resized() override
        {
            if (! contentKeepsSize)
                DocumentWindow::resized();
        }

    private:
        static constexpr int minimumWidth = 950, minimumHeight = 300, maximumSize = 10000;
        bool contentKeepsSize = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<juce::FileLogger> fileLogger;
    std::unique_ptr<MainWindow> mainWindow;

    // Without it a close request or a click's release could wait unhandled for the next
    // X event, which may never come.
    std::unique_ptr<XEventQueueWatch> xEventQueueWatch;

    // Without it, logging out or shutting down with the program open lost its setup.
    std::unique_ptr<QuitSignalWatch> quitSignalWatch;

    // Without it, a display that went first (at logout, or a server that died) lost it too.
    std::unique_ptr<DisplayLossWatch> displayLossWatch;
};

START_JUCE_APPLICATION (SwitchyardApplication)
