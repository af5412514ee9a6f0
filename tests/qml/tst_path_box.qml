import QtQuick
import QtTest
import Kestrune.Ui

Item {
    id: root
    width: 400
    height: 300

    PathBox { id: box; width: 300; path: "/home/ana/Downloads/photos of the summer/archive.zip" }
    Component { id: box_kind; PathBox {} }
    // A box on the window background for the pixel probes.
    Rectangle {
        id: backdrop
        y: 200
        width: 220
        height: 44
        color: UiStyle.background
        PathBox { id: shown; x: 10; y: 6; width: 200; path: "/home/ana/archive.zip" }
    }
    Rectangle {
        id: label_backdrop
        y: 250
        width: 220
        height: 44
        color: UiStyle.background
        PathBox { id: label_box; x: 10; y: 6; width: 200; framed: false; path: "/home/ana/archive.zip" }
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    TestCase {
        name: "PathBox"
        when: windowShown
        function init() {
            UiStyle.color_scheme = 1
            UiStyle.right_to_left = false
            box.path = "/home/ana/Downloads/photos of the summer/archive.zip"
            box.width = 300
            box.framed = true
        }

        // Widths around the point where the path stops fitting (its width
        // plus the 8 px kept free on each side): below it the viewport loses
        // 12 px to the "…" at x 8, in either reading direction.
        function test_thresholds_data() {
            return [
                { tag: "fits exactly", extra: 16, rtl: false, marker: false },
                { tag: "half a pixel short", extra: 15.5, rtl: false, marker: true },
                { tag: "a pixel short", extra: 15, rtl: false, marker: true },
                { tag: "half a pixel short, right to left", extra: 15.5, rtl: true, marker: true },
                { tag: "wide", extra: 200, rtl: false, marker: false },
                { tag: "wide, right to left", extra: 200, rtl: true, marker: false },
            ]
        }
        function test_thresholds(data) {
            UiStyle.right_to_left = data.rtl
            const t = box.label.implicitWidth
            verify(t > 100)
            box.width = t + data.extra
            compare(box.overflowing, data.marker)
            compare(box.marker.visible, data.marker)
            const room = data.marker ? box.width - 28 : box.width - 16
            compare(box.viewport_width, room)
            compare(box.label.x, Math.min(room - t, 0))
            compare(box.label.parent.x, data.marker ? 20 : 8)
            compare([box.marker.x, box.marker.height, box.marker.text], [8, box.height, "\u2026"])
            verify(box.marker.x + box.marker.width <= 20, "the marker fits its band: " + box.marker.width)
        }

        // Unframed, a path that fits stands at the reading start; one that
        // does not keeps its end in view and its "…" on the left, as framed.
        function test_unframed_reading_start_data() {
            return [
                { tag: "fits", extra: 40, rtl: false },
                { tag: "fits, right to left", extra: 40, rtl: true },
                { tag: "a pixel short", extra: 15, rtl: false },
                { tag: "a pixel short, right to left", extra: 15, rtl: true },
            ]
        }
        function test_unframed_reading_start(data) {
            UiStyle.right_to_left = data.rtl
            box.framed = false
            const t = box.label.implicitWidth
            box.width = t + data.extra
            const room = box.overflowing ? box.width - 28 : box.width - 16
            compare(box.viewport_width, room)
            compare(box.label.x, data.rtl ? room - t : Math.min(room - t, 0))
            compare(box.marker.visible, box.overflowing)
        }

        function test_an_empty_path_has_no_marker() {
            box.path = ""
            for (const w of [16, 17, 300]) {
                box.width = w
                verify(!box.marker.visible, "at " + w)
            }
        }

        function test_height_is_the_text_and_8() {
            const b = createTemporaryObject(box_kind, root, { width: 300, path: "/home/ana/archive.zip" })
            const one = b.label.implicitHeight
            verify(one > 0)
            compare(b.text_height, one)
            compare(b.implicitHeight, one + 8)
            b.label.font.pixelSize = 30
            verify(b.label.implicitHeight > one)
            compare(b.implicitHeight, b.label.implicitHeight + 8)
            // A longer path that overflows keeps to one line.
            const big = b.implicitHeight
            b.path = "/home/ana/" + "a very long folder name/".repeat(10) + "archive.zip"
            verify(b.overflowing)
            compare(b.implicitHeight, big)
        }

        // Background and border by pixel on the window background; the path
        // and the marker by their colours (their glyphs cover no whole pixel).
        function test_colours_data() {
            return [
                { tag: "dark", scheme: 1, window: [28, 28, 28], fill: [255, 255, 255, 15],
                  border: [255, 255, 255, 31], text: [255, 255, 255, 255], marker: [255, 255, 255, 166] },
                { tag: "light", scheme: 2, window: [250, 250, 250], fill: [255, 255, 255, 255],
                  border: [0, 0, 0, 36], text: [0, 0, 0, 230], marker: [0, 0, 0, 160] },
            ]
        }
        function test_colours(data) {
            UiStyle.color_scheme = data.scheme
            const over = (s, b) => [0, 1, 2].map(i => s[i] * s[3] / 255 + b[i] * (1 - s[3] / 255))
            const close = (p, rgb) => [p.r, p.g, p.b].every((v, i) => Math.abs(v * 255 - rgb[i]) < 2)
            const shot = grabImage(backdrop)
            const fill = over(data.fill, data.window)
            const mid = shown.y + shown.height / 2
            for (const p of [[shown.x + 100, shown.y], [shown.x, mid], [shown.x + 199, mid],
                             [shown.x + 100, shown.y + shown.height - 1]])
                verify(close(shot.pixel(p[0], p[1]), over(data.border, data.window)), "border at " + p + ": "
                       + shot.pixel(p[0], p[1]))
            verify(close(shot.pixel(shown.x + 4, mid), fill), "inside: " + shot.pixel(shown.x + 4, mid))
            verify(close(shot.pixel(shown.x + 190, mid), fill), "after the path: " + shot.pixel(shown.x + 190, mid))
            verify(close(shot.pixel(shown.x + 100, shown.y - 2), data.window), "outside")
            verify(near(shown.color, ...data.fill) && near(shown.border.color, ...data.border))
            verify(near(shown.label.color, ...data.text), "path: " + shown.label.color)
            verify(near(shown.marker.color, ...data.marker), "marker: " + shown.marker.color)
        }

        // Unframed: the page's ground where the frame and the fill were; the path in the text's colour.
        function test_unframed_colours_data() { return test_colours_data() }
        function test_unframed_colours(data) {
            UiStyle.color_scheme = data.scheme
            const close = (p, rgb) => [p.r, p.g, p.b].every((v, i) => Math.abs(v * 255 - rgb[i]) < 2)
            const shot = grabImage(label_backdrop)
            const b = label_box
            const mid = b.y + b.height / 2
            for (const p of [[b.x + 100, b.y], [b.x, mid], [b.x + 199, mid], [b.x + 100, b.y + b.height - 1],
                             [b.x + 4, mid], [b.x + 190, mid]])
                verify(close(shot.pixel(p[0], p[1]), data.window), "at " + p + ": " + shot.pixel(p[0], p[1]))
            verify(near(b.label.color, ...data.text), "path: " + b.label.color)
        }
    }
}
