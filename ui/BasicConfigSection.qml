import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Values.js" as Values

// The Basic section: About, Permissions, Behavior and Updates.
ColumnLayout {
    id: section
    objectName: "basicConfigSection"
    required property QtObject env

    readonly property QtObject settings: env.settings
    readonly property QtObject updater: env.updater
    readonly property var phase: updater && updater.phase ? updater.phase : ({ kind: "idle", text: "" })
    readonly property bool installationDeferred: !!updater && updater.installationDeferred === true

    function updateStatusText() {
        if (installationDeferred) return "Install waits until the active session ends"
        switch (phase.kind) {
        case "available": return "Update available: " + phase.text
        case "error": return "Error: " + phase.text
        case "checking": return "Checking…"
        case "noUpdate": return "Up to date"
        case "downloading": return "Downloading…"
        case "readyToInstall": return "Ready to install"
        default: return ""
        }
    }
    function updateStatusColor() {
        switch (phase.kind) {
        case "available":
        case "readyToInstall": return Theme.green
        case "error": return Theme.red
        default: return Theme.secondaryText
        }
    }

    spacing: 24

    SettingsCard {
        objectName: "aboutCard"
        title: "About"
        icon: "info.circle"

        LabeledRow {
            label: "Version"
            StyledText {
                objectName: "versionText"
                text: "v" + (section.env.deviceInfo && section.env.deviceInfo.appVersion
                             ? section.env.deviceInfo.appVersion : "0.0.0")
                font.family: Theme.monospaceFamily
                font.pixelSize: Theme.calloutSize
            }
        }
        LabeledRow {
            label: "Linux"
            StyledText {
                objectName: "osVersionText"
                text: section.env.deviceInfo ? section.env.deviceInfo.osPrettyName : ""
                font.family: Theme.monospaceFamily
                font.pixelSize: Theme.calloutSize
                color: Theme.secondaryText
            }
        }
        LabeledRow {
            label: "Hostname"
            StyledText {
                objectName: "hostNameText"
                Layout.fillWidth: true
                text: section.env.deviceInfo ? section.env.deviceInfo.hostName : ""
                font.family: Theme.monospaceFamily
                font.pixelSize: Theme.calloutSize
                color: Theme.secondaryText
                elide: Text.ElideMiddle
            }
        }
    }

    SettingsCard {
        objectName: "permissionsCard"
        title: "Permissions"
        icon: "lock.shield"

        PermissionsConfigSection {
            env: section.env
            Layout.fillWidth: true
        }
    }

    SettingsCard {
        objectName: "behaviorCard"
        title: "Behavior"
        icon: "switch.2"

        SwitchRow {
            label: "Launch at login"
            hint: section.env && section.env.launchAtLoginHint ? section.env.launchAtLoginHint
                                                               : "Start korvalinth when you sign in"
            switchName: "launchAtLoginSwitch"
            checked: !!section.settings && section.settings.launchAtLogin
            onToggled: function (value) { section.settings.launchAtLogin = value }
        }
        SwitchRow {
            label: "Floating window"
            hint: "Show a small HUD when a session is active"
            switchName: "floatingWindowSwitch"
            checked: !!section.settings && section.settings.showFloatingWindow
            onToggled: function (value) { section.settings.showFloatingWindow = value }
        }
    }

    SettingsCard {
        objectName: "updatesCard"
        title: "Updates"
        icon: "arrow.down.circle"
        spacing: 12

        SwitchRow {
            label: "Auto-check"
            switchName: "autoCheckSwitch"
            checked: !!section.settings && section.settings.autoCheckUpdates
            onToggled: function (value) {
                section.settings.autoCheckUpdates = value
                if (section.updater) section.updater.applyAutomaticChecks(value)
            }
        }
        SwitchRow {
            label: "Auto-download"
            hint: "Download verified updates in the background"
            switchName: "autoDownloadSwitch"
            checked: !!section.settings && section.settings.autoDownloadUpdates
            onToggled: function (value) {
                section.settings.autoDownloadUpdates = value
                if (section.updater) section.updater.applyAutomaticDownloads(value)
            }
        }
        RowLayout {
            Layout.topMargin: 4
            spacing: 12

            ProminentButton {
                objectName: "checkForUpdatesButton"
                text: "Check for Updates"
                symbol: "arrow.clockwise"
                font.pixelSize: Theme.calloutSize
                padding: 6
                leftPadding: 14
                rightPadding: 14
                enabled: !!section.updater && section.updater.canCheck
                onClicked: section.updater.checkForUpdates()
            }
            StyledText {
                objectName: "updateStatusText"
                readonly property string status: section.updateStatusText()
                visible: status.length > 0
                text: status
                color: section.updateStatusColor()
                font.pixelSize: Theme.calloutSize
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }
    }
}
