/*
 * Builds a real AppEnvironment without calling start and checks it from two sides: through QML
 * expressions, and through the C++ state that decides whether an update may install. Each test
 * first points XDG_CONFIG_HOME at a temporary folder, then creates the runtime, then the
 * environment in an inner block. The environment is therefore gone before the runtime it was given
 * and before the variable is put back.
 */
#include "app/AppEnvironment.h"
#include "core/BuildInfo.h"

#include <QJSEngine>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace korvalinth {
namespace {

// The environment builds its state objects, loads the settings from the
// standard store and shows all of them to QML.
TEST(AppEnvironmentTest, ShowsItsStateObjectsToQmlAndKeepsSettingsInTheStandardStore) {
    QTemporaryDir config;
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1), 0);
    // Stored before the environment exists, because settings are loaded while it is built; the
    // expression on showFloatingWindow below expects this false.
    JsonFileDefaults(JsonFileDefaults::standardLocation()).set("settings.showFloatingWindow", DefaultsValue{false});

    runtime::Runtime runtime(1);
    {
        AppEnvironment env(runtime);
        QJSEngine engine;
        // The environment lives on the stack and has no parent, so without this the engine would
        // take ownership in newQObject and try to delete it.
        QJSEngine::setObjectOwnership(&env, QJSEngine::CppOwnership);
        engine.globalObject().setProperty("env", engine.newQObject(&env));
        for (const char* expression : {
                 "env.identity.platform === 'Linux' && env.identity.deviceId === null",
                 "env.socket.isConnected === false",
                 "env.room.currentRoomId === null",
                 "env.fileTransfer.hasActivity === false",
                 "env.settings.showFloatingWindow === false && env.settings.allowFileTransferByDefault === true",
                 "env.authState.phase === 'initializing'",
                 "/^\\d+\\.\\d+\\.\\d+$/.test(env.deviceInfo.osVersionString)",
                 "env.settings.proxyEnabled = true; env.settings.proxyEnabled === true",
                 // Nothing is read or installed before start.
                 "env.permissions.screenRecording === 'unknown' && env.permissions.accessibility === 'unknown'",
                 "env.tray.available === false && typeof env.floating.update === 'function'",
             }) {
            // A script error comes back as an error object and a merely truthy result is no bool,
            // so isBool makes both fail.
            QJSValue result = engine.evaluate(QString::fromLatin1(expression));
            EXPECT_TRUE(result.isBool() && result.toBool())
                << expression << " gave " << result.toString().toStdString();
        }
        EXPECT_EQ(engine.evaluate("env.deviceInfo.appVersion").toString().toStdString(), applicationVersion());
    }
    // A fresh reader, opened after the environment is destroyed, must find the true that the QML
    // assignment to proxyEnabled made.
    EXPECT_EQ(JsonFileDefaults(JsonFileDefaults::standardLocation()).boolValue("settings.proxyEnabled"), true);
    qputenv("XDG_CONFIG_HOME", previous);
}

// An update's install waits while a room is current or a file transfer is busy.
TEST(AppEnvironmentTest, UpdateInstallsAreBlockedByARoomOrAFileTransfer) {
    QTemporaryDir config;
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1), 0);
    runtime::Runtime runtime(1);
    {
        AppEnvironment env(runtime);
        EXPECT_FALSE(env.updater.hasController());  // set up by start, not by construction
        EXPECT_FALSE(env.isUpdateInstallBlocked());
        env.room.setCurrentRoomId("abc1234");
        EXPECT_TRUE(env.isUpdateInstallBlocked());
        // The room is cleared first, so that the next block can come from the transfer alone.
        env.room.setCurrentRoomId(std::nullopt);
        env.fileTransfer.apply({1, std::nullopt, FileTransferState::Progress{10, 100}, std::nullopt, std::nullopt});
        EXPECT_TRUE(env.isUpdateInstallBlocked());
        // An update without progress ends the activity that 10 of 100 had started, which lifts the
        // block.
        env.fileTransfer.apply({2, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_FALSE(env.isUpdateInstallBlocked());
    }
    qputenv("XDG_CONFIG_HOME", previous);
}

}  // namespace
}  // namespace korvalinth
