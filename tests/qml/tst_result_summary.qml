import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Fixtures

Item {
    id: root
    width: 600
    height: 400

    ResultSummary {
        id: summary
        width: 400
        property int supports: 0
        property int hides: 0
        onSupport: supports += 1
        onHide_support: hides += 1
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    readonly property var finished: ({ state: 6, message: "All entries were extracted. The archive was removed.",
                                       saved_size: "12.4 GB" })

    TestCase {
        name: "ResultSummary"
        when: windowShown

        function init() {
            UiStyle.color_scheme = 2
            UiStyle.right_to_left = false
            UiStyle.small_font_bonus = 0
            summary.width = 400
            test_language.use(0)
            summary.texts = test_language.texts()
            summary.status = Fixture.status({})
            summary.supports = 0
            summary.hides = 0
        }

        function test_outcome_colour_data() {
            return [
                { tag: "7 failed", state: 7, colour: [196, 43, 28, 255] },
                { tag: "8 no space", state: 8, colour: [196, 43, 28, 255] },
                { tag: "6 finished", state: 6, colour: [0, 0, 0, 230] },
                { tag: "5 paused", state: 5, colour: [0, 0, 0, 230] },
            ]
        }
        function test_outcome_colour(data) {
            summary.status = Fixture.status({ state: data.state, message: "Extraction failed" })
            verify(near(summary.sentence.color, ...data.colour), "" + summary.sentence.color)
        }

        function test_warning_joins_by_the_language_pattern_data() {
            return [
                { tag: "en", pattern: undefined, text: "All entries were extracted. Some names were changed." },
                { tag: "zh_CN", pattern: "{}{}。", text: "All entries were extracted.Some names were changed。" },
                { tag: "hi", pattern: "{} {}।", text: "All entries were extracted. Some names were changed।" },
            ]
        }
        function test_warning_joins_by_the_language_pattern(data) {
            if (data.pattern !== undefined) summary.texts = { sentence_pair: data.pattern }
            summary.status = Fixture.status({ state: 6, message: "All entries were extracted.", warning_text: "Some names were changed" })
            compare(summary.sentence.text, data.text)
        }

        function test_a_two_line_outcome_grows_the_summary() {
            summary.status = Fixture.status({ state: 6, message: "Done." })
            summary.forceLayout()
            const one = summary.implicitHeight
            summary.status = Fixture.status({ state: 6, message: "All entries were extracted. The archive was removed. "
                               + "Only the files this run wrote were checked for archives." })
            summary.forceLayout()
            verify(summary.sentence.lineCount >= 2, "lines " + summary.sentence.lineCount)
            verify(summary.implicitHeight > one, summary.implicitHeight + " after " + one)
        }

        function test_support_line() {
            summary.status = Fixture.status(finished)
            summary.support_line.force_layout()
            summary.forceLayout()
            verify(summary.support_line.visible)
            compare(summary.saved_text.text, "Kestrune saved you 12.4 GB.")
            compare(summary.support_link.text, "Support Kestrune")
            compare(summary.hide_link.text, "Hide")
            compare(summary.saved_text.x, 0)
            compare(summary.support_link.x, summary.saved_text.x + summary.saved_text.width + 8)
            compare(summary.hide_link.x, summary.support_link.x + summary.support_link.width + 8)
            verify(near(summary.support_link.color, 0, 95, 184, 255), "" + summary.support_link.color)
            verify(near(summary.hide_link.color, 0, 0, 0, 160), "" + summary.hide_link.color)
            compare(summary.support_line.y, summary.sentence.height + 4)
            compare(summary.implicitHeight, summary.sentence.height + 4 + summary.support_line.height)
        }

        function test_support_line_in_arabic_starts_at_the_right() {
            UiStyle.right_to_left = true
            summary.status = Fixture.status(finished)
            summary.support_line.force_layout()
            compare(summary.saved_text.x + summary.saved_text.width, summary.width)
            compare(summary.support_link.x + summary.support_link.width, summary.saved_text.x - 8)
            compare(summary.hide_link.x + summary.hide_link.width, summary.support_link.x - 8)
        }

        function test_support_line_only_after_a_finished_run_data() {
            return [
                { tag: "finished, nothing saved to show", status: { state: 6, message: "Done" }, shown: false },
                { tag: "paused with a saved size", status: { state: 5, message: "Done", saved_size: "1 GB" },
                  shown: false },
                { tag: "finished with a saved size", status: { state: 6, message: "Done", saved_size: "1 GB" },
                  shown: true },
            ]
        }
        function test_support_line_only_after_a_finished_run(data) {
            summary.status = Fixture.status(data.status)
            compare(summary.support_line.visible, data.shown)
        }

        function test_hiding_shrinks_by_the_line_and_its_gap() {
            summary.status = Fixture.status(finished)
            summary.support_line.force_layout()
            summary.forceLayout()
            const with_line = summary.implicitHeight
            const line = summary.support_line.height
            verify(line > 0)
            summary.status = Fixture.status({ state: 6, message: finished.message })
            summary.forceLayout()
            compare(summary.implicitHeight, with_line - line - 4)
        }

        function test_links_click() {
            summary.status = Fixture.status(finished)
            summary.support_line.force_layout()
            mouseClick(summary.support_link)
            compare([summary.supports, summary.hides], [1, 0])
            mouseClick(summary.hide_link)
            compare([summary.supports, summary.hides], [1, 1])
        }

        function test_hindi_small_texts() {
            UiStyle.small_font_bonus = 1
            summary.status = Fixture.status(finished)
            for (const t of [summary.saved_text, summary.support_link, summary.hide_link]) compare(t.font.pixelSize, 13)
        }
    }
}
