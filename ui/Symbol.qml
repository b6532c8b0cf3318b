import QtQuick

// A symbol image by its symbol name, tinted in one colour.
Image {
    id: symbol
    property string name
    property color color: Theme.primaryText
    property int size: 16

    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name ? "image://symbol/" + name + "?color=" + encodeURIComponent(color.toString()) : ""
}
