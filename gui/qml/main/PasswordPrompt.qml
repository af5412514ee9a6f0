import QtQuick
import Kestrune.Ui
import QtQuick.Controls

// Asks for the password of an encrypted archive. OK and Return raise
// submitted() with the text exactly as typed; Cancel and Escape raise
// cancelled(). A click on the dimmed page does nothing.
PromptFrame {
    id: prompt
    // Both windows ask through it, each from its own interface.
    required property var texts
    required property string archive_name
    required property bool incorrect
    readonly property alias field: field
    readonly property alias ok_button: ok
    readonly property alias cancel_button: cancel
    readonly property alias error_line: error_line
    readonly property alias message: message
    signal submitted(string text)
    signal cancelled()

    card_width_limit: 380
    onEscape_pressed: cancelled()

    Text {
        objectName: "title"
        width: parent.width
        text: prompt.texts.password_required
        font.pixelSize: 15
        font.weight: 600
        color: UiStyle.foreground
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.name: text
    }
    Text {
        id: message
        width: parent.width
        text: UiStyle.fill(prompt.texts, "enter_password_for", [prompt.archive_name])
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.name: text
    }
    TextField {
        id: field
        width: parent.width
        echoMode: TextInput.Password
        placeholderText: prompt.texts.password_placeholder
        onAccepted: prompt.submitted(text)
        // Tab stays in the card: nothing under the backdrop may take the keys.
        KeyNavigation.tab: cancel
        KeyNavigation.backtab: ok
    }
    Text {
        id: error_line
        width: parent.width
        visible: prompt.incorrect
        text: prompt.texts.incorrect_password
        color: UiStyle.critical
        horizontalAlignment: UiStyle.leading_alignment
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Packed to the trailing end, mirrored in right-to-left languages; the
    // buttons wrap onto another line when a translation makes them too wide.
    FlexLine {
        id: buttons
        width: parent.width
        gap: 8
        wrap: true
        justify: FlexLine.End
        reversed: UiStyle.right_to_left
        Button {
            id: cancel
            text: prompt.texts.cancel
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            onClicked: prompt.cancelled()
            KeyNavigation.tab: ok
            KeyNavigation.backtab: field
        }
        Button {
            id: ok
            text: prompt.texts.ok
            highlighted: true
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            onClicked: prompt.submitted(field.text)
            KeyNavigation.tab: field
            KeyNavigation.backtab: cancel
        }
    }

    Component.onCompleted: {
        field.forceActiveFocus()
        show()
    }
}
