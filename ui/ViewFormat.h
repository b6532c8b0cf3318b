#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QDateTime>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>

namespace korvalinth::ui {

// Short human-readable byte counts in the file style: decimal units, "Zero KB"
// for nothing, whole bytes and kilobytes, one decimal for megabytes and two
// above, trailing zeros dropped ("1 byte", "2 KB", "1.5 MB", "1.23 GB").
QString formatByteCount(std::int64_t bytes);

// Running time of a session: "MM:SS" below an hour, "HH:MM:SS" from there on,
// hours uncapped. A start in the future (clock set back) reads "00:00".
QString formatElapsed(std::int64_t elapsedMilliseconds);

// The Access Code as the device screen shows it: "------" when absent or empty,
// the code itself when visible, else one bullet per user-perceived character.
QString maskAccessCode(const QString& code, bool present, bool visible);

// `text` when it has at most `maxCharacters` user-perceived characters;
// otherwise its start and its end around a "…", `maxCharacters` in all, so
// that the end of a long file name (its extension) stays in sight.
QString elideMiddle(const QString& text, int maxCharacters);

// What the screens call: the formatters above plus the server label.
class ViewFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString byteCount(double bytes) const;
    Q_INVOKABLE QString transferBytes(double transferred, double total) const;
    Q_INVOKABLE double progressFraction(double transferred, double total) const;
    // `start` is absent (undefined/null) or a date.
    Q_INVOKABLE QString elapsed(const QVariant& start, const QDateTime& now) const;
    Q_INVOKABLE QString maskedAccessCode(const QVariant& code, bool visible) const;
    // The host name of a URL, or its full text when it has none.
    Q_INVOKABLE QString serverLabel(const QVariant& url) const;
    // The name is elided in the middle beyond `maxShownNameCharacters`.
    Q_INVOKABLE QString incomingFileMessage(const QString& name, double size) const;

    static constexpr int maxShownNameCharacters = 60;
};

}  // namespace korvalinth::ui
