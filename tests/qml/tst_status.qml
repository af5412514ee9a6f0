import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Fixtures

Item {
    id: root
    width: 400
    height: 400

    TwoPartSentence { id: block; width: 300 }
    TabButton { id: tab; x: 12; y: 200; width: 176; text: "General"; property int clicks: 0; onClicked: clicks += 1 }

    function reset() {
        UiStyle.color_scheme = 1
        UiStyle.right_to_left = false
        block.width = 300
        block.status = Fixture.status({})
        UiStyle.small_font_bonus = 0
        tab.selected = false
        tab.show_focus = false
        tab.clicks = 0
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    TestCase {
        name: "TwoPartSentence"
        function init() { root.reset() }

        function test_sentence_data() {
            return [
                { tag: "no added part", status: { message: "Extraction complete" }, text: "Extraction complete" },
                { tag: "an empty warning adds no stop", status: { message: "Extraction complete", warning_text: "" },
                  text: "Extraction complete" },
                { tag: "with a warning", status: { message: "Extraction complete", warning_text: "the archive was kept" },
                  text: "Extraction complete the archive was kept." },
                { tag: "parts that read like patterns stay as they are",
                  status: { message: "{} $& done", warning_text: "$1 {}" }, text: "{} $& done $1 {}." },
                { tag: "the empty record", status: {}, text: "" },
            ]
        }
        function test_sentence(data) {
            block.status = Fixture.status(data.status)
            compare(block.sentence.text, data.text)
        }

        function test_translated_pattern() {
            block.pair_pattern = "{}، {}"
            block.status = Fixture.status({ message: "a", warning_text: "b" })
            compare(block.sentence.text, "a، b")
            block.pair_pattern = "{} {}."
        }

        function test_colour_data() {
            return [
                { tag: "failed", state: 7, dark: [255, 153, 164, 255], light: [196, 43, 28, 255] },
                { tag: "no room", state: 8, dark: [255, 153, 164, 255], light: [196, 43, 28, 255] },
                { tag: "finished", state: 6, dark: [255, 255, 255, 255], light: [0, 0, 0, 230] },
                { tag: "checking", state: 1, dark: [255, 255, 255, 255], light: [0, 0, 0, 230] },
            ]
        }
        function test_colour(data) {
            block.status = Fixture.status({ message: "Done", state: data.state })
            verify(near(block.sentence.color, ...data.dark), "dark: " + block.sentence.color)
            UiStyle.color_scheme = 2
            verify(near(block.sentence.color, ...data.light), "light: " + block.sentence.color)
        }

        function test_state_change_keeps_the_text() {
            block.status = Fixture.status({ message: "Extraction failed", state: 7 })
            verify(near(block.sentence.color, 255, 153, 164, 255))
            block.status = Fixture.status({ message: "Extraction failed", state: 6 })
            compare(block.sentence.text, "Extraction failed")
            verify(near(block.sentence.color, 255, 255, 255, 255))
        }

        function test_lines_take_room_only_with_a_text() {
            block.status = Fixture.status({ message: "Done", damaged_note: "What going past does" })
            block.forceLayout()
            const alone = block.sentence.height
            verify(alone > 0)
            compare(block.implicitHeight, alone)
            const lines = [block.failure, block.explanation, block.damaged_count, block.list, block.report]
            for (const line of lines) verify(!line.visible, line.objectName)

            block.status = Fixture.status({ message: "Done", failure_detail: "Disk full", damaged_list: "This list is saved in /tmp/x." })
            block.forceLayout()
            verify(block.failure.visible && block.report.visible)
            compare(block.failure.text, "Disk full")
            for (const line of [block.explanation, block.damaged_count, block.list]) verify(!line.visible)
            compare(block.implicitHeight, alone + block.failure.height + block.report.height + 2 * block.spacing)
            compare(block.failure.y, alone + block.spacing)
            compare(block.report.y, block.failure.y + block.failure.height + block.spacing)
        }

        // Each line's kind: its colour (dark), whether it is small (13 px in
        // Hindi, unlike the window's size), and its weight.
        function test_line_styles() {
            UiStyle.small_font_bonus = 1
            block.status = Fixture.status({ message: "Extraction complete except for the damaged entries.", state: 6,
                             failure_detail: "detail", damaged_stop: true, damaged_note: "note",
                             damaged_count: "2 entries are damaged", damaged_lines: "a\nb", damaged_list: "saved" })
            block.forceLayout()
            const lines = [
                [block.failure, [255, 255, 255, 166], true, Font.Normal],
                [block.explanation, [255, 255, 255, 255], true, Font.Normal],
                [block.damaged_count, [255, 153, 164, 255], false, 600],
                [block.list_text, [255, 255, 255, 255], true, Font.Normal],
                [block.report, [255, 255, 255, 166], true, Font.Normal],
            ]
            for (const [line, colour, small, weight] of lines) {
                verify(line.visible, line.text)
                verify(near(line.color, ...colour), line.text + ": " + line.color)
                compare(line.font.pixelSize, small ? 13 : block.sentence.font.pixelSize, line.text)
                compare(line.font.weight, weight, line.text)
            }
            verify(block.sentence.font.pixelSize !== 13)
            // Every line present: six gaps.
            compare(block.implicitHeight, block.sentence.height + block.failure.height + block.explanation.height
                    + block.damaged_count.height + block.list.height + block.report.height + 5 * block.spacing)
        }

        function test_damaged_list_scrolls_past_110_px() {
            const names = []
            for (let i = 1; i <= 20; ++i) names.push("folder/entry " + i + ".bin: 12 MB saved as .damaged")
            block.status = Fixture.status({ message: "Done", damaged_count: "20 entries are damaged", damaged_lines: names.join("\n") })
            block.forceLayout()
            compare(block.list.height, 110)
            verify(block.list_text.height > 110, "text " + block.list_text.height)
            compare(block.list_text.width, block.width - 14)
            block.status = Fixture.status({ message: "Done", damaged_count: "1 entry is damaged", damaged_lines: names[0] })
            compare(block.list.height, block.list_text.implicitHeight)
            verify(block.list.height < 40)
            block.width = 30
            compare(block.list.width, 50)
        }

        function test_arabic_aligns_right() {
            block.status = Fixture.status({ message: "Done", failure_detail: "Disk full" })
            compare(block.sentence.horizontalAlignment, Text.AlignLeft)
            compare(block.failure.horizontalAlignment, Text.AlignLeft)
            UiStyle.right_to_left = true
            compare(block.sentence.horizontalAlignment, Text.AlignRight)
            compare(block.failure.horizontalAlignment, Text.AlignRight)
        }

        function test_wrapping_grows_the_block() {
            block.status = Fixture.status({ message: "The archive could not be extracted because the destination folder is full" })
            block.forceLayout()
            const wide = block.implicitHeight
            block.width = 80
            block.forceLayout()
            verify(block.implicitHeight > wide, "narrow " + block.implicitHeight + ", wide " + wide)
        }
    }

    TestCase {
        name: "TabButton"
        when: windowShown
        function init() { root.reset() }

        function test_background_data() {
            return [
                { tag: "at rest", selected: false, hover: false, dark: [0, 0, 0, 0], light: [0, 0, 0, 0] },
                { tag: "hovered", selected: false, hover: true, dark: [255, 255, 255, 8], light: [0, 0, 0, 5] },
                { tag: "selected", selected: true, hover: false, dark: [255, 255, 255, 31], light: [0, 0, 0, 20] },
                { tag: "selection wins over hover", selected: true, hover: true,
                  dark: [255, 255, 255, 31], light: [0, 0, 0, 20] },
            ]
        }
        function test_background(data) {
            tab.selected = data.selected
            mouseMove(root, data.hover ? tab.x + 20 : 390, data.hover ? tab.y + 10 : 390)
            compare(tab.hovered, data.hover)
            verify(near(tab.color, ...data.dark), "dark: " + tab.color)
            UiStyle.color_scheme = 2
            verify(near(tab.color, ...data.light), "light: " + tab.color)
        }

        function test_bar_and_ring() {
            verify(!tab.bar.visible)
            verify(!tab.ring.visible)
            tab.show_focus = true
            verify(!tab.ring.visible, "only the selected tab shows the ring")
            tab.selected = true
            verify(tab.bar.visible)
            verify(tab.ring.visible)
            compare(Qt.rect(tab.bar.x, tab.bar.y, tab.bar.width, tab.bar.height), Qt.rect(0, 8, 3, 16))
            compare(Qt.rect(tab.ring.x, tab.ring.y, tab.ring.width, tab.ring.height), Qt.rect(2, 2, 172, 28))
            compare(Qt.rect(tab.title.x, tab.title.y, tab.title.width, tab.title.height), Qt.rect(12, 0, 156, 32))
            tab.show_focus = false
            verify(!tab.ring.visible)
        }

        function test_arabic_moves_the_bar_and_aligns_the_title() {
            tab.selected = true
            compare(tab.title.horizontalAlignment, Text.AlignLeft)
            UiStyle.right_to_left = true
            compare(tab.bar.x, 173)
            compare(tab.title.horizontalAlignment, Text.AlignRight)
        }

        function test_click() {
            mouseClick(tab, 30, 16)
            compare(tab.clicks, 1)
        }
    }
}
