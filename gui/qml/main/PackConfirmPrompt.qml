import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// Stands between "Pack and remove files…" and a pack that removes every
// file from the folder: it goes ahead only once the folder's name is typed
// exactly (no trimming, no case folding). "Remove and pack" and Enter with
// a matching name raise confirmed(text); Cancel and Escape cancelled(). A
// click on the dimmed page does nothing.
PromptFrame {
    id: prompt
    required property MainWindowInterface ui
    readonly property var texts: ui.texts
    readonly property string folder_name: ui.pack_state.folder_name
    readonly property string archive_name: ui.pack_state.archive_name
    readonly property bool name_matches: field.text === folder_name
    readonly property alias field: field
    readonly property alias cancel_button: cancel
    readonly property alias confirm_button: confirm
    readonly property alias removal_text: removal_text
    readonly property alias name_text: name_text
    signal confirmed(string text)
    signal cancelled()

    card_width_limit: 460
    onEscape_pressed: cancelled()
    onKey_pressed: (event) => {
        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
            event.accepted = true
            move_focus(event.key === Qt.Key_Tab)
        }
    }

    // Field, Cancel, then "Remove and pack" only while it can be pressed;
    // the focus never leaves the card.
    function move_focus(forward) {
        let next
        if (forward)
            next = field.activeFocus ? cancel : cancel.activeFocus && name_matches ? confirm : field
        else
            next = cancel.activeFocus ? field : field.activeFocus ? (name_matches ? confirm : cancel) : cancel
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Text {
        objectName: "title"
        width: parent.width
        text: prompt.texts.not_a_backup || ""
        font.pixelSize: 15
        font.weight: 600
        color: UiStyle.foreground
        wrapMode: Text.NoWrap
        clip: true
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: removal_text
        width: parent.width
        text: (prompt.texts, prompt.ui.filled("removed_as_packed", [prompt.folder_name, prompt.archive_name]))
        color: UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        width: parent.width
        text: prompt.texts.pack_can_be_paused || ""
        font.pixelSize: UiStyle.small_font_size
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: name_text
        width: parent.width
        text: (prompt.texts, prompt.ui.filled("type_folder_name", [prompt.folder_name]))
        color: UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        id: field
        width: Math.max(parent.width, 160)
        height: Math.max(implicitHeight, 32)
        Accessible.name: prompt.texts.folder_name_label || ""
        Keys.onTabPressed: (event) => { event.accepted = true; prompt.move_focus(true) }
        Keys.onBacktabPressed: (event) => { event.accepted = true; prompt.move_focus(false) }
        onAccepted: if (prompt.name_matches) prompt.confirmed(text)
    }
    FlexLine {
        width: parent.width
        gap: 8
        justify: FlexLine.End
        reversed: UiStyle.right_to_left
        Button {
            id: cancel
            text: prompt.texts.cancel || ""
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            Accessible.role: Accessible.Button
            Accessible.name: text
            Keys.onTabPressed: (event) => { event.accepted = true; prompt.move_focus(true) }
            Keys.onBacktabPressed: (event) => { event.accepted = true; prompt.move_focus(false) }
            onClicked: prompt.cancelled()
        }
        Button {
            id: confirm
            text: prompt.texts.remove_and_pack || ""
            highlighted: true
            // The program's Return filter never presses it: the name typed and Enter in the field, Space or a click.
            readonly property bool destructive: true
            enabled: prompt.name_matches
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            Accessible.role: Accessible.Button
            Accessible.name: text
            Keys.onTabPressed: (event) => { event.accepted = true; prompt.move_focus(true) }
            Keys.onBacktabPressed: (event) => { event.accepted = true; prompt.move_focus(false) }
            onClicked: prompt.confirmed(field.text)
        }
    }

    Component.onCompleted: {
        field.forceActiveFocus()
        show()
    }
}
