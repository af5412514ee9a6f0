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

    ComboBox {
        id: box
        x: UiStyle.right_to_left ? row.width - width : 0
        width: Math.max(260, Math.min(row.width, implicitWidth))
        height: row.height
        currentIndex: row.stored
        // A new list (the texts of another language) resets the box to its
        // first entry behind the binding's back: bind it again to the stored value.
        onModelChanged: currentIndex = Qt.binding(() => row.stored)
        // The list opens with the current entry over the box, so that the
        // pointer that opened it rests on that entry and highlights it.
        popup.y: count > 0 ? -currentIndex * (popup.contentItem.implicitHeight / count) : 0
        // The list opens in a popup outside the page: its entries mirror on their own.
        delegate: MenuItem {
            required property int index
            required property string modelData
            width: ListView.view.width
            text: modelData
            font.weight: box.currentIndex === index ? Font.DemiBold : Font.Normal
            highlighted: box.highlightedIndex === index
            hoverEnabled: box.hoverEnabled
            LayoutMirroring.enabled: UiStyle.right_to_left
        }
        Accessible.name: row.label
        onActivated: (index) => row.chosen(index)
    }
}
