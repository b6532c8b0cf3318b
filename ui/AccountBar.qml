import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// Which account this machine is signed in with, and the Sign Out menu.
Rectangle {
    id: bar
    objectName: "accountBar"
    required property QtObject env
    readonly property var user: env.authState ? env.authState.user : undefined
    readonly property string accountLine: {
        if (Values.present(user) && Values.present(user.email)) return user.email
        if (Values.present(user) && Values.present(user.name)) return user.name
        return "Signed in"
    }

    radius: 14
    color: Theme.secondaryBackground
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 10

        Symbol {
            name: "person.crop.circle.fill"
            color: Theme.accentColor
            size: Theme.title2Size + 4
        }
        StyledText {
            objectName: "accountLine"
            Layout.fillWidth: true
            text: bar.accountLine
            font.pixelSize: Theme.calloutSize
            font.weight: Font.Medium
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        SymbolButton {
            id: menuButton
            objectName: "accountMenuButton"
            symbol: "ellipsis.circle"
            symbolSize: Theme.title3Size + 2
            help: "Account"
            onClicked: accountMenu.popup(menuButton, menuButton.width - accountMenu.width, menuButton.height)
        }
    }

    Menu {
        id: accountMenu
        objectName: "accountMenu"
        width: 160
        MenuItem {
            id: signOut
            objectName: "signOutItem"
            text: "Sign Out"
            // A destructive action.
            contentItem: StyledText {
                leftPadding: 4
                text: signOut.text
                color: Theme.red
                font.pixelSize: Theme.bodySize
                verticalAlignment: Text.AlignVCenter
            }
            onTriggered: bar.env.actions.signOut()
        }
    }
}
