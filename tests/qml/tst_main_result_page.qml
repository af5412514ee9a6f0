import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"
import Kestrune.Fixtures

// The result page in the main window's archive area: its sections by run
// state, its footer line and where its actions go.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: open_spy; target: h.ui; signalName: "open_archive" }
    SignalSpy { id: back_spy; target: h.ui; signalName: "progress_back" }
    SignalSpy { id: pause_spy; target: h.ui; signalName: "pause_run" }
    SignalSpy { id: folder_spy; target: h.ui; signalName: "open_result_folder" }
    SignalSpy { id: support_spy; target: h.ui; signalName: "open_support_page" }
    SignalSpy { id: hide_spy; target: h.ui; signalName: "hide_support" }

    TestCase {
        name: "ResultPage"
        when: windowShown

        function init() {
            h.reset()
            h.ui.view_state = 2
            for (const spy of [open_spy, back_spy, pause_spy, folder_spy, support_spy, hide_spy]) spy.clear()
        }
        function page() { return h.view.archive_page.result_page }
        function show(status) {
            h.ui.status_lines = Fixture.status(status)
            const p = page()
            if (p) {
                p.summary.support_line.force_layout()
                p.buttons.force_layout()
                p.footer.force_layout()
            }
            return p
        }
        function button(text) {
            const view = page().buttons
            for (let i = 0; i < 12; ++i)
                if (view.buttons.itemAt(i).visible && view.buttons.itemAt(i).text === text) return view.buttons.itemAt(i)
            return null
        }

        function test_no_run_no_page() {
            compare(show({ state: 0 }), null)
            verify(show({ state: 3, title: "Extracting a.zip" }) !== null)
        }

        function test_sections_data() {
            return [
                { tag: "1 checking", status: { state: 1, checking_text: "Checking disk space…" },
                  busy: true, progress: false, queue: false, another: false },
                { tag: "2 verifying", status: { state: 2 }, busy: false, progress: true, queue: false, another: false },
                { tag: "3 running", status: { state: 3, bytes_text: "1 GB of 4 GB" },
                  busy: false, progress: true, queue: false, another: false },
                { tag: "5 paused", status: { state: 5 }, busy: false, progress: true, queue: false, another: false },
                { tag: "9 waiting", status: { state: 9 }, busy: false, progress: true, queue: false, another: false },
                { tag: "6 finished without a destination", status: { state: 6 },
                  busy: false, progress: false, queue: false, another: false },
                { tag: "6 finished with a destination", status: { state: 6, can_open_folder: true },
                  busy: false, progress: false, queue: false, another: true },
                { tag: "7 failed, a queue left", status: { state: 7, batch_list: "Not started: b.zip." },
                  busy: false, progress: false, queue: true, another: false },
                { tag: "8 no space", status: { state: 8 }, busy: false, progress: false, queue: false, another: false },
            ]
        }
        function test_sections(data) {
            const p = show(Object.assign({ title: "Extracting a.zip" }, data.status))
            compare(p.title.text, "Extracting a.zip")
            compare(p.busy_line.visible, data.busy)
            compare(p.progress.visible, data.progress)
            compare(p.queue_line.visible, data.queue)
            compare(p.another_archive.visible, data.another)
            verify(p.footer.visible)
            if (data.busy) compare(p.busy_line.text, "Checking disk space…")
            if (data.queue) compare(p.queue_line.text, "Not started: b.zip.")
        }

        function test_rows_stack_10_apart_from_12_at_the_top() {
            const p = show({ state: 3, title: "Extracting a.zip", bytes_text: "1 GB of 4 GB",
                             batch_list: "Not started: b.zip.", message: "Extracting" })
            p.footer.force_layout()
            compare(p.title.y, 12)
            compare(p.progress.y, p.title.y + p.title.height + 10)
            compare(p.queue_line.y, p.progress.y + p.progress.height + 10)
            compare(p.footer.parent.x, 20)
            compare(p.footer.width, h.view.width - 40)
        }

        // After a finished extraction: the outcome, then "Open another
        // archive…", then the run's buttons; mirrored in Arabic.
        function test_footer_order_data() {
            return [{ tag: "left to right", rtl: false }, { tag: "right to left", rtl: true }]
        }
        function test_footer_order(data) {
            UiStyle.right_to_left = data.rtl
            const p = show({ state: 6, title: "Extraction complete", message: "All entries were extracted.",
                             can_open_folder: true })
            const summary = p.summary, another = p.another_archive.parent, buttons = p.buttons.parent
            compare(p.another_archive.text, "Open another archive…")
            const width = p.footer.width
            if (!data.rtl) {
                compare(summary.x, 0)
                compare(another.x, summary.x + summary.width + 12)
                compare(buttons.x, another.x + another.width + 12)
                compare(buttons.x + buttons.width, width)
            } else {
                compare(buttons.x, 0)
                compare(another.x, buttons.x + buttons.width + 12)
                compare(summary.x, another.x + another.width + 12)
                compare(summary.x + summary.width, width)
            }
            verify(summary.width > 300, "the outcome takes what is left: " + summary.width)
            // The button and the run's buttons stand centred in the line.
            compare(p.buttons.y, Math.max(0, (buttons.height - p.buttons.height) / 2))
        }

        function test_title_side_and_colour() {
            const p = show({ state: 7, title: "Extraction failed" })
            compare(p.title.horizontalAlignment, Text.AlignLeft)
            compare(p.title.font.weight, 600)
            compare(p.title.color, UiStyle.foreground)
            UiStyle.right_to_left = true
            compare(p.title.horizontalAlignment, Text.AlignRight)
        }

        function test_actions_reach_the_window() {
            let p = show({ state: 6, title: "Extraction complete", can_open_folder: true, saved_size: "12.4 GB",
                           message: "All entries were extracted." })
            mouseClick(p.another_archive)
            compare(open_spy.count, 1)
            mouseClick(button("Open folder"))
            compare(folder_spy.count, 1)
            mouseClick(p.summary.support_link)
            compare(support_spy.count, 1)
            mouseClick(p.summary.hide_link)
            compare(hide_spy.count, 1)
            p = show({ state: 3, title: "Extracting" })
            mouseClick(button("Pause"))
            compare(pause_spy.count, 1)
            p = show({ state: 5, title: "Extraction paused" })
            mouseClick(button("Back"))
            compare(back_spy.count, 1)
        }
    }
}
