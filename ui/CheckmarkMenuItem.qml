import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A menu item whose label is its text followed by a checkmark while `marked`.
MenuItem {
    id: item
    property bool marked: false

    Accessible.name: text
    contentItem: RowLayout {
        spacing: 6
        StyledText {
            text: item.text
            font.pixelSize: Theme.bodySize
        }
        Symbol {
            objectName: item.objectName + "_checkmark"
            visible: item.marked
            name: "checkmark"
            color: Theme.accentColor
            size: Theme.bodySize
        }
        Item { Layout.fillWidth: true }
    }
}
