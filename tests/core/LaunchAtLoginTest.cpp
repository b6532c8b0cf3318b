/*
 * Drives LaunchAtLogin against temporary folders and checks the desktop entry file that turns
 * autostart on. The state lives in that file alone: setEnabled writes or removes it, and isEnabled
 * reads it again, so edits made by others count too.
 */
#include "core/shell/LaunchAtLogin.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace korvalinth {
namespace {

// Gives an empty string when the entry cannot be opened.
QString entryText(const LaunchAtLogin& launch) {
    QFile file(launch.entryPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(LaunchAtLoginTest, TheAutostartEntryIsWrittenRunningThisProgramAndRemoved) {
    QTemporaryDir config;
    const QString folder = config.path() + "/autostart";
    // The path holds characters that are special in an Exec value: a space, a quote, a dollar sign
    // and a percent sign. The folder does not exist yet, so turning autostart on must create it.
    LaunchAtLogin launch(folder, "/opt/my apps/korva\"linth$1%");
    EXPECT_FALSE(launch.isEnabled());
    EXPECT_TRUE(launch.setEnabled(false));  // nothing to remove

    ASSERT_TRUE(launch.setEnabled(true)) << launch.errorText().toStdString();
    EXPECT_EQ(launch.entryPath(), folder + "/korvalinth.desktop");
    EXPECT_TRUE(launch.isEnabled());
    const QString text = entryText(launch);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    // The outer quotes keep the space inside one argument, the quote and dollar sign get a
    // backslash, and the percent sign is doubled because a single one starts a field code.
    EXPECT_TRUE(text.contains("\nExec=\"/opt/my apps/korva\\\"linth\\$1%%\"\n")) << text.toStdString();
    ASSERT_TRUE(launch.setEnabled(true));  // written again, in place
    EXPECT_EQ(entryText(launch), text);

    ASSERT_TRUE(launch.setEnabled(false));
    EXPECT_FALSE(QFile::exists(launch.entryPath()));
    EXPECT_FALSE(launch.isEnabled());
}

TEST(LaunchAtLoginTest, AnEntryTheDesktopHidOrDisabledCountsAsOff) {
    QTemporaryDir config;
    LaunchAtLogin launch(config.path(), "/usr/bin/korvalinth");
    // Either key can turn the entry off. In the last case Hidden=true belongs to another group, so
    // it has no effect.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=korvalinth\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        QFile file(launch.entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.text);
        file.close();
        EXPECT_EQ(launch.isEnabled(), c.enabled) << c.text;
    }
}

TEST(LaunchAtLoginTest, AFolderThatCannotBeMadeIsReported) {
    QTemporaryDir config;
    QFile blocker(config.path() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
    blocker.close();
    // A regular file in the folder's place makes creation fail for every user, whereas missing
    // write permission would not stop root.
    LaunchAtLogin launch(blocker.fileName(), "/usr/bin/korvalinth");
    EXPECT_FALSE(launch.setEnabled(true));
    EXPECT_FALSE(launch.errorText().isEmpty());
    EXPECT_FALSE(launch.isEnabled());
}

}  // namespace
}  // namespace korvalinth
