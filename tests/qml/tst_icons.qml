import QtQuick
import QtTest
import Kestrune.Ui

// The icons drawn on the window background: a pixel the stroke covers whole
// shows the stroke colour over the background, a pixel inside or outside the
// outline shows the background alone.
Rectangle {
    id: root
    width: 120
    height: 60
    color: UiStyle.background

    FolderIcon { id: folder; x: 0; y: 0 }
    FileIcon { id: file; x: 60; y: 0 }

    TestCase {
        name: "Icons"
        when: windowShown

        function init() {
            UiStyle.color_scheme = 1
            UiStyle.right_to_left = false
            folder.width = 16
            folder.height = 16
        }

        // The window backgrounds, dark and light, and the strokes (RGBA).
        readonly property var backgrounds: ({ 1: [28, 28, 28], 2: [250, 250, 250] })
        readonly property var strokes: ({
            folder: { 1: [255, 255, 255, 166], 2: [0, 0, 0, 160] },
            file: { 1: [255, 255, 255, 102], 2: [0, 0, 0, 102] },
        })
        // A stroke colour laid over a background, as the renderer blends.
        function over(s, b) {
            const a = s[3] / 255
            return [0, 1, 2].map(i => s[i] * a + b[i] * (1 - a))
        }
        function close(pixel, rgb) {
            return [pixel.r, pixel.g, pixel.b].every((v, i) => Math.abs(v * 255 - rgb[i]) < 3)
        }

        // Each point is in the icon's own pixels; the outlines lie on half
        // pixels of the 16-unit box, so at 16 and 48 px a 1.1 px stroke
        // covers whole pixels.
        function test_pixels_data() {
            return [
                { tag: "folder, left edge", icon: "folder", size: 16, stroke: [1, 8], clear: [[8, 8], [8, 1], [8, 15]] },
                { tag: "folder, top of the tab", icon: "folder", size: 16, stroke: [3, 3], clear: [[3, 1], [10, 3]] },
                { tag: "folder at 48 px", icon: "folder", size: 48, stroke: [4, 24], clear: [[24, 24], [2, 24]] },
                { tag: "file, left edge", icon: "file", size: 16, stroke: [3, 8], clear: [[7, 8], [14, 8], [1, 8]] },
                { tag: "file, fold", icon: "file", size: 16, stroke: [9, 3], clear: [[10, 8], [5, 4]] },
            ]
        }
        function test_pixels(data) {
            const icon = data.icon === "folder" ? folder : file
            icon.width = data.size
            icon.height = data.size
            for (const scheme of [1, 2]) {
                UiStyle.color_scheme = scheme
                const shot = grabImage(root)
                const stroke = shot.pixel(icon.x + data.stroke[0], icon.y + data.stroke[1])
                const expected = over(strokes[data.icon][scheme], backgrounds[scheme])
                verify(close(stroke, expected), "scheme " + scheme + ": " + stroke + " against " + expected)
                for (const p of data.clear) {
                    const pixel = shot.pixel(icon.x + p[0], icon.y + p[1])
                    verify(close(pixel, backgrounds[scheme]),
                           "scheme " + scheme + " at " + p + ": " + pixel)
                }
            }
        }

        function test_right_to_left_draws_the_same() {
            const before = grabImage(root)
            UiStyle.right_to_left = true
            const after = grabImage(root)
            for (const p of [[1, 8], [14, 8], [3, 3], [12, 5]])
                compare(String(after.pixel(p[0], p[1])), String(before.pixel(p[0], p[1])), "at " + p)
        }
    }
}
