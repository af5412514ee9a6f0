import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"

// The opening and failure notices.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }
    SignalSpy { id: open_spy; target: h.ui; signalName: "open_archive" }
    SignalSpy { id: encoding_spy; target: h.ui; signalName: "change_encoding" }
    SignalSpy { id: part_spy; target: h.ui; signalName: "choose_part_again" }
    SignalSpy { id: restore_spy; target: h.ui; signalName: "restore_archive" }
    SignalSpy { id: extract_spy; target: h.ui; signalName: "extract" }

    TestCase {
        name: "OpeningNotice"
        when: windowShown
        function init() { h.reset(); h.ui.view_state = 1 }

        function test_text_rule_data() {
            return [
                { tag: "name", name: "photos.zip", progress: "", text: "Opening photos.zip…" },
                { tag: "no name", name: "", progress: "", text: "Opening …" },
                { tag: "progress shown as it is", name: "photos.zip", progress: "Reading archive… 42%",
                  text: "Reading archive… 42%" },
            ]
        }
        function test_text_rule(data) {
            h.ui.archive_name = data.name
            h.ui.opening_progress = data.progress
            compare(h.view.opening_notice.busy_line.text, data.text)
        }

        function test_centred_and_never_past_the_edges() {
            const line = h.view.opening_notice.busy_line
            h.ui.archive_name = "photos.zip"
            compare(line.x, (h.view.width - line.width) / 2)
            compare(line.y, (h.view.height - line.height) / 2)
            h.width = 20
            compare(line.x, 0)
        }
    }

    TestCase {
        name: "FailureNotice"
        when: windowShown
        function init() {
            h.reset()
            open_spy.clear()
            encoding_spy.clear()
            part_spy.clear()
            h.ui.archive_name = "broken.zip"
            h.ui.open_error = "The archive is damaged."
            h.ui.view_state = 3
        }
        function visible_children() {
            const out = []
            const children = h.view.failure_notice.stack.children
            for (let i = 0; i < children.length; ++i)
                if (children[i].visible) out.push(children[i].objectName)
            return out
        }

        function test_optional_blocks_data() {
            return [
                { tag: "reason only", detail: "", encoding: -1, rows: ["title", "message", ""] },
                { tag: "with a detail", detail: "Part 3 is gone.", encoding: -1, rows: ["title", "message", "detail", ""] },
                { tag: "with the encoding", detail: "", encoding: 2,
                  rows: ["title", "message", "encoding_hint", "encoding_row", ""] },
                { tag: "both", detail: "Part 3 is gone.", encoding: 0,
                  rows: ["title", "message", "detail", "encoding_hint", "encoding_row", ""] },
            ]
        }
        function test_optional_blocks(data) {
            h.ui.open_error_detail = data.detail
            h.ui.encoding_index = data.encoding
            compare(visible_children(), data.rows)
            const stack = h.view.failure_notice.stack
            compare(stack.children[0].text, "Unable to open broken.zip")
            compare(stack.x, 40)
            compare(stack.width, h.view.width - 80)
            tryVerify(() => stack.y === 40 + (h.view.height - 80 - stack.implicitHeight) / 2)
        }

        // The cells of the encoding line as they stand after its layout.
        function encoding_line() {
            const row = h.view.failure_notice.encoding_row
            row.force_layout()
            return row
        }
        function test_encoding_choice_is_named_and_never_below_240() {
            h.ui.encoding_index = 1
            const row = encoding_line()
            verify(row.combo.width >= 240)
            compare(row.combo.Accessible.name, "File name encoding")
            // The group stands in the middle of the line.
            const left = row.label.x
            const right = row.width - (row.children[2].x + row.children[2].width)
            verify(Math.abs(left - right) <= 1)
        }
        function test_encoding_line_mirrored_in_right_to_left() {
            UiStyle.right_to_left = true
            h.ui.encoding_index = 1
            const row = encoding_line()
            const retry = row.children[2]
            verify(row.label.x > row.combo.x)
            verify(row.combo.x > retry.x)
            compare(row.label.horizontalAlignment, Text.AlignRight)
        }
        function test_narrow_page_keeps_the_line_inside() {
            h.width = 400
            h.ui.encoding_index = 1
            const row = encoding_line()
            const notice = h.view.failure_notice
            for (let i = 0; i < 3; ++i) {
                const cell = row.children[i]
                const x = cell.mapToItem(notice, 0, 0).x
                verify(x >= 40, "cell " + i + " starts at " + x)
                verify(x + cell.width <= notice.width - 40, "cell " + i + " ends at " + (x + cell.width))
            }
            verify(row.combo.width >= 240)
        }

        function test_buttons_raise_their_callbacks() {
            mouseClick(h.view.failure_notice.open_button)
            compare(open_spy.count, 1)
        }

        // A part picked elsewhere in doubt: the sentence naming it, and choosing
        // it again, which has the keys (Space here; the program's filter adds
        // Return) unless the password is asked for again.
        function test_a_part_in_doubt() {
            h.ui.picked_part = "/media/другая папка/t.z02"
            h.ui.picked_part_name = "t.z02"
            const notice = h.view.failure_notice
            compare(visible_children(), ["title", "message", "part_note", ""])
            compare(notice.stack.children[3].objectName, "part_note")
            compare(notice.stack.children[3].text,
                    "The part picked from another folder, /media/другая папка/t.z02, may not be the right one.")
            compare(notice.part_button.text, "Choose t.z02 again…")
            verify(notice.part_button.highlighted)
            tryVerify(() => notice.part_button.activeFocus)
            keyClick(Qt.Key_Space)
            compare(part_spy.count, 1)
            mouseClick(notice.part_button)
            compare(part_spy.count, 2)
            h.ui.password_offered = true
            verify(!notice.part_button.highlighted)
            tryVerify(() => notice.password_button.activeFocus)
        }

        // An interrupted restore: "Restore archive" has the keys and is
        // highlighted; "Resume extraction", which cuts the archive, is neither,
        // and is marked so that Return never presses it.
        function test_an_interrupted_restore() {
            restore_spy.clear()
            extract_spy.clear()
            const notice = h.view.failure_notice
            verify(!notice.restore_button.visible && !notice.resume_button.visible)
            h.ui.restore_interrupted = true
            verify(notice.restore_button.visible && notice.resume_button.visible)
            compare(notice.restore_button.text, "Restore archive")
            compare(notice.resume_button.text, "Resume extraction")
            verify(notice.restore_button.highlighted)
            verify(!notice.resume_button.highlighted)
            verify(notice.resume_button.destructive)
            tryVerify(() => notice.restore_button.activeFocus)
            keyClick(Qt.Key_Space)
            compare(restore_spy.count, 1)
            compare(extract_spy.count, 0)
            mouseClick(notice.resume_button)
            compare(extract_spy.count, 1)
            compare(restore_spy.count, 1)
        }
    }
}
