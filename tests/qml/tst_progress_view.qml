import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Fixtures

Item {
    id: root
    width: 700
    height: 200

    ProgressView {
        id: view
        width: 600
        height: implicitHeight
        property var raised: []
        onBack: raised.push("back")
        onClose: raised.push("close")
        onStart: raised.push("start")
        onRestore_archive: raised.push("restore_archive")
        onExtract_with_reduced_reserve: raised.push("extract_with_reduced_reserve")
        onOpen_folder: raised.push("open_folder")
        onPause: raised.push("pause")
        onResume: raised.push("resume")
        onContinue_past_damaged: raised.push("continue_past_damaged")
        onChoose_part_again: raised.push("choose_part_again")
    }

    // The buttons present, in slot order: [text, primary, enabled].
    function shown() {
        const out = []
        for (let i = 0; i < view.buttons.count; ++i) {
            const b = view.buttons.itemAt(i)
            if (b.visible) out.push([b.text, b.highlighted, b.enabled])
        }
        return out
    }
    function button(text) {
        for (let i = 0; i < view.buttons.count; ++i) {
            const b = view.buttons.itemAt(i)
            if (b.visible && b.text === text) return b
        }
        return null
    }

    TestCase {
        name: "ProgressView"
        when: windowShown

        function init() {
            UiStyle.right_to_left = false
            view.width = 600
            view.standalone = false
            view.offer_reserve_choice = false
            view.confirm_damaged_removal = false
            view.status = Fixture.status({})
            test_language.use(0)
            view.texts = test_language.texts()
            view.raised = []
        }

        // Each row: the record's fields, then what the result page (flags
        // false) and the task window (flags true) show.
        function test_buttons_data() {
            const P = true, N = false
            return [
                { tag: "no run yet", status: {}, page: [], task: [["Close", N, P]] },
                { tag: "0, the empty record", status: { state: 0 }, page: [], task: [["Close", N, P]] },
                { tag: "1 checking", status: { state: 1 }, page: [], task: [["Cancel", N, P]] },
                { tag: "2 verifying", status: { state: 2 }, page: [], task: [["Cancel", N, P]] },
                { tag: "3 running", status: { state: 3 }, page: [["Pause", N, P]], task: [["Pause", N, P]] },
                { tag: "4 pausing", status: { state: 4 }, page: [["Pausing…", N, N]], task: [["Pausing…", N, N]] },
                { tag: "5 paused", status: { state: 5 },
                  page: [["Back", N, P], ["Resume", P, P]], task: [["Close", N, P], ["Resume", P, P]] },
                { tag: "5 paused, restorable", status: { state: 5, offer_restore: true },
                  page: [["Restore archive", N, P], ["Back", N, P], ["Resume", P, P]],
                  task: [["Restore archive", N, P], ["Close", N, P], ["Resume", P, P]] },
                { tag: "6 finished", status: { state: 6 }, page: [["Back", N, P]], task: [["Close", N, P]] },
                { tag: "6 finished, folder and archives inside",
                  status: { state: 6, can_open_folder: true, inside_button: "Extract 2 archives inside" },
                  page: [["Extract 2 archives inside", N, P], ["Open folder", P, P]],
                  task: [["Close", N, P], ["Extract 2 archives inside", N, P], ["Open folder", P, P]] },
                { tag: "7 failed", status: { state: 7 }, page: [["Back", N, P]], task: [["Close", N, P]] },
                { tag: "7 failed, retry and restore", status: { state: 7, can_retry: true, offer_restore: true },
                  page: [["Restore archive", N, P], ["Back", N, P], ["Retry", P, P]],
                  task: [["Restore archive", N, P], ["Close", N, P], ["Retry", P, P]] },
                { tag: "7 stopped at damaged data: nothing is primary",
                  status: { state: 7, can_retry: true, damaged_stop: true },
                  page: [["Back", N, P], ["Retry", N, P], ["Continue past damaged entries", N, P]],
                  task: [["Close", N, P], ["Retry", N, P], ["Continue past damaged entries", N, P]] },
                { tag: "7 failed with a part in doubt: choosing it again is primary, last",
                  status: { state: 7, can_retry: true, offer_restore: true, choose_part: "Choose t.z02 again…" },
                  page: [["Restore archive", N, P], ["Back", N, P], ["Retry", N, P], ["Choose t.z02 again…", P, P]],
                  task: [["Restore archive", N, P], ["Close", N, P], ["Retry", N, P], ["Choose t.z02 again…", P, P]] },
                { tag: "8 no space", status: { state: 8, can_retry: true },
                  page: [["Back", N, P], ["Check again", P, P]], task: [["Close", N, P], ["Check again", P, P]] },
                { tag: "8 no space, a smaller reserve offered",
                  status: { state: 8, can_retry: true, reserve_choice: true, reserve_size: "1.5 GB" },
                  page: [["Back", N, P], ["Check again", P, P]],
                  task: [["Close", N, P], ["Check again", N, P], ["Extract with 1.5 GB reserved", P, P]] },
                { tag: "8 no space, no reserve at all",
                  status: { state: 8, can_retry: true, reserve_choice: true, reserve_size: "" },
                  page: [["Back", N, P], ["Check again", P, P]],
                  task: [["Close", N, P], ["Check again", N, P], ["Extract without a reserve", P, P]] },
                { tag: "9 waiting for space", status: { state: 9 },
                  page: [["Pause", N, P]], task: [["Cancel", N, P], ["Pause", N, P]] },
            ]
        }
        function test_buttons(data) {
            view.status = Fixture.status(data.status)
            compare(shown(), data.page, "result page")
            view.standalone = true
            view.offer_reserve_choice = true
            compare(shown(), data.task, "task window")
        }

        function test_translated_texts() {
            view.texts = Object.assign(test_language.texts(), { pause: "إيقاف مؤقت", extract_with_reserved: "استخراج مع حجز {}" })
            view.standalone = true
            view.offer_reserve_choice = true
            view.status = Fixture.status({ state: 9, reserve_choice: true, reserve_size: "$& 2 GB" })
            compare(shown().map((b) => b[0]), ["Cancel", "إيقاف مؤقت", "استخراج مع حجز $& 2 GB"])
        }

        function test_clicks_data() {
            return [
                { tag: "Back", status: { state: 5 }, standalone: false, text: "Back", raised: ["back"] },
                { tag: "Close", status: { state: 6 }, standalone: true, text: "Close", raised: ["close"] },
                { tag: "Cancel while waiting", status: { state: 9 }, standalone: true, text: "Cancel", raised: ["close"] },
                { tag: "Pause", status: { state: 3 }, standalone: false, text: "Pause", raised: ["pause"] },
                { tag: "Resume", status: { state: 5 }, standalone: false, text: "Resume", raised: ["resume"] },
                { tag: "Retry", status: { state: 7, can_retry: true }, standalone: false, text: "Retry",
                  raised: ["resume"] },
                { tag: "Check again", status: { state: 8, can_retry: true }, standalone: false, text: "Check again",
                  raised: ["resume"] },
                { tag: "Restore archive", status: { state: 5, offer_restore: true }, standalone: false,
                  text: "Restore archive", raised: ["restore_archive"] },
                { tag: "a reserve", status: { state: 8, reserve_choice: true }, standalone: true,
                  text: "Extract without a reserve", raised: ["extract_with_reduced_reserve"] },
                { tag: "archives inside", status: { state: 6, inside_button: "Extract 1 archive inside" },
                  standalone: false, text: "Extract 1 archive inside", raised: ["start"] },
                { tag: "Open folder", status: { state: 6, can_open_folder: true }, standalone: false,
                  text: "Open folder", raised: ["open_folder"] },
                { tag: "damaged, archive kept: no question", status: { state: 7, damaged_stop: true },
                  standalone: false, text: "Continue past damaged entries", raised: ["continue_past_damaged"] },
                { tag: "a part in doubt", status: { state: 7, choose_part: "Choose t.z02 again…" }, standalone: false,
                  text: "Choose t.z02 again…", raised: ["choose_part_again"] },
            ]
        }
        function test_clicks(data) {
            view.standalone = data.standalone
            view.offer_reserve_choice = data.standalone
            view.status = Fixture.status(data.status)
            view.force_layout()
            const b = button(data.text)
            verify(b, data.text)
            mouseClick(b)
            compare(view.raised, data.raised)
        }

        function test_pausing_cannot_be_clicked() {
            view.status = Fixture.status({ state: 4 })
            view.force_layout()
            mouseClick(button("Pausing…"))
            compare(view.raised, [])
        }

        readonly property var damaged_stop: ({ state: 7, can_retry: true, damaged_stop: true, confirm_removal: true })

        function test_removal_is_confirmed_first() {
            view.status = Fixture.status(damaged_stop)
            view.force_layout()
            mouseClick(button("Continue past damaged entries"))
            compare(view.raised, [], "the first click only asks")
            view.force_layout()
            compare(shown(), [["Cancel", false, true], ["Remove their data and continue", false, true]])
            mouseClick(button("Remove their data and continue"))
            compare(view.raised, ["continue_past_damaged"])
            compare(shown().map((b) => b[0]), ["Back", "Retry", "Continue past damaged entries"])
        }

        function test_cancel_brings_back_the_stop() {
            view.status = Fixture.status(damaged_stop)
            view.force_layout()
            mouseClick(button("Continue past damaged entries"))
            view.force_layout()
            mouseClick(button("Cancel"))
            compare(view.raised, [])
            compare(shown().map((b) => b[0]), ["Back", "Retry", "Continue past damaged entries"])
        }

        // Return passes by a destructive button: at the stop it presses
        // Close (a window of its own) or nothing, in the confirmation nothing;
        // Escape there is its Cancel.
        function test_return_never_removes_data_data() {
            return [
                { tag: "task window", standalone: true, stop: ["close"] },
                { tag: "result page", standalone: false, stop: [] },
            ]
        }
        function test_return_never_removes_data(data) {
            view.standalone = data.standalone
            view.status = Fixture.status(damaged_stop)
            view.force_layout()
            verify(button("Continue past damaged entries").destructive)
            compare(view.press_default(), data.standalone)
            compare(view.raised, data.stop)
            view.raised = []
            mouseClick(button("Continue past damaged entries"))
            verify(button("Remove their data and continue").destructive)
            verify(!view.press_default(), "Return presses nothing in the confirmation")
            compare(view.raised, [])
            verify(view.confirm_damaged_removal)
            keyClick(Qt.Key_Escape)
            verify(!view.confirm_damaged_removal, "Escape cancels the confirmation")
            compare(view.raised, [])
            verify(!view.press_escape(), "Escape at the stop is not the view's")
        }

        // A question asked for one stop is not an answer for a later one.
        function test_a_later_run_asks_again_data() {
            return [
                { tag: "the run went on", between: { state: 3 } },
                { tag: "a stop that cannot go past damage", between: { state: 7, can_retry: true } },
            ]
        }
        function test_a_later_run_asks_again(data) {
            view.status = Fixture.status(damaged_stop)
            view.force_layout()
            mouseClick(button("Continue past damaged entries"))
            verify(view.confirm_damaged_removal)
            view.status = Fixture.status(data.between)
            view.status = Fixture.status(damaged_stop)
            compare(shown().map((b) => b[0]), ["Back", "Retry", "Continue past damaged entries"])
        }

        function test_a_refresh_of_the_same_stop_keeps_the_question() {
            view.status = Fixture.status(damaged_stop)
            view.force_layout()
            mouseClick(button("Continue past damaged entries"))
            view.status = Fixture.status(Object.assign({}, damaged_stop))
            compare(shown().map((b) => b[0]), ["Cancel", "Remove their data and continue"])
        }

        // Buttons of 80, 100 and 120 px in a row 600 px wide (the task window
        // in state 5 with a restorable archive).
        function test_row_placement_data() {
            return [
                { tag: "left to right", rtl: false, x: [284, 372, 480] },
                { tag: "right to left: the mirror image", rtl: true, x: [236, 128, 0] },
            ]
        }
        function test_row_placement(data) {
            UiStyle.right_to_left = data.rtl
            view.standalone = true
            view.status = Fixture.status({ state: 5, offer_restore: true })
            const widths = [80, 100, 120]
            const present = [button("Restore archive"), button("Close"), button("Resume")]
            present.forEach((b, i) => { b.implicitWidth = widths[i] })
            view.force_layout()
            compare(present.map((b) => b.x), data.x)
            compare(present.map((b) => b.width), widths)
            for (const b of present) compare(b.height, view.height)
        }

        // The window's own layout pass follows a new record, no forcing.
        function test_a_new_record_lays_the_row_out_again() {
            view.status = Fixture.status({ state: 3 })
            tryCompare(button("Pause"), "x", view.width - button("Pause").width)
            view.status = Fixture.status({ state: 6, can_open_folder: true, inside_button: "Extract 1 archive inside" })
            const open = button("Open folder"), inside = button("Extract 1 archive inside")
            tryCompare(open, "x", view.width - open.width)
            tryCompare(inside, "x", open.x - 8 - inside.width)
        }

        function test_no_button_takes_no_room() {
            view.status = Fixture.status({ state: 1 })
            view.force_layout()
            compare(view.implicitWidth, 0)
            compare(view.implicitHeight, 0)
        }

        // Too narrow for one line: each button goes whole on a line of its
        // own, at its end, none cut short or laid over another.
        function test_too_narrow_wraps_whole_buttons() {
            view.standalone = true
            view.status = Fixture.status({ state: 5, offer_restore: true })
            view.width = 100
            view.force_layout()
            const present = [button("Restore archive"), button("Close"), button("Resume")]
            for (let i = 0; i < present.length; ++i) {
                const b = present[i]
                compare(b.width, b.implicitWidth, b.text)
                if (i > 0) compare(b.y, present[i - 1].y + present[i - 1].height + 8, b.text)
                compare(b.x, view.width - b.width, b.text)
            }
            compare(view.implicitHeight, present[2].y + present[2].height)
        }

        function test_a_refresh_keeps_the_buttons() {
            view.status = Fixture.status({ state: 3 })
            const before = button("Pause")
            view.status = Fixture.status({ state: 3, bytes_text: "1 GB of 2 GB" })
            verify(button("Pause") === before)
        }
    }
}
