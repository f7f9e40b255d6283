// Fuzzes the reading and restoring of the autosave file with real devices present, so
// that routings, on-inputs and open outputs are actually created from the input, and
// checks that what the program would write back reads back the same.
//
// One head component lives for the whole run (its timer stopped); every input goes
// through the file path the constructor uses, is restored onto the canvas, written out
// as at shutdown, and then the canvas is cleared again.

#include "HeadComponent.h"

#include <cstdlib>

namespace
{
    /** Drops every log line: the file logger would reopen its file for each one. */
    struct SilentLogger  : public juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    struct Fixture
    {
        Fixture()
        {
            home = juce::File::createTempFile ("fuzz-home");
            home.createDirectory();
            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            juce::Logger::setCurrentLogger (&logger);

            // The application's logger would have made the program folder.
            file = MainComponent::getAutosaveFile();
            file.getParentDirectory().createDirectory();

            head = std::make_unique<HeadComponent>();
            head->mainComponent.stopTimer();
            inputs = DeviceNames::inputs();
            outputs = DeviceNames::outputs();
        }

        void clear()
        {
            auto& canvas = head->mainComponent;
            head->routingsComponent.takeAllRoutings();
            canvas.routingLines.clear();
            canvas.openOutputs.clear();

            for (auto* button : canvas.inputButtons)
                button->setToggleState (false, juce::dontSendNotification);

            for (auto* button : canvas.outputButtons)
                button->setToggleState (false, juce::dontSendNotification);

            for (const auto& device : inputs)
            {
                if (canvas.deviceManager.isMidiInputDeviceEnabled (device.identifier))
                    canvas.deviceManager.setMidiInputDeviceEnabled (device.identifier, false);

                canvas.deviceManager.removeMidiInputDeviceCallback (device.identifier, &canvas);
            }

            head->setSize (950, 400);
        }

        juce::ScopedJuceInitialiser_GUI juce;
        SilentLogger logger;
        juce::File home, file;
        std::unique_ptr<HeadComponent> head;
        juce::Array<juce::MidiDeviceInfo> inputs, outputs;
        int runs = 0;
    };

    void check (bool condition)
    {
        if (! condition)
            __builtin_trap();
    }

    bool isPresent (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
    {
        for (const auto& device : devices)
            if (device.name == name)
                return true;

        return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Kept for the whole run: tearing JUCE down at exit is not what is tested here.
    static auto* fixture = new Fixture();
    auto& f = *fixture;
    auto& canvas = f.head->mainComponent;

    f.file.replaceWithData (data, size);
    auto config = MainComponent::readStateDocument (f.file);

    if (config != nullptr)
    {
        check (config->getTagName().equalsIgnoreCase ("Config"));
        f.head->setSize (config->getIntAttribute ("width"), config->getIntAttribute ("height"));
        canvas.restoreState (*config, f.inputs, f.outputs);
    }

    // What was restored is consistent: one line per row, every row between present
    // devices and no pair twice, every open output a present device.
    const auto& rows = f.head->routingsComponent.routings;
    check ((size_t) rows.size() == canvas.routingLines.size());

    for (int i = 0; i < rows.size(); ++i)
    {
        check (isPresent (f.inputs, rows[i]->inputName) && isPresent (f.outputs, rows[i]->outputName));

        for (int j = 0; j < i; ++j)
            check (rows[i]->inputName != rows[j]->inputName || rows[i]->outputName != rows[j]->outputName);
    }

    for (auto* entry : canvas.openOutputs)
        check (entry->output != nullptr && isPresent (f.outputs, entry->output->getName()));

    // Written as at shutdown, the state reads back to the same document.
    const auto written = canvas.createStateDocument ("func1302", "func1303", "func1304");
    const auto text = written->toString();
    const auto reread = MainComponent::parseStateDocument (text);
    check (reread != nullptr && reread->isEquivalentTo (written.get(), false));

    f.clear();

    // Lets the repaints and other messages the restore posted run now and then.
    if (++f.runs % 64 == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    return 0;
}
