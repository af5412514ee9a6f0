import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Fixtures

// Hosts may mirror their layouts in right-to-left languages; the components'
// texts keep the side UiStyle gives them whether the host mirrors or not.
Item {
    id: host
    width: 400
    height: 400
    LayoutMirroring.childrenInherit: true

    DiskVerdictLine { id: verdict; width: 300; insufficient_text: test_language.texts().more_space_required }
    TwoPartSentence { id: block; y: 60; width: 300; status: Fixture.status({ message: "Done", failure_detail: "Disk full" }) }
    TabButton { id: tab; y: 160; width: 176; text: "General" }
    BusyLine { id: busy; y: 200; text: "Reading the archive" }

    TestCase {
        name: "MirroredHost"

        function cleanup() {
            UiStyle.right_to_left = false
            host.LayoutMirroring.enabled = false
        }

        function test_text_sides_data() {
            const cases = []
            for (const rtl of [false, true])
                for (const mirrored of [false, true])
                    cases.push({ tag: (rtl ? "right to left" : "left to right") + (mirrored ? ", host mirrored" : ""),
                                 rtl: rtl, mirrored: mirrored, side: rtl ? Text.AlignRight : Text.AlignLeft })
            return cases
        }
        function test_text_sides(data) {
            UiStyle.right_to_left = data.rtl
            host.LayoutMirroring.enabled = data.mirrored
            const texts = { verdict: verdict, sentence: block.sentence, line: block.failure,
                            title: tab.title, busy: busy.label }
            for (const name in texts)
                compare(texts[name].effectiveHorizontalAlignment, data.side, name)
        }

        function test_positions_follow_the_style_only_data() {
            return [{ tag: "host not mirrored", mirrored: false }, { tag: "host mirrored", mirrored: true }]
        }
        function test_positions_follow_the_style_only(data) {
            UiStyle.right_to_left = true
            host.LayoutMirroring.enabled = data.mirrored
            tab.selected = true
            compare(tab.bar.x, 173)
            verify(busy.spinner.x > busy.label.x, "spinner " + busy.spinner.x + ", text " + busy.label.x)
            tab.selected = false
        }
    }
}
