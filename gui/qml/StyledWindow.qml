import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Kestrune.Ui

// A top-level window of the program: its background, font and the colours
// the toolkit's own controls (menus, buttons, boxes, fields) take from the style.
ApplicationWindow {
    id: styled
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

    // Where the keys go, on the control a key gave the focus to: a ring of
    // its own around it, which the look of a highlighted button is not, so
    // that Tab onto Extract shows on screen.
    Rectangle {
        id: focus_ring
        readonly property T.Control control: styled.activeFocusItem as T.Control
        readonly property bool shown: control !== null && control.visualFocus && control.visible
        // Read again when the control moves or changes size.
        readonly property rect box: shown ? control.mapToItem(parent, 0 * control.x + 0 * control.y, 0, control.width,
                                                              control.height)
                                          : Qt.rect(0, 0, 0, 0)
        visible: shown
        x: box.x - 3
        y: box.y - 3
        width: box.width + 6
        height: box.height + 6
        z: 1000
        radius: 5
        color: "transparent"
        border.width: 2
        border.color: UiStyle.accent
    }
}
