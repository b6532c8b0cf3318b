import QtQuick
import QtQuick.Layouts

// One log line: time, level dot, category and up to two lines of message.
// A right-click asks for the row's context menu with the whole message.
Item {
    id: row
    objectName: "logRow"
    required property string time
    required property string level
    required property string category
    required property string message
    property color dotColor

    signal contextRequested(string message)

    implicitHeight: content.implicitHeight + 4

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 2
        spacing: 10

        StyledText {
            objectName: "logTime"
            text: row.time
            font.family: Theme.monospaceFamily
            font.pixelSize: Theme.caption2Size
            color: Theme.tertiaryText
            Layout.preferredWidth: 80
            Layout.alignment: Qt.AlignTop
            topPadding: 1
            elide: Text.ElideRight
        }
        Rectangle {
            objectName: "logLevelDot"
            width: 6
            height: 6
            radius: 3
            color: row.dotColor
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 5
        }
        StyledText {
            objectName: "logCategory"
            text: row.category
            font.family: Theme.monospaceFamily
            font.pixelSize: Theme.caption2Size
            color: Theme.secondaryText
            Layout.preferredWidth: 56
            Layout.alignment: Qt.AlignTop
            topPadding: 1
            elide: Text.ElideRight
        }
        StyledText {
            objectName: "logMessage"
            text: row.message
            font.family: Theme.monospaceFamily
            font.pixelSize: Theme.captionSize
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: row.contextRequested(row.message)
    }
}
