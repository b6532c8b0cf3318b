import QtQuick

// The shared card style: content padded by `padding` on a rounded rectangle
// in the secondary background, with a thin separator-coloured edge.
Item {
    id: card
    property real padding: 16
    property real radius: 14
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Theme.secondaryBackground
        border.width: 0.5
        border.color: Theme.withOpacity(Theme.separator, 0.4)
    }
    Item {
        id: holder
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
