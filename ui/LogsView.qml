import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvalinth.Ui

// The logs page: the shared log store's recent entries, narrowed by a minimum
// level, a category and a search text, with auto-scroll, reveal and clear.
Item {
    id: view
    objectName: "LogsView"
    required property QtObject env

    property bool autoScroll: true

    readonly property var levels: [
        { raw: "debug", text: "debug", color: Theme.secondaryText },
        { raw: "info", text: "info", color: Theme.accentColor },
        { raw: "warning", text: "warn", color: Theme.orange },
        { raw: "error", text: "error", color: Theme.red }
    ]
    readonly property var categories: ["general", "signal", "rtc", "system"]
    function level(raw) {
        for (const l of levels) if (l.raw === raw) return l
        return levels[0]
    }

    LogListModel {
        id: logModel
        objectName: "logModel"
        minLevel: "info"
    }

    // Follows changes of the last listed entry, never its first value.
    property bool scrollArmed: false
    Component.onCompleted: scrollArmed = true
    Connections {
        target: logModel
        function onLastIdChanged() {
            if (view.scrollArmed && view.autoScroll && logModel.lastId !== "") Qt.callLater(view.scrollToLatest)
        }
    }
    // The last row is the latest listed entry: bring it, with the list's
    // bottom padding, to the bottom edge.
    function scrollToLatest() {
        if (logList.count > 0) logList.positionViewAtEnd()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "logsToolbar"
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 8

            ToolbarMenuButton {
                objectName: "levelMenuButton"
                symbol: "line.3.horizontal.decrease.circle"
                text: view.level(logModel.minLevel).text
                help: "Minimum level"
                Accessible.name: "Minimum level: " + text
                menu: levelMenu
            }
            ToolbarMenuButton {
                objectName: "categoryMenuButton"
                symbol: "tag"
                text: logModel.category === "" ? "all" : logModel.category
                help: "Filter by category"
                Accessible.name: "Category: " + text
                menu: categoryMenu
            }

            Rectangle {
                objectName: "searchBox"
                implicitWidth: searchRow.implicitWidth + 12
                implicitHeight: searchRow.implicitHeight + 6
                radius: 6
                color: Theme.secondaryBackground
                border.width: 0.5
                border.color: Theme.withOpacity(Theme.separator, 0.5)
                RowLayout {
                    id: searchRow
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    anchors.topMargin: 3
                    anchors.bottomMargin: 3
                    spacing: 4
                    Symbol {
                        name: "magnifyingglass"
                        color: Theme.tertiaryText
                        size: Theme.captionSize
                    }
                    TextField {
                        id: searchField
                        objectName: "searchField"
                        placeholderText: "filter"
                        Accessible.name: "filter"
                        Layout.minimumWidth: 100
                        Layout.preferredWidth: 180
                        Layout.maximumWidth: 180
                        background: null
                        padding: 0
                        font.pixelSize: Theme.calloutSize
                        text: logModel.search
                        onTextEdited: logModel.search = text
                    }
                }
            }

            Item { Layout.fillWidth: true }

            Button {
                id: autoScrollToggle
                objectName: "autoScrollToggle"
                checkable: true
                checked: view.autoScroll
                onToggled: view.autoScroll = checked
                text: "Auto-scroll"
                Accessible.name: text
                ToolTip.visible: hovered
                ToolTip.text: "Auto scroll to latest"
                ToolTip.delay: 600
                font.pixelSize: Theme.calloutSize
                contentItem: RowLayout {
                    spacing: 4
                    Symbol {
                        name: "arrow.down.to.line"
                        color: autoScrollToggle.checked ? Theme.accentColor : Theme.secondaryText
                        size: Theme.calloutSize + 2
                    }
                    StyledText {
                        text: autoScrollToggle.text
                        font: autoScrollToggle.font
                        color: autoScrollToggle.checked ? Theme.accentColor : Theme.primaryText
                    }
                }
            }
            SymbolButton {
                objectName: "revealButton"
                symbol: "folder"
                help: "Reveal log file in the file manager"
                onClicked: logModel.revealLogFile()
            }
            SymbolButton {
                objectName: "clearButton"
                symbol: "trash"
                help: "Clear in-memory log"
                onClicked: logModel.clearStore()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Theme.withOpacity(Theme.separator, 0.6)
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Theme.secondaryBackground

            ListView {
                id: logList
                objectName: "logList"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                // The list's padding above and below, scrolled with the rows.
                header: Item { height: 10 }
                footer: Item { height: 10 }
                clip: true
                model: logModel
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                delegate: LogEntryRow {
                    width: ListView.view.width - 12
                    dotColor: view.level(level).color
                    onContextRequested: (message) => {
                        rowMenu.message = message
                        rowMenu.popup()
                    }
                }
            }
        }
    }

    Menu {
        id: levelMenu
        objectName: "levelMenu"
        title: "Minimum level"
        Repeater {
            model: view.levels
            CheckmarkMenuItem {
                required property var modelData
                objectName: "levelItem_" + modelData.raw
                text: modelData.text
                marked: logModel.minLevel === modelData.raw
                onTriggered: logModel.minLevel = modelData.raw
            }
        }
    }

    Menu {
        id: categoryMenu
        objectName: "categoryMenu"
        title: "Filter by category"
        CheckmarkMenuItem {
            objectName: "categoryItem_all"
            text: "All"
            marked: logModel.category === ""
            onTriggered: logModel.category = ""
        }
        MenuSeparator {}
        Repeater {
            model: view.categories
            CheckmarkMenuItem {
                required property string modelData
                objectName: "categoryItem_" + modelData
                text: modelData
                marked: logModel.category === modelData
                onTriggered: logModel.category = modelData
            }
        }
    }

    // The rows elide their message after two lines; this copies it whole.
    Menu {
        id: rowMenu
        objectName: "logRowMenu"
        property string message
        MenuItem {
            objectName: "copyMessageItem"
            text: "Copy Message"
            onTriggered: Pasteboard.copyText(rowMenu.message)
        }
    }
}
