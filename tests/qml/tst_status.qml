import QtQuick
import QtTest
import Kestrune.Ui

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
        block.status = {}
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
                { tag: "an empty added part adds no stop", status: { message: "Extraction complete", message_tail: "" },
                  text: "Extraction complete" },
                { tag: "both parts", status: { message: "Extraction complete", message_tail: "the archive was kept" },
                  text: "Extraction complete the archive was kept." },
                { tag: "parts that read like patterns stay as they are",
                  status: { message: "{} $& done", message_tail: "$1 {}" }, text: "{} $& done $1 {}." },
                { tag: "the empty record", status: {}, text: "" },
            ]
        }
        function test_sentence(data) {
            block.status = data.status
            compare(block.sentence.text, data.text)
        }

        function test_translated_pattern() {
            block.pair_pattern = "{}، {}"
            block.status = { message: "a", message_tail: "b" }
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
            block.status = { message: "Done", state: data.state }
            verify(near(block.sentence.color, ...data.dark), "dark: " + block.sentence.color)
            UiStyle.color_scheme = 2
            verify(near(block.sentence.color, ...data.light), "light: " + block.sentence.color)
        }

        function test_state_change_keeps_the_text() {
            block.status = { message: "Extraction failed", state: 7 }
            verify(near(block.sentence.color, 255, 153, 164, 255))
            block.status = { message: "Extraction failed", state: 6 }
            compare(block.sentence.text, "Extraction failed")
            verify(near(block.sentence.color, 255, 255, 255, 255))
        }

        function test_lines_take_room_only_with_a_text() {
            block.status = { message: "Done" }
            block.forceLayout()
            const alone = block.sentence.height
            verify(alone > 0)
            compare(block.implicitHeight, alone)
            for (let i = 0; i < 6; ++i) verify(!block.lines.itemAt(i).visible, "line " + i)

            block.status = { message: "Done", failure_detail: "Disk full", damaged_list: "This list is saved in /tmp/x." }
            block.forceLayout()
            const first = block.lines.itemAt(0)
            const fifth = block.lines.itemAt(4)
            verify(first.visible && fifth.visible)
            compare(first.text, "Disk full")
            for (const i of [1, 2, 3, 5]) verify(!block.lines.itemAt(i).visible, "line " + i)
            compare(block.implicitHeight, alone + first.height + fifth.height + 2 * block.spacing)
            compare(first.y, alone + block.spacing)
            compare(fifth.y, first.y + first.height + block.spacing)
        }

        function test_arabic_aligns_right() {
            block.status = { message: "Done", failure_detail: "Disk full" }
            compare(block.sentence.horizontalAlignment, Text.AlignLeft)
            compare(block.lines.itemAt(0).horizontalAlignment, Text.AlignLeft)
            UiStyle.right_to_left = true
            compare(block.sentence.horizontalAlignment, Text.AlignRight)
            compare(block.lines.itemAt(0).horizontalAlignment, Text.AlignRight)
        }

        function test_wrapping_grows_the_block() {
            block.status = { message: "The archive could not be extracted because the destination folder is full" }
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
