import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A toolbar button showing a symbol and its current value; a press opens `menu` below it.
AbstractButton {
    id: button
    property string symbol
    property string help
    property Menu menu

    hoverEnabled: true
    padding: 4
    leftPadding: 6
    rightPadding: 6
    font.pixelSize: Theme.calloutSize
    Accessible.name: text
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    ToolTip.delay: 600
    onClicked: menu.popup(button, 0, button.height)

    background: Rectangle {
        radius: 6
        color: button.hovered || button.menu.visible ? Theme.withOpacity(Theme.grey, 0.15) : "transparent"
    }
    contentItem: RowLayout {
        spacing: 4
        Symbol {
            name: button.symbol
            color: Theme.secondaryText
            size: Theme.calloutSize + 3
        }
        StyledText {
            text: button.text
            font: button.font
        }
    }
}
