import QtQuick

// One path on one line in a bordered box; a path that does not fit is moved
// toward the start so that its end (the name) stays visible, and a "…" in
// the wider left margin says that its beginning is cut off. Paths read left
// to right in every language, so the box is never mirrored. A path the
// person cannot type into is shown unframed, as a label (`framed` false): no
// field's frame or ground, and in right-to-left languages a path that fits
// stands at the reading start, beside the row's label.
Rectangle {
    id: box
    property string path: ""
    property bool framed: true
    readonly property alias label: label
    readonly property alias marker: marker
    readonly property bool overflowing: label.implicitWidth > width - 16
    readonly property real viewport_width: overflowing ? width - 20 - 8 : width - 8 - 8
    // The path's one-line height; hosts give the box at least 8 px more.
    readonly property real text_height: label.implicitHeight

    implicitHeight: text_height + 8
    color: framed ? UiStyle.field_background : "transparent"
    border.color: UiStyle.field_border
    border.width: framed ? 1 : 0
    radius: 4

    Item {
        id: viewport
        clip: true
        x: box.overflowing ? 20 : 8
        width: box.viewport_width
        height: box.height

        Text {
            id: label
            text: box.path
            color: UiStyle.foreground
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
            x: box.framed || !UiStyle.right_to_left ? Math.min(viewport.width - implicitWidth, 0)
                                                     : viewport.width - implicitWidth
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // In the toolkit's default font, whatever font the path has.
    Text {
        id: marker
        visible: box.overflowing
        x: 8
        height: box.height
        text: "\u2026"
        color: UiStyle.secondary_text
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
}
