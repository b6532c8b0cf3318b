import QtQuick
import QtQuick.Controls

// A borderless button whose label is one symbol, with a help text.
AbstractButton {
    id: button
    property string symbol
    property color symbolColor: Theme.secondaryText
    property int symbolSize: Theme.captionSize + 4
    property string help
    property real symbolRotation: 0

    padding: 4
    hoverEnabled: true
    opacity: enabled ? 1 : 0.4
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    ToolTip.delay: 600
    Accessible.name: help

    contentItem: Symbol {
        name: button.symbol
        color: button.symbolColor
        size: button.symbolSize
        rotation: button.symbolRotation
    }
}
