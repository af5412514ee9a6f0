import QtQuick
import QtQuick.Controls

// A turning spinner and a line of text; the spinner stands at the start of
// the line, on the right in right-to-left languages.
Row {
    id: row
    property alias text: label.text
    readonly property alias label: label
    readonly property alias spinner: spinner
    spacing: 8
    LayoutMirroring.enabled: UiStyle.right_to_left
    LayoutMirroring.childrenInherit: true

    BusyIndicator {
        id: spinner
        width: 16
        height: 16
        padding: 0
        running: true
        // An assistive tool reads a progress indicator's range from these
        // (Qt's names); it has no value while it turns without an end.
        Accessible.role: Accessible.ProgressBar
        readonly property real minimumValue: 0
        readonly property real maximumValue: 1
    }
    Text {
        id: label
        color: UiStyle.secondary_text
        horizontalAlignment: UiStyle.leading_alignment
        // The side is UiStyle's; the mirrored row must not flip it back.
        LayoutMirroring.enabled: false
        anchors.verticalCenter: spinner.verticalCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
