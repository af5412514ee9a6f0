import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import "../records.js" as Records

// The window of a right-click request, named after its run; its content is
// the TaskView over the same `ui`.
ApplicationWindow {
    id: window
    required property QtObject ui
    readonly property alias view: view

    title: Records.text(ui.status_lines, "title")
    color: UiStyle.background
    palette.window: UiStyle.background
    palette.windowText: UiStyle.foreground
    palette.text: UiStyle.foreground
    palette.buttonText: UiStyle.foreground
    palette.brightText: UiStyle.foreground
    palette.button: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.base: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(1, 1, 1, 1)
    palette.mid: UiStyle.dark ? Qt.rgba(80/255, 80/255, 80/255, 1) : Qt.rgba(0.75, 0.75, 0.75, 1)
    palette.highlight: UiStyle.accent
    palette.highlightedText: UiStyle.dark ? Qt.rgba(0, 0, 0, 1) : Qt.rgba(1, 1, 1, 1)
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family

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
