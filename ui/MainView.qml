import QtQuick
import Korvalinth.Ui
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// The Device page: sign-in, connection status, Device ID and Access Code, the
// running session or the idle hint, and the incoming-file alert.
Item {
    id: screen
    objectName: "mainView"
    required property QtObject env

    property bool accessCodeVisible: true
    property bool refreshing: false

    readonly property string phase: Values.phaseName(env.authState ? env.authState.phase : undefined)
    readonly property bool isConnected: !!env.socket && env.socket.isConnected === true
    readonly property var deviceId: env.identity ? env.identity.deviceId : undefined
    readonly property var accessCode: env.identity ? env.identity.accessCode : undefined
    readonly property bool roomIsCurrent: !!env.room && Values.present(env.room.currentRoomId)
    readonly property var pendingOffer: env.fileTransfer ? env.fileTransfer.pendingOffer : undefined

    function regenerateAccessCode() {
        if (refreshing || !isConnected) return
        refreshing = true
        env.actions.renewAccessCode(screen, function () { screen.refreshing = false })
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        Item {
            width: scroll.availableWidth
            implicitHeight: column.implicitHeight + 48

            ColumnLayout {
                id: column
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                width: Math.min(640, parent.width - 48)
                spacing: 20

                BusyIndicator {
                    objectName: "startupProgress"
                    visible: screen.phase === "initializing"
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 72
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                }

                SignInHero {
                    visible: screen.phase === "loggedOut" || screen.phase === "loggingIn"
                    signingIn: screen.phase === "loggingIn"
                    env: screen.env
                    Layout.fillWidth: true
                }

                AccountBar {
                    visible: screen.phase === "loggedIn"
                    env: screen.env
                    Layout.fillWidth: true
                }

                RowLayout {
                    objectName: "connectionStatusRow"
                    visible: screen.phase === "loggedIn"
                    Layout.fillWidth: true
                    Layout.leftMargin: 4
                    Layout.rightMargin: 4
                    spacing: 8

                    Item {
                        objectName: "connectionDot"
                        readonly property color tone: screen.isConnected ? Theme.green : Theme.orange
                        Layout.preferredWidth: 14
                        Layout.preferredHeight: 14
                        Rectangle {
                            anchors.centerIn: parent
                            width: 8; height: 8; radius: 4
                            color: parent.tone
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: 7
                            color: "transparent"
                            border.width: 1
                            border.color: parent.tone
                            opacity: 0.4
                        }
                    }
                    StyledText {
                        objectName: "connectionText"
                        text: screen.isConnected ? "Signal connected" : "Connecting…"
                        font.pixelSize: Theme.calloutSize
                        color: Theme.secondaryText
                    }
                    SymbolButton {
                        objectName: "reconnectButton"
                        visible: !screen.isConnected
                        symbol: "arrow.clockwise"
                        help: "Reconnect"
                        onClicked: screen.env.actions.reconnect("user requested")
                    }
                    Item { Layout.fillWidth: true }
                    StyledText {
                        objectName: "serverLabel"
                        readonly property string label: screen.env.socket ? ViewFormat.serverLabel(screen.env.socket.serverURL) : ""
                        visible: label.length > 0
                        text: label
                        font.pixelSize: Theme.captionSize
                        font.family: Theme.monospaceFamily
                        color: Theme.tertiaryText
                    }
                }

                PermissionsBanner {
                    visible: screen.phase === "loggedIn" && implicitHeight > 0
                    env: screen.env
                    Layout.fillWidth: true
                }

                IdentityCard {
                    visible: screen.phase === "loggedIn"
                    Layout.fillWidth: true
                    deviceId: screen.deviceId
                    accessCode: screen.accessCode
                    accessCodeVisible: screen.accessCodeVisible
                    refreshing: screen.refreshing
                    canRenew: !screen.refreshing && screen.isConnected
                    onRenewRequested: screen.regenerateAccessCode()
                    onVisibilityToggled: screen.accessCodeVisible = !screen.accessCodeVisible
                }

                Loader {
                    objectName: "sessionArea"
                    active: screen.phase === "loggedIn"
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: screen.roomIsCurrent ? sessionCard : idleHint
                }
            }
        }
    }

    Component { id: sessionCard; SessionStatusCard { env: screen.env } }
    Component { id: idleHint; IdleHint {} }

    IncomingFileAlert {
        id: alert
        offer: screen.pendingOffer
        onAcceptRequested: screen.env.actions.acceptPendingOffer()
        onDeclineRequested: screen.env.actions.rejectPendingOffer()
    }
}
