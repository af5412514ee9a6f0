import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Fixtures

Item {
    id: root
    width: 400
    height: 300

    DiskVerdictLine {
        id: verdict
        width: 300
        sufficient_text: test_language.texts().sufficient_disk_space
        insufficient_text: test_language.texts().more_space_required
    }
    StackedRows {
        id: rows
        width: 300
        Rectangle { id: first; width: 10; height: 20 }
        Rectangle { id: second; width: 10; height: 30 }
        Text { id: wrapped; width: 120; wrapMode: Text.WordWrap; visible: text !== "" }
    }
    BusyLine { id: busy; text: "Reading the archive" }

    function reset() {
        UiStyle.color_scheme = 1
        UiStyle.right_to_left = false
        verdict.pending = false
        first.visible = true
        second.visible = true
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    TestCase {
        name: "DiskVerdictLine"
        function init() { root.reset() }

        function test_text_and_colour_data() {
            return [
                { tag: "fits", plan: { reason_text: "", fits: true, missing_text: "" }, pending: false,
                  text: "Sufficient disk space", dark: [108, 203, 95, 255], light: [15, 123, 15, 255] },
                { tag: "does not fit", plan: { reason_text: "", fits: false, missing_text: "1.2 GB" }, pending: false,
                  text: "Insufficient disk space. 1.2 GB more is required.",
                  dark: [255, 153, 164, 255], light: [196, 43, 28, 255] },
                { tag: "a reason wins over fitting", plan: { reason_text: "The disk is read-only", fits: true, missing_text: "" },
                  pending: false, text: "The disk is read-only", dark: [255, 153, 164, 255], light: [196, 43, 28, 255] },
                { tag: "nothing left to extract", plan: { reason_text: "No entries remaining", fits: true, nothing_left: true },
                  pending: false, text: "No entries remaining", dark: [255, 255, 255, 255], light: [0, 0, 0, 230] },
                { tag: "pending", plan: { reason_text: "", fits: false, missing_text: "3 MB" }, pending: true,
                  text: "Insufficient disk space. 3 MB more is required.",
                  dark: [255, 255, 255, 166], light: [0, 0, 0, 160] },
            ]
        }
        function test_text_and_colour(data) {
            verdict.plan = Fixture.plan(data.plan)
            verdict.pending = data.pending
            compare(verdict.text, data.text)
            verify(near(verdict.color, ...data.dark), "dark: " + verdict.color)
            UiStyle.color_scheme = 2
            verify(near(verdict.color, ...data.light), "light: " + verdict.color)
        }

        function test_arabic_aligns_right_and_wraps() {
            verdict.plan = Fixture.plan({ reason_text: "", fits: false, missing_text: "1.2 GB" })
            compare(verdict.horizontalAlignment, Text.AlignLeft)
            UiStyle.right_to_left = true
            compare(verdict.horizontalAlignment, Text.AlignRight)
            const one = verdict.height
            verdict.width = 80
            verify(verdict.height > one, "a narrower line wraps: " + verdict.height)
            verdict.width = 300
        }
    }

    TestCase {
        name: "StackedRows"
        function init() { root.reset() }

        function test_heights_data() {
            return [
                { tag: "both", first: true, second: true, height: 56 },
                { tag: "the second hidden", first: true, second: false, height: 20 },
                { tag: "none", first: false, second: false, height: 0 },
            ]
        }
        function test_heights(data) {
            first.visible = data.first
            second.visible = data.second
            rows.forceLayout()
            compare(rows.implicitHeight, data.height)
        }

        function test_a_row_that_wraps_grows_the_column_by_its_own_growth() {
            wrapped.text = "one line"
            rows.forceLayout()
            const before = rows.implicitHeight
            const row = wrapped.height
            wrapped.text = "a text long enough to wrap onto more lines at this width"
            rows.forceLayout()
            verify(wrapped.height > row, "the text wraps: " + wrapped.height)
            compare(rows.implicitHeight - before, wrapped.height - row)
            wrapped.text = ""
        }
    }

    TestCase {
        name: "BusyLine"
        function init() { root.reset() }

        function test_spinner_side() {
            compare(busy.spinner.width, 16)
            verify(busy.spinner.x < busy.label.x)
            UiStyle.right_to_left = true
            verify(busy.spinner.x > busy.label.x, "spinner " + busy.spinner.x + ", text " + busy.label.x)
        }
    }
}
