// The Debian package as a user gets it: its control fields, the files it installs, the
// desktop entry and icons a menu shows, its copyright, and the installed program itself
// started from a clean prefix, closed, and uninstalled again.

#include "Desktop.h"
#include "ProgramUnderTest.h"
#include "TestSupport.h"

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <unistd.h>

using testing_support::runCommand;

namespace
{
    const juce::File debFile (SWITCHYARD_DEB_FILE);
    const juce::String version (SWITCHYARD_VERSION);
    const std::vector<int> iconSizes { 16, 32, 48, 64, 128, 256 };

    juce::String iconPath (int size)
    {
        return "usr/share/icons/hicolor/" + juce::String (size) + "x" + juce::String (size) + "/apps/switchyard.png";
    }

    /** Every file below the folder, hidden ones too, as paths relative to it. */
    std::set<juce::String> filesBelow (const juce::File& folder)
    {
        std::set<juce::String> files;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
            files.insert (entry.getFile().getRelativePathFrom (folder));

        return files;
    }

    std::string describe (const std::set<juce::String>& files)
    {
        juce::StringArray lines;

        for (const auto& f : files)
            lines.add (f);

        return lines.joinIntoString (", ").toStdString();
    }

    /** A folder of its own for one test, removed with everything in it afterwards. */
    struct ScratchFolder
    {
        ScratchFolder()   { folder.createDirectory(); }
        ~ScratchFolder()  { folder.deleteRecursively(); }

        const juce::File folder { juce::File::createTempFile ("package-test") };
    };

    /** The package's files unpacked into a prefix, as `dpkg -i` would lay them out under /. */
    juce::File extract (const juce::File& prefix)
    {
        const auto result = runCommand ({ "dpkg-deb", "-x", debFile.getFullPathName(), prefix.getFullPathName() });
        EXPECT_EQ (result.exitCode, 0) << result.output;
        return prefix;
    }

    /** A root folder with a dpkg database of its own, empty, so dpkg installs into it
        and removes from it exactly as it would under / on a fresh system. */
    struct DpkgRoot
    {
        explicit DpkgRoot (const juce::File& rootFolder) : root (rootFolder)
        {
            root.getChildFile ("var/lib/dpkg/info").createDirectory();
            root.getChildFile ("var/lib/dpkg/updates").createDirectory();
            root.getChildFile ("var/lib/dpkg/status").create();
        }

        testing_support::CommandResult dpkg (const juce::StringArray& args) const
        {
            juce::StringArray command { "dpkg", "--root=" + root.getFullPathName() };
            command.addArray (args);
            return runCommand (command, 120000);
        }

        juce::String status() const
        {
            return runCommand ({ "dpkg-query", "--root=" + root.getFullPathName(), "-W", "-f=${Status}", "switchyard" })
                       .output.trim();
        }

        /** Everything below the root, folders too, but dpkg's own database. */
        std::set<juce::String> contents() const
        {
            std::set<juce::String> entries;

            for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories))
            {
                const auto path = entry.getFile().getRelativePathFrom (root);

                if (path != "var" && path != "var/lib" && ! path.startsWith ("var/lib/dpkg"))
                    entries.insert (path);
            }

            return entries;
        }

        const juce::File root;
    };

    /** The key=value lines of a desktop entry's [Desktop Entry] group. */
    std::map<juce::String, juce::String> readDesktopEntry (const juce::File& file)
    {
        std::map<juce::String, juce::String> keys;
        juce::String group;

        for (auto line : juce::StringArray::fromLines (file.loadFileAsString()))
        {
            line = line.trim();

            if (line.startsWith ("["))
                group = line;
            else if (group == "[Desktop Entry]" && line.contains ("="))
                keys[line.upToFirstOccurrenceOf ("=", false, false)] = line.fromFirstOccurrenceOf ("=", false, false);
        }

        return keys;
    }

    /** Mean per-channel difference of two images of the same size, over opaque-ish pixels
        composited on mid grey so transparent areas count by what they show. */
    double meanDifference (const juce::Image& a, const juce::Image& b)
    {
        double total = 0;
        const auto grey = juce::Colour (0xff808080);

        for (int y = 0; y < a.getHeight(); ++y)
        {
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const auto p = grey.overlaidWith (a.getPixelAt (x, y));
                const auto q = grey.overlaidWith (b.getPixelAt (x, y));
                total += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen())
                       + std::abs (p.getBlue() - q.getBlue());
            }
        }

        return total / (3.0 * a.getWidth() * a.getHeight());
    }

    juce::String gunzip (const juce::File& file)
    {
        juce::FileInputStream raw (file);
        juce::GZIPDecompressorInputStream stream (&raw, false, juce::GZIPDecompressorInputStream::gzipFormat);
        return stream.readEntireStreamAsString();
    }
}

//==============================================================================
TEST (Package, ControlFieldsDescribeTheProgramAndItsLibraries)
{
    ASSERT_TRUE (debFile.existsAsFile()) << debFile.getFullPathName();

    // All control fields in one call: "Name: value" lines, continued by indented lines.
    std::map<juce::String, juce::String> fields;
    juce::String current;

    for (const auto& line : juce::StringArray::fromLines (runCommand ({ "dpkg-deb", "-f", debFile.getFullPathName() }).output))
    {
        if (line.startsWith (" ") && current.isNotEmpty())
            fields[current] << "\n" << line;
        else if (line.contains (": "))
            fields[current = line.upToFirstOccurrenceOf (": ", false, false)] = line.fromFirstOccurrenceOf (": ", false, false);
    }

    const auto field = [&] (const juce::String& name)    { return fields[name].trim(); };

    const auto architecture = runCommand ({ "dpkg", "--print-architecture" }).output.trim();

    EXPECT_EQ (field ("Package"), "switchyard");
    EXPECT_EQ (field ("Version"), version);
    EXPECT_EQ (field ("Architecture"), architecture);
    EXPECT_EQ (field ("Section"), "sound");
    EXPECT_EQ (field ("Priority"), "optional");
    EXPECT_TRUE (std::regex_match (field ("Maintainer").toStdString(), std::regex ("[^<>]+ <[^@<> ]+@[^@<> ]+\\.[a-z]+>")))
        << field ("Maintainer");

    const auto description = juce::StringArray::fromLines (field ("Description"));
    ASSERT_GE (description.size(), 3);
    EXPECT_EQ (description[0], "desktop MIDI router");
    EXPECT_TRUE (description[1].startsWith (" Switchyard ")) << description[1];

    // Linked libraries come from dpkg-shlibdeps (with versions), the X11 ones JUCE opens at
    // run time are listed by hand; without any of them the window never opens.
    juce::StringArray depends;
    depends.addTokens (field ("Depends"), ",", "");
    depends.trim();

    std::set<juce::String> names;

    for (const auto& d : depends)
        names.insert (d.upToFirstOccurrenceOf (" ", false, false));

    for (const auto* library : { "libc6", "libstdc++6", "libasound2", "libfreetype6", "libpng16-16",
                                 "libx11-6", "libxext6", "libxcursor1", "libxinerama1", "libxrandr2", "libxrender1" })
        EXPECT_EQ (names.count (library), 1u) << library << " missing from Depends: " << field ("Depends");

    EXPECT_TRUE (depends.joinIntoString (",").contains ("libc6 (>= ")) << "no versions: dpkg-shlibdeps did not run";

    // This system (a Debian like the users') has every dependency, in a version that
    // satisfies it, as `dpkg -i` demands.
    juce::StringArray query { "dpkg-query", "-W", "-f=${Package}|${Status}|${Version}\n" };

    for (const auto& name : names)
        query.add (name);

    std::map<juce::String, juce::String> systemPackages;   // name -> "status|version"

    for (const auto& line : juce::StringArray::fromLines (runCommand (query).output.trim()))
        systemPackages[line.upToFirstOccurrenceOf ("|", false, false).upToFirstOccurrenceOf (":", false, false)]
            = line.fromFirstOccurrenceOf ("|", false, false);

    for (const auto& dependency : depends)
    {
        const auto name = dependency.upToFirstOccurrenceOf (" ", false, false);
        const auto installed = systemPackages[name];
        EXPECT_TRUE (installed.startsWith ("install ok installed|")) << name << ": " << installed;

        if (dependency.contains ("("))
        {
            const auto relation = dependency.fromFirstOccurrenceOf ("(", false, false).upToFirstOccurrenceOf (")", false, false).trim();
            const auto comparison = runCommand ({ "dpkg", "--compare-versions",
                                                  installed.fromFirstOccurrenceOf ("|", false, false),
                                                  relation.upToFirstOccurrenceOf (" ", false, false),
                                                  relation.fromFirstOccurrenceOf (" ", false, false) });
            EXPECT_EQ (comparison.exitCode, 0) << dependency << " but " << installed;
        }
    }
}

TEST (Package, InstallsTheProgramItsMenuEntryIconsAndDocumentsOnly)
{
    ScratchFolder scratch;
    const auto prefix = extract (scratch.folder.getChildFile ("root"));

    std::set<juce::String> expected { "usr/bin/Switchyard",
                                      "usr/share/applications/switchyard.desktop",
                                      "usr/share/doc/switchyard/copyright",
                                      "usr/share/doc/switchyard/changelog.gz",
                                      "usr/share/man/man1/Switchyard.1.gz" };

    for (auto size : iconSizes)
        expected.insert (iconPath (size));

    EXPECT_EQ (filesBelow (prefix), expected) << "the package holds: " << describe (filesBelow (prefix));

    const auto program = prefix.getChildFile ("usr/bin/Switchyard");
    const auto permissions = std::filesystem::status (program.getFullPathName().toStdString()).permissions();
    EXPECT_EQ (permissions, std::filesystem::perms (0755));

    // Owned by root and world-readable, as dpkg would install them.
    const auto listing = runCommand ({ "dpkg-deb", "-c", debFile.getFullPathName() }).output;

    for (const auto& line : juce::StringArray::fromLines (listing.trim()))
    {
        EXPECT_TRUE (line.contains (" root/root ")) << line;
        EXPECT_TRUE (line.startsWith ("drwxr-xr-x") || line.startsWith ("-rw-r--r--") || line.startsWith ("-rwxr-xr-x"))
            << line;
    }
}

TEST (Package, DesktopEntryIsValidAndNamesTheInstalledProgramAndIcon)
{
    ScratchFolder scratch;
    const auto prefix = extract (scratch.folder.getChildFile ("root"));
    const auto entryFile = prefix.getChildFile ("usr/share/applications/switchyard.desktop");

    const auto validation = runCommand ({ "desktop-file-validate", entryFile.getFullPathName() });
    EXPECT_EQ (validation.exitCode, 0) << validation.output;
    EXPECT_EQ (validation.output.trim(), "") << "warnings: " << validation.output;

    auto entry = readDesktopEntry (entryFile);
    EXPECT_EQ (entry["Type"], "Application");
    EXPECT_EQ (entry["Name"], "Switchyard");
    EXPECT_NE (entry["Comment"], "");
    EXPECT_EQ (entry["Terminal"], "false");

    juce::StringArray categories;
    categories.addTokens (entry["Categories"], ";", "");
    categories.removeEmptyStrings();

    for (const auto* category : { "Audio", "Midi", "AudioVideo" })
        EXPECT_TRUE (categories.contains (category)) << entry["Categories"];

    // The command a menu runs is a program the package puts on the PATH.
    EXPECT_TRUE (prefix.getChildFile ("usr/bin").getChildFile (entry["Exec"]).existsAsFile()) << entry["Exec"];

    // The icon theme finds the icon by name at every size, and each is the logo.
    ASSERT_EQ (entry["Icon"], "switchyard");
    const auto logo = juce::ImageFileFormat::loadFrom (juce::File (SWITCHYARD_LOGO));
    ASSERT_TRUE (logo.isValid());

    for (auto size : iconSizes)
    {
        const auto file = prefix.getChildFile (iconPath (size));
        const auto icon = juce::ImageFileFormat::loadFrom (file);

        ASSERT_TRUE (icon.isValid()) << file.getFullPathName();
        EXPECT_EQ (icon.getWidth(), size);
        EXPECT_EQ (icon.getHeight(), size);

        if (size >= 32)
        {
            const auto scaled = icon.rescaled (logo.getWidth(), logo.getHeight(), juce::Graphics::highResamplingQuality);
            EXPECT_LT (meanDifference (scaled, logo), 12.0) << size << "x" << size << " does not look like the logo";
        }
    }
}

TEST (Package, CopyrightIsMachineReadableAndCoversJuce)
{
    ScratchFolder scratch;
    const auto prefix = extract (scratch.folder.getChildFile ("root"));
    const auto docs = prefix.getChildFile ("usr/share/doc/switchyard");
    const auto copyright = docs.getChildFile ("copyright").loadFileAsString();

    EXPECT_TRUE (copyright.startsWith ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));

    // Each paragraph is separated by one empty line; every licence a Files paragraph names
    // has its text in a stand-alone License paragraph.
    juce::StringArray paragraphs;
    paragraphs.addTokens (copyright.replace ("\n\n", "\x01"), "\x01", "");

    std::set<juce::String> used, defined;
    bool programIsGpl3OrLater = false;

    for (const auto& paragraph : paragraphs)
    {
        const auto lines = juce::StringArray::fromLines (paragraph.trim());
        const auto licence = lines.joinIntoString ("\n").fromFirstOccurrenceOf ("License: ", false, false)
                                  .upToFirstOccurrenceOf ("\n", false, false).trim();

        if (lines[0].startsWith ("Files:"))
        {
            ASSERT_NE (licence, "") << paragraph;
            used.insert (licence);
            programIsGpl3OrLater |= lines[0] == "Files: *" && licence == "GPL-3+";
        }
        else if (lines[0].startsWith ("License: "))
        {
            EXPECT_GT (lines.size(), 2) << "licence without text: " << lines[0];
            defined.insert (licence);
        }
    }

    EXPECT_TRUE (programIsGpl3OrLater);
    EXPECT_EQ (used, defined);
    EXPECT_EQ (used, (std::set<juce::String> { "GPL-3+", "GPL-3", "ISC" }));

    // JUCE is linked in; its modules and their owner are named.
    for (const auto* text : { "JUCE", "Raw Material Software", "juce_core", "juce_gui_basics",
                              "/usr/share/common-licenses/GPL-3" })
        EXPECT_TRUE (copyright.contains (text)) << text;

    // The changelog's newest entry is this version; the man page is there to read.
    EXPECT_TRUE (gunzip (docs.getChildFile ("changelog.gz")).startsWith ("switchyard (" + version + ") "));
    EXPECT_TRUE (gunzip (prefix.getChildFile ("usr/share/man/man1/Switchyard.1.gz")).contains (".SH NAME"));
}

//==============================================================================
// The package installed with dpkg into a root of its own, the installed program started
// the way a menu starts it (its Exec line, with the package's bin folder on PATH) on a
// desktop of its own with a fresh home folder, closed, and the package removed and purged.
TEST (Package, InstalledWithDpkgRunsClosesAndUninstallsLeavingOnlyTheUsersFiles)
{
    REQUIRE_SEQUENCER();

    if (::geteuid() != 0)
        GTEST_SKIP() << "dpkg installs as root (the test machine runs the tests as root)";

    ScratchFolder scratch;
    const DpkgRoot dpkgRoot (scratch.folder.getChildFile ("root"));
    const auto& prefix = dpkgRoot.root;
    const auto home = scratch.folder.getChildFile ("home");
    const auto tmp = scratch.folder.getChildFile ("tmp");
    ASSERT_TRUE (home.createDirectory() && tmp.createDirectory());

    // The scratch database knows no other package, so dependencies are waived here; the
    // control-field test checks them against this system's.
    const auto install = dpkgRoot.dpkg ({ "--force-depends", "-i", debFile.getFullPathName() });
    ASSERT_EQ (install.exitCode, 0) << install.output;
    ASSERT_EQ (dpkgRoot.status(), "install ok installed");

    const auto listed = dpkgRoot.dpkg ({ "-L", "switchyard" });
    EXPECT_TRUE (listed.output.contains ("/usr/bin/Switchyard\n")) << listed.output;

    for (const auto& path : juce::StringArray::fromLines (listed.output.trim()))
        EXPECT_TRUE (prefix.getChildFile (path.substring (1)).exists()) << path << " listed but not installed";

    const auto installed = filesBelow (prefix);
    const auto exec = readDesktopEntry (prefix.getChildFile ("usr/share/applications/switchyard.desktop"))["Exec"];
    ASSERT_EQ (exec, "Switchyard");

    e2e::Desktop desktop;
    ASSERT_TRUE (desktop.isReady()) << desktop.getProblem();

    const auto path = prefix.getChildFile ("usr/bin").getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
    const auto output = scratch.folder.getChildFile ("output.txt");

    e2e::Process program ({ "env", "PATH=" + path.toStdString(), exec.toStdString() },
                          desktop.environmentWith ({ { "HOME", home.getFullPathName().toStdString() },
                                                     { "TMPDIR", tmp.getFullPathName().toStdString() },
                                                     { "XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toStdString() } }),
                          output.getFullPathName().toStdString());
    ASSERT_TRUE (program.hasStarted());

    const auto window = desktop.waitForWindow ("Switchyard", 90000, [&] (unsigned long w)
    {
        return e2e::SwitchyardRun::showsHeader (desktop, w);
    });
    ASSERT_NE (window, 0ul) << "no window showing the program; it said: " << output.loadFileAsString();

    // Its class is the one the desktop entry gives launchers to match it by.
    EXPECT_EQ (desktop.xdotool ({ "search", "--class", "^Switchyard$" }), 0) << "no window of class Switchyard";

    const auto logFile = home.getChildFile ("Documents/Obrix/Switchyard/log.obxlog");
    EXPECT_TRUE (e2e::waitUntil ([&] { return logFile.loadFileAsString().contains ("Finished starting application"); }, 30000))
        << "log: " << logFile.loadFileAsString();
    EXPECT_TRUE (logFile.loadFileAsString().contains ("Obrix Switchyard"));

    // Closed the way a user closes it: the window manager asks the window to close.
    char id[32];
    std::snprintf (id, sizeof (id), "0x%lx", window);
    ASSERT_EQ (desktop.wmctrl ({ "-i", "-c", id }), 0);

    const auto status = program.waitForExit (60000);
    ASSERT_TRUE (status.has_value()) << "still running a minute after the close request; log: "
                                     << logFile.loadFileAsString() << "\noutput: " << output.loadFileAsString();
    EXPECT_EQ (*status, 0) << output.loadFileAsString();

    // It changed nothing in its installation, so removing and purging the package leaves
    // nothing of it; what is left is the user's own: the log and the autosave file in the
    // documents folder, and the desktop's settings cache, which JUCE's display-scale
    // look-up through /usr/bin/gsettings opens.
    EXPECT_EQ (filesBelow (prefix), installed);

    const auto removal = dpkgRoot.dpkg ({ "-r", "switchyard" });
    ASSERT_EQ (removal.exitCode, 0) << removal.output;
    const auto purge = dpkgRoot.dpkg ({ "-P", "switchyard" });
    ASSERT_EQ (purge.exitCode, 0) << purge.output;

    EXPECT_EQ (dpkgRoot.status(), "") << "dpkg still knows the package";
    EXPECT_TRUE (dpkgRoot.contents().empty()) << "left in the root: " << describe (dpkgRoot.contents());

    ASSERT_TRUE (prefix.deleteRecursively());
    output.deleteFile();

    auto left = filesBelow (scratch.folder);

    if (juce::File ("/usr/bin/gsettings").existsAsFile())
        left.erase ("home/.cache/dconf/user");

    EXPECT_EQ (left, (std::set<juce::String> { "home/Documents/Obrix/Switchyard/log.obxlog",
                                               "home/Documents/Obrix/Switchyard/autosave.obxmr" }))
        << "left behind: " << describe (left);
}
