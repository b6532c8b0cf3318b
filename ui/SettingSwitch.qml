import QtQuick
import QtQuick.Controls

// The switch of a Boolean setting. Its label is hidden: the row shows it, and
// the switch carries it as its accessible name.
Switch {
    property string label
    text: ""
    Accessible.name: label
    padding: 0
}
