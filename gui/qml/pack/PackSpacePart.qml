import QtQuick
import Kestrune.Ui
import "../records.js" as Records

// The pack view's "Disk space" column, 260 px wide: under its heading the
// spinner while the folder is read, then the plan of the mode that applies:
// the verdict, four amounts (the required amount of that mode bold, red
// when it does not fit), the meter and, while the folder is kept but only
// removing its files fits, a note saying so. After an interrupted pack the
// removal applies whatever the box says: continuing always removes.
Item {
    id: part
    property var display: ({})
    property bool chosen_remove: false
    // The view's text lookup: key → text, and key + arguments → filled text.
    property var text_of: (key) => key
    property var fill: (key, args) => key

    readonly property bool pack_interrupted: Records.flag(display, "pack_interrupted")
    readonly property bool remove_files: chosen_remove || pack_interrupted
    readonly property var plan: display ? (remove_files ? display.remove_plan : display.keep_plan) || ({}) : ({})
    readonly property bool fits: Records.flag(plan, "fits")
    readonly property int pack_state: Records.number(display, "state")

    readonly property alias heading: heading
    readonly property alias calculating: calculating
    readonly property alias plan_part: plan_part
    readonly property alias verdict: verdict
    readonly property alias available_row: available_row
    readonly property alias kept_row: kept_row
    readonly property alias removed_row: removed_row
    readonly property alias reserved_row: reserved_row
    readonly property alias bar: bar
    readonly property alias note: note

    width: 260
    implicitHeight: column.implicitHeight + 32

    Column {
        id: column
        x: 16
        y: 16
        width: part.width - 32
        spacing: 6

        Text {
            id: heading
            width: parent.width
            text: part.text_of("disk_space")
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
            visible: part.pack_state === PackState.Reading
            width: parent.width
            text: part.text_of("calculating")
        }
        Column {
            id: plan_part
            visible: part.pack_state !== PackState.Reading && Records.text(part.display, "plan_error") === ""
                     && !Records.flag(part.display, "put_back_interrupted")
            width: parent.width
            spacing: 6

            DiskVerdictLine {
                id: verdict
                width: parent.width
                plan: part.plan
                sufficient_text: part.text_of("sufficient_disk_space")
                insufficient_text: part.text_of("more_space_required")
            }
            PackAmountRow {
                id: available_row
                width: parent.width
                label: part.text_of("amount_available")
                amount: Records.text(part.display, "available_text")
            }
            PackAmountRow {
                id: kept_row
                visible: !part.pack_interrupted
                width: parent.width
                label: part.text_of("required_files_kept")
                amount: Records.text(part.display, "required_kept_text")
                emphasized: !part.remove_files
                critical: !part.remove_files && !part.fits
            }
            PackAmountRow {
                id: removed_row
                width: parent.width
                label: part.text_of("required_files_removed")
                amount: Records.text(part.display, "required_removed_text")
                emphasized: part.remove_files
                critical: part.remove_files && !part.fits
            }
            PackAmountRow {
                id: reserved_row
                width: parent.width
                label: part.text_of("amount_reserved")
                amount: Records.text(part.display, "reserved_text")
            }
            MeterBar {
                id: bar
                width: parent.width
                height: 6
                fraction: Records.number(part.plan, "fill")
                warning: !part.fits
            }
            Text {
                id: note
                visible: !part.remove_files && !Records.flag(part.display ? part.display.keep_plan : null, "fits")
                         && Records.flag(part.display ? part.display.remove_plan : null, "fits")
                width: parent.width
                text: part.fill("removing_requires_only", [Records.text(part.display, "required_removed_text")])
                color: UiStyle.secondary_text
                font.pixelSize: UiStyle.small_font_size
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
