import QtQuick
import Kestrune.Windows

// The progress block of a run: the bar, then the amount done at the reading
// start and the rate at the reading end on one line, then, while the record
// has it, how much of the archive is left. `status` is the run's status
// lines record under its own field names.
Item {
    id: block
    property statusRecord status
    readonly property alias bar: bar
    readonly property alias row: row
    readonly property alias amount: amount
    readonly property alias rate: rate
    readonly property alias detail: detail


    implicitWidth: Math.max(amount.implicitWidth + 12 + rate.implicitWidth, detail.visible ? detail.implicitWidth : 0)
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: block.width
        spacing: 8

        MeterBar {
            id: bar
            width: parent.width
            height: 6
            fraction: block.status.fraction
        }
        Item {
            id: row
            width: parent.width
            height: Math.max(amount.implicitHeight, rate.implicitHeight)

            // Only the amount gives way when the line is short: it ends in "…".
            Text {
                id: amount
                x: UiStyle.right_to_left ? rate.width + 12 : 0
                width: Math.max(0, row.width - rate.width - 12)
                height: row.height
                text: block.status.bytes_text
                color: UiStyle.foreground
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: rate
                x: UiStyle.right_to_left ? 0 : row.width - width
                width: implicitWidth
                height: row.height
                text: block.status.rate_text
                color: UiStyle.secondary_text
                wrapMode: Text.NoWrap
                horizontalAlignment: UiStyle.value_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Text {
            id: detail
            visible: text !== ""
            width: parent.width
            text: block.status.archive_left_text
            color: UiStyle.secondary_text
            font.pixelSize: UiStyle.small_font_size
            wrapMode: Text.NoWrap
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
