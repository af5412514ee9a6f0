import QtQuick

// One line of a space legend: the label at the reading start, wrapping; the
// amount at the reading end on one line, at the top. Critical wins over
// muted; strong only sets the weight.
Item {
    id: row
    property string label: ""
    property string amount: ""
    property bool critical: false
    property bool muted: false
    property bool strong: false
    readonly property alias label_item: label_text
    readonly property alias amount_item: amount_text

    implicitWidth: label_text.implicitWidth + 12 + amount_text.implicitWidth
    implicitHeight: Math.max(label_text.height, amount_text.implicitHeight)

    Text {
        id: label_text
        x: UiStyle.right_to_left ? amount_text.width + 12 : 0
        width: Math.max(0, row.width - amount_text.width - 12)
        text: row.label
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        // The side is UiStyle's; a host that mirrors its layout must not flip it back.
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: amount_text
        x: UiStyle.right_to_left ? 0 : row.width - width
        width: implicitWidth
        height: row.height
        text: row.amount
        color: row.critical ? UiStyle.critical : row.muted ? UiStyle.secondary_text : UiStyle.foreground
        font.weight: row.strong ? 600 : 400
        wrapMode: Text.NoWrap
        horizontalAlignment: UiStyle.value_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
