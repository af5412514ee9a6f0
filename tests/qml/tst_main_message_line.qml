import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"

// The message line's panel: its size from its texts, its place in each
// view state, its colours; clicks go through it.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }
    TextMetrics { id: metrics }

    TestCase {
        name: "MessageLine"
        when: windowShown
        function init() { h.reset() }
        function line() { return h.view.message_line }

        function test_place_in_each_state_data() {
            return [
                { tag: "start page", state: 0, anchor: 400, above_anchor: false },
                { tag: "opening", state: 1, anchor: 400, above_anchor: false },
                { tag: "archive view with an anchor", state: 2, anchor: 400, above_anchor: true },
                { tag: "failed", state: 3, anchor: 400, above_anchor: false },
                { tag: "pack view", state: 4, anchor: 400, above_anchor: false },
            ]
        }
        function test_place_in_each_state(data) {
            h.ui.view_state = data.state
            h.ui.message_anchor = data.anchor
            h.ui.message_text = "Context menu entries added."
            const panel = line().panel
            metrics.font = line().message.font
            metrics.text = h.ui.message_text
            compare(panel.width, metrics.advanceWidth + 32)
            compare(panel.height, line().message.implicitHeight + 24)
            compare(panel.x, (h.view.width - panel.width) / 2)
            const bottom = panel.y + panel.height
            compare(bottom, data.above_anchor ? data.anchor - 12 : h.view.height - 56)
        }

        function test_archive_view_without_an_anchor_keeps_56_from_the_bottom() {
            h.ui.view_state = 2
            h.ui.message_anchor = 0
            h.ui.message_text = "x"
            compare(line().panel.y + line().panel.height, h.view.height - 56)
        }

        function test_long_text_wraps_within_32_of_the_edges_and_grows_upwards() {
            h.ui.message_text = "short"
            const one_line = line().panel.height
            h.ui.message_text = "Entries dragged out of the archive are still being extracted. Try again when they are done. ".repeat(4)
            compare(line().panel.width, h.view.width - 32)
            verify(line().panel.height > one_line)
            compare(line().panel.y + line().panel.height, h.view.height - 56)
        }

        function test_detail_adds_4_and_its_height() {
            h.ui.message_text = "Preparing a temporary copy…"
            const plain = line().panel.height
            h.ui.message_detail = "detail"
            compare(line().detail.font.pixelSize, 12)
            compare(line().panel.height, plain + 4 + line().detail.implicitHeight)
            tryCompare(line().detail, "y", line().message.height + 4)
        }

        function test_alert_colour() {
            h.ui.message_text = "refused"
            h.ui.message_alert = true
            compare(Qt.colorEqual(line().message.color, UiStyle.critical), true)
            h.ui.message_alert = false
            compare(Qt.colorEqual(line().message.color, UiStyle.foreground), true)
        }

        function test_clicks_reach_the_page_below() {
            h.ui.view_state = 2
            const area = h.view.archive_page
            h.ui.message_text = "Entries dragged out of the archive are still being extracted. Try again when they are done. ".repeat(3)
            const panel = line().panel
            // The panel's middle over the middle of the area's click target.
            h.ui.message_anchor = area.target.y + area.target.height / 2 + panel.height / 2 + 12
            const x = panel.x + panel.width / 2
            const y = area.target.y + area.target.height / 2
            verify(y > panel.y && y < panel.y + panel.height, "the panel covers the target")
            mouseClick(h.view, x, y)
            compare(area.clicks, 1)
        }
    }
}
