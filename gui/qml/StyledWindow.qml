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
    readonly property color disabled_text: UiStyle.control_disabled_text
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
    palette.button: UiStyle.panel_background
    palette.base: UiStyle.control_base
    palette.alternateBase: UiStyle.panel_background
    palette.mid: UiStyle.control_mid
    palette.midlight: UiStyle.control_midlight
    palette.dark: UiStyle.control_dark
    palette.light: UiStyle.control_light
    // Fusion draws a field's hint in this role, dark on dark unless set.
    palette.placeholderText: UiStyle.placeholder_text
    palette.highlight: UiStyle.accent
    palette.highlightedText: UiStyle.accent_text
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family
}
