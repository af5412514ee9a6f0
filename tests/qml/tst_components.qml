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
}
