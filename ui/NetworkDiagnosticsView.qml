import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Korvalinth.Ui

// The Diagnostics page: runs the network checks on demand and shows, copies
// or saves the report. It never touches the hosting connection.
Rectangle {
    id: view
    objectName: "NetworkDiagnosticsView"
    required property QtObject env
    color: Theme.windowBackground

    DiagnosticsScreenModel {
        id: screen
        objectName: "diagnosticsModel"
        launcher: view.env ? view.env.diagnostics : null
    }

    function statusColor(status) {
        switch (status) {
        case "pass": return Theme.green
        case "warning": return Theme.orange
        case "fail": return Theme.red
        }
        return Theme.secondaryText
    }

    component SectionTitle: SectionHeaderLabel {}

    component StatusDot: Rectangle {
        property string status
        width: 8
        height: 8
        radius: 4
        color: view.statusColor(status)
    }

    component InfoCell: ColumnLayout {
        property string label
        property string value
        spacing: 2
        Layout.fillWidth: true
        Layout.minimumWidth: 10
        Layout.preferredWidth: 1
        StyledText {
            text: parent.label
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        // One line, cut in the middle when too long; selecting shows the whole value.
        TextEdit {
            id: valueText
            objectName: "infoValue"
            Layout.fillWidth: true
            text: activeFocus ? parent.value : elided.elidedText
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.NoWrap
            clip: true
            font.pixelSize: Theme.calloutSize
            color: Theme.primaryText
            Accessible.name: parent.label
            Accessible.description: parent.value
            TextMetrics {
                id: elided
                font: valueText.font
                text: valueText.parent.value
                elide: Qt.ElideMiddle
                elideWidth: valueText.width
            }
        }
    }

    component StatusPill: Rectangle {
        property string label
        property string status
        implicitWidth: pillRow.implicitWidth + 16
        implicitHeight: pillRow.implicitHeight + 8
        radius: height / 2
        color: Theme.withOpacity(view.statusColor(status), 0.12)
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 5
            StatusDot { status: parent.parent.status; anchors.verticalCenter: parent.verticalCenter }
            StyledText { text: parent.parent.label; font.pixelSize: Theme.captionSize }
            StyledText { text: parent.parent.status; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 760)
            x: (parent.width - width) / 2
            y: 24
            spacing: 18

            // Header
            RowLayout {
                spacing: 12
                Symbol { name: "network"; size: 28; color: Theme.accentColor }
                ColumnLayout {
                    spacing: 2
                    StyledText {
                        text: "Network Diagnostics"
                        font.pixelSize: Theme.title2Size
                        font.weight: Font.DemiBold
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: "Check Signal, TURN/STUN, ICE gathering, and proxy state without touching the hosting connection."
                        font.pixelSize: Theme.calloutSize
                        color: Theme.secondaryText
                        wrapMode: Text.WordWrap
                    }
                }
                Item { Layout.fillWidth: true }
            }

            // Current
            Card {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    SectionTitle { title: "Current"; icon: "info.circle" }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        rowSpacing: 10
                        InfoCell {
                            objectName: "currentSignal"
                            label: "Signal"
                            value: view.env && view.env.socket.isConnected === true ? "connected" : "not connected"
                        }
                        InfoCell {
                            objectName: "currentSession"
                            label: "Session"
                            value: view.env && view.env.room.currentRoomId != null ? "active" : "idle"
                        }
                        InfoCell {
                            objectName: "currentServer"
                            label: "Server"
                            value: view.env ? screen.hostOf(view.env.socket.serverURL) : "unknown"
                        }
                        InfoCell {
                            objectName: "currentProxy"
                            label: "Proxy"
                            value: view.env ? screen.appProxyStatus(view.env.settings.proxyEnabled,
                                                                   view.env.settings.proxyServer) : "disabled"
                        }
                    }
                }
            }

            // Action bar
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                ProminentButton {
                    objectName: "runButton"
                    text: screen.running ? "Running…" : "Run Diagnostics"
                    symbol: "play.circle"
                    Accessible.name: text
                    enabled: !screen.running
                    onClicked: screen.runDiagnostics()
                }
                Button {
                    objectName: "copyButton"
                    text: "Copy Report"
                    icon.source: "image://symbol/doc.on.doc"
                    Accessible.name: text
                    enabled: screen.hasReport
                    onClicked: Pasteboard.copyText(screen.reportJson())
                }
                Button {
                    objectName: "saveButton"
                    text: "Save Report"
                    icon.source: "image://symbol/square.and.arrow.down"
                    Accessible.name: text
                    enabled: screen.hasReport
                    onClicked: {
                        const proposed = screen.proposedReportFile()
                        saveDialog.currentFolder = screen.folderOf(proposed)
                        saveDialog.selectedFile = proposed
                        saveDialog.open()
                    }
                }
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    objectName: "runProgress"
                    visible: screen.running
                    running: screen.running
                    implicitWidth: 20
                    implicitHeight: 20
                }
            }

            // Empty state
            Card {
                objectName: "emptyState"
                visible: !screen.hasReport
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    Item { implicitHeight: 22 }
                    Symbol {
                        Layout.alignment: Qt.AlignHCenter
                        name: "waveform.path.ecg.rectangle"
                        size: 34
                        color: Theme.secondaryText
                    }
                    StyledText {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No diagnostics yet"
                        font.pixelSize: Theme.headlineSize
                        font.weight: Font.DemiBold
                    }
                    StyledText {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Run a check to generate a local, sanitized report."
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                    Item { implicitHeight: 22 }
                }
            }

            // Summary
            Card {
                objectName: "summarySection"
                visible: screen.hasReport
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    SectionTitle { title: "Summary"; icon: "checklist" }
                    RowLayout {
                        spacing: 10
                        StatusPill { label: "Transport"; status: screen.report.transport || "skipped" }
                        StatusPill { label: "Auth"; status: screen.report.auth || "skipped" }
                        StatusPill { label: "ICE"; status: screen.report.gathering || "skipped" }
                        StyledText {
                            objectName: "rttText"
                            visible: screen.report.rttMs !== undefined
                            text: (screen.report.rttMs || "") + " ms RTT"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        rowSpacing: 10
                        InfoCell { objectName: "candidateTypesCell"; label: "Candidate types"; value: screen.report.candidateTypes || "" }
                        InfoCell { objectName: "relayProtocolsCell"; label: "Relay protocols"; value: screen.report.relayProtocols || "" }
                        InfoCell { objectName: "iceConfigCell"; label: "ICE config"; value: screen.report.configSource || "" }
                        InfoCell { objectName: "generatedCell"; label: "Generated"; value: screen.report.generated || "" }
                    }
                }
            }

            // Checks
            Card {
                objectName: "checksSection"
                visible: screen.hasReport
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    SectionTitle { title: "Checks"; icon: "list.bullet.rectangle" }
                    Repeater {
                        objectName: "checkRows"
                        model: screen.report.results || []
                        delegate: ColumnLayout {
                            required property var modelData
                            objectName: "check:" + modelData.id
                            Layout.fillWidth: true
                            spacing: 0
                            RowLayout {
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                Layout.bottomMargin: 4
                                spacing: 10
                                StatusDot { status: modelData.status; Layout.alignment: Qt.AlignTop; Layout.topMargin: 5 }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    StyledText {
                                        text: modelData.id
                                        font.pixelSize: Theme.calloutSize
                                        font.family: "monospace"
                                    }
                                    StyledText {
                                        Layout.fillWidth: true
                                        visible: modelData.message !== undefined
                                        text: modelData.message || ""
                                        font.pixelSize: Theme.captionSize
                                        color: Theme.secondaryText
                                        wrapMode: Text.WordWrap
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                    }
                                }
                                StyledText {
                                    visible: modelData.code !== undefined
                                    text: modelData.code || ""
                                    font.pixelSize: Theme.caption2Size
                                    font.family: "monospace"
                                    color: Theme.secondaryText
                                }
                                StyledText {
                                    visible: modelData.durationMs !== undefined
                                    Layout.preferredWidth: 72
                                    horizontalAlignment: Text.AlignRight
                                    text: (modelData.durationMs || "") + " ms"
                                    font.pixelSize: Theme.caption2Size
                                    font.family: "monospace"
                                    color: Theme.tertiaryText
                                }
                            }
                            Rectangle {
                                visible: modelData.id !== screen.report.results[screen.report.results.length - 1].id
                                Layout.fillWidth: true
                                implicitHeight: 1
                                color: Theme.withOpacity(Theme.separator, 0.5)
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 6 }
        }
    }

    FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        title: "Save Report"
        fileMode: FileDialog.SaveFile
        nameFilters: ["JSON (*.json)"]
        defaultSuffix: "json"
        onAccepted: screen.saveReport(selectedFile)
    }

    Dialog {
        objectName: "exportFailedAlert"
        title: "Export failed"
        modal: true
        anchors.centerIn: parent
        visible: screen.exportError !== ""
        width: 420
        standardButtons: Dialog.Ok
        onClosed: screen.dismissExportError()
        StyledText {
            objectName: "exportFailedMessage"
            width: parent.width
            text: screen.exportError
            wrapMode: Text.WordWrap
        }
    }
}
