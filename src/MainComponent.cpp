#include "MainComponent.h"
#include "HeadComponent.h"
#include "JuceSequencerClient.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace
{
    void log (const juce::String& text)
    {
        juce::Logger::writeToLog (DeviceNames::asLogged (text));
    }

    juce::String buttonTextAt (const juce::OwnedArray<juce::TextButton>& buttons, int index)
    {
        return juce::isPositiveAndBelow (index, buttons.size()) ? buttons.getUnchecked (index)->getButtonText()
                                                                : juce::String();
    }

    /** True while a thread of this process carries the name of JUCE's ALSA input thread. */
    bool midiInputThreadExists()
    {
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == "JUCE MIDI Input")
                return true;

        return false;
    }

    template <typename Condition>
    void waitWhile (Condition condition)
    {
        for (int waited = 0; waited < 1000 && condition(); ++waited)
            juce::Thread::sleep (1);
    }

    /** JUCE's ALSA back end stops its one input thread when the last input is disabled,
        and only asks it to stop: the thread ends at its next poll timeout (100 ms). An
        input enabled before then finds the thread still there, so JUCE does not start
        it again, and the thread then ends anyway: nothing arrives from any input until
        all are disabled and enabled again. So the first input is enabled only once a
        stopping thread has gone, and enabling it returns only once the thread it started
        carries its name: the thread names itself a moment after it starts, and a quick
        click off and on again could not tell it from the others before. Both waits are
        a moment, with a bound. */
    void enableMidiInput (juce::AudioDeviceManager& deviceManager, const juce::String& identifier,
                          const std::vector<juce::MidiDeviceInfo>& enabledInputs)
    {
        // Inputs whose device has vanished count too: until they are closed, JUCE's
        // thread runs for them.
        const auto startsThread = std::none_of (enabledInputs.begin(), enabledInputs.end(), [&] (const juce::MidiDeviceInfo& d)
        {
            return deviceManager.isMidiInputDeviceEnabled (d.identifier);
        });

        if (startsThread)
            waitWhile ([] { return midiInputThreadExists(); });

        // The device manager opens the input through JUCE's scan for its identifier, which
        // can miss a device while other clients come and go (see DeviceNames), and then
        // leaves it disabled; a device that has gone fails every attempt.
        for (int attempt = 0; attempt < DeviceNames::openAttempts && ! deviceManager.isMidiInputDeviceEnabled (identifier); ++attempt)
            deviceManager.setMidiInputDeviceEnabled (identifier, true);

        if (startsThread && deviceManager.isMidiInputDeviceEnabled (identifier))
            waitWhile ([] { return ! midiInputThreadExists(); });
    }

    /** The clock JUCE stamps incoming messages with, in whole milliseconds; its millisecond
        counter is this, cut to 32 bits. */
    juce::int64 monotonicMilliseconds() noexcept
    {
        return juce::Time::getHighResolutionTicks() / 1000;
    }

    /** JUCE runs its ALSA input thread at normal priority, where any busy program can hold
        it up for whole scheduler slices while notes queue in front of it. Like other audio
        software, the router asks real-time scheduling for the calling thread, once, within
        what the system grants (root, or a user whose rtprio limit allows it, as Debian's
        audio group has); where nothing is granted the thread stays as it was. */
    void raiseMidiThreadPriority() noexcept
    {
        static thread_local bool tried = false;

        if (std::exchange (tried, true))
            return;

        constexpr int wanted = 50;
        auto priority = wanted;
        rlimit limit {};

        if (::geteuid() != 0 && ::getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            priority = (int) std::min<rlim_t> (limit.rlim_cur, (rlim_t) wanted);

        if (priority < 1)
            return;

        sched_param param {};
        param.sched_priority = priority;
        ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);
    }
}

//==============================================================================
MainComponent::MainComponent (HeadComponent* owner)
    : headComponent (owner)
{
    log ("Initializing main");
    log ("func1001");

    setLookAndFeel (&canvasLookAndFeel);
    canvasLookAndFeel.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff464646));
    canvasLookAndFeel.setColour (juce::TextButton::buttonOnColourId, juce::Colours::lightgreen);
    canvasLookAndFeel.setColour (juce::TextButton::textColourOnId, juce::Colour (0xff282828));
    canvasLookAndFeel.setColour (juce::ScrollBar::thumbColourId, juce::Colours::lightgreen);

    log ("func1002");
    drawMidiInputs();
    drawMidiOutputs();

    sizeToColumns();

    log ("func1201");
    const auto file = getAutosaveFile();

    log ("func1202");
    int width = 950, height = 400;

    if (auto config = readStateDocument (file))
    {
        width = config->getIntAttribute ("width");
        height = config->getIntAttribute ("height");

        // Scanned after the parse, which can take a while for a large file, so that the
        // inputs enabled and outputs opened by name are the devices there now. The head
        // is laid out later, by its setSize below; the output column it redraws then
        // takes the outputs opened here along to their buttons.
        const auto [inputs, outputs] = scanDevicesAsDrawn (false);

        if (sequencerIsMissing (inputs, outputs))
            keepSetupForSequencer (*config);
        else
            restoreState (*config, inputs, outputs);
    }

    log ("func1203");
    headComponent->setSize (width, height);

    startTimer (1000);
    log ("Finished initializing main");
}

MainComponent::~MainComponent()
{
    log ("func1301");

    if (auto state = createStateDocument ("func1302", "func1303", "func1304"))
    {
        // Without a sequencer no device was there to take the setup: it is saved as it was.
        if (setupAwaitingSequencer != nullptr)
            for (const auto* tag : { "Routing", "Input", "Output" })
                for (const auto* record : setupAwaitingSequencer->getChildIterator())
                    if (record->getTagName().equalsIgnoreCase (tag))
                        state->addChildElement (new juce::XmlElement (*record));

        writeStateDocument (*state, getAutosaveFile());
    }

    // JUCE's device manager destroys its MIDI callback handler and lock before the inputs
    // that use them, so a message arriving meanwhile would be delivered into freed memory.
    // Close the inputs first; closing one waits for a callback under way. The manager's
    // state lists every enabled input, also those whose device has vanished (whose last
    // messages may still be queued).
    if (auto midiState = deviceManager.createStateXml())
        for (auto* input : midiState->getChildWithTagNameIterator ("MIDIINPUT"))
            deviceManager.setMidiInputDeviceEnabled (input->getStringAttribute ("identifier"), false);

    setLookAndFeel (nullptr);
}

//==============================================================================
void MainComponent::drawColumn (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& logPrefix,
                                int buttonLeft, int pointLeft, juce::OwnedArray<juce::TextButton>& buttons,
                                std::vector<juce::String>& names, std::vector<int>& pointYs, std::vector<int>& pointXs)
{
    buttons.clear();
    names.clear();
    pointYs.clear();
    pointXs.clear();

    for (int i = 0; i < devices.size(); ++i)
    {
        const auto& name = devices.getReference (i).name;
        log (logPrefix + name);

        auto* button = buttons.add (std::make_unique<juce::TextButton> (juce::String()));
        names.push_back (name);
        button->setButtonText (name);
        button->setClickingTogglesState (true);

        // A press on the canvas would hand the keyboard focus to the first device button,
        // which nothing shows, and the return key would then switch that device.
        button->setWantsKeyboardFocus (false);
        addAndMakeVisible (button);
        button->setBounds (buttonLeft, topMargin + rowPitch * i, 150, 30);
        button->addListener (this);

        pointYs.push_back (topMargin + rowPitch * i + 5);
        pointXs.push_back (pointLeft);
    }
}

void MainComponent::drawMidiInputs()
{
    drawColumn (DeviceNames::inputs(), "In ", 20, 175,
                inputButtons, inputNames, inputPointY, inputPointX);
    repaint();
}

void MainComponent::drawMidiOutputs()
{
    const auto devices = DeviceNames::outputs();
    drawColumn (devices, "Out ", outputColumnX + 25, outputColumnX,
                outputButtons, outputNames, outputPointY, outputPointX);

    // A device that came or went before an open output's device moves its button: the
    // entry follows it, so that a click on that button finds the entry it opened. An
    // entry whose device is not drawn has no button until the refresh closes it.
    for (auto* entry : openOutputs)
    {
        const auto drawnAt = std::find_if (devices.begin(), devices.end(), [entry] (const juce::MidiDeviceInfo& d)
        {
            return d.identifier == entry->identifier && d.name == entry->name;
        });

        entry->index = drawnAt != devices.end() ? (int) (drawnAt - devices.begin()) : -1;
    }

    // A button shows on exactly when an output of its device's name is open.
    for (auto* button : outputButtons)
        for (auto* entry : openOutputs)
            if (entry->output != nullptr && button->getButtonText() == entry->name)
                button->setToggleState (true, juce::dontSendNotification);

    repaint();
}

void MainComponent::resized()
{
    outputColumnX = getWidth() - 200;

    for (auto& line : routingLines)
        line[2] = centreOf (outputColumnX);

    if (followingColumns)
        return;

    // A redraw would delete a button held down under the click the user is making (the
    // window manager can resize the window meanwhile): the column then only moves to its
    // new place, and the device check sees any change in the list as it always does.
    if (anyIsHeldDown (outputButtons))
    {
        for (int i = 0; i < outputButtons.size(); ++i)
        {
            outputButtons.getUnchecked (i)->setTopLeftPosition (outputColumnX + 25, outputButtons.getUnchecked (i)->getY());
            outputPointX[(size_t) i] = outputColumnX;
        }

        repaint();
    }
    else
    {
        // Redrawing the column reads the device list afresh. A change found here must still
        // reach the device-list check, or the routings and open outputs would never follow
        // it; and should the list be back as it was by the check, the column drawn from the
        // other one must still be drawn again.
        const auto namesBefore = outputNames;
        drawMidiOutputs();
        outputColumnOffList = outputNames != namesBefore;
        outputNames = namesBefore;
    }

    // A device that came or went meanwhile makes the redrawn column longer or shorter
    // than the one the height was set for; the canvas follows it at once, without
    // drawing (and logging) the column a second time.
    if (getHeight() != columnsHeight())
    {
        const juce::ScopedValueSetter<bool> following (followingColumns, true);
        setSize (getWidth(), columnsHeight());
    }
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff282828));

    g.setColour (juce::Colours::white);

    const auto diameter = (float) pointDiameter;

    for (size_t i = 0; i < inputPointX.size(); ++i)
        g.drawEllipse ((float) inputPointX[i], (float) inputPointY[i], diameter, diameter, 2.0f);

    for (size_t i = 0; i < outputPointX.size(); ++i)
        g.drawEllipse ((float) outputPointX[i], (float) outputPointY[i], diameter, diameter, 2.0f);

    for (const auto& line : routingLines)
    {
        g.setColour (juce::Colour ((juce::uint8) line[4], (juce::uint8) line[5], (juce::uint8) line[6]));
        g.drawLine ((float) line[0], (float) line[1], (float) line[2], (float) line[3], 3.0f);
    }
}

//==============================================================================
void MainComponent::buttonClicked (juce::Button* button)
{
    // While several sequencer clients come and go, even two agreeing scans can lack the
    // clicked device, and the click would do nothing; only a device missing from every
    // fresh list is taken for gone.
    const auto lookUp = [] (const juce::OwnedArray<juce::TextButton>& buttons, int index,
                            juce::Array<juce::MidiDeviceInfo> (*scan)())
    {
        for (int attempt = 0; attempt < DeviceNames::openAttempts; ++attempt)
            if (auto device = findDevice (buttons, index, scan()))
                return device;

        return std::optional<juce::MidiDeviceInfo>();
    };

    for (int i = 0; i < inputButtons.size(); ++i)
        if (inputButtons.getUnchecked (i) == button)
            if (const auto device = lookUp (inputButtons, i, &DeviceNames::inputs))
                setInputEnabled (*device, button->getToggleState());

    for (int i = 0; i < outputButtons.size(); ++i)
    {
        if (outputButtons.getUnchecked (i) != button)
            continue;

        if (! button->getToggleState())
            closeOutput (i);
        else if (const auto device = lookUp (outputButtons, i, &DeviceNames::outputs))
            openOutput (*device, i);
    }
}

std::optional<juce::MidiDeviceInfo> MainComponent::findDevice (const juce::OwnedArray<juce::TextButton>& buttons, int index,
                                                               const juce::Array<juce::MidiDeviceInfo>& devices)
{
    // Until the refresh has redrawn the column, devices that came or went before a button
    // move it away from its index in a fresh list. The button stands for the device of its
    // name (the k-th of that name when several share it); with none, a click touches nothing.
    const auto& name = buttons.getUnchecked (index)->getButtonText();
    auto sameNamedBefore = sameNamedAbove (buttons, index);

    for (const auto& device : devices)
        if (device.name == name && sameNamedBefore-- == 0)
            return device;

    return std::nullopt;
}

void MainComponent::setInputEnabled (const juce::MidiDeviceInfo& device, bool shouldBeEnabled)
{
    if (device.identifier.isEmpty())
        return;   // an empty identifier would register us for every enabled input

    const auto isThisDevice = [&device] (const juce::MidiDeviceInfo& d) { return d.identifier == device.identifier; };

    // Registering again (the restore of a rebuild does, for every input left on) would
    // lose the messages that arrive between JUCE's removal and re-adding of the callback.
    if (shouldBeEnabled && deviceManager.isMidiInputDeviceEnabled (device.identifier)
         && std::any_of (enabledInputs.begin(), enabledInputs.end(),
                         [&device] (const juce::MidiDeviceInfo& d) { return d == device; }))
        return;

    enabledInputs.erase (std::remove_if (enabledInputs.begin(), enabledInputs.end(), isThisDevice), enabledInputs.end());

    if (shouldBeEnabled)
    {
        if (! deviceManager.isMidiInputDeviceEnabled (device.identifier))
        {
            noteInputOpening (device.identifier, true);
            enableMidiInput (deviceManager, device.identifier, enabledInputs);

            // JUCE's sequencer client lives while a port of it is open, so an open input
            // is when its pool can be enlarged for good.
            const JuceSequencerClient client;
            client.enlargeInputPool();

            // A device port that refuses the connection would pass nothing: it counts as
            // one that could not be opened, so that a connection lost later can be told.
            if (deviceManager.isMidiInputDeviceEnabled (device.identifier)
                 && client.inputConnection (device.identifier) == JuceSequencerClient::Connection::notConnected)
                deviceManager.setMidiInputDeviceEnabled (device.identifier, false);
        }

        deviceManager.addMidiInputDeviceCallback (device.identifier, this);

        if (deviceManager.isMidiInputDeviceEnabled (device.identifier))
            enabledInputs.push_back (device);
    }
    else
    {
        if (deviceManager.isMidiInputDeviceEnabled (device.identifier))
            deviceManager.setMidiInputDeviceEnabled (device.identifier, false);

        deviceManager.removeMidiInputDeviceCallback (device.identifier, this);
        noteInputOpening (device.identifier, false);
    }
}

void MainComponent::noteInputOpening (const juce::String& identifier, bool opening)
{
    const juce::ScopedLock sl (headComponent->routingsComponent.forwardingLock);
    inputOpenings.erase (std::remove_if (inputOpenings.begin(), inputOpenings.end(),
                                         [&identifier] (const auto& entry) { return entry.first == identifier; }),
                         inputOpenings.end());

    // Taken before the port is made: every event the new port brings comes after it.
    if (opening)
        inputOpenings.emplace_back (identifier, monotonicMilliseconds());
}

bool MainComponent::beganBeforeItsInputOpened (const juce::MidiInput& source, const juce::MidiMessage& message) const
{
    // JUCE reads every input through one reader, which keeps a system-exclusive message it
    // has begun while the input is switched off and on, or opened again after its device
    // restarted. The end that the new port brings then completes the beginning the old one
    // did, and the two halves would be sent as one message no one sent. JUCE stamps the
    // message with the moment its first byte came, so such a message began before its
    // input was last opened. The stamp is on JUCE's 32-bit millisecond counter, which
    // wraps: the message's age on it is exact, and gives the moment on the full clock.
    const auto identifier = source.getIdentifier();

    for (const auto& [opened, openedAt] : inputOpenings)
    {
        if (opened != identifier)
            continue;

        const auto now = monotonicMilliseconds();
        const auto stamp = (juce::uint32) std::llround (message.getTimeStamp() * 1000.0);
        const auto age = (juce::uint32) ((juce::uint32) now - stamp);
        return now - (juce::int64) age < openedAt;
    }

    return false;
}

void MainComponent::closeVanishedInputs (const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    // An enabled input whose device has gone keeps a dead connection in the device
    // manager; left there, the same device plugged back under the same identifier would
    // count as enabled and never be connected again.
    for (const auto& device : std::vector<juce::MidiDeviceInfo> (enabledInputs))
    {
        const auto stillThere = std::any_of (inputs.begin(), inputs.end(), [&device] (const juce::MidiDeviceInfo& d)
        {
            return d.identifier == device.identifier && d.name == device.name;
        });

        if (! stillThere)
            setInputEnabled (device, false);
    }
}

void MainComponent::reconnectRestartedDevices (const juce::Array<juce::MidiDeviceInfo>& inputs,
                                               const juce::Array<juce::MidiDeviceInfo>& outputs)
{
    // JUCE connects a port with its device once, when it opens it, and the kernel removes
    // the connection when the device's client ends. A device program that restarts, or
    // makes its ports anew, between two checks leaves the lists as they were and nothing
    // connected: such a device is opened again, and keeps its routings and its button.
    if (enabledInputs.empty() && openOutputs.isEmpty())
        return;

    // While the columns show the lists, an input is open only for a device whose button
    // is on. An entry can outlive what its button stands for: a device that came back under
    // another client number while a rebuild was pending is opened anew by the rebuild and
    // its old entry stays, and a click that switches it off closes only the new one. Such
    // an entry must never be reconnected to a device whose button is off.
    const auto wantedInputs = rebuildPending ? inputs : inputsSwitchedOn (inputs);

    // Each lost device as it was opened, and the identifier to open it again under.
    std::vector<std::pair<juce::MidiDeviceInfo, juce::String>> lostInputs;
    std::vector<std::pair<SingleMidiOutput*, juce::String>> lostOutputs;

    {
        // Asked before any device is reopened: closing the last one ends JUCE's client.
        const JuceSequencerClient client;

        // A device listed as it was opened is lost when its connection has gone. It can
        // also come back under another client number, when a short-lived client took its
        // old one meanwhile (any program that looks at the sequencer makes one): then its
        // name is listed with an identifier that nothing here has open, and the one that
        // was open has gone, and the first such device of the name takes its place. That
        // only while the columns show the lists as they stand; a pending rebuild opens the
        // devices anew by name. Empty when the device is not lost.
        const auto identifierToReopen = [this] (const juce::MidiDeviceInfo& opened, bool connected,
                                                const juce::Array<juce::MidiDeviceInfo>& listed, juce::StringArray& inUse)
        {
            if (listed.contains (opened))
                return connected ? juce::String() : opened.identifier;

            if (rebuildPending)
                return juce::String();

            for (const auto& device : listed)
            {
                if (device.name == opened.name && ! inUse.contains (device.identifier))
                {
                    inUse.add (device.identifier);
                    return device.identifier;
                }
            }

            return juce::String();
        };

        juce::StringArray inputsInUse, outputsInUse;

        for (const auto& device : enabledInputs)
            inputsInUse.add (device.identifier);

        for (const auto* entry : openOutputs)
            outputsInUse.add (entry->identifier);

        const auto lost = JuceSequencerClient::Connection::notConnected;

        for (const auto& device : enabledInputs)
            if (const auto identifier = identifierToReopen (device, client.inputConnection (device.identifier) != lost,
                                                            wantedInputs, inputsInUse);
                identifier.isNotEmpty())
                lostInputs.emplace_back (device, identifier);

        for (auto* entry : openOutputs)
            if (const auto identifier = identifierToReopen ({ entry->name, entry->identifier },
                                                            client.outputConnection (entry->identifier) != lost,
                                                            rebuildPending ? outputs : outputsWantedBy (*entry, outputs),
                                                            outputsInUse);
                identifier.isNotEmpty())
                lostOutputs.emplace_back (entry, identifier);
    }

    for (const auto& [device, identifier] : lostInputs)
    {
        const juce::MidiDeviceInfo listed (device.name, identifier);
        setInputEnabled (device, false);
        setInputEnabled (listed, true);

        const auto reconnected = std::find (enabledInputs.begin(), enabledInputs.end(), listed) != enabledInputs.end();
        log ((reconnected ? "Reconnected in " : "Could not reconnect in ") + device.name);
    }

    for (const auto& [entry, identifier] : lostOutputs)
    {
        // Opened before the lock is taken, and the old one closed after it, as for a click;
        // one that cannot be connected again is closed like one that could not be opened.
        auto fresh = std::make_unique<SingleMidiOutput> (identifier, entry->index);
        const auto reconnected = fresh->output != nullptr;
        std::unique_ptr<SingleMidiOutput> closed;

        {
            const juce::ScopedLock sl (headComponent->routingsComponent.forwardingLock);
            const auto index = openOutputs.indexOf (entry);
            closed.reset (openOutputs.removeAndReturn (index));

            if (reconnected)
                openOutputs.insert (index, fresh.release());
        }

        log ((reconnected ? "Reconnected out " : "Could not reconnect out ") + closed->name);
    }
}

void MainComponent::closeInputsNoButtonWants (const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    // An input left open for no button that is on: an entry whose device has gone and that
    // nothing took the place of, or one whose button is off. A pending rebuild opens the
    // inputs anew by name.
    if (rebuildPending)
        return;

    const auto wantedInputs = inputsSwitchedOn (inputs);

    for (const auto& device : std::vector<juce::MidiDeviceInfo> (enabledInputs))
        if (! wantedInputs.contains (device))
            setInputEnabled (device, false);
}

juce::Array<juce::MidiDeviceInfo> MainComponent::outputsWantedBy (const SingleMidiOutput& entry,
                                                                  const juce::Array<juce::MidiDeviceInfo>& outputs) const
{
    // An output's button stands for one device of its name, as an input's does: a twin of
    // the same name that the user left off is never opened in its place. An output kept
    // open with no button of its own may take any device of its name.
    if (! juce::isPositiveAndBelow (entry.index, outputButtons.size())
         || outputButtons.getUnchecked (entry.index)->getButtonText() != entry.name)
        return outputs;

    juce::Array<juce::MidiDeviceInfo> wanted;

    if (const auto device = findDevice (outputButtons, entry.index, outputs))
        wanted.add (*device);

    return wanted;
}

juce::Array<juce::MidiDeviceInfo> MainComponent::inputsSwitchedOn (const juce::Array<juce::MidiDeviceInfo>& inputs) const
{
    // Each button that is on stands for the device a click on it would switch.
    juce::Array<juce::MidiDeviceInfo> switchedOn;

    for (int i = 0; i < inputButtons.size(); ++i)
        if (inputButtons.getUnchecked (i)->getToggleState())
            if (const auto device = findDevice (inputButtons, i, inputs))
                switchedOn.add (*device);

    return switchedOn;
}

void MainComponent::openOutput (const juce::MidiDeviceInfo& device, int buttonIndex)
{
    // The device is opened before the lock is taken: opening takes JUCE's MIDI locks,
    // which the MIDI thread holds while it waits for ours.
    auto entry = std::make_unique<SingleMidiOutput> (device.identifier, buttonIndex);

    // An output that could not be opened is not kept: every entry has a device.
    if (entry->output == nullptr)
        return;

    const juce::ScopedLock sl (headComponent->routingsComponent.forwardingLock);
    openOutputs.add (std::move (entry));
}

void MainComponent::closeOutput (int buttonIndex)
{
    std::unique_ptr<SingleMidiOutput> closed;

    {
        const juce::ScopedLock sl (headComponent->routingsComponent.forwardingLock);

        // The entry opened for this button, or else the first one of its name whose device
        // the column no longer shows (it came back under another identifier): never one
        // that another button stands for, as a same-named device's does.
        const auto name = outputButtons[buttonIndex]->getButtonText();
        const auto isNamed = [&name] (const SingleMidiOutput* entry) { return entry->output != nullptr && entry->name == name; };
        auto* entry = std::find_if (openOutputs.begin(), openOutputs.end(), [&] (const SingleMidiOutput* e) { return e->index == buttonIndex && isNamed (e); });

        if (entry == openOutputs.end())
            entry = std::find_if (openOutputs.begin(), openOutputs.end(),
                                  [&] (const SingleMidiOutput* e) { return e->index < 0 && isNamed (e); });

        if (entry != openOutputs.end())
            closed.reset (openOutputs.removeAndReturn ((int) (entry - openOutputs.begin())));
    }

    // Closed here, outside the lock, for the same reason as in openOutput.
    closed.reset();
}

//==============================================================================
void MainComponent::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    // MIDI thread. Holds JUCE's MIDI callback locks; takes the forwarding lock, which the
    // message thread holds only for moments. Touches no component and allocates nothing.
    raiseMidiThreadPriority();

    auto& list = headComponent->routingsComponent;
    const auto juceName = source->getName();
    DeviceNames::Buffer buffer;
    const auto* const sourceName = DeviceNames::utf8Of (juceName, buffer);

    const juce::ScopedLock sl (list.forwardingLock);

    if (message.isSysEx() && beganBeforeItsInputOpened (*source, message))
        return;

    if (forwardingThroughPrevious)
        forward (previousRows, previousOutputs, sourceName, message);
    else
        forward (list.routings, openOutputs, sourceName, message);
}

void MainComponent::forward (const juce::OwnedArray<Routing>& rows, const juce::OwnedArray<SingleMidiOutput>& outputs,
                             const char* sourceName, const juce::MidiMessage& message)
{
    const auto sourceHash = DeviceNames::hashOf (sourceName);

    for (auto* row : rows)
    {
        if (row->inputNameHash != sourceHash || std::strcmp (row->inputName.toRawUTF8(), sourceName) != 0)
            continue;

        for (auto* entry : outputs)
        {
            if (entry->output != nullptr && entry->nameHash == row->outputNameHash && entry->name == row->outputName)
            {
                entry->output->sendMessageNow (message);
                row->activityCounter.store (2, std::memory_order_relaxed);
            }
        }
    }
}

//==============================================================================
void MainComponent::sizeToColumns()
{
    setSize (600, columnsHeight());
}

int MainComponent::columnsHeight() const noexcept
{
    return juce::jmax (inputButtons.size(), outputButtons.size()) * rowPitch + 20;
}

int MainComponent::centreOf (int edge) const noexcept
{
    return (int) (edge + pointDiameter * 0.5);
}

void MainComponent::addRouting (int inputIndex, int outputIndex, int red, int green, int blue)
{
    log ("func1501");
    selectedInput = inputIndex;
    selectedOutput = outputIndex;

    auto& list = headComponent->routingsComponent;

    // Routings are told apart by device name: the names of the buttons at these places,
    // between which the routing's line is drawn. (A fresh device list could already hold
    // another device at that index, until the refresh has redrawn the columns.)
    const auto inputName = buttonTextAt (inputButtons, inputIndex);
    const auto outputName = buttonTextAt (outputButtons, outputIndex);

    bool refused = std::any_of (list.routings.begin(), list.routings.end(), [&] (const Routing* row)
    {
        return row->inputName == inputName && row->outputName == outputName;
    });

    log ("func1502");

    // The routing line is built from the connection points, so both indices must lie in
    // the columns as drawn; a request outside them is refused like a duplicate.
    refused = refused
           || ! juce::isPositiveAndBelow (inputIndex, (int) inputPointX.size())
           || ! juce::isPositiveAndBelow (outputIndex, (int) outputPointX.size());

    if (! refused)
    {
        std::vector<int> line { centreOf (inputPointX[(size_t) selectedInput]),
                                centreOf (inputPointY[(size_t) selectedInput]),
                                centreOf (outputPointX[(size_t) selectedOutput]),
                                centreOf (outputPointY[(size_t) selectedOutput]) };

        if (red < 0)
        {
            const auto colour = drawRoutingColour();
            red = colour.getRed();
            green = colour.getGreen();
            blue = colour.getBlue();
        }

        line.insert (line.end(), { red, green, blue });
        routingLines.push_back (line);

        list.appendRouting (std::make_unique<Routing> (inputName, outputName, red, green, blue));

        auto* row = list.routings.getLast();
        list.addAndMakeVisible (row);
        row->setBounds (RoutingsComponent::rowBounds (list.routings.size() - 1));
        row->deleteButton.addListener (&list);

        log ("Making visible");
        headComponent->resized();
        log ("Routing visible");
    }

    log ("func1503");
}

juce::Colour MainComponent::drawRoutingColour() const
{
    const auto& rows = headComponent->routingsComponent.routings;
    const auto n = rows.size();
    auto& random = juce::Random::getSystemRandom();

    for (;;)
    {
        const auto r = random.nextInt (256);
        const auto g = random.nextInt (256);
        const auto b = random.nextInt (256);
        auto brightness = r + g + b;

        if (n > 0)
        {
            const auto threshold = 200 / n;

            for (auto* row : rows)
            {
                // In double: a saved component can be any int, and the squares of its
                // differences overflow an int (a negative sum made every draw too close).
                // The distance truncated is below the whole threshold exactly when the
                // distance itself is.
                const auto dr = (double) r - row->red, dg = (double) g - row->green, db = (double) b - row->blue;

                if (std::sqrt (dr * dr + dg * dg + db * db) < threshold)
                {
                    brightness = 0;
                    break;
                }
            }
        }

        if (brightness >= 400)
            return juce::Colour ((juce::uint8) r, (juce::uint8) g, (juce::uint8) b);
    }
}

//==============================================================================
bool MainComponent::hitsPoint (int x, int y, int pointX, int pointY) const noexcept
{
    return pointX - hitTolerance < x && x < pointX + pointDiameter + hitTolerance
        && pointY - hitTolerance < y && y < pointY + pointDiameter + hitTolerance;
}

bool MainComponent::isShown (int x, int y) const
{
    // JUCE goes on sending a drag to the canvas wherever the mouse goes: over the header,
    // or past the window's edge, it points at a part of the canvas that is scrolled out of
    // sight, and a device there is not one the user can have aimed at.
    return headComponent->mainViewport.getViewArea().contains (x, y);
}

std::optional<std::pair<juce::String, int>> MainComponent::inputOccurrence (int index) const
{
    if (! juce::isPositiveAndBelow (index, inputButtons.size()))
        return {};

    return std::make_pair (inputButtons.getUnchecked (index)->getButtonText(), sameNamedAbove (inputButtons, index));
}

int MainComponent::sameNamedAbove (const juce::OwnedArray<juce::TextButton>& buttons, int index)
{
    const auto& name = buttons.getUnchecked (index)->getButtonText();
    int count = 0;

    for (int i = 0; i < index; ++i)
        if (buttons.getUnchecked (i)->getButtonText() == name)
            ++count;

    return count;
}

int MainComponent::inputIndexOf (const std::pair<juce::String, int>& occurrence) const
{
    for (int i = 0, seen = 0; i < inputButtons.size(); ++i)
        if (inputButtons.getUnchecked (i)->getButtonText() == occurrence.first && seen++ == occurrence.second)
            return i;

    return -1;
}

void MainComponent::mouseDrag (const juce::MouseEvent& e)
{
    dragX = e.x;
    dragY = e.y;

    if (! dragging && isShown (dragX, dragY))
    {
        for (size_t i = 0; i < inputPointY.size(); ++i)
        {
            if (hitsPoint (dragX, dragY, inputPointX[i], inputPointY[i]))
            {
                selectedInput = (int) i;
                dragging = true;
                break;
            }
        }
    }

    repaint();
}

void MainComponent::mouseUp (const juce::MouseEvent& e)
{
    dragX = e.x;
    dragY = e.y;

    if (! dragging)
        return;

    if (isShown (dragX, dragY))
    {
        for (size_t i = 0; i < outputPointY.size(); ++i)
        {
            if (hitsPoint (dragX, dragY, outputPointX[i], outputPointY[i]))
            {
                selectedOutput = (int) i;
                addRouting (selectedInput, (int) i, -1, -1, -1);
            }
        }
    }

    repaint();
    dragging = false;
}

void MainComponent::paintOverChildren (juce::Graphics& g)
{
    // A rebuild during the drag moves it to its input's new index or ends it; a stale
    // index is still never read beyond the column.
    if (! dragging || ! juce::isPositiveAndBelow (selectedInput, (int) inputPointX.size()))
        return;

    g.setColour (juce::Colours::white);
    g.drawLine ((float) (inputPointX[(size_t) selectedInput] + pointDiameter * 0.5),
                (float) (inputPointY[(size_t) selectedInput] + pointDiameter * 0.5),
                (float) dragX, (float) dragY, 3.0f);
}

//==============================================================================
void MainComponent::timerCallback()
{
    for (auto* row : headComponent->routingsComponent.routings)
    {
        auto count = row->activityCounter.load();

        if (count > 0)
        {
            row->repaint();

            // A message forwarded meanwhile has set it to 2 again; that wins.
            row->activityCounter.compare_exchange_strong (count, count - 1);
        }
    }

    refreshMidi();
}

void MainComponent::refreshMidi()
{
    log ("func1401");
    const auto inputs = DeviceNames::inputs();
    const auto outputs = DeviceNames::outputs();

    bool unchanged = ! outputColumnOffList
                  && inputNames.size() == (size_t) inputs.size()
                  && outputNames.size() == (size_t) outputs.size();
    log ("func1402");

    for (int i = 0; unchanged && i < inputs.size(); ++i)
        unchanged = inputs.getReference (i).name == inputNames[(size_t) i];

    log ("func1403");

    for (int i = 0; unchanged && i < outputs.size(); ++i)
        unchanged = outputs.getReference (i).name == outputNames[(size_t) i];

    log ("func1404");

    if (! unchanged)
    {
        outputColumnOffList = false;   // the rebuild draws both columns from these lists
        inputNames.clear();
        outputNames.clear();

        // The lists just compared: each is already two scans that agree.
        for (const auto& device : inputs)
        {
            inputNames.push_back (device.name);
            log ("Update in " + device.name);
        }

        closeVanishedInputs (inputs);

        for (const auto& device : outputs)
        {
            outputNames.push_back (device.name);
            log ("Update out " + device.name);
        }

        stableTicks = 0;
        rebuildPending = true;
    }

    reconnectRestartedDevices (inputs, outputs);
    closeInputsNoButtonWants (inputs);

    log ("func1405");

    if (rebuildPending)
        ++stableTicks;

    // A rebuild deletes every device button and routing row; one held down would lose the
    // click the user is making, so the rebuild waits for the next tick after its release.
    if (stableTicks >= 2 && ! aButtonIsHeldDown())
        rebuild();

    log ("func1412");
}

bool MainComponent::aButtonIsHeldDown() const
{
    const auto& rows = headComponent->routingsComponent.routings;

    return anyIsHeldDown (inputButtons) || anyIsHeldDown (outputButtons)
        || std::any_of (rows.begin(), rows.end(), [] (const Routing* row) { return row->deleteButton.isMouseButtonDown(); });
}

bool MainComponent::anyIsHeldDown (const juce::OwnedArray<juce::TextButton>& buttons)
{
    // The mouse's own state, not the button's: a click made with triggerClick shows the
    // button down for a moment too, and must not hold a rebuild or a redraw back.
    return std::any_of (buttons.begin(), buttons.end(), [] (const juce::Component* button) { return button->isMouseButtonDown(); });
}

void MainComponent::rebuild()
{
    log ("func1406");
    stableTicks = 0;

    auto snapshot = createStateDocument ("func1407", "func1408", "func1409");

    // The list is empty between taking its rows and restoring them, and its viewport
    // then scrolls it back to the top; the user's scroll is put back once the rows stand.
    const auto listScroll = headComponent->routingsViewport.getViewPosition();

    {
        // The rows and outputs leave the shared lists, but the forwarding goes on through
        // them (and the outputs stay open) until the new ones stand.
        auto& list = headComponent->routingsComponent;
        const juce::ScopedLock sl (list.forwardingLock);
        previousRows = list.takeAllRoutings();
        previousOutputs.swapWith (openOutputs);
        forwardingThroughPrevious = true;
    }

    for (auto* row : previousRows)
        row->setVisible (false);

    routingLines.clear();

    // A drag under way goes on from its input's point in the new column: another device
    // that came or went moves that point, and the user is still holding the band. The
    // input is found again by its name and its place among inputs of that name; the drag
    // ends when no such input is left.
    const auto draggedInput = dragging ? inputOccurrence (selectedInput) : std::optional<std::pair<juce::String, int>>();
    dragging = false;

    drawMidiInputs();
    drawMidiOutputs();

    log ("func1410");
    sizeToColumns();
    headComponent->resized();

    const auto [inputs, outputs] = scanDevicesAsDrawn (true);

    if (sequencerIsMissing (inputs, outputs))
    {
        keepSetupForSequencer (*snapshot);
    }
    else
    {
        restoreState (*snapshot, inputs, outputs);

        if (const auto awaiting = std::move (setupAwaitingSequencer))
            restoreState (*awaiting, inputs, outputs);
    }

    handOverToRebuiltSetup();
    headComponent->routingsViewport.setViewPosition (listScroll);

    // Looked up in the column as it stands at the end: the scan above redraws it when
    // another device came or went meanwhile, and each restored routing selects its own
    // input.
    if (draggedInput.has_value())
    {
        const auto index = inputIndexOf (*draggedInput);
        dragging = index >= 0;

        if (dragging)
            selectedInput = index;
    }

    log ("func1411");
    rebuildPending = false;
}

std::pair<juce::Array<juce::MidiDeviceInfo>, juce::Array<juce::MidiDeviceInfo>> MainComponent::scanDevicesAsDrawn (bool layOutHead)
{
    // The restore finds devices by name in these scans and then uses their indices in the
    // columns, so both must show the same devices; a device that came or went since the
    // columns were drawn is drawn in before the setup is restored. The head's layout
    // redraws the output column too (its width changes), so it is done before the scan
    // that is checked, never after it.
    auto inputs = DeviceNames::inputs();
    auto outputs = DeviceNames::outputs();

    for (int attempt = 0; attempt < 3 && ! columnsShow (inputs, outputs); ++attempt)
    {
        drawMidiInputs();
        drawMidiOutputs();
        sizeToColumns();

        if (layOutHead)
            headComponent->resized();

        inputs = DeviceNames::inputs();
        outputs = DeviceNames::outputs();
    }

    return { inputs, outputs };
}

void MainComponent::handOverToRebuiltSetup()
{
    juce::OwnedArray<Routing> oldRows;
    juce::OwnedArray<SingleMidiOutput> oldOutputs;

    {
        auto& list = headComponent->routingsComponent;
        const juce::ScopedLock sl (list.forwardingLock);

        // A mark lit by a message forwarded during the rebuild stays lit on the new row.
        for (auto* old : previousRows)
            if (const auto count = old->activityCounter.load(); count > 0)
                for (auto* row : list.routings)
                    if (row->inputName == old->inputName && row->outputName == old->outputName)
                        row->activityCounter.store (juce::jmax (count, row->activityCounter.load()));

        oldRows.swapWith (previousRows);
        oldOutputs.swapWith (previousOutputs);
        forwardingThroughPrevious = false;
    }

    // Deleted here, outside the lock: closing an output takes JUCE's MIDI locks.
}

bool MainComponent::columnsShow (const juce::Array<juce::MidiDeviceInfo>& inputs,
                                 const juce::Array<juce::MidiDeviceInfo>& outputs) const
{
    const auto show = [] (const juce::OwnedArray<juce::TextButton>& buttons, const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        if (buttons.size() != devices.size())
            return false;

        for (int i = 0; i < buttons.size(); ++i)
            if (buttons.getUnchecked (i)->getButtonText() != devices.getReference (i).name)
                return false;

        return true;
    };

    return show (inputButtons, inputs) && show (outputButtons, outputs);
}

//==============================================================================
juce::File MainComponent::getAutosaveFile()
{
    return juce::File (juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getFullPathName()
                         + "/Obrix/Switchyard/autosave.obxmr");
}

std::unique_ptr<juce::XmlElement> MainComponent::createStateDocument (const char* afterRoutings,
                                                                      const char* afterInputs,
                                                                      const char* afterOutputs) const
{
    auto config = std::make_unique<juce::XmlElement> ("Config");
    config->setAttribute ("height", headComponent->getHeight());
    config->setAttribute ("width", headComponent->getWidth());

    for (auto* row : headComponent->routingsComponent.routings)
    {
        auto* routing = config->createNewChildElement ("Routing");
        routing->setAttribute ("input", row->inputName);
        routing->setAttribute ("output", row->outputName);
        routing->setAttribute ("r", row->red);
        routing->setAttribute ("g", row->green);
        routing->setAttribute ("b", row->blue);
    }

    log (afterRoutings);

    for (auto* button : inputButtons)
        if (button->getToggleState())
            config->createNewChildElement ("Input")->setAttribute ("name", button->getButtonText());

    log (afterInputs);

    for (auto* button : outputButtons)
        if (button->getToggleState())
            config->createNewChildElement ("Output")->setAttribute ("name", button->getButtonText());

    // A resize redraws the output column from the list of its moment, and can find an open
    // output's device gone for that moment, as while its program restarts. Its button is
    // gone, but the output stays open until a rebuild, and is saved as open: the rebuild
    // that follows opens it again when the device is back, as it does when only the
    // device check saw it gone. Each open output of a name needs a record of that name.
    for (auto* entry : openOutputs)
    {
        if (entry->index >= 0 || entry->output == nullptr)
            continue;

        int open = 0, saved = 0;

        for (const auto* other : openOutputs)
            open += other->output != nullptr && other->name == entry->name ? 1 : 0;

        for (const auto* record : config->getChildWithTagNameIterator ("Output"))
            saved += record->getStringAttribute ("name") == entry->name ? 1 : 0;

        if (saved < open)
            config->createNewChildElement ("Output")->setAttribute ("name", entry->name);
    }

    log (afterOutputs);
    return config;
}

void MainComponent::restoreState (const juce::XmlElement& config,
                                  const juce::Array<juce::MidiDeviceInfo>& inputs,
                                  const juce::Array<juce::MidiDeviceInfo>& outputs)
{
    // A saved routing attaches to the last device button of each name: the place its line
    // is drawn to, and the device addRouting names the routing after.
    const auto lastIndexOf = [] (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& name)
    {
        for (int i = buttons.size(); --i >= 0;)
            if (buttons.getUnchecked (i)->getButtonText() == name)
                return i;

        return -1;
    };

    // A saved name as the column shows it: as it stands, or repaired, for a file of an
    // earlier version, which saved a name as JUCE read it. A name that is a device's own
    // is never repaired away from that device.
    const auto shownAs = [&lastIndexOf] (const juce::OwnedArray<juce::TextButton>& buttons, const juce::String& saved)
    {
        return lastIndexOf (buttons, saved) >= 0 ? saved : DeviceNames::of (saved);
    };

    for (auto* child : config.getChildIterator())
    {
        const auto& tag = child->getTagName();

        if (tag.equalsIgnoreCase ("Routing"))
        {
            const auto inputIndex = lastIndexOf (inputButtons, shownAs (inputButtons, child->getStringAttribute ("input")));
            const auto outputIndex = lastIndexOf (outputButtons, shownAs (outputButtons, child->getStringAttribute ("output")));

            if (inputIndex >= 0 && outputIndex >= 0)
                addRouting (inputIndex, outputIndex,
                            child->getIntAttribute ("r"), child->getIntAttribute ("g"), child->getIntAttribute ("b"));
        }
        else if (tag.equalsIgnoreCase ("Input"))
        {
            const auto name = shownAs (inputButtons, child->getStringAttribute ("name"));

            for (auto* button : inputButtons)
            {
                if (button->getButtonText() != name)
                    continue;

                button->setToggleState (true, juce::dontSendNotification);

                for (const auto& device : inputs)
                    if (device.name == button->getButtonText())
                        setInputEnabled (device, true);
            }
        }
        else if (tag.equalsIgnoreCase ("Output"))
        {
            const auto name = shownAs (outputButtons, child->getStringAttribute ("name"));

            // Each button opens the one device it stands for (the k-th of its name), and
            // only once: a device opened for every button of its name, and again for each
            // record of it, would get every message as often.
            for (int j = 0; j < outputButtons.size(); ++j)
            {
                auto* button = outputButtons.getUnchecked (j);

                if (button->getButtonText() != name || button->getToggleState())
                    continue;

                button->setToggleState (true, juce::dontSendNotification);

                if (const auto device = findDevice (outputButtons, j, outputs))
                    openOutput (*device, j);
            }
        }
    }
}

bool MainComponent::sequencerIsMissing (const juce::Array<juce::MidiDeviceInfo>& inputs,
                                        const juce::Array<juce::MidiDeviceInfo>& outputs)
{
    // With a sequencer, empty lists are a machine without devices, and the routings for
    // absent devices go. Without one they say nothing about the devices.
    return inputs.isEmpty() && outputs.isEmpty() && ! JuceSequencerClient::canBeMade();
}

void MainComponent::keepSetupForSequencer (const juce::XmlElement& config)
{
    if (setupAwaitingSequencer != nullptr)
        return;

    setupAwaitingSequencer = std::make_unique<juce::XmlElement> (config);
    log ("Cannot open the MIDI sequencer: the setup is kept until it can be opened");
}

bool MainComponent::writeStateDocument (const juce::XmlElement& state, const juce::File& file)
{
    juce::MemoryOutputStream text;
    state.writeTo (text);

    // Written to a temporary file beside the target, which replaces it only when every
    // byte has reached the disk: JUCE's stream does not report a write cut short (a full
    // disk), which would otherwise replace a good file with a truncated one.
    juce::TemporaryFile temporary (file);

    {
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk() || ! out.write (text.getData(), text.getDataSize()))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    return temporary.getFile().getSize() == (juce::int64) text.getDataSize()
        && temporary.overwriteTargetFileWithTemporary();
}

std::unique_ptr<juce::XmlElement> MainComponent::readStateDocument (const juce::File& file)
{
    // Only a regular file is read, and never more than the limit: a named pipe there would
    // hold the start until some other program wrote to it, and a link to a device such as
    // /dev/zero would be read until memory ran out.
    struct stat info {};

    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode)
        || info.st_size > maxAutosaveFileSize)
        return {};

    juce::FileInputStream in (file);
    juce::MemoryBlock data;

    if (in.failedToOpen()
        || in.readIntoMemoryBlock (data, (ssize_t) maxAutosaveFileSize + 1) > maxAutosaveFileSize)
        return {};

    const auto* bytes = static_cast<const char*> (data.getData());
    const auto size = data.getSize();

    // The text is read as JUCE reads a text file, and as an editor may have saved it: a
    // byte-order mark is honoured (UTF-8, or UTF-16 in either order), and bytes that are not
    // UTF-8 are taken as Windows-1252. A NUL would end the text early, leaving a document
    // that the file does not hold.
    const auto isUtf16 = size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (bytes)
                                        || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (bytes));

    for (size_t i = 0; i < size; i += isUtf16 ? 2 : 1)
        if (bytes[i] == 0 && (! isUtf16 || (i + 1 < size && bytes[i + 1] == 0)))
            return {};

    return parseStateDocument (juce::String::createStringFromData (bytes, (int) size));
}

namespace
{
    bool isNameCharacter (juce::juce_wchar c) noexcept
    {
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
    }

    /** True at a well-formed character or entity reference ("&amp;", "&#38;", "&#x26;").
        JUCE's parser reads anything else after an ampersand in ways that may run past a
        quote, a tag or the end of the text, so such text is not trusted. */
    bool isReference (juce::CharPointer_UTF8 p)
    {
        ++p;   // the ampersand
        int length = 0;

        if (*p == '#')
        {
            ++p;
            const auto hex = *p == 'x' || *p == 'X';

            if (hex)
                ++p;

            for (; hex ? juce::CharacterFunctions::getHexDigitValue (*p) >= 0 : juce::CharacterFunctions::isDigit (*p); ++p)
                ++length;

            // JUCE's reader takes up to 8 hexadecimal or 12 decimal digits, leading zeros
            // included, and fails the document on more.
            return length > 0 && length <= (hex ? 8 : 12) && *p == ';';
        }

        for (; isNameCharacter (*p); ++p)
            ++length;

        return length > 0 && *p == ';';
    }

    /** Moves past a construct whose terminator is searched from `from` characters in, as
        JUCE's parser searches it; false when it is never closed. */
    bool skipPast (juce::CharPointer_UTF8& p, int from, const char* terminator)
    {
        const auto found = (p + from).indexOf (juce::CharPointer_ASCII (terminator));

        if (found < 0)
            return false;

        p += from + found + (int) std::strlen (terminator);
        return true;
    }

    /** True when, past blanks, comments and processing instructions, text comes next. */
    bool isFollowedByText (juce::CharPointer_UTF8 p)
    {
        for (;;)
        {
            p = p.findEndOfWhitespace();

            if (p.compareUpTo (juce::CharPointer_ASCII ("<!--"), 4) == 0)
            {
                if (! skipPast (p, 4, "-->"))
                    return false;
            }
            else if (*p == '<' && p[1] == '?')
            {
                if (! skipPast (p, 2, "?>"))
                    return false;
            }
            else
            {
                return ! p.isEmpty() && *p != '<';
            }
        }
    }

    /** The deepest element nesting of an XML text, or -1 when the text is outside the
        simple form that the depth can be read from without parsing it. JUCE's parser
        recurses once per level, so a hostile file could otherwise exhaust the stack.

        The walk is deliberately stricter than XML so that it can never see fewer levels
        than the parser: inside a tag there is no '<', a quote only opens a value right
        after '=', every ampersand starts a well-formed reference, and no text follows a
        processing instruction inside an element. Comments, processing instructions and
        CDATA sections are skipped exactly as the parser skips them. */
    int maxNestingDepth (const juce::String& text)
    {
        auto p = text.getCharPointer();
        int depth = 0, deepest = 0;

        while (! p.isEmpty())
        {
            const auto c = *p;

            if (c == '&')
            {
                if (! isReference (p))
                    return -1;

                ++p;
                continue;
            }

            if (c != '<')
            {
                ++p;
                continue;
            }

            if (p.compareUpTo (juce::CharPointer_ASCII ("<!--"), 4) == 0)
            {
                if (! skipPast (p, 4, "-->"))
                    return -1;

                continue;
            }

            if (p.compareUpTo (juce::CharPointer_ASCII ("<![CDATA["), 9) == 0)
            {
                if (! skipPast (p, 9, "]]>"))
                    return -1;

                continue;
            }

            if (p[1] == '?')
            {
                if (! skipPast (p, 2, "?>"))
                    return -1;

                // Inside an element, JUCE's parser reads a processing instruction that
                // text follows (past blanks, comments and more of them) again and again
                // without end; the file never has one there.
                if (depth > 0 && isFollowedByText (p))
                    return -1;

                continue;
            }

            if (p[1] == '!')
                return -1;

            if (p[1] == '/')
            {
                --depth;

                if (! skipPast (p, 2, ">"))
                    return deepest;

                continue;
            }

            // A start tag, up to its '>'.
            juce::juce_wchar quote = 0, previous = 0, lastOutsideQuotes = 0;

            for (++p;; ++p)
            {
                const auto t = *p;

                if (t == 0 || t == '<')
                    return -1;

                if (quote != 0)
                {
                    if (t == quote)
                        quote = 0;
                    else if (t == '&' && ! isReference (p))
                        return -1;
                }
                else if (t == '"' || t == '\'')
                {
                    if (lastOutsideQuotes != '=')
                        return -1;

                    quote = t;
                }
                else if (t == '&')
                {
                    return -1;
                }
                else if (t == '>')
                {
                    if (previous != '/')
                        deepest = juce::jmax (deepest, ++depth);

                    ++p;
                    break;
                }

                if (quote == 0 && ! juce::CharacterFunctions::isWhitespace (t))
                    lastOutsideQuotes = t;

                previous = t;
            }
        }

        return deepest;
    }
}

std::unique_ptr<juce::XmlElement> MainComponent::parseStateDocument (const juce::String& text)
{
    // The walk also refuses any "<!" outside a comment or a CDATA section, so a DTD,
    // which could define entities or name other files to read, never reaches the parser;
    // the file never has one. Those words inside a comment are only words.
    const auto depth = maxNestingDepth (text);

    if (depth < 0 || depth > maxStateDocumentDepth)
        return {};

    juce::XmlDocument document (text);
    auto root = document.getDocumentElement();

    if (root == nullptr || ! root->getTagName().equalsIgnoreCase ("Config"))
        return {};

    return root;
}
