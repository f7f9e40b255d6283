/*
 * Checks how device names that JUCE decoded wrongly are turned back into the UTF-8 text meant, and
 * how names are hashed and escaped for logs. Each table row goes through both the juce::String
 * form and the raw byte form of the repair, which must agree in bytes and in hash. Separate tests
 * cover the hash on near-identical names and the log form of control characters.
 */
#include "DeviceNames.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <string>

using testing_support::asJuceReads;

namespace
{
    juce::String utf8 (const char* text)   { return juce::String (juce::CharPointer_UTF8 (text)); }

    /** So many "ü"s in UTF-8: two bytes each. */
    std::string umlauts (int count)
    {
        // 127 gives 254 bytes and 128 gives 256; the table expects the first to be repaired and
        // the second to come back unchanged.
        std::string text;

        for (int i = 0; i < count; ++i)
            text += "\xc3\xbc";

        return text;
    }

    struct NameCase
    {
        // Also becomes the generated test's name, so it must be unique and hold only letters,
        // digits and underscores.
        const char* label;
        juce::String fromJuce;
        juce::String expected;
    };

    // GoogleTest prints a parameter through this operator, so a failure shows the label.
    std::ostream& operator<< (std::ostream& out, const NameCase& c)   { return out << c.label; }
}

class DeviceNamesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P (DeviceNamesTest, RepairsOnlyWhatJuceMisreadAndTheMidiThreadsFormIsTheSame)
{
    const auto& c = GetParam();
    const auto repaired = DeviceNames::of (c.fromJuce);
    EXPECT_EQ (repaired, c.expected) << repaired.toRawUTF8();

    // The forwarding compares the MIDI thread's form byte for byte with the stored name.
    DeviceNames::Buffer buffer;
    // The result can point into fromJuce itself, so the string and the buffer must both outlive
    // its use.
    const auto* bytes = DeviceNames::utf8Of (c.fromJuce, buffer);
    EXPECT_STREQ (bytes, repaired.toRawUTF8());
    EXPECT_EQ (DeviceNames::hashOf (bytes), DeviceNames::hashOf (repaired.toRawUTF8()));

    // A name left as it is needs no copy; a repaired one is read again as it stands.
    if (c.fromJuce == c.expected)
    {
        // On two char pointers EXPECT_EQ compares addresses, not text, which is what shows that no
        // copy was made.
        EXPECT_EQ (bytes, c.fromJuce.toRawUTF8());
    }

    EXPECT_EQ (DeviceNames::of (repaired), repaired);
}

// Rows with the same text on both sides must stay untouched. A cut tail is dropped only after a
// complete multi-byte character: CutAtTheEnd keeps e6 97 a5 and loses e6 9c, while CutShort has no
// complete one and stays whole. In CutBeforeNonAscii the stray d0 is followed by c3, not by ASCII
// or the end, so nothing is changed.
INSTANTIATE_TEST_SUITE_P (Names, DeviceNamesTest, ::testing::Values (
    NameCase { "Ascii",              "Virtual Raw MIDI 1-0",                        "Virtual Raw MIDI 1-0" },
    NameCase { "Empty",              "",                                            "" },
    NameCase { "TwoAndThreeBytes",   asJuceReads ("Fl\xc3\xbcgel \xe2\x98\x83"),    utf8 ("Fl\xc3\xbcgel \xe2\x98\x83") },
    NameCase { "FourBytes",          asJuceReads ("Keys \xf0\x9f\x8e\xb9"),         utf8 ("Keys \xf0\x9f\x8e\xb9") },
    NameCase { "MarkupAndEuro",      asJuceReads ("Out&<2>\"\xe2\x82\xac"),         utf8 ("Out&<2>\"\xe2\x82\xac") },
    NameCase { "RealLatin1",         utf8 ("Fl\xc3\xbcgel"),                        utf8 ("Fl\xc3\xbcgel") },
    NameCase { "BeyondLatin1",       utf8 ("\xe2\x98\x83 Snow"),                    utf8 ("\xe2\x98\x83 Snow") },
    NameCase { "LoneLeadByte",       asJuceReads ("A\xc3"),                         asJuceReads ("A\xc3") },
    NameCase { "LoneContinuation",   asJuceReads ("A\xbc" "B"),                     asJuceReads ("A\xbc" "B") },
    NameCase { "Overlong",           asJuceReads ("\xc0\xaf"),                      asJuceReads ("\xc0\xaf") },
    NameCase { "OverlongThreeBytes", asJuceReads ("\xe0\x80\xaf"),                  asJuceReads ("\xe0\x80\xaf") },
    NameCase { "Surrogate",          asJuceReads ("\xed\xa0\x80"),                  asJuceReads ("\xed\xa0\x80") },
    NameCase { "AboveUnicode",       asJuceReads ("\xf4\x90\x80\x80"),              asJuceReads ("\xf4\x90\x80\x80") },
    NameCase { "CutShort",           asJuceReads ("Keys \xf0\x9f\x8e"),             asJuceReads ("Keys \xf0\x9f\x8e") },
    NameCase { "CutAtTheEnd",        asJuceReads ("Z\xe6\x97\xa5\xe6\x9c"),         utf8 ("Z\xe6\x97\xa5") },
    NameCase { "CutBeforeAscii",     asJuceReads ("\xd0\x9a\xd0 MIDI 1"),         utf8 ("\xd0\x9a MIDI 1") },
    NameCase { "CutBeforeNonAscii",  asJuceReads ("\xd0\x9a\xd0\xc3\xbc"),          asJuceReads ("\xd0\x9a\xd0\xc3\xbc") },
    NameCase { "Latin1LikeCuts",     asJuceReads ("Caf\xe9 \xdc" "ber"),           asJuceReads ("Caf\xe9 \xdc" "ber") },
    NameCase { "TooLongToRepair",    asJuceReads (umlauts (128).c_str()),    asJuceReads (umlauts (128).c_str()) },
    NameCase { "LongestRepaired",    asJuceReads (umlauts (127).c_str()),    utf8 (umlauts (127).c_str()) }
), [] (const ::testing::TestParamInfo<NameCase>& param) { return std::string (param.param.label); });

TEST (DeviceNameHash, DiffersForNamesThatDifferInOneByte)
{
    EXPECT_NE (DeviceNames::hashOf ("Keys 1"), DeviceNames::hashOf ("Keys 2"));
    EXPECT_NE (DeviceNames::hashOf (""), DeviceNames::hashOf ("a"));
}

TEST (DeviceNameAsLogged, EscapesEveryControlCharacterAsOneUnambiguousText)
{
    // The literal "Keys\x01" "B" is split because a C++ hex escape would take the B as another
    // digit. The logged form has exactly two digits, so \x01B reads only one way. C1 controls are
    // logged by code point, U+0085 as \x85, not as their two UTF-8 bytes; U+00A0, just past that
    // range, stays.
    const struct { const char* label; juce::String name; juce::String logged; } cases[] {
        { "plain and non-ASCII names untouched", utf8 ("Fl\xc3\xbcgel \xc2\xa0Pad"), utf8 ("Fl\xc3\xbcgel \xc2\xa0Pad") },
        { "line ends and tab",                   "A\r\nB\tC",                          "A\\r\\nB\\tC" },
        { "a low code followed by a hex letter", "Keys\x01" "B",                        "Keys\\x01B" },
        { "escape and delete",                   "S\x1b[2J\x7f",                        "S\\x1b[2J\\x7f" },
        { "C1 controls, first to last",          utf8 ("N\xc2\x85" "C\xc2\x9b" "E\xc2\x9f"), "N\\x85C\\x9bE\\x9f" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (DeviceNames::asLogged (c.name), c.logged) << c.label;
}
