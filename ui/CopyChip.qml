import QtQuick
import Korvalinth.Ui
import QtQuick.Controls

// Copies `value` to the clipboard and shows a checkmark for 1.2 seconds;
// `subject` names what it copies.
AbstractButton {
    id: chip
    property string value
    property string subject
    property bool copied: false

    hoverEnabled: true
    padding: 6
    ToolTip.visible: hovered
    ToolTip.text: "Copy"
    ToolTip.delay: 600
    Accessible.name: "Copy"
    Accessible.description: subject

    function copy() {
        Pasteboard.copyText(value)
        copied = true
        reset.createObject(chip).start()
    }
    onClicked: copy()

    // Each press resets the flag 1.2 seconds later; the timer dies with the chip.
    Component {
        id: reset
        Timer {
            interval: 1200
            onTriggered: { chip.copied = false; destroy() }
        }
    }

    background: Rectangle {
        radius: width / 2
        color: chip.copied ? Theme.withOpacity(Theme.green, 0.15) : "transparent"
        Behavior on color { ColorAnimation { duration: chip.copied ? 150 : 200 } }
    }
    contentItem: Symbol {
        name: chip.copied ? "checkmark.circle.fill" : "doc.on.doc"
        color: chip.copied ? Theme.green : Theme.secondaryText
        size: Theme.calloutSize + 3
    }
}
