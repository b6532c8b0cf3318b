import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One permission in the settings: title and hint, a status badge, and "Grant"
// while it is missing or "Open Settings" once granted; where this session can
// never grant it, the reason instead of a button.
RowLayout {
    id: row
    property string icon
    property string title
    property string hint
    property string status: "unknown"
    property string limit
    signal grant()
    signal openSettings()

    readonly property bool granted: status === "granted"
    readonly property bool limited: !granted && limit !== ""
    readonly property color statusColor: status === "granted" ? Theme.green
                                        : (status === "denied" ? Theme.orange : Theme.grey)
    readonly property string statusText: status === "granted" ? "Granted"
                                        : (status === "denied" ? "Not granted" : "Unknown")

    spacing: 16
    Layout.fillWidth: true
    Layout.topMargin: 6
    Layout.bottomMargin: 6

    ColumnLayout {
        objectName: "titleColumn"
        Layout.preferredWidth: 220
        Layout.maximumWidth: 220
        Layout.minimumWidth: 220
        spacing: 2
        RowLayout {
            spacing: 6
            Symbol {
                name: row.icon
                color: Theme.secondaryText
                size: Theme.calloutSize + 2
            }
            StyledText {
                text: row.title
                font.pixelSize: Theme.calloutSize
            }
        }
        StyledText {
            Layout.fillWidth: true
            text: row.hint
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }

    Rectangle {
        objectName: row.objectName + "Badge"
        readonly property alias text: badgeText.text
        readonly property alias tone: row.statusColor
        Layout.alignment: Qt.AlignVCenter
        implicitWidth: badge.implicitWidth + 16
        implicitHeight: badge.implicitHeight + 6
        radius: height / 2
        color: Theme.withOpacity(row.statusColor, 0.12)
        Row {
            id: badge
            anchors.centerIn: parent
            spacing: 4
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 6; height: 6; radius: 3
                color: row.statusColor
            }
            StyledText {
                id: badgeText
                text: row.statusText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
    }

    Item {
        visible: !row.limited
        Layout.fillWidth: true
    }
    StyledText {
        objectName: row.objectName + "Limit"
        visible: row.limited
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        text: row.limit
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }

    Button {
        objectName: row.objectName + "Button"
        visible: !row.limited
        Layout.alignment: Qt.AlignVCenter
        text: row.granted ? "Open Settings" : "Grant"
        Accessible.name: text
        Accessible.description: row.title
        font.pixelSize: Theme.captionSize
        padding: 4
        leftPadding: 10
        rightPadding: 10
        onClicked: row.granted ? row.openSettings() : row.grant()
    }
}
