import QtQuick
import Kestrune.Windows

// The notes under a space plan: why it needs what it needs, or what the user
// can do about it. `plan` is the space plan record under its own field
// names. Each note shows while its condition holds, in a fixed order, 2 px
// apart; with none the column has no height.
Item {
    id: notes
    property planRecord plan
    // The host's texts by key (the window's `texts`: a counted text as its
    // forms) and, where it has one, its own lookup that fills a text's
    // placeholders and takes a counted text's form by the count (the
    // window's `filled`).
    property var texts: null
    property var filled: null
    readonly property alias items: notes_repeater
    // The widest shown note on one line: the width the column would like.
    readonly property real preferred_width: {
        let widest = 0
        for (let i = 0; i < notes_repeater.count; ++i) {
            const note = notes_repeater.itemAt(i)
            if (note && note.note[0]) widest = Math.max(widest, note.implicitWidth)
        }
        return widest
    }

    // The host's own lookup where it gives one, else the text of `texts`.
    function text_of(key, args, count) {
        return notes.filled ? notes.filled(key, args, count) : UiStyle.fill(notes.texts, key, args, count)
    }

    // [condition, key, arguments, count] of each note, in order. Reading
    // `texts` here makes the notes follow a change of language.
    readonly property var shown: {
        void notes.texts
        const split = notes.plan.big_file_parts > 1
        const whole_archive = notes.plan.whole_archive
        return [
            [notes.plan.only_text !== "", "note_removal_requires_only", [notes.plan.only_text], 0],
            [notes.plan.could_keep, "note_keeping_also_fits", [], 0],
            [notes.plan.solid_block, "note_solid_block", [], 0],
            [notes.plan.other_drive, "note_other_drive", [], 0],
            [notes.plan.cannot_release, "note_cannot_release", [], 0],
            [notes.plan.big_file_text !== "",
             split ? (whole_archive ? "note_archive_split" : "note_file_split")
                   : (whole_archive ? "note_archive_whole" : "note_file_whole"),
             split ? [notes.plan.big_file_text, String(notes.plan.big_file_parts), notes.plan.missing_text]
                   : [notes.plan.big_file_text, notes.plan.missing_text],
             notes.plan.big_file_parts],
        ]
    }
    readonly property bool any_shown: shown.some(note => note[0])

    implicitWidth: preferred_width
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: notes.width
        spacing: 2

        Repeater {
            id: notes_repeater
            model: 6
            Text {
                required property int index
                readonly property var note: notes.shown[index]
                visible: note[0]
                width: notes.width
                text: note[0] ? notes.text_of(note[1], note[2], note[3]) : ""
                color: UiStyle.secondary_text
                font.pixelSize: UiStyle.small_font_size
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.label_alignment
                // The side is UiStyle's; a host that mirrors its layout must not flip it back.
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
