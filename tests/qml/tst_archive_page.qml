import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Windows
import Kestrune.Fixtures

// The archive page over a MainWindowInterface that the cases set as the
// controller would: its stack, the encoding row, the disk column and its
// fade, Ctrl+F, and the extract panel's sections, buttons and geometry.
Item {
    id: root
    width: 980
    height: 600

    MainWindowInterface { id: mw }
    Component { id: rows_kind; FixtureRows {} }
    Loader {
        id: loader
        width: root.width
        height: root.height
        active: false
        sourceComponent: ArchivePage { ui: mw }
    }
    // Raised signals in one ordered log, each with the index the window held then.
    property var log: []
    Connections {
        target: mw
        function onChange_encoding(index) { root.log.push(["change_encoding", index, mw.encoding_index]) }
        function onReserve_text_edited(text) { root.log.push(["reserve_text_edited", text]) }
        function onExtract() { root.log.push(["extract"]) }
        function onExtract_selected() { root.log.push(["extract_selected"]) }
        function onSelect_row(row, mode) { root.log.push(["select_row", row, mode]) }
        function onDrag_entry(row) { root.log.push(["drag_entry", row]) }
        function onFilter_changed(text) { root.log.push(["filter_changed", text]) }
        function onOpen_entry(row) { root.log.push(["open_entry", row]) }
        function onOpen_settings() { root.log.push(["open_settings"]) }
    }

    readonly property var known_plan: ({ known: true, fits: true, available_text: "10 GB", in_place_text: "1 GB",
                                         standard_text: "2 GB", reserve_text: "2 GB", after_text: "8 GB", fill: 0.2 })

    // Lines and columns lay themselves out at the next frame; the cases read them at once.
    function settle(item) {
        for (let i = 0; i < item.children.length; ++i) settle(item.children[i])
        if (typeof item.force_layout === "function") item.force_layout()
        if (typeof item.forceLayout === "function") item.forceLayout()
    }
    function page() { settle(loader.item); settle(loader.item); return loader.item }
    function panel() { return page().extract_panel }
    function rebuild() {
        loader.active = false
        loader.active = true
        return loader.item
    }
    function reset() {
        root.width = 980
        root.height = 600
        UiStyle.color_scheme = 2
        UiStyle.right_to_left = false
        UiStyle.language_applied = true
        UiStyle.small_font_bonus = 0
        mw.archive_name = "photos.zip"
        mw.archive_summary = "ZIP · 12 entries · 40 MB"
        mw.archive_state = 0
        mw.archive_kept = false
        mw.others_run = false
        mw.nothing_extracted = false
        mw.must_keep_archive = false
        mw.encoding_index = -1
        mw.encoding_locked = false
        mw.filter_text = ""
        mw.filter_active = false
        mw.selected_count = 0
        mw.selection_note = ""
        mw.entries_locked = false
        mw.drag_out_enabled = false
        mw.drag_row = -1
        mw.drag_flag = false
        mw.preparing_copy = false
        mw.destination_path = "/home/user/Downloads"
        mw.remove_archive = true
        mw.verify_before_extracting = false
        mw.reserve_text = "2"
        mw.reserve_valid = true
        mw.plan_display = Fixture.plan(root.known_plan)
        mw.status_lines = Fixture.status({})
        mw.message_anchor = 0
        mw.entry_rows = null
        root.log = []
    }
    function section_names(p) {
        const out = []
        if (p.status_note) out.push("note")
        if (p.destination_row) out.push("destination")
        if (p.reserve_row) out.push("reserve")
        if (p.options) out.push("options")
        return out
    }
    function shown_buttons(p) {
        const out = []
        const named = [[p.open_button, "open"], [p.extract_selected_button, "extract selected"],
                       [p.test_button, "test"], [p.restore_button, "restore"]]
        for (const [button, name] of named)
            if (button.visible) out.push(name)
        return out
    }
    function rgb(c) { return [Math.round(c.r * 255), Math.round(c.g * 255), Math.round(c.b * 255)] }

    TestCase {
        name: "ExtractPanel"
        when: windowShown
        function init() { root.reset(); root.rebuild() }

        // archive state × kept flags × selection × filter × copy × plan × reserve.
        function test_sections_and_primary_button_data() {
            const fresh = { state: 0, kept: false, must_keep: false, selected: 0, filter: false, copy: false,
                            known: true, fits: true, valid: true }
            const row = (tag, change, expected) => Object.assign({ tag: tag }, fresh, change, expected)
            return [
                row("fresh", {}, { sections: ["destination", "reserve", "options"], buttons: ["test"],
                                   text: "Extract", enabled: true }),
                row("no plan yet", { known: false }, { sections: ["destination", "reserve", "options"],
                                                        buttons: ["test"], text: "Extract", enabled: false }),
                row("does not fit", { fits: false }, { sections: ["destination", "reserve", "options"],
                                                        buttons: ["test"], text: "Extract", enabled: false }),
                row("invalid reserve", { valid: false }, { sections: ["destination", "reserve", "options"],
                                                           buttons: ["test"], text: "Extract", enabled: false }),
                row("selection", { selected: 2 }, { sections: ["destination", "reserve", "options"],
                                                    buttons: ["extract selected", "test"], text: "Extract all",
                                                    enabled: true }),
                row("filter, nothing selected", { filter: true }, {
                    sections: ["destination", "reserve", "options"], buttons: ["test"],
                    text: "Extract selected…", enabled: false }),
                row("filter with a selection that does not fit", { filter: true, selected: 1, fits: false }, {
                    sections: ["destination", "reserve", "options"], buttons: ["test"],
                    text: "Extract selected…", enabled: true }),
                row("filter, selection, invalid reserve", { filter: true, selected: 1, valid: false }, {
                    sections: ["destination", "reserve", "options"], buttons: ["test"],
                    text: "Extract selected…", enabled: false }),
                row("copying", { selected: 2, copy: true }, { sections: ["destination", "reserve", "options"],
                                                              buttons: ["extract selected", "test"],
                                                              text: "Extract all", enabled: false }),
                row("partly, kept", { state: 1, kept: true }, { sections: ["note", "reserve"], buttons: [],
                                                                text: "Resume extraction", enabled: true }),
                row("partly, not kept", { state: 1 }, { sections: ["note", "reserve"], buttons: ["restore"],
                                                        text: "Resume extraction", enabled: true }),
                row("partly, invalid reserve", { state: 1, valid: false }, {
                    sections: ["note", "reserve"], buttons: ["restore"], text: "Resume extraction", enabled: false }),
                row("partly, filter and selection", { state: 1, filter: true, selected: 1 }, {
                    sections: ["note", "reserve"], buttons: ["restore"], text: "Resume extraction", enabled: true }),
                row("all extracted, invalid reserve, no plan", { state: 2, valid: false, known: false }, {
                    sections: ["note"], buttons: [], text: "Finish", enabled: true }),
                row("all extracted while copying", { state: 2, copy: true }, {
                    sections: ["note"], buttons: [], text: "Finish", enabled: false }),
            ]
        }
        // Another user's stopped run: the note says whose it is and that only its
        // starter can resume it or restore the archive, and nothing offers either.
        function test_another_users_run_offers_neither_data() {
            return [
                { tag: "in place", kept: false, nothing: false },
                { tag: "kept", kept: true, nothing: false },
                { tag: "nothing committed", kept: false, nothing: true },
            ]
        }
        function test_another_users_run_offers_neither(data) {
            mw.archive_state = 1
            mw.archive_kept = data.kept
            mw.nothing_extracted = data.nothing
            mw.others_run = true
            const p = root.panel()
            compare(root.section_names(p), ["note"])
            compare(root.shown_buttons(p), [])
            verify(!p.primary_button.visible)
            compare(p.status_note.text, "Another user's extraction of this archive to /home/user/Downloads was stopped. "
                    + "Progress is saved, but only the user who started the extraction can resume it or restore the archive.")
            // This user's own run offers both again.
            mw.others_run = false
            compare(root.section_names(p), ["note", "reserve"])
            compare(root.shown_buttons(p), data.kept ? [] : ["restore"])
            verify(p.primary_button.visible)
        }

        function test_sections_and_primary_button(data) {
            mw.archive_state = data.state
            mw.archive_kept = data.kept
            mw.must_keep_archive = data.must_keep
            mw.selected_count = data.selected
            mw.selection_note = data.selected > 0 ? data.selected + " selected" : ""
            mw.filter_active = data.filter
            mw.preparing_copy = data.copy
            mw.reserve_valid = data.valid
            mw.plan_display = Fixture.plan(Object.assign({}, root.known_plan, { known: data.known, fits: data.fits }))
            const p = root.panel()
            compare(root.section_names(p), data.sections)
            compare(root.shown_buttons(p), data.buttons)
            compare(p.primary_button.text, data.text)
            compare(p.primary_button.enabled, data.enabled)
            compare(p.notice.text, data.copy ? "Preparing a temporary copy…"
                                   : data.state === 0 && data.selected > 0 ? data.selected + " selected" : "")
            if (data.state !== 0)
                compare(p.status_note.text, data.state === 2
                    ? "All entries have been extracted to /home/user/Downloads. Select Finish to remove the remaining temporary files."
                    : "This archive is partially extracted to /home/user/Downloads." + (data.kept ? " The archive is kept." : ""))
            // The primary button works on the selection only in selection mode.
            if (data.enabled) {
                mouseClick(p.primary_button)
                compare(root.log, [[data.state === 0 && data.filter ? "extract_selected" : "extract"]])
            }
        }

        // "Open from archive…" follows the list's current row and opens it.
        function test_open_from_archive_follows_the_current_row_data() {
            return [
                { tag: "a text file", row: 1, known: true, shown: true },
                { tag: "a folder", row: 0, known: true, shown: false },
                { tag: "no plan yet", row: 1, known: false, shown: false },
            ]
        }
        function test_open_from_archive_follows_the_current_row(data) {
            const rows = rows_kind.createObject(root, { tree: [{ name: "Holiday", folder: true }, { name: "notes.txt" }] })
            mw.entry_rows = rows
            mw.plan_display = Fixture.plan(Object.assign({}, root.known_plan, { known: data.known }))
            const p = root.panel()
            root.page().entries_list.current_row = data.row
            compare(p.open_button.visible, data.shown)
            if (data.shown) {
                root.settle(p)
                mouseClick(p.open_button)
                compare(root.log, [["open_entry", 1]])
            }
            mw.entry_rows = null
            rows.destroy()
        }

        function test_typing_reports_every_edit() {
            const field = root.panel().reserve_row.field
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            keyClick("0")
            keyClick(Qt.Key_Comma)
            keyClick("5")
            compare(root.log, [["reserve_text_edited", ""], ["reserve_text_edited", "0"],
                               ["reserve_text_edited", "0,"], ["reserve_text_edited", "0,5"]])
            compare(mw.reserve_text, "0,5")
            // The controller's text comes back into the field.
            mw.reserve_text = "3"
            compare(field.text, "3")
        }

        function test_hint_of_an_invalid_reserve_data() {
            return [
                { tag: "valid", valid: true, text: "GB", colour: [0, 0, 0] },
                { tag: "invalid", valid: false, text: "GB. Enter a number, such as 2 or 0.5.", colour: [196, 43, 28] },
            ]
        }
        function test_hint_of_an_invalid_reserve(data) {
            mw.reserve_valid = data.valid
            const hint = root.panel().reserve_row.hint
            compare(hint.text, data.text)
            compare(root.rgb(hint.color), data.colour)
        }

        function test_explanation_follows_the_choices_data() {
            const removal = "The archive is deleted as files are extracted. An interrupted extraction can be resumed, and the archive can often be restored."
            const keeping = "The archive is kept unchanged, so space is required for all extracted files. An interrupted extraction can be resumed."
            return [
                { tag: "removing", remove: true, must_keep: false, text: removal, indent: 28, box: true },
                { tag: "keeping", remove: false, must_keep: false, text: keeping, indent: 28, box: true },
                { tag: "must keep", remove: true, must_keep: true, text: keeping, indent: 0, box: false },
            ]
        }
        function test_explanation_follows_the_choices(data) {
            mw.remove_archive = data.remove
            mw.must_keep_archive = data.must_keep
            const options = root.panel().options
            compare(options.explanation.text, data.text)
            compare(options.explanation.x, data.indent)
            compare(!!options.remove, data.box)
        }

        function test_rows_line_up_after_the_labels() {
            const p = root.panel()
            const inner = UiStyle.page_margin
            const dest = p.destination_row
            const reserve = p.reserve_row
            for (const label of [dest.label, reserve.label])
                compare(label.width, 112)
            compare(dest.path_box.mapToItem(p, 0, 0).x, inner + 120)
            compare(reserve.field.mapToItem(p, 0, 0).x, inner + 120)
            compare(reserve.field.width, 72)
            compare(p.options.remove.mapToItem(p, 0, 0).x, inner + 120)
            compare(p.options.verify.mapToItem(p, 0, 0).x, inner + 120)
            // The path box takes what the label and "Browse…" leave.
            compare(dest.path_box.width, p.column.width - 112 - 8 - 8 - dest.browse.width)
        }

        // Padding 12 above and 20 below, 8 px between sections.
        function test_fixed_height_by_state_data() {
            return [
                { tag: "fresh", state: 0, fixed: 56 },
                { tag: "partly", state: 1, fixed: 48 },
                { tag: "all extracted", state: 2, fixed: 40 },
            ]
        }
        function test_fixed_height_by_state(data) {
            mw.archive_state = data.state
            const p = root.panel()
            let sections = p.bottom_row.height
            for (const section of [p.status_note, p.destination_row, p.reserve_row, p.options])
                if (section) sections += section.height
            compare(p.implicitHeight - sections, data.fixed)
            // The page gives the panel its height right under the last line.
            compare(root.page().extract_panel.parent.height, p.implicitHeight)
        }

        function test_right_to_left_mirrors_the_rows() {
            UiStyle.right_to_left = true
            mw.selected_count = 1
            const p = root.panel()
            const dest = p.destination_row
            verify(dest.label.mapToItem(p, 0, 0).x > dest.browse.mapToItem(p, 0, 0).x)
            compare(dest.label.mapToItem(p, 0, 0).x + 112, p.width - UiStyle.page_margin)
            compare(dest.label.horizontalAlignment, Text.AlignRight)
            // The primary button is the leftmost action; the notice stands right of them.
            const primary_x = p.primary_button.mapToItem(p, 0, 0).x
            for (const other of [p.extract_selected_button, p.test_button])
                verify(other.mapToItem(p, 0, 0).x > primary_x)
            verify(p.notice.mapToItem(p, 0, 0).x > p.test_button.mapToItem(p, 0, 0).x)
            // The explanation is indented from the right.
            const options = p.options
            compare(options.explanation.x + options.explanation.width, options.choices.width - 28)
        }
    }

    TestCase {
        name: "ArchivePage"
        when: windowShown
        function init() { root.reset(); root.rebuild() }

        function test_encoding_row_and_notice_data() {
            return [
                { tag: "no legacy encoding", index: -1, locked: true, row: false, notice: false },
                { tag: "free to choose", index: 3, locked: false, row: true, enabled: true, notice: false },
                { tag: "partly extracted", index: 3, locked: true, row: true, enabled: false, notice: true },
            ]
        }
        function test_encoding_row_and_notice(data) {
            mw.encoding_index = data.index
            mw.encoding_locked = data.locked
            const p = root.page()
            compare(!!p.encoding_row, data.row)
            compare(!!p.encoding_notice, data.notice)
            if (data.row) {
                compare(p.encoding_row.combo.enabled, data.enabled)
                compare(p.encoding_row.combo.currentIndex, 3)
                verify(p.encoding_row.combo.width >= 240)
                compare(p.encoding_row.combo.Accessible.name, "File name encoding")
            }
        }

        function test_notice_by_language_data() {
            return [
                { tag: "en", bonus: 0, rtl: false, size: 12, align: Text.AlignLeft },
                { tag: "hi", bonus: 1, rtl: false, size: 13, align: Text.AlignLeft },
                { tag: "ar", bonus: 0, rtl: true, size: 12, align: Text.AlignRight },
            ]
        }
        function test_notice_by_language(data) {
            UiStyle.small_font_bonus = data.bonus
            UiStyle.right_to_left = data.rtl
            mw.encoding_index = 1
            mw.encoding_locked = true
            const p = root.page()
            compare(p.encoding_notice.font.pixelSize, data.size)
            compare(p.encoding_notice.horizontalAlignment, data.align)
            compare(p.encoding_row.label.horizontalAlignment, data.align)
            // Right to left, the label stands at the right end of its line.
            verify(data.rtl ? p.encoding_row.label.x > p.encoding_row.combo.x
                            : p.encoding_row.label.x < p.encoding_row.combo.x)
        }

        function test_a_run_or_a_copy_locks_the_choice_data() {
            return [
                { tag: "running", state: 3, copy: false },
                { tag: "copying", state: 0, copy: true },
            ]
        }
        function test_a_run_or_a_copy_locks_the_choice(data) {
            mw.encoding_index = 2
            mw.status_lines = Fixture.status({ state: data.state })
            mw.preparing_copy = data.copy
            verify(!root.page().encoding_row.combo.enabled)
        }

        function test_a_choice_writes_the_index_then_asks() {
            mw.encoding_index = 3
            const combo = root.page().encoding_row.combo
            // Picked from the open list: one choice, one request.
            combo.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryVerify(() => combo.popup.opened)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => !combo.popup.visible)
            compare(mw.encoding_index, 5)
            compare(root.log, [["change_encoding", 5, 5]])
            // Stepped with the arrows: each step is a choice.
            root.log = []
            keyClick(Qt.Key_Up)
            compare(root.log, [["change_encoding", 4, 4]])
            // A refused change: the controller sets the index back and the row follows.
            mw.encoding_index = 3
            compare(combo.currentIndex, 3)
        }

        function test_disk_column_keeps_its_width_data() {
            return [
                { tag: "640", width: 640, rtl: false, column_x: 640 - 260, list_x: 0 },
                { tag: "1400", width: 1400, rtl: false, column_x: 1400 - 260, list_x: 0 },
                { tag: "ar", width: 980, rtl: true, column_x: 0, list_x: 261 },
            ]
        }
        function test_disk_column_keeps_its_width(data) {
            root.width = data.width
            UiStyle.right_to_left = data.rtl
            const p = root.page()
            compare(p.disk_column.width, 260)
            compare(p.disk_column.x, data.column_x)
            compare(p.body_line.width, 1)
            compare(p.entries_list.x, data.list_x)
            compare(p.entries_list.width, data.width - 261)
            // The settings button at the far end of the header, the title block from the other.
            compare(p.settings_button.x, data.rtl ? 12 : data.width - 12 - 32)
            compare(p.title_block.x, data.rtl ? 56 : 20)
        }

        function test_stack_gives_the_body_what_is_left() {
            const p = root.page()
            compare(p.header.y, 1)
            compare(p.header_line.y, p.header.y + p.header.height)
            compare(p.body.y, p.header_line.y + 1)
            compare(p.lower_line.y, p.body.y + p.body.height)
            compare(p.lower_line.y + 1 + p.extract_panel.height, root.height)
            compare(mw.message_anchor, p.body.y + p.body.height)
            // A run replaces the panel with the result page; the anchor follows the body.
            mw.status_lines = Fixture.status({ state: 3, title: "Extracting photos.zip" })
            root.settle(p)
            verify(!p.extract_panel)
            verify(p.result_page)
            compare(p.lower_line.y + 1 + p.result_page.height, root.height)
            compare(mw.message_anchor, p.body.y + p.body.height)
            // No line above the header until the language is applied.
            UiStyle.language_applied = false
            verify(!p.top_line)
            compare(p.header.y, 0)
        }

        // The plan was made before the run: while one is under way, paused
        // or ended, the run's own line tells the space, and the meter steps back.
        function test_meter_dims_while_a_run_is_shown_data() {
            return [0, 1, 3, 5, 6, 7, 8, 9].map((s) => ({ tag: "state " + s, state: s, dimmed: s !== 0 }))
        }
        function test_meter_dims_while_a_run_is_shown(data) {
            mw.status_lines = Fixture.status({ state: data.state })
            compare(root.page().disk_meter.dimmed, data.dimmed)
        }

        function test_empty_text_data() {
            return [
                { tag: "empty", filter: "", state: 0, text: "This archive is empty." },
                { tag: "all extracted", filter: "", state: 2, text: "All entries have been extracted." },
                { tag: "filter wins", filter: "x", state: 2, text: "No entries match the filter." },
                // The run a failed opening's notice started: no rows were read, and none is said to be missing.
                { tag: "a run before any rows", filter: "", state: 0, run: 3, text: "" },
                { tag: "a run over an empty archive", filter: "", state: 0, run: 6, rows: true,
                  text: "This archive is empty." },
            ]
        }
        function test_empty_text(data) {
            mw.filter_text = data.filter
            mw.archive_state = data.state
            mw.status_lines = Fixture.status({ state: data.run || 0 })
            const rows = data.rows ? rows_kind.createObject(root, { tree: [] }) : null
            mw.entry_rows = rows
            compare(root.page().entries_list.empty_text, data.text)
            mw.entry_rows = null
            if (rows) rows.destroy()
        }

        function test_opening_and_dragging_rows_data() {
            const open = { state: 0, known: true, locked: false, run: 0, copy: false, drag_out: true }
            const row = (tag, change, can_open, can_drag) =>
                Object.assign({ tag: tag }, open, change, { can_open: can_open, can_drag: can_drag })
            return [
                row("untouched", {}, true, true),
                row("drag out off", { drag_out: false }, true, false),
                row("partly extracted", { state: 1 }, false, false),
                row("no plan yet", { known: false }, false, true),
                row("names kept for the job", { locked: true }, false, false),
                row("a run is shown", { run: 6 }, false, false),
                row("copying", { copy: true }, false, false),
            ]
        }
        function test_opening_and_dragging_rows(data) {
            mw.archive_state = data.state
            mw.plan_display = Fixture.plan(Object.assign({}, root.known_plan, { known: data.known }))
            mw.entries_locked = data.locked
            mw.status_lines = Fixture.status({ state: data.run })
            mw.preparing_copy = data.copy
            mw.drag_out_enabled = data.drag_out
            const list = root.page().entries_list
            compare(list.can_open, data.can_open)
            compare(list.can_drag, data.can_drag)
        }

        function test_list_and_header_forward_to_the_window() {
            const p = root.page()
            const list = p.entries_list
            list.select_row(2, 1)
            list.drag_entry(3)
            list.filter_changed("cat")
            list.open_entry(4)
            mouseClick(p.settings_button)
            compare(root.log, [["select_row", 2, 1], ["drag_entry", 3], ["filter_changed", "cat"],
                               ["open_entry", 4], ["open_settings"]])
        }

        function test_control_f_goes_to_the_filter_data() {
            return [
                { tag: "Ctrl+F", modifiers: Qt.ControlModifier, taken: true },
                { tag: "Ctrl+F in the reserve field", modifiers: Qt.ControlModifier, taken: true, from: "field" },
                { tag: "Ctrl+F on the rows", modifiers: Qt.ControlModifier, taken: true, from: "rows" },
                { tag: "Ctrl+Shift+F", modifiers: Qt.ControlModifier | Qt.ShiftModifier, taken: true },
                { tag: "Ctrl+Alt+F", modifiers: Qt.ControlModifier | Qt.AltModifier, taken: false },
                { tag: "F", modifiers: Qt.NoModifier, taken: false },
            ]
        }
        function test_control_f_goes_to_the_filter(data) {
            const p = root.page()
            const filter = p.entries_list.filter
            filter.text = "old"
            const button = data.from === "field" ? root.panel().reserve_row.field
                         : data.from === "rows" ? p.entries_list.keys : root.panel().test_button
            button.forceActiveFocus()
            verify(button.activeFocus)
            keyClick(Qt.Key_F, data.modifiers)
            compare(filter.activeFocus, data.taken)
            compare(button.activeFocus, !data.taken)
            if (data.taken)
                compare(filter.selectedText, "old")
        }

        function test_focus_starts_on_the_rows() {
            verify(root.page().entries_list.has_focus)
        }
    }

    TestCase {
        name: "DiskColumnFade"
        when: windowShown
        function init() { root.reset() }

        // The meter's height C against the column's H, and how far from its end the view stands.
        function test_fade_data() {
            return [
                { tag: "meter fits", taller_by: 0, from_end: 0, shown: false },
                { tag: "1 px taller", taller_by: 1, from_end: 1, shown: false },
                { tag: "2 px taller, at the top", taller_by: 2, from_end: 2, shown: true },
                { tag: "at the end", taller_by: 80, from_end: 0, shown: false },
                { tag: "1 px short of the end", taller_by: 80, from_end: 1, shown: false },
                { tag: "2 px short of the end", taller_by: 80, from_end: 2, shown: true },
                { tag: "at the top", taller_by: 80, from_end: 80, shown: true },
            ]
        }
        function test_fade(data) {
            root.rebuild()
            const p = root.page()
            const view = p.disk_view
            const meter_height = p.disk_meter.implicitHeight
            // The body takes the page's height less the fixed part.
            root.height = p.fixed_height + meter_height - data.taller_by
            compare(view.height, meter_height - data.taller_by)
            view.contentY = data.taller_by - data.from_end
            compare(!!p.fade, data.shown)
            if (data.shown) {
                compare(p.fade.x, 0)
                compare(p.fade.width, 260)
                compare(p.fade.height, 36)
                // On the column's bottom edge, in the content's coordinates.
                compare(p.fade.mapToItem(p.disk_column, 0, 0).y, view.height - 36)
            }
        }
    }
}
