import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The Extraction page: removing the archive, verifying first, the reserved
// space, the default destination (with its folder row while it is a folder)
// and what happens to files that already exist.
Column {
    id: page
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property string remove_archive_note: ui.remove_archive ? texts.note_archive_removed
                                                                      : texts.note_archive_kept
    readonly property string verify_note: texts.verify_note
    readonly property string reserve_title: texts.reserved_space
    readonly property string reserve_note: texts.reserve_note
    readonly property string destination_title: texts.default_destination
    readonly property string destination_note: ui.destination_index === 1 ? texts.destination_folder_note
                                                                            : texts.destination_next_note
    readonly property string existing_files_title: texts.existing_files_title
    readonly property string existing_files_note: [texts.existing_ask_note, texts.existing_replace_note,
        texts.existing_skip_note, texts.existing_keep_both_note][ui.existing_files_index] || texts.existing_ask_note
    readonly property alias remove_archive_row: remove_archive_row
    readonly property alias verify_row: verify_row
    readonly property alias reserve_field: reserve_field
    readonly property alias unit_text: unit_text
    readonly property alias field_row: field_row
    readonly property alias destination_row: destination_row
    readonly property alias existing_files_row: existing_files_row
    readonly property alias folder_row: folder_row
    readonly property alias folder_box: folder_box
    readonly property alias browse_button: browse_button

    spacing: 20

    Column {
        width: page.width
        spacing: 6
        SwitchRow {
            id: remove_archive_row
            width: parent.width
            text: page.texts.remove_archive_label
            stored: page.ui.remove_archive
            onStore: (value) => page.ui.remove_archive = value
            onToggled: page.ui.remove_archive_toggled()
        }
        NoteLine { objectName: "remove_archive_note"; text: page.remove_archive_note }
    }
    Column {
        width: page.width
        spacing: 6
        SwitchRow {
            id: verify_row
            width: parent.width
            text: page.texts.verify_label
            stored: page.ui.verify_first
            onStore: (value) => page.ui.verify_first = value
            onToggled: page.ui.verify_first_toggled()
        }
        NoteLine { text: page.verify_note }
    }
    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.reserve_title }
        FlexLine {
            id: field_row
            width: parent.width
            wrap: true
            gap: 8
            reversed: UiStyle.right_to_left
            TextField {
                id: reserve_field
                text: page.ui.reserve_text
                horizontalAlignment: TextInput.AlignRight
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                FlexLine.preferred_width: 90
                FlexLine.minimum_width: 90
                FlexLine.maximum_width: 90
                FlexLine.minimum_height: Math.max(32, implicitHeight)
                Accessible.name: page.texts.reserved_space
                // The text stays as typed; only the validity comes back.
                onTextEdited: {
                    page.ui.reserve_text = text
                    page.ui.reserve_edited(text)
                }
            }
            Text {
                id: unit_text
                text: page.ui.reserve_valid ? page.ui.gb_text : page.texts.reserve_hint
                color: page.ui.reserve_valid ? UiStyle.foreground : UiStyle.critical
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                FlexLine.minimum_width: 0
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        NoteLine { text: page.reserve_note }
    }
    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.destination_title }
        ComboRow {
            id: destination_row
            width: parent.width
            model: [page.texts.next_to_archive, page.texts.always_in_folder]
            label: page.texts.default_destination
            stored: page.ui.destination_index
            onChosen: (index) => {
                page.ui.destination_index = index
                page.ui.destination_chosen(index)
            }
        }
        FlexLine {
            id: folder_row
            width: parent.width
            visible: page.ui.destination_index === 1
            gap: 8
            reversed: UiStyle.right_to_left
            FolderBox {
                id: folder_box
                text: page.ui.destination_folder !== "" ? page.ui.destination_folder : page.texts.no_folder_chosen
                label: page.texts.default_destination
                FlexLine.preferred_width: 0
                FlexLine.minimum_width: 120
                FlexLine.grow: 1
            }
            Button {
                id: browse_button
                Accessible.name: text
                text: page.texts.browse
                FlexLine.minimum_width: 32
                FlexLine.minimum_height: 32
                onClicked: page.ui.browse_destination()
            }
        }
        NoteLine { objectName: "destination_note"; text: page.destination_note }
    }
    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.existing_files_title }
        ComboRow {
            id: existing_files_row
            width: parent.width
            model: [page.texts.existing_ask, page.texts.existing_replace, page.texts.existing_skip,
                    page.texts.existing_keep_both]
            label: page.texts.existing_files_title
            stored: page.ui.existing_files_index
            onChosen: (index) => {
                page.ui.existing_files_index = index
                page.ui.existing_files_chosen(index)
            }
        }
        NoteLine { objectName: "existing_files_note"; text: page.existing_files_note }
    }
}
