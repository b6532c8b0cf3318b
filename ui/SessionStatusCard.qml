import QtQuick
import Korvalinth.Ui
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import "Values.js" as Values

// The running session: elapsed time, the controller's address and location,
// its capabilities, sending a file and the transfers with their cancel buttons.
Item {
    id: card
    objectName: "sessionStatusCard"
    required property QtObject env
    property date nowTick: new Date()
    property bool animate: false

    readonly property QtObject room: env.room
    readonly property QtObject transfers: env.fileTransfer
    readonly property var permissions: room ? room.connectionPermissions : undefined
    readonly property bool allowRemoteControl: !Values.present(permissions) || permissions.allowRemoteControl !== false
    readonly property bool allowFileTransfer: !Values.present(permissions) || permissions.allowFileTransfer !== false
    readonly property var receiveProgress: transfers ? transfers.receiveProgress : undefined
    readonly property var sendProgress: transfers ? transfers.sendProgress : undefined
    readonly property var statusText: transfers ? transfers.statusText : undefined
    readonly property string elapsedText: ViewFormat.elapsed(room ? room.sessionStartTime : undefined, nowTick)

    implicitHeight: stack.implicitHeight + 40

    Timer {
        objectName: "tickTimer"
        interval: 1000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: card.nowTick = new Date()
    }

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: Qt.tint(Theme.windowBackground, Theme.withOpacity(Theme.green, 0.08))
        border.width: 1
        border.color: Theme.withOpacity(Theme.green, 0.3)
    }

    component InfoCell: Rectangle {
        property string title
        property string symbol
        property var value
        property alias valueObjectName: valueText.objectName
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: cellColumn.implicitHeight + 20
        radius: 10
        color: Theme.windowBackground
        ColumnLayout {
            id: cellColumn
            anchors.fill: parent
            anchors.margins: 10
            spacing: 4
            Row {
                spacing: 5
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: symbol
                    color: Theme.secondaryText
                    size: Theme.captionSize + 2
                }
                StyledText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: title
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
            StyledText {
                id: valueText
                Layout.fillWidth: true
                text: Values.present(value) ? value : "—"
                font.pixelSize: Theme.calloutSize
                font.family: Theme.monospaceFamily
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
    }

    component CapabilityBadge: Rectangle {
        property string title
        property string symbol
        property bool on
        implicitWidth: badgeRow.implicitWidth + 20
        implicitHeight: badgeRow.implicitHeight + 12
        radius: height / 2
        color: on ? Theme.withOpacity(Theme.green, 0.1) : Theme.withOpacity(Theme.grey, 0.08)
        Row {
            id: badgeRow
            anchors.centerIn: parent
            spacing: 6
            Symbol {
                objectName: parent.parent.objectName + "State"
                anchors.verticalCenter: parent.verticalCenter
                name: on ? "checkmark.circle.fill" : "xmark.circle.fill"
                color: on ? Theme.green : Theme.secondaryText
                size: Theme.captionSize + 3
            }
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: symbol
                color: Theme.secondaryText
                size: Theme.captionSize + 3
            }
            StyledText {
                anchors.verticalCenter: parent.verticalCenter
                text: title
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
    }

    component TransferRow: Rectangle {
        property string title
        property var progress
        Layout.fillWidth: true
        implicitHeight: rowLayout.implicitHeight + 20
        radius: 10
        color: Theme.windowBackground
        RowLayout {
            id: rowLayout
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    StyledText {
                        text: title
                        font.pixelSize: Theme.captionSize
                        font.weight: Font.Medium
                        color: Theme.secondaryText
                    }
                    Item { Layout.fillWidth: true }
                    StyledText {
                        objectName: title + "Bytes"
                        text: Values.present(progress) ? ViewFormat.transferBytes(progress.transferred, progress.total) : ""
                        font.pixelSize: Theme.caption2Size
                        font.family: Theme.monospaceFamily
                        color: Theme.tertiaryText
                    }
                }
                ProgressBar {
                    id: bar
                    objectName: title + "Progress"
                    Layout.fillWidth: true
                    Accessible.name: title
                    from: 0; to: 1
                    background: Rectangle {
                        implicitHeight: 6
                        radius: 3
                        color: Theme.withOpacity(Theme.grey, 0.25)
                    }
                    contentItem: Item {
                        implicitHeight: 6
                        Rectangle {
                            width: bar.visualPosition * parent.width
                            height: parent.height
                            radius: 3
                            color: Theme.accentColor
                        }
                    }
                    value: Values.present(progress) ? ViewFormat.progressFraction(progress.transferred, progress.total) : 0
                }
            }
            SymbolButton {
                objectName: title + "Cancel"
                symbol: "xmark.circle.fill"
                symbolSize: Theme.bodySize + 4
                help: "Cancel transfer"
                Accessible.description: title
                onClicked: card.env.actions.cancelActiveTransfer()
            }
        }
    }

    ColumnLayout {
        id: stack
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Item {
                objectName: "pulseIndicator"
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                Rectangle {
                    anchors.centerIn: parent
                    width: 10; height: 10; radius: 5
                    color: Theme.green
                }
                Rectangle {
                    id: pulseRing
                    anchors.fill: parent
                    radius: 9
                    color: "transparent"
                    border.width: 1.5
                    border.color: Theme.green
                    opacity: 0.55
                    scale: 0.9
                    ParallelAnimation {
                        running: card.animate
                        loops: Animation.Infinite
                        NumberAnimation { target: pulseRing; property: "scale"; from: 0.9; to: 1.3; duration: 1600; easing.type: Easing.OutQuad }
                        NumberAnimation { target: pulseRing; property: "opacity"; from: 0.55; to: 0; duration: 1600; easing.type: Easing.OutQuad }
                    }
                }
                Component.onCompleted: card.animate = true
            }
            StyledText {
                text: "Session Active"
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            StyledText {
                objectName: "elapsedText"
                text: card.elapsedText
                font.pixelSize: Theme.title3Size
                font.family: Theme.monospaceFamily
                font.weight: Font.DemiBold
                color: Theme.green
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            InfoCell {
                title: "Peer IP"; symbol: "network"
                value: card.room ? card.room.peerSessionIp : undefined
                valueObjectName: "peerIpText"
            }
            InfoCell {
                title: "Location"; symbol: "mappin.and.ellipse"
                value: card.room ? card.room.peerSessionLocation : undefined
                valueObjectName: "peerLocationText"
            }
        }

        RowLayout {
            spacing: 8
            CapabilityBadge { objectName: "remoteControlBadge"; title: "Remote control"; symbol: "cursorarrow"; on: card.allowRemoteControl }
            CapabilityBadge { objectName: "fileTransferBadge"; title: "File transfer"; symbol: "doc.on.doc.fill"; on: card.allowFileTransfer }
        }

        Button {
            id: sendButton
            objectName: "sendFileButton"
            Accessible.name: "Send file to controller"
            Layout.fillWidth: true
            enabled: card.allowFileTransfer
            padding: 10
            font.pixelSize: Theme.calloutSize
            font.weight: Font.Medium
            contentItem: Row {
                spacing: 8
                anchors.centerIn: parent
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "paperplane.fill"
                    color: sendButton.enabled ? Theme.accentColor : Theme.tertiaryText
                    size: Theme.calloutSize + 3
                }
                StyledText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Send file to controller"
                    font: sendButton.font
                    color: sendButton.enabled ? Theme.accentColor : Theme.tertiaryText
                }
            }
            background: Rectangle {
                implicitHeight: 40
                radius: 8
                color: sendButton.down ? Theme.withOpacity(Theme.accentColor, 0.18) : Theme.secondaryBackground
                border.width: 1
                border.color: Theme.withOpacity(Theme.separator, 0.8)
            }
            onClicked: filePicker.open()
        }

        // Each row is made when its transfer starts: a layout that was hidden
        // keeps the sizes its items had then.
        Loader {
            Layout.fillWidth: true
            active: Values.present(card.receiveProgress)
            visible: active
            sourceComponent: TransferRow {
                objectName: "receivingRow"
                title: "Receiving"
                progress: card.receiveProgress
            }
        }
        Loader {
            Layout.fillWidth: true
            active: Values.present(card.sendProgress)
            visible: active
            sourceComponent: TransferRow {
                objectName: "sendingRow"
                title: "Sending"
                progress: card.sendProgress
            }
        }
        StyledText {
            objectName: "transferStatusText"
            visible: Values.present(card.statusText) && !Values.present(card.receiveProgress) && !Values.present(card.sendProgress)
            Layout.fillWidth: true
            text: Values.present(card.statusText) ? card.statusText : ""
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }

    FileDialog {
        id: filePicker
        objectName: "sendFileDialog"
        fileMode: FileDialog.OpenFile
        onAccepted: if (selectedFile.toString() !== "") card.env.actions.sendFile(selectedFile)
    }
}
