import QtQuick
import Kestrune.Windows

// The "Disk space" panel of an archive: under its heading, "Calculating…"
// until the plan is known, then the verdict, five amounts, the meter bar
// and, unless dimmed, the notes that apply. `plan` is the space plan record
// under its own field names; the panel only picks fields and tests flags.
Item {
    id: meter
    property planRecord plan
    property bool dimmed: false
    // The host's texts by key and, where it has one, its own lookup that
    // fills them, as DiskSpaceNotes takes them.
    property var texts: null
    property var filled: null

    readonly property alias heading: heading
    readonly property alias calculating: calculating
    readonly property alias plan_part: plan_part
    readonly property alias verdict: verdict
    readonly property alias rows: rows
    readonly property alias bar: bar
    readonly property alias notes: notes
    readonly property bool ready: plan.known
    // The plan part's width hint: the widest of its cells, the verdict at
    // its one-line width; the bar asks for none.
    readonly property real body_width: {
        let widest = Math.ceil(verdict.implicitWidth)
        for (let i = 0; i < rows.count; ++i) widest = Math.max(widest, rows.itemAt(i) ? rows.itemAt(i).implicitWidth : 0)
        return notes.visible ? Math.max(widest, notes.preferred_width) : widest
    }

    function text_of(key) { return UiStyle.fill(meter.texts, key) }
    // [label key, amount, strong, critical] of each amount row. Without a
    // reason, a plan that does not fit says "Not enough" after extraction.
    readonly property var row_values: {
        const keeps = meter.plan.keeps_archive
        const lacking = meter.plan.reason_text === "" && !meter.plan.fits
        return [
            ["amount_available", meter.plan.available_text, false, false],
            ["required_archive_removed", meter.plan.in_place_text, !keeps, false],
            ["required_archive_kept", meter.plan.standard_text, keeps, false],
            ["amount_reserved", meter.plan.reserve_text, false, false],
            ["available_after_extraction", lacking ? meter.text_of("not_enough") : meter.plan.after_text, false,
             lacking],
        ]
    }

    implicitWidth: Math.max(heading.implicitWidth, ready ? body_width : calculating.implicitWidth) + 32
    implicitHeight: column.implicitHeight + 32

    Column {
        id: column
        x: 16
        y: 16
        width: meter.width - 32
        spacing: 6

        Text {
            id: heading
            width: parent.width
            text: meter.text_of("disk_space")
            color: UiStyle.secondary_text
            font.pixelSize: UiStyle.small_font_size
            font.weight: 600
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        BusyLine {
            id: calculating
            visible: !meter.ready
            width: parent.width
            text: meter.text_of("calculating")
        }
        Column {
            id: plan_part
            visible: meter.ready
            width: parent.width
            spacing: 6
            opacity: meter.dimmed ? 0.5 : 1

            DiskVerdictLine {
                id: verdict
                width: parent.width
                plan: meter.plan
                pending: meter.dimmed
                sufficient_text: meter.text_of("sufficient_disk_space")
                insufficient_text: meter.text_of("more_space_required")
                reserve_only_text: meter.text_of("shortfall_is_reserve")
                pair_text: meter.text_of("pair")
            }
            Repeater {
                id: rows
                model: 5
                AmountRow {
                    required property int index
                    readonly property var values: meter.row_values[index]
                    width: plan_part.width
                    // An amount the plan does not have is no row, not a label over nothing.
                    visible: values[1] !== ""
                    label: meter.text_of(values[0])
                    amount: values[1]
                    strong: values[2]
                    critical: values[3]
                    muted: meter.dimmed
                }
            }
            MeterBar {
                id: bar
                visible: meter.plan.available_text !== ""
                width: parent.width
                height: 6
                fraction: meter.plan.fill
                warning: !meter.plan.fits
            }
            DiskSpaceNotes {
                id: notes
                visible: !meter.dimmed && any_shown
                width: parent.width
                plan: meter.plan
                texts: meter.texts
                filled: meter.filled
            }
        }
    }
}
