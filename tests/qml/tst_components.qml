import QtQuick
import QtTest
import Kestrune.Ui

Item {
    id: root
    width: 400
    height: 100

    MeterBar { id: meter; width: 300; height: 6 }
    Separator { id: line; width: 300 }

    // Each case starts dark, left to right, with a 300 px bar.
    function reset() {
        UiStyle.color_scheme = 1
        UiStyle.right_to_left = false
        meter.warning = false
        meter.width = 300
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    TestCase {
        name: "MeterBar"
        function init() { root.reset() }

        function test_fill_data() {
            return [
                { tag: "zero", fraction: 0, barWidth: 300, fill: 0 },
                { tag: "negative", fraction: -0.5, barWidth: 300, fill: 0 },
                { tag: "not a number", fraction: NaN, barWidth: 300, fill: 0 },
                { tag: "a sliver shows six pixels", fraction: 0.001, barWidth: 300, fill: 6 },
                { tag: "narrower than six pixels", fraction: 0.5, barWidth: 4, fill: 6 },
                { tag: "half", fraction: 0.5, barWidth: 300, fill: 150 },
                { tag: "above one is full", fraction: 1.7, barWidth: 300, fill: 300 },
            ]
        }
        function test_fill(data) {
            meter.width = data.barWidth
            meter.fraction = data.fraction
            compare(meter.fill.width, data.fill)
        }

        function test_warning_colours() {
            meter.fraction = 0.5
            meter.warning = true
            verify(near(meter.fill.color, 255, 153, 164, 255), "dark: " + meter.fill.color)
            UiStyle.color_scheme = 2
            verify(near(meter.fill.color, 196, 43, 28, 255), "light: " + meter.fill.color)
            meter.warning = false
            verify(near(meter.fill.color, 0, 95, 184, 255), "light accent: " + meter.fill.color)
        }

        function test_fill_starts_at_the_left_edge_in_every_language() {
            meter.fraction = 0.25
            compare(meter.fill.x, 0)
            UiStyle.right_to_left = true
            compare(meter.fill.x, 0)
            compare(meter.fill.width, 75)
        }
    }

    TestCase {
        name: "Separator"
        function init() { root.reset() }
        function test_colours() {
            verify(near(line.color, 255, 255, 255, 31), "dark: " + line.color)
            UiStyle.color_scheme = 2
            verify(near(line.color, 0, 0, 0, 26), "light: " + line.color)
            UiStyle.color_scheme = 0
            verify(near(line.color, 0, 0, 0, 26), "following the desktop: " + line.color)
        }
    }

    TestCase {
        name: "UiStyle"
        function init() { root.reset() }
        function test_alignments_mirror_in_right_to_left() {
            compare(UiStyle.leading_alignment, Qt.AlignLeft)
            compare(UiStyle.trailing_alignment, Qt.AlignRight)
            compare(UiStyle.label_alignment, Qt.AlignLeft)
            compare(UiStyle.value_alignment, Qt.AlignRight)
            UiStyle.right_to_left = true
            compare(UiStyle.leading_alignment, Qt.AlignRight)
            compare(UiStyle.trailing_alignment, Qt.AlignLeft)
            compare(UiStyle.label_alignment, Qt.AlignRight)
            compare(UiStyle.value_alignment, Qt.AlignLeft)
        }
        function test_small_font_with_hindi() {
            compare(UiStyle.small_font_size, 12)
            UiStyle.small_font_bonus = 1
            compare(UiStyle.small_font_size, 13)
            UiStyle.small_font_bonus = 0
        }
    }

    // The one filler of the components' texts: the tables' plural rules by
    // the language applied, and their placeholders.
    TestCase {
        name: "TextFill"
        function cleanup() { test_language.use(0) }

        // Six forms named by their index, so the text shows the form chosen.
        readonly property var counted: ({ k: ["0", "1", "2", "3", "4", "5"] })

        function test_form_by_rule_data() {
            return [
                { tag: "ar", language: 1, counts: [0, 1, 2, 3, 10, 11, 99, 100, 101, 102, 103, 111],
                  forms: ["0", "1", "2", "3", "3", "4", "4", "5", "5", "5", "3", "4"] },
                { tag: "ru", language: 4, counts: [1, 2, 5, 11, 21, 22, 25, 111, 112],
                  forms: ["0", "1", "2", "2", "0", "1", "2", "2", "2"] },
                { tag: "zh_CN", language: 7, counts: [0, 1, 2, 5, 100], forms: ["0", "0", "0", "0", "0"] },
                { tag: "en", language: 0, counts: [0, 1, 2], forms: ["1", "0", "1"] },
                { tag: "tr", language: 6, counts: [0, 1, 2], forms: ["1", "0", "1"] },
            ]
        }
        function test_form_by_rule(data) {
            test_language.use(data.language)
            compare(UiStyle.language, data.language)
            compare(data.counts.map(n => UiStyle.fill(counted, "k", [], n)), data.forms)
        }

        // Arabic's counted note from its own table: two parts in words, then few, many and other.
        function test_arabic_table_forms_data() {
            return [
                { tag: "2", count: 2, part: "مقسّم على جزأين." },
                { tag: "3", count: 3, part: "مقسّم على 3 أجزاء." },
                { tag: "11", count: 11, part: "مقسّم على 11 جزءًا." },
                { tag: "100", count: 100, part: "مقسّم على 100 جزء." },
            ]
        }
        function test_arabic_table_forms(data) {
            test_language.use(1)
            const text = UiStyle.fill(test_language.texts(), "note_archive_split", ["4.2 GB", String(data.count), "1.5 GB"],
                                      data.count)
            verify(text.indexOf(data.part) >= 0, text)
        }

        function test_placeholders_and_what_has_no_text() {
            const texts = { plain: "{} of {}", numbered: "{1}, then {0}", short: "{} and {}", one: ["only {}"] }
            compare(UiStyle.fill(texts, "plain", ["1", "3"]), "1 of 3")
            compare(UiStyle.fill(texts, "numbered", ["a", "b"]), "b, then a")
            compare(UiStyle.fill(texts, "short", ["x"]), "x and {}")
            test_language.use(1)
            compare(UiStyle.fill(texts, "one", ["5"], 5), "only 5", "a form past the list: the first")
            compare(UiStyle.fill(texts, "missing"), "")
            compare(UiStyle.fill(null, "plain"), "")
            compare(UiStyle.filled_text("Free {} more", ["$& 2 GB"]), "Free $& 2 GB more")
        }
    }
}
