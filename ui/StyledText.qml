import QtQuick

// A text from data or from the screens, never interpreted as markup.
Text {
    textFormat: Text.PlainText
    color: Theme.primaryText
    font.pixelSize: Theme.bodySize
}
