import QtQuick

// A Boolean setting: its label and hint, and a switch that reads the setting
// and reports a change; the section writes it through the setting's setter.
LabeledRow {
    id: row
    property bool checked
    property alias switchName: toggle.objectName
    signal toggled(bool value)

    SettingSwitch {
        id: toggle
        label: row.label
        checked: row.checked
        onToggled: {
            row.toggled(checked)
            checked = Qt.binding(function () { return row.checked })
        }
    }
}
