import QtQuick
import QtQuick.Layouts

// Shown on the Device page while no session runs.
Card {
    objectName: "idleHint"
    padding: 16
    radius: 14

    ColumnLayout {
        width: parent.width
        spacing: 14

        Item { Layout.preferredHeight: 28 - 14 }
        Symbol {
            id: antenna
            Layout.alignment: Qt.AlignHCenter
            name: "antenna.radiowaves.left.and.right"
            color: Theme.accentColor
            size: 32
            SequentialAnimation on opacity {
                loops: Animation.Infinite
                NumberAnimation { from: 1; to: 0.45; duration: 900 }
                NumberAnimation { from: 0.45; to: 1; duration: 900 }
            }
        }
        StyledText {
            Layout.alignment: Qt.AlignHCenter
            text: "Waiting for connection"
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
        }
        StyledText {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 320
            Layout.preferredWidth: Math.min(implicitWidth, 320)
            text: "Share your Device ID and Access Code with someone to let them control this computer."
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Item { Layout.preferredHeight: 28 - 14 }
    }
}
