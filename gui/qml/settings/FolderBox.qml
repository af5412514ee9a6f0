import QtQuick
import Kestrune.Ui

// A bordered box showing one folder, broken between any two characters when
// it is longer than the box; at least 28 px high and 6 px around its text.
Rectangle {
    id: box
    property string text: ""
    property string label: ""
    readonly property alias path: path

    implicitWidth: 120
    implicitHeight: Math.max(path.implicitHeight + 12, 28)
    color: UiStyle.field_background
    border.width: 1
    border.color: UiStyle.field_border
    radius: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: label
    Accessible.description: text

    Text {
        id: path
        x: 10
        width: box.width - 20
        y: (box.height - height) / 2
        text: box.text
        wrapMode: Text.WrapAnywhere
        color: UiStyle.foreground
        // Paths read left to right in every language.
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
