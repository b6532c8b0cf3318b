import QtQuick
import Korvalinth.Ui
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// The Device ID and the Access Code side by side, with copy chips, the
// show/hide button and the renew button.
Item {
    id: card
    objectName: "identityCard"

    property var deviceId
    property var accessCode
    property bool accessCodeVisible: true
    property bool refreshing: false
    property bool canRenew: false
    signal renewRequested()
    signal visibilityToggled()

    readonly property bool hasDeviceId: Values.present(deviceId)
    readonly property bool hasAccessCode: Values.present(accessCode)

    implicitHeight: halves.implicitHeight + 48

    // Shadow in the accent colour, 8 below.
    Rectangle {
        x: 0; y: 8
        width: parent.width; height: parent.height
        radius: 20
        color: Theme.withOpacity(Theme.accentColor, 0.07)
    }
    Rectangle {
        anchors.fill: parent
        radius: 20
        color: Qt.tint(Theme.windowBackground, Theme.accentFillColor)
        border.width: 1
        border.color: Theme.accentStrokeColor
    }

    component CodeText: StyledText {
        property bool present: true
        font.pixelSize: 34
        font.weight: Font.DemiBold
        font.family: Theme.monospaceFamily
        font.letterSpacing: 2
        color: present ? Theme.primaryText : Theme.tertiaryText
    }

    component FieldLabel: Row {
        property string title
        property string symbol
        spacing: 5
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: parent.symbol
            color: Theme.secondaryText
            size: Theme.captionSize + 2
        }
        StyledText {
            anchors.verticalCenter: parent.verticalCenter
            text: parent.title
            font.pixelSize: Theme.captionSize
            font.weight: Font.Medium
            color: Theme.secondaryText
        }
    }

    RowLayout {
        id: halves
        // The two halves share the width equally; the divider sits between them.
        readonly property real halfWidth: (width - 1) / 2
        anchors.fill: parent
        anchors.margins: 24
        spacing: 0

        ColumnLayout {
            Layout.preferredWidth: halves.halfWidth
            Layout.maximumWidth: halves.halfWidth
            Layout.alignment: Qt.AlignTop
            spacing: 8

            FieldLabel { title: "Device ID"; symbol: "number" }
            RowLayout {
                spacing: 6
                CodeText {
                    objectName: "deviceIdText"
                    present: card.hasDeviceId
                    text: card.hasDeviceId ? card.deviceId : "------"
                }
                CopyChip {
                    objectName: "deviceIdCopyChip"
                    subject: "Device ID"
                    visible: card.hasDeviceId && card.deviceId.length > 0
                    value: card.hasDeviceId ? card.deviceId : ""
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            width: 1
            color: Theme.withOpacity(Theme.separator, 0.8)
        }

        ColumnLayout {
            Layout.preferredWidth: halves.halfWidth - 24
            Layout.maximumWidth: halves.halfWidth - 24
            Layout.alignment: Qt.AlignTop
            Layout.leftMargin: 24
            spacing: 8

            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                FieldLabel { title: "Access Code"; symbol: "key" }
                Item { Layout.fillWidth: true }
                SymbolButton {
                    id: renew
                    objectName: "renewButton"
                    symbol: "arrow.clockwise"
                    help: "Generate new access code"
                    enabled: card.canRenew
                    onClicked: card.renewRequested()
                    RotationAnimation on symbolRotation {
                        running: card.refreshing
                        from: 0; to: 360
                        duration: 900
                        loops: Animation.Infinite
                    }
                    Binding on symbolRotation { when: !card.refreshing; value: 0 }
                }
            }
            RowLayout {
                spacing: 6
                CodeText {
                    objectName: "accessCodeText"
                    present: card.hasAccessCode
                    text: ViewFormat.maskedAccessCode(card.accessCode, card.accessCodeVisible)
                }
                CopyChip {
                    objectName: "accessCodeCopyChip"
                    subject: "Access Code"
                    visible: card.hasAccessCode && card.accessCode.length > 0
                    value: card.hasAccessCode ? card.accessCode : ""
                }
                SymbolButton {
                    objectName: "showHideButton"
                    visible: card.hasAccessCode && card.accessCode.length > 0
                    symbol: card.accessCodeVisible ? "eye" : "eye.slash"
                    help: card.accessCodeVisible ? "Hide code" : "Show code"
                    onClicked: card.visibilityToggled()
                }
            }
        }
    }
}
