import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// The Integration page: the file manager's context-menu entries, and the
// outcome of the last change to them as the controller reports it.
Column {
    id: page
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property alias switch_row: switch_row
    readonly property alias status_line: status_line

    spacing: 20

    Column {
        width: page.width
        spacing: 6
        SwitchRow {
            id: switch_row
            width: parent.width
            text: page.texts.integration_switch
            stored: page.ui.context_menu_enabled
            onStore: (value) => page.ui.context_menu_enabled = value
            onToggled: page.ui.context_menu_toggled()
        }
        NoteLine { text: page.texts.integration_description }
    }
    SettingsLine {
        id: status_line
        text: page.ui.context_menu_message
        color: page.ui.context_menu_error ? UiStyle.critical : UiStyle.foreground
    }
}
