import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"
import "fixtures/settle.js" as Settle

// The settings window over a stand-in controller: its tabs and keys, the
// reset confirmation, the switch rows and the Extraction page.
Item {
    id: root
    width: 760
    height: 580
    SettingsHarness { id: h }
    Component { id: choice_host; QtObject { property int index: 0 } }
    Component { id: choice_row; ComboRow { width: 300 } }

    SignalSpy { id: close_spy; target: h.ui; signalName: "close" }
    SignalSpy { id: tab_spy; target: h.ui; signalName: "current_tab_changed" }
    SignalSpy { id: reset_spy; target: h.ui; signalName: "reset_settings" }
    SignalSpy { id: edited_spy; target: h.ui; signalName: "reserve_edited" }
    // Whether the confirmation was still open when the reset was asked for.
    property var open_at_reset: []
    Connections {
        target: h.ui
        function onReset_settings() { root.open_at_reset.push(h.ui.reset_confirmation_open) }
    }

    function page() { return h.view.page.item }
    function settle(test) { Settle.settle(test, root) }
    // The Loader makes the page at once.
    function show_tab(tab) {
        h.ui.current_tab = tab
        return page()
    }
    // The shown tab buttons by their place in the list.
    function tab_ys() {
        const ys = []
        for (let i = 0; i < h.view.tab_buttons.count; ++i) ys.push(h.view.tab_buttons.itemAt(i).y)
        return ys
    }
    // True where `item`'s place in the window's picture has at least one
    // pixel of exactly `colour` (an item inside the scrolling page is cut
    // out of the whole window's picture).
    function has_colour(test, item, colour) {
        settle(test)
        const image = test.grabImage(root)
        const at = item.mapToItem(root, 0, 0)
        for (let y = Math.floor(at.y); y < at.y + item.height; ++y)
            for (let x = Math.floor(at.x); x < at.x + item.width; ++x)
                if (Qt.colorEqual(image.pixel(x, y), colour)) return true
        return false
    }

    TestCase {
        name: "SettingsTabs"
        when: windowShown
        function init() {
            h.reset()
            close_spy.clear()
            tab_spy.clear()
        }

        function test_without_integration_the_tabs_close_up_and_the_keys_pass_it() {
            h.ui.integration_available = false
            compare(tab_ys(), [12, 46, 80])
            h.ui.current_tab = 1
            const seen = []
            const watch = () => seen.push(h.ui.current_tab)
            h.ui.current_tab_changed.connect(watch)
            h.view.tab_list.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(h.ui.current_tab, 3)
            compare(page().show_button !== undefined, true)
            keyClick(Qt.Key_Up)
            compare(h.ui.current_tab, 1)
            h.ui.current_tab_changed.disconnect(watch)
            compare(seen, [3, 1])
            verify(h.ui.keyboard_focus_visible, "the keys show the focus")
        }

        function test_the_ends_stop_the_keys_data() {
            return [{ tag: "up on General", tab: 0, key: Qt.Key_Up }, { tag: "down on Advanced", tab: 3, key: Qt.Key_Down }]
        }
        function test_the_ends_stop_the_keys(data) {
            h.ui.current_tab = data.tab
            tab_spy.clear()
            keyClick(data.key)
            compare(h.ui.current_tab, data.tab)
            compare(tab_spy.count, 0)
        }

        function test_a_click_chooses_a_tab_and_hides_the_focus() {
            h.ui.keyboard_focus_visible = true
            mouseClick(h.view.tab_buttons.itemAt(2))
            compare(h.ui.current_tab, 2)
            verify(!h.ui.keyboard_focus_visible)
            verify(h.view.tab_list.activeFocus)
            compare(h.view.heading.text, "Integration")
            for (let i = 0; i < 4; ++i)
                compare(h.view.tab_buttons.itemAt(i).selected, i === 2)
        }

        // The control in each page that has the focus when Escape is pressed.
        function test_escape_closes_from_every_page_data() {
            return [
                { tag: "tab list", tab: 0, control: null },
                { tag: "General, language box", tab: 0, control: (p) => p.language_row.box },
                { tag: "Extraction, reserve field", tab: 1, control: (p) => p.reserve_field },
                { tag: "Integration, switch", tab: 2, control: (p) => p.switch_row.control },
                { tag: "Advanced, button", tab: 3, control: (p) => p.show_button },
            ]
        }
        function test_escape_closes_from_every_page(data) {
            show_tab(data.tab)
            if (data.control) data.control(page()).forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(close_spy.count, 1)
        }

        function test_tab_shows_the_focus_and_moves_into_the_page() {
            h.view.tab_list.forceActiveFocus()
            verify(!h.ui.keyboard_focus_visible)
            keyClick(Qt.Key_Tab)
            verify(h.ui.keyboard_focus_visible, "Tab shows the focus")
            verify(!h.view.tab_list.activeFocus, "the focus went on into the page")
            mouseClick(h.view.tab_buttons.itemAt(0))
            verify(!h.ui.keyboard_focus_visible)
            const first = h.view.tab_buttons.itemAt(0)
            verify(!first.show_focus)
            keyClick(Qt.Key_Right)
            verify(first.show_focus, "any key in the tab list shows the focus ring")
        }

        function test_each_visit_makes_a_new_page() {
            show_tab(1)
            const first = page()
            show_tab(0)
            show_tab(1)
            verify(page() !== first, "the Extraction page was made again")
        }

        function test_the_page_area_never_scrolls_sideways() {
            h.width = 600
            h.height = 420
            show_tab(1)
            settle(this)
            const area = h.view.page_area
            compare(area.contentWidth, area.availableWidth)
            compare(page().width, area.availableWidth - 48)
            verify(area.contentHeight > area.height, "the Extraction page is taller than 420")
            compare(h.view.tab_list.width, 200)
        }

        function test_right_to_left_the_columns_swap() {
            UiStyle.right_to_left = true
            show_tab(1)
            compare(h.view.tab_list.x, h.view.width - 200)
            compare(h.view.page_area.x, 0)
            compare(h.view.heading.horizontalAlignment, Text.AlignRight)
            const p = page()
            for (const row of [p.destination_row, p.existing_files_row])
                compare(row.box.x + row.box.width, row.width)
            verify(p.reserve_field.x > p.unit_text.x, "the field stands right of its unit")
            compare(p.reserve_field.x + p.reserve_field.width, p.width)
            h.ui.destination_index = 1
            wait(0)
            verify(p.folder_box.x > p.browse_button.x, "Browse… left of the box")
            compare(p.remove_archive_row.control.x, p.width - 40)
        }
    }

    TestCase {
        name: "ResetConfirmation"
        when: windowShown
        function init() {
            h.reset()
            close_spy.clear()
            reset_spy.clear()
            root.open_at_reset = []
            show_tab(3)
            mouseClick(page().reset_button)
            tryVerify(() => h.view.reset_confirmation.item !== null)
        }
        function prompt() { return h.view.reset_confirmation.item }

        function test_it_fades_in_with_the_focus_on_cancel() {
            verify(prompt().cancel_button.activeFocus, "Cancel has the focus")
            verify(prompt().opacity < 1, "starts transparent: " + prompt().opacity)
            tryCompare(prompt(), "opacity", 1, 1000)
        }

        function test_tab_and_shift_tab_only_alternate_the_two_buttons() {
            const seen = []
            for (const key of [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Backtab, Qt.Key_Backtab]) {
                keyClick(key)
                seen.push(prompt().cancel_button.activeFocus ? "cancel" : prompt().reset_button.activeFocus ? "reset" : "elsewhere")
            }
            compare(seen, ["reset", "cancel", "reset", "cancel", "reset"])
        }

        function test_a_click_on_the_scrim_does_nothing() {
            // Over the Extraction tab and over the page's reset button.
            mouseClick(h.view, 100, 12 + 34 + 16)
            mouseClick(h.view, 5, h.view.height - 5)
            verify(h.ui.reset_confirmation_open)
            compare(h.ui.current_tab, 3)
            compare(reset_spy.count, 0)
            verify(prompt().cancel_button.activeFocus)
        }

        function test_escape_closes_only_the_confirmation() {
            keyClick(Qt.Key_Escape)
            verify(!h.ui.reset_confirmation_open)
            compare(close_spy.count, 0)
            compare(reset_spy.count, 0)
            verify(h.view.tab_list.activeFocus)
            keyClick(Qt.Key_Escape)
            compare(close_spy.count, 1)
        }

        function test_reset_closes_first_then_asks_once() {
            mouseClick(prompt().reset_button)
            compare(reset_spy.count, 1)
            compare(root.open_at_reset, [false])
            verify(!h.ui.reset_confirmation_open)
            verify(h.view.tab_list.activeFocus)
        }

        function test_cancel_resets_nothing() {
            mouseClick(prompt().cancel_button)
            verify(!h.ui.reset_confirmation_open)
            compare(reset_spy.count, 0)
        }

        function test_the_dialog_is_at_most_400_wide_and_16_from_the_sides() {
            compare(prompt().card.width, 400)
            h.width = 420
            wait(0)
            compare(prompt().card.width, 388)
            compare(prompt().card.x, 16)
        }
    }

    TestCase {
        name: "SwitchRows"
        when: windowShown
        function init() { h.reset() }

        function test_rows_data() {
            return [
                { tag: "close when done", tab: 0, row: (p) => p.close_when_done_row, name: "close_when_done", signal: "close_when_done_toggled" },
                { tag: "support line", tab: 0, row: (p) => p.support_line_row, name: "support_line", signal: "support_line_toggled" },
                { tag: "remove archive", tab: 1, row: (p) => p.remove_archive_row, name: "remove_archive", signal: "remove_archive_toggled" },
                { tag: "verify first", tab: 1, row: (p) => p.verify_row, name: "verify_first", signal: "verify_first_toggled" },
                { tag: "context menu", tab: 2, row: (p) => p.switch_row, name: "context_menu_enabled", signal: "context_menu_toggled" },
            ]
        }
        function test_rows(data) {
            show_tab(data.tab)
            const row = data.row(page())
            const seen = []
            const watch = () => seen.push(h.ui[data.name])
            h.ui[data.signal].connect(watch)
            const before = h.ui[data.name]
            // The label's cell, right of a short label too.
            mouseClick(row, row.width - 4, row.height / 2)
            compare(seen, [!before])
            compare(row.control.checked, !before)
            verify(!row.control.activeFocus, "a click leaves the keyboard focus where it was")
            // The switch itself.
            mouseClick(row.control)
            compare(seen, [!before, before])
            // The controller writes: the switch follows, nothing is raised.
            h.ui[data.name] = !before
            compare(row.control.checked, !before)
            h.ui[data.name] = before
            compare(row.control.checked, before)
            compare(seen.length, 2)
            h.ui[data.signal].disconnect(watch)
        }

        function test_keys_on_the_focused_switch_data() {
            return [
                { tag: "space", key: Qt.Key_Space, toggles: true },
                { tag: "return", key: Qt.Key_Return, toggles: true },
                { tag: "enter", key: Qt.Key_Enter, toggles: true },
                { tag: "another key", key: Qt.Key_A, toggles: false },
            ]
        }
        function test_keys_on_the_focused_switch(data) {
            show_tab(1)
            const row = page().verify_row
            let toggles = 0
            const watch = () => ++toggles
            h.ui.verify_first_toggled.connect(watch)
            row.control.forceActiveFocus()
            keyClick(data.key)
            h.ui.verify_first_toggled.disconnect(watch)
            compare(toggles, data.toggles ? 1 : 0)
            compare(h.ui.verify_first, data.toggles)
        }

        function test_a_long_label_wraps_and_the_switch_stays_centred() {
            show_tab(0)
            const row = page().close_when_done_row
            const one = row.height
            h.width = 600
            UiStyle.small_font_bonus = 0
            wait(0)
            row.text = "A label long enough to need more than one line at the narrowest width the window allows"
            wait(0)
            verify(row.height > one, "wrapped: " + row.height + " against " + one)
            compare(row.control.height, row.height)
        }
    }

    TestCase {
        name: "ExtractionPage"
        when: windowShown
        function init() {
            h.reset()
            edited_spy.clear()
            show_tab(1)
        }

        function test_an_invalid_reserve_shows_the_hint_in_the_critical_colour_data() {
            return [
                { tag: "light", scheme: 2, colour: Qt.rgba(196/255, 43/255, 28/255, 1) },
                { tag: "dark", scheme: 1, colour: Qt.rgba(255/255, 153/255, 164/255, 1) },
            ]
        }
        function test_an_invalid_reserve_shows_the_hint_in_the_critical_colour(data) {
            UiStyle.color_scheme = data.scheme
            const unit = page().unit_text
            compare(unit.text, "GB")
            verify(!has_colour(this, unit, data.colour), "no critical colour while valid")
            h.ui.reserve_valid = false
            compare(unit.text, "GB. Enter a number, such as 2 or 0.5.")
            wait(0)
            verify(has_colour(this, unit, data.colour), "the hint in the critical colour")
        }

        function test_typing_sends_the_text_as_typed_and_it_stays() {
            const field = page().reserve_field
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            for (const key of [Qt.Key_0, Qt.Key_Comma, Qt.Key_5])
                keyClick(key)
            compare(edited_spy.signalArguments[edited_spy.count - 1][0], "0,5")
            compare(h.ui.reserve_text, "0,5")
            h.ui.reserve_valid = false
            compare(field.text, "0,5")
        }

        function test_the_folder_row_comes_with_the_folder_destination() {
            const p = page()
            verify(!p.folder_row.visible)
            const note = p.children[3].children[3]
            h.ui.destination_index = 1
            settle(this)
            verify(p.folder_row.visible)
            compare(p.folder_box.text, "No folder chosen")
            compare(p.folder_box.Accessible.description, "No folder chosen")
            compare(note.text, "Each archive is extracted into a folder named after it inside the chosen folder. \"Extract here\" in the right-click menu still extracts next to the archive.")
            compare(note.y, p.folder_row.y + p.folder_row.height + 6)
            h.ui.destination_folder = "/media/backup/extracted"
            compare(p.folder_box.text, "/media/backup/extracted")
            h.ui.destination_index = 0
            settle(this)
            compare(note.y, p.destination_row.y + p.destination_row.height + 6)
            compare(note.text, "Each archive is extracted into a folder named after it, next to the archive.")
        }

        function test_a_long_folder_breaks_anywhere_and_the_row_grows() {
            h.ui.destination_index = 1
            wait(0)
            const p = page()
            const one = p.folder_row.height
            h.ui.destination_folder = "/media/" + "a".repeat(300)
            wait(0)
            p.folder_row.force_layout()
            verify(p.folder_row.height > one + 10, "grew from " + one + " to " + p.folder_row.height)
            compare(p.folder_box.height, p.folder_row.height)
            compare(p.folder_box.path.lineCount > 1, true)
        }

        function test_existing_files_notes_data() {
            return [
                { tag: "ask", index: 0, note: "Each file already in the destination is shown, with the choice to replace it, skip it or keep both." },
                { tag: "replace", index: 1, note: "Existing files are replaced. The old copies are kept until the extraction completes, then deleted." },
                { tag: "skip", index: 2, note: "Existing files are kept, and the archive's copies of them are not." },
                { tag: "keep both", index: 3, note: "Existing files are kept, and the archive's copies are added beside them with a number after their names." },
                { tag: "out of range", index: 7, note: "Each file already in the destination is shown, with the choice to replace it, skip it or keep both." },
            ]
        }
        function test_existing_files_notes(data) {
            h.ui.existing_files_index = data.index
            compare(page().existing_files_note, data.note)
            const line = page().children[4].children[2]
            compare(line.text, data.note)
        }

        function test_the_remove_archive_note_follows_the_switch_at_once() {
            const p = page()
            compare(p.remove_archive_note.startsWith("The archive is deleted"), true)
            mouseClick(p.remove_archive_row.control)
            compare(p.remove_archive_note, "The archive is kept unchanged, so space is required for all extracted files. An interrupted extraction can be resumed.")
        }

        function test_a_pick_writes_the_index_before_it_is_reported() {
            const box = page().existing_files_row.box
            const seen = []
            const watch = (index) => seen.push([index, h.ui.existing_files_index])
            h.ui.existing_files_chosen.connect(watch)
            box.forceActiveFocus()
            box.popup.open()
            tryVerify(() => box.popup.opened)
            mouseClick(box.popup.contentItem.itemAtIndex(2))
            h.ui.existing_files_chosen.disconnect(watch)
            compare(seen, [[2, 2]])
            // The controller writes the stored value back: the box follows.
            h.ui.existing_files_index = 0
            compare(box.currentIndex, 0)
        }
    }

    TestCase {
        name: "GeneralIntegrationAdvanced"
        when: windowShown
        function init() { h.reset() }

        function test_the_appearance_note_is_there_for_system_only() {
            show_tab(0)
            const p = page()
            const note = p.appearance_section.children[2]
            verify(note.visible)
            const with_note = p.appearance_section.height
            h.ui.appearance_index = 1
            verify(!note.visible)
            settle(this)
            compare(p.appearance_section.height, with_note - 6 - note.height)
            compare(p.children[2].children[2].text, "The result is shown in the window and nothing else is opened.")
            h.ui.after_extracting_index = 1
            compare(p.children[2].children[2].text, "The destination folder opens in the file manager when an extraction completes.")
        }

        // A language change gives the boxes new lists; each keeps showing
        // the stored choice (the list's own reset once showed the first entry).
        function test_a_new_list_keeps_the_stored_choice() {
            const host = choice_host.createObject(root)
            const row = choice_row.createObject(root, { model: ["a", "b", "c"] })
            row.stored = Qt.binding(() => host.index)
            host.index = 2
            compare(row.box.currentIndex, 2)
            row.model = ["x", "y", "z"]
            compare(row.box.currentIndex, 2)
            compare(row.box.displayText, "z")
            // The stored value written again, unchanged, after the new list.
            host.index = 2
            compare(row.box.displayText, "z")
            host.index = 1
            compare(row.box.displayText, "y")
            row.destroy()
            host.destroy()
        }

        function test_combo_boxes_are_at_least_260_and_at_the_reading_start() {
            show_tab(0)
            const box = page().appearance_row.box
            compare(box.x, 0)
            verify(box.width >= 260, "width " + box.width)
        }

        function test_the_status_line_data() {
            return [
                { tag: "success", error: false, scheme: 2, colour: Qt.rgba(0, 0, 0, 230/255) },
                { tag: "failure, light", error: true, scheme: 2, colour: Qt.rgba(196/255, 43/255, 28/255, 1) },
                { tag: "failure, dark", error: true, scheme: 1, colour: Qt.rgba(255/255, 153/255, 164/255, 1) },
            ]
        }
        function test_the_status_line(data) {
            UiStyle.color_scheme = data.scheme
            show_tab(2)
            const p = page()
            const without = p.height
            verify(!p.status_line.visible)
            h.ui.context_menu_message = "Context menu entries added."
            h.ui.context_menu_error = data.error
            verify(p.status_line.visible)
            settle(this)
            compare(p.status_line.y, p.children[0].height + 20)
            verify(Qt.colorEqual(p.status_line.color, data.colour), "colour " + p.status_line.color)
            h.ui.context_menu_message = ""
            settle(this)
            compare(p.height, without)
        }

        function test_the_file_row_puts_the_button_under_a_narrow_path() {
            show_tab(3)
            const p = page()
            p.file_row.force_layout()
            compare(p.show_button.y, 0)
            h.width = 200 + 1 + 48 + 120 + 8 + p.show_button.width - 1
            wait(0)
            p.file_row.force_layout()
            compare(p.show_button.y, p.path_box.height + 8)
            compare(p.path_box.width, p.width)
        }

        function test_an_empty_path_disables_show() {
            show_tab(3)
            h.ui.settings_path = ""
            verify(!page().show_button.enabled)
            h.ui.settings_path = "/home/user/.config/kestrune/settings.json"
            verify(page().show_button.enabled)
        }
    }
}
