import QtQuick
import QtQuick.Layouts

// The header of a settings card.
SectionHeaderLabel {
    Layout.bottomMargin: 4
}
