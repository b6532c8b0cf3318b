import QtQuick
import QtQuick.Controls
import Korvalinth.Ui

// The floating session window: a session is active, for how long, and a
// button that brings the main window back. Dragging it anywhere moves it.
Window {
    id: hud
    objectName: "floatingHud"
    required property QtObject env
    property date now: new Date()
    readonly property string elapsedText: ViewFormat.elapsed(env.room ? env.room.sessionStartTime : undefined, now)

    width: 240
    height: 64
    title: "Session Active"
    color: Theme.secondaryBackground

    Timer {
        interval: 1000
        repeat: true
        running: hud.visible
        triggeredOnStart: true
        onTriggered: hud.now = new Date()
    }

    // Moves the window by the pointer's travel since the press.
    MouseArea {
        id: dragArea
        objectName: "hudDragArea"
        anchors.fill: parent
        property point pressedAt
        property point originAtPress
        onPressed: mouse => {
            pressedAt = mapToGlobal(mouse.x, mouse.y)
            originAtPress = Qt.point(hud.x, hud.y)
        }
        onPositionChanged: mouse => {
            const at = mapToGlobal(mouse.x, mouse.y)
            hud.x = originAtPress.x + at.x - pressedAt.x
            hud.y = originAtPress.y + at.y - pressedAt.y
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.withOpacity(Theme.windowBackground, 0.96)
        border.width: 1
        border.color: Theme.withOpacity(Theme.green, 0.3)

        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
            spacing: 12

            Item {
                objectName: "hudStatusDot"
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 1.5
                    border.color: Theme.withOpacity(Theme.green, 0.45)
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: Theme.green
                }
            }

            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: 240 - 14 * 2 - 18 - 12 * 2 - openButton.width
                spacing: 2
                StyledText {
                    objectName: "hudTitle"
                    text: "Session Active"
                    font.pixelSize: Theme.captionSize
                    font.weight: Font.DemiBold
                }
                StyledText {
                    objectName: "hudElapsed"
                    text: hud.elapsedText
                    font.family: Theme.monospaceFamily
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }

            SymbolButton {
                id: openButton
                objectName: "hudOpenButton"
                anchors.verticalCenter: parent.verticalCenter
                symbol: "macwindow.on.rectangle"
                symbolSize: 14
                symbolColor: Theme.accentColor
                help: "Open korvalinth"
                onClicked: hud.env.showMainWindow()
            }
        }
    }
}
