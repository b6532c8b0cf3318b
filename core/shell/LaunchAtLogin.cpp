/*
 * Turns start at sign-in on and off by writing or deleting one desktop entry file. The file is the
 * only record of the state: isEnabled() parses it afresh at each call, so changes made by the
 * desktop's own tools are seen, and nothing is cached. setEnabled() reports failure through its
 * result and leaves the reason in the error text.
 */
#include "core/shell/LaunchAtLogin.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace korvalinth {

namespace {

// The Exec key's quoting of the desktop entry format: the program in double
// quotes, with '"', '`', '$' and '\' escaped by a backslash, and '%' doubled.
QString quotedExec(const QString& program) {
    QString quoted;
    for (const QChar c : program) {
        // The escape goes in before the character itself. A '%' is doubled because a single one
        // starts a field code in Exec: /opt/100%/host becomes "/opt/100%%/host".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(QString autostartFolder, QString program)
    : folder_(std::move(autostartFolder)), program_(std::move(program)) {}

QString LaunchAtLogin::standardFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString LaunchAtLogin::entryPath() const { return folder_ + u'/' + QString::fromLatin1(entryName); }

// A file that cannot be opened counts as disabled. One that opens counts as enabled unless a key
// in the main group says otherwise, so an entry with neither key is enabled.
bool LaunchAtLogin::isEnabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Other groups, such as desktop actions, may carry keys of the same name, so only
            // lines under the main header are looked at.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        // Trimming both sides makes "Hidden = true" read like "Hidden=true". The comparisons below
        // are case-sensitive.
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) return false;
    }
    return true;
}

bool LaunchAtLogin::setEnabled(bool enabled) {
    // Cleared first, so the text describes the latest call only.
    errorText_.clear();
    if (!enabled) {
        // An entry that is already gone counts as success, so disabling twice is harmless.
        if (QFile::exists(entryPath()) && !QFile::remove(entryPath())) {
            errorText_ = QStringLiteral("cannot remove ") + entryPath();
            return false;
        }
        return true;
    }
    if (!QDir().mkpath(folder_)) {
        errorText_ = QStringLiteral("cannot create ") + folder_;
        return false;
    }
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        errorText_ = file.errorString();
        return false;
    }
    // The whole file is replaced, so a Hidden=true or a disabled flag set by the desktop earlier
    // disappears when the user enables the entry again.
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=korvalinth\n"
                             "Comment=Remote-desktop host\n"
                             "Exec=%1\n"
                             "Icon=korvalinth\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(quotedExec(program_));
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false and leaves the old file in place.
    file.write(text.toUtf8());
    if (!file.commit()) {
        errorText_ = file.errorString();
        return false;
    }
    return true;
}

}  // namespace korvalinth
