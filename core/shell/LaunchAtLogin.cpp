#include "core/shell/LaunchAtLogin.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace korvalinth {

LaunchAtLogin::LaunchAtLogin(QString autostartFolder, QString program)
    : folder_(std::move(autostartFolder)), program_(std::move(program)) {}

QString LaunchAtLogin::standardFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString LaunchAtLogin::entryPath() const { return folder_ + u'/' + QString::fromLatin1(entryName); }

// The program in double quotes, where '"', '`', '$' and '\' take a backslash;
// then, as the value is a string, every backslash is doubled. A '%' would be
// written "%%", but GLib looks for the program before it undoes that, so a
// GLib desktop would never start the entry: such a path is refused as well.
std::optional<QString> LaunchAtLogin::execValue(const QString& program) {
    QString value = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator ||
            c == u'%') {
            return std::nullopt;
        }
        if (c == u'"' || c == u'`' || c == u'$') value += QStringLiteral("\\\\");
        if (c == u'\\') value += QStringLiteral("\\\\\\");
        value += c;
    }
    return value + u'"';
}

std::optional<QString> LaunchAtLogin::mainGroupValue(const QString& key) const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inMainGroup || equals < 0 || line.left(equals).trimmed() != key) continue;
        return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

bool LaunchAtLogin::isEnabled() const {
    if (!QFile::exists(entryPath())) return false;
    return mainGroupValue(QStringLiteral("Hidden")) != QLatin1String("true") &&
           mainGroupValue(QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

bool LaunchAtLogin::refresh() {
    errorText_.clear();
    if (!isEnabled() || mainGroupValue(QStringLiteral("Exec")) == execValue(program_)) return true;
    return setEnabled(true);
}

bool LaunchAtLogin::setEnabled(bool enabled) {
    errorText_.clear();
    if (!enabled) {
        if (QFile::exists(entryPath()) && !QFile::remove(entryPath())) {
            errorText_ = QStringLiteral("cannot remove ") + entryPath();
            return false;
        }
        return true;
    }
    const auto exec = execValue(program_);
    if (!exec) {
        errorText_ = QStringLiteral("the program's path holds a control character or a '%', which an autostart "
                                    "entry cannot carry: ") + program_;
        return false;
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
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=korvalinth\n"
                             "Comment=Remote-desktop host\n"
                             "Exec=%1\n"
                             "Icon=korvalinth\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(*exec);
    file.write(text.toUtf8());
    if (!file.commit()) {
        errorText_ = file.errorString();
        return false;
    }
    return true;
}

}  // namespace korvalinth
