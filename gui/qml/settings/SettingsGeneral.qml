import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// The General page: language, appearance, what follows an extraction, and
// the two switches of the progress window and the support line.
Column {
    id: page
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property string appearance_note: ui.appearance_index === 0 ? texts.appearance_system_note : ""
    readonly property string after_extracting_note: ui.after_extracting_index === 1 ? texts.after_open_note
                                                                                      : texts.after_nothing_note
    readonly property alias language_row: language_row
    readonly property alias appearance_row: appearance_row
    readonly property alias after_extracting_row: after_extracting_row
    readonly property alias appearance_section: appearance_section
    readonly property alias close_when_done_row: close_when_done_row
    readonly property alias support_line_row: support_line_row

    spacing: 20

    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.texts.language_title }
        ComboRow {
            id: language_row
            width: parent.width
            model: page.ui.language_choices
            label: page.texts.language_title
            stored: page.ui.language_index
            onChosen: (index) => {
                page.ui.language_index = index
                page.ui.language_chosen(index)
            }
        }
    }
    Column {
        id: appearance_section
        width: page.width
        spacing: 6
        TitleLine { text: page.texts.appearance_title }
        ComboRow {
            id: appearance_row
            width: parent.width
            model: [page.texts.appearance_system, page.texts.appearance_light, page.texts.appearance_dark]
            label: page.texts.appearance_title
            stored: page.ui.appearance_index
            onChosen: (index) => {
                page.ui.appearance_index = index
                page.ui.appearance_chosen(index)
            }
        }
        NoteLine { objectName: "appearance_note"; text: page.appearance_note }
    }
    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.texts.after_extracting_title }
        ComboRow {
            id: after_extracting_row
            width: parent.width
            model: [page.texts.after_do_nothing, page.texts.after_open_folder]
            label: page.texts.after_extracting_title
            stored: page.ui.after_extracting_index
            onChosen: (index) => {
                page.ui.after_extracting_index = index
                page.ui.after_extracting_chosen(index)
            }
        }
        NoteLine { objectName: "after_extracting_note"; text: page.after_extracting_note }
    }
    Column {
        width: page.width
        spacing: 6
        SwitchRow {
            id: close_when_done_row
            width: parent.width
            text: page.texts.close_when_done_label
            stored: page.ui.close_when_done
            onStore: (value) => page.ui.close_when_done = value
            onToggled: page.ui.close_when_done_toggled()
        }
        NoteLine { text: page.texts.close_when_done_note }
    }
    Column {
        width: page.width
        spacing: 6
        SwitchRow {
            id: support_line_row
            width: parent.width
            text: page.texts.support_line_label
            stored: page.ui.support_line
            onStore: (value) => page.ui.support_line = value
            onToggled: page.ui.support_line_toggled()
        }
        NoteLine { text: page.texts.support_line_note }
    }
}
