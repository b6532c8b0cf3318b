import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// The main window's content: the connection-unavailable screen while
// signalling fails, otherwise the sidebar of four tabs and the selected page.
Item {
    id: root
    required property QtObject env

    // The selected tab's raw value; "" is no selection (the Device page).
    property string selection: "main"
    // The user left the connection-unavailable screen for Settings or Logs.
    property bool leftErrorScreen: false

    readonly property var tabs: [
        { raw: "main", title: "Device", symbol: "macbook.and.iphone" },
        { raw: "diagnostics", title: "Diagnostics", symbol: "network" },
        { raw: "config", title: "Settings", symbol: "slider.horizontal.3" },
        { raw: "logs", title: "Logs", symbol: "list.bullet.rectangle.portrait" }
    ]

    readonly property bool showsConnectionError: {
        const socket = env.socket
        if (!socket) return false
        if (Values.present(socket.connectionError)) return true
        return socket.retryCount > 0
    }
    readonly property bool showsErrorScreen: showsConnectionError
        && !(leftErrorScreen && (selection === "config" || selection === "logs"))
    onShowsConnectionErrorChanged: if (!showsConnectionError) leftErrorScreen = false
    onSelectionChanged: if (selection !== "config" && selection !== "logs") leftErrorScreen = false

    function openFromErrorScreen(tab) {
        selection = tab
        leftErrorScreen = true
    }

    // The floating session window follows changes of these two, never their first values.
    readonly property bool roomIsCurrent: !!env.room && Values.present(env.room.currentRoomId)
    readonly property bool floatingWindowWanted: !!env.settings && env.settings.showFloatingWindow === true
    property bool hooksArmed: false
    property bool lastRoomIsCurrent
    property bool lastFloatingWindowWanted
    Component.onCompleted: {
        lastRoomIsCurrent = roomIsCurrent
        lastFloatingWindowWanted = floatingWindowWanted
        hooksArmed = true
    }
    onRoomIsCurrentChanged: if (hooksArmed && roomIsCurrent !== lastRoomIsCurrent) {
        lastRoomIsCurrent = roomIsCurrent
        refreshFloatingWindow()
    }
    onFloatingWindowWantedChanged: if (hooksArmed && floatingWindowWanted !== lastFloatingWindowWanted) {
        lastFloatingWindowWanted = floatingWindowWanted
        refreshFloatingWindow()
    }
    function refreshFloatingWindow() {
        if (env.floating) env.floating.update()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    Loader {
        id: face
        objectName: "rootFace"
        anchors.fill: parent
        sourceComponent: root.showsErrorScreen ? errorFace : splitFace
    }

    Component {
        id: errorFace
        NetworkErrorView {
            env: root.env
            onOpenSettings: root.openFromErrorScreen("config")
            onOpenLogs: root.openFromErrorScreen("logs")
        }
    }

    Component {
        id: splitFace
        RowLayout {
            objectName: "splitView"
            spacing: 0

            Rectangle {
                objectName: "sidebar"
                Layout.fillHeight: true
                Layout.minimumWidth: 160
                Layout.preferredWidth: 180
                Layout.maximumWidth: 220
                color: "#ececee"

                ListView {
                    id: sidebarList
                    anchors.top: parent.top
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: footer.top
                    anchors.margins: 8
                    anchors.topMargin: 12
                    spacing: 2
                    clip: true
                    interactive: false
                    model: root.tabs
                    delegate: ItemDelegate {
                        id: row
                        required property var modelData
                        readonly property bool selected: root.selection === modelData.raw
                        objectName: "sidebarRow_" + modelData.raw
                        Accessible.name: modelData.title
                        width: ListView.view.width
                        topPadding: 2 + 6
                        bottomPadding: 2 + 6
                        leftPadding: 10
                        background: Rectangle {
                            radius: 6
                            color: row.selected ? Theme.withOpacity(Theme.accentColor, 0.18)
                                                : (row.hovered ? Theme.withOpacity(Theme.grey, 0.12) : "transparent")
                        }
                        contentItem: Row {
                            spacing: 8
                            Symbol {
                                anchors.verticalCenter: parent.verticalCenter
                                name: row.modelData.symbol
                                color: Theme.accentColor
                                size: Theme.calloutSize + 3
                            }
                            StyledText {
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.title
                                font.pixelSize: Theme.calloutSize
                            }
                        }
                        // A plain click selects; a Ctrl-click on the selected row clears the selection.
                        onClicked: {
                            root.selection = (row.selected && (Qt.application.keyboardModifiers & Qt.ControlModifier))
                                ? "" : row.modelData.raw
                        }
                    }
                }

                Rectangle {
                    id: footer
                    objectName: "sidebarFooter"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: footerRow.implicitHeight + 16
                    color: Qt.rgba(1, 1, 1, 0.55)

                    RowLayout {
                        id: footerRow
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        anchors.topMargin: 8
                        anchors.bottomMargin: 8
                        spacing: 8

                        Image {
                            id: appIcon
                            objectName: "appIcon"
                            source: "icons/AppIcon.svg"
                            sourceSize: Qt.size(44, 44)
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            smooth: true
                            mipmap: true
                            visible: status === Image.Ready
                        }
                        ColumnLayout {
                            spacing: 1
                            StyledText {
                                objectName: "appTitle"
                                text: "korvalinth"
                                font.pixelSize: Theme.captionSize
                                font.weight: Font.DemiBold
                            }
                            StyledText {
                                objectName: "appVersion"
                                text: "v" + (root.env.deviceInfo && root.env.deviceInfo.appVersion
                                             ? root.env.deviceInfo.appVersion : "0.0.0")
                                font.pixelSize: Theme.caption2Size
                                color: Theme.secondaryText
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
            }

            Rectangle {
                Layout.fillHeight: true
                width: 1
                color: Theme.withOpacity(Theme.separator, 0.6)
            }

            Loader {
                id: detail
                objectName: "detail"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 560
                Layout.preferredWidth: 720
                sourceComponent: {
                    switch (root.selection) {
                    case "diagnostics": return diagnosticsPage
                    case "config": return configPage
                    case "logs": return logsPage
                    default: return devicePage
                    }
                }
            }
        }
    }

    Component { id: devicePage; MainView { env: root.env } }
    Component { id: diagnosticsPage; NetworkDiagnosticsView { env: root.env } }
    Component { id: configPage; ConfigView { env: root.env } }
    Component { id: logsPage; LogsView { env: root.env } }
}
