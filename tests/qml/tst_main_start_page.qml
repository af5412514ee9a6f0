import QtQuick
import QtTest
import Kestrune.Ui
import QtQuick.Layouts
import "fixtures"

// The start page: its two looks, its buttons, the settings button's corner
// and the context-menu check box.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: open_spy; target: h.ui; signalName: "open_archive" }
    SignalSpy { id: pack_spy; target: h.ui; signalName: "pack_folder" }
    SignalSpy { id: toggled; target: h.ui; signalName: "context_menu_toggled" }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }

    TestCase {
        name: "StartPage"
        when: windowShown
        function init() {
            h.reset()
            open_spy.clear()
            pack_spy.clear()
            toggled.clear()
        }
        function page() { return h.view.start_page }

        function test_settings_button_corner_data() {
            return [
                { tag: "left to right", rtl: false, applied: true, width: 980, x: 936, y: 15 },
                { tag: "left to right, narrow", rtl: false, applied: true, width: 700, x: 656, y: 15 },
                { tag: "right to left", rtl: true, applied: true, width: 980, x: 12, y: 15 },
                { tag: "before a language is applied", rtl: false, applied: false, width: 980, x: 936, y: 14 },
            ]
        }
        function test_settings_button_corner(data) {
            h.width = data.width
            UiStyle.right_to_left = data.rtl
            UiStyle.language_applied = data.applied
            compare(page().settings_button.x, data.x)
            compare(page().settings_button.y, data.y)
            compare(page().settings_button.width, 32)
            compare(page().separator !== null, data.applied, "the top line comes with the language")
        }

        function test_open_archive_stands_right_in_right_to_left() {
            const open = page().open_button
            const pack = page().pack_button
            verify(open.mapToItem(page(), 0, 0).x < pack.mapToItem(page(), 0, 0).x)
            UiStyle.right_to_left = true
            verify(open.mapToItem(page(), 0, 0).x > pack.mapToItem(page(), 0, 0).x)
            mouseClick(open)
            mouseClick(pack)
            compare(open_spy.count, 1)
            compare(pack_spy.count, 1)
        }

        function test_hover_look_data() {
            return [
                { tag: "idle", hover: false, title: "Drop an archive here" },
                { tag: "an archive hovers", hover: true, title: "Drop the archive to open it" },
            ]
        }
        function test_hover_look(data) {
            UiStyle.color_scheme = 2
            h.ui.drop_hover = data.hover
            compare(page().title.text, data.title)
            if (data.hover) {
                verify(near(page().icon.stroke, 0, 95, 184, 255), "icon " + page().icon.stroke)
                tryVerify(() => near(page().frame.color, 0, 95, 184, 15), 1000, "frame " + page().frame.color)
                tryVerify(() => near(page().frame.border.color, 0, 95, 184, 255))
            } else {
                verify(near(page().icon.stroke, 0, 0, 0, 102), "icon " + page().icon.stroke)
                compare(page().frame.color.a, 0)
                compare(page().frame.border.color.a, 0)
            }
        }

        function test_texts_come_from_the_window() {
            compare(page().sentence.text,
                    "Kestrune deletes the archive as it extracts, so you only need space for the files.")
            compare(page().formats.text, h.ui.formats_line)
            h.ui.rar_supported = false
            verify(page().formats.text.indexOf("RAR") < 0)
            verify(page().sentence.width <= 520)
            compare(page().formats.font.pixelSize, 12)
            UiStyle.small_font_bonus = 1
            compare(page().formats.font.pixelSize, 13)
        }

        function test_check_box_writes_the_state_before_the_callback() {
            const box = page().context_menu_box.box
            let seen = null
            const record = () => { seen = h.ui.context_menu_installed }
            h.ui.context_menu_toggled.connect(record)
            h.ui.context_menu_installed = true
            compare(box.checked, true)
            compare(toggled.count, 0, "the controller's change raises nothing")
            mouseClick(box)
            compare(toggled.count, 1)
            compare(seen, false)
            compare(box.checked, false)
            h.ui.context_menu_installed = true
            compare(box.checked, true, "the box follows the controller after a toggle")
            h.ui.context_menu_toggled.disconnect(record)
            compare(box.text, "Show in the file manager's context menu")
            h.ui.context_menu_option = false
            compare(page().context_menu_box, null)
        }

        // Whether each row's text fits its row: nothing is cut off or overflows.
        function clipped() {
            const p = page()
            const row = p.width - 80
            const group = p.open_button.parent
            return p.title.implicitWidth > row + 0.01 || group.width > row + 0.01
                || p.open_button.width < p.open_button.implicitWidth - 0.01
                || p.pack_button.width < p.pack_button.implicitWidth - 0.01
                || p.sentence.contentWidth > p.sentence.width + 0.01 || p.formats.contentWidth > p.formats.width + 0.01
        }
        function test_reported_size_data() {
            return [ { tag: "left to right", rtl: false, bonus: 0 }, { tag: "right to left, Hindi's bonus", rtl: true, bonus: 1 } ]
        }
        function test_reported_size(data) {
            UiStyle.right_to_left = data.rtl
            UiStyle.small_font_bonus = data.bonus
            const p = page()
            const minimum = p.Layout.minimumWidth
            verify(minimum > 80 && minimum <= p.Layout.preferredWidth, "minimum " + minimum)
            h.width = minimum
            verify(!clipped(), "clipped at the reported minimum " + minimum)
            h.width = minimum - 1
            verify(clipped(), "the minimum " + minimum + " is more than the page needs")
            h.width = p.Layout.preferredWidth
            compare(p.stack_height, p.Layout.minimumHeight)
            compare(p.Layout.preferredHeight, p.Layout.minimumHeight)
            verify(!clipped())
        }
        function test_the_window_follows_the_page() {
            verify(h.view.minimum_width > 0)
            compare(h.view.minimum_width, page().Layout.minimumWidth)
            h.ui.view_state = 1
            compare(h.view.minimum_width, 0, "the opening notice asks for nothing")
        }

        function test_strip_sits_20_above_the_bottom() {
            const strip = page().context_menu_box
            compare(strip.y + strip.height, page().height - 20)
            compare(strip.box.x, (page().width - strip.box.width) / 2)
        }
    }
}
