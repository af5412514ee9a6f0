import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// The program's one combo box: every list of choices (a settings page's,
// the file-name encoding of the archive page and of the failure notice).
// Its index follows `stored`, which its host binds to the value shown; a
// pick raises `activated` for the host to write back.
ComboBox {
    id: box
    property int stored: -1

    currentIndex: stored
    // A new list (the texts of another language) resets the box to its
    // first entry behind the binding's back: bind it again to the stored value.
    onModelChanged: currentIndex = Qt.binding(() => box.stored)
    // The list opens with the current entry over the box, so that the
    // pointer that opened it rests on that entry and highlights it: Return
    // then keeps the choice instead of taking the list's first entry.
    popup.y: count > 0 ? -Math.max(currentIndex, 0) * (popup.contentItem.implicitHeight / count) : 0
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
}
