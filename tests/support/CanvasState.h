#pragma once

#include "HeadComponent.h"
#include "TestSupport.h"
#include "ViewChecks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace testing_support
{

//==============================================================================
/** What a user can see of the canvas's state: the head's size, the routing rows, the
    device buttons that are on, the inputs the device manager has enabled and the open
    outputs with the button index each was opened for. */
struct CanvasState
{
    struct Row
    {
        juce::String input, output;
        int red = 0, green = 0, blue = 0;

        bool operator== (const Row& other) const
        {
            return input == other.input && output == other.output
                && red == other.red && green == other.green && blue == other.blue;
        }
    };

    struct OpenOutput
    {
        juce::String name;
        int index = 0;

        bool operator== (const OpenOutput& other) const   { return name == other.name && index == other.index; }
    };

    int width = 0, height = 0;
    std::vector<Row> rows;
    juce::StringArray onInputs, onOutputs, enabledInputs;
    std::vector<OpenOutput> openOutputs;

    static CanvasState of (HeadComponent& head)
    {
        CanvasState state;
        auto& canvas = head.mainComponent;
        state.width = head.getWidth();
        state.height = head.getHeight();

        for (auto* row : head.routingsComponent.routings)
            state.rows.push_back ({ row->inputName, row->outputName, row->red, row->green, row->blue });

        for (auto* button : canvas.inputButtons)
            if (button->getToggleState())
                state.onInputs.add (button->getButtonText());

        for (auto* button : canvas.outputButtons)
            if (button->getToggleState())
                state.onOutputs.add (button->getButtonText());

        for (const auto& device : DeviceNames::inputs())
            if (canvas.deviceManager.isMidiInputDeviceEnabled (device.identifier))
                state.enabledInputs.add (device.name);

        for (auto* entry : canvas.openOutputs)
            state.openOutputs.push_back ({ entry->output != nullptr ? DeviceNames::of (entry->output->getName()) : juce::String ("<none>"),
                                           entry->index });

        return state;
    }
};

inline std::ostream& operator<< (std::ostream& os, const CanvasState::Row& row)
{
    return os << "{" << row.input << " -> " << row.output << " " << row.red << "," << row.green << "," << row.blue << "}";
}

inline std::ostream& operator<< (std::ostream& os, const CanvasState::OpenOutput& entry)
{
    return os << "{" << entry.name << " #" << entry.index << "}";
}

inline std::ostream& operator<< (std::ostream& os, const juce::String& text)
{
    return os << text.toStdString();
}

//==============================================================================
/** The exact bytes of a file, or of text to be written to one. */
inline std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return data.getSize() == 0 ? std::string()
                               : std::string (static_cast<const char*> (data.getData()), data.getSize());
}

inline bool writeBytes (const juce::File& file, const std::string& bytes)
{
    file.getParentDirectory().createDirectory();
    return file.replaceWithData (bytes.data(), bytes.size());
}

/** The XML declaration and empty line that start every file the program writes. */
inline std::string xmlHeader()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";
}

} // namespace testing_support
