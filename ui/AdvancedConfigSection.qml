import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Advanced section: what a connecting controller may do by default, and
// how often the Access Code is renewed.
ColumnLayout {
    id: section
    objectName: "advancedConfigSection"
    required property QtObject env
    required property var rotationOptions
    readonly property QtObject settings: env.settings

    spacing: 24

    SettingsCard {
        objectName: "defaultPermissionsCard"
        title: "Default Permissions"
        icon: "hand.raised"

        SwitchRow {
            label: "Allow remote control"
            hint: "When a peer connects, allow them to control mouse and keyboard"
            switchName: "allowRemoteControlSwitch"
            checked: !!section.settings && section.settings.allowRemoteControlByDefault
            onToggled: function (value) { section.settings.allowRemoteControlByDefault = value }
        }
        SwitchRow {
            label: "Allow file transfer"
            hint: "Allow peers to send files to this computer"
            switchName: "allowFileTransferSwitch"
            checked: !!section.settings && section.settings.allowFileTransferByDefault
            onToggled: function (value) { section.settings.allowFileTransferByDefault = value }
        }
    }

    SettingsCard {
        objectName: "securityCard"
        title: "Security"
        icon: "lock.shield"

        LabeledRow {
            id: rotationRow
            label: "Password rotation"
            hint: "Generate a new access code at this interval"

            ComboBox {
                id: rotationPicker
                objectName: "rotationPicker"
                Layout.preferredWidth: 140
                Accessible.name: rotationRow.label
                font.pixelSize: Theme.calloutSize
                model: section.rotationOptions.map(function (minutes) { return minutes + " min" })
                readonly property int storedIndex: section.settings
                    ? section.rotationOptions.indexOf(section.settings.passwordRotationMinutes) : -1
                currentIndex: storedIndex
                onActivated: function (index) {
                    section.settings.passwordRotationMinutes = section.rotationOptions[index]
                    currentIndex = Qt.binding(function () { return rotationPicker.storedIndex })
                }
            }
        }
    }
}
