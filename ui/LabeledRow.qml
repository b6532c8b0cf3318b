import QtQuick
import QtQuick.Layouts

// One row of a settings form: the label (and its hint) in a 220 wide column,
// the control right after it, the free space on the right.
RowLayout {
    id: row
    property string label
    property string hint
    default property alias trailing: control.data

    spacing: 16
    Layout.fillWidth: true
    Layout.topMargin: 6
    Layout.bottomMargin: 6

    ColumnLayout {
        Layout.preferredWidth: 220
        Layout.maximumWidth: 220
        Layout.minimumWidth: 220
        Layout.alignment: Qt.AlignTop
        spacing: 2
        StyledText {
            Layout.fillWidth: true
            text: row.label
            font.pixelSize: Theme.calloutSize
            wrapMode: Text.Wrap
        }
        StyledText {
            Layout.fillWidth: true
            visible: row.hint.length > 0
            text: row.hint
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }
    RowLayout {
        id: control
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: true
        spacing: 6
    }
}
