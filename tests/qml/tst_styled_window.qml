import QtQuick
import QtQuick.Controls
import QtTest
import Kestrune.Ui
import Kestrune.Windows

// A disabled control of a program window keeps its disabled text colour
// whatever the style does after it was made.
Item {
    id: root
    Component {
        id: window_component
        StyledWindow {
            width: 200
            height: 100
            property alias on: on
            property alias off: off
            Row {
                Button { id: on; text: "On" }
                Button { id: off; text: "Off"; enabled: false }
            }
        }
    }

    // The task window, the one window that is no StyledWindow of its own.
    Component {
        id: task_window_component
        TaskWindow {
            ui: TaskWindowInterface {}
            property alias on: on
            property alias off: off
            Row {
                Button { id: on; text: "On" }
                Button { id: off; text: "Off"; enabled: false }
            }
        }
    }

    Component {
        id: field_window
        StyledWindow {
            width: 200
            height: 100
            property alias field: field
            TextField { id: field; placeholderText: "Password" }
        }
    }

    TestCase {
        name: "StyledWindow"
        function test_disabled_buttons_stay_dimmed_data() {
            const cases = []
            for (const [name, made] of [["program window", window_component], ["task window", task_window_component]]) {
                cases.push({ tag: name + ", light to dark", first: false, made: made })
                cases.push({ tag: name + ", dark to light", first: true, made: made })
            }
            return cases
        }
        // A field's hint, drawn over the field, reads in both schemes.
        function test_a_fields_hint_reads_on_the_field_data() {
            return [{ tag: "scheme 1", scheme: 1 }, { tag: "scheme 2", scheme: 2 }]
        }
        function test_a_fields_hint_reads_on_the_field(data) {
            UiStyle.color_scheme = data.scheme
            const w = createTemporaryObject(field_window, root)
            verify(w)
            const hint = w.field.placeholderTextColor, base = w.field.palette.base
            const light = c => 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b
            const drawn = light(base) * (1 - hint.a) + light(hint) * hint.a
            verify(Math.abs(drawn - light(base)) > 0.3, "hint " + hint + " over " + base)
            UiStyle.color_scheme = 0
        }
        function test_disabled_buttons_stay_dimmed(data) {
            UiStyle.color_scheme = data.first ? 1 : 2
            const w = createTemporaryObject(data.made, root)
            verify(w)
            verify(!Qt.colorEqual(w.off.palette.buttonText, w.on.palette.buttonText), "dimmed when made")
            UiStyle.color_scheme = data.first ? 2 : 1
            verify(!Qt.colorEqual(w.off.palette.buttonText, w.on.palette.buttonText), "dimmed after the style changed")
            compare(w.on.palette.buttonText, UiStyle.foreground)
            UiStyle.color_scheme = 0
        }
    }
}
