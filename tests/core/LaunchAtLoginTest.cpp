/*
 * Checks the autostart entry that LaunchAtLogin writes, reads, refreshes and removes. Each test
 * gives it a folder inside a QTemporaryDir and a program path, so no real autostart folder takes
 * part. One test has GLib parse the entry and start a small script through it, which judges the
 * quoting by its effect. The others look at the file itself, the return values, isEnabled and
 * errorText.
 */
#include "core/shell/LaunchAtLogin.h"

#include <QFile>
#include <QTemporaryDir>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so tests that care about absence ask
// QFile::exists as well.
QString entryText(const LaunchAtLogin& launch) {
    QFile file(launch.entryPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program as the desktop starts it: GLib reads the entry and runs its
// Exec line. What the started program says `$0` is, or "" when nothing started.
std::string startedByTheDesktop(const LaunchAtLogin& launch, const fs::path& marker) {
    // GLib gives null for an entry it cannot parse or whose program it cannot find, so bad quoting
    // can already end here.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(launch.entryPath().toUtf8().constData());
    if (!info) return "";
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!launched) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return "";
    }
    // The launch returns before the script has run, so the marker is polled for up to 10 s. The
    // shell creates the file before printf fills it, hence the short sleep afterwards. If the time
    // runs out, readFile finds no file and gives "".
    for (auto waited = 0ms; waited < 10s && !fs::exists(marker); waited += 20ms) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);  // the one printf finished
    return readFile(marker);
}

TEST(LaunchAtLoginTest, TheDesktopStartsTheProgramAtPathsThatNeedQuotingAndEscaping) {
    QTemporaryDir work;
    const fs::path root = work.path().toStdString();
    // On disk the C++ escapes are gone: the sixth folder ends in one backslash. GLib undoes two
    // layers, the escapes of the key file and then the quoting of the Exec line, and each name
    // must come through both unchanged.
    const char* folders[] = {
        "my apps", "$HOME", "say \"hi\"", "`id`", "back\\slash", "ends in \\", "two \\\\ backslashes",
        "\\\" and \\$ and \\`", "all $ \" ` \\ of it", "ümlaut 名",
    };
    int index = 0;
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const auto program = root / folder / "korvalinth";
        // A marker of its own for each folder, so that one left by an earlier round cannot pass
        // for this start.
        const auto marker = root / ("started-" + std::to_string(index++));
        fs::create_directories(program.parent_path());
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is started. printf '%s' adds no line feed, which lets the marker be compared
        // with the path as it is.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.string() << "'\n";
        fs::permissions(program, fs::perms::owner_all);

        // The autostart folder does not exist in the first round, so setEnabled has to create it;
        // later rounds write over the same entry.
        LaunchAtLogin launch(QString::fromStdString((root / "autostart").string()),
                             QString::fromStdString(program.string()));
        ASSERT_TRUE(launch.setEnabled(true)) << launch.errorText().toStdString();
        EXPECT_TRUE(launch.isEnabled());
        EXPECT_EQ(startedByTheDesktop(launch, marker), program.string()) << entryText(launch).toStdString();
    }
}

// A line break would add keys; GLib looks for a program with "%%" in its
// path, as the field-code escape stands, and never starts it.
TEST(LaunchAtLoginTest, APathWithALineBreakAControlCharacterOrAPercentIsRefusedAndNothingIsWritten) {
    QTemporaryDir config;
    for (const char* program : {"/opt/korva\nlinth", "/opt/korva\rlinth", "/opt/korva\tlinth", "/opt/\x1b[1mkorvalinth",
                                "/opt/100%/korvalinth", "/opt/%f"}) {
        // The folder exists and can be written, so a refusal here comes from the program path
        // alone.
        LaunchAtLogin launch(config.path(), QString::fromUtf8(program));
        EXPECT_FALSE(launch.setEnabled(true)) << program;
        EXPECT_TRUE(launch.errorText().contains("cannot carry")) << launch.errorText().toStdString();
        EXPECT_FALSE(QFile::exists(launch.entryPath())) << program;
        EXPECT_FALSE(launch.isEnabled());
    }
}

TEST(LaunchAtLoginTest, TheEntryIsWrittenAgainInPlaceAndRemoved) {
    QTemporaryDir config;
    const QString folder = config.path() + "/autostart";
    // The folder is not there yet, so the two checks below also cover a missing folder: it counts
    // as off, and turning it off succeeds.
    LaunchAtLogin launch(folder, "/opt/korvalinth/korvalinth");
    EXPECT_FALSE(launch.isEnabled());
    EXPECT_TRUE(launch.setEnabled(false));  // nothing to remove

    ASSERT_TRUE(launch.setEnabled(true)) << launch.errorText().toStdString();
    EXPECT_EQ(launch.entryPath(), folder + "/korvalinth.desktop");
    const QString text = entryText(launch);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n")) << text.toStdString();
    // Enabling twice must replace the entry, not append to it.
    ASSERT_TRUE(launch.setEnabled(true));
    EXPECT_EQ(entryText(launch), text);

    ASSERT_TRUE(launch.setEnabled(false));
    EXPECT_FALSE(QFile::exists(launch.entryPath()));
    EXPECT_FALSE(launch.isEnabled());
}

// At start: an enabled entry that runs something else (an earlier version's
// folder) is written for this program; one the user turned off, or none, stays so.
TEST(LaunchAtLoginTest, RefreshRewritesOnlyAnEnabledEntryThatRunsAnotherProgram) {
    const QString program = "/home/u/korvalinth/korvalinth";
    // Taking the expected line from execValue keeps this test about when refresh writes, not about
    // how a path is quoted.
    const QString expectedExec = "Exec=" + *LaunchAtLogin::execValue(program) + "\n";
    const struct {
        const char* name;
        const char* before;  // nullptr: no entry
        bool rewritten;
    } cases[] = {
        {"an earlier version's folder",
         "[Desktop Entry]\nType=Application\nExec=\"/home/u/korvalinth/versions/1.0.0-1/bin/korvalinth\"\n", true},
        {"this program already", nullptr, false},
        {"turned off by the desktop",
         "[Desktop Entry]\nExec=/old/korvalinth\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden", "[Desktop Entry]\nExec=/old/korvalinth\nHidden=true\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        LaunchAtLogin launch(config.path(), program);
        if (c.before) {
            // The file object ends with this block, which flushes the text before entryText and
            // refresh read it.
            QFile file(launch.entryPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.before);
        } else {
            // The entry is the one LaunchAtLogin writes for this very program, so refresh has
            // nothing to change.
            ASSERT_TRUE(launch.setEnabled(true));
        }
        const QString before = entryText(launch);
        EXPECT_TRUE(launch.refresh()) << launch.errorText().toStdString();
        if (c.rewritten) {
            // The leading line break makes Exec match from the start of a line, not inside another
            // key.
            EXPECT_TRUE(entryText(launch).contains("\n" + expectedExec)) << entryText(launch).toStdString();
            EXPECT_TRUE(launch.isEnabled());
        } else {
            EXPECT_EQ(entryText(launch), before);
        }
    }
    // With neither entry nor folder, refresh reports success and creates nothing; otherwise a mere
    // start would switch the setting on.
    QTemporaryDir empty;
    LaunchAtLogin none(empty.path() + "/autostart", program);
    EXPECT_TRUE(none.refresh());
    EXPECT_FALSE(QFile::exists(none.entryPath()));
}

TEST(LaunchAtLoginTest, AnEntryTheDesktopHidOrDisabledCountsAsOff) {
    QTemporaryDir config;
    LaunchAtLogin launch(config.path(), "/usr/bin/korvalinth");
    // Either key alone turns the entry off, and Hidden=false does not outweigh the other. Only the
    // [Desktop Entry] group counts, so Hidden=true under [Desktop Action x] changes nothing. The
    // first Exec differs from the program given above, yet the entry is on: isEnabled does not
    // compare programs.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=korvalinth\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n[Desktop Action x]\nHidden=true\n", true},
    };
    // The same object serves all cases, so isEnabled has to read the file anew at each call.
    for (const auto& c : cases) {
        QFile file(launch.entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.text);
        // Without closing, the text could still sit in the buffer when isEnabled reads the file.
        file.close();
        EXPECT_EQ(launch.isEnabled(), c.enabled) << c.text;
    }
}

TEST(LaunchAtLoginTest, AFolderThatCannotBeMadeIsReported) {
    QTemporaryDir config;
    QFile blocker(config.path() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
    blocker.close();
    // A file in the folder's place makes creation fail even for root, which a folder without write
    // permission would not.
    LaunchAtLogin launch(blocker.fileName(), "/usr/bin/korvalinth");
    EXPECT_FALSE(launch.setEnabled(true));
    EXPECT_FALSE(launch.errorText().isEmpty());
    EXPECT_FALSE(launch.isEnabled());
}

}  // namespace
}  // namespace korvalinth
