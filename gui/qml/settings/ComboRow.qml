import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// A choice of a settings page: one combo box, at least 260 px wide, at the
// reading start of a row as wide as the page. Its index follows the `host`
// property named `setting` both ways; a pick writes it there, then raises
// `chosen` with it.
Item {
    id: row
    property alias model: box.model
    property string label: ""
    property QtObject host: null
    property string setting: ""
    signal chosen(int index)
    readonly property alias box: box
    readonly property int stored: host ? host[setting] : -1

    implicitWidth: Math.max(260, box.implicitWidth)
    implicitHeight: Math.max(32, box.implicitHeight)

    ComboBox {
        id: box
        x: UiStyle.right_to_left ? row.width - width : 0
        width: Math.max(260, Math.min(row.width, implicitWidth))
        height: row.height
        currentIndex: row.stored
        // A new list (the texts of another language) resets the box to its
        // first entry behind the binding's back: bind it again to the stored value.
        onModelChanged: currentIndex = Qt.binding(() => row.stored)
        Accessible.name: row.label
        onActivated: (index) => {
            row.host[row.setting] = index
            row.chosen(index)
        }
    }
}
