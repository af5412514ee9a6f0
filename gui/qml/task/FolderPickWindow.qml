import QtQuick
import QtQuick.Dialogs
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

    FolderDialog {
        id: dialog
        title: host.dialog_title
        currentFolder: host.start_folder
        // Qt's own dialog only offers a listed subfolder, the first one
        // highlighted: where it shows none, the folder shown is chosen.
        function choose_shown() {
            if (!String(selectedFolder).startsWith(String(currentFolder) + "/")) selectedFolder = currentFolder
        }
        onCurrentFolderChanged: choose_shown()
        onVisibleChanged: if (visible) choose_shown()
        onAccepted: {
            host.answer = selectedFolder.toString()
            host.done(host.answer)
        }
        onRejected: host.done("")
    }
}
