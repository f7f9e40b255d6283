#include "TestSupport.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <cstdlib>
#include <unistd.h>

namespace testing_support
{

TemporaryHome::TemporaryHome()
    : home (juce::File::createTempFile ("home")),
      previousHome (juce::SystemStats::getEnvironmentVariable ("HOME", {}))
{
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // The same log the application opens, so that tests can read what a run logs.
    logger.reset (juce::FileLogger::createDefaultAppLogger (getProgramFolder().getFullPathName() + "/",
                                                            "log.obxlog", "Obrix Switchyard", 0));
    juce::Logger::setCurrentLogger (logger.get());
}

TemporaryHome::~TemporaryHome()
{
    juce::Logger::setCurrentLogger (nullptr);
    logger.reset();
    ::setenv ("HOME", previousHome.toRawUTF8(), 1);
    home.deleteRecursively();
}

juce::File TemporaryHome::getProgramFolder() const
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Obrix/Switchyard");
}

juce::File TemporaryHome::getAutosaveFile() const    { return getProgramFolder().getChildFile ("autosave.obxmr"); }
juce::File TemporaryHome::getLogFile() const         { return getProgramFolder().getChildFile ("log.obxlog"); }

//==============================================================================
bool runUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void runFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::StringArray readLines (const juce::File& file)
{
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    return lines;
}

//==============================================================================
CommandResult runCommand (const juce::StringArray& arguments, int timeoutMs)
{
    juce::ChildProcess process;
    CommandResult result;

    if (! process.start (arguments, juce::ChildProcess::wantStdOut))
        return result;

    result.output = process.readAllProcessOutput();

    if (process.waitForProcessToFinish (timeoutMs))
        result.exitCode = (int) process.getExitCode();
    else
        process.kill();

    return result;
}

bool hasSequencer()
{
    return juce::File ("/dev/snd/seq").exists();
}

//==============================================================================
VirtualMidiDevice::VirtualMidiDevice (const juce::String& deviceName, Kind kind)
    : name (deviceName)
{
    juce::StringArray args { "vmidi", "add", name };

    if (kind != Kind::sink)    args.add ("--source");
    if (kind != Kind::source)  args.add ("--sink");

    const auto result = runCommand (args);
    address = result.output.trim();
    plugged = result.exitCode == 0;

    if (! plugged)
        ADD_FAILURE() << "vmidi add " << name << " failed: " << result.output;
}

VirtualMidiDevice::~VirtualMidiDevice()
{
    remove();
}

void VirtualMidiDevice::remove()
{
    if (std::exchange (plugged, false))
        runCommand ({ "vmidi", "remove", client() });
}

void VirtualMidiDevice::send (const juce::String& hex) const
{
    const auto result = runCommand ({ "vmidi", "send", client(), hex });

    if (result.exitCode != 0)
        ADD_FAILURE() << "vmidi send " << name << " " << hex << " failed";
}

juce::StringArray VirtualMidiDevice::capture (int count, double timeoutSeconds) const
{
    const auto result = runCommand ({ "vmidi", "capture", client(), "--wait", juce::String (count),
                                      "--timeout", juce::String (timeoutSeconds) },
                                    (int) (timeoutSeconds * 1000) + 10000);
    juce::StringArray lines;
    lines.addLines (result.output.trim());
    lines.removeEmptyStrings();
    return lines;
}

//==============================================================================
namespace
{
    bool waitForDevice (const std::function<juce::Array<juce::MidiDeviceInfo>()>& list,
                        const juce::String& name, bool present, int timeoutMs)
    {
        return runUntil ([&]
        {
            for (const auto& device : list())
                if (device.name == name)
                    return present;

            return ! present;
        }, timeoutMs);
    }
}

bool waitForInput (const juce::String& name, bool present, int timeoutMs)
{
    return waitForDevice (juce::MidiInput::getAvailableDevices, name, present, timeoutMs);
}

bool waitForOutput (const juce::String& name, bool present, int timeoutMs)
{
    return waitForDevice (juce::MidiOutput::getAvailableDevices, name, present, timeoutMs);
}

juce::String uniqueName (const juce::String& stem)
{
    static int counter = 0;
    return stem + " " + juce::String ((int) ::getpid()) + "-" + juce::String (++counter);
}

} // namespace testing_support
