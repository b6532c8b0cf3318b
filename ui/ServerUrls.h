#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace korvalinth::ui {

// What the Server URL field makes of a text before it is saved.
struct ServerUrlVerdict {
    bool accepted = false;
    QString error;    // why it is refused
    QString warning;  // accepted, but the host token would travel in the clear
};

// `text` without the spaces, tabs and other horizontal white space at its ends;
// line breaks stay.
QString trimHorizontalSpace(const QString& text);

// Accepts an absolute http, https, ws or wss URL with a host. Plain http or ws
// to a host other than this machine's loopback is accepted with a warning.
ServerUrlVerdict checkSignalServerUrl(const QString& text);

// What the Console URL field warns about in a text before it is saved: plain
// http to a host other than this machine's loopback. Empty otherwise (the
// field stores any text; one that is no URL means the built-in console).
QString consoleUrlWarning(const QString& text);

// The checks above, for the settings screen.
class ServerUrls : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString trimmed(const QString& text) const { return trimHorizontalSpace(text); }
    // {accepted, error, warning}
    Q_INVOKABLE QVariantMap check(const QString& text) const;
    Q_INVOKABLE QString consoleWarning(const QString& text) const { return consoleUrlWarning(text); }
};

}  // namespace korvalinth::ui
