import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// A setting that is on or off: a switch at the reading start and its label,
// which wraps and toggles the switch when clicked. `checked` follows
// `stored`, which the page binds to its setting; any other value of
// `checked` raises `store` with it, for the page to write back. `toggled`
// follows a user's change only.
Item {
    id: row
    property string text: ""
    property bool checked: false
    property bool stored: false
    signal store(bool value)
    signal toggled()
    readonly property alias control: control
    readonly property alias label: label
    readonly property real label_width: Math.max(0, width - 52)

    implicitWidth: 52 + label.implicitWidth
    implicitHeight: Math.max(20, label.implicitHeight)

    Binding {
        target: row
        property: "checked"
        value: row.stored
    }
    onCheckedChanged: {
        if (stored !== checked)
            store(checked)
    }

    function flip() {
        checked = !checked
        toggled()
    }

    Switch {
        id: control
        x: UiStyle.right_to_left ? row.width - width : 0
        width: 40
        height: row.height
        padding: 0
        spacing: 0
        text: row.text
        checked: row.checked
        // A click toggles without taking the keyboard focus from where it is.
        focusPolicy: Qt.TabFocus
        onToggled: {
            row.checked = checked
            row.toggled()
        }
        // The switch takes Space itself; Return and Enter toggle it too.
        Keys.onReturnPressed: row.flip()
        Keys.onEnterPressed: row.flip()
        // Qt 6.4 has no switch role for assistive tools: a check box says the same.
        Accessible.role: Accessible.CheckBox
        Accessible.name: row.text
        contentItem: Item {}
        indicator: Rectangle {
            y: (control.height - height) / 2
            width: 40
            height: 20
            radius: 10
            color: control.checked ? UiStyle.accent : "transparent"
            border.width: control.checked ? 0 : 1
            border.color: UiStyle.outline
            Rectangle {
                x: control.checked ? 24 : 4
                y: 4
                width: 12
                height: 12
                radius: 6
                color: control.checked ? UiStyle.background : UiStyle.button_text
            }
            Rectangle {
                visible: control.activeFocus
                anchors.fill: parent
                anchors.margins: -3
                radius: 13
                color: "transparent"
                border.width: 2
                border.color: UiStyle.accent
            }
        }
    }
    Text {
        id: label
        x: UiStyle.right_to_left ? 0 : 52
        width: row.label_width
        y: Math.max(0, (row.height - height) / 2)
        text: row.text
        wrapMode: Text.WordWrap
        color: UiStyle.foreground
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        // The switch carries the label for assistive tools.
        Accessible.ignored: true
    }
    MouseArea {
        x: label.x
        width: row.label_width
        height: row.height
        onClicked: row.flip()
    }
}
