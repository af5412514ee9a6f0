import QtQuick
import "records.js" as Records

// The notes under a space plan: why it needs what it needs, or what the user
// can do about it. `plan` is the space plan record under its own field
// names. Each note shows while its condition holds, in a fixed order, 2 px
// apart; with none the column has no height.
Item {
    id: notes
    property var plan: ({})
    // The host's texts by key (the window's `texts`) and its lookup that
    // fills a text's placeholders, taking a counted text's form by the count
    // (the window's `filled`). Without a host: English.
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

    readonly property var english: ({
        note_removal_requires_only: ["Removing the archive during extraction requires only {}."],
        note_keeping_also_fits: ["There is also enough space to keep the archive."],
        note_solid_block: ["Most of the required space is one solid block, which can only be released after it is fully extracted."],
        note_other_drive: ["The destination is on another drive, so removing the archive does not free space there."],
        note_cannot_release: ["This drive cannot release space inside a file, so the compressed archive remains whole until extraction completes."],
        note_archive_split: ["This archive is one {} file split across {} part. Parts can only be removed once that whole file is out, so it needs room for all of it. Free {} more, or extract it to another drive.",
                             "This archive is one {} file split across {} parts. Parts can only be removed once that whole file is out, so it needs room for all of it. Free {} more, or extract it to another drive."],
        note_file_split: ["One {} file in this archive is split across {} part. Parts can only be removed once that whole file is out, so it needs room for all of it. Free {} more, or extract it to another drive.",
                          "One {} file in this archive is split across {} parts. Parts can only be removed once that whole file is out, so it needs room for all of it. Free {} more, or extract it to another drive."],
        note_archive_whole: ["This archive is one {} file. Its space in the archive is only released once all of it is out, so it needs room for all of it. Free {} more, or extract it to another drive."],
        note_file_whole: ["One file in this archive is {}. Its space in the archive is only released once all of it is out, so it needs room for all of it. Free {} more, or extract it to another drive."],
    })

    function field(name) { return Records.text(notes.plan, name) }
    function flag(name) { return Records.flag(notes.plan, name) }
    function parts() { return Math.trunc(Records.number(notes.plan, "big_file_parts")) }
    // Without the host's filler: a plain text of `texts`, else English.
    function text_of(key, args, count) {
        if (notes.filled) return notes.filled(key, args, count)
        const given = notes.texts ? notes.texts[key] : undefined
        const forms = typeof given === "string" ? [given] : notes.english[key]
        let next = 0
        return (forms[count === 1 ? 0 : 1] || forms[0]).replace(/\{(\d*)\}/g,
            (_, n) => String(n === "" ? args[next++] : args[Number(n)]))
    }

    // [condition, key, arguments, count] of each note, in order. Reading
    // `texts` here makes the notes follow a change of language.
    readonly property var shown: {
        void notes.texts
        const split = notes.parts() > 1
        const whole_archive = notes.flag("whole_archive")
        return [
            [notes.field("only_text") !== "", "note_removal_requires_only", [notes.field("only_text")], 0],
            [notes.flag("could_keep"), "note_keeping_also_fits", [], 0],
            [notes.flag("solid_block"), "note_solid_block", [], 0],
            [notes.flag("other_drive"), "note_other_drive", [], 0],
            [notes.flag("cannot_release"), "note_cannot_release", [], 0],
            [notes.field("big_file_text") !== "",
             split ? (whole_archive ? "note_archive_split" : "note_file_split")
                   : (whole_archive ? "note_archive_whole" : "note_file_whole"),
             split ? [notes.field("big_file_text"), String(notes.parts()), notes.field("missing_text")]
                   : [notes.field("big_file_text"), notes.field("missing_text")],
             notes.parts()],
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
