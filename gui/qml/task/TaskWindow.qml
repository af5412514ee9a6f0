import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The window of a right-click request, named after its run; its content is
// the TaskView over the same `ui`. Its colours are those of every program
// window (StyledWindow), the text roles set by colour group.
StyledWindow {
    id: window
    required property TaskWindowInterface ui
    readonly property alias view: view

    title: ui.status_lines.window_title

    minimumWidth: 420
    width: 480
    minimumHeight: view.needed_height
    height: Math.max(270, view.needed_height)

    // The frame's close is the window's Close: the controller pauses a run first.
    onClosing: (close) => {
        close.accepted = false
        window.ui.close()
    }

    TaskView {
        id: view
        ui: window.ui
        anchors.fill: parent
    }
}
