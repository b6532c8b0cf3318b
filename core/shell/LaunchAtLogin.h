#pragma once

#include <QString>

#include <optional>

namespace korvalinth {

// Starting the host when the user signs in to the desktop: an XDG autostart
// entry, "korvalinth.desktop" in the autostart folder, that runs this
// program. Main thread.
class LaunchAtLogin {
public:
    static constexpr const char* entryName = "korvalinth.desktop";

    // `autostartFolder`: $XDG_CONFIG_HOME/autostart (standardFolder());
    // `program`: the absolute path of the program the entry runs, one that
    // outlives updates (an install layout's launcher).
    LaunchAtLogin(QString autostartFolder, QString program);

    static QString standardFolder();

    QString entryPath() const;
    // Whether the entry is there and enabled: the desktop's own start-up
    // settings may have hidden it or removed it.
    bool isEnabled() const;
    // Writes the entry (atomically) or removes it; false, with `errorText`,
    // when the folder or the file cannot be written, or the program's path
    // cannot stand in an entry (a control character such as a newline, a '%').
    bool setEnabled(bool enabled);
    // An enabled entry that runs another program (an earlier version's
    // folder, a moved install) is written again for this one; false, with
    // `errorText`, when that fails. Nothing happens without an enabled entry.
    bool refresh();
    const QString& errorText() const noexcept { return errorText_; }

    // The Exec value that runs `program` with no arguments, quoted and
    // escaped as desktop entries require; nothing for a path that no entry
    // can carry so that the desktop starts it.
    static std::optional<QString> execValue(const QString& program);

private:
    std::optional<QString> mainGroupValue(const QString& key) const;

    QString folder_;
    QString program_;
    QString errorText_;
};

}  // namespace korvalinth
