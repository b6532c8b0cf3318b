import QtQuick
import QtQuick.Layouts

// A card of a settings section: its header, then its rows.
Card {
    id: card
    property string title
    property string icon
    property real spacing: 8
    default property alias rows: column.data

    Layout.fillWidth: true
    implicitWidth: 400
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        width: card.width - 2 * card.padding
        spacing: card.spacing
        SectionHeader {
            title: card.title
            icon: card.icon
        }
    }
}
