import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"
import Kestrune.Fixtures

// The pack page: which parts and buttons each state shows, their texts, the
// remove option's two-way link, the space column, the layout and the keys.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    Component { id: spy_kind; SignalSpy {} }
    SignalSpy { id: spy; target: h.ui }

    function plan(fits, fill) {
        return { known: true, fits: fits, fill: fill, reason_text: "", missing_text: fits ? "" : "2 GB" }
    }
    // A folder read and ready: both plans fit unless a row says otherwise.
    function display(fields) {
        const d = {
            state: 1, folder_name: "Photos", archive_name: "Photos.zip", archive_path: "/home/u/Photos.zip",
            size_line: "3.1 GB in 1,204 files", plan_error: "", pack_interrupted: false,
            put_back_interrupted: false, journal_exists: false, available_text: "10.0 GB",
            required_kept_text: "3.1 GB", required_removed_text: "0.2 GB", reserved_text: "2.0 GB",
            keep_plan: plan(true, 0.5), remove_plan: plan(true, 0.2), progress_text: "", progress: 0,
            failure_text: "", files_left_text: "", files_left_count: 0, changed_files_text: "",
            changed_files_count: 0,
        }
        for (const k in fields) d[k] = fields[k]
        return d
    }

    TestCase {
        name: "PackView"
        when: windowShown
        function init() {
            h.reset()
            h.ui.pack_state = Fixture.pack(display({}))
            h.ui.view_state = 4
        }
        function view() { return h.view.pack_page.view }
        function shown_buttons() {
            const v = view()
            return [v.back_button, v.pack_button, v.put_back_button, v.finish_put_back_button, v.continue_button,
                    v.pause_button, v.open_folder_button].filter((b) => b.visible).map((b) => b.text)
        }
        function shown_parts() {
            const v = view()
            const parts = { error: v.plan_error_line, save_as: v.save_as_row, browse: v.browse_button,
                            option: v.remove_option, pack_notice: v.pack_notice, put_back_notice: v.put_back_notice,
                            status: v.status_part, calculating: v.space_part.calculating,
                            body: v.space_part.plan_part }
            return Object.keys(parts).filter((k) => parts[k].visible)
        }

        function test_parts_and_buttons_by_state_data() {
            return [
                { tag: "0 reading", d: { state: 0 }, buttons: ["Back"], parts: ["calculating"] },
                { tag: "1 ready", d: {}, buttons: ["Back", "Pack"], parts: ["save_as", "browse", "option", "body"] },
                { tag: "1 ready, removing", d: {}, remove: true, buttons: ["Back", "Pack and remove files…"],
                  parts: ["save_as", "browse", "option", "body"] },
                { tag: "1 plan error", d: { plan_error: "The folder cannot be read." }, buttons: ["Back"],
                  parts: ["error"] },
                { tag: "1 name taken", d: { plan_error: "/home/u/Photos.zip already exists.", name_taken: true },
                  buttons: ["Back"], parts: ["error", "save_as", "browse"] },
                { tag: "1 interrupted pack", d: { pack_interrupted: true },
                  buttons: ["Back", "Put the files back", "Continue packing"],
                  parts: ["save_as", "pack_notice", "body"] },
                { tag: "1 interrupted pack and putting-back", d: { pack_interrupted: true, put_back_interrupted: true },
                  buttons: ["Back", "Finish putting the files back"],
                  parts: ["save_as", "pack_notice", "put_back_notice"] },
                { tag: "1 interrupted putting-back", d: { put_back_interrupted: true },
                  buttons: ["Back", "Finish putting the files back"], parts: ["save_as", "put_back_notice"] },
                { tag: "2 keeping", d: { state: 2 }, buttons: ["Cancel"], parts: ["save_as", "status", "body"] },
                { tag: "2 removing", d: { state: 2 }, remove: true, buttons: ["Pause"],
                  parts: ["save_as", "status", "body"] },
                { tag: "3", d: { state: 3 }, remove: true, buttons: ["Pausing…"], parts: ["save_as", "status", "body"] },
                { tag: "4 with journal", d: { state: 4, journal_exists: true }, remove: true,
                  buttons: ["Back", "Put the files back", "Continue packing"], parts: ["save_as", "status", "body"] },
                { tag: "4 without journal", d: { state: 4 }, remove: true, buttons: ["Back"],
                  parts: ["save_as", "status", "body"] },
                { tag: "5", d: { state: 5 }, buttons: ["Back"], parts: ["save_as", "status", "body"] },
                { tag: "6", d: { state: 6 }, buttons: ["Back", "Open folder"], parts: ["save_as", "status", "body"] },
                { tag: "7 with journal", d: { state: 7, journal_exists: true },
                  buttons: ["Back", "Put the files back", "Continue packing"], parts: ["save_as", "status", "body"] },
                { tag: "7 putting-back pending", d: { state: 7, journal_exists: true, put_back_interrupted: true },
                  buttons: ["Back", "Finish putting the files back"], parts: ["save_as", "status"] },
                { tag: "7 plan error, journal", d: { state: 7, journal_exists: true, plan_error: "Unreadable." },
                  buttons: ["Back", "Put the files back", "Continue packing"], parts: ["error", "status"] },
                { tag: "8", d: { state: 8 }, remove: true, buttons: [], parts: ["save_as", "status", "body"] },
                { tag: "9", d: { state: 9 }, remove: true, buttons: ["Back", "Open folder"],
                  parts: ["save_as", "status", "body"] },
            ]
        }
        function test_parts_and_buttons_by_state(data) {
            h.ui.pack_remove_files = data.remove === true
            h.ui.pack_state = Fixture.pack(display(data.d))
            compare(shown_buttons(), data.buttons)
            compare(shown_parts(), data.parts)
            compare(view().top_line.visible, true)
        }

        // Every combination of state, the three flags, a plan error and the choice.
        function test_rules_that_hold_in_every_state() {
            for (let state = 0; state <= 9; ++state)
                for (let flags = 0; flags < 32; ++flags) {
                    const d = { state: state, pack_interrupted: !!(flags & 1), put_back_interrupted: !!(flags & 2),
                                journal_exists: !!(flags & 4), plan_error: flags & 8 ? "Unreadable." : "" }
                    h.ui.pack_remove_files = !!(flags & 16)
                    h.ui.pack_state = Fixture.pack(display(d))
                    const what = JSON.stringify(d) + " remove " + h.ui.pack_remove_files
                    const parts = shown_parts()
                    const buttons = shown_buttons()
                    compare(parts.includes("status"), state >= 2, what)
                    compare(parts.includes("error"), d.plan_error !== "", what)
                    if (d.plan_error !== "")
                        verify(!parts.includes("save_as") && !parts.includes("option") && !buttons.includes("Pack"), what)
                    if (d.put_back_interrupted)
                        verify(!parts.includes("body") && !buttons.includes("Put the files back"), what)
                    if (state >= 2)
                        verify(!parts.includes("option") && !parts.includes("pack_notice")
                               && !parts.includes("put_back_notice") && !parts.includes("browse"), what)
                    compare(buttons.includes("Back"), state !== 2 && state !== 3 && state !== 8, what)
                    compare(buttons.includes("Put the files back"), buttons.includes("Continue packing"), what)
                    verify(!(buttons.includes("Pack") && buttons.includes("Continue packing")), what)
                }
        }

        function test_enabled_buttons_data() {
            return [
                { tag: "pack: the kept plan fits", d: {}, button: "pack_button", enabled: true },
                { tag: "pack: the kept plan does not fit", d: { keep_plan: plan(false, 1) }, button: "pack_button",
                  enabled: false },
                { tag: "pack: no plan computed", d: { keep_plan: { fits: true } }, button: "pack_button", enabled: false },
                { tag: "pack and remove: the removal plan fits", d: { keep_plan: plan(false, 1) }, remove: true,
                  button: "pack_button", enabled: true },
                { tag: "continue, state 1: the removal plan does not fit",
                  d: { pack_interrupted: true, remove_plan: plan(false, 1) }, button: "continue_button", enabled: false },
                { tag: "put back beside it", d: { pack_interrupted: true, remove_plan: plan(false, 1) },
                  button: "put_back_button", enabled: true },
                { tag: "continue, state 4: always", d: { state: 4, journal_exists: true, remove_plan: plan(false, 1) },
                  remove: true, button: "continue_button", enabled: true },
                { tag: "cancel, state 2", d: { state: 2 }, button: "pause_button", enabled: true },
                { tag: "pausing, state 3", d: { state: 3 }, remove: true, button: "pause_button", enabled: false },
            ]
        }
        function test_enabled_buttons(data) {
            h.ui.pack_remove_files = data.remove === true
            h.ui.pack_state = Fixture.pack(display(data.d))
            verify(view()[data.button].visible)
            compare(view()[data.button].enabled, data.enabled)
        }

        function test_each_button_raises_its_window_callback_data() {
            return [
                { tag: "Back", d: { state: 5 }, button: "back_button", signal: "pack_back" },
                { tag: "Pack", d: {}, button: "pack_button", signal: "pack" },
                { tag: "Browse", d: {}, button: "browse_button", signal: "choose_pack_destination" },
                { tag: "Put the files back", d: { pack_interrupted: true }, button: "put_back_button",
                  signal: "put_files_back" },
                { tag: "Finish putting back", d: { put_back_interrupted: true }, button: "finish_put_back_button",
                  signal: "put_files_back" },
                { tag: "Continue packing", d: { pack_interrupted: true }, button: "continue_button",
                  signal: "continue_packing" },
                { tag: "Pause", d: { state: 2 }, button: "pause_button", signal: "pack_pause" },
                { tag: "Open folder", d: { state: 9 }, button: "open_folder_button", signal: "open_folder" },
            ]
        }
        function test_each_button_raises_its_window_callback(data) {
            h.ui.pack_state = Fixture.pack(display(data.d))
            spy.signalName = data.signal
            spy.clear()
            view().buttons.force_layout()
            mouseClick(view()[data.button])
            compare(spy.count, 1)
        }

        function test_status_texts_data() {
            return [
                { tag: "2", d: { state: 2, progress_text: "1.0 GB of 3.1 GB", progress: 0.3 }, remove: true,
                  title: "Packing Photos", sentence: "", progress: true },
                { tag: "3", d: { state: 3 }, remove: true, title: "Packing Photos",
                  sentence: "Pausing after the current batch…", progress: true },
                { tag: "4", d: { state: 4 }, remove: true, title: "Packing paused",
                  sentence: "Progress is saved: the files packed so far are in the archive. Packing can be continued now or later.",
                  progress: true },
                { tag: "4 nothing packed", d: { state: 4, nothing_packed: true, progress_text: "0 B of 3.1 GB" },
                  remove: true, title: "Packing paused",
                  sentence: "Nothing was removed: the batch being packed was dropped, and its files are still in the folder. Packing can be continued now or later.",
                  progress: true },
                { tag: "5", d: { state: 5 }, title: "Packing stopped",
                  sentence: "Nothing was kept, and the folder was not changed." },
                { tag: "6 removing", d: { state: 6, files_left_count: 2, files_left_text: "2 files are still in the folder." },
                  remove: true, title: "Packing complete",
                  sentence: "Photos.zip was created. The files were removed from the folder.",
                  note: "2 files are still in the folder." },
                { tag: "6 keeping", d: { state: 6, files_left_text: "0 files" }, title: "Packing complete",
                  sentence: "Photos.zip was created. The folder was not changed." },
                { tag: "7", d: { state: 7, failure_text: "The disk is full." }, title: "Packing failed",
                  sentence: "The disk is full.", critical: true },
                { tag: "8", d: { state: 8 }, remove: true, title: "Putting the files back", sentence: "", spinner: true },
                { tag: "9", d: { state: 9, changed_files_count: 1, changed_files_text: "1 file had changed." },
                  remove: true, title: "Restore complete",
                  sentence: "The files were put back into Photos. The archive was removed.",
                  note: "1 file had changed." },
                { tag: "9 nothing removed", d: { state: 9, nothing_packed: true }, remove: true, title: "Restore complete",
                  sentence: "No file had been removed from Photos, so none needed putting back. The archive was removed." },
            ]
        }
        function test_status_texts(data) {
            h.ui.pack_remove_files = data.remove === true
            h.ui.pack_state = Fixture.pack(display(data.d))
            const s = view().status_part
            compare(s.title.text, data.title)
            compare(s.sentence.text, data.sentence)
            compare(s.sentence.color, data.critical ? UiStyle.critical : UiStyle.foreground)
            compare(s.title.color, UiStyle.foreground)
            compare(s.progress.visible, data.progress === true)
            compare(s.spinner.parent.visible, data.spinner === true)
            const notes = [s.files_left, s.changed_files].filter((n) => n.visible).map((n) => n.text)
            compare(notes, data.note ? [data.note] : [])
            if (data.progress) compare(s.figures.text, data.d.progress_text || "")
        }

        function test_the_interrupted_notice_says_what_the_archive_holds_data() {
            return [
                { tag: "packed", d: { pack_interrupted: true },
                  text: "Packing this folder into Photos.zip was interrupted. The files already packed are in the archive and no longer in the folder." },
                { tag: "nothing packed", d: { pack_interrupted: true, nothing_packed: true },
                  text: "Packing this folder into Photos.zip was interrupted before any file was packed. Every file is still in the folder." },
            ]
        }
        function test_the_interrupted_notice_says_what_the_archive_holds(data) {
            h.ui.pack_state = Fixture.pack(display(data.d))
            compare(view().pack_notice.text, data.text)
        }

        function test_header() {
            compare(view().title.text, "Photos")
            compare(view().size_line.text, "3.1 GB in 1,204 files")
            h.ui.pack_state = Fixture.pack(display({ state: 0 }))
            compare(view().size_line.text, "Calculating…")
            // The top line exists once a language is applied, and the header starts below it.
            const title_y = view().title.mapToItem(view(), 0, 0).y
            UiStyle.language_applied = false
            compare(view().top_line.visible, false)
            compare(view().title.mapToItem(view(), 0, 0).y, title_y - 1)
        }

        function test_the_small_texts_grow_by_one_in_hindi() {
            UiStyle.small_font_bonus = 1
            const v = view()
            compare(v.space_part.heading.font.pixelSize, 13)
            compare(v.remove_explanation.font.pixelSize, 13)
            compare(v.space_part.note.font.pixelSize, 13)
            compare(v.title.font.pixelSize, 18)
        }

        function test_the_remove_option_switches_everything_before_the_controller_answers() {
            const toggled = createTemporaryObject(spy_kind, root, { target: h.ui, signalName: "remove_files_toggled" })
            h.ui.pack_state = Fixture.pack(display({ keep_plan: plan(false, 1), remove_plan: plan(true, 0.3) }))
            const v = view()
            const space = v.space_part
            compare(v.pack_button.text, "Pack")
            compare(v.pack_button.enabled, false)
            compare(v.remove_explanation.text, "The folder is left exactly as it is.")
            compare(v.remove_explanation.color, UiStyle.secondary_text)
            verify(space.kept_row.strong && space.kept_row.critical && !space.removed_row.strong)
            compare(space.bar.warning, true)
            compare(space.note.visible, true)
            compare(space.note.text, "Removing files as they are packed requires only 0.2 GB.")

            mouseClick(v.remove_box)
            compare(h.ui.pack_remove_files, true, "the window has the choice at once")
            compare(toggled.count, 1)
            compare(v.pack_button.text, "Pack and remove files…")
            compare(v.pack_button.enabled, true)
            compare(v.remove_explanation.text, "Each file is removed only after it is in the archive, flushed to disk "
                    + "and compared with the original. Files are not moved to the trash: the ZIP becomes the only copy.")
            compare(v.remove_explanation.color, UiStyle.critical)
            verify(!space.kept_row.strong && !space.kept_row.critical && space.removed_row.strong
                   && !space.removed_row.critical)
            compare(space.bar.warning, false)
            compare(space.bar.fraction, 0.3)
            compare(space.note.visible, false)

            // The controller sets the choice: the box follows, and a second click still works.
            h.ui.pack_remove_files = false
            compare(v.remove_box.checked, false)
            compare(v.pack_button.text, "Pack")
            mouseClick(v.remove_box)
            compare(v.remove_box.checked, true)
            compare(h.ui.pack_remove_files, true)
            compare(toggled.count, 2)
        }

        function test_after_an_interrupted_pack_the_removal_plan_shows() {
            h.ui.pack_state = Fixture.pack(display({ pack_interrupted: true, keep_plan: plan(false, 1), remove_plan: plan(true, 0.3) }))
            const space = view().space_part
            compare(h.ui.pack_remove_files, false)
            compare(space.kept_row.visible, false, "no \"Required, files kept\"")
            compare(space.verdict.text, "Sufficient disk space")
            compare(space.removed_row.strong, true)
            compare(space.bar.fraction, 0.3)
            compare(space.bar.warning, false)
            compare(space.note.visible, false)
        }

        function test_the_columns_at_700_px_and_in_arabic_data() {
            return [{ tag: "en", rtl: false, space_x: 440, parts_x: 20, icon_x: 20 },
                    { tag: "ar", rtl: true, space_x: 0, parts_x: 281, icon_x: 658 }]
        }
        function test_the_columns_at_700_px_and_in_arabic(data) {
            UiStyle.right_to_left = data.rtl
            h.width = 700
            const v = view()
            compare(v.space_part.width, 260)
            compare(v.space_part.x, data.space_x)
            compare(v.parts.width, 399)
            compare(v.parts.x, data.parts_x)
            compare(v.icon.x, data.icon_x)
            compare(v.save_as_row.width, 399)
            compare(v.space_part.heading.width, 228)
            compare(v.space_part.heading.mapToItem(v.space_part, 0, 0).x, 16)
            // The button row: 12 px above the buttons, 20 below, at the view's foot.
            const back_y = v.back_button.mapToItem(v, 0, 0).y
            compare(back_y + v.back_button.height + 20, v.height)
            compare(v.buttons.height, v.back_button.height + 32)
            // The buttons packed at the reading end, 20 px in.
            const back = v.back_button
            const pack = v.pack_button
            tryVerify(() => (data.rtl ? back.x > pack.x : back.x < pack.x), 1000, "Back first in reading order")
            tryVerify(() => (data.rtl ? pack.x : 700 - (pack.x + pack.width)) === 20, 1000, "20 px from the end")
        }

        function test_at_its_narrowest_the_view_still_holds_every_button_and_the_path_data() {
            return [{ tag: "ready", d: {} }, { tag: "three buttons", d: { state: 7, journal_exists: true } }]
        }
        function test_at_its_narrowest_the_view_still_holds_every_button_and_the_path(data) {
            h.ui.pack_state = Fixture.pack(display(data.d))
            verify(h.view.minimum_width > 0, "the pack page says how narrow it can be")
            h.width = Math.ceil(h.view.minimum_width)
            const v = view()
            v.buttons.force_layout()
            v.save_as_row.force_layout()
            const first = [v.back_button, v.pack_button, v.put_back_button, v.continue_button].filter((b) => b.visible)
            for (const b of first)
                verify(b.x >= 20 - 0.5 && b.width >= b.implicitWidth - 0.5, b.text + " fits in the row")
            verify(v.path_box.width >= 120 - 0.5, "the path box keeps 120 px")
        }

        // Nothing scrolls: at its minimum height the view still shows the whole error above the buttons.
        function test_a_long_plan_error_raises_the_views_minimum_height() {
            h.ui.pack_state = Fixture.pack(display({ plan_error: "The folder's pack state could not be read. ".repeat(30) }))
            const v = view()
            tryVerify(() => h.view.minimum_height > v.plan_error_line.height + 100, 1000, "a long error asks for more height")
            const error_bottom = () => v.plan_error_line.mapToItem(v, 0, v.plan_error_line.height).y
            // The window at the view's minimum, taken again while the layout settles.
            tryVerify(() => {
                h.height = h.menu.height + h.view.minimum_height
                return v.height === h.view.minimum_height
                    && v.back_button.mapToItem(v, 0, 0).y >= error_bottom() + 20 + 1 + 12
            }, 1000, "the buttons stand below the error")
        }

        function test_a_state_change_under_an_open_prompt_leaves_the_keys_with_it() {
            h.ui.replace_prompt_open = true
            h.ui.pack_state = Fixture.pack(display({ state: 2 }))
            verify(h.view.replace.key_scope.activeFocus)
            h.ui.replace_prompt_open = false
            verify(h.view.pack_page.activeFocus, "the page has the keys back")
        }

        function test_escape_is_back_and_comes_back_after_the_confirmation() {
            const back = createTemporaryObject(spy_kind, root, { target: h.ui, signalName: "pack_back" })
            const cancel = createTemporaryObject(spy_kind, root, { target: h.ui, signalName: "cancel_pack_confirm" })
            keyClick(Qt.Key_Escape)
            compare(back.count, 1, "a fresh pack page takes Escape")
            h.ui.pack_confirm_open = true
            mouseClick(h.view.pack_confirm.cancel_button)
            compare(cancel.count, 1)
            h.ui.pack_confirm_open = false
            keyClick(Qt.Key_Escape)
            compare(back.count, 2, "the next key reaches the panel")
            // A new state while the confirmation is open leaves the keys with it.
            h.ui.pack_confirm_open = true
            h.ui.pack_state = Fixture.pack(display({ state: 0 }))
            verify(h.view.pack_confirm.field.activeFocus)
            keyClick(Qt.Key_Escape)
            compare(cancel.count, 2)
            compare(back.count, 2)
        }
    }
}
