import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import Kestrune.Windows

// Opening failed: "Unable to open {}", the reason, an optional further
// sentence, that the part picked from another folder may be the wrong one,
// the file-name encoding choice where the controller offers it, "Enter
// password…" after a password not given, "Choose {} again…" for that part,
// "Restore archive" and "Resume extraction" after an interrupted restore,
// and "Open another archive…". All is centred; only the encoding line and
// the buttons are mirrored in right-to-left languages. "Enter password…",
// else "Choose {} again…", else "Restore archive", has the keys as soon as
// it is offered, unless a prompt is open (then the main view hands them on
// once the prompt closes), so Return and Space press it at once. "Resume
// extraction" cuts the archive: Return never presses it, and it is not
// highlighted.
Item {
    id: notice
    required property MainWindowInterface ui
    readonly property var texts: ui.texts
    readonly property alias stack: stack
    readonly property alias open_button: open_button
    readonly property alias encoding_row: encoding_row
    readonly property bool offers_encoding: ui.encoding_index >= 0
    readonly property alias password_button: password_button
    readonly property alias part_button: part_button
    readonly property bool offers_part: ui.picked_part !== ""
    readonly property alias restore_button: restore_button
    readonly property alias resume_button: resume_button

    function take_focus() {
        if (ui.password_prompt_open || ui.replace_prompt_open || ui.pack_confirm_open) return
        if (ui.password_offered) password_button.forceActiveFocus()
        else if (notice.offers_part) part_button.forceActiveFocus()
        else if (ui.restore_interrupted) restore_button.forceActiveFocus()
    }
    Component.onCompleted: take_focus()
    Connections {
        target: notice.ui
        function onPassword_offeredChanged() { notice.take_focus() }
        function onPicked_partChanged() { notice.take_focus() }
        function onRestore_interruptedChanged() { notice.take_focus() }
    }

    Column {
        id: stack
        x: 40
        width: Math.max(notice.width - 80, 0)
        y: 40 + Math.max(notice.height - 80 - implicitHeight, 0) / 2
        spacing: 12

        Text {
            objectName: "title"
            width: parent.width
            text: UiStyle.fill(notice.texts, "unable_to_open", [notice.ui.archive_name])
            font.pixelSize: 15
            font.weight: 600
            color: UiStyle.foreground
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }
        Text {
            objectName: "message"
            width: parent.width
            text: notice.ui.open_error
            color: UiStyle.secondary_text
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }
        Text {
            objectName: "detail"
            visible: notice.ui.open_error_detail !== ""
            width: parent.width
            text: notice.ui.open_error_detail
            font.pixelSize: UiStyle.small_font_size
            color: UiStyle.secondary_text
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }
        Text {
            objectName: "part_note"
            visible: notice.offers_part
            width: parent.width
            text: UiStyle.fill(notice.texts, "picked_part_may_be_wrong", [notice.ui.picked_part])
            color: UiStyle.foreground
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }
        Text {
            objectName: "encoding_hint"
            visible: notice.offers_encoding
            width: parent.width
            text: notice.texts.encoding_hint
            color: UiStyle.foreground
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }
        // The line keeps its cells together in the middle and reads from
        // the right in right-to-left languages; a narrow page shrinks the
        // label first, never the choice below 240 px.
        EncodingRow {
            id: encoding_row
            objectName: "encoding_row"
            visible: notice.offers_encoding
            ui: notice.ui
            width: parent.width
            height: implicitHeight
            justify: FlexLine.Center
            label_minimum: 0
            Button {
                text: notice.texts.retry
                FlexLine.minimum_width: 32
                onClicked: notice.ui.change_encoding(notice.ui.encoding_index)
            }
        }
        // After a password not given, asking for it again comes first,
        // in the reading order of the language.
        Item {
            width: parent.width
            height: open_button.height + 6
            Row {
                y: 6
                x: Math.max(parent.width - width, 0) / 2
                spacing: 8
                LayoutMirroring.enabled: UiStyle.right_to_left
                Button {
                    id: password_button
                    objectName: "password_again"
                    visible: notice.ui.password_offered
                    width: Math.max(32, Math.min(implicitWidth, notice.width - 80))
                    height: Math.max(implicitHeight, 32)
                    text: notice.texts.enter_password_again
                    highlighted: true
                    onClicked: notice.ui.ask_password_again()
                }
                Button {
                    id: part_button
                    objectName: "choose_part_again"
                    visible: notice.offers_part
                    width: Math.max(32, Math.min(implicitWidth, notice.width - 80))
                    height: Math.max(implicitHeight, 32)
                    text: UiStyle.fill(notice.texts, "choose_part_again", [notice.ui.picked_part_name])
                    highlighted: !notice.ui.password_offered
                    onClicked: notice.ui.choose_part_again()
                }
                Button {
                    id: restore_button
                    objectName: "restore_interrupted"
                    visible: notice.ui.restore_interrupted
                    width: Math.max(32, Math.min(implicitWidth, notice.width - 80))
                    height: Math.max(implicitHeight, 32)
                    text: notice.texts.restore_archive
                    highlighted: !notice.ui.password_offered && !notice.offers_part
                    onClicked: notice.ui.restore_archive()
                }
                Button {
                    id: resume_button
                    objectName: "resume_interrupted"
                    readonly property bool destructive: true
                    visible: notice.ui.restore_interrupted
                    width: Math.max(32, Math.min(implicitWidth, notice.width - 80))
                    height: Math.max(implicitHeight, 32)
                    text: notice.texts.resume_extraction
                    onClicked: notice.ui.extract()
                }
                Button {
                    id: open_button
                    width: Math.max(32, Math.min(implicitWidth, notice.width - 80))
                    height: Math.max(implicitHeight, 32)
                    text: notice.texts.open_another_archive
                    onClicked: notice.ui.open_archive()
                }
            }
        }
    }
}
