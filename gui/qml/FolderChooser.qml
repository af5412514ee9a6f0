import QtQuick
import QtQuick.Dialogs
import Kestrune.Ui

// The windows' folder dialog: the desktop's own where the platform theme
// offers one, else Qt's inside the window. Open sets `answer` and raises
// `answered` with it: the folder shown, unless the person chose one of its rows.
FolderDialog {
    id: dialog
    property url answer
    signal answered(url folder)

    // Qt's own dialog only offers a listed subfolder: where it shows none,
    // the folder shown is selected, so that Open can take it.
    function choose_shown() {
        if (!String(selectedFolder).startsWith(String(currentFolder) + "/")) selectedFolder = currentFolder
    }
    onCurrentFolderChanged: choose_shown()
    onVisibleChanged: if (visible) choose_shown()
    onAccepted: {
        answer = rows.answer(selectedFolder, currentFolder)
        answered(answer)
    }

    readonly property FolderRowChoice rows: FolderRowChoice {
        folder: dialog.currentFolder
        watching: dialog.visible
    }
}
