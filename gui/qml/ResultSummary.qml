import QtQuick
import Kestrune.Ui

// A run's outcome block with, after an extraction that saved much space
// and while the controller asks for it, the support line: how much the
// program saved, then two links, "Support Kestrune" and "Hide", on one line
// from the reading start. The links are plain texts that take no focus;
// for assistive tools they are buttons whose action is the click's.
TwoPartSentence {
    id: summary
    // The host's texts by key.
    property var texts: null
    signal support()
    signal hide_support()

    readonly property alias support_line: support_line
    readonly property alias saved_text: saved_text
    readonly property alias support_link: support_link
    readonly property alias hide_link: hide_link


    pair_pattern: UiStyle.fill(summary.texts, "sentence_pair")

    component LinkText: Text {
        id: link
        signal activated()
        font.pixelSize: UiStyle.small_font_size
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.Button
        Accessible.name: text
        // Clicked or pressed through an assistive tool, never focused.
        Accessible.focusable: false
        Accessible.onPressAction: link.activated()
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: link.activated()
        }
    }

    FlexLine {
        id: support_line
        visible: summary.status.state === RunState.Finished && summary.status.saved_size !== ""
        width: summary.width
        gap: 8
        reversed: UiStyle.right_to_left
        Text {
            id: saved_text
            text: UiStyle.fill(summary.texts, "saved_you", [summary.status.saved_size])
            color: UiStyle.secondary_text
            font.pixelSize: UiStyle.small_font_size
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        LinkText {
            id: support_link
            text: UiStyle.fill(summary.texts, "support_kestrune")
            color: UiStyle.accent
            onActivated: summary.support()
        }
        LinkText {
            id: hide_link
            text: UiStyle.fill(summary.texts, "hide")
            color: UiStyle.secondary_text
            onActivated: summary.hide_support()
        }
    }
}
