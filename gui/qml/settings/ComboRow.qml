import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// A choice of a settings page: one combo box, at least 260 px wide, at the
// reading start of a row as wide as the page. Its index follows `stored`,
// which the page binds to its setting; a pick raises `chosen` with it, for
// the page to write back.
Item {
    id: row
    property alias model: box.model
    property string label: ""
    property int stored: -1
    signal chosen(int index)
    readonly property alias box: box

    implicitWidth: Math.max(260, box.implicitWidth)
    implicitHeight: Math.max(32, box.implicitHeight)

    ChoiceBox {
        id: box
        x: UiStyle.right_to_left ? row.width - width : 0
        width: Math.max(260, Math.min(row.width, implicitWidth))
        height: row.height
        stored: row.stored
        Accessible.name: row.label
        onActivated: (index) => row.chosen(index)
    }
}
