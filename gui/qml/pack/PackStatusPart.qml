import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import Kestrune.Windows

// What a started pack or putting-back is doing or how it ended: a title by
// state, the bar and figures while packing (2 to 4), a spinner while files
// are put back (8), one sentence (red on failure) and, after two outcomes,
// a note on the files involved; a pack that removes files says under its
// figures what a pause costs, what it kept and dropped, or that it came after
// the last removal. Everything arrives finished in `display`.
Column {
    id: part
    property packRecord display
    property bool remove_files: false
    property var text_of: (key) => key
    property var fill: (key, args) => key

    readonly property int pack_state: display.state
    readonly property alias title: title
    readonly property alias progress: progress
    readonly property alias bar: bar
    readonly property alias figures: figures
    readonly property alias spinner: spinner
    readonly property alias sentence: sentence
    readonly property alias files_left: files_left
    readonly property alias changed_files: changed_files
    readonly property alias pause_note: pause_note

    readonly property var titles: ({ 4: "packing_paused", 5: "packing_stopped", 6: "packing_complete",
                                     7: "packing_failed", 8: "putting_files_back", 9: "restore_complete" })
    function sentence_text() {
        switch (pack_state) {
        case 3: return display.pause_text !== "" ? display.pause_text : text_of("pausing")
        case 4: return text_of(display.nothing_packed ? "pack_paused_nothing_removed" : "pack_progress_saved")
        case 5: return text_of("pack_nothing_kept")
        case 6: return fill(!remove_files ? "pack_created_kept"
                            : display.folder_removed ? "pack_created_folder_removed" : "pack_created_removed",
                            [display.archive_name])
        case 7: return display.failure_text
        case 9: return fill(display.nothing_packed ? "nothing_put_back" : "files_put_back", [display.folder_name])
        default: return ""
        }
    }

    spacing: 10

    Text {
        id: title
        width: parent.width
        text: part.titles[part.pack_state] !== undefined ? part.text_of(part.titles[part.pack_state])
            : part.fill("packing_folder", [part.display.folder_name])
        font.weight: 600
        color: UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Column {
        id: progress
        visible: part.pack_state >= PackState.Packing && part.pack_state <= PackState.Paused
        width: parent.width
        spacing: 8
        MeterBar {
            id: bar
            width: parent.width
            height: 6
            fraction: part.display.progress
        }
        Text {
            id: figures
            width: parent.width
            text: part.display.progress_text
            color: UiStyle.foreground
            wrapMode: Text.NoWrap
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Item {
        visible: part.pack_state === PackState.PuttingBack
        width: parent.width
        height: 16
        BusyIndicator {
            id: spinner
            x: UiStyle.right_to_left ? parent.width - width : 0
            width: 16
            height: 16
            padding: 0
            running: parent.visible
        }
    }
    Text {
        id: sentence
        visible: text !== ""
        width: parent.width
        text: part.sentence_text()
        color: part.pack_state === PackState.Failed ? UiStyle.critical : UiStyle.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: pause_note
        visible: part.pack_state !== PackState.Pausing && part.display.pause_text !== ""
        width: parent.width
        text: part.display.pause_text
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: files_left
        visible: part.pack_state === PackState.Packed && part.display.files_left_count > 0
        width: parent.width
        text: part.display.files_left_text
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: changed_files
        visible: part.pack_state === PackState.PutBack && part.display.changed_files_count > 0
        width: parent.width
        text: part.display.changed_files_text
        color: UiStyle.secondary_text
        wrapMode: Text.WordWrap
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
