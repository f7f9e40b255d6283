#include "DeviceNames.h"

namespace
{
    // Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing
    // above U+10FFFF. JUCE copies such text byte for byte, so a repaired name keeps the
    // exact bytes that the MIDI thread compares it by.
    //
    // ALSA and USB descriptors limit names by bytes, not characters, so a name that was
    // cut to fit can end a character short: ALSA's 63 bytes, or a USB card's 31-byte name
    // with " MIDI 1" after it. A character cut short, at the end or before an ASCII byte,
    // is dropped, and the rest is still read as UTF-8 when it holds at least one whole
    // character beyond ASCII. Any other stray byte means the name is not UTF-8.
    //
    // Works in place and returns the new length, or -1 when the text is not UTF-8.
    int repairedUtf8Length (unsigned char* text, size_t length) noexcept
    {
        size_t out = 0;
        bool wholeCharacter = false;

        for (size_t i = 0; i < length;)
        {
            const auto lead = text[i];

            if (lead < 0x80)
            {
                text[out++] = text[i++];
                continue;
            }

            size_t extra = 0;
            unsigned char low = 0x80, high = 0xbf;   // the range of the second byte

            if (lead >= 0xc2 && lead <= 0xdf)       extra = 1;
            else if (lead == 0xe0)                  { extra = 2; low = 0xa0; }
            else if (lead == 0xed)                  { extra = 2; high = 0x9f; }
            else if (lead >= 0xe1 && lead <= 0xef)  extra = 2;
            else if (lead == 0xf0)                  { extra = 3; low = 0x90; }
            else if (lead == 0xf4)                  { extra = 3; high = 0x8f; }
            else if (lead >= 0xf1 && lead <= 0xf3)  extra = 3;
            else                                    return -1;

            size_t present = 0;

            while (present < extra && i + 1 + present < length)
            {
                const auto next = text[i + 1 + present];

                if (next < (present == 0 ? low : 0x80) || next > (present == 0 ? high : 0xbf))
                    break;

                ++present;
            }

            if (present < extra)
            {
                const auto after = i + 1 + present;

                if (after < length && text[after] >= 0x80)
                    return -1;

                i = after;   // cut short: dropped
                continue;
            }

            for (size_t k = 0; k <= extra; ++k)
                text[out++] = text[i++];

            wholeCharacter = true;
        }

        return wholeCharacter ? (int) out : -1;
    }

    /** JUCE's scan counts the sequencer's clients before it walks them, so a scan made
        while several clients come and go can leave out a device that is there: the one
        with the highest number, when newcomers took free numbers below it. A device left
        out looks unplugged, and would lose its routings. So the list is the first of two
        scans in a row that agree; while clients keep coming and going, the last of a few. */
    juce::Array<juce::MidiDeviceInfo> settled (juce::Array<juce::MidiDeviceInfo> (*scan)())
    {
        auto devices = scan();

        for (int attempt = 0; attempt < 4; ++attempt)
        {
            auto again = scan();

            if (again == devices)
                break;

            devices = std::move (again);
        }

        return devices;
    }

    juce::Array<juce::MidiDeviceInfo> repaired (juce::Array<juce::MidiDeviceInfo> devices)
    {
        for (auto& device : devices)
            device.name = DeviceNames::of (device.name);

        return devices;
    }
}

const char* DeviceNames::utf8Of (const juce::String& name, Buffer& buffer) noexcept
{
    // JUCE keeps strings as UTF-8, so this is the name's own text, not a conversion. An
    // ASCII name, the usual one, needs no repair and is walked once.
    const auto* const text = name.toRawUTF8();
    auto* p = reinterpret_cast<const unsigned char*> (text);

    while (*p != 0 && *p < 0x80)
        ++p;

    if (*p == 0)
        return text;

    size_t length = 0;

    for (auto t = name.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();

        if (c > 0xff || length + 1 >= buffer.size())
            return text;

        buffer[length++] = (char) c;
    }

    const auto repairedLength = repairedUtf8Length (reinterpret_cast<unsigned char*> (buffer.data()), length);

    if (repairedLength < 0)
        return text;

    buffer[(size_t) repairedLength] = 0;
    return buffer.data();
}

juce::String DeviceNames::of (const juce::String& name)
{
    Buffer buffer;
    const auto* const repaired = utf8Of (name, buffer);
    return repaired == buffer.data() ? juce::String::fromUTF8 (repaired) : name;
}

juce::Array<juce::MidiDeviceInfo> DeviceNames::inputs()   { return repaired (settled (&juce::MidiInput::getAvailableDevices)); }
juce::Array<juce::MidiDeviceInfo> DeviceNames::outputs()  { return repaired (settled (&juce::MidiOutput::getAvailableDevices)); }

juce::int64 DeviceNames::hashOf (const char* utf8) noexcept
{
    // 64-bit FNV-1a.
    juce::uint64 hash = 0xcbf29ce484222325ull;

    for (auto* p = reinterpret_cast<const unsigned char*> (utf8); *p != 0; ++p)
        hash = (hash ^ *p) * 0x100000001b3ull;

    return (juce::int64) hash;
}

juce::String DeviceNames::asLogged (const juce::String& text)
{
    const auto isControl = [] (juce::juce_wchar c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    bool hasControl = false;

    for (const auto c : text)
        hasControl = hasControl || isControl (c);

    if (! hasControl)
        return text;   // every fixed text, and nearly every name: no copy

    juce::String escaped;

    for (const auto c : text)
    {
        if (! isControl (c))
            escaped += juce::String::charToString (c);
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\t')
            escaped += "\\t";
        else
            escaped += "\\x" + juce::String::toHexString ((int) c).paddedLeft ('0', 2);
    }

    return escaped;
}
