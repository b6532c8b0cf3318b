import QtQuick

// The Logs page; its content is built on its own.
Item {
    objectName: "LogsView"
    required property QtObject env

    StyledText {
        anchors.centerIn: parent
        text: "Logs"
        font.pixelSize: Theme.title2Size
        color: Theme.secondaryText
    }
}
