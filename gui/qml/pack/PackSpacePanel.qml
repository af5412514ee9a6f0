import QtQuick
import Kestrune.Ui
import QtQuick.Layouts
import Kestrune.Windows

// The main view's pack page: a key scope over the whole view holding the
// pack view, bound to the window's record and remove choice, its callbacks
// passed on to the window's. Escape is "Back" in every state (the window
// ignores it while a run must not be left). The scope has the keys from the
// start, and again after every change of the pack's state and whenever the
// confirmation closes, so Escape works without a click.
FocusScope {
    id: panel
    required property MainWindowInterface ui
    readonly property bool confirm_open: ui ? ui.pack_confirm_open : false
    readonly property int pack_state: ui ? ui.pack_state.state : 0
    readonly property alias view: view
    // Left as made: the empty record, shown while there is no window.
    property packRecord empty_record
    Layout.minimumWidth: view.minimum_width
    Layout.minimumHeight: view.implicitHeight

    // An open prompt keeps the keys (the main view gives them to the top one).
    function take_focus() {
        if (!panel.ui || !(panel.ui.pack_confirm_open || panel.ui.replace_prompt_open || panel.ui.password_prompt_open))
            panel.forceActiveFocus()
    }
    onConfirm_openChanged: take_focus()
    onPack_stateChanged: take_focus()
    Component.onCompleted: forceActiveFocus()

    Keys.onEscapePressed: (event) => {
        event.accepted = true
        panel.ui.pack_back()
    }
    // Return and Enter press the pack button while it is shown and enabled,
    // as a dialog's default (a focused button takes them itself).
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: panel.visible && panel.ui !== null && !panel.confirm_open && !panel.ui.replace_prompt_open
                 && !panel.ui.password_prompt_open && view.pack_button.visible && view.pack_button.enabled
        onActivated: view.pack_button.clicked()
    }

    PackView {
        id: view
        anchors.fill: parent
        pack_display: panel.ui ? panel.ui.pack_state : panel.empty_record
        window_width: panel.width
        view_height: panel.height
        texts: panel.ui ? panel.ui.texts : ({})
        filled: panel.ui ? (key, args, count) => panel.ui.filled(key, args, count) : null
        // Linked both ways: the window's choice reaches the box, the box's reaches the window.
        Binding on remove_files { value: panel.ui ? panel.ui.pack_remove_files : false }
        onRemove_filesChanged: if (panel.ui && panel.ui.pack_remove_files !== remove_files)
                                   panel.ui.pack_remove_files = remove_files

        onBack: panel.ui.pack_back()
        onPack: panel.ui.pack()
        onChoose_destination: panel.ui.choose_pack_destination()
        onOpen_folder: panel.ui.open_folder()
        onPause: panel.ui.pack_pause()
        onPut_back: panel.ui.put_files_back()
        onRemove_files_toggled: panel.ui.remove_files_toggled()
        onContinue_packing: panel.ui.continue_packing()
    }
}
