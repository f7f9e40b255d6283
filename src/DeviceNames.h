#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <array>

//==============================================================================
/** MIDI device names as the devices give them.

    ALSA's port names are UTF-8, but JUCE's ALSA back end reads them one byte per
    character, as Latin-1, so that "Flügel" arrives as "FlÃ¼gel". Every device name the
    program takes from JUCE goes through here, as does a name in an autosave file of an
    earlier version (which saved names as JUCE read them), so that the buttons, routing
    rows, log and autosave file show a device's own name and all of them compare alike.

    A name is repaired only when each of its characters is one byte and those bytes are
    well-formed UTF-8 with at least one non-ASCII character, apart from a character that a
    length limit cut short, which is dropped; any other name (ASCII, real Latin-1, or
    already repaired) is left as it is.
*/
struct DeviceNames
{
    /** Room for any name ALSA holds (at most 63 bytes); a longer name is left as it is. */
    using Buffer = std::array<char, 256>;

    /** The UTF-8 text of the repaired name: the name's own text when it needs no repair,
        else the buffer. Allocates nothing, so the MIDI thread may call it. */
    static const char* utf8Of (const juce::String& name, Buffer&) noexcept;

    /** The repaired name. */
    static juce::String of (const juce::String& name);

    /** JUCE's device lists, from two scans that agree, with every name repaired;
        identifiers as JUCE gives them. */
    static juce::Array<juce::MidiDeviceInfo> inputs();
    static juce::Array<juce::MidiDeviceInfo> outputs();

    /** A list can still lack a device that is there, and JUCE opens a device through the
        same scan: a device missing from a list, or an open that fails, is tried this many
        times before the device is taken for gone. */
    static constexpr int openAttempts = 10;

    /** A text as the log writes it. Device names come from other programs and from USB
        descriptors, and ALSA takes any bytes in them. Written as they are, a line end in
        one would make the log show lines the program never wrote, and an escape character
        would drive the terminal of whoever reads the log. So control characters are
        written as escapes (\n, \r, \t, \xNN) and each text stays one line; the
        buttons, routing rows and autosave file keep the names as they are. */
    static juce::String asLogged (const juce::String& text);

    /** A hash of a name's UTF-8 text: equal names, equal hashes. */
    static juce::int64 hashOf (const char* utf8) noexcept;
};
