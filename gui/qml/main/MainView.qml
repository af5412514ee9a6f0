import QtQuick
import Kestrune.Ui
import QtQuick.Layouts
import Kestrune.Windows

// Everything below the menu: one page by ui.view_state, the message line
// over it, and the three prompts over both, each only while its condition
// holds; over all of them the drop look while a drag of files is over a
// page other than the start page (which draws its own). A Loader that
// turns inactive destroys its area with all inside it.
Item {
    id: view
    required property MainWindowInterface ui
    // The archive area, the pack area and two of the prompts, set by the
    // window: components that bind to the window's interface themselves.
    // Empty, their areas show nothing. The pack confirmation raises
    // confirmed(text) and cancelled(); the replace prompt answered(choice,
    // same_for_rest) and cancelled().
    property Component archive_area: null
    property Component pack_area: null
    property Component pack_confirm_prompt: null
    property Component replace_prompt: null

    // The shown page's needs, which the window's size follows (0: no needs).
    readonly property real minimum_width: start_area.item ? start_area.item.Layout.minimumWidth
                                        : pack_slot.item ? pack_slot.item.Layout.minimumWidth : 0
    readonly property real preferred_width: start_area.item ? start_area.item.Layout.preferredWidth : 0
    readonly property real minimum_height: pack_slot.item ? pack_slot.item.Layout.minimumHeight : 0

    readonly property alias start_page: start_area.item
    readonly property alias opening_notice: opening_area.item
    readonly property alias failure_notice: failure_area.item
    readonly property alias archive_page: archive_slot.item
    readonly property alias pack_page: pack_slot.item
    readonly property alias message_line: message_area.item
    readonly property alias password_prompt: password_area.item
    readonly property alias pack_confirm: pack_confirm_area.item
    readonly property alias replace: replace_area.item

    // The keys go to the topmost open prompt: one that opens under another
    // leaves the focus where it is, and when the top one closes the next
    // takes it back (keys must never reach a prompt the user cannot see).
    // With no prompt left the page has it again (on the failure notice its
    // "Enter password…"). A prompt's key scope
    // remembers which of its controls had the focus.
    function focus_top_prompt() {
        for (const prompt of [replace_area.item, pack_confirm_area.item, password_area.item]) {
            if (prompt) {
                prompt.key_scope.forceActiveFocus()
                return
            }
        }
        const page = archive_slot.item || pack_slot.item
        if (page) page.forceActiveFocus()
        else if (failure_area.item) failure_area.item.take_focus()
    }

    Loader {
        id: start_area
        anchors.fill: parent
        active: view.ui.view_state === ViewState.Start
        sourceComponent: StartPage { ui: view.ui }
    }
    Loader {
        id: opening_area
        anchors.fill: parent
        active: view.ui.view_state === ViewState.Opening
        sourceComponent: OpeningNotice { ui: view.ui }
    }
    Loader {
        id: failure_area
        anchors.fill: parent
        active: view.ui.view_state === ViewState.Failed
        sourceComponent: FailureNotice { ui: view.ui }
    }
    Loader {
        id: archive_slot
        anchors.fill: parent
        focus: active
        active: view.ui.view_state === ViewState.Archive
        sourceComponent: view.archive_area
        // A page built under an open prompt leaves the keys with the prompt.
        onLoaded: view.focus_top_prompt()
    }
    Loader {
        id: pack_slot
        anchors.fill: parent
        focus: active
        active: view.ui.view_state === ViewState.Pack
        sourceComponent: view.pack_area
        onLoaded: view.focus_top_prompt()
    }
    Loader {
        id: message_area
        anchors.fill: parent
        active: view.ui.message_text !== ""
        sourceComponent: MessageLine { ui: view.ui }
    }
    Loader {
        id: password_area
        anchors.fill: parent
        active: view.ui.password_prompt_open
        sourceComponent: PasswordPrompt {
            texts: view.ui.texts
            archive_name: view.ui.password_archive_name
            incorrect: view.ui.password_incorrect
            onSubmitted: (text) => view.ui.password_entered(text)
            onCancelled: view.ui.password_cancelled()
        }
        onItemChanged: view.focus_top_prompt()
    }
    Loader {
        id: pack_confirm_area
        anchors.fill: parent
        active: view.ui.pack_confirm_open
        sourceComponent: view.pack_confirm_prompt
        onLoaded: {
            const prompt = item as PackConfirmPrompt
            prompt.confirmed.connect((text) => view.ui.confirm_pack_and_remove(text))
            prompt.cancelled.connect(() => view.ui.cancel_pack_confirm())
        }
        onItemChanged: view.focus_top_prompt()
    }
    Loader {
        id: replace_area
        anchors.fill: parent
        active: view.ui.replace_prompt_open
        sourceComponent: view.replace_prompt
        onLoaded: {
            const prompt = item as ReplacePrompt
            prompt.answered.connect((choice, same) => view.ui.replace_answered(choice, same))
            prompt.cancelled.connect(() => view.ui.replace_cancelled())
        }
        onItemChanged: view.focus_top_prompt()
    }
    // A drag of files over any other page is taken by the whole window
    // (the dropped archive opens in its place): the start page's look over it.
    DropFrame {
        id: drop_frame
        hover: view.ui.drop_hover && view.ui.view_state !== ViewState.Start
    }
}
