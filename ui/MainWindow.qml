import QtQuick
import QtQuick.Controls

// The one main window. Closing it only hides it, and launching Korvalinth again
// brings it back; the environment starts once, when the root view is first shown.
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
