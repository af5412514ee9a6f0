import QtQuick
import Kestrune.Ui

// An optional line of a settings page: there only while its text is not
// empty, as wide as the page and as tall as its text wrapped at that width.
Text {
    width: parent ? parent.width : 0
    visible: text !== ""
    wrapMode: Text.WordWrap
    color: UiStyle.foreground
    horizontalAlignment: UiStyle.label_alignment
    // The side is UiStyle's; a host that mirrors its layout must not flip it back.
    LayoutMirroring.enabled: false
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
