import QtQuick

// One path on one line in a bordered box; a path that does not fit is moved
// toward the start so that its end (the name) stays visible.
Rectangle {
    id: box
    property string path: ""
    readonly property alias label: label
    readonly property bool overflowing: label.implicitWidth > width - 16
    readonly property real viewport_width: overflowing ? width - 20 - 8 : width - 8 - 8

    implicitHeight: 32
    color: UiStyle.field_background
    border.color: UiStyle.field_border
    border.width: 1
    radius: 4

    Item {
        id: viewport
        clip: true
        x: UiStyle.right_to_left ? 8 : (box.overflowing ? 20 : 8)
        width: box.viewport_width
        height: box.height

        Text {
            id: label
            text: box.path
            color: UiStyle.foreground
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
            x: Math.min(viewport.width - implicitWidth, 0)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
