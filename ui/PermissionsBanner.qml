import QtQuick

// The permissions banner; its content is built on its own. Empty until then.
Item {
    objectName: "permissionsBanner"
    required property QtObject env
    implicitHeight: 0
}
