import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// The settings window: the tab list and the pages over `ui`, the
// controller's SettingsWindow.
StyledWindow {
    id: window
    required property SettingsWindowInterface ui
    readonly property alias settings_view: view

    title: ui.texts.settings_button
    minimumWidth: 600
    minimumHeight: 420
    width: 760
    height: 580

    SettingsView {
        id: view
        ui: window.ui
        anchors.fill: parent
    }
}
