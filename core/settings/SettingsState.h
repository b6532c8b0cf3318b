/*
 * Keeps the user's settings in memory and mirrors them to the user-defaults store. Reads come from
 * the fields and never touch the store, while writes go through setters that update field and key
 * together. QML works through the properties: assigning one calls its setter, and the matching
 * signal tells bindings to read the getter again. The language and the update feed have neither
 * setter nor signal, so they stay as loaded. FloatingWindowController holds a const reference to
 * this object and reads it on demand.
 */
#pragma once

#include "platform/defaults/UserDefaults.h"

#include <QObject>
#include <QString>

namespace korvalinth {

// The user's settings, each under its own "settings." key in the user-defaults
// store. Loaded once at construction; every setter writes its key at once
// (also when the value is unchanged) and notifies only on a change. Main thread.
class SettingsState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString customSignalServer READ customSignalServer WRITE setCustomSignalServer NOTIFY
                   customSignalServerChanged)
    Q_PROPERTY(QString customConsoleServer READ customConsoleServer WRITE setCustomConsoleServer NOTIFY
                   customConsoleServerChanged)
    Q_PROPERTY(bool proxyEnabled READ proxyEnabled WRITE setProxyEnabled NOTIFY proxyEnabledChanged)
    Q_PROPERTY(QString proxyServer READ proxyServer WRITE setProxyServer NOTIFY proxyServerChanged)
    Q_PROPERTY(bool allowRemoteControlByDefault READ allowRemoteControlByDefault WRITE
                   setAllowRemoteControlByDefault NOTIFY allowRemoteControlByDefaultChanged)
    Q_PROPERTY(bool allowFileTransferByDefault READ allowFileTransferByDefault WRITE setAllowFileTransferByDefault
                   NOTIFY allowFileTransferByDefaultChanged)
    Q_PROPERTY(int passwordRotationMinutes READ passwordRotationMinutes WRITE setPasswordRotationMinutes NOTIFY
                   passwordRotationMinutesChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool showFloatingWindow READ showFloatingWindow WRITE setShowFloatingWindow NOTIFY
                   showFloatingWindowChanged)
    Q_PROPERTY(QString appLanguage READ appLanguage CONSTANT)
    Q_PROPERTY(QString appcastURL READ appcastURL CONSTANT)
    Q_PROPERTY(bool autoCheckUpdates READ autoCheckUpdates WRITE setAutoCheckUpdates NOTIFY autoCheckUpdatesChanged)
    Q_PROPERTY(bool autoDownloadUpdates READ autoDownloadUpdates WRITE setAutoDownloadUpdates NOTIFY
                   autoDownloadUpdatesChanged)

public:
    // The two feeds differ only by the `stable` path part and end in the same file name, so
    // telling them apart takes a comparison of the whole address.
    static constexpr const char* stableFeedURL = "https://updates.korvalinth.com/native/stable/appcast.xml";
    // The feed that earlier versions stored; migrated to the stable one at load.
    static constexpr const char* olderFeedURL = "https://updates.korvalinth.com/native/appcast.xml";

    // Loads every key from `store`, which must outlive this object.
    explicit SettingsState(UserDefaults& store, QObject* parent = nullptr);

    // The text getters return references into this object. A caller that keeps one sees later
    // changes through it, and must copy the text if it needs the old value after a setter has run.
    const QString& customSignalServer() const noexcept { return customSignalServer_; }
    const QString& customConsoleServer() const noexcept { return customConsoleServer_; }
    bool proxyEnabled() const noexcept { return proxyEnabled_; }
    const QString& proxyServer() const noexcept { return proxyServer_; }
    bool allowRemoteControlByDefault() const noexcept { return allowRemoteControlByDefault_; }
    bool allowFileTransferByDefault() const noexcept { return allowFileTransferByDefault_; }
    int passwordRotationMinutes() const noexcept { return passwordRotationMinutes_; }
    bool launchAtLogin() const noexcept { return launchAtLogin_; }
    bool showFloatingWindow() const noexcept { return showFloatingWindow_; }
    // Declared CONSTANT to QML, as is the feed address: bindings read these once and are never
    // told to read them again, so neither may change after construction.
    const QString& appLanguage() const noexcept { return appLanguage_; }
    const QString& appcastURL() const noexcept { return appcastURL_; }
    bool autoCheckUpdates() const noexcept { return autoCheckUpdates_; }
    bool autoDownloadUpdates() const noexcept { return autoDownloadUpdates_; }

    // The setters are plain functions, not invokable ones: QML reaches them by assigning the
    // property, C++ by calling them.
    void setCustomSignalServer(const QString& value);
    void setCustomConsoleServer(const QString& value);
    void setProxyEnabled(bool value);
    void setProxyServer(const QString& value);
    void setAllowRemoteControlByDefault(bool value);
    void setAllowFileTransferByDefault(bool value);
    void setPasswordRotationMinutes(int value);
    void setLaunchAtLogin(bool value);
    void setShowFloatingWindow(bool value);
    void setAutoCheckUpdates(bool value);
    void setAutoDownloadUpdates(bool value);

    // The settings screen's save steps for the three texts.
    Q_INVOKABLE void storeCustomSignalServer(const QString& value) { setCustomSignalServer(value); }
    // Being invokable, these can be called by name from QML, and they go through the same setters
    // as a property assignment, so storing and notifying work alike on both ways in.
    Q_INVOKABLE void storeCustomConsoleServer(const QString& value) { setCustomConsoleServer(value); }
    Q_INVOKABLE void storeProxyServer(const QString& value) { setProxyServer(value); }

Q_SIGNALS:
    // The signals carry no value. A receiver calls the getter, so the field must already hold the
    // new value when its signal goes out.
    void customSignalServerChanged();
    void customConsoleServerChanged();
    void proxyEnabledChanged();
    void proxyServerChanged();
    void allowRemoteControlByDefaultChanged();
    void allowFileTransferByDefaultChanged();
    void passwordRotationMinutesChanged();
    void launchAtLoginChanged();
    void showFloatingWindowChanged();
    void autoCheckUpdatesChanged();
    void autoDownloadUpdatesChanged();

private:
    // Shared by fields of different types: the caller passes the field, the key and a pointer to
    // the signal that belongs to them, and these three must match. T is deduced from both `field`
    // and `value`, so the two need exactly the same type; a string literal for a QString field
    // would not compile.
    template <class T>
    void assign(T& field, const T& value, const char* key, void (SettingsState::*changed)());

    // Declared before the settings because members are initialised in declaration order: the
    // reference is bound by the time the fields below are filled from it.
    UserDefaults& store_;
    QString customSignalServer_;
    QString customConsoleServer_;
    // The bool and int fields have no default here, so the constructor must give each one a value;
    // a new field left out there would hold an indeterminate value.
    bool proxyEnabled_;
    QString proxyServer_;
    bool allowRemoteControlByDefault_;
    bool allowFileTransferByDefault_;
    int passwordRotationMinutes_;
    bool launchAtLogin_;
    bool showFloatingWindow_;
    QString appLanguage_;
    QString appcastURL_;
    bool autoCheckUpdates_;
    bool autoDownloadUpdates_;
};

}  // namespace korvalinth
