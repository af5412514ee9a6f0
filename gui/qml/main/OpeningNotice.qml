import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// While an archive is opened: a spinner and "Opening {}…", or the
// controller's progress line once it has one. Nothing to press.
Item {
    id: notice
    required property MainWindowInterface ui
    readonly property alias busy_line: busy

    BusyLine {
        id: busy
        // Its own size while the view has room, never past the top or left edge.
        width: Math.min(implicitWidth, notice.width)
        height: Math.min(implicitHeight, notice.height)
        x: Math.max(notice.width - width, 0) / 2
        // A prompt or a dialog over it (the password, a missing part) waits for the person.
        turning: !notice.ui.password_prompt_open && !notice.ui.dialog_open
        y: Math.max(notice.height - height, 0) / 2
        text: notice.ui.opening_progress !== "" ? notice.ui.opening_progress
            : UiStyle.fill(notice.ui.texts, "opening_archive", [notice.ui.archive_name])
    }
}
