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
    // The list opens with the current entry over the box, where the pointer
    // that opened it rests, and highlighted: Return then keeps the choice.
    popup.y: count > 0 ? -Math.max(currentIndex, 0) * (popup.contentItem.implicitHeight / count) : 0
    // A list that cannot open there (an entry low in it, the box near the
    // window's top) is moved inside the window, and another entry comes under
    // the still pointer: hover highlights an entry only once the pointer has
    // moved since the list opened, so Return still keeps the current one.
    property bool pointer_moved: false
    property point pointer_at: Qt.point(-1, -1)
    function pointer_seen(at) {
        if (pointer_moved) return
        if (pointer_at.x < 0) pointer_at = at
        else if (Math.abs(at.x - pointer_at.x) + Math.abs(at.y - pointer_at.y) > 2) pointer_moved = true
    }
    Connections {
        target: box.popup
        function onAboutToShow() {
            box.pointer_moved = false
            box.pointer_at = Qt.point(-1, -1)
        }
    }
    // The list opens in a popup outside the page: its entries mirror on their own.
    delegate: MenuItem {
        required property int index
        required property string modelData
        width: ListView.view.width
        text: modelData
        font.weight: box.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: box.highlightedIndex === index
        hoverEnabled: box.hoverEnabled && box.pointer_moved
        LayoutMirroring.enabled: UiStyle.right_to_left
        HoverHandler { onPointChanged: box.pointer_seen(point.scenePosition) }
    }
}
