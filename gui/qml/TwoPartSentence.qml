import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import Kestrune.Windows

// The outcome block of a run: its main sentence (the message, joined with
// the warning when there is one), the failure's own message, what going
// past damaged entries does, the damaged entries' count, their list in a
// scrolling box of at most 110 px, where that list was saved, and that the
// part picked from another folder may be the wrong one. `status`
// is the run's status lines record under its own field names; a missing
// field reads as empty. Every text wraps.
StackedRows {
    id: block
    property statusRecord status
    // The translated joining pattern of the two sentences, set by the host.
    property string pair_pattern: "{} {}."
    readonly property alias sentence: sentence
    readonly property alias failure: failure
    readonly property alias explanation: explanation
    readonly property alias damaged_count: damaged_count
    readonly property alias list: list
    readonly property alias list_text: list_text
    readonly property alias report: report
    readonly property alias part_note: part_note

    // A pattern without its two places joins by a space.
    function joined(first, added) {
        if (added === "") return first
        if (block.pair_pattern.split("{}").length < 3) return first + " " + added
        return UiStyle.filled_text(block.pair_pattern, [first, added])
    }
    // Failed (7, unless the user cancelled), refused for lack of space (8),
    // and a batch in which an archive failed.
    readonly property bool critical: (block.status.state === RunState.Failed && !block.status.cancelled)
                                     || block.status.state === RunState.NoSpace || block.status.batch_failed

    spacing: 4

    // The sentence and the count keep the window's font size; the other
    // lines are small.
    component Line: Text {
        width: block.width
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        // The side is UiStyle's; a host that mirrors its layout must not flip it back.
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Line {
        id: sentence
        text: block.joined(block.status.message, block.status.warning_text)
        color: block.critical ? UiStyle.critical : UiStyle.foreground
    }
    // A failed batch's line of the archives that ended as they should.
    Line {
        id: passed
        text: block.status.batch_passed
        visible: text !== ""
        color: UiStyle.foreground
    }
    Line {
        id: failure
        text: block.status.failure_detail
        font.pixelSize: UiStyle.small_font_size
        visible: text !== ""
        color: UiStyle.secondary_text
    }
    // Shown with the flag of a stop at damaged data, whatever its text.
    Line {
        id: explanation
        text: block.status.damaged_note
        font.pixelSize: UiStyle.small_font_size
        visible: block.status.damaged_stop
        color: UiStyle.foreground
    }
    Line {
        id: damaged_count
        text: block.status.damaged_count
        visible: text !== ""
        color: UiStyle.critical
        font.weight: 600
    }
    // Goes with the count, even when the record has no lines.
    ScrollView {
        id: list
        visible: damaged_count.visible
        width: Math.max(block.width, 50)
        height: Math.min(list_text.implicitHeight, 110)
        contentWidth: availableWidth
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        Line {
            id: list_text
            // Room for the vertical scroll bar.
            width: list.width - 14
            text: block.status.damaged_lines
            font.pixelSize: UiStyle.small_font_size
            color: UiStyle.foreground
        }
    }
    Line {
        id: report
        text: block.status.damaged_list
        font.pixelSize: UiStyle.small_font_size
        visible: text !== ""
        color: UiStyle.secondary_text
    }
    Line {
        id: part_note
        text: block.status.part_note
        visible: text !== ""
        color: UiStyle.foreground
        // A path breaks anywhere once it is longer than a line.
        wrapMode: Text.Wrap
    }
}
