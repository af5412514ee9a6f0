import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// Asks what to do with one file that already exists where the extraction
// writes: answered(0 Replace, 1 Skip, 2 Keep both, same_for_rest) or
// cancelled() (Cancel, Escape). It opens without being asked, so it takes
// the focus on no button: Return and Space press only the button Tab moved
// to, and with none focused Return does nothing (a stray Return must not
// delete a file, nor every following one with the box ticked). Replace is
// destructive: Return never presses it, focused or not; Space and a click do.
PromptFrame {
    id: prompt
    // The window's interface (the main window's, or the task window's with
    // the same names): its texts by key and the question's three sentences.
    // Both windows ask through it, each from its own interface.
    required property var texts
    required property string existing_text
    required property string explanation
    required property string repeat_text
    property bool same_for_next: false
    readonly property alias explanation_line: explanation_line
    readonly property alias repeat_box: repeat_box
    readonly property alias cancel_button: cancel
    readonly property alias keep_both_button: keep_both
    readonly property alias skip_button: skip
    readonly property alias replace_button: replace
    signal answered(int choice, bool same_for_rest)
    signal cancelled()

    card_width_limit: 440
    column_spacing: 8
    onEscape_pressed: cancelled()

    function answer(choice) {
        answered(choice, repeat_text !== "" && same_for_next)
    }

    onKey_pressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            for (const button of [cancel, keep_both, skip, replace])
                if (button.activeFocus && !button.destructive) button.clicked()
        } else if (event.key === Qt.Key_Tab) {
            // From the card itself; each control names the next (KeyNavigation), so Tab stays in the card.
            event.accepted = true
            ;(repeat_box.visible ? repeat_box : cancel).forceActiveFocus(Qt.TabFocusReason)
        } else if (event.key === Qt.Key_Backtab) {
            event.accepted = true
            replace.forceActiveFocus(Qt.BacktabFocusReason)
        }
    }

    // A button of the row as assistive tools see it: its default action is its click.
    component ChoiceButton: Button {
        // Read here and by the program's Return filter.
        property bool destructive: false
        FlexLine.minimum_width: 32
        FlexLine.minimum_height: 32
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: clicked()
    }

    Text {
        objectName: "title"
        width: parent.width
        text: prompt.texts.replace_or_skip || ""
        font.pixelSize: 15
        font.weight: 600
        color: UiStyle.foreground
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "existing"
        width: parent.width
        text: prompt.existing_text
        color: UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: explanation_line
        objectName: "explanation"
        width: parent.width
        text: prompt.explanation
        font.pixelSize: UiStyle.small_font_size
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TickBox {
        id: repeat_box
        width: parent.width
        visible: prompt.repeat_text !== ""
        text: prompt.repeat_text
        checked: prompt.same_for_next
        onToggled: prompt.same_for_next = checked
        // Qt Quick leaves the box out for assistive tools unless it says what it is.
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
        Accessible.onToggleAction: prompt.same_for_next = !prompt.same_for_next
        Accessible.onPressAction: prompt.same_for_next = !prompt.same_for_next
        KeyNavigation.tab: cancel
        KeyNavigation.backtab: replace
        LayoutMirroring.enabled: UiStyle.right_to_left
    }
    FlexLine {
        width: parent.width
        gap: 8
        wrap: true
        justify: FlexLine.End
        reversed: UiStyle.right_to_left
        ChoiceButton {
            id: cancel
            text: prompt.texts.cancel || ""
            onClicked: prompt.cancelled()
            KeyNavigation.tab: keep_both
            KeyNavigation.backtab: repeat_box.visible ? repeat_box : replace
        }
        ChoiceButton {
            id: keep_both
            text: prompt.texts.keep_both || ""
            onClicked: prompt.answer(2)
            KeyNavigation.tab: skip
            KeyNavigation.backtab: cancel
        }
        ChoiceButton {
            id: skip
            text: prompt.texts.skip || ""
            onClicked: prompt.answer(1)
            KeyNavigation.tab: replace
            KeyNavigation.backtab: keep_both
        }
        ChoiceButton {
            id: replace
            text: prompt.texts.replace || ""
            highlighted: true
            destructive: true
            onClicked: prompt.answer(0)
            KeyNavigation.tab: repeat_box.visible ? repeat_box : cancel
            KeyNavigation.backtab: skip
        }
    }

    Component.onCompleted: {
        key_scope.forceActiveFocus()
        show()
    }
}
