import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Settings page: a segmented picker of its three sections above the
// chosen section, which scrolls. It opens on Basic; each choice creates the
// section afresh.
Item {
    id: screen
    objectName: "ConfigView"
    required property QtObject env

    property string section: "basic"

    readonly property var sections: [
        { raw: "basic", title: "Basic", symbol: "gearshape" },
        { raw: "signal", title: "Network", symbol: "network" },
        { raw: "advanced", title: "Advanced", symbol: "wand.and.stars" }
    ]

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Row {
            objectName: "sectionPicker"
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 20
            Layout.bottomMargin: 14
            spacing: 0

            Repeater {
                model: screen.sections
                delegate: AbstractButton {
                    id: segment
                    required property var modelData
                    required property int index
                    readonly property bool selected: screen.section === modelData.raw
                    objectName: "sectionSegment_" + modelData.raw
                    text: modelData.title
                    Accessible.name: modelData.title
                    Accessible.role: Accessible.PageTab
                    Accessible.checkable: true
                    Accessible.checked: selected
                    checkable: false
                    padding: 6
                    leftPadding: 14
                    rightPadding: 14
                    onClicked: screen.section = modelData.raw

                    background: Rectangle {
                        radius: 6
                        color: segment.selected ? Theme.secondaryBackground
                                                : (segment.down ? Theme.withOpacity(Theme.grey, 0.2) : Theme.withOpacity(Theme.grey, 0.12))
                        border.width: segment.selected ? 0.5 : 0
                        border.color: Theme.withOpacity(Theme.separator, 0.8)
                    }
                    contentItem: Row {
                        spacing: 6
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: segment.modelData.symbol
                            color: segment.selected ? Theme.accentColor : Theme.secondaryText
                            size: Theme.calloutSize + 2
                        }
                        StyledText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: segment.modelData.title
                            font.pixelSize: Theme.calloutSize
                            font.weight: segment.selected ? Font.DemiBold : Font.Normal
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.withOpacity(Theme.separator, 0.6)
        }

        ScrollView {
            id: scroll
            objectName: "configScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            Item {
                width: scroll.availableWidth
                implicitHeight: content.implicitHeight + 48

                Loader {
                    id: content
                    objectName: "configSection"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 24
                    width: Math.min(640, parent.width) - 48
                    sourceComponent: {
                        switch (screen.section) {
                        case "signal": return signalSection
                        case "advanced": return advancedSection
                        default: return basicSection
                        }
                    }
                }
            }
        }
    }

    Component { id: basicSection; BasicConfigSection { env: screen.env } }
    Component { id: signalSection; SignalConfigSection { env: screen.env } }
    Component { id: advancedSection; AdvancedConfigSection { env: screen.env; rotationOptions: [5, 15, 30, 60] } }
}
