import QtQuick
import QtTest
import Kestrune.Ui

// The About window's sides: mirrored in right-to-left languages.
Item {
    id: root
    Component { id: about_kind; AboutWindow { version: "1.4.0"; texts: test_language.texts() } }

    TestCase {
        name: "AboutWindow"
        when: windowShown
        function cleanup() { UiStyle.right_to_left = false }

        function test_sides_data() {
            return [{ tag: "left to right", rtl: false }, { tag: "right to left", rtl: true }]
        }
        function test_sides(data) {
            UiStyle.right_to_left = data.rtl
            const about = createTemporaryObject(about_kind, root)
            about.visible = true
            const content = about.width - 48
            const link = about.link_text, close = about.close_button, text = about.description
            compare(text.width, content - 8)
            compare(text.x, data.rtl ? 8 : 0)
            compare(text.horizontalAlignment, data.rtl ? Text.AlignRight : Text.AlignLeft)
            compare(link.x, data.rtl ? content - link.width : 0)
            compare(close.x, data.rtl ? 0 : content - close.width)
            verify(close.width >= 32 && close.height >= 32)
            compare(about.underline.x, link.x)
            compare(about.underline.width, link.width)
            compare(about.underline.y, link.height)
        }
    }
}
