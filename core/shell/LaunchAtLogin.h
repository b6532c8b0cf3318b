#pragma once

#include <QString>

namespace korvalinth {

// Starting the host when the user signs in to the desktop: an XDG autostart
// entry, "korvalinth.desktop" in the autostart folder, that runs this
// program. Main thread.
class LaunchAtLogin {
public:
    static constexpr const char* entryName = "korvalinth.desktop";

    // `autostartFolder`: $XDG_CONFIG_HOME/autostart (standardFolder());
    // `program`: the absolute path of the program the entry runs.
    LaunchAtLogin(QString autostartFolder, QString program);

    static QString standardFolder();

    QString entryPath() const;
    // Whether the entry is there and enabled: the desktop's own start-up
    // settings may have hidden it or removed it.
    bool isEnabled() const;
    // Writes the entry (atomically) or removes it; false, with `errorText`,
    // when the folder or the file cannot be written.
    bool setEnabled(bool enabled);
    const QString& errorText() const noexcept { return errorText_; }

private:
    QString folder_;
    QString program_;
    QString errorText_;
};

}  // namespace korvalinth
