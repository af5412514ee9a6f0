import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// A short notice floating near the bottom of the main view: the message,
// and under it an optional detail in a smaller, dimmer style. It fades in
// when built and takes no input: clicks reach the page below.
Item {
    id: line
    required property MainWindowInterface ui
    property bool shown: false
    readonly property alias panel: fade
    readonly property alias message: message
    readonly property alias detail: detail

    readonly property bool has_detail: ui.message_detail !== ""
    readonly property real panel_width: Math.min(Math.max(message_metrics.advanceWidth,
                                                          has_detail ? detail_metrics.advanceWidth : 0) + 32,
                                                 line.width - 32)
    readonly property real column_height: message.implicitHeight + (has_detail ? 4 + detail.implicitHeight : 0)
    readonly property real panel_height: column_height + 24

    TextMetrics { id: message_metrics; font: message.font; text: line.ui.message_text }
    TextMetrics { id: detail_metrics; font: detail.font; text: line.ui.message_detail }

    Item {
        id: fade
        x: (line.width - width) / 2
        // Above the archive page's anchor when it gave one, else 56 above the bottom.
        y: line.ui.message_anchor > 0 && line.ui.view_state === ViewState.Archive
           ? line.ui.message_anchor - line.panel_height - 12
           : line.height - line.panel_height - 56
        width: line.panel_width
        height: line.panel_height
        opacity: line.shown ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }

        CardShadow { anchors.fill: parent; offset_y: 4; blur: 12 }
        Rectangle {
            anchors.fill: parent
            color: UiStyle.panel_background
            border.width: 1
            border.color: UiStyle.separator
            radius: UiStyle.card_radius
        }
        Column {
            x: 16
            y: 12
            width: fade.width - 32
            spacing: line.has_detail ? 4 : 0
            Text {
                id: message
                width: parent.width
                text: line.ui.message_text
                color: line.ui.message_alert ? UiStyle.critical : UiStyle.foreground
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.leading_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: detail
                width: parent.width
                height: line.has_detail ? implicitHeight : 0
                text: line.ui.message_detail
                font.pixelSize: UiStyle.small_font_size
                color: UiStyle.secondary_text
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.leading_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Component.onCompleted: if (Math.abs(fade.opacity) < 0.000001) shown = true
}
