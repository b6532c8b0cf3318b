import QtQuick

// A section's header: its symbol in the accent colour, then the title as a headline.
Row {
    property string title
    property string icon
    spacing: 8

    Symbol {
        anchors.verticalCenter: parent.verticalCenter
        name: parent.icon
        color: Theme.accentColor
        size: Theme.headlineSize + 2
    }
    StyledText {
        anchors.verticalCenter: parent.verticalCenter
        text: parent.title
        font.pixelSize: Theme.headlineSize
        font.weight: Font.DemiBold
    }
}
