import QtQuick

// Stands in for AppEnvironment in the screen tests: the state objects as
// plain QML objects the tests set, plus counters for the calls on them.
QtObject {
    property QtObject actions
    property int startCount: 0
    function start() { startCount += 1 }
    signal windowRequested()

    property QtObject authState: QtObject {
        property var phase: "loggedIn"
        property var user: ({ email: "ada@example.test", name: "Ada" })
        property var loginError: null
    }
    property QtObject identity: QtObject {
        property var deviceId: "482913"
        property var accessCode: "K7Q2ZP"
    }
    property QtObject socket: QtObject {
        property bool isConnected: true
        property var connectionError: null
        property int retryCount: 0
        property var serverURL: "https://signal.korvalinth.test:8443/"
    }
    property QtObject room: QtObject {
        property var currentRoomId: null
        property var sessionStartTime: null
        property var peerSessionIp: null
        property var peerSessionLocation: null
        property var connectionPermissions: ({ allowRemoteControl: true, allowFileTransfer: true })
    }
    property QtObject fileTransfer: QtObject {
        property var pendingOffer: null
        property var receiveProgress: null
        property var sendProgress: null
        property var statusText: null
    }
    property QtObject settings: QtObject {
        property bool showFloatingWindow: true
        property bool proxyEnabled: false
        property string proxyServer: ""
    }
    property QtObject diagnostics: null
    property QtObject deviceInfo: QtObject {
        property string appVersion: "0.1.0"
        property string osVersionString: "12.0.0"
        property string osPrettyName: "Debian GNU/Linux 12 (bookworm)"
        property string hostName: "fixture-host"
    }
    property QtObject permissions: QtObject {
        property var screenRecording: "granted"
        property var accessibility: "granted"
    }
    property QtObject updater: null
    property string defaultConsoleHost: "console.korvalinth.test"
    property QtObject floating: QtObject {
        property int updateCount: 0
        function update() { updateCount += 1 }
    }
}
