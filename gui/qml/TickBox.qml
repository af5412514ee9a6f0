import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// The program's one check box: the toolkit's, with an edge that stands out
// from the page (at least 3:1 in both appearances). The toolkit darkens the
// window's colour for it, which is all but invisible on the dark page.
CheckBox {
    id: box
    Binding {
        target: box.indicator
        property: "border.color"
        value: box.visualFocus ? UiStyle.accent : UiStyle.control_edge
    }
}
