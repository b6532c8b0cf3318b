import QtQuick

// The Settings page; its content is built on its own.
Item {
    objectName: "ConfigView"
    required property QtObject env

    StyledText {
        anchors.centerIn: parent
        text: "Settings"
        font.pixelSize: Theme.title2Size
        color: Theme.secondaryText
    }
}
