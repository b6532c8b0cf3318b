pragma Singleton
import QtQuick

// Colours and text styles shared by every screen.
QtObject {
    readonly property color accentColor: "#0a84ff"
    readonly property color accentFillColor: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.1)
    readonly property color accentStrokeColor: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.25)

    readonly property color green: "#28a745"
    readonly property color orange: "#f08c00"
    readonly property color red: "#e03131"
    readonly property color grey: "#8e8e93"

    readonly property color windowBackground: "#f5f5f7"
    readonly property color secondaryBackground: "#ffffff"
    readonly property color separator: "#c6c6c8"

    readonly property color primaryText: "#1d1d1f"
    readonly property color secondaryText: Qt.rgba(0.11, 0.11, 0.12, 0.62)
    readonly property color tertiaryText: Qt.rgba(0.11, 0.11, 0.12, 0.38)

    function withOpacity(c, opacity) { return Qt.rgba(c.r, c.g, c.b, opacity) }

    // Text styles, in pixels.
    readonly property int title2Size: 22
    readonly property int title3Size: 19
    readonly property int headlineSize: 15
    readonly property int bodySize: 14
    readonly property int calloutSize: 13
    readonly property int captionSize: 12
    readonly property int caption2Size: 11

    readonly property string monospaceFamily: "DejaVu Sans Mono"
}
