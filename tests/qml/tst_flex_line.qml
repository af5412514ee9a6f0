import QtQuick
import QtTest
import Kestrune.Ui

Item {
    id: root
    width: 800
    height: 200

    Component {
        id: line_kind
        FlexLine {}
    }
    // A cell: base width `base`, limits and grow factor through the attached
    // properties (a negative minimum leaves the default).
    Component {
        id: cell_kind
        Rectangle {
            property real base: 0
            property real min: -1
            property real max: Infinity
            property real grow: 0
            property real high: 20
            implicitWidth: base
            implicitHeight: high
            FlexLine.minimum_width: min
            FlexLine.maximum_width: max
            FlexLine.grow: grow
        }
    }

    function make(settings, cells) {
        const line = flex_case.createTemporaryObject(line_kind, root, settings)
        for (const c of cells)
            cell_kind.createObject(line, c)
        line.force_layout()
        return line
    }

    function near(a, b) { return Math.abs(a - b) < 1e-6 }

    TestCase {
        id: flex_case
        name: "FlexLine"
        when: windowShown

        // Three buttons 80, 100 and 120 wide, 8 apart (each at least 32).
        readonly property var buttons: [{ base: 80, min: 32 }, { base: 100, min: 32 }, { base: 120, min: 32 }]

        function test_placement_data() {
            return [
                { tag: "packed at the end", width: 600, justify: FlexLine.End, reversed: false, cells: buttons,
                  x: [284, 372, 480], w: [80, 100, 120] },
                { tag: "packed at the end, reversed: the mirror image", width: 600, justify: FlexLine.End,
                  reversed: true, cells: buttons, x: [236, 128, 0], w: [80, 100, 120] },
                { tag: "too narrow: each shrinks by its share of its base", width: 250, justify: FlexLine.Start,
                  reversed: false, cells: buttons, x: [0, 70.4, 156.4], w: [62.4, 78, 93.6] },
                { tag: "a cell stopped at its minimum leaves the shortfall to the others", width: 100,
                  justify: FlexLine.Start, reversed: false,
                  cells: [{ base: 200, min: 32 }, { base: 20, min: 20 }], x: [0, 80], w: [72, 20] },
                { tag: "centred", width: 600, justify: FlexLine.Center, reversed: false,
                  cells: [{ base: 100 }, { base: 240 }, { base: 60 }], x: [92, 200, 448], w: [100, 240, 60] },
                { tag: "growth by factor, a capped cell gives the rest back", width: 316, justify: FlexLine.Start,
                  reversed: false, cells: [{ base: 50, grow: 1 }, { base: 50, grow: 3, max: 80 }, { base: 20 }],
                  x: [0, 208, 296], w: [200, 80, 20] },
                { tag: "cells that cannot shrink run past the end", width: 150, justify: FlexLine.Start,
                  reversed: false, cells: [{ base: 100 }, { base: 100 }], x: [0, 108], w: [100, 100] },
                { tag: "packed at the end they run past the start", width: 150, justify: FlexLine.End,
                  reversed: false, cells: [{ base: 100 }, { base: 100 }], x: [-58, 50], w: [100, 100] },
                { tag: "grow factors under one take only their part", width: 200, justify: FlexLine.Start,
                  reversed: false, cells: [{ base: 40, grow: 0.25 }, { base: 52 }], x: [0, 73], w: [65, 52] },
            ]
        }
        function test_placement(data) {
            const line = make({ width: data.width, height: 32, gap: 8, justify: data.justify,
                                reversed: data.reversed }, data.cells)
            for (let i = 0; i < data.x.length; ++i) {
                const cell = line.children[i]
                verify(near(cell.x, data.x[i]) && near(cell.width, data.w[i]),
                       "cell " + i + ": x " + cell.x + ", width " + cell.width)
            }
        }

        function test_paddings_and_limits() {
            // A header: a label, a field that takes the rest (at least 160)
            // and a fixed 90 px column, 12 apart, 20 at the sides, 4 above and below.
            const line = make({ width: 600, height: 40, gap: 12, padding: 4, left_padding: 20, right_padding: 20 },
                              [{ base: 40, min: 10 }, { base: 0, min: 160, grow: 1 }, { base: 90, min: 90, max: 90 }])
            const label = line.children[0], field = line.children[1], size = line.children[2]
            compare([label.x, label.y, label.width, label.height], [20, 4, 40, 32])
            compare([field.x, field.width], [72, 406])
            compare([size.x, size.width], [490, 90])
            compare(line.minimum_width, 20 + 10 + 12 + 160 + 12 + 90 + 20)
            // A base below the minimum counts as the minimum.
            compare(line.implicitWidth, 20 + 40 + 12 + 160 + 12 + 90 + 20)
            compare(line.stretch, 1)
            line.reversed = true
            line.force_layout()
            compare([size.x, field.x, label.x], [20, 122, 540])
        }

        function test_hidden_cells_take_no_room_and_no_gap() {
            const line = make({ width: 600, gap: 8, justify: FlexLine.End }, buttons)
            line.children[1].visible = false
            line.force_layout()
            compare(line.children[0].x, 600 - 120 - 8 - 80)
            compare(line.implicitWidth, 80 + 8 + 120)
            line.children[0].visible = false
            line.children[2].visible = false
            line.force_layout()
            compare([line.implicitWidth, line.implicitHeight, line.minimum_width], [0, 0, 0])
        }

        function test_a_change_is_laid_out_without_being_asked() {
            const line = make({ width: 600, gap: 8, justify: FlexLine.End }, buttons)
            line.width = 500
            tryCompare(line.children[0], "x", 184)
            line.children[2].base = 60
            tryCompare(line.children[0], "x", 244)
            // An attached property: the middle cell takes what is left.
            line.children[1].grow = 1
            tryCompare(line.children[0], "x", 0)
            compare(line.children[1].width, 100 + 244)
        }
    }

    TestCase {
        id: wrap_case
        name: "FlexLineWrapped"
        when: windowShown

        readonly property var buttons: [{ base: 80, min: 32 }, { base: 100, min: 32 }, { base: 120, min: 32 }]
        // A path box that takes what the button leaves, at least 120, and its button.
        readonly property var file_row: [{ base: 0, min: 120, grow: 1 }, { base: 100, min: 32 }]

        function test_lines_data() {
            return [
                { tag: "packed at the end, each line on its own", width: 200, justify: FlexLine.End,
                  reversed: false, cells: buttons, x: [12, 100, 80], y: [0, 0, 28], w: [80, 100, 120] },
                { tag: "reversed: every line the mirror image", width: 200, justify: FlexLine.End,
                  reversed: true, cells: buttons, x: [108, 0, 0], y: [0, 0, 28], w: [80, 100, 120] },
                { tag: "an exact fit stays on one line", width: 316, justify: FlexLine.Start, reversed: false,
                  cells: buttons, x: [0, 88, 196], y: [0, 0, 0], w: [80, 100, 120] },
                { tag: "the box's minimum decides: the button goes under it", width: 200,
                  justify: FlexLine.Start, reversed: false, cells: file_row, x: [0, 0], y: [0, 28], w: [200, 100] },
                { tag: "wide enough: the box grows beside the button", width: 300, justify: FlexLine.Start,
                  reversed: false, cells: file_row, x: [0, 200], y: [0, 0], w: [192, 100] },
                { tag: "a cell too wide for any line shrinks alone", width: 100, justify: FlexLine.Start,
                  reversed: false, cells: [{ base: 60 }, { base: 150, min: 32 }, { base: 30 }],
                  x: [0, 0, 0], y: [0, 28, 56], w: [60, 100, 30] },
            ]
        }
        function test_lines(data) {
            const line = make({ width: data.width, gap: 8, wrap: true, justify: data.justify,
                                reversed: data.reversed }, data.cells)
            line.height = line.implicitHeight
            line.force_layout()
            for (let i = 0; i < data.x.length; ++i) {
                const cell = line.children[i]
                verify(near(cell.x, data.x[i]) && near(cell.y, data.y[i]) && near(cell.width, data.w[i]),
                       "cell " + i + ": " + cell.x + "," + cell.y + " width " + cell.width)
            }
            const last = data.y[data.y.length - 1]
            compare(line.implicitHeight, last + 20)
        }

        function test_height_counts_every_line() {
            // Lines as high as their tallest cell, 8 apart, inside 4 px of padding.
            const line = make({ width: 208, gap: 8, padding: 4, wrap: true },
                              [{ base: 80, high: 30 }, { base: 100, high: 20 }, { base: 120, high: 40, min: 32 }])
            compare(line.implicitHeight, 4 + 30 + 8 + 40 + 4)
            compare(line.height_for_width(408), 4 + 40 + 4)
            compare(line.height_for_width(108), 4 + 30 + 8 + 20 + 8 + 40 + 4)
            // The widest minimum is the least width that still shows every cell.
            compare(line.minimum_width, 4 + 100 + 4)
            // Asking for another width leaves the cells where they are.
            compare([line.children[2].x, line.children[2].width], [4, 120])
            // Twenty more pixels: ten to each line, the cells stretched to it.
            line.height = line.implicitHeight + 20
            line.force_layout()
            const first = line.children[0], third = line.children[2]
            compare([first.y, first.height, line.children[1].height], [4, 40, 40])
            compare([third.y, third.height], [4 + 40 + 8, 50])
        }

        function test_wrapping_follows_a_change_of_width() {
            const line = make({ width: 400, gap: 8, wrap: true, justify: FlexLine.End }, buttons)
            compare(line.implicitHeight, 20)
            line.width = 200
            tryCompare(line.children[2], "y", 28)
            compare(line.implicitHeight, 48)
            line.wrap = false
            tryCompare(line.children[2], "y", 0)
        }
    }

    Component {
        id: text_line_kind
        FlexLine {
            gap: 8
            readonly property alias spinner: spinner
            readonly property alias text: text
            Rectangle {
                id: spinner
                FlexLine.preferred_width: 16
                FlexLine.minimum_width: 16
                FlexLine.maximum_width: 16
                FlexLine.minimum_height: 16
                FlexLine.maximum_height: 16
            }
            Text {
                id: text
                text: "A sentence long enough to wrap onto a second line when the line is narrow"
                wrapMode: Text.WordWrap
                font.pixelSize: 20
                FlexLine.minimum_width: 0
            }
        }
    }

    Component {
        id: repeated_kind
        FlexLine {
            gap: 8
            justify: FlexLine.End
            Repeater {
                model: [80, 100, 120]
                Rectangle { implicitWidth: modelData }
            }
        }
    }

    TestCase {
        name: "FlexLineRepeated"
        when: windowShown

        function test_a_repeater_adds_its_cells_and_no_gap() {
            const line = createTemporaryObject(repeated_kind, root, { width: 600 })
            line.force_layout()
            compare(line.implicitWidth, 80 + 8 + 100 + 8 + 120)
            const xs = []
            for (let i = 0; i < line.children.length; ++i)
                if (line.children[i].width > 0) xs.push(line.children[i].x)
            compare(xs.sort((a, b) => a - b), [284, 372, 480])
        }
    }

    TestCase {
        name: "FlexLineHeights"
        when: windowShown

        function test_height_follows_the_width_each_cell_gets() {
            const line = createTemporaryObject(text_line_kind, root, { width: 800 })
            line.force_layout()
            const one = line.implicitHeight
            compare(one, line.text.implicitHeight)
            verify(one > 16, "one line of text: " + one)
            const narrow = line.height_for_width(150)
            verify(narrow > 2 * one - 1, "wrapped at 150: " + narrow + " against " + one)
            // Asking leaves the cells as they were.
            compare(line.text.width, line.text.implicitWidth)
            line.width = 150
            line.force_layout()
            compare(line.implicitHeight, narrow)
            compare(line.height, narrow)
            // The text stretches to the line's height, the spinner keeps its
            // 16 px at the top.
            compare(line.text.height, narrow)
            compare([line.spinner.x, line.spinner.y, line.spinner.width, line.spinner.height], [0, 0, 16, 16])
            compare(line.minimum_height, 16)
        }

        function test_cross_alignment_data() {
            return [
                { tag: "start", align: FlexLine.Start, y: 0 },
                { tag: "centre", align: FlexLine.Center, y: 7 },
                { tag: "end", align: FlexLine.End, y: 14 },
                { tag: "stretch keeps the maximum", align: FlexLine.Stretch, y: 0 },
            ]
        }
        function test_cross_alignment(data) {
            const line = createTemporaryObject(text_line_kind, root, { width: 800, height: 30, align: data.align })
            line.force_layout()
            compare([line.spinner.y, line.spinner.height], [data.y, 16])
        }
    }
}
