/*
 * Holds the user's settings in memory for Qt properties and keeps them in step with a UserDefaults
 * store. The constructor reads the stored values once, filling in defaults and moving an old
 * update feed address to the present one. After that each setter goes through assign, which
 * updates the field with its change signal and then saves the value. Nothing here reads the store
 * again, so a change made to it elsewhere is not noticed.
 */
#include "core/settings/SettingsState.h"

#include "core/state/StateProperty.h"

#include <utility>

namespace korvalinth {

namespace {

namespace key {
// These strings are the names under which values are saved. Renaming one makes the existing saved
// value unreachable, and the setting falls back to its default.
constexpr const char* customSignalServer = "settings.customSignalServer";
constexpr const char* customConsoleServer = "settings.customConsoleServer";
constexpr const char* proxyEnabled = "settings.proxyEnabled";
constexpr const char* proxyServer = "settings.proxyServer";
constexpr const char* allowRemoteControlByDefault = "settings.allowRemoteControlByDefault";
constexpr const char* allowFileTransferByDefault = "settings.allowFileTransferByDefault";
constexpr const char* passwordRotationMinutes = "settings.passwordRotationMinutes";
constexpr const char* launchAtLogin = "settings.launchAtLogin";
constexpr const char* showFloatingWindow = "settings.showFloatingWindow";
constexpr const char* appLanguage = "settings.appLanguage";
constexpr const char* appcastURL = "settings.appcastURL";
constexpr const char* autoCheckUpdates = "settings.autoCheckUpdates";
constexpr const char* autoDownloadUpdates = "settings.autoDownloadUpdates";
}  // namespace key

// The fallback applies only when the store yields no string; a saved empty string is kept as it
// is.
QString text(const UserDefaults& store, const char* key, const char* fallback) {
    return QString::fromStdString(store.string(key).value_or(fallback));
}

// A stored yes/no value, else (absent or of another kind) `fallback`.
bool flag(const UserDefaults& store, const char* key, bool fallback) {
    return store.boolValue(key).value_or(fallback);
}

// A stored integer that fits, else `fallback`.
int whole(const UserDefaults& store, const char* key, int fallback) {
    // The store holds 64-bit integers. The range check keeps a value such as 4294967296 from being
    // cut down to 0 by the cast; the fallback is used instead.
    auto stored = store.integer(key);
    return stored && std::in_range<int>(*stored) ? static_cast<int>(*stored) : fallback;
}

// Runs while the settings are being constructed and may write to the store. Only an exact match
// with the older address is replaced and saved, so a custom feed survives. When nothing is stored
// the stable address is returned without being saved, which leaves such users on whatever the
// default is at the next start.
QString migratedFeed(UserDefaults& store) {
    auto stored = store.string(key::appcastURL);
    if (!stored) return QString::fromLatin1(SettingsState::stableFeedURL);
    if (*stored == SettingsState::olderFeedURL) {
        store.set(key::appcastURL, DefaultsValue{std::string(SettingsState::stableFeedURL)});
        return QString::fromLatin1(SettingsState::stableFeedURL);
    }
    return QString::fromStdString(*stored);
}

// Overloads that give assign one spelling for its three value types. The integer is widened to 64
// bits, the width that whole reads back.
DefaultsValue stored(const QString& value) { return DefaultsValue{value.toStdString()}; }
DefaultsValue stored(bool value) { return DefaultsValue{value}; }
DefaultsValue stored(int value) { return DefaultsValue{std::int64_t{value}}; }

}  // namespace

// The store is kept by reference and must outlive this object. The initialisers read through the
// parameter rather than store_, so they do not depend on the order of the members. Most switches
// state their default through flag, while the proxy and launch at login use boolReading, which is
// given no fallback here.
SettingsState::SettingsState(UserDefaults& store, QObject* parent)
    : QObject(parent),
      store_(store),
      customSignalServer_(text(store, key::customSignalServer, "")),
      customConsoleServer_(text(store, key::customConsoleServer, "")),
      proxyEnabled_(store.boolReading(key::proxyEnabled)),
      proxyServer_(text(store, key::proxyServer, "")),
      allowRemoteControlByDefault_(flag(store, key::allowRemoteControlByDefault, true)),
      allowFileTransferByDefault_(flag(store, key::allowFileTransferByDefault, true)),
      passwordRotationMinutes_(whole(store, key::passwordRotationMinutes, 15)),
      launchAtLogin_(store.boolReading(key::launchAtLogin)),
      showFloatingWindow_(flag(store, key::showFloatingWindow, true)),
      appLanguage_(text(store, key::appLanguage, "en")),
      appcastURL_(migratedFeed(store)),
      autoCheckUpdates_(flag(store, key::autoCheckUpdates, true)),
      autoDownloadUpdates_(flag(store, key::autoDownloadUpdates, true)) {}

// Common path of the setters. T picks the matching stored overload, and changed is a pointer to
// the signal that belongs to the field, so field, key and signal must be passed as a matching set;
// a wrong key would still compile.
template <class T>
void SettingsState::assign(T& field, const T& value, const char* key, void (SettingsState::*changed)()) {
    state::store(field, value, [this, changed] { Q_EMIT(this->*changed)(); });
    // Saved on every call, whether or not the value differs from the field's earlier one.
    store_.set(key, stored(value));
}

void SettingsState::setCustomSignalServer(const QString& value) {
    assign(customSignalServer_, value, key::customSignalServer, &SettingsState::customSignalServerChanged);
}
void SettingsState::setCustomConsoleServer(const QString& value) {
    assign(customConsoleServer_, value, key::customConsoleServer, &SettingsState::customConsoleServerChanged);
}
void SettingsState::setProxyEnabled(bool value) {
    assign(proxyEnabled_, value, key::proxyEnabled, &SettingsState::proxyEnabledChanged);
}
void SettingsState::setProxyServer(const QString& value) {
    assign(proxyServer_, value, key::proxyServer, &SettingsState::proxyServerChanged);
}
void SettingsState::setAllowRemoteControlByDefault(bool value) {
    assign(allowRemoteControlByDefault_, value, key::allowRemoteControlByDefault,
           &SettingsState::allowRemoteControlByDefaultChanged);
}
void SettingsState::setAllowFileTransferByDefault(bool value) {
    assign(allowFileTransferByDefault_, value, key::allowFileTransferByDefault,
           &SettingsState::allowFileTransferByDefaultChanged);
}
// The number is stored as given, with no range check here; the default of 15 applies only on
// loading, when no fitting integer is found.
void SettingsState::setPasswordRotationMinutes(int value) {
    assign(passwordRotationMinutes_, value, key::passwordRotationMinutes,
           &SettingsState::passwordRotationMinutesChanged);
}
// Only records and announces the choice; nothing in this setter registers the program with the
// desktop.
void SettingsState::setLaunchAtLogin(bool value) {
    assign(launchAtLogin_, value, key::launchAtLogin, &SettingsState::launchAtLoginChanged);
}
void SettingsState::setShowFloatingWindow(bool value) {
    assign(showFloatingWindow_, value, key::showFloatingWindow, &SettingsState::showFloatingWindowChanged);
}
void SettingsState::setAutoCheckUpdates(bool value) {
    assign(autoCheckUpdates_, value, key::autoCheckUpdates, &SettingsState::autoCheckUpdatesChanged);
}
void SettingsState::setAutoDownloadUpdates(bool value) {
    assign(autoDownloadUpdates_, value, key::autoDownloadUpdates, &SettingsState::autoDownloadUpdatesChanged);
}

}  // namespace korvalinth
