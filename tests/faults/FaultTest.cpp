// The real program when things go wrong around it: a device's process dies in the middle
// of a message, the program itself is killed while it writes its autosave file, its
// folder is full or read-only, the machine has hundreds of devices and routings, and
// device names are long, non-ASCII, empty or full of XML's own characters.

#include "FastPointer.h"
#include "ManyPorts.h"
#include "ProgramTest.h"
#include "ProgramWatch.h"
#include "SequencerClient.h"
#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace reliability;
using testing_support::SequencerClient;
using testing_support::uniqueName;

namespace
{
    /** A file's text as an earlier run would never write it (LF line ends, no blank line),
        so that a file the program wrote itself can always be told apart from it. */
    juce::String foreignText (const juce::XmlElement& state)
    {
        juce::XmlElement::TextFormat format;
        format.newLineChars = "\n";
        return state.toString (format);
    }

    int runRoot (const std::vector<std::string>& args, std::string* output = nullptr)
    {
        return e2e::runTool (args, e2e::childEnvironment ({}), output);
    }
}

//==============================================================================
class FaultTest : public e2e::ProgramTest
{
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();

        if (IsSkipped() || HasFatalFailure())
            return;

        ASSERT_TRUE (programFolder().createDirectory());
    }

    void TearDown() override
    {
        log.reset();
        run.reset();

        if (mounted)
            runRoot ({ "umount", "-l", programFolder().getFullPathName().toStdString() });

        ProgramTest::TearDown();
    }

    /** Starts the program with a log follower of its own; fails when no window comes. */
    void start (int timeoutMs = startTimeoutMs, const std::vector<std::string>& launcher = {})
    {
        log.reset();
        logFile().deleteFile();
        log = std::make_unique<LogTail> (logFile(), Clock::now());
        ProgramTest::start (timeoutMs, launcher);
    }

    /** Clicks a device button and waits for its fill to show the new state. */
    void toggle (juce::Point<int> button, juce::Point<int> fill, bool on)
    {
        ASSERT_EQ (pixel (fill), on ? buttonOff : buttonOn) << "button at " << button.toString();
        click (*desktop, window, button);
        ASSERT_TRUE (waitForPixel (fill, on ? buttonOn : buttonOff))
            << "button at " << button.toString() << " did not change: " << hex (pixel (fill));
    }

    /** Mounts a small tmpfs of our own over the program folder (root in the test machine). */
    bool mountSmallFolder()
    {
        std::string output;

        if (runRoot ({ "mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", programFolder().getFullPathName().toStdString() },
                     &output) != 0)
        {
            mountProblem = output;
            return false;
        }

        return mounted = true;
    }

    /** Unmounts that tmpfs again. The unmount has been seen to fail once, right after the
        program had ended, with no record of why; it is tried again for a few seconds, and a
        lasting failure says what umount said and which processes have files there. */
    bool unmountSmallFolder (std::string& problem)
    {
        const auto path = programFolder().getFullPathName().toStdString();

        for (int attempt = 0; attempt < 30; ++attempt)
        {
            if (runRoot ({ "umount", path }, &problem) == 0)
            {
                mounted = false;
                return true;
            }

            juce::Thread::sleep (100);
        }

        problem += "\nprocesses using the folder:" + processesUsing (programFolder());
        return false;
    }

    static std::string processesUsing (const juce::File& folder)
    {
        std::string found;

        for (const auto& process : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false, "[0-9]*"))
        {
            auto links = process.getChildFile ("fd").findChildFiles (juce::File::findFiles, false);
            links.add (process.getChildFile ("cwd"));

            for (const auto& link : links)
            {
                const auto target = link.getLinkedTarget();

                if (target == folder || target.isAChildOf (folder))
                    found += " " + process.getFileName().toStdString() + " ("
                           + process.getChildFile ("comm").loadFileAsString().trim().toStdString() + ": "
                           + target.getFullPathName().toStdString() + ")";
            }
        }

        return found.empty() ? " none found" : found;
    }

    std::unique_ptr<LogTail> log;
    bool mounted = false;
    std::string mountProblem;
};

//==============================================================================
/** The dying source: a process of its own, killed with SIGKILL. */
class DyingSource
{
public:
    DyingSource (const juce::String& name, const char* mode)
        : output (juce::File::createTempFile ("dying-source")),
          process ({ juce::File (SWITCHYARD_DYING_SOURCE).getFullPathName().toStdString(), name.toStdString(), mode },
                   e2e::childEnvironment ({}), output.getFullPathName().toStdString())
    {
    }

    ~DyingSource()    { process.kill(); output.deleteFile(); }

    bool waitFor (const juce::String& word) const
    {
        return waitUntil ([&] { return output.loadFileAsString().contains (word); });
    }

    void signal (int number)    { ::kill (process.getPid(), number); }

    std::optional<int> killHard()
    {
        ::kill (process.getPid(), SIGKILL);
        return process.waitForExit (10000);
    }

private:
    juce::File output;
    e2e::Process process;
};

TEST_F (FaultTest, ADeviceKilledInTheMiddleOfAStreamOrASysexIsDroppedAndTheRestGoesOn)
{
    for (const auto* mode : { "stream", "sysex" })
    {
        SCOPED_TRACE (mode);
        const auto dyingName = uniqueName ("dying");
        auto dying = std::make_unique<DyingSource> (dyingName, mode);
        ASSERT_TRUE (dying->waitFor ("playing"));

        SequencerClient survivor (uniqueName ("survivor").toStdString(), SequencerClient::Kind::source);
        SequencerClient sink (uniqueName ("sink").toStdString(), SequencerClient::Kind::sink);
        ASSERT_TRUE (survivor.isValid() && sink.isValid());
        const juce::String survivorName (survivor.name), sinkName (sink.name);

        // Both sources routed to the sink, everything on.
        const juce::Colour dyingColour (200, 60, 60), survivorColour (60, 90, 220);
        ASSERT_NO_FATAL_FAILURE (writeAutosave (950, Layout::heightFor (12),
                                 { { dyingName, sinkName, dyingColour.getRed(), dyingColour.getGreen(), dyingColour.getBlue() },
                                   { survivorName, sinkName, survivorColour.getRed(), survivorColour.getGreen(), survivorColour.getBlue() } },
                                 { dyingName, survivorName }, { sinkName }));
        ASSERT_NO_FATAL_FAILURE (start());
        ASSERT_TRUE (log->waitForDevices ({ dyingName, survivorName }, { sinkName }));
        ASSERT_TRUE (waitForPixel (layout.rowBar (1), survivorColour)) << hex (pixel (layout.rowBar (1)));

        // The dying source's messages come through until it dies.
        ASSERT_TRUE (sink.waitForCount (15)) << "nothing came from the dying source";
        const auto updatesBefore = log->countLines ("Update");

        if (juce::String (mode) == "sysex")
        {
            dying->signal (SIGUSR1);
            ASSERT_TRUE (dying->waitFor ("sysex"));
        }
        else
            juce::Thread::sleep (200);

        const auto status = dying->killHard();
        ASSERT_TRUE (status.has_value());
        EXPECT_EQ (*status, 128 + SIGKILL);
        const auto receivedAtDeath = sink.count();

        // The device goes at the next rebuild: its button and its routing row.
        ASSERT_TRUE (log->waitForDevices ({ survivorName }, { sinkName }, { dyingName }))
            << "the dead device is still drawn: " << log->getInputs().joinIntoString ("|").toStdString();
        EXPECT_GT (log->countLines ("Update"), updatesBefore) << "no Update lines for the change";
        EXPECT_TRUE (waitForPixel (layout.rowBar (0), survivorColour)) << "the dead device's row stayed";
        EXPECT_TRUE (waitForPixel (layout.rowBar (1), background));
        ASSERT_TRUE (run->isRunning()) << run->getOutput();

        // The window still answers: a button of another device changes colour when clicked.
        const auto columns = log->getOutputs();
        const auto other = columns.indexOf ("Midi Through Port-0");
        ASSERT_GE (other, 0) << columns.joinIntoString ("|");
        ASSERT_NO_FATAL_FAILURE (toggle (layout.outputButton (other), layout.outputFill (other), true));
        ASSERT_NO_FATAL_FAILURE (toggle (layout.outputButton (other), layout.outputFill (other), false));

        // The other source still reaches the sink, byte for byte and after nothing else: no
        // part of the dead device's unfinished message is stuck in front of it.
        const SequencerClient::Message probe { 0xf0, 0x7d, 0x11, 0x22, 0xf7 }, note { 0x90, 0x3c, 0x40 };
        ASSERT_TRUE (survivor.send (probe));
        ASSERT_TRUE (survivor.send (note));
        ASSERT_TRUE (sink.waitFor ([&] (const std::vector<SequencerClient::Message>& m)
        {
            return m.size() >= 2 && m[m.size() - 2] == probe && m.back() == note;
        })) << "the surviving routing stopped forwarding";

        const auto received = sink.received();

        for (size_t k = 0; k < received.size(); ++k)
        {
            if (received[k].front() == 0xf0)
            {
                EXPECT_TRUE (k >= receivedAtDeath && received[k] == probe) << "a cut system-exclusive message was forwarded";
            }
        }

        ASSERT_NO_FATAL_FAILURE (closeNormally());
        const auto saved = juce::parseXML (autosaveFile());
        ASSERT_NE (saved, nullptr);
        EXPECT_FALSE (saved->toString().contains (dyingName)) << saved->toString();
        EXPECT_EQ (saved->getNumChildElements(), 3) << "survivor's routing, its input and the sink: " << saved->toString();
    }
}

//==============================================================================
TEST_F (FaultTest, KilledWhileWritingTheAutosaveFileLeavesTheOldOrTheNewFileWhole)
{
    // 60 routings between 6 sources and 10 sinks, a file of some 7 KB: a write that takes
    // a moment, and a start that does not take long (each restored routing costs the
    // program time in proportion to the routings before it).
    constexpr int sourceCount = 6, sinkCount = 10;
    std::vector<std::string> sources, sinks;
    const auto stem = uniqueName ("w");

    for (int i = 0; i < sourceCount; ++i)   sources.push_back ((stem + " in " + juce::String (i)).toStdString());
    for (int j = 0; j < sinkCount; ++j)     sinks.push_back ((stem + " out " + juce::String (j)).toStdString());

    ManyPorts devices (stem.toStdString(), sources, sinks);
    ASSERT_TRUE (devices.isValid());

    std::vector<SavedRouting> routings;

    for (int i = 0; i < sourceCount; ++i)
        for (int j = 0; j < sinkCount; ++j)
            routings.push_back ({ sources[(size_t) i], sinks[(size_t) j], 100 + i * 10, 100 + j * 5, 200 });

    const auto state = makeState (950, 500, routings, {}, {});
    const auto oldText = foreignText (*state);
    int keptOld = 0, gotNew = 0, exitedFirst = 0, leftOver = 0;

    // From a kill before the request is read to one after the program ended by itself, so
    // that the kills fall before, during and after the write.
    for (const int delayMs : { 0, 1, 2, 4, 7, 10, 15, 20, 30, 50, 80, 150, 3000 })
    {
        SCOPED_TRACE ("SIGKILL " + std::to_string (delayMs) + " ms after the close request");
        ASSERT_TRUE (autosaveFile().replaceWithText (oldText, false, false, "\n"));
        ASSERT_NO_FATAL_FAILURE (start());
        ASSERT_TRUE (waitForPixel (layout.rowBar (0), juce::Colour (100, 100, 200))) << "no restored routing";

        const auto pid = findProgramPid (home);
        ASSERT_GT (pid, 0);
        FastPointer x (desktop->getDisplayName());
        ASSERT_TRUE (x.isValid());
        x.requestClose (window);

        if (delayMs > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));

        // Already a zombie: it ended by itself, having written its file.
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        exitedFirst += stat.fromLastOccurrenceOf (")", false, false).trim().startsWithChar ('Z') ? 1 : 0;
        ::kill (pid, SIGKILL);

        run.reset();   // waits for it

        const auto text = autosaveFile().loadFileAsString();

        if (text == oldText)
        {
            ++keptOld;
        }
        else
        {
            ++gotNew;
            ASSERT_TRUE (text.startsWith ("<?xml") && text.endsWith ("</Config>\r\n")) << "a cut file: " << text.length() << " bytes";
            const auto saved = juce::parseXML (text);
            ASSERT_NE (saved, nullptr);
            ASSERT_EQ (saved->getNumChildElements(), (int) routings.size());

            for (int k = 0; k < saved->getNumChildElements(); ++k)
            {
                const auto* e = saved->getChildElement (k);
                EXPECT_EQ (e->getStringAttribute ("input").toStdString(), routings[(size_t) k].input);
                EXPECT_EQ (e->getStringAttribute ("output").toStdString(), routings[(size_t) k].output);
                EXPECT_EQ (e->getIntAttribute ("g"), routings[(size_t) k].g);
            }
        }

        // A temporary file of a write cut short may stay behind; it must never be the file.
        for (auto& f : programFolder().findChildFiles (juce::File::findFiles, false))
            if (f.getFileName() != "autosave.obxmr" && f.getFileName() != "log.obxlog")
            {
                ++leftOver;
                f.deleteFile();
            }
    }

    std::printf ("old file kept %d, new file complete %d, program gone before the kill %d, temporary files left %d\n",
                 keptOld, gotNew, exitedFirst, leftOver);
    EXPECT_GT (keptOld, 0) << "no kill came before the write";
    EXPECT_GT (gotNew, 0) << "no kill came after the write";
}

//==============================================================================
// The same, held in the middle of the write every time: the program runs with a preloaded
// library that stops its first write into an autosave file for a few seconds. A kill there
// must leave the old file whole; a quit request from the system there (logging out sends
// SIGTERM and then SIGHUP) must wait for the save, which then ends normally.
TEST_F (FaultTest, AKillOrAQuitSignalInTheMiddleOfTheWriteLeavesAWholeFile)
{
    const auto stem = uniqueName ("mid");
    const std::vector<std::string> sources { (stem + " in").toStdString() }, sinks { (stem + " out").toStdString() };
    ManyPorts devices (stem.toStdString(), sources, sinks);
    ASSERT_TRUE (devices.isValid());

    const auto state = makeState (950, 500, { { sources[0], sinks[0], 100, 100, 200 } }, {}, {});
    const auto oldText = foreignText (*state);
    const auto mark = home.getChildFile ("writing");
    const auto asanOptions = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
    const std::vector<std::string> launcher {
        "/usr/bin/env", "LD_PRELOAD=" SWITCHYARD_SLOW_AUTOSAVE_WRITE,
        "SLOW_AUTOSAVE_MARK=" + mark.getFullPathName().toStdString(), "SLOW_AUTOSAVE_MS=3000",
        // The preloaded library comes before the sanitizers' runtime, which is then told so.
        "ASAN_OPTIONS=" + (asanOptions.isEmpty() ? juce::String() : asanOptions + ":").toStdString() + "verify_asan_link_order=0"
    };

    for (const int signalNumber : { SIGKILL, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (std::string (strsignal (signalNumber)) + " in the middle of the write");
        ASSERT_TRUE (autosaveFile().replaceWithText (oldText, false, false, "\n"));
        mark.deleteFile();
        ASSERT_NO_FATAL_FAILURE (start (startTimeoutMs, launcher));
        ASSERT_TRUE (waitForPixel (layout.rowBar (0), juce::Colour (100, 100, 200))) << "no restored routing";

        FastPointer x (desktop->getDisplayName());
        ASSERT_TRUE (x.isValid());
        x.requestClose (window);
        ASSERT_TRUE (testing_support::runUntil ([&] { return mark.existsAsFile(); }, 60000)) << "the program never wrote its file";

        run->sendSignal (signalNumber);
        const auto status = run->waitForExit (60000);
        ASSERT_TRUE (status.has_value()) << "the program did not end";
        const auto text = autosaveFile().loadFileAsString();

        if (signalNumber == SIGKILL)
        {
            EXPECT_EQ (text, oldText) << "the previous file did not survive whole";
        }
        else
        {
            EXPECT_EQ (*status, 0) << "the signal ended the program before its save: " << run->getOutput();
            EXPECT_NE (text, oldText) << "the save did not finish";
            EXPECT_TRUE (text.startsWith ("<?xml") && text.endsWith ("</Config>\r\n")) << text;
            const auto saved = juce::parseXML (text);
            ASSERT_NE (saved, nullptr);
            EXPECT_EQ (saved->getNumChildElements(), 1) << text;
        }

        run.reset();

        for (auto& f : programFolder().findChildFiles (juce::File::findFiles, false))
            if (f.getFileName().startsWith ("autosave_temp"))
                f.deleteFile();
    }
}

//==============================================================================
TEST_F (FaultTest, AFullOrReadOnlyProgramFolderLeavesThePreviousFileAsItWas)
{
    SequencerClient source (uniqueName ("in").toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (uniqueName ("out").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid());
    const juce::Colour colour (200, 60, 60);

    for (const auto readOnly : { false, true })
    {
        SCOPED_TRACE (readOnly ? "read-only" : "full");

        if (! mountSmallFolder())
            GTEST_SKIP() << "cannot mount a tmpfs on the program folder (needs root): " << mountProblem;

        const auto oldText = foreignText (*makeState (1000, Layout::heightFor (12),
                                                      { { source.name, sink.name, colour.getRed(), colour.getGreen(), colour.getBlue() } },
                                                      { source.name }, { sink.name }));
        ASSERT_TRUE (autosaveFile().replaceWithText (oldText, false, false, "\n"));

        if (readOnly)
        {
            ASSERT_EQ (runRoot ({ "mount", "-o", "remount,ro", programFolder().getFullPathName().toStdString() }), 0);
        }
        else
        {
            // Fill every block that is left.
            const auto fd = ::open (programFolder().getChildFile ("filler").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE (fd, 0);
            const std::vector<char> block (4096, 'x');

            while (::write (fd, block.data(), block.size()) > 0) {}
            while (::write (fd, block.data(), 1) > 0) {}

            ::close (fd);
        }

        ASSERT_NO_FATAL_FAILURE (start());
        EXPECT_EQ (desktop->getClientBounds (window).getWidth(), 1000) << "the saved size was not read";
        EXPECT_TRUE (waitForPixel (layout.rowBar (0), colour)) << "the saved routing was not restored: " << hex (pixel (layout.rowBar (0)));

        // It works as always: the saved routing forwards, and a click switches a button.
        sink.clear();
        const SequencerClient::Message note { 0x90, 0x3c, 0x40 };
        ASSERT_TRUE (source.send (note));
        ASSERT_TRUE (sink.waitForCount (1)) << "the saved routing does not forward";
        EXPECT_EQ (sink.received().front(), note);
        const auto through = 0;   // Midi Through is the first output everywhere
        ASSERT_NO_FATAL_FAILURE (toggle (layout.outputButton (through), layout.outputFill (through), true));
        ASSERT_TRUE (run->isRunning()) << run->getOutput();

        ASSERT_NO_FATAL_FAILURE (closeNormally());
        EXPECT_EQ (autosaveFile().loadFileAsString(), oldText) << "the previous file changed";

        if (! readOnly)
        {
            for (auto& f : programFolder().findChildFiles (juce::File::findFiles, false))
                EXPECT_TRUE (f.getFileName() == "autosave.obxmr" || f.getFileName() == "filler" || f.getFileName() == "log.obxlog")
                    << "left behind: " << f.getFileName();
        }

        std::string problem;
        ASSERT_TRUE (unmountSmallFolder (problem)) << problem;
    }
}

//==============================================================================
/** Takes every sequencer client slot that is left, as a machine full of MIDI programs
    does: opening the sequencer's device is what makes a client. */
class AllSequencerClientSlots
{
public:
    AllSequencerClientSlots()     { takeTheFreeOnes(); }
    ~AllSequencerClientSlots()    { release(); }

    /** Takes any slot given up since: a client that JUCE made for a scan held one. */
    void takeTheFreeOnes()
    {
        for (int fd; files.size() < 256 && (fd = ::open ("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC)) >= 0;)
            files.push_back (fd);
    }

    /** Whether slots were taken and the sequencer then refused another. */
    bool tookThemAll() const      { return ! files.empty() && files.size() < 256; }

    void release()
    {
        for (const auto fd : files)
            ::close (fd);

        files.clear();
    }

private:
    std::vector<int> files;
};

TEST_F (FaultTest, ASequencerThatCannotBeOpenedKeepsTheSetupUntilItCan)
{
    SequencerClient source (uniqueName ("in").toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (uniqueName ("out").toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid());
    const juce::Colour colour (40, 170, 90);
    const std::vector<SavedRouting> routing { { source.name, sink.name, colour.getRed(), colour.getGreen(), colour.getBlue() } };
    const juce::String keptLine ("Cannot open the MIDI sequencer: the setup is kept until it can be opened");

    struct Case
    {
        const char* what;
        bool takenWhileRunning, comesBack;
    };

    for (const auto& c : { Case { "taken at the start, never given back", false, false },
                           Case { "taken at the start, given back while the program runs", false, true },
                           // With every device off JUCE makes its client only for each scan,
                           // so the program meets the full sequencer at its next check.
                           Case { "taken while the program runs with every device off, given back", true, true } })
    {
        SCOPED_TRACE (c.what);
        const auto state = c.takenWhileRunning ? makeState (950, 500, routing)
                                               : makeState (950, 500, routing, { source.name }, { sink.name });
        ASSERT_TRUE (autosaveFile().replaceWithText (foreignText (*state), false, false, "\n"));

        std::optional<AllSequencerClientSlots> slots;

        if (c.takenWhileRunning)
        {
            ASSERT_NO_FATAL_FAILURE (start());
            ASSERT_TRUE (waitForPixel (layout.rowBar (0), colour)) << "no restored routing";
        }

        slots.emplace();
        ASSERT_TRUE (slots->tookThemAll()) << "the sequencer never refused a client, or let none be made";

        if (! c.takenWhileRunning)
        {
            ASSERT_NO_FATAL_FAILURE (start());
        }

        ASSERT_TRUE (testing_support::runUntil ([&]
        {
            slots->takeTheFreeOnes();
            return log->countLines (keptLine) == 1;
        }, startTimeoutMs))
            << logFile().loadFileAsString();
        EXPECT_TRUE (waitForPixel (layout.rowBar (0), colour, false)) << "a routing is shown without its devices";

        if (c.comesBack)
        {
            slots.reset();
            ASSERT_TRUE (waitForPixel (layout.rowBar (0), colour, true, startTimeoutMs))
                << "the kept routing was not restored: " << hex (pixel (layout.rowBar (0)));

            if (! c.takenWhileRunning)
            {
                sink.clear();
                const SequencerClient::Message note { 0x90, 0x40, 0x30 };
                ASSERT_TRUE (source.send (note));
                ASSERT_TRUE (sink.waitForCount (1)) << "the kept routing does not forward";
                EXPECT_EQ (sink.received().front(), note);
            }
        }

        ASSERT_NO_FATAL_FAILURE (closeNormally());
        slots.reset();

        // Written by the program itself, and holding the setup as the file had it.
        EXPECT_EQ (autosaveFile().loadFileAsString(), state->toString());
        EXPECT_EQ (log->countLines (keptLine), 1);
        run.reset();
    }
}

//==============================================================================
TEST_F (FaultTest, HundredsOfDevicesAndRoutingsStartShowAndAreAllSavedBack)
{
    // 100 sources and 100 sinks (ports of one client: the kernel has room for only 64
    // clients, so 200 vmidi devices cannot exist), 300 routings between them.
    std::vector<std::string> sources, sinks;
    const auto stem = uniqueName ("m");

    for (int i = 0; i < 100; ++i)   sources.push_back ((stem + " in " + juce::String (i)).toStdString());
    for (int j = 0; j < 100; ++j)   sinks.push_back ((stem + " out " + juce::String (j)).toStdString());

    ManyPorts devices (stem.toStdString(), sources, sinks);
    ASSERT_TRUE (devices.isValid());

    std::vector<SavedRouting> routings;

    for (int i = 0; i < 100; ++i)
        for (int k = 0; k < 3; ++k)
            routings.push_back ({ sources[(size_t) i], sinks[(size_t) ((i * 3 + k * 7) % 100)], 60 + i, 100 + k * 50, 250 - i });

    const juce::StringArray onInputs { sources[0].c_str(), sources[99].c_str() }, onOutputs { sinks[50].c_str() };
    ASSERT_NO_FATAL_FAILURE (writeAutosave (950, 700, routings, onInputs, onOutputs));

    // Waited for as long as a starved machine can take: the time is printed, and the
    // start-up benchmark is where it is judged.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    ASSERT_NO_FATAL_FAILURE (start (400000));
    ASSERT_TRUE (waitForPixel (layout.rowBar (0), juce::Colour (60, 100, 250), true, startTimeoutMs)) << hex (pixel (layout.rowBar (0)));
    std::printf ("window with 200 devices and 300 routings shown after %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - started);

    juce::StringArray in, out;
    for (auto& s : sources)  in.add (s);
    for (auto& s : sinks)    out.add (s);
    EXPECT_TRUE (log->waitForDevices (in, out, {}, startTimeoutMs)) << "not every device got a button";
    EXPECT_EQ (desktop->getClientBounds (window).getHeight(), 700);

    const auto closing = juce::Time::getMillisecondCounterHiRes();
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    std::printf ("closed after %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - closing);

    const auto saved = juce::parseXML (autosaveFile());
    ASSERT_NE (saved, nullptr);
    ASSERT_EQ (saved->getNumChildElements(), (int) routings.size() + 3);

    for (size_t k = 0; k < routings.size(); ++k)
    {
        const auto* e = saved->getChildElement ((int) k);
        ASSERT_TRUE (e->hasTagName ("Routing"));
        EXPECT_EQ (e->getStringAttribute ("input").toStdString(), routings[k].input) << k;
        EXPECT_EQ (e->getStringAttribute ("output").toStdString(), routings[k].output) << k;
        EXPECT_EQ (e->getIntAttribute ("r"), routings[k].r) << k;
        EXPECT_EQ (e->getIntAttribute ("g"), routings[k].g) << k;
        EXPECT_EQ (e->getIntAttribute ("b"), routings[k].b) << k;
    }

    EXPECT_EQ (saved->getChildElement ((int) routings.size())->getStringAttribute ("name").toStdString(), sources[0]);
    EXPECT_EQ (saved->getChildElement ((int) routings.size() + 1)->getStringAttribute ("name").toStdString(), sources[99]);
    EXPECT_EQ (saved->getChildElement ((int) routings.size() + 2)->getStringAttribute ("name").toStdString(), sinks[50]);
}

//==============================================================================
class DeviceNameTest : public FaultTest,
                       public ::testing::WithParamInterface<const char*>
{
};

TEST_P (DeviceNameTest, AreShownRoutedSavedAndRestoredAsTheyAre)
{
    const juce::String given = juce::String::fromUTF8 (GetParam());

    // A source and a sink of the same name: one in each column.
    SequencerClient source (given.toStdString(), SequencerClient::Kind::source);
    SequencerClient sink (given.toStdString(), SequencerClient::Kind::sink);
    ASSERT_TRUE (source.isValid() && sink.isValid()) << "ALSA refused the name";

    // The name as the program shows it: the device's own, also where JUCE reads it as
    // Latin-1. The kernel names a port without a name itself ("port-" and its number),
    // so an empty device name cannot exist.
    const auto name = given.isEmpty() ? juce::String ("port-") + juce::String (source.port) : given;

    ASSERT_NO_FATAL_FAILURE (writeAutosave (950, Layout::heightFor (12)));
    ASSERT_NO_FATAL_FAILURE (start());
    ASSERT_TRUE (log->waitForDevices ({ name }, { name }))
        << "drawn as: " << log->getInputs().joinIntoString ("|").toStdString();

    // Shown: a button of its own in each column.
    const auto i = log->getInputs().indexOf (name), j = log->getOutputs().indexOf (name);
    ASSERT_TRUE (i >= 0 && j >= 0);
    EXPECT_EQ (log->getInputs().indexOf (name, false, i + 1), -1) << "only one button in the input column";

    // Routed with the mouse, both ends switched on, a message through.
    // Drawn again, more slowly, when the program missed a step of a quick gesture (a
    // sanitizer build is slow to take the mouse's moves) or a rebuild cancelled it.
    bool drawn = false;

    for (int attempt = 0; attempt < 3 && ! drawn; ++attempt)
    {
        dragRouting (*desktop, window, layout, i, j, attempt == 0 ? "0.03" : "0.15");
        drawn = waitForPixel (layout.rowBar (0), background, false);
    }

    ASSERT_TRUE (drawn) << "no routing row appeared";
    const auto rowColour = pixel (layout.rowBar (0));
    ASSERT_NO_FATAL_FAILURE (toggle (layout.inputButton (i), layout.inputFill (i), true));
    ASSERT_NO_FATAL_FAILURE (toggle (layout.outputButton (j), layout.outputFill (j), true));

    const SequencerClient::Message note { 0x90, 0x40, 0x50 }, later { 0xb0, 0x07, 0x11 };
    ASSERT_TRUE (source.send (note));
    ASSERT_TRUE (sink.waitForCount (1)) << "the routing did not forward";
    EXPECT_EQ (sink.received().front(), note);

    // Saved with the name escaped as XML needs, read back unchanged.
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    const auto text = autosaveFile().loadFileAsString();
    const auto saved = juce::parseXML (text);
    ASSERT_NE (saved, nullptr) << text;
    ASSERT_EQ (saved->getNumChildElements(), 3) << text;
    EXPECT_EQ (saved->getChildElement (0)->getStringAttribute ("input"), name) << text;
    EXPECT_EQ (saved->getChildElement (0)->getStringAttribute ("output"), name) << text;
    EXPECT_EQ (saved->getChildElement (1)->getStringAttribute ("name"), name) << text;
    EXPECT_EQ (saved->getChildElement (2)->getStringAttribute ("name"), name) << text;

    // Restored: the row with its colour, both buttons on, and the routing forwards.
    ASSERT_NO_FATAL_FAILURE (start());
    ASSERT_TRUE (log->waitForDevices ({ name }, { name }));
    EXPECT_TRUE (waitForPixel (layout.rowBar (0), rowColour)) << hex (pixel (layout.rowBar (0)));
    EXPECT_TRUE (waitForPixel (layout.inputFill (i), buttonOn));
    EXPECT_TRUE (waitForPixel (layout.outputFill (j), buttonOn));
    ASSERT_TRUE (source.send (later));
    ASSERT_TRUE (sink.waitForCount (2)) << "the restored routing did not forward";
    EXPECT_EQ (sink.received().back(), later);
    ASSERT_NO_FATAL_FAILURE (closeNormally());
    EXPECT_EQ (autosaveFile().loadFileAsString(), text) << "a run without changes saves the same";
}

std::string nameLabel (const ::testing::TestParamInfo<const char*>& info)
{
    const char* labels[] = { "Longest", "XmlCharacters", "NonAscii", "Empty" };
    return labels[info.index];
}

INSTANTIATE_TEST_SUITE_P (Names, DeviceNameTest,
                          ::testing::Values ("123456789 123456789 123456789 123456789 123456789 123456789 123",
                                             "<&\"'>",
                                             "Fl\xc3\xbcgel \xe2\x98\x83",
                                             ""),
                          nameLabel);
