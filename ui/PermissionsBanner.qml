import QtQuick
import QtQuick.Layouts
import "Permissions.js" as Permissions

// A warning on the device screen while either permission is missing, with a
// row to grant each missing one. It takes no space once both are granted.
Item {
    id: banner
    objectName: "permissionsBanner"
    required property QtObject env
    readonly property QtObject monitor: env.permissions
    readonly property bool screenRecordingMissing: !Permissions.granted(monitor, Permissions.screenRecording)
    readonly property bool accessibilityMissing: !Permissions.granted(monitor, Permissions.accessibility)
    readonly property bool anyMissing: screenRecordingMissing || accessibilityMissing
    readonly property string screenRecordingLimit: Permissions.limit(monitor, Permissions.screenRecording)
    readonly property string accessibilityLimit: Permissions.limit(monitor, Permissions.accessibility)
    // Why a missing permission can never be granted in this session, if one cannot.
    readonly property string limit: screenRecordingMissing && screenRecordingLimit !== "" ? screenRecordingLimit
                                  : (accessibilityMissing ? accessibilityLimit : "")

    implicitHeight: anyMissing ? column.implicitHeight + 36 : 0
    implicitWidth: column.implicitWidth + 36

    Rectangle {
        anchors.fill: parent
        visible: banner.anyMissing
        radius: 14
        color: Theme.withOpacity(Theme.orange, 0.1)
        border.width: 1
        border.color: Theme.withOpacity(Theme.orange, 0.35)
    }

    ColumnLayout {
        id: column
        visible: banner.anyMissing
        x: 18
        y: 18
        width: banner.width - 36
        spacing: 14

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Symbol {
                name: "exclamationmark.shield.fill"
                color: Theme.orange
                size: Theme.title3Size + 2
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                StyledText {
                    objectName: "permissionsBannerTitle"
                    text: "Permissions required"
                    font.pixelSize: Theme.calloutSize
                    font.weight: Font.DemiBold
                }
                StyledText {
                    objectName: "permissionsBannerSubtitle"
                    Layout.fillWidth: true
                    text: banner.limit !== "" ? banner.limit
                                              : "This computer cannot be controlled until both permissions are granted."
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
            opacity: 0.4
        }
        PermissionRow {
            objectName: "bannerPermission_screenRecording"
            visible: banner.screenRecordingMissing
            icon: Permissions.screenRecording.icon
            title: Permissions.screenRecording.title
            detail: Permissions.screenRecording.detail
            grantable: banner.screenRecordingLimit === ""
            onAction: Permissions.request(banner.monitor, Permissions.screenRecording)
        }
        PermissionRow {
            objectName: "bannerPermission_accessibility"
            visible: banner.accessibilityMissing
            icon: Permissions.accessibility.icon
            title: Permissions.accessibility.title
            detail: Permissions.accessibility.detail
            grantable: banner.accessibilityLimit === ""
            onAction: Permissions.request(banner.monitor, Permissions.accessibility)
        }
    }
}
