import QtQuick

// One entry of a vertical tab column: the title, a highlight for the current
// tab and under the pointer, the accent bar at the edge where reading starts
// and, while the column is driven by keys, a focus ring on the current tab.
// The column owns the keyboard; the button only reports clicks.
Rectangle {
    id: tab
    property string text: ""
    property bool selected: false
    property bool show_focus: false
    signal clicked()
    readonly property alias title: title
    readonly property alias bar: bar
    readonly property alias ring: ring
    readonly property alias hovered: pointer.containsMouse

    implicitWidth: 176
    implicitHeight: 32
    radius: 6
    // Selection wins over hover.
    color: selected ? UiStyle.highlight_wash
         : pointer.containsMouse ? UiStyle.hover_wash : "transparent"

    Accessible.role: Accessible.ListItem
    Accessible.name: text
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: tab.clicked()

    Rectangle {
        id: bar
        visible: tab.selected
        x: UiStyle.right_to_left ? tab.width - width : 0
        y: 8
        width: 3
        height: 16
        radius: 1.5
        color: UiStyle.accent
    }
    Rectangle {
        id: ring
        visible: tab.selected && tab.show_focus
        x: 2
        y: 2
        width: tab.width - 4
        height: 28
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: UiStyle.accent
    }
    Text {
        id: title
        x: 12
        width: tab.width - 20
        height: 32
        text: tab.text
        color: UiStyle.foreground
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: UiStyle.right_to_left ? Text.AlignRight : Text.AlignLeft
        // The side is UiStyle's; a host that mirrors its layout must not flip it back.
        LayoutMirroring.enabled: false
        // Qt Quick hides a Text from assistive tools unless it states its role.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tab.clicked()
    }
}
