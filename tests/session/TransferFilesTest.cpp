/*
 * Exercises the disk side of receiving a file on real temporary folders. A part file gets its name
 * from the file name and transfer id, is created and written, and is finally moved to the first
 * free name; leftovers of an earlier run are swept by name, age and type. The tests look at file
 * contents and links after each call, since damage to a neighbouring file or a link's target would
 * not show in the return value. The last test changes the process environment to steer where
 * downloads go.
 */
#include "session/filetransfer/TransferFiles.h"

#include "FileTransferTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvalinth::session {
namespace {

using namespace korvalinth::testing;

TEST(TransferFilesTest, MoveTakesTheFirstFreeName) {
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string saved;
    };
    // The lowest free number wins, even in a gap: with "report (2).pdf" taken, (1) is used. The
    // number goes before the last extension only, and at the very end when there is no extension
    // or nothing follows the dot.
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"README", {"README"}, "README (1)"},
        {"trailing.", {"trailing."}, "trailing. (1)"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        // Every taken file gets content of its own, so an overwrite would show when they are read
        // back below.
        for (const auto& name : c.taken) writeFile(folder.path() / name, "old " + name);
        writeFile(folder.path() / ".part", "new");
        auto moved = TransferFiles::moveToFreeName(folder.path() / ".part", folder.path(), c.name);
        ASSERT_TRUE(moved.savedName) << c.name << ": " << moved.error;
        EXPECT_EQ(*moved.savedName, c.saved) << c.name;
        EXPECT_EQ(readFile(folder.path() / c.saved), "new");
        for (const auto& name : c.taken) EXPECT_EQ(readFile(folder.path() / name), "old " + name);
        EXPECT_FALSE(fs::exists(folder.path() / ".part"));
    }
}

TEST(TransferFilesTest, MoveNeverReplacesALinkOrAFileThatAppeared) {
    TempFolder folder;
    TempFolder elsewhere;
    writeFile(elsewhere.path() / "target", "outside");
    // A dangling link and a link to a file outside both count as taken.
    fs::create_symlink(elsewhere.path() / "missing", folder.path() / "a.txt");
    fs::create_symlink(elsewhere.path() / "target", folder.path() / "a (1).txt");
    writeFile(folder.path() / ".part", "new");
    auto moved = TransferFiles::moveToFreeName(folder.path() / ".part", folder.path(), "a.txt");
    ASSERT_TRUE(moved.savedName);
    // Both links count as taken, which leaves (2). An existence check that follows links would
    // have called the dangling "a.txt" free.
    EXPECT_EQ(*moved.savedName, "a (2).txt");
    EXPECT_EQ(readFile(elsewhere.path() / "target"), "outside");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "a.txt"));
}

TEST(TransferFilesTest, PartFileReplacesAStaleLinkWithoutFollowingIt) {
    TempFolder folder;
    TempFolder elsewhere;
    writeFile(elsewhere.path() / "target", "outside");
    const auto part = folder.path() / TransferFiles::partFileName("a.txt", "id");
    fs::create_symlink(elsewhere.path() / "target", part);
    auto handle = TransferFiles::createPartFile(part);
    ASSERT_TRUE(handle);
    // The result converts to true on an error, so false means the write succeeded.
    EXPECT_FALSE(handle.writeAll("new"));
    handle.close();
    EXPECT_FALSE(fs::is_symlink(part));
    EXPECT_EQ(readFile(part), "new");
    EXPECT_EQ(readFile(elsewhere.path() / "target"), "outside");
}

TEST(TransferFilesTest, PartFileNameStaysWithinTheNameLimit) {
    // The slash and colon are dropped from the id, leaving "..xy". The name therefore stays a
    // single path component and cannot lead out of the folder.
    EXPECT_EQ(TransferFiles::partFileName("a.txt", "../x:y"), ".a.txt...xy.part");
    const std::string longName(200, 'n');
    const auto name = TransferFiles::partFileName(longName, std::string(300, 'i'));
    EXPECT_LE(name.size(), 255u);
    // The id is cut to 48 bytes: 1 + 200 + 1 + 48 + 5 makes 255, exactly the limit.
    EXPECT_EQ(name, "." + longName + "." + std::string(48, 'i') + ".part");
    // A multi-byte id is cut between characters: 16 of the 3-byte "文" fit 48 bytes.
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "\xE6\x96\x87";
    // The leading "x" takes one byte, so 15 characters fit (1 + 45 = 46) and a 16th would reach
    // 49. The cut falls before it, not inside it.
    EXPECT_EQ(TransferFiles::partFileName("a", "x" + wide), ".a.x" + wide.substr(0, 45) + ".part");
}

TEST(TransferFilesTest, StalePartFilesOfAnEarlierRunGoAndNothingElse) {
    const std::string id = "6f1c0a52-9b3e-4d27-8e15-c0ffee123abc";
    const auto startedAt = std::chrono::system_clock::now();
    struct Case {
        std::string name;
        std::chrono::seconds age;  // before the start; negative: written after it
        bool removed;
    };
    // Only a leading dot, a name, a full UUID in either letter case and a final ".part" count, and
    // only when the file is older than the start. The other rows each miss by one detail, such as
    // a missing dot, an id one digit short or a "+" for a hyphen.
    const Case cases[] = {
        {TransferFiles::partFileName("report.pdf", id), std::chrono::hours(1), true},
        {TransferFiles::partFileName("a", "6F1C0A52-9B3E-4D27-8E15-C0FFEE123ABC"), std::chrono::seconds(5), true},
        {TransferFiles::partFileName("now.bin", id), std::chrono::seconds(-5), false},
        {"report.pdf.part", std::chrono::hours(1), false},
        {".report.pdf.part", std::chrono::hours(1), false},
        {"report.pdf." + id + ".part", std::chrono::hours(1), false},
        {"." + id + ".part", std::chrono::hours(1), false},
        {".report.pdf." + id + ".part.txt", std::chrono::hours(1), false},
        {".report.pdf.6f1c0a52-9b3e-4d27-8e15-c0ffee123ab.part", std::chrono::hours(1), false},
        {".report.pdf.6f1c0a52+9b3e-4d27-8e15-c0ffee123abc.part", std::chrono::hours(1), false},
        {TransferFiles::partFileName("x", "upload-1"), std::chrono::hours(1), false},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        writeFile(folder.path() / c.name, c.name);
        // A negative age puts the time after the start. Five seconds is ample room for the moments
        // that pass between taking `startedAt` and this line.
        fs::last_write_time(folder.path() / c.name, fs::file_time_type::clock::now() - c.age);
    }
    // A link or a folder of our name pattern is nobody's part file: both stay, and so does the link's target.
    TempFolder elsewhere;
    writeFile(elsewhere.path() / "target", "the user's");
    const auto link = TransferFiles::partFileName("link", id);
    const auto subfolder = TransferFiles::partFileName("folder", id);
    fs::create_symlink(elsewhere.path() / "target", folder.path() / link);
    fs::create_directory(folder.path() / subfolder);
    // Both are aged by an hour so that their type alone can spare them. AT_SYMLINK_NOFOLLOW stamps
    // the link itself; fs::last_write_time would change its target instead.
    for (const auto& name : {link, subfolder}) {
        ::timespec old[2] = {{0, UTIME_OMIT}, {startedAt.time_since_epoch() / std::chrono::seconds(1) - 3600, 0}};
        ::utimensat(AT_FDCWD, (folder.path() / name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }

    auto removed = TransferFiles::removeStalePartFiles(folder.path(), startedAt);
    // Directory listings come in no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder.path() / c.name), !c.removed) << c.name;
        if (c.removed) expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::is_symlink(folder.path() / link));
    EXPECT_TRUE(fs::is_directory(folder.path() / subfolder));
    EXPECT_EQ(readFile(elsewhere.path() / "target"), "the user's");
    EXPECT_TRUE(TransferFiles::removeStalePartFiles(folder.path() / "missing", startedAt).empty());
}

TEST(TransferFilesTest, DownloadsFolderFollowsUserDirs) {
    TempFolder home;
    setenv("HOME", home.path().c_str(), 1);
    // With this unset the lookup falls back to $HOME/.config, where the cases below write their
    // file.
    unsetenv("XDG_CONFIG_HOME");
    struct Case {
        const char* label;
        std::string dirsFile;  // empty: no file
        fs::path expected;
    };
    // $HOME is expanded, leading blanks are skipped and \" is unescaped. A missing, commented-out
    // or relative entry falls back to Downloads under the home folder.
    const Case cases[] = {
        {"no file", "", home.path() / "Downloads"},
        {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
         home.path() / "Fetched"},
        {"absolute", "# comment\n  XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
        {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"\n", home.path() / "My \"Stuff\""},
        {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/No\"\n", home.path() / "Downloads"},
        {"relative value ignored", "XDG_DOWNLOAD_DIR=\"Fetched\"\n", home.path() / "Downloads"},
        {"just home", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home.path()},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file, which would otherwise answer for a case that has none.
        fs::remove_all(home.path() / ".config");
        if (!c.dirsFile.empty()) {
            fs::create_directories(home.path() / ".config");
            writeFile(home.path() / ".config" / "user-dirs.dirs", c.dirsFile);
        }
        EXPECT_EQ(TransferFiles::xdgDownloadsFolder(), c.expected) << c.label;
    }
    TempFolder config;
    // The last case's file is still in $HOME/.config and names the home folder itself, so getting
    // FromXdg shows that XDG_CONFIG_HOME takes precedence.
    writeFile(config.path() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/FromXdg\"\n");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(TransferFiles::xdgDownloadsFolder(), home.path() / "FromXdg");
    // The variable is process-wide and `config` is about to be deleted, so later tests must not
    // inherit it.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace korvalinth::session
