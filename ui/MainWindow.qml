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
    // The screens' own light colours for every role that the standard controls
    // draw with, in each colour group: a dark desktop palette leaves no text on
    // a background it was not chosen for.
    palette.active.window: Theme.windowBackground
    palette.active.windowText: Theme.primaryText
    palette.active.base: Theme.secondaryBackground
    palette.active.alternateBase: Theme.windowBackground
    palette.active.text: Theme.primaryText
    palette.active.button: Theme.secondaryBackground
    palette.active.buttonText: Theme.primaryText
    palette.active.brightText: "#ffffff"
    palette.active.highlight: Theme.accentColor
    palette.active.highlightedText: "#ffffff"
    palette.active.light: "#ffffff"
    palette.active.midlight: "#ececee"
    palette.active.mid: Theme.separator
    palette.active.dark: "#a0a0a5"
    palette.active.shadow: "#59000000"
    palette.active.link: Theme.accentColor
    palette.active.linkVisited: Theme.accentColor
    palette.active.toolTipBase: Theme.secondaryBackground
    palette.active.toolTipText: Theme.primaryText
    palette.active.placeholderText: Theme.tertiaryText
    palette.inactive.window: Theme.windowBackground
    palette.inactive.windowText: Theme.primaryText
    palette.inactive.base: Theme.secondaryBackground
    palette.inactive.alternateBase: Theme.windowBackground
    palette.inactive.text: Theme.primaryText
    palette.inactive.button: Theme.secondaryBackground
    palette.inactive.buttonText: Theme.primaryText
    palette.inactive.brightText: "#ffffff"
    palette.inactive.highlight: Theme.accentColor
    palette.inactive.highlightedText: "#ffffff"
    palette.inactive.light: "#ffffff"
    palette.inactive.midlight: "#ececee"
    palette.inactive.mid: Theme.separator
    palette.inactive.dark: "#a0a0a5"
    palette.inactive.shadow: "#59000000"
    palette.inactive.link: Theme.accentColor
    palette.inactive.linkVisited: Theme.accentColor
    palette.inactive.toolTipBase: Theme.secondaryBackground
    palette.inactive.toolTipText: Theme.primaryText
    palette.inactive.placeholderText: Theme.tertiaryText
    palette.disabled.window: Theme.windowBackground
    palette.disabled.windowText: Theme.tertiaryText
    palette.disabled.base: Theme.secondaryBackground
    palette.disabled.alternateBase: Theme.windowBackground
    palette.disabled.text: Theme.tertiaryText
    palette.disabled.button: Theme.secondaryBackground
    palette.disabled.buttonText: Theme.tertiaryText
    palette.disabled.brightText: "#ffffff"
    palette.disabled.highlight: Theme.grey
    palette.disabled.highlightedText: "#ffffff"
    palette.disabled.light: "#ffffff"
    palette.disabled.midlight: "#ececee"
    palette.disabled.mid: Theme.separator
    palette.disabled.dark: "#a0a0a5"
    palette.disabled.shadow: "#59000000"
    palette.disabled.link: Theme.accentColor
    palette.disabled.linkVisited: Theme.accentColor
    palette.disabled.toolTipBase: Theme.secondaryBackground
    palette.disabled.toolTipText: Theme.primaryText
    palette.disabled.placeholderText: Theme.tertiaryText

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
