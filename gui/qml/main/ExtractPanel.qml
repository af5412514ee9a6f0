import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The archive page's lower part while no run is shown: a note on a partly or
// wholly extracted archive, the destination, the reserved space, the two
// choices, and a bottom row of a notice and the action buttons. It stores
// nothing: every value is ui's, every action one of ui's signals, and a
// section that comes back is rebuilt from ui. `list` is the page's entries
// list, whose current row "Open from archive…" opens.
Item {
    id: panel
    required property MainWindowInterface ui
    property EntriesList list: null
    readonly property var texts: ui.texts
    readonly property int state_code: ui.archive_state
    readonly property bool plan_known: ui.plan_display.known
    readonly property bool plan_fits: ui.plan_display.fits
    // A filter on an untouched archive: the primary button works on the selection.
    readonly property bool selection_mode: state_code === ArchiveState.New && ui.filter_active
    readonly property bool current_row_viewable: list !== null && list.current_row_openable()

    // Another user's stopped run: nothing here resumes it or restores the archive.
    readonly property bool others_run: state_code === ArchiveState.PartlyExtracted && ui.others_run
    readonly property string primary_text: selection_mode ? texts.extract_selected
        : state_code === ArchiveState.New && ui.selected_count > 0 ? texts.extract_all
        : state_code === ArchiveState.New ? texts.extract
        : state_code === ArchiveState.PartlyExtracted ? texts.resume_extraction
        : texts.finish
    readonly property bool primary_enabled: ui.preparing_copy ? false
        : selection_mode ? ui.selected_count > 0 && ui.reserve_valid && plan_known
        : state_code === ArchiveState.AllExtracted ? true
        : plan_known && plan_fits && !ui.plan_display.refused && ui.reserve_valid
    readonly property string notice_text: ui.preparing_copy ? texts.preparing_copy
        : state_code === ArchiveState.New && ui.selected_count > 0 ? ui.selection_note : ""

    readonly property alias column: column
    readonly property alias status_note: status_note_area.item
    readonly property alias destination_row: destination_area.item
    readonly property alias reserve_row: reserve_area.item
    readonly property alias options: options_area.item
    readonly property alias bottom_row: bottom_row
    readonly property alias notice: notice
    readonly property alias actions: actions
    readonly property alias open_button: open_button
    readonly property alias extract_selected_button: extract_selected_button
    readonly property alias test_button: test_button
    readonly property alias restore_button: restore_button
    readonly property alias primary_button: primary_button

    implicitHeight: column.implicitHeight

    // A one-line label 112 px wide at the start of a row.
    component RowLabel: Text {
        color: UiStyle.foreground
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: UiStyle.label_alignment
        elide: Text.ElideRight
        LayoutMirroring.enabled: false
        FlexLine.minimum_width: 112
        FlexLine.preferred_width: 112
        FlexLine.maximum_width: 112
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A row of the panel: one line, mirrored in right-to-left languages.
    component PanelRow: FlexLine {
        width: column.width
        height: implicitHeight
        reversed: UiStyle.right_to_left
        gap: 8
    }

    Column {
        id: column
        x: UiStyle.page_margin
        width: Math.max(panel.width - 2 * UiStyle.page_margin, 0)
        topPadding: 12
        bottomPadding: UiStyle.page_margin
        spacing: 8

        Loader {
            id: status_note_area
            active: panel.state_code === ArchiveState.PartlyExtracted || panel.state_code === ArchiveState.AllExtracted
            visible: active
            width: column.width
            sourceComponent: Text {
                width: column.width
                text: {
                    const texts = panel.texts  // the language: filled() reads the tables
                    return panel.others_run
                        ? panel.ui.filled("others_extraction_to", [panel.ui.destination_path]) + " "
                          + texts.progress_saved_other_user
                        : panel.state_code === ArchiveState.PartlyExtracted
                        ? panel.ui.filled(panel.ui.nothing_extracted ? "nothing_extracted_yet_to" : "partially_extracted_to",
                                          [panel.ui.destination_path])
                          + (panel.ui.archive_kept ? texts.archive_is_kept : "")
                        : panel.ui.filled("all_extracted_to", [panel.ui.destination_path])
                          + (panel.ui.finished_past_damage ? texts.finished_past_damaged : "")
                }
                wrapMode: Text.Wrap
                font.weight: 600
                color: UiStyle.foreground
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Loader {
            id: destination_area
            active: panel.state_code === ArchiveState.New
            visible: active
            width: column.width
            sourceComponent: PanelRow {
                readonly property alias label: label
                readonly property alias path_box: path_box
                readonly property alias browse: browse
                RowLabel { id: label; text: panel.texts.extract_to }
                PathBox {
                    id: path_box
                    path: panel.ui.destination_path
                    framed: false
                    Accessible.name: panel.texts.extract_to
                    FlexLine.minimum_width: 120
                    FlexLine.preferred_width: 0
                    FlexLine.grow: 1
                    FlexLine.minimum_height: text_height + 8
                }
                Button {
                    id: browse
                    text: panel.texts.browse
                    onClicked: panel.ui.browse_destination()
                }
            }
        }
        Loader {
            id: reserve_area
            active: panel.state_code === ArchiveState.New
                    || (panel.state_code === ArchiveState.PartlyExtracted && !panel.others_run)
            visible: active
            width: column.width
            sourceComponent: PanelRow {
                readonly property alias label: label
                readonly property alias field: field
                readonly property alias hint: hint
                RowLabel { id: label; text: panel.texts.reserved_space }
                TextField {
                    id: field
                    text: panel.ui.reserve_text
                    horizontalAlignment: TextInput.AlignRight
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    Accessible.name: panel.texts.reserved_space
                    FlexLine.minimum_width: 72
                    FlexLine.preferred_width: 72
                    FlexLine.maximum_width: 72
                    onTextEdited: {
                        panel.ui.reserve_text = text
                        panel.ui.reserve_text_edited(text)
                    }
                }
                Text {
                    id: hint
                    text: panel.ui.reserve_valid ? panel.ui.size_unit : panel.texts.reserve_invalid
                    color: panel.ui.reserve_valid ? UiStyle.foreground : UiStyle.critical
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: UiStyle.label_alignment
                    LayoutMirroring.enabled: false
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { FlexLine.minimum_width: 0; FlexLine.preferred_width: 0; FlexLine.grow: 1 }
            }
        }
        Loader {
            id: options_area
            active: panel.state_code === ArchiveState.New
            visible: active
            width: column.width
            sourceComponent: Item {
                id: options
                readonly property alias choices: choices
                readonly property alias explanation: explanation
                readonly property alias verify: verify
                readonly property alias remove: remove_area.item
                width: column.width
                implicitHeight: choices.implicitHeight
                // The indent cell's 112 px and the gap; the choices take the rest.
                Column {
                    id: choices
                    x: UiStyle.right_to_left ? 0 : 120
                    width: Math.max(options.width - 120, 0)
                    spacing: 6
                    Loader {
                        id: remove_area
                        active: !panel.ui.must_keep_archive
                        visible: active
                        x: UiStyle.right_to_left ? choices.width - width : 0
                        // A selection keeps the archive: the box does not apply, and the person's choice waits.
                        sourceComponent: TickBox {
                            text: panel.texts.remove_archive_during
                            checked: panel.ui.remove_archive && !panel.selection_mode
                            enabled: !panel.selection_mode
                            LayoutMirroring.enabled: UiStyle.right_to_left
                            onToggled: {
                                panel.ui.remove_archive = checked
                                panel.ui.remove_archive_toggled()
                            }
                        }
                    }
                    Text {
                        id: explanation
                        // Under the check box's label, which starts 28 px in.
                        readonly property real indent: panel.ui.must_keep_archive ? 0 : 28
                        x: UiStyle.right_to_left ? 0 : indent
                        width: Math.max(choices.width - indent, 0)
                        text: panel.selection_mode ? panel.texts.explain_selection_kept
                            : panel.ui.remove_archive && !panel.ui.must_keep_archive
                            ? panel.texts.explain_removal : panel.texts.explain_keeping
                        wrapMode: Text.Wrap
                        font.pixelSize: UiStyle.small_font_size
                        color: UiStyle.secondary_text
                        horizontalAlignment: UiStyle.label_alignment
                        LayoutMirroring.enabled: false
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    TickBox {
                        id: verify
                        x: UiStyle.right_to_left ? choices.width - width : 0
                        text: panel.texts.verify_first
                        checked: panel.ui.verify_before_extracting
                        LayoutMirroring.enabled: UiStyle.right_to_left
                        onToggled: {
                            panel.ui.verify_before_extracting = checked
                            panel.ui.verify_toggled()
                        }
                    }
                }
            }
        }
        // The notice takes what the buttons leave; the two swap sides in
        // right-to-left languages.
        Item {
            id: bottom_row
            width: column.width
            height: Math.max(notice.implicitHeight, actions.height)

            Text {
                id: notice
                x: UiStyle.right_to_left ? actions.width + 12 : 0
                y: (bottom_row.height - height) / 2
                width: Math.max(bottom_row.width - actions.width - 12, 0)
                text: panel.notice_text
                wrapMode: Text.Wrap
                font.pixelSize: UiStyle.small_font_size
                color: UiStyle.secondary_text
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            FlexLine {
                id: actions
                x: UiStyle.right_to_left ? 0 : bottom_row.width - width
                y: (bottom_row.height - height) / 2
                width: implicitWidth
                height: implicitHeight
                reversed: UiStyle.right_to_left
                gap: 12

                Button {
                    id: open_button
                    visible: panel.current_row_viewable
                    text: panel.texts.open_from_archive
                    onClicked: panel.ui.open_entry(panel.list.current_row)
                }
                Button {
                    id: extract_selected_button
                    visible: panel.state_code === ArchiveState.New && panel.ui.selected_count > 0 && !panel.ui.filter_active
                    enabled: panel.ui.reserve_valid && panel.plan_known && !panel.ui.preparing_copy
                    text: panel.texts.extract_selected
                    onClicked: panel.ui.extract_selected()
                }
                Button {
                    id: test_button
                    visible: panel.state_code === ArchiveState.New
                    enabled: !panel.ui.preparing_copy
                    text: panel.texts.test_archive
                    onClicked: panel.ui.test_archive()
                }
                Button {
                    id: restore_button
                    visible: panel.state_code === ArchiveState.PartlyExtracted && !panel.ui.archive_kept && !panel.others_run
                    text: panel.texts.restore_archive
                    onClicked: panel.ui.restore_archive()
                }
                Button {
                    id: primary_button
                    visible: !panel.others_run
                    highlighted: true
                    text: panel.primary_text
                    enabled: panel.primary_enabled
                    onClicked: panel.selection_mode ? panel.ui.extract_selected() : panel.ui.extract()
                }
            }
        }
    }
}
