import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// A top-level window of the program: its background, font and the colours
// the toolkit's own controls (menus, buttons, boxes, fields) take from the style.
ApplicationWindow {
    color: UiStyle.background
    palette.window: UiStyle.background
    palette.windowText: UiStyle.foreground
    palette.text: UiStyle.foreground
    palette.buttonText: UiStyle.foreground
    palette.brightText: UiStyle.foreground
    palette.button: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.base: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(1, 1, 1, 1)
    palette.alternateBase: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.mid: UiStyle.dark ? Qt.rgba(80/255, 80/255, 80/255, 1) : Qt.rgba(0.75, 0.75, 0.75, 1)
    palette.midlight: UiStyle.dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(0.9, 0.9, 0.9, 1)
    palette.dark: UiStyle.dark ? Qt.rgba(0.8, 0.8, 0.8, 1) : Qt.rgba(0.2, 0.2, 0.2, 1)
    palette.light: UiStyle.dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(1, 1, 1, 1)
    palette.highlight: UiStyle.accent
    palette.highlightedText: UiStyle.dark ? Qt.rgba(0, 0, 0, 1) : Qt.rgba(1, 1, 1, 1)
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family
}
