import QtQuick

// The Diagnostics page; its content is built on its own.
Item {
    objectName: "NetworkDiagnosticsView"
    required property QtObject env

    StyledText {
        anchors.centerIn: parent
        text: "Diagnostics"
        font.pixelSize: Theme.title2Size
        color: Theme.secondaryText
    }
}
