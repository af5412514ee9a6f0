import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The Advanced page: where the settings file is, and resetting every setting
// (after the window's confirmation).
Column {
    id: page
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property alias file_row: file_row
    readonly property alias path_box: path_box
    readonly property alias show_button: show_button
    readonly property alias reset_button: reset_button

    spacing: 20

    Column {
        width: page.width
        spacing: 6
        TitleLine { text: page.texts.settings_file }
        // The button goes under the path when both do not fit side by side.
        FlexLine {
            id: file_row
            width: parent.width
            wrap: true
            gap: 8
            reversed: UiStyle.right_to_left
            PathBox {
                id: path_box
                path: page.ui.settings_path
                FlexLine.preferred_width: 0
                FlexLine.minimum_width: 120
                FlexLine.grow: 1
                FlexLine.minimum_height: text_height + 8
                Accessible.role: Accessible.StaticText
                Accessible.name: page.texts.settings_file
                Accessible.description: path
            }
            Button {
                id: show_button
                Accessible.name: text
                text: page.texts.show_in_file_manager
                enabled: page.ui.settings_path !== ""
                FlexLine.minimum_width: 32
                FlexLine.minimum_height: 32
                onClicked: page.ui.show_settings_file()
            }
        }
        NoteLine { text: page.texts.settings_saved_here }
    }
    Column {
        width: page.width
        spacing: 6
        Item {
            width: parent.width
            height: Math.max(32, reset_button.implicitHeight)
            Button {
                id: reset_button
                Accessible.name: text
                x: UiStyle.right_to_left ? parent.width - width : 0
                height: parent.height
                text: page.texts.reset_all_settings
                onClicked: page.ui.reset_confirmation_open = true
            }
        }
        NoteLine { text: page.texts.reset_explanation }
    }
}
