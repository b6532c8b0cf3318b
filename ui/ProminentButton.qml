import QtQuick
import QtQuick.Controls

// A large bordered-prominent button in the accent colour.
Button {
    id: button
    property color tint: Theme.accentColor
    property real labelMaximumWidth: -1

    font.pixelSize: Theme.bodySize + 1
    font.weight: Font.Medium
    padding: 10
    leftPadding: 22
    rightPadding: 22

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        width: button.labelMaximumWidth > 0 ? Math.min(implicitWidth, button.labelMaximumWidth) : implicitWidth
    }
    background: Rectangle {
        implicitHeight: 38
        radius: 8
        color: button.down ? Qt.darker(button.tint, 1.15) : button.tint
        opacity: button.enabled ? 1 : 0.45
    }
}
