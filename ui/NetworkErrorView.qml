import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// Fills the window while signalling fails: the error, the retry count and
// Reconnect, plus a way to the Settings and the Logs to correct a server.
Rectangle {
    id: view
    objectName: "networkErrorView"
    required property QtObject env
    property bool pulse: false
    readonly property var connectionError: env.socket ? env.socket.connectionError : undefined
    readonly property int retryCount: env.socket ? env.socket.retryCount : 0
    signal openSettings()
    signal openLogs()

    color: Theme.windowBackground

    function reconnect() {
        env.actions.reconnect("user tapped reconnect on error view")
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 480)
        spacing: 20

        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 110
            Layout.preferredHeight: 110
            Rectangle {
                objectName: "pulseRing"
                anchors.centerIn: parent
                width: 110; height: 110; radius: 55
                color: Theme.withOpacity(Theme.orange, 0.12)
                scale: 0.95
                ParallelAnimation {
                    running: view.pulse
                    loops: Animation.Infinite
                    NumberAnimation { target: ring; property: "scale"; from: 0.95; to: 1.15; duration: 1600; easing.type: Easing.OutQuad }
                    NumberAnimation { target: ring; property: "opacity"; from: 1; to: 0; duration: 1600; easing.type: Easing.OutQuad }
                }
                id: ring
            }
            Symbol {
                anchors.centerIn: parent
                name: "wifi.exclamationmark"
                color: Theme.orange
                size: 52
                SequentialAnimation on opacity {
                    loops: Animation.Infinite
                    NumberAnimation { from: 1; to: 0.5; duration: 1000 }
                    NumberAnimation { from: 0.5; to: 1; duration: 1000 }
                }
            }
            Component.onCompleted: view.pulse = true
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            StyledText {
                Layout.alignment: Qt.AlignHCenter
                text: "Connection unavailable"
                font.pixelSize: Theme.title3Size
                font.weight: Font.DemiBold
            }
            StyledText {
                objectName: "connectionErrorText"
                visible: Values.present(view.connectionError)
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                Layout.preferredWidth: Math.min(implicitWidth, 360)
                text: Values.present(view.connectionError) ? view.connectionError : ""
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }

        RowLayout {
            objectName: "retryRow"
            visible: view.retryCount > 0
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            BusyIndicator {
                running: parent.visible
                padding: 0  // the style's own padding would leave a speck at this size
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            StyledText {
                objectName: "retryText"
                text: "Retrying… (" + view.retryCount + ")"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }

        ProminentButton {
            objectName: "errorReconnectButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Reconnect"
            onClicked: view.reconnect()
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            Button {
                objectName: "errorOpenSettings"
                flat: true
                text: "Settings"
                onClicked: view.openSettings()
            }
            Button {
                objectName: "errorOpenLogs"
                flat: true
                text: "Logs"
                onClicked: view.openLogs()
            }
        }
    }
}
