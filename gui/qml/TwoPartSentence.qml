import QtQuick
import "records.js" as Records

// The status block of a run: its main sentence (the message, joined with its
// added part when there is one), then the record's further lines that have a
// text. `status` is the run's status lines as an object; a missing field
// reads as empty.
StackedRows {
    id: block
    property var status: ({})
    // The translated joining pattern, set by the host.
    property string pair_pattern: "{} {}."
    // The further lines, in their order.
    readonly property var line_fields: ["failure_detail", "damaged_note", "damaged_count", "damaged_lines",
        "damaged_list", "warning_text"]
    readonly property alias sentence: sentence
    readonly property alias lines: lines

    function field(name) { return Records.text(block.status, name) }
    // Split rather than replace, so that neither part is read as a pattern.
    function joined(first, added) {
        if (added === "") return first
        const pieces = block.pair_pattern.split("{}")
        if (pieces.length < 3) return first + " " + added
        return pieces[0] + first + pieces[1] + added + pieces.slice(2).join("{}")
    }

    spacing: 4

    Text {
        id: sentence
        width: block.width
        text: block.joined(block.field("message"), block.field("message_tail"))
        // Failed or cancelled (7) and refused for lack of space (8).
        color: block.status && (block.status.state === 7 || block.status.state === 8) ? UiStyle.critical
                                                                                        : UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        // The side is UiStyle's; a host that mirrors its layout must not flip it back.
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        id: lines
        model: block.line_fields
        Text {
            required property string modelData
            width: block.width
            text: block.field(modelData)
            visible: text !== ""
            color: UiStyle.secondary_text
            font.pixelSize: UiStyle.small_font_size
            wrapMode: Text.WordWrap
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
