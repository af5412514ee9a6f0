import QtQuick
import Kestrune.Ui

// The folder "Extract files…" extracts into, asked before the task window
// opens. `answer` is the picked folder's URL, empty when cancelled.
Window {
    id: host
    property string start_folder: ""
    property string dialog_title: ""
    property string answer: ""
    signal done(string answer)

    title: "Kestrune"
    width: 640
    height: 480
    color: UiStyle.background

    function open() {
        host.visible = true
        dialog.open()
    }

    FolderChooser {
        id: dialog
        title: host.dialog_title
        currentFolder: host.start_folder
        onAnswered: (folder) => {
            host.answer = folder.toString()
            host.done(host.answer)
        }
        onRejected: host.done("")
    }
}
