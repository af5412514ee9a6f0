import QtQuick
import Kestrune.Ui

// A soft shadow under a rounded card without shader effects (the software
// renderer has none): rings of the shadow colour that grow and fade out
// over the blur distance.
Item {
    id: shadow
    property real offset_y: 4
    property real blur: 12
    property real radius: UiStyle.card_radius
    property color color: UiStyle.card_shadow
    readonly property int steps: 6

    Repeater {
        model: shadow.steps
        Rectangle {
            readonly property real grow: shadow.blur / 2 * (index + 1) / shadow.steps
            x: -grow
            y: shadow.offset_y - grow
            width: shadow.width + 2 * grow
            height: shadow.height + 2 * grow
            radius: shadow.radius + grow
            color: UiStyle.with_alpha(shadow.color, shadow.color.a / shadow.steps)
        }
    }
}
