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

    // The frame's close is the window's Close: the controller takes it
    // before Qt Quick does and pauses a run first.

    readonly property bool stopped: [RunState.Paused, RunState.Finished, RunState.Failed, RunState.NoSpace].includes(ui.status_lines.state)
                                    && !ui.password_prompt_open && !ui.replace_prompt_open
    // Escape does what the Close button does once the run has stopped (the
    // damaged entries' confirmation takes it as its Cancel); Return presses
    // the default button, never a destructive one (a focused one takes
    // Return itself).
    Shortcut {
        sequence: "Escape"
        enabled: window.stopped && !view.buttons.confirm_damaged_removal
        onActivated: window.ui.close()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: window.stopped
        onActivated: view.buttons.press_default()
    }

    TaskView {
        id: view
        ui: window.ui
        anchors.fill: parent
    }
}
