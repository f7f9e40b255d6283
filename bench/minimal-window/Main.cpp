// The start-up reference: the least a JUCE program built like Switchyard does before its
// window shows, a DocumentWindow holding an empty component, same size and flags.

#include <juce_gui_basics/juce_gui_basics.h>

class MinimalWindowApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "Minimal Window"; }
    const juce::String getApplicationVersion() override    { return "1.0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        mainWindow.reset (new MainWindow (getApplicationName()));
    }

    void shutdown() override
    {
        mainWindow = nullptr;
    }

    class MainWindow  : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String name)
            : DocumentWindow (name, juce::Colour (0xff282828), DocumentWindow::allButtons, false)
        {
            setUsingNativeTitleBar (true);
            auto* content = new juce::Component();
            content->setSize (950, 600);   // the size the benchmark's autosave file gives the program
            setContentOwned (content, true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            addToDesktop();
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (MinimalWindowApplication)
