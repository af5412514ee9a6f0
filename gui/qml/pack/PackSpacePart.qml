import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// The pack view's "Disk space" column, 260 px wide: under its heading the
// spinner while the folder is read, then the plan of the mode that applies:
// the verdict, four amounts (the required amount of that mode bold, red
// when it does not fit), the meter and, while the folder is kept but only
// removing its files fits, a note saying so. After an interrupted pack the
// removal applies whatever the box says: continuing always removes.
Item {
    id: part
    property packRecord display
    property bool chosen_remove: false
    // The view's text lookup: key → text, and key + arguments → filled text.
    property var text_of: (key) => key
    property var fill: (key, args) => key

    readonly property bool pack_interrupted: display.pack_interrupted
    readonly property bool remove_files: chosen_remove || pack_interrupted
    readonly property planRecord plan: remove_files ? display.remove_plan : display.keep_plan
    readonly property bool fits: plan.fits
    readonly property int pack_state: display.state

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
            visible: part.pack_state !== PackState.Reading && part.display.plan_error === ""
                     && !part.display.put_back_interrupted
            width: parent.width
            spacing: 6

            DiskVerdictLine {
                id: verdict
                width: parent.width
                plan: part.plan
                sufficient_text: part.text_of("sufficient_disk_space")
                insufficient_text: part.text_of("more_space_required")
                reserve_only_text: part.text_of("shortfall_is_reserve")
                pair_text: part.text_of("pair")
            }
            PackAmountRow {
                id: available_row
                width: parent.width
                label: part.text_of("amount_available")
                amount: part.display.available_text
            }
            PackAmountRow {
                id: kept_row
                visible: !part.pack_interrupted
                width: parent.width
                label: part.text_of("required_files_kept")
                amount: part.display.required_kept_text
                emphasized: !part.remove_files
                critical: !part.remove_files && !part.fits
            }
            PackAmountRow {
                id: removed_row
                width: parent.width
                label: part.text_of("required_files_removed")
                amount: part.display.required_removed_text
                emphasized: part.remove_files
                critical: part.remove_files && !part.fits
            }
            PackAmountRow {
                id: reserved_row
                width: parent.width
                label: part.text_of("amount_reserved")
                amount: part.display.reserved_text
            }
            MeterBar {
                id: bar
                width: parent.width
                height: 6
                fraction: part.plan.fill
                warning: !part.fits
            }
            Text {
                id: note
                visible: !part.remove_files && !part.display.keep_plan.fits && part.display.remove_plan.fits
                width: parent.width
                text: part.fill("removing_requires_only", [part.display.required_removed_text])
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
