import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// Asks before every setting returns to its default, over the whole settings
// window. Cancel and Escape only close it; Reset closes it and then raises
// the window's reset_settings. Tab and Shift+Tab stay between its two buttons.
PromptFrame {
    id: prompt
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property alias cancel_button: cancel
    readonly property alias reset_button: reset
    readonly property alias button_row: buttons
    // The confirmation closes: the window takes the focus back.
    signal closed()

    card_width_limit: 400
    card_padding: 24
    onEscape_pressed: answer(false)

    function answer(confirmed) {
        // The focus goes back before the confirmation, which holds it, is gone.
        const ui = prompt.ui
        closed()
        ui.reset_confirmation_open = false
        if (confirmed) ui.reset_settings()
    }
    function other_button() {
        (cancel.activeFocus ? reset : cancel).forceActiveFocus(Qt.TabFocusReason)
    }

    Text {
        objectName: "title"
        width: parent.width
        text: prompt.texts.reset_confirm_title
        font.pixelSize: 15
        font.weight: 600
        color: UiStyle.foreground
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "body"
        width: parent.width
        text: prompt.texts.reset_confirm_body
        wrapMode: Text.WordWrap
        color: UiStyle.secondary_text
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item { width: 1; height: 8 }
    FlexLine {
        id: buttons
        width: parent.width
        wrap: true
        gap: 8
        justify: FlexLine.End
        reversed: UiStyle.right_to_left
        Button {
            id: cancel
            Accessible.name: text
            text: prompt.texts.cancel
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            Keys.onTabPressed: prompt.other_button()
            Keys.onBacktabPressed: prompt.other_button()
            onClicked: prompt.answer(false)
        }
        Button {
            id: reset
            Accessible.name: text
            text: prompt.texts.reset
            highlighted: true
            FlexLine.minimum_width: 32
            FlexLine.minimum_height: 32
            Keys.onTabPressed: prompt.other_button()
            Keys.onBacktabPressed: prompt.other_button()
            onClicked: prompt.answer(true)
        }
    }

    Component.onCompleted: {
        cancel.forceActiveFocus()
        show()
    }
}
