import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// A top-level window of the program: its background, font and the colours
// the toolkit's own controls (menus, buttons, boxes, fields) take from the style.
ApplicationWindow {
    color: UiStyle.background
    palette.window: UiStyle.background
    // The text roles by colour group: a role set for all groups at once is set
    // again for all of them, the disabled one too, whenever its binding runs,
    // and a disabled button would then look enabled.
    readonly property color disabled_text: UiStyle.dark ? Qt.rgba(1, 1, 1, 0.38) : Qt.rgba(0, 0, 0, 0.38)
    palette.active.windowText: UiStyle.foreground
    palette.inactive.windowText: UiStyle.foreground
    palette.disabled.windowText: disabled_text
    palette.active.text: UiStyle.foreground
    palette.inactive.text: UiStyle.foreground
    palette.disabled.text: disabled_text
    palette.active.buttonText: UiStyle.foreground
    palette.inactive.buttonText: UiStyle.foreground
    palette.disabled.buttonText: disabled_text
    palette.active.brightText: UiStyle.foreground
    palette.inactive.brightText: UiStyle.foreground
    palette.disabled.brightText: disabled_text
    palette.button: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.base: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(1, 1, 1, 1)
    palette.alternateBase: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.mid: UiStyle.dark ? Qt.rgba(80/255, 80/255, 80/255, 1) : Qt.rgba(0.75, 0.75, 0.75, 1)
    palette.midlight: UiStyle.dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(0.9, 0.9, 0.9, 1)
    palette.dark: UiStyle.dark ? Qt.rgba(0.8, 0.8, 0.8, 1) : Qt.rgba(0.2, 0.2, 0.2, 1)
    palette.light: UiStyle.dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(1, 1, 1, 1)
    // Fusion draws a field's hint in this role, dark on dark unless set.
    palette.placeholderText: UiStyle.dark ? Qt.rgba(1, 1, 1, 0.5) : Qt.rgba(0, 0, 0, 0.5)
    palette.highlight: UiStyle.accent
    palette.highlightedText: UiStyle.dark ? Qt.rgba(0, 0, 0, 1) : Qt.rgba(1, 1, 1, 1)
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family
}
