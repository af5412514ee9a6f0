import QtQuick
import Kestrune.Ui
import QtQuick.Controls

// The main window: its title, its menu and the main view. Everything it
// shows comes from `ui` (the controller's MainWindow); what the user asks
// for leaves through ui's signals.
ApplicationWindow {
    id: window
    required property QtObject ui
    // The areas that later parts of the program fill in; empty, they show nothing.
    property alias archive_area: view.archive_area
    property alias pack_area: view.pack_area
    property alias pack_confirm_prompt: view.pack_confirm_prompt
    property alias replace_prompt: view.replace_prompt
    readonly property alias main_view: view
    readonly property alias main_menu: menu

    // The product name is never translated.
    title: ui.view_state === 2 ? ui.archive_name + " - Kestrune"
         : ui.view_state === 4 ? (ui.pack_state.folder_name || "") + " - Kestrune"
         : "Kestrune"
    color: UiStyle.background
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family
    minimumWidth: Math.max(640, menu.implicitWidth)
    minimumHeight: 440
    width: Math.max(980, menu.implicitWidth)
    height: 660

    menuBar: MainMenu { id: menu; ui: window.ui }

    MainView {
        id: view
        ui: window.ui
        anchors.fill: parent
    }
}
