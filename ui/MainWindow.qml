import QtQuick
import QtQuick.Controls

// The one main window. Closing it only hides it, and launching Korvalinth again
// brings it back; the environment starts once, when the root view is first shown.
// Without a status bar to hold the host's menu, the window offers Quit itself.
ApplicationWindow {
    id: window
    required property QtObject env
    property bool started: false

    title: "Korvalinth"
    width: 960
    height: 680
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    color: Theme.windowBackground
    palette.highlight: Theme.accentColor

    readonly property bool offersQuit: !!env.tray && !env.tray.available && started
    menuBar: MenuBar {
        objectName: "quitMenuBar"
        visible: window.offersQuit
        Menu {
            title: "File"
            Action {
                objectName: "quitAction"
                text: "Quit"
                shortcut: StandardKey.Quit
                enabled: window.offersQuit
                onTriggered: window.env.tray.quit()
            }
        }
    }

    onVisibleChanged: if (visible && !started) {
        started = true
        env.start()
    }

    Connections {
        target: window.env
        function onWindowRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    RootView {
        objectName: "rootView"
        anchors.fill: parent
        env: window.env
    }
}
