import QtQuick
import QtQuick.Controls

// A turning spinner and a line of text; the spinner stands at the start of
// the line, on the right in right-to-left languages.
Row {
    id: row
    property alias text: label.text
    // False while the window waits for the person: the spinner stops.
    property bool turning: true
    readonly property alias label: label
    readonly property alias spinner: indicator
    spacing: 8
    LayoutMirroring.enabled: UiStyle.right_to_left
    LayoutMirroring.childrenInherit: true

    // What an assistive tool sees of the spinner: a progress indicator with
    // its range and, while it turns without an end, no value (the names are
    // those gui/qt/range_accessible.cpp reads). Controls' BusyIndicator
    // would claim a role of its own, without a range.
    Item {
        id: indicator
        width: 16
        height: 16
        Accessible.role: Accessible.ProgressBar
        readonly property real minimumValue: 0
        readonly property real maximumValue: 1
        readonly property alias running: spinner.running

        BusyIndicator {
            id: spinner
            anchors.fill: parent
            padding: 0
            // Only while shown: a hidden spinner still asks for a frame each vsync.
            running: indicator.visible && row.turning
            // A stop soon after a start (a prompt that comes at once) leaves
            // the style's fade at nought with its turning still asking for
            // frames: a stopped spinner hides itself instead.
            visible: running
            Accessible.ignored: true
        }
    }
    Text {
        id: label
        color: UiStyle.secondary_text
        horizontalAlignment: UiStyle.leading_alignment
        // The side is UiStyle's; the mirrored row must not flip it back.
        LayoutMirroring.enabled: false
        anchors.verticalCenter: indicator.verticalCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
