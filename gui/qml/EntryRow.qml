import QtQuick
import QtQuick.Shapes
import Kestrune.Ui

// One row of the entries list: chevron, kind icon, name and size on one
// line, indented 16 px a level on the side where reading starts. The row
// reads and writes the state of `list` (an EntriesList) and raises the
// list's callbacks; it keeps nothing of its own.
Item {
    id: row
    required property int index
    required property string name
    required property string path
    required property string size_text
    required property int depth
    required property bool viewable
    required property bool is_folder
    required property bool expanded
    required property bool is_link
    required property bool selected
    // Item, not EntriesList: QML allows no cycle between the two types.
    required property Item list

    readonly property bool is_current: index === list.current_row
    readonly property bool show_focus: is_current && list.has_focus
    readonly property string kind_text: is_folder ? list.folder_text : is_link ? list.link_kind_text : list.file_text
    readonly property real padding_left: UiStyle.right_to_left ? 20 : 20 + 16 * depth
    readonly property real padding_right: UiStyle.right_to_left ? 20 + 16 * depth : 20

    // The line: the name takes what the fixed cells (14 + 16 + 90) and the
    // three 8 px gaps leave, never less than its minimum, and the line then
    // runs past the trailing padding.
    readonly property real name_minimum: Math.min(name_text.implicitWidth, list.ellipsis_width)
    readonly property real name_width: Math.max(width - padding_left - padding_right - 144, name_minimum)
    function leading(offset, size) {
        return UiStyle.right_to_left ? width - padding_right - offset - size : padding_left + offset
    }
    readonly property alias chevron: chevron
    readonly property alias marker: marker
    readonly property alias name_item: name_text
    readonly property alias size_item: size_label
    readonly property alias folder_icon: folder_icon
    readonly property alias file_icon: file_icon
    readonly property alias background: background

    width: list.row_width
    height: UiStyle.row_height
    opacity: list.drag_row < 0 ? 1
           : list.drag_flag ? (selected ? 0.5 : 1)
           : (index === list.drag_row ? 0.5 : 1)

    Rectangle {
        id: background
        anchors.fill: parent
        color: row.selected ? UiStyle.selection_background
             : row.show_focus ? UiStyle.accent_wash_strong
             : row.is_current ? UiStyle.highlight_wash
             : "transparent"

        TreeRowItem {
            id: face
            anchors.fill: parent
            Accessible.role: Accessible.ListItem
            label: row.path
            description: row.kind_text
            checked: row.selected
            expandable: row.is_folder
            expanded: row.expanded
            current: row.is_current
            onDefault_action: row.list.activate_row(row.index, row.is_folder, 0)
            onExpand_action: row.list.activate_row(row.index, row.is_folder, 1)

            // The cursor marker, at the leading edge.
            Rectangle {
                id: marker
                visible: row.show_focus
                x: UiStyle.right_to_left ? row.list.row_width - 7 : 4
                y: 5
                width: 3
                height: 16
                radius: 1.5
                color: row.selected ? UiStyle.accent_text : UiStyle.accent
            }
            Shape {
                id: chevron
                x: row.leading(0, 14)
                y: 6
                width: 14
                height: 14
                ShapePath {
                    strokeColor: UiStyle.secondary_text
                    strokeWidth: 1.25
                    fillColor: "transparent"
                    joinStyle: ShapePath.RoundJoin
                    capStyle: ShapePath.RoundCap
                    PathSvg {
                        path: !row.is_folder ? ""
                            : row.expanded ? "M 3 5 L 7 9 L 11 5"
                            : UiStyle.right_to_left ? "M 9 3 L 5 7 L 9 11" : "M 5 3 L 9 7 L 5 11"
                    }
                }
            }
            FolderIcon {
                id: folder_icon
                visible: row.is_folder
                x: row.leading(22, 16)
                y: 5
            }
            FileIcon {
                id: file_icon
                visible: !row.is_folder
                x: row.leading(22, 16)
                y: 5
            }
            Text {
                id: name_text
                x: row.leading(46, row.name_width)
                y: (UiStyle.row_height - height) / 2
                width: row.name_width
                text: row.name
                color: row.selected ? UiStyle.accent_text : UiStyle.foreground
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.right_to_left ? Text.AlignRight : Text.AlignLeft
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: size_label
                x: row.leading(46 + row.name_width + 8, 90)
                y: (UiStyle.row_height - height) / 2
                width: 90
                text: row.is_link ? row.list.link_size_text : row.size_text
                color: row.selected ? UiStyle.accent_text : UiStyle.secondary_text
                horizontalAlignment: UiStyle.right_to_left ? Text.AlignLeft : Text.AlignRight
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MouseArea {
                id: touch
                anchors.fill: parent
                // A press that moves is a drag out of the window, never a scroll of the list.
                preventStealing: true
                property point press_at
                onPressed: (mouse) => {
                    row.list.dragging = false
                    row.list.select_mode = row.list.mode_of(mouse.modifiers)
                    press_at = Qt.point(mouse.x, mouse.y)
                }
                onPositionChanged: (mouse) => {
                    if (row.list.can_drag && pressed && !row.list.dragging && row.list.drag_row < 0
                            && (Math.abs(mouse.x - press_at.x) > 5 || Math.abs(mouse.y - press_at.y) > 5)) {
                        row.list.dragging = true
                        row.list.drag_entry(row.index)
                    }
                }
                onClicked: row.click()
                // Qt reports no click for the second press of a double-click:
                // it is a click first.
                onDoubleClicked: {
                    row.click()
                    if (row.list.can_open && row.viewable && row.list.select_mode === 0 && !row.list.dragging)
                        row.list.open_entry(row.index)
                }
            }
        }
    }

    function click() {
        if (list.dragging) {
            list.dragging = false
            return
        }
        list.current_row = index
        list.focus_rows()
        list.select_row(index, list.select_mode)
        if (is_folder && list.select_mode === 0)
            list.set_folder_expanded(index, 0)
    }
}
