import QtQuick
import QtQuick.Layouts
import "Permissions.js" as Permissions

// Both permissions with their status, in the settings' Permissions card.
ColumnLayout {
    id: section
    objectName: "permissionsConfigSection"
    required property QtObject env
    readonly property QtObject monitor: env.permissions
    spacing: 4

    Repeater {
        model: Permissions.all
        delegate: ConfigPermissionRow {
            required property var modelData
            objectName: "configPermission_" + modelData.key
            icon: modelData.icon
            title: modelData.title
            hint: modelData.hint
            status: section.monitor ? String(section.monitor[modelData.key]) : "unknown"
            limit: Permissions.limit(section.monitor, modelData)
            onGrant: Permissions.request(section.monitor, modelData)
            onOpenSettings: Permissions.openSettings(section.monitor, modelData)
        }
    }
}
