import QtQuick
import QtQuick.Controls

// The main window's content. The screens take their place here.
Item {
    id: root
    required property QtObject env

    Label {
        anchors.centerIn: parent
        text: "Korvalinth"
        font.pixelSize: 28
        textFormat: Text.PlainText
    }
}
