import QtQuick
import QtQuick.Layouts

// A missing permission in the banner: what it is for, and "Grant" where
// granting is up to the user.
RowLayout {
    id: row
    property string icon
    property string title
    property string detail
    property bool grantable: true
    signal action()

    spacing: 12
    Layout.fillWidth: true
    Layout.topMargin: 2
    Layout.bottomMargin: 2

    Item {
        Layout.preferredWidth: 28
        Layout.preferredHeight: Theme.title3Size + 2
        Symbol {
            anchors.centerIn: parent
            name: row.icon
            color: Theme.orange
            size: Theme.title3Size
        }
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        StyledText {
            text: row.title
            font.pixelSize: Theme.calloutSize
            font.weight: Font.Medium
        }
        StyledText {
            Layout.fillWidth: true
            text: row.detail
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }
    Item { Layout.minimumWidth: 12 }
    ProminentButton {
        objectName: row.objectName + "Grant"
        visible: row.grantable
        text: "Grant"
        Accessible.description: row.title
        tint: Theme.orange
        font.pixelSize: Theme.calloutSize
        padding: 6
        leftPadding: 12
        rightPadding: 12
        symbol: "arrow.up.right.square"
        onClicked: row.action()
    }
}
