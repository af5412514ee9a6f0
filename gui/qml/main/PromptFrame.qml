import QtQuick
import Kestrune.Ui

// The modal frame the main view's prompts share: a layer over the whole
// view that fades in, a dimmed backdrop that takes every press and click,
// and a key scope holding the shadowed card, centred and at most
// `card_width_limit` wide. Its content is the card's column. A prompt never
// closes itself: it raises its answer and the controller removes it.
Item {
    id: frame
    property int card_width_limit: 380
    property alias column_spacing: column.spacing
    // Between the card's edges and its column.
    property int card_padding: UiStyle.page_margin
    property bool shown: false
    default property alias content: column.data
    readonly property alias card: card
    readonly property alias key_scope: scope
    readonly property alias backdrop: backdrop
    // Escape, where nothing inside took it.
    signal escape_pressed()
    // Any other key nothing inside took; a handler that takes it sets event.accepted.
    signal key_pressed(var event)

    anchors.fill: parent
    opacity: shown ? 1 : 0
    Behavior on opacity {
        NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }

    // Fades in, once, when the prompt has just been built.
    function show() {
        if (Math.abs(opacity) < 0.000001) shown = true
    }

    Rectangle {
        id: backdrop
        anchors.fill: parent
        color: UiStyle.scrim
    }
    // Takes the pointer so nothing under the prompt can be reached; a click does nothing.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }
    FocusScope {
        id: scope
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: (event) => {
            event.accepted = true
            frame.escape_pressed()
        }
        Keys.onPressed: (event) => frame.key_pressed(event)

        CardShadow {
            x: card.x
            y: card.y
            width: card.width
            height: card.height
            offset_y: 8
            blur: 24
        }
        Rectangle {
            id: card
            width: Math.min(frame.width - 32, frame.card_width_limit)
            height: column.implicitHeight + 2 * frame.card_padding
            x: (frame.width - width) / 2
            y: (frame.height - height) / 2
            color: UiStyle.background
            border.width: 1
            border.color: UiStyle.separator
            radius: UiStyle.card_radius

            Column {
                id: column
                x: frame.card_padding
                y: frame.card_padding
                width: card.width - 2 * frame.card_padding
                spacing: 10
            }
        }
    }
}
