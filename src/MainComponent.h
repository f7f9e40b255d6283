#pragma once

#include "DeviceNames.h"
#include "IosLookAndFeel.h"
#include "Routing.h"
#include "SingleMidiOutput.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <optional>
#include <utility>
#include <vector>

class HeadComponent;

//==============================================================================
/** The device canvas and the MIDI engine in one component.

    As a view it shows a toggle button and a connection point for every MIDI input (left
    column) and output (right column), draws the routings between them and lets the user
    drag new ones. As an engine it enables inputs and opens outputs when their buttons
    are clicked, forwards every message from an enabled input to the open outputs routed
    from it, watches the device lists once a second and carries the setup across device
    changes (opening again a device that is on and lost its connection), and restores and
    saves the autosave file.

    Devices are stored and compared by name, as DeviceNames gives it; identifiers only
    ever go to JUCE.
*/
class MainComponent  : public juce::Component,
                       public juce::MidiInputCallback,
                       public juce::Button::Listener,
                       public juce::Timer
{
public:
    explicit MainComponent (HeadComponent* owner);
    ~MainComponent() override;

    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override;
    void buttonClicked (juce::Button*) override;

    /** Checks the device lists and rebuilds the canvas once they have settled; meanwhile
        opens again a device whose connection has gone, and closes an input that no
        button that is on stands for. */
    void refreshMidi();

    /** Rebuild the input or output column from a fresh device list. */
    void drawMidiInputs();
    void drawMidiOutputs();

    /** Creates a routing from input column index to output column index. A negative red
        component asks for a random colour, bright and distinct from those in use. */
    void addRouting (int inputIndex, int outputIndex, int red, int green, int blue);

    /** The autosave file: "autosave.obxmr" in the program folder. */
    static juce::File getAutosaveFile();

    /** The state document of the canvas as it is now: the head's size, the routings and
        the device buttons that are on. The markers are logged after each group. */
    std::unique_ptr<juce::XmlElement> createStateDocument (const char* afterRoutings,
                                                           const char* afterInputs,
                                                           const char* afterOutputs) const;

    /** Applies a "Config" element to the freshly drawn canvas: its routings, on-inputs
        and on-outputs, matched to the given device lists by name. */
    void restoreState (const juce::XmlElement& config,
                       const juce::Array<juce::MidiDeviceInfo>& inputs,
                       const juce::Array<juce::MidiDeviceInfo>& outputs);

    /** Whether lists this empty come from a sequencer that cannot be opened, where no
        device can be present or absent. */
    static bool sequencerIsMissing (const juce::Array<juce::MidiDeviceInfo>& inputs,
                                    const juce::Array<juce::MidiDeviceInfo>& outputs);

    /** Keeps a setup until the sequencer can be opened. A setup kept already stays: it
        is the one that held the routings, and any taken since holds none. */
    void keepSetupForSequencer (const juce::XmlElement& config);

    /** Reads the state document of a file; nothing when the file is missing, not a
        regular file or too large, or its text is not a state document (below). */
    static std::unique_ptr<juce::XmlElement> readStateDocument (const juce::File&);

    /** Writes a state document to the file, replacing it only once the whole text is on
        disk; false, with the file left as it was, when that fails. */
    static bool writeStateDocument (const juce::XmlElement&, const juce::File&);

    /** Reads a state document from text, or nothing when the text is not one that can be
        trusted: with a DTD, nested too deeply, not well-formed, or with a root other than
        "Config". */
    static std::unique_ptr<juce::XmlElement> parseStateDocument (const juce::String& text);

    static constexpr juce::int64 maxAutosaveFileSize = 8 * 1024 * 1024;
    static constexpr int maxStateDocumentDepth = 64;

    IosLookAndFeel canvasLookAndFeel;
    HeadComponent* const headComponent;

    int dragX = 0, dragY = 0;
    bool dragging = false;

    juce::OwnedArray<juce::TextButton> inputButtons;
    std::vector<juce::String> inputNames;
    std::vector<int> inputPointY, inputPointX;

    juce::OwnedArray<juce::TextButton> outputButtons;
    std::vector<juce::String> outputNames;
    std::vector<int> outputPointY, outputPointX;

    /** One line per routing row, same index: input end x and y, output end x and y,
        red, green, blue. */
    std::vector<std::vector<int>> routingLines;

    /** The open outputs, in order of opening. Changed on the message thread only under
        the routing list's forwarding lock, and read by the forwarding under that lock. */
    juce::OwnedArray<SingleMidiOutput> openOutputs;

    const int rowPitch = 70;
    int outputColumnX = 375;

    /** Used for MIDI inputs only; no audio device is ever opened. Declared after
        openOutputs so that it is destroyed first, closing the inputs before the outputs
        they feed. */
    juce::AudioDeviceManager deviceManager;

    /** The inputs this canvas has enabled, as they were when enabled. */
    std::vector<juce::MidiDeviceInfo> enabledInputs;

    /** When each input this canvas enabled was last opened, by identifier, in milliseconds
        of the clock JUCE stamps messages with. Changed on the message thread under the
        routing list's forwarding lock, and read by the forwarding under that lock. */
    std::vector<std::pair<juce::String, juce::int64>> inputOpenings;

    int stableTicks = 0;
    bool rebuildPending = false;

    /** Set while the canvas takes the height its redrawn columns need, a change that
        moves nothing in them. */
    bool followingColumns = false;

    /** Set when a resize drew the output column from a device list other than the one the
        device check compares with: the next check then rebuilds, whatever the list is by then. */
    bool outputColumnOffList = false;

    /** The rows and open outputs that stood when the running rebuild began. Until it has
        recreated the setup the forwarding keeps sending through these, and then switches
        to the new ones in one step under the forwarding lock: a device change elsewhere
        loses no message of a routing whose devices stay, and doubles none. */
    juce::OwnedArray<Routing> previousRows;
    juce::OwnedArray<SingleMidiOutput> previousOutputs;
    bool forwardingThroughPrevious = false;

    /** The setup read or held while the sequencer could not be opened, when no device can
        be present and every routing would be dropped as one for absent devices. It is
        restored by the first rebuild that finds the sequencer back, and saved meanwhile. */
    std::unique_ptr<juce::XmlElement> setupAwaitingSequencer;

    const int topMargin = 30;
    const int hitTolerance = 5;
    const int pointDiameter = 20;

    int selectedInput = 0;
    int selectedOutput = 0;

private:
    void drawColumn (const juce::Array<juce::MidiDeviceInfo>&, const juce::String& logPrefix, int buttonLeft, int pointLeft,
                     juce::OwnedArray<juce::TextButton>& buttons, std::vector<juce::String>& names,
                     std::vector<int>& pointYs, std::vector<int>& pointXs);
    static std::optional<juce::MidiDeviceInfo> findDevice (const juce::OwnedArray<juce::TextButton>& buttons, int index,
                                                           const juce::Array<juce::MidiDeviceInfo>& devices);
    void setInputEnabled (const juce::MidiDeviceInfo&, bool shouldBeEnabled);
    void noteInputOpening (const juce::String& identifier, bool opening);
    bool beganBeforeItsInputOpened (const juce::MidiInput& source, const juce::MidiMessage&) const;
    void closeVanishedInputs (const juce::Array<juce::MidiDeviceInfo>& inputs);
    void closeInputsNoButtonWants (const juce::Array<juce::MidiDeviceInfo>& inputs);
    void reconnectRestartedDevices (const juce::Array<juce::MidiDeviceInfo>& inputs,
                                    const juce::Array<juce::MidiDeviceInfo>& outputs);
    juce::Array<juce::MidiDeviceInfo> inputsSwitchedOn (const juce::Array<juce::MidiDeviceInfo>& inputs) const;
    juce::Array<juce::MidiDeviceInfo> outputsWantedBy (const SingleMidiOutput& entry, const juce::Array<juce::MidiDeviceInfo>& outputs) const;
    void openOutput (const juce::MidiDeviceInfo&, int buttonIndex);
    void closeOutput (int buttonIndex);
    bool aButtonIsHeldDown() const;
    static bool anyIsHeldDown (const juce::OwnedArray<juce::TextButton>& buttons);
    void rebuild();
    void handOverToRebuiltSetup();
    static void forward (const juce::OwnedArray<Routing>& rows, const juce::OwnedArray<SingleMidiOutput>& outputs,
                         const char* sourceName, const juce::MidiMessage& message);
    std::pair<juce::Array<juce::MidiDeviceInfo>, juce::Array<juce::MidiDeviceInfo>> scanDevicesAsDrawn (bool layOutHead);
    bool columnsShow (const juce::Array<juce::MidiDeviceInfo>& inputs, const juce::Array<juce::MidiDeviceInfo>& outputs) const;
    juce::Colour drawRoutingColour() const;
    bool hitsPoint (int x, int y, int pointX, int pointY) const noexcept;
    bool isShown (int x, int y) const;
    /** The name of the input drawn at this index and how many inputs of that name are
        drawn above it; nothing for an index outside the column. */
    std::optional<std::pair<juce::String, int>> inputOccurrence (int index) const;
    /** The index of the input drawn with this name and this many of that name above it;
        -1 when the column has no such input. */
    int inputIndexOf (const std::pair<juce::String, int>& occurrence) const;
    /** How many buttons above this one show the same device name. */
    static int sameNamedAbove (const juce::OwnedArray<juce::TextButton>& buttons, int index);
    void sizeToColumns();
    /** Tall enough for the longer column; the head's viewport scrolls the rest. */
    int columnsHeight() const noexcept;
    int centreOf (int edge) const noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
