import QtQuick
import QtQuick.Controls

// A large bordered-prominent button in the accent colour, with an optional
// symbol before its title.
Button {
    id: button
    property color tint: Theme.accentColor
    property real labelMaximumWidth: -1
    property string symbol

    font.pixelSize: Theme.bodySize + 1
    font.weight: Font.Medium
    padding: 10
    leftPadding: 22
    rightPadding: 22
    Accessible.name: text

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Row {
            id: label
            anchors.centerIn: parent
            spacing: 6
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.symbol.length > 0
                name: button.symbol
                color: "white"
                size: button.font.pixelSize
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: "white"
                elide: Text.ElideRight
                width: button.labelMaximumWidth > 0 ? Math.min(implicitWidth, button.labelMaximumWidth) : implicitWidth
            }
        }
    }
    background: Rectangle {
        implicitHeight: 38
        radius: 8
        color: button.down ? Qt.darker(button.tint, 1.15) : button.tint
        opacity: button.enabled ? 1 : 0.45
    }
}
