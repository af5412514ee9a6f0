import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import Kestrune.Windows

// The main window: its title, its menu and the main view. Everything it
// shows comes from `ui` (the controller's MainWindow); what the user asks
// for leaves through ui's signals.
StyledWindow {
    id: window
    required property MainWindowInterface ui
    // The pages and prompts of the main view; an empty one shows nothing.
    property alias archive_area: view.archive_area
    property alias pack_area: view.pack_area
    property alias pack_confirm_prompt: view.pack_confirm_prompt
    property alias replace_prompt: view.replace_prompt
    readonly property alias main_view: view
    readonly property alias main_menu: menu

    // The product name is never translated.
    title: ui.view_state === ViewState.Archive ? ui.archive_name + " - Kestrune"
         : ui.view_state === ViewState.Pack ? (ui.pack_state.folder_name || "") + " - Kestrune"
         : "Kestrune"
    minimumWidth: Math.ceil(Math.max(640, menu.implicitWidth, view.minimum_width))
    minimumHeight: Math.ceil(Math.max(440, menu.implicitHeight + view.minimum_height))
    width: Math.ceil(Math.max(980, menu.implicitWidth, view.preferred_width))
    height: 660

    menuBar: MainMenu { id: menu; ui: window.ui }

    // The window takes a drag of files once it shows the drop look (the
    // program's drag hook decides, before the window sees the drag); a
    // drag it does not show that way is declined before the drop, and the
    // source never sends it. Over the whole window, the menu bar included.
    DropArea {
        objectName: "drop_target"
        parent: window.contentItem.parent
        width: window.width
        height: window.height
        onEntered: (drag) => { drag.accepted = window.ui.drop_hover }
        onPositionChanged: (drag) => { drag.accepted = window.ui.drop_hover }
        // Only a drag taken above gets here; the hook has handed its files on already.
        onDropped: (drop) => drop.accept()
    }

    MainView {
        id: view
        ui: window.ui
        anchors.fill: parent
        archive_area: Component { ArchivePage { ui: window.ui } }
        pack_area: Component { PackSpacePanel { ui: window.ui } }
        pack_confirm_prompt: Component { PackConfirmPrompt { ui: window.ui } }
        replace_prompt: Component {
            ReplacePrompt {
                texts: window.ui.texts
                existing_text: window.ui.replace_existing_text
                explanation: window.ui.replace_explanation
                repeat_text: window.ui.replace_repeat_text
            }
        }
    }
}
