#include "CanvasState.h"
#include "ViewChecks.h"
#include "TestSupport.h"
#include "SequencerClient.h"
#include <gtest/gtest-spi.h>

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

// The autosave file is read by the canvas's constructor and written by its destructor,
// so every case here runs the whole head component once over a file and compares what
// the user would see (rows, buttons, devices) and the exact bytes written at the end.
namespace
{
    const std::string crlf = "\r\n";

    std::string defaultFile()
    {
        return xmlHeader() + "<Config height=\"400\" width=\"950\"/>" + crlf;
    }

    struct Run
    {
        CanvasState state;
        std::string fileOut;
        bool fileWritten = false;
        double seconds = 0;
    };

    /** Starts the program's view over whatever autosave file there is, looks at it,
        optionally does something to it, and shuts it down. */
    Run runProgram (const TemporaryHome& home, const std::function<void (HeadComponent&)>& whileRunning = {})
    {
        Run run;
        const auto start = juce::Time::getMillisecondCounterHiRes();

        {
            HeadComponent head;
            run.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            run.state = CanvasState::of (head);

            if (whileRunning)
                whileRunning (head);
        }

        run.fileWritten = home.getAutosaveFile().existsAsFile();
        run.fileOut = readBytes (home.getAutosaveFile());
        return run;
    }

    /** What a user does on a first run: draws the routing between the two devices (colour
        10, 20, 30) and turns both on. */
    void drawRoutingAndSwitchOn (HeadComponent& head, const juce::String& inputName, const juce::String& outputName)
    {
        auto& canvas = head.mainComponent;
        const auto in = indexOfButton (canvas.inputButtons, inputName);
        const auto out = indexOfButton (canvas.outputButtons, outputName);
        ASSERT_GE (in, 0);
        ASSERT_GE (out, 0);
        canvas.addRouting (in, out, 10, 20, 30);
        canvas.inputButtons[in]->triggerClick();
        canvas.outputButtons[out]->triggerClick();
        ASSERT_TRUE (runUntil ([&] { return canvas.outputButtons[out]->getToggleState() && canvas.inputButtons[in]->getToggleState(); }, 5000));
    }

    juce::String deviceNames()
    {
        juce::StringArray names;

        for (const auto& device : DeviceNames::inputs())     names.add ("in " + device.name);
        for (const auto& device : DeviceNames::outputs())    names.add ("out " + device.name);

        return names.joinIntoString ("\n");
    }

    juce::String drawnNames (const MainComponent& canvas)
    {
        juce::StringArray names;

        for (const auto& name : canvas.inputNames)     names.add ("in " + name);
        for (const auto& name : canvas.outputNames)    names.add ("out " + name);

        return names.joinIntoString ("\n");
    }

    /** Runs the program over the file (none: no file) while the machine's device lists
        hold still. The restore matches names against one scan and then creates rows
        from indices into later ones, so a device that other tests plug in or out
        meanwhile would make the run meaningless; such a run is repeated. */
    Run runSteadily (const TemporaryHome& home, const std::optional<std::string>& fileIn,
                     const std::function<void (HeadComponent&)>& whileRunning = {})
    {
        for (int attempt = 0;; ++attempt)
        {
            if (fileIn)
                writeBytes (home.getAutosaveFile(), *fileIn);
            else
                home.getAutosaveFile().deleteFile();

            const auto before = deviceNames();
            bool drawnAsListed = false, entriesAtTheirButtons = true;
            ::testing::TestPartResultArray inRun;   // what the test's checks found during the run

            auto run = runProgram (home, [&] (HeadComponent& head)
            {
                auto& canvas = head.mainComponent;
                drawnAsListed = drawnNames (canvas) == before;

                // Also when a device came and went during the start and the columns were
                // redrawn after the restore had opened an output, its entry is at the
                // button of its device.
                for (auto* entry : canvas.openOutputs)
                    entriesAtTheirButtons = entriesAtTheirButtons && juce::isPositiveAndBelow (entry->index, canvas.outputButtons.size())
                                            && canvas.outputButtons[entry->index]->getButtonText() == entry->name;

                if (whileRunning)
                {
                    const ::testing::ScopedFakeTestPartResultReporter reporter (::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &inRun);
                    whileRunning (head);
                }
            });

            // A row naming a device that the file never names can only come from such
            // a change (the restore's indices then point at another device).
            bool rowsFromFile = true;

            if (fileIn)
            {
                if (auto config = MainComponent::parseStateDocument (juce::String::fromUTF8 (fileIn->data(), (int) fileIn->size())))
                {
                    juce::StringArray named;

                    for (auto* child : config->getChildIterator())
                    {
                        named.add (child->getStringAttribute ("input"));
                        named.add (child->getStringAttribute ("output"));
                    }

                    for (const auto& row : run.state.rows)
                        rowsFromFile = rowsFromFile && named.contains (row.input) && named.contains (row.output);
                }
            }

            const auto steady = drawnAsListed && rowsFromFile && deviceNames() == before;

            if (steady)
            {
                EXPECT_TRUE (entriesAtTheirButtons) << "an open output is recorded for another device's button";
            }

            if (steady || attempt == 5)
            {
                // The checks made during the run count only for the run that is kept.
                for (int k = 0; k < inRun.size(); ++k)
                {
                    const auto& result = inRun.GetTestPartResult (k);

                    if (result.failed())
                        ADD_FAILURE_AT (result.file_name() != nullptr ? result.file_name() : "?", result.line_number()) << result.message();
                }

                return run;
            }
        }
    }

    /** Every file below the folder, as paths relative to it. */
    juce::StringArray filesBelow (const juce::File& folder)
    {
        juce::StringArray paths;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles | juce::File::ignoreHiddenFiles))
            paths.add (entry.getFile().getRelativePathFrom (folder));

        paths.sort (false);
        return paths;
    }

    std::string repeat (const std::string& text, int times)
    {
        std::string result;
        result.reserve (text.size() * (size_t) times);

        for (int i = 0; i < times; ++i)
            result += text;

        return result;
    }

    std::string randomBytes (juce::int64 seed, int size)
    {
        juce::Random random (seed);
        std::string bytes ((size_t) size, '\0');

        for (auto& b : bytes)
            b = (char) random.nextInt (256);

        return bytes;
    }
}

//==============================================================================
// Files that a user's machine could end up with: nothing may crash or hang, the program
// starts with what it can trust (here: the defaults) and writes a normal file at the end.
struct HostileCase
{
    const char* name;
    std::function<std::string()> makeFile;
    int width = 950, height = 400;
    const char* bodyOut = "<Config height=\"400\" width=\"950\"/>";
};

// A failure names its case rather than dumping the struct's bytes.
void PrintTo (const HostileCase& c, std::ostream* os)  { *os << c.name; }

class HostileFileTest : public ::testing::TestWithParam<HostileCase>
{
protected:
    TemporaryHome home;
};

TEST_P (HostileFileTest, StartsFromWhatCanBeTrustedAndWritesANormalFile)
{
    const auto& c = GetParam();
    ASSERT_TRUE (writeBytes (home.getAutosaveFile(), c.makeFile()));

    const auto run = runProgram (home);

    // A bound against hanging, not a speed target: sanitizer builds on a loaded machine
    // take many times longer than a plain build.
    EXPECT_LT (run.seconds, 180.0) << "reading the file seems to hang";
    EXPECT_EQ (run.state.width, c.width);
    EXPECT_EQ (run.state.height, c.height);
    EXPECT_TRUE (run.state.rows.empty());
    EXPECT_TRUE (run.state.onInputs.isEmpty());
    EXPECT_TRUE (run.state.onOutputs.isEmpty());
    EXPECT_TRUE (run.state.enabledInputs.isEmpty());
    EXPECT_TRUE (run.state.openOutputs.empty());
    EXPECT_EQ (run.fileOut, xmlHeader() + c.bodyOut + crlf);

    // Nothing but the program's two files, and no temporary file left behind.
    EXPECT_EQ (filesBelow (home.getHome()),
               juce::StringArray ({ "Documents/Obrix/Switchyard/autosave.obxmr", "Documents/Obrix/Switchyard/log.obxlog" }));
}

// Where the file should be, something that is not a file: the program must not wait for a
// pipe's writer or read a device without end, and replaces it with its own file at the end.
TEST (AutosaveNotAFile, APipeOrALinkToADeviceStartsFromTheDefaults)
{
    const struct { const char* name; std::function<int (const char*)> make; } cases[] {
        { "named pipe",         [] (const char* path) { return ::mkfifo (path, 0600); } },
        { "link to /dev/zero",  [] (const char* path) { return ::symlink ("/dev/zero", path); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryHome home;
        const auto file = home.getAutosaveFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_EQ (c.make (file.getFullPathName().toRawUTF8()), 0);

        const auto run = runProgram (home);

        EXPECT_LT (run.seconds, 60.0);
        EXPECT_EQ (run.state.width, 950);
        EXPECT_EQ (run.state.height, 400);
        EXPECT_TRUE (run.state.rows.empty());
        EXPECT_EQ (run.fileOut, defaultFile());
    }
}

namespace
{
    /** A file's text as an editor may save it: one that begins "{utf16le}" or "{utf16be}"
        becomes UTF-16 in that byte order, with its byte-order mark. */
    std::string asSaved (const std::string& text)
    {
        for (const auto bigEndian : { false, true })
        {
            const std::string marker = bigEndian ? "{utf16be}" : "{utf16le}";

            if (text.rfind (marker, 0) != 0)
                continue;

            std::string bytes;
            const auto put = [&] (juce::juce_wchar unit)
            {
                const char high = (char) ((unit >> 8) & 0xff), low = (char) (unit & 0xff);
                bytes += bigEndian ? std::string { high, low } : std::string { low, high };
            };

            put (0xfeff);

            for (const auto c : juce::String::fromUTF8 (text.data() + marker.size(), (int) (text.size() - marker.size())))
                put (c);   // the names here are all within the basic plane

            return bytes;
        }

        return text;
    }
}

namespace
{
    const std::string validDocument = xmlHeader() + "<Config height=\"300\" width=\"900\"/>" + crlf;

    std::string deepNesting (const std::string& prefix, int levels)
    {
        return prefix + repeat ("<a>", levels) + repeat ("</a>", levels) + "</Config>";
    }

    std::string billionLaughs()
    {
        std::string dtd = "<!DOCTYPE Config [\n  <!ENTITY lol0 \"lol\">\n";

        for (int i = 1; i < 10; ++i)
            dtd += "  <!ENTITY lol" + std::to_string (i) + " \"" + repeat ("&lol" + std::to_string (i - 1) + ";", 10) + "\">\n";

        return xmlHeader() + dtd + "]>\n<Config height=\"300\" width=\"900\"><Input name=\"&lol9;\"/></Config>";
    }

    std::string manyAbsentRoutings (size_t totalBytes)
    {
        std::string file = xmlHeader() + "<Config height=\"300\" width=\"900\">\r\n";
        const std::string record = "  <Routing input=\"Absent keyboard 0000\" output=\"Absent synthesizer 0000\" r=\"1\" g=\"2\" b=\"3\"/>\r\n";

        while (file.size() < totalBytes)
            file += record;

        return file + "</Config>\r\n";
    }
}

INSTANTIATE_TEST_SUITE_P (Files, HostileFileTest, ::testing::Values (
    HostileCase { "Empty",              [] { return std::string(); } },
    HostileCase { "WhitespaceOnly",     [] { return std::string (" \r\n\t\n"); } },
    HostileCase { "HeaderOnly",         [] { return xmlHeader(); } },
    HostileCase { "PlainText",          [] { return std::string ("width=1000 height=500\n"); } },
    HostileCase { "OtherRoot",          [] { return xmlHeader() + "<Configuration height=\"300\" width=\"900\"/>"; } },
    HostileCase { "RootWithPrefix",     [] { return xmlHeader() + "<x:Config height=\"300\" width=\"900\"/>"; } },
    HostileCase { "TruncatedInChild",   [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">\r\n  <Routing input=\"A\" out"; } },
    HostileCase { "TruncatedAfterRoot", [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">\r\n"; } },
    HostileCase { "TruncatedAttrName",  [] { return xmlHeader() + "<Config height=\"300\" wid"; } },
    HostileCase { "UnclosedChild",      [] { return xmlHeader() + "<Config height=\"300\" width=\"900\"><Routing input=\"A\">"; } },
    HostileCase { "Garbage1",           [] { return randomBytes (1, 4096); } },
    HostileCase { "Garbage2",           [] { return randomBytes (2, 100000); } },
    HostileCase { "GarbageAfterRoot",   [] { return validDocument + randomBytes (3, 1000); } },
    HostileCase { "TextAfterRoot",      [] { return validDocument + "trailing words\n"; }, 900, 300, "<Config height=\"300\" width=\"900\"/>" },
    HostileCase { "InvalidUtf8Name",    [] { return xmlHeader() + "<Config height=\"300\" width=\"900\"><Input name=\"\xff\xfe\xc3\"/></Config>"; },
                  900, 300, "<Config height=\"300\" width=\"900\"/>" },
    HostileCase { "NulInsideTag",       [] { return xmlHeader() + std::string ("<Config height=\"300\"\0 width=\"900\"/>", 35); } },
    HostileCase { "NulAfterDocument",   [] { return validDocument + std::string (1, '\0') + "<!-- and more -->"; } },
    HostileCase { "NulInUtf16",         [] { return asSaved ("{utf16le}<Config height=\"300\" width=\"900\"/>") + std::string ("\0\0x\0", 4); } },
    HostileCase { "Oversized",          [] { return validDocument + std::string (20 * 1024 * 1024, ' '); } },
    HostileCase { "JustOverLimit",      [] { return validDocument + std::string ((size_t) MainComponent::maxAutosaveFileSize + 1 - validDocument.size(), ' '); } },
    HostileCase { "DeepNesting",        [] { return deepNesting (xmlHeader() + "<Config height=\"300\" width=\"900\">", 100000); } },
    HostileCase { "OneLevelTooDeep",    [] { return deepNesting (xmlHeader() + "<Config height=\"300\" width=\"900\">", MainComponent::maxStateDocumentDepth); } },
    HostileCase { "DeepBehindQuote",    [] { return deepNesting (xmlHeader() + "<Config height=\"300\" width=\"900\"><p q\"/>", 100000); } },
    HostileCase { "DeepBehindEquals",   [] { return deepNesting (xmlHeader() + "<Config height=\"300\" width=\"900\"><p =\"", 100000) + "\"/>"; } },
    HostileCase { "DeepBehindEntity",   [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">" + repeat ("<a b=\"&x\"></a>;\">", 100000); } },
    HostileCase { "DeepBehindTextRef",  [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">" + repeat ("<a>&x</a>;", 100000); } },
    HostileCase { "DeepBehindComment",  [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">" + repeat ("<a><!--></a>-->", 100000); } },
    HostileCase { "DeepBehindPi",       [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">" + repeat ("<a><?></a>?>", 100000); } },
    HostileCase { "PiBeforeText",       [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">\r\n<?x?>\rtext\r"; } },
    HostileCase { "PiCommentText",      [] { return xmlHeader() + "<Config height=\"300\" width=\"900\"><a/><?x?> <!-- c --> text</Config>"; } },
    HostileCase { "DeepBehindBang",     [] { return xmlHeader() + "<Config height=\"300\" width=\"900\">" + repeat ("<a><!x></a>", 100000); } },
    HostileCase { "BillionLaughs",      [] { return billionLaughs(); } },
    HostileCase { "DoctypeLowerCase",   [] { return xmlHeader() + "<!doctype Config [<!ENTITY e \"x\">]><Config height=\"300\" width=\"900\"/>"; } },
    HostileCase { "SystemPasswd",       [] { return xmlHeader() + "<!DOCTYPE Config SYSTEM \"file:///etc/passwd\"><Config height=\"300\" width=\"900\"><Input name=\"&root;\"/></Config>"; } },
    HostileCase { "SystemRelative",     [] { return xmlHeader() + "<!DOCTYPE Config SYSTEM \"log.obxlog\"><Config height=\"300\" width=\"900\"><Input name=\"&x;\"/></Config>"; } },
    HostileCase { "DoctypeAfterComment", [] { return xmlHeader() + "<!-- x --><!DOCTYPE Config SYSTEM \"log.obxlog\"><Config height=\"300\" width=\"900\"/>"; } },
    HostileCase { "DecimalEscapeTooLong", [] { return xmlHeader() + "<Config height=\"300\" width=\"&#0000000000900;\"/>"; } },
    HostileCase { "HexEscapeAtEnd",     [] { return xmlHeader() + "<Config height=\"300\" width=\"&#x"; } },
    HostileCase { "HexEscapeDigitsEnd", [] { return xmlHeader() + "<Config height=\"300\" width=\"&#x3a"; } },
    HostileCase { "ManyAbsentRoutings", [] { return manyAbsentRoutings (5 * 1024 * 1024); }, 900, 300, "<Config height=\"300\" width=\"900\"/>" }
), [] (const ::testing::TestParamInfo<HostileCase>& param) { return std::string (param.param.name); });

//==============================================================================
// Every prefix of a real file: none may crash, and none but the whole file (or one
// missing only the end tag's last characters) may bring back any child.
TEST (AutosaveTruncation, NoPrefixOfAFileRestoresAChildBeforeItsEnd)
{
    const std::string file = xmlHeader()
        + "<Config height=\"500\" width=\"1000\">\r\n"
          "  <Routing input=\"Keys &amp; &quot;Pads&quot;\" output=\"Synth &lt;1&gt;\" r=\"12\" g=\"200\" b=\"255\"/>\r\n"
          "  <Input name=\"Keys &amp; &quot;Pads&quot;\"/>\r\n"
          "  <Output name=\"Synth &lt;1&gt;\"/>\r\n"
          "</Config>\r\n";

    const auto endTag = file.find ("</Config>");
    const auto whole = MainComponent::parseStateDocument (juce::String::fromUTF8 (file.data(), (int) file.size()));
    ASSERT_NE (whole, nullptr);
    ASSERT_EQ (whole->getNumChildElements(), 3);

    for (size_t length = 0; length < file.size(); ++length)
    {
        const auto parsed = MainComponent::parseStateDocument (juce::String::fromUTF8 (file.data(), (int) length));

        if (length <= endTag && parsed != nullptr)
        {
            EXPECT_EQ (parsed->getNumChildElements(), 0) << "prefix of " << length << " bytes";
        }
    }
}

//==============================================================================
// Round trips over real devices: four of them, named so that no other test's devices
// can match, two inputs (K, L) and two outputs (S, T).
struct RestoreCase
{
    struct Row
    {
        std::string input, output;
        int red, green, blue;   // red -1: a random colour is expected
    };

    const char* name;
    std::optional<std::string> fileIn;
    int width, height;
    std::vector<Row> rows;
    std::vector<std::string> onInputs, onOutputs;
    std::string bodyOut;        // {r0} {g0} {b0}: the colour of row 0
};

void PrintTo (const RestoreCase& c, std::ostream* os)  { *os << c.name; }

class AutosaveRestoreTest : public ::testing::TestWithParam<RestoreCase>
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
        {
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
        }

        k = std::make_unique<VirtualMidiDevice> (uniqueName ("K"), VirtualMidiDevice::Kind::source);
        l = std::make_unique<VirtualMidiDevice> (uniqueName ("L"), VirtualMidiDevice::Kind::source);
        s = std::make_unique<VirtualMidiDevice> (uniqueName ("S"), VirtualMidiDevice::Kind::sink);
        t = std::make_unique<VirtualMidiDevice> (uniqueName ("T"), VirtualMidiDevice::Kind::sink);

        ASSERT_TRUE (waitForInput (k->name) && waitForInput (l->name));
        ASSERT_TRUE (waitForOutput (s->name) && waitForOutput (t->name));
    }

    std::string expand (std::string text, const CanvasState* state = nullptr) const
    {
        const auto replaceAll = [&text] (const std::string& token, const juce::String& value)
        {
            for (auto at = text.find (token); at != std::string::npos; at = text.find (token, at))
            {
                text.replace (at, token.size(), value.toStdString());
                at += (size_t) value.getNumBytesAsUTF8();
            }
        };

        replaceAll ("{K}", k->name);
        replaceAll ("{L}", l->name);
        replaceAll ("{S}", s->name);
        replaceAll ("{T}", t->name);

        if (state != nullptr && ! state->rows.empty())
        {
            replaceAll ("{r0}", juce::String (state->rows[0].red));
            replaceAll ("{g0}", juce::String (state->rows[0].green));
            replaceAll ("{b0}", juce::String (state->rows[0].blue));
        }

        return text;
    }

    TemporaryHome home;
    std::unique_ptr<VirtualMidiDevice> k, l, s, t;
};

TEST_P (AutosaveRestoreTest, RestoresTheStateAndWritesItBack)
{
    const auto& c = GetParam();

    std::vector<CanvasState::OpenOutput> expectedOpen;
    const auto fileIn = c.fileIn ? std::optional<std::string> (asSaved (expand (*c.fileIn))) : std::nullopt;

    const auto run = runSteadily (home, fileIn, [&] (HeadComponent& head)
    {
        expectedOpen.clear();

        for (const auto& name : c.onOutputs)
            expectedOpen.push_back ({ expand (name), indexOfButton (head.mainComponent.outputButtons, expand (name)) });
    });

    EXPECT_EQ (run.state.width, c.width);
    EXPECT_EQ (run.state.height, c.height);

    ASSERT_EQ (run.state.rows.size(), c.rows.size());

    for (size_t i = 0; i < c.rows.size(); ++i)
    {
        const auto& expected = c.rows[i];
        const auto& actual = run.state.rows[i];
        EXPECT_EQ (actual.input, juce::String (expand (expected.input))) << "row " << i;
        EXPECT_EQ (actual.output, juce::String (expand (expected.output))) << "row " << i;

        if (expected.red < 0)
        {
            EXPECT_GE (actual.red + actual.green + actual.blue, 400) << actual;

            for (auto component : { actual.red, actual.green, actual.blue })
                EXPECT_TRUE (juce::isPositiveAndBelow (component, 256)) << actual;
        }
        else
        {
            EXPECT_EQ (actual, (CanvasState::Row { actual.input, actual.output, expected.red, expected.green, expected.blue }));
        }
    }

    juce::StringArray onInputs, onOutputs;

    for (const auto& name : c.onInputs)    onInputs.add (expand (name));
    for (const auto& name : c.onOutputs)   onOutputs.add (expand (name));

    EXPECT_EQ (run.state.onInputs, onInputs);
    EXPECT_EQ (run.state.enabledInputs, onInputs);
    EXPECT_EQ (run.state.onOutputs, onOutputs);
    EXPECT_EQ (run.state.openOutputs, expectedOpen);

    EXPECT_EQ (run.fileOut, xmlHeader() + expand (c.bodyOut, &run.state) + crlf);
}

namespace
{
    using R = RestoreCase::Row;

    const std::string fullBody = "<Config height=\"500\" width=\"1000\">\r\n"
                                 "  <Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                                 "  <Routing input=\"{L}\" output=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/>\r\n"
                                 "  <Input name=\"{K}\"/>\r\n"
                                 "  <Output name=\"{S}\"/>\r\n"
                                 "</Config>";

    const std::vector<R> fullRows { { "{K}", "{S}", 1, 2, 3 }, { "{L}", "{T}", 4, 5, 6 } };

    std::string oneRoutingWithColour (const std::string& r, const std::string& g, const std::string& b)
    {
        return "<Config height=\"500\" width=\"1000\"><Routing input=\"{K}\" output=\"{S}\" r=\"" + r
             + "\" g=\"" + g + "\" b=\"" + b + "\"/></Config>";
    }

    std::string oneRoutingBody (const std::string& colour)
    {
        return "<Config height=\"500\" width=\"1000\">\r\n"
               "  <Routing input=\"{K}\" output=\"{S}\" " + colour + "/>\r\n"
               "</Config>";
    }

    const std::string megabyte (1024 * 1024, 'A');
}

INSTANTIATE_TEST_SUITE_P (Files, AutosaveRestoreTest, ::testing::Values (
    RestoreCase { "NoFile", std::nullopt, 950, 400, {}, {}, {}, "<Config height=\"400\" width=\"950\"/>" },

    RestoreCase { "WrittenByTheProgram",
                  xmlHeader() + fullBody + crlf,
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    // The deepest nesting a file may have, the root counted: unknown elements are skipped.
    RestoreCase { "NestedAsDeepAsAllowed",
                  xmlHeader() + "<Config height=\"500\" width=\"1000\">"
                      + repeat ("<a>", MainComponent::maxStateDocumentDepth - 1) + repeat ("</a>", MainComponent::maxStateDocumentDepth - 1) + "</Config>",
                  1000, 500, {}, {}, {}, "<Config height=\"500\" width=\"1000\"/>" },

    // As editors save a file: with a byte-order mark, in UTF-16, or in a Western code page.
    RestoreCase { "Utf8ByteOrderMark",
                  "\xef\xbb\xbf" + xmlHeader() + fullBody + crlf,
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "Utf16LittleEndian",
                  "{utf16le}" + xmlHeader() + fullBody + crlf,
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "Utf16BigEndian",
                  "{utf16be}<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + fullBody,
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "Windows1252Comment",
                  xmlHeader() + "<!-- caf\xe9 -->" + fullBody + crlf,
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    // Markup named in a comment or a CDATA section is text, and XML allows a character
    // reference any number of leading zeros (JUCE's reader up to 12 decimal digits).
    RestoreCase { "MarkupWordsInACommentAndCdata",
                  xmlHeader() + "<!-- no <!DOCTYPE here -->\r\n<Config height=\"500\" width=\"1000\"><![CDATA[ <!ENTITY> ]]>"
                  "<!-- <!ENTITY x \"y\"> --><Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<Routing input=\"{L}\" output=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/><Input name=\"{K}\"/><Output name=\"{S}\"/></Config>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "ReferencesWithLeadingZeros", oneRoutingWithColour ("&#000000000049;", "&#x00000032;", "&#0000000051;"), 1000, 500,
                  { { "{K}", "{S}", 1, 2, 3 } }, {}, {}, oneRoutingBody ("r=\"1\" g=\"2\" b=\"3\"") },

    RestoreCase { "OnOneLineSingleQuotes",
                  "<Config width='1000' height='500'><Routing b='3' g='2' r='1' output='{S}' input='{K}'/>"
                  "<Routing input='{L}' output='{T}' r='4' g='5' b='6'/><Input name='{K}'/><Output name='{S}'/></Config>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "AttributesOverLines",
                  "<Config\r\n height=\"500\"\n\twidth=\"1000\">\n<Routing input=\"{K}\"\n output=\"{S}\"\n r=\"1\" g=\"2\"\n b=\"3\"/>"
                  "<Routing input=\"{L}\" output=\"{T}\"\r\n          r=\"4\" g=\"5\" b=\"6\"/><Input\nname=\"{K}\"/><Output name=\"{S}\"\n/></Config>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "LowerCaseTags",
                  "<config height=\"500\" width=\"1000\"><routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<ROUTING input=\"{L}\" output=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/><iNpUt name=\"{K}\"/><OUTPUT name=\"{S}\"/></config>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "UpperCaseRoot",
                  "<CONFIG height=\"500\" width=\"1000\"><Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<Routing input=\"{L}\" output=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/><Input name=\"{K}\"/><Output name=\"{S}\"/></CONFIG>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "AttributeNamesAreCaseSensitive",
                  "<Config height=\"500\" width=\"1000\"><Routing Input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<Routing input=\"{L}\" OUTPUT=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/><Input Name=\"{K}\"/><Output NAME=\"{S}\"/></Config>",
                  1000, 500, {}, {}, {}, "<Config height=\"500\" width=\"1000\"/>" },

    RestoreCase { "SizeAttributeNamesAreCaseSensitive",
                  "<Config Height=\"500\" WIDTH=\"1000\"/>", 0, 0, {}, {}, {}, "<Config height=\"0\" width=\"0\"/>" },

    RestoreCase { "ChildrenInAnotherOrder",
                  "<Config height=\"500\" width=\"1000\"><Output name=\"{S}\"/><Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<Input name=\"{K}\"/><Routing input=\"{L}\" output=\"{T}\" r=\"4\" g=\"5\" b=\"6\"/></Config>",
                  1000, 500, fullRows, { "{K}" }, { "{S}" }, fullBody },

    RestoreCase { "DigitsThenLetters", oneRoutingWithColour ("12abc", " 7", "3x4"), 1000, 500,
                  { { "{K}", "{S}", 12, 7, 3 } }, {}, {}, oneRoutingBody ("r=\"12\" g=\"7\" b=\"3\"") },

    RestoreCase { "NoLeadingDigits", oneRoutingWithColour ("abc", "", "x1"), 1000, 500,
                  { { "{K}", "{S}", 0, 0, 0 } }, {}, {}, oneRoutingBody ("r=\"0\" g=\"0\" b=\"0\"") },

    RestoreCase { "PlusSign", oneRoutingWithColour ("+7", "+8", "9"), 1000, 500,
                  { { "{K}", "{S}", 7, 8, 9 } }, {}, {}, oneRoutingBody ("r=\"7\" g=\"8\" b=\"9\"") },

    RestoreCase { "OutOfRangeColourKept", oneRoutingWithColour ("300", "-4", "1000"), 1000, 500,
                  { { "{K}", "{S}", 300, -4, 1000 } }, {}, {}, oneRoutingBody ("r=\"300\" g=\"-4\" b=\"1000\"") },

    RestoreCase { "NegativeRedDrawsARandomColour", oneRoutingWithColour ("-5", "0", "0"), 1000, 500,
                  { { "{K}", "{S}", -1, 0, 0 } }, {}, {}, oneRoutingBody ("r=\"{r0}\" g=\"{g0}\" b=\"{b0}\"") },

    RestoreCase { "MissingColour",
                  "<Config height=\"500\" width=\"1000\"><Routing input=\"{K}\" output=\"{S}\"/></Config>", 1000, 500,
                  { { "{K}", "{S}", 0, 0, 0 } }, {}, {}, oneRoutingBody ("r=\"0\" g=\"0\" b=\"0\"") },

    RestoreCase { "DuplicatePairKeepsTheFirst",
                  "<Config height=\"500\" width=\"1000\"><Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>"
                  "<Routing input=\"{K}\" output=\"{S}\" r=\"9\" g=\"9\" b=\"9\"/></Config>", 1000, 500,
                  { { "{K}", "{S}", 1, 2, 3 } }, {}, {}, oneRoutingBody ("r=\"1\" g=\"2\" b=\"3\"") },

    RestoreCase { "AbsentDevicesAreDropped",
                  "<Config height=\"500\" width=\"1000\"><Routing input=\"Absent {K}\" output=\"{S}\" r=\"9\" g=\"9\" b=\"9\"/>"
                  "<Routing input=\"{K}\" output=\"{S} \" r=\"9\" g=\"9\" b=\"9\"/><Routing input=\"{S}\" output=\"{K}\" r=\"9\" g=\"9\" b=\"9\"/>"
                  "<Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/><Routing output=\"{S}\" r=\"9\" g=\"9\" b=\"9\"/></Config>",
                  1000, 500, { { "{K}", "{S}", 1, 2, 3 } }, {}, {}, oneRoutingBody ("r=\"1\" g=\"2\" b=\"3\"") },

    RestoreCase { "MissingSize",
                  "<Config><Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/></Config>", 0, 0,
                  { { "{K}", "{S}", 1, 2, 3 } }, {}, {},
                  "<Config height=\"0\" width=\"0\">\r\n  <Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>\r\n</Config>" },

    RestoreCase { "UnmatchedButtonRecords",
                  "<Config height=\"300\" width=\"960\"><Input name=\"Absent\"/><Output name=\"Absent\"/><Input name=\"{S}\"/>"
                  "<Output name=\"{K}\"/><Input/><Output name=\"\"/><Input name=\"{k}\"/></Config>",
                  960, 300, {}, {}, {}, "<Config height=\"300\" width=\"960\"/>" },

    RestoreCase { "OtherElementsSkipped",
                  "<Config height=\"300\" width=\"960\"><!-- a comment --><Routings><Input name=\"{K}\"/></Routings>text<?pi x?>"
                  "<Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"><Output name=\"{S}\"/></Routing><Outputs/></Config>",
                  960, 300, { { "{K}", "{S}", 1, 2, 3 } }, {}, {},
                  "<Config height=\"300\" width=\"960\">\r\n  <Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>\r\n</Config>" },

    RestoreCase { "MegabyteAttributeValues",
                  "<Config height=\"500\" width=\"1000\"><Routing input=\"" + megabyte + "\" output=\"{S}\" r=\"9\" g=\"9\" b=\"9\"/>"
                  "<Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\" note=\"" + megabyte + "\"/><Input name=\"" + megabyte + "\"/>"
                  "<Output name=\"{S}\" other=\"" + megabyte + "\"/></Config>",
                  1000, 500, { { "{K}", "{S}", 1, 2, 3 } }, {}, { "{S}" },
                  "<Config height=\"500\" width=\"1000\">\r\n  <Routing input=\"{K}\" output=\"{S}\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                  "  <Output name=\"{S}\"/>\r\n</Config>" }
), [] (const ::testing::TestParamInfo<RestoreCase>& param) { return std::string (param.param.name); });

//==============================================================================
class AutosaveDevicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! hasSequencer())
        {
            GTEST_SKIP() << "needs a real ALSA sequencer: run under scripts/with-virtual-midi";
        }
    }

    TemporaryHome home;
};

TEST_F (AutosaveDevicesTest, SameNamedInputsRoutingTakesTheLaterInputRecordEnablesBoth)
{
    const auto shared = uniqueName ("Twin");
    VirtualMidiDevice first (shared, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice second (shared, VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("S"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForOutput (synth.name));
    ASSERT_TRUE (runUntil ([&] { return devicesNamed (DeviceNames::inputs(), shared) == 2; }));

    const auto body = "<Config height=\"500\" width=\"1000\">\r\n"
                      "  <Routing input=\"" + shared + "\" output=\"" + synth.name + "\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                      "  <Input name=\"" + shared + "\"/>\r\n"
                      "</Config>";
    const auto run = runSteadily (home, xmlHeader() + (body + "\r\n").toStdString(), [&] (HeadComponent& head)
    {
        auto& canvas = head.mainComponent;
        juce::Array<int> twins;

        for (int i = 0; i < canvas.inputButtons.size(); ++i)
            if (canvas.inputButtons[i]->getButtonText() == shared)
                twins.add (i);

        ASSERT_EQ (twins.size(), 2);
        EXPECT_TRUE (canvas.inputButtons[twins[0]]->getToggleState());
        EXPECT_TRUE (canvas.inputButtons[twins[1]]->getToggleState());

        // The row's line starts at the later twin's connection point.
        ASSERT_EQ (canvas.routingLines.size(), 1u);
        EXPECT_EQ (canvas.routingLines[0][0], 185);
        EXPECT_EQ (canvas.routingLines[0][1], 45 + 70 * twins[1]);
    });

    EXPECT_EQ (run.state.rows, (std::vector<CanvasState::Row> { { shared, synth.name, 1, 2, 3 } }));
    EXPECT_EQ (run.state.enabledInputs, juce::StringArray (shared, shared));

    // One Input record per button that is on.
    EXPECT_EQ (run.fileOut, xmlHeader() + (juce::String ("<Config height=\"500\" width=\"1000\">\r\n")
                             + "  <Routing input=\"" + shared + "\" output=\"" + synth.name + "\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                             "  <Input name=\"" + shared + "\"/>\r\n"
                             "  <Input name=\"" + shared + "\"/>\r\n"
                             "</Config>\r\n").toStdString());
}

TEST_F (AutosaveDevicesTest, SameNamedOutputsAreOpenedOnceEachAndGetEachMessageOnce)
{
    const auto shared = uniqueName ("Twin out");
    VirtualMidiDevice keys (uniqueName ("Keys"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice first (shared, VirtualMidiDevice::Kind::sink);
    VirtualMidiDevice second (shared, VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name));
    ASSERT_TRUE (runUntil ([&] { return devicesNamed (DeviceNames::outputs(), shared) == 2; }));

    // As the program writes it with both twins on: one Output record per button.
    const auto body = "<Config height=\"500\" width=\"1000\">\r\n"
                      "  <Routing input=\"" + keys.name + "\" output=\"" + shared + "\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                      "  <Input name=\"" + keys.name + "\"/>\r\n"
                      "  <Output name=\"" + shared + "\"/>\r\n"
                      "  <Output name=\"" + shared + "\"/>\r\n"
                      "</Config>";
    juce::StringArray atFirst, atSecond;

    const auto run = runSteadily (home, xmlHeader() + (body + "\r\n").toStdString(), [&] (HeadComponent& head)
    {
        auto& canvas = head.mainComponent;
        const auto twins = buttonIndicesOf (canvas.outputButtons, shared);
        ASSERT_EQ (twins.size(), 2u);
        EXPECT_TRUE (canvas.outputButtons[twins[0]]->getToggleState());
        EXPECT_TRUE (canvas.outputButtons[twins[1]]->getToggleState());

        // One entry at each twin's button, each twin's own device.
        std::vector<int> entryButtons;
        juce::StringArray identifiers;

        for (auto* entry : canvas.openOutputs)
        {
            entryButtons.push_back (entry->index);
            identifiers.addIfNotAlreadyThere (entry->identifier);
        }

        EXPECT_EQ (entryButtons, (std::vector<int> { twins[0], twins[1] }));
        EXPECT_EQ (identifiers.size(), 2);

        // What each twin got from this note: a sink keeps what it got on an earlier run.
        const auto before = std::make_pair (first.capture (0).size(), second.capture (0).size());
        keys.send ("90 3c 01");

        const auto since = [] (const VirtualMidiDevice& sink, int heard)
        {
            auto got = sink.captureSettled (heard + 1);   // the note, and anything soon after it
            got.removeRange (0, heard);
            return got;
        };

        atFirst = since (first, before.first);
        atSecond = since (second, before.second);
    });

    EXPECT_EQ (atFirst, juce::StringArray ("90 3c 01"));
    EXPECT_EQ (atSecond, juce::StringArray ("90 3c 01"));

    // Written back as it was read: one record per button that is on.
    EXPECT_EQ (run.fileOut, xmlHeader() + (body + "\r\n").toStdString());
}

TEST_F (AutosaveDevicesTest, NamesWithMarkupCharactersAreEscapedAndComeBackUnchanged)
{
    VirtualMidiDevice keys (uniqueName (juce::CharPointer_UTF8 ("Fl\xc3\xbcgel & \"Pads\" <1> 'x'")), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName (juce::CharPointer_UTF8 ("Out&<2>\"\xe2\x82\xac")), VirtualMidiDevice::Kind::sink);
    // Shown, stored and compared as the devices have them, though JUCE reads them as Latin-1.
    const auto keysName = keys.name, synthName = synth.name;
    ASSERT_TRUE (waitForInput (keysName));
    ASSERT_TRUE (waitForOutput (synthName));

    // First run: the user draws the routing and turns both devices on.
    const auto first = runSteadily (home, std::nullopt, [&] (HeadComponent& head)
    {
        ASSERT_NO_FATAL_FAILURE (drawRoutingAndSwitchOn (head, keysName, synthName));
    });

    ASSERT_TRUE (first.fileWritten);
    const juce::String text (first.fileOut);

    for (const auto* escaped : { "&amp;", "&quot;Pads&quot;", "&lt;1&gt;", "'x'", "Out&amp;&lt;2&gt;&quot;" })
        EXPECT_TRUE (text.contains (escaped)) << escaped << "\n" << first.fileOut;

    EXPECT_FALSE (text.contains ("<1>"));
    EXPECT_FALSE (text.contains ("& "));

    // Anything beyond ASCII is written as a character reference, of the name's own
    // characters: "ü" and "€", not the bytes of their UTF-8 as JUCE reads them.
    for (auto byte : first.fileOut)
        EXPECT_LT ((unsigned char) byte, 0x80);

    EXPECT_TRUE (text.contains ("Fl&#252;gel")) << first.fileOut;
    EXPECT_TRUE (text.contains ("&#8364;")) << first.fileOut;

    // Second run from that file: the same routing and buttons, and the same bytes again.
    const auto second = runSteadily (home, first.fileOut);
    EXPECT_EQ (second.state.rows, (std::vector<CanvasState::Row> { { keysName, synthName, 10, 20, 30 } }));
    EXPECT_EQ (second.state.onInputs, juce::StringArray (keysName));
    EXPECT_EQ (second.state.enabledInputs, juce::StringArray (keysName));
    EXPECT_EQ (second.state.onOutputs, juce::StringArray (synthName));
    ASSERT_EQ (second.state.openOutputs.size(), 1u);
    EXPECT_EQ (second.state.openOutputs[0].name, synthName);
    EXPECT_EQ (second.fileOut, first.fileOut);
}

TEST_F (AutosaveDevicesTest, NamesWithControlCharactersKeepOneLogLineEachAndComeBackUnchanged)
{
    // ALSA takes any bytes in a name. These would end a log line early and start one the
    // program never wrote, clear the screen of whoever reads the log, and hold a tab and
    // the two other control characters most likely in a hand-made name.
    const auto forged = uniqueName ("Forged line");
    SequencerClient keys ((juce::String ("Keys\tleft\n") + forged).toStdString(), SequencerClient::Kind::source);
    SequencerClient synth (uniqueName ("Synth\r\x1b[2J\x7f").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (keys.isValid() && synth.isValid());
    const juce::String keysName (keys.name), synthName (synth.name);
    ASSERT_TRUE (waitForInput (keysName));
    ASSERT_TRUE (waitForOutput (synthName));

    // First run: the user draws the routing, turns both devices on and plays a note.
    bool noteArrived = false;
    const auto first = runSteadily (home, std::nullopt, [&] (HeadComponent& head)
    {
        ASSERT_NO_FATAL_FAILURE (drawRoutingAndSwitchOn (head, keysName, synthName));

        synth.clear();
        keys.send ({ 0x90, 0x3c, 0x40 });
        noteArrived = synth.waitForCount (1, 5000);
    });

    EXPECT_TRUE (noteArrived);
    EXPECT_EQ (synth.received(), (std::vector<SequencerClient::Message> { { 0x90, 0x3c, 0x40 } }));

    // The log names each device on a line of its own, with the control characters written
    // as escapes; nothing but the line ends is a control character.
    const auto log = readBytes (home.getLogFile());
    const auto keysLogged = "Keys\\tleft\\n" + forged, synthLogged = synthName.replace ("\r", "\\r").replace ("\x1b", "\\x1b").replace ("\x7f", "\\x7f");
    // (The log is not printed on failure: an escape character left in it would clear the screen.)
    EXPECT_NE (log.find (("\r\nIn " + keysLogged + "\r\n").toStdString()), std::string::npos);
    EXPECT_NE (log.find (("\r\nOut " + synthLogged + "\r\n").toStdString()), std::string::npos);
    EXPECT_EQ (log.find (("\n" + forged).toStdString()), std::string::npos) << "a line of the log begins with a device's text";

    for (size_t i = 0; i < log.size(); ++i)
    {
        const auto byte = (unsigned char) log[i];
        const auto isLineEnd = (byte == '\r' && i + 1 < log.size() && log[i + 1] == '\n') || (byte == '\n' && i > 0 && log[i - 1] == '\r');
        ASSERT_TRUE (isLineEnd || (byte >= 0x20 && byte != 0x7f)) << "byte " << (int) byte << " at " << i << " of the log";
    }

    // The file holds the names as character references, and a second run finds both
    // devices by them, routes them again and writes the same bytes.
    ASSERT_TRUE (first.fileWritten);
    for (const auto* reference : { "Keys&#9;left&#10;Forged line", "Synth&#13;&#27;[2J&#127;" })
        EXPECT_NE (first.fileOut.find (reference), std::string::npos) << reference << "\n" << first.fileOut;

    const auto second = runSteadily (home, first.fileOut);
    EXPECT_EQ (second.state.rows, (std::vector<CanvasState::Row> { { keysName, synthName, 10, 20, 30 } }));
    EXPECT_EQ (second.state.enabledInputs, juce::StringArray (keysName));
    EXPECT_EQ (second.state.onOutputs, juce::StringArray (synthName));
    EXPECT_EQ (second.fileOut, first.fileOut);
}

TEST_F (AutosaveDevicesTest, AFileWithNamesAsJuceReadThemRestoresAndIsSavedWithTheDevicesOwnNames)
{
    // Earlier versions saved a non-ASCII name as JUCE read it, each UTF-8 byte as a
    // character: "Flügel" as "FlÃ¼gel". Such a file still finds its devices.
    VirtualMidiDevice keys (uniqueName (juce::CharPointer_UTF8 ("Fl\xc3\xbcgel \xe2\x98\x83")), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName (juce::CharPointer_UTF8 ("Synth \xf0\x9f\x8e\xb9")), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name));
    ASSERT_TRUE (waitForOutput (synth.name));

    const auto file = [] (const juce::String& input, const juce::String& output)
    {
        juce::XmlElement config ("Config");
        config.setAttribute ("height", 500);
        config.setAttribute ("width", 1000);
        auto* routing = config.createNewChildElement ("Routing");
        routing->setAttribute ("input", input);
        routing->setAttribute ("output", output);
        routing->setAttribute ("r", 1);
        routing->setAttribute ("g", 2);
        routing->setAttribute ("b", 3);
        config.createNewChildElement ("Input")->setAttribute ("name", input);
        config.createNewChildElement ("Output")->setAttribute ("name", output);
        return config.toString().toStdString();
    };

    const auto fileIn = file (asJuceReads (keys.name.toRawUTF8()), asJuceReads (synth.name.toRawUTF8()));
    ASSERT_TRUE (juce::String (fileIn).contains ("Fl&#195;&#188;gel")) << fileIn;

    const auto run = runSteadily (home, fileIn);
    EXPECT_EQ (run.state.rows, (std::vector<CanvasState::Row> { { keys.name, synth.name, 1, 2, 3 } }));
    EXPECT_EQ (run.state.enabledInputs, juce::StringArray (keys.name));
    ASSERT_EQ (run.state.openOutputs.size(), 1u);
    EXPECT_EQ (run.state.openOutputs[0].name, synth.name);

    // Written back with the devices' own names.
    EXPECT_EQ (run.fileOut, file (keys.name, synth.name));
}

TEST_F (AutosaveDevicesTest, ANameThatReadsAsGarbledButIsTheDevicesOwnRestoresAsSaved)
{
    // "CafÃ©" is what JUCE would make of "Café", but here it is the device's own name.
    VirtualMidiDevice keys (uniqueName (juce::CharPointer_UTF8 ("Caf\xc3\x83\xc2\xa9")), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("Synth"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name));
    ASSERT_TRUE (waitForOutput (synth.name));

    const auto body = "<Config height=\"500\" width=\"1000\">\r\n"
                      "  <Routing input=\"" + keys.name + "\" output=\"" + synth.name + "\" r=\"1\" g=\"2\" b=\"3\"/>\r\n"
                      "  <Input name=\"" + keys.name + "\"/>\r\n"
                      "</Config>";
    const auto run = runSteadily (home, xmlHeader() + (body + "\r\n").toStdString());
    EXPECT_EQ (run.state.rows, (std::vector<CanvasState::Row> { { keys.name, synth.name, 1, 2, 3 } }));
    EXPECT_EQ (run.state.enabledInputs, juce::StringArray (keys.name));
}

TEST_F (AutosaveDevicesTest, LongNamesMoveTheColourToAnIndentedSecondLine)
{
    // Names of 24 to 31 characters: input and output fit the first line, after them the
    // line is past 60 characters, so r, g and b go on a second line, lined up under
    // "input" (the indent plus the space that starts every attribute).
    VirtualMidiDevice keys (uniqueName ("A long keyboard name"), VirtualMidiDevice::Kind::source);
    VirtualMidiDevice synth (uniqueName ("A long synthesizer nam"), VirtualMidiDevice::Kind::sink);
    ASSERT_TRUE (waitForInput (keys.name));
    ASSERT_TRUE (waitForOutput (synth.name));

    const auto routing = "<Routing input=\"" + keys.name + "\" output=\"" + synth.name + "\" r=\"10\" g=\"20\" b=\"30\"/>";
    const auto run = runSteadily (home, ("<Config height=\"500\" width=\"1000\">" + routing + "</Config>").toStdString());
    ASSERT_EQ (run.state.rows.size(), 1u);

    EXPECT_EQ (run.fileOut, xmlHeader() + (juce::String ("<Config height=\"500\" width=\"1000\">\r\n")
                             + "  <Routing input=\"" + keys.name + "\" output=\"" + synth.name + "\"\r\n"
                             "           r=\"10\" g=\"20\" b=\"30\"/>\r\n"
                             "</Config>\r\n").toStdString());
}

//==============================================================================
// Failed writes at shutdown: the program carries on, and a file that was there stays
// exactly as it was.
class AutosaveWriteFailureTest : public ::testing::Test
{
protected:
    const std::string previous = xmlHeader() + "<Config height=\"500\" width=\"1000\"/>\r\n";
    TemporaryHome home;
};

TEST_F (AutosaveWriteFailureTest, MissingFolderWritesNothing)
{
    {
        HeadComponent head;
        ASSERT_TRUE (home.getProgramFolder().deleteRecursively());
        head.setSize (1200, 700);
    }

    EXPECT_FALSE (home.getProgramFolder().exists());

    // The next start finds no file and runs with the defaults.
    const auto run = runProgram (home);
    EXPECT_EQ (run.state.width, 950);
    EXPECT_EQ (run.state.height, 400);
}

TEST_F (AutosaveWriteFailureTest, FolderReplacedByAFileIsLeftAlone)
{
    {
        HeadComponent head;
        ASSERT_TRUE (home.getProgramFolder().deleteRecursively());
        ASSERT_TRUE (home.getProgramFolder().replaceWithText ("not a folder"));
    }

    EXPECT_TRUE (home.getProgramFolder().existsAsFile());
    EXPECT_EQ (home.getProgramFolder().loadFileAsString(), "not a folder");
}

namespace
{
    /** Limits the size of files this process may write, as a full disk or a quota would;
        a write past the limit fails, or writes only part of what it was given. */
    struct FileSizeLimit
    {
        explicit FileSizeLimit (rlim_t bytes)
        {
            previousHandler = std::signal (SIGXFSZ, SIG_IGN);
            ::getrlimit (RLIMIT_FSIZE, &previous);
            rlimit limited = previous;
            limited.rlim_cur = bytes;
            ok = ::setrlimit (RLIMIT_FSIZE, &limited) == 0;
        }

        ~FileSizeLimit()
        {
            ::setrlimit (RLIMIT_FSIZE, &previous);
            std::signal (SIGXFSZ, previousHandler);
        }

        bool ok = false;
        rlimit previous {};
        void (*previousHandler) (int) = nullptr;
    };
}

TEST_F (AutosaveWriteFailureTest, RefusedWriteKeepsThePreviousFile)
{
    ASSERT_TRUE (writeBytes (home.getAutosaveFile(), previous));
    auto head = std::make_unique<HeadComponent>();
    ASSERT_EQ (head->getWidth(), 1000);
    head->setSize (1200, 700);

    {
        FileSizeLimit limit (0);
        ASSERT_TRUE (limit.ok);
        head.reset();
    }

    EXPECT_EQ (readBytes (home.getAutosaveFile()), previous);
    EXPECT_EQ (filesBelow (home.getProgramFolder()), juce::StringArray ({ "autosave.obxmr", "log.obxlog" }));
}

TEST_F (AutosaveWriteFailureTest, WriteCutShortKeepsThePreviousFile)
{
    ASSERT_TRUE (writeBytes (home.getAutosaveFile(), previous));
    auto head = std::make_unique<HeadComponent>();
    ASSERT_EQ (head->getWidth(), 1000);
    head->setSize (1200, 700);

    {
        // Room for the first 40 bytes only: the write succeeds in part.
        FileSizeLimit limit (40);
        ASSERT_TRUE (limit.ok);
        head.reset();
    }

    EXPECT_EQ (readBytes (home.getAutosaveFile()), previous);
    EXPECT_EQ (filesBelow (home.getProgramFolder()), juce::StringArray ({ "autosave.obxmr", "log.obxlog" }));
}

TEST_F (AutosaveWriteFailureTest, SuccessfulWriteReplacesTheFileWhole)
{
    ASSERT_TRUE (writeBytes (home.getAutosaveFile(), previous + std::string (5000, ' ')));

    {
        HeadComponent head;
        head.setSize (1200, 700);
    }

    EXPECT_EQ (readBytes (home.getAutosaveFile()), xmlHeader() + "<Config height=\"700\" width=\"1200\"/>\r\n");
    EXPECT_EQ (filesBelow (home.getProgramFolder()), juce::StringArray ({ "autosave.obxmr", "log.obxlog" }));
}

TEST (AutosaveDoctype, PointingAtAFileNeverReadsIt)
{
    TemporaryHome home;

    // A file that, if read as the DTD, would define the entity that names the device.
    const auto secret = home.getHome().getChildFile ("secret.dtd");
    ASSERT_TRUE (secret.replaceWithText ("<!ENTITY size \"1234\">"));
    const auto longAgo = juce::Time::getCurrentTime() - juce::RelativeTime::days (2);
    ASSERT_TRUE (secret.setLastAccessTime (longAgo));
    const auto accessed = secret.getLastAccessTime();

    for (const auto& reference : { "file://" + secret.getFullPathName(), secret.getFullPathName(), juce::String ("../../../secret.dtd") })
    {
        ASSERT_TRUE (writeBytes (home.getAutosaveFile(), xmlHeader() + ("<!DOCTYPE Config SYSTEM \"" + reference + "\">\r\n"
                                                          "<Config height=\"300\" width=\"&size;\"/>\r\n").toStdString()));
        const auto run = runProgram (home);
        EXPECT_EQ (run.state.width, 950) << reference;
        EXPECT_EQ (run.state.height, 400) << reference;
        EXPECT_EQ (run.fileOut, defaultFile()) << reference;
    }

    EXPECT_EQ (secret.getLastAccessTime(), accessed);
}
