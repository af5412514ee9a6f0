import QtQuick
import QtQuick.Dialogs
import Kestrune.Ui

// A message on its own, before or instead of the task window: a small
// window named after the program that holds the toolkit's message dialog
// with one OK button. `done` is raised once it is answered.
Window {
    id: host
    property string message
    property bool error: false
    property string answer: ""
    signal done(string answer)

    title: "Kestrune"
    width: 480
    height: 240
    color: UiStyle.background

    function open() {
        host.visible = true
        dialog.open()
    }

    // Return and Enter press its only button, as a message box's default.
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: dialog.accept()
    }
    MessageDialog {
        id: dialog
        title: "Kestrune"
        text: host.message
        buttons: MessageDialog.Ok
        onAccepted: host.done("")
        onRejected: host.done("")
    }
}
