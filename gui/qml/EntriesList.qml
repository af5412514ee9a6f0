import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// The list of an open archive's entries: a 40 px header ("Name", the name
// filter, "Size"), a separator, and the rows, 26 px each, of which only
// those near the visible part exist. The keys act while the list's own focus
// scope has the focus and never look at modifiers. Every action leaves as a
// signal, or as a call of the two callbacks that answer (on_arrow_on_row,
// on_set_folder_expanded), which the host installs.
Item {
    id: entries_list

    // Inputs.
    property var rows: null
    property string empty_text: ""
    property int drag_row: -1
    property bool drag_flag: false
    property bool can_drag: false
    property bool can_open: false
    property var on_arrow_on_row: null
    property var on_set_folder_expanded: null
    // Texts, English unless the host gives the translation.
    property string name_label_text: ""
    property string size_label_text: ""
    property string filter_placeholder: ""
    property string folder_text: ""
    property string link_kind_text: ""
    property string file_text: ""
    property string link_size_text: "link"

    // The entries_list's own state.
    property int current_row: 0
    property int select_mode: 0
    property bool dragging: false
    property alias filter_text: filter.text
    readonly property bool has_focus: keys.activeFocus
    readonly property int row_count: view.count
    readonly property real row_width: width
    readonly property real visible_height: view.height
    // 0 with the first row at the top, negative when scrolled down.
    readonly property real scroll_offset: -view.contentY
    readonly property real rows_bottom: scroll_offset + row_count * UiStyle.row_height
    readonly property bool is_empty: row_count === 0
    readonly property bool space_below_rows: row_count > 0 && rows_bottom < visible_height
    readonly property real ellipsis_width: ellipsis.advanceWidth

    // What the host's layout may give the entries_list at least.
    readonly property real minimum_width: header.minimum_width
    readonly property real minimum_height: 91

    readonly property alias header: header
    readonly property alias filter: filter
    readonly property alias view: view
    readonly property alias empty_message: empty_message
    readonly property alias below_rows: below_rows
    readonly property alias keys: keys

    signal select_row(int row, int mode)
    signal drag_entry(int row)
    signal filter_changed(string text)
    signal open_entry(int row)

    implicitWidth: minimum_width
    implicitHeight: minimum_height

    function arrow_on_row(row, right) { return on_arrow_on_row ? on_arrow_on_row(row, right) : 0 }
    function set_folder_expanded(row, how) { return on_set_folder_expanded ? on_set_folder_expanded(row, how) : false }
    function mode_of(modifiers) {
        return (modifiers & Qt.ShiftModifier) ? 2 : (modifiers & (Qt.ControlModifier | Qt.MetaModifier)) ? 1 : 0
    }
    function focus_rows() { keys.forceActiveFocus() }
    function in_range(row) { return row >= 0 && row < row_count }
    function current_row_openable() {
        return can_open && in_range(current_row) && rows !== null && rows.row(current_row).viewable === true
    }
    // The default and expand actions of a row's accessible element.
    function activate_row(row, is_folder, how) {
        current_row = row
        focus_rows()
        if (is_folder)
            set_folder_expanded(row, how)
    }
    // Scrolls the current row's top edge, then its bottom edge, into view.
    // The rows one page of the list holds, for Page Up and Page Down.
    readonly property int page_rows: Math.max(1, Math.floor(visible_height / UiStyle.row_height))
    // Moves the current row to `row`, kept inside the list, and scrolls it into view.
    function move_to(row) {
        if (row_count <= 0) return
        current_row = Math.max(0, Math.min(row, row_count - 1))
        ensure_visible()
    }
    function ensure_visible() {
        const top = current_row * UiStyle.row_height + scroll_offset
        let offset = scroll_offset
        if (top < 0)
            offset -= top
        if (top + UiStyle.row_height > visible_height)
            offset -= top + UiStyle.row_height - visible_height
        view.contentY = -offset
    }
    function filter_edited() {
        current_row = 0
        view.contentY = 0
        filter_changed(filter.text)
    }

    TextMetrics { id: ellipsis; text: "…" }

    Rectangle {
        id: header_back
        width: entries_list.width
        height: 40
        color: UiStyle.hover_wash

        FlexLine {
            id: header
            anchors.fill: parent
            reversed: UiStyle.right_to_left
            gap: 12
            left_padding: UiStyle.page_margin
            right_padding: UiStyle.page_margin
            top_padding: 4
            bottom_padding: 4

            Text {
                id: name_label
                text: entries_list.name_label_text
                font.pixelSize: UiStyle.small_font_size
                color: UiStyle.secondary_text
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            TextField {
                id: filter
                placeholderText: entries_list.filter_placeholder
                horizontalAlignment: UiStyle.label_alignment
                FlexLine.minimum_width: 160
                FlexLine.grow: 1
                FlexLine.minimum_height: 32
                LayoutMirroring.enabled: false
                Accessible.name: entries_list.filter_placeholder
                onTextEdited: entries_list.filter_edited()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Escape && filter.text !== "") {
                        filter.clear()
                        entries_list.filter_edited()
                        event.accepted = true
                    } else if (event.key === Qt.Key_Escape || event.key === Qt.Key_Down) {
                        entries_list.focus_rows()
                        event.accepted = true
                    }
                }
            }
            Text {
                id: size_label
                text: entries_list.size_label_text
                font.pixelSize: UiStyle.small_font_size
                color: UiStyle.secondary_text
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: UiStyle.value_alignment
                LayoutMirroring.enabled: false
                FlexLine.preferred_width: 90
                FlexLine.minimum_width: 90
                FlexLine.maximum_width: 90
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    Separator {
        y: 40
        width: entries_list.width
    }

    // The entries_list area: everything below the separator.
    Item {
        id: area
        y: 41
        width: entries_list.width
        height: Math.max(50, entries_list.height - 41)
        clip: true

        Text {
            id: empty_message
            visible: entries_list.is_empty
            x: (area.width - width) / 2
            y: (area.height - height) / 2
            text: entries_list.empty_text
            color: UiStyle.secondary_text
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: view
            anchors.fill: parent
            model: entries_list.rows
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {}
            ScrollBar.horizontal: ScrollBar {}
            delegate: EntryRow { list: entries_list }
        }
        MouseArea {
            id: below_rows
            visible: entries_list.space_below_rows
            y: Math.max(entries_list.rows_bottom, 0)
            width: entries_list.row_width
            height: entries_list.visible_height - y
            onPressed: (mouse) => { entries_list.select_mode = entries_list.mode_of(mouse.modifiers) }
            onClicked: {
                entries_list.focus_rows()
                if (entries_list.select_mode === 0)
                    entries_list.select_row(entries_list.current_row, 3)
            }
        }
    }

    FocusScope {
        id: keys
        // The rows are a stop of the Tab cycle, between the filter and what follows.
        activeFocusOnTab: true
        y: entries_list.height
        width: entries_list.width
        height: 0
        Keys.onPressed: (event) => {
            const n = entries_list.row_count
            switch (event.key) {
            case Qt.Key_Up:
                entries_list.current_row = Math.max(entries_list.current_row - 1, 0)
                entries_list.ensure_visible()
                break
            case Qt.Key_Down:
                entries_list.move_to(entries_list.current_row + 1)
                break
            case Qt.Key_Home:
                entries_list.move_to(0)
                break
            case Qt.Key_End:
                entries_list.move_to(n - 1)
                break
            case Qt.Key_PageUp:
                entries_list.move_to(entries_list.current_row - entries_list.page_rows)
                break
            case Qt.Key_PageDown:
                entries_list.move_to(entries_list.current_row + entries_list.page_rows)
                break
            case Qt.Key_Space:
                if (entries_list.in_range(entries_list.current_row))
                    entries_list.select_row(entries_list.current_row, 1)
                break
            case Qt.Key_Return:
            case Qt.Key_Enter:
                if (!entries_list.current_row_openable()) {
                    event.accepted = false
                    return
                }
                entries_list.open_entry(entries_list.current_row)
                break
            case Qt.Key_Escape:
                entries_list.select_row(entries_list.current_row, 3)
                break
            case Qt.Key_Left:
            case Qt.Key_Right:
                if (entries_list.in_range(entries_list.current_row)) {
                    entries_list.current_row = entries_list.arrow_on_row(entries_list.current_row, event.key === Qt.Key_Right)
                    entries_list.ensure_visible()
                }
                break
            default:
                event.accepted = false
                return
            }
            event.accepted = true
        }
    }
}
