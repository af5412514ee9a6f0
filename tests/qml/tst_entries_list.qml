import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Windows
import Kestrune.Fixtures

// The entries list over fixture rows: where the cells of a row stand, what
// the keys, the filter field and the pointer raise, and the row tints.
Rectangle {
    id: root
    width: 400
    height: 300
    color: UiStyle.background

    Component {
        id: rows_kind
        FixtureRows {}
    }
    // The list inside a host that records the keys the list passes on and
    // every callback in one ordered log.
    Component {
        id: host_kind
        Item {
            id: host
            width: 400
            height: 300
            property var passed: []
            property var log: []
            property alias list: list
            // Modifier keys pressed on their own are not recorded.
            readonly property var modifier_keys: [Qt.Key_Shift, Qt.Key_Control, Qt.Key_Meta, Qt.Key_Alt]
            Keys.onPressed: (event) => {
                if (!modifier_keys.includes(event.key))
                    passed.push(event.key)
                event.accepted = true
            }
            EntriesList {
                id: list
                width: host.width
                height: host.height
                readonly property var texts: test_language.texts()
                name_label_text: texts.column_name
                size_label_text: texts.column_size
                filter_placeholder: texts.filter_by_name
                folder_text: texts.kind_folder
                link_kind_text: texts.kind_link
                file_text: texts.kind_file
                on_arrow_on_row: (row, right) => { host.log.push(["arrow", row, right]); return host.arrow_answer }
                on_set_folder_expanded: (row, how) => { host.log.push(["expand", row, how]); return true }
                onSelect_row: (row, mode) => host.log.push(["select", row, mode])
                onOpen_entry: (row) => host.log.push(["open", row])
                onDrag_entry: (row) => host.log.push(["drag", row])
                onFilter_changed: (text) => host.log.push(["filter", text, list.current_row, list.view.contentY])
            }
            property int arrow_answer: 0
        }
    }

    // docs/ (open) with two files, a link, a viewable photo, a closed folder.
    readonly property var small_tree: [
        { name: "docs", depth: 0, folder: true, expanded: true },
        { name: "a.txt", depth: 1, size: 10 },
        { name: "b.bin", depth: 1, size: 2000 },
        { name: "shortcut", depth: 0, link: true },
        { name: "photo.jpg", depth: 0, size: 5 },
        { name: "later", depth: 0, folder: true },
    ]
    function flat(n) {
        const out = []
        for (let i = 0; i < n; ++i)
            out.push({ name: "file " + i + ".txt", depth: 0, size: i })
        return out
    }

    TestCase {
        id: test
        name: "EntriesList"
        when: windowShown

        function init() {
            UiStyle.color_scheme = 2
            UiStyle.right_to_left = false
        }
        function cleanup() { UiStyle.right_to_left = false }

        function make(tree, settings) {
            const rows = createTemporaryObject(rows_kind, root, { tree: tree })
            const host = createTemporaryObject(host_kind, root, settings || {})
            host.list.rows = rows
            host.list.view.forceLayout()
            tryVerify(() => tree.length === 0 || host.list.view.itemAtIndex(0) !== null)
            return host
        }
        function row_item(host, i) { return host.list.view.itemAtIndex(i) }
        function keys(host, list) {
            host.list.focus_rows()
            for (const k of list)
                keyClick(k[0], k[1] || Qt.NoModifier)
        }

        // Positions in the row; the size cell as [left, right].
        function test_row_geometry_data() {
            return [
                { tag: "depth 0", depth: 0, rtl: false, chevron: 20, icon: 42, name: 66, name_width: 216, size: [290, 380] },
                { tag: "depth 3", depth: 3, rtl: false, chevron: 68, icon: 90, name: 114, name_width: 168, size: [290, 380] },
                { tag: "depth 2, right to left", depth: 2, rtl: true, chevron: 400 - 52 - 14, icon: 400 - 52 - 38,
                  name: 400 - 52 - 46 - 184, name_width: 184, size: [20, 110] },
            ]
        }
        function test_row_geometry(data) {
            UiStyle.right_to_left = data.rtl
            const host = make([{ name: "folder", depth: data.depth, folder: true }])
            const row = row_item(host, 0)
            compare(row.width, 400)
            compare(row.chevron.x, data.chevron)
            compare(row.folder_icon.x, data.icon)
            compare(row.name_item.x, data.name)
            compare(row.name_item.width, data.name_width)
            compare(row.size_item.x, data.size[0])
            compare(row.size_item.x + row.size_item.width, data.size[1])
            verify(row.folder_icon.visible && !row.file_icon.visible)
        }

        function test_rows_stand_26_apart_and_only_near_the_view_exist() {
            const host = make(flat(1000))
            for (let i = 0; i < 5; ++i)
                compare(row_item(host, i).y, i * 26)
            compare(row_item(host, 900), null)
        }

        function test_marker_data() {
            return [{ tag: "left to right", rtl: false, x: 4 }, { tag: "right to left", rtl: true, x: 393 }]
        }
        function test_marker(data) {
            UiStyle.right_to_left = data.rtl
            const host = make(small_tree)
            const row = row_item(host, 0)
            verify(!row.marker.visible)
            host.list.focus_rows()
            verify(row.marker.visible)
            compare([row.marker.x, row.marker.y, row.marker.width, row.marker.height], [data.x, 5, 3, 16])
            verify(!row_item(host, 1).marker.visible)
            compare(String(row.marker.color), String(UiStyle.accent))
            host.list.rows.set_selected(0, true)
            compare(String(row.marker.color), String(UiStyle.accent_text))
            compare(row.marker.x, data.x)
        }

        function test_header_data() {
            return [
                { tag: "left to right", rtl: false, size: 290 },
                { tag: "right to left", rtl: true, size: 20 },
            ]
        }
        function test_header(data) {
            UiStyle.right_to_left = data.rtl
            const host = make(small_tree)
            const header = host.list.header
            header.force_layout()
            const size = header.children[2]
            const filter = host.list.filter
            compare([size.x, size.width, size.y, size.height], [data.size, 90, 4, 32])
            compare(filter.height, 32)
            compare(filter.x, data.rtl ? 122 : 20 + header.children[0].width + 12)
            compare(filter.x + filter.width, data.rtl ? 400 - 20 - header.children[0].width - 12 : 278)
            compare(host.list.minimum_width, 20 + header.children[0].width + 12 + 160 + 12 + 90 + 20)
        }

        // Keys with the rows' callbacks they raise; a key the list does not
        // take reaches the host.
        function test_keys_data() {
            return [
                { tag: "Down, Down, Space", keys: [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Space]], log: [["select", 2, 1]], row: 2 },
                { tag: "Shift acts as plain", keys: [[Qt.Key_Down, Qt.ShiftModifier], [Qt.Key_Space, Qt.ControlModifier]],
                  log: [["select", 1, 1]], row: 1 },
                { tag: "Escape", keys: [[Qt.Key_Down], [Qt.Key_Escape]], log: [["select", 1, 3]], row: 1 },
                { tag: "Up at row 0", keys: [[Qt.Key_Up]], log: [], row: 0 },
                { tag: "Down stops at the last row", keys: Array(9).fill([Qt.Key_Down]), log: [], row: 5 },
                { tag: "Return on a viewable file", keys: [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Return]],
                  log: [["open", 4]], row: 4 },
                { tag: "Return on a folder", keys: [[Qt.Key_Return]], log: [], passed: [Qt.Key_Return], row: 0 },
                { tag: "Return on a link", keys: [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Return]],
                  log: [], passed: [Qt.Key_Return], row: 3 },
                { tag: "Return on a file not viewable", keys: [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Return]],
                  log: [], passed: [Qt.Key_Return], row: 2 },
                { tag: "Return while entries cannot be opened", can_open: false,
                  keys: [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Return]],
                  log: [], passed: [Qt.Key_Return], row: 4 },
                { tag: "a letter", keys: [[Qt.Key_A]], log: [], passed: [Qt.Key_A], row: 0 },
                { tag: "Right takes the answer", answer: 1, keys: [[Qt.Key_Right]], log: [["arrow", 0, true]], row: 1 },
                { tag: "Left with Control", answer: 0, keys: [[Qt.Key_Down], [Qt.Key_Left, Qt.ControlModifier]],
                  log: [["arrow", 1, false]], row: 0 },
            ]
        }
        function test_keys(data) {
            const host = make(small_tree)
            host.list.can_open = data.can_open === undefined ? true : data.can_open
            host.arrow_answer = data.answer || 0
            keys(host, data.keys)
            compare(JSON.stringify(host.log), JSON.stringify(data.log))
            compare(JSON.stringify(host.passed), JSON.stringify(data.passed || []))
            compare(host.list.current_row, data.row)
        }

        function test_keys_without_rows() {
            const host = make([])
            verify(host.list.empty_message.visible)
            verify(!host.list.below_rows.visible)
            keys(host, [[Qt.Key_Down], [Qt.Key_Space], [Qt.Key_Right], [Qt.Key_Escape]])
            compare(JSON.stringify(host.log), JSON.stringify([["select", 0, 3]]))
            compare(host.passed, [])
            compare(host.list.current_row, 0)
        }

        // Four rows fit in the view: Page Down and Page Up move by four rows,
        // stopping at the ends, Home and End go to the first and the last;
        // each scrolls its row into view.
        function test_page_keys_data() {
            return [
                { tag: "Page Down", keys: [[Qt.Key_PageDown]], row: 4, contentY: 26 },
                { tag: "Page Down twice", keys: [[Qt.Key_PageDown], [Qt.Key_PageDown]], row: 8, contentY: 130 },
                { tag: "Page Down stops at the last", keys: Array(4).fill([Qt.Key_PageDown]), row: 9, contentY: 156 },
                { tag: "End", keys: [[Qt.Key_End]], row: 9, contentY: 156 },
                { tag: "End, Page Up", keys: [[Qt.Key_End], [Qt.Key_PageUp]], row: 5, contentY: 130 },
                { tag: "End, Home", keys: [[Qt.Key_End], [Qt.Key_Home]], row: 0, contentY: 0 },
                { tag: "Page Up stops at the first", keys: [[Qt.Key_Down], [Qt.Key_PageUp]], row: 0, contentY: 0 },
            ]
        }
        function test_page_keys(data) {
            const host = make(flat(10), { height: 41 + 104 })
            keys(host, data.keys)
            compare(host.list.current_row, data.row)
            compare(host.list.view.contentY, data.contentY)
            compare(host.log, [])
            compare(host.passed, [])
        }

        // Four rows fit in the view: Down onto the fifth brings its bottom
        // edge to the view's bottom, Up back above brings a top edge to the top.
        function test_ensure_visible() {
            const host = make(flat(10), { height: 41 + 104 })
            compare(host.list.visible_height, 104)
            keys(host, [[Qt.Key_Down], [Qt.Key_Down], [Qt.Key_Down]])
            compare(host.list.view.contentY, 0)
            keys(host, [[Qt.Key_Down]])
            compare(host.list.view.contentY, 26)
            keys(host, [[Qt.Key_Down], [Qt.Key_Down]])
            compare(host.list.view.contentY, 78)
            keys(host, Array(5).fill([Qt.Key_Up]))
            compare(host.list.current_row, 1)
            compare(host.list.view.contentY, 26)
        }

        function test_typing_resets_row_and_scroll_first() {
            const host = make(flat(60))
            host.list.current_row = 40
            host.list.view.contentY = 40 * 26
            host.list.filter.forceActiveFocus()
            keyClick(Qt.Key_X)
            compare(JSON.stringify(host.log), JSON.stringify([["filter", "x", 0, 0]]))
            compare(host.list.current_row, 0)
            compare(host.list.view.contentY, 0)
        }

        function test_escape_and_down_in_the_filter() {
            const host = make(small_tree)
            host.list.filter.forceActiveFocus()
            keyClick(Qt.Key_X)
            host.log = []
            keyClick(Qt.Key_Escape)
            compare(host.list.filter.text, "")
            compare(JSON.stringify(host.log), JSON.stringify([["filter", "", 0, 0]]))
            verify(host.list.filter.activeFocus)
            keyClick(Qt.Key_Escape)
            verify(host.list.has_focus)
            compare(host.log.length, 1)
            host.list.filter.forceActiveFocus()
            keyClick(Qt.Key_Down)
            verify(host.list.has_focus)
            compare(host.log.length, 1)
            compare(host.passed, [])
        }

        function test_drag_starts_past_5_px() {
            const host = make(small_tree)
            host.list.can_drag = true
            const row = row_item(host, 4)
            mousePress(row, 100, 10)
            mouseMove(row, 105, 15, -1, Qt.LeftButton)
            compare(host.log, [])
            mouseMove(row, 106, 10, -1, Qt.LeftButton)
            mouseMove(row, 120, 10, -1, Qt.LeftButton)
            mouseRelease(row, 120, 10)
            compare(JSON.stringify(host.log), JSON.stringify([["drag", 4]]))
            compare(host.list.current_row, 0)
        }

        function test_no_drag_while_one_runs_or_none_allowed() {
            for (const settings of [{ can_drag: false, drag_row: -1 }, { can_drag: true, drag_row: 2 }]) {
                const host = make(small_tree)
                host.list.can_drag = settings.can_drag
                host.list.drag_row = settings.drag_row
                const row = row_item(host, 4)
                mousePress(row, 100, 10)
                mouseMove(row, 140, 10, -1, Qt.LeftButton)
                mouseRelease(row, 140, 10)
                compare(JSON.stringify(host.log), JSON.stringify([["select", 4, 0]]), JSON.stringify(settings))
            }
        }

        function test_clicks_data() {
            return [
                { tag: "plain on a folder", row: 5, log: [["select", 5, 0], ["expand", 5, 0]], current: 5 },
                { tag: "plain on a file", row: 4, log: [["select", 4, 0]], current: 4 },
                { tag: "Control on a folder", row: 5, modifiers: Qt.ControlModifier, log: [["select", 5, 1]], current: 5 },
                { tag: "Shift on a folder", row: 5, modifiers: Qt.ShiftModifier, log: [["select", 5, 2]], current: 5 },
                { tag: "double on a viewable file", row: 4, double: true,
                  log: [["select", 4, 0], ["select", 4, 0], ["open", 4]], current: 4 },
                { tag: "double on a folder", row: 5, double: true,
                  log: [["select", 5, 0], ["expand", 5, 0], ["select", 5, 0], ["expand", 5, 0]], current: 5 },
                { tag: "double while entries cannot be opened", row: 4, double: true, can_open: false,
                  log: [["select", 4, 0], ["select", 4, 0]], current: 4 },
                { tag: "double on a link", row: 3, double: true, log: [["select", 3, 0], ["select", 3, 0]], current: 3 },
                { tag: "double with Control", row: 4, double: true, modifiers: Qt.ControlModifier,
                  log: [["select", 4, 1], ["select", 4, 1]], current: 4 },
            ]
        }
        function test_clicks(data) {
            const host = make(small_tree)
            host.list.can_open = data.can_open === undefined ? true : data.can_open
            const row = row_item(host, data.row)
            if (data.double)
                mouseDoubleClickSequence(row, 100, 10, Qt.LeftButton, data.modifiers || Qt.NoModifier)
            else
                mouseClick(row, 100, 10, Qt.LeftButton, data.modifiers || Qt.NoModifier)
            compare(JSON.stringify(host.log), JSON.stringify(data.log))
            compare(host.list.current_row, data.current)
            verify(host.list.has_focus)
        }

        function test_click_below_the_rows_data() {
            return [
                { tag: "plain", modifiers: Qt.NoModifier, log: [["select", 2, 3]] },
                { tag: "Control", modifiers: Qt.ControlModifier, log: [] },
            ]
        }
        function test_click_below_the_rows(data) {
            const host = make(small_tree)
            host.list.current_row = 2
            const below = host.list.below_rows
            verify(below.visible)
            compare([below.y, below.height], [6 * 26, 300 - 41 - 6 * 26])
            mouseClick(below, 10, 10, Qt.LeftButton, data.modifiers)
            compare(JSON.stringify(host.log), JSON.stringify(data.log))
            verify(host.list.has_focus)
        }

        // Light appearance over the window background (250, 250, 250).
        function over(rgba, alpha) {
            return [0, 1, 2].map(i => rgba[i] * alpha + 250 * (1 - alpha))
        }
        function close(pixel, rgb) {
            return [pixel.r, pixel.g, pixel.b].every((v, i) => Math.abs(v * 255 - rgb[i]) < 2.5)
        }
        function test_tints() {
            const tree = small_tree.slice()
            tree[2] = Object.assign({ selected: true }, tree[2])
            const host = make(tree)
            host.list.current_row = 1
            const at = (i) => { const r = row_item(host, i); return r.mapToItem(root, 2, 2) }
            const pixel = (i) => { const p = at(i); return grabImage(root).pixel(p.x, p.y) }
            verify(close(pixel(2), [0, 120, 212]), "marked: " + pixel(2))
            verify(close(pixel(1), over([0, 0, 0], 20 / 255)), "current: " + pixel(1))
            host.list.focus_rows()
            verify(close(pixel(1), over([0, 95, 184], 31 / 255)), "current, focused: " + pixel(1))
            verify(close(pixel(0), [250, 250, 250]), "plain: " + pixel(0))
            host.list.current_row = 2
            verify(close(pixel(2), [0, 120, 212]), "marked and current: " + pixel(2))
            verify(close(pixel(1), [250, 250, 250]), "no longer current: " + pixel(1))

            // Dragging the selection dims the marked rows only; one row's drag dims that row.
            host.list.drag_flag = true
            verify(close(pixel(2), [0, 120, 212]), "no drag under way")
            host.list.drag_row = 2
            verify(close(pixel(2), over([0, 120, 212], 0.5)), "marked, dragged: " + pixel(2))
            compare(row_item(host, 1).opacity, 1)
            host.list.drag_flag = false
            host.list.drag_row = 4
            compare(row_item(host, 2).opacity, 1)
            compare(row_item(host, 4).opacity, 0.5)
        }

        function test_row_texts() {
            const host = make(small_tree)
            compare(row_item(host, 3).size_item.text, "link")
            compare(row_item(host, 3).kind_text, "Link")
            verify(row_item(host, 3).file_icon.visible && !row_item(host, 3).folder_icon.visible)
            compare(row_item(host, 2).size_item.text, "2.0 KB")
            compare(row_item(host, 1).name_item.text, "a.txt")
            host.list.rows.set_selected(1, true)
            compare(String(row_item(host, 1).name_item.color), String(UiStyle.accent_text))
        }
    }
}
