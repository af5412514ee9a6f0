import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The pack page: a header with the folder's name and size, the parts
// column (plan error, "Save as", the remove option, the interruption
// notices, the status of a started run), the "Disk space" column beside it
// and a row of seven buttons. Every part and button shows only while its
// condition on `pack_display` holds; the view computes nothing but those
// choices. `remove_files` is the user's choice, linked both ways by the host.
Item {
    id: view
    property packRecord pack_display
    property bool remove_files: false
    property real window_width: width
    property real view_height: height
    // The window's texts by key and its filler (key, arguments, count).
    property var texts: ({})
    property var filled: null

    signal back()
    signal pack()
    signal choose_destination()
    signal open_folder()
    signal pause()
    signal put_back()
    signal remove_files_toggled()
    signal continue_packing()

    function text_of(key) { return UiStyle.fill(view.texts, key) }
    // The host's own lookup where it gives one, else the text of `texts`.
    function fill(key, args) { return view.filled ? view.filled(key, args, 0) : UiStyle.fill(view.texts, key, args) }

    readonly property int pack_state: pack_display.state
    readonly property string plan_error: pack_display.plan_error
    readonly property bool pack_interrupted: pack_display.pack_interrupted
    readonly property bool put_back_interrupted: pack_display.put_back_interrupted
    readonly property bool journal_exists: pack_display.journal_exists
    readonly property planRecord chosen_plan: remove_files ? pack_display.remove_plan : pack_display.keep_plan
    // Ready to pack: nothing runs, the plan is known, nothing interrupted waits.
    readonly property bool ready: pack_state === PackState.Ready && plan_error === "" && !pack_interrupted && !put_back_interrupted
    // "Put the files back" and "Continue packing" resolve an interrupted or stopped pack with removal.
    readonly property bool resumable: !put_back_interrupted
        && ((pack_state === PackState.Ready && pack_interrupted) || ((pack_state === PackState.Paused || pack_state === PackState.Failed) && journal_exists))

    readonly property alias top_line: top_line
    readonly property alias title: title
    readonly property alias size_line: size_line
    readonly property alias icon: icon
    readonly property alias parts: parts
    readonly property alias space_part: space_part
    readonly property alias plan_error_line: plan_error_line
    readonly property alias save_as_row: save_as_row
    readonly property alias path_box: path_box
    readonly property alias browse_button: browse_button
    readonly property alias remove_option: remove_option
    readonly property alias remove_box: remove_box
    readonly property alias remove_explanation: remove_explanation
    readonly property alias pack_notice: pack_notice
    readonly property alias put_back_notice: put_back_notice
    readonly property alias status_part: status_part
    readonly property alias buttons: buttons
    readonly property alias back_button: back_button
    readonly property alias pack_button: pack_button
    readonly property alias put_back_button: put_back_button
    readonly property alias finish_put_back_button: finish_put_back_button
    readonly property alias continue_button: continue_button
    readonly property alias pause_button: pause_button
    readonly property alias open_folder_button: open_folder_button

    // The parts column's width, 40 px more than each part's.
    readonly property real parts_width: window_width - 261
    // Nothing scrolls or wraps: the "Save as" row and the button row set the narrowest view.
    readonly property real minimum_width: Math.max(buttons.minimum_width, 261 + 40 + save_as_row.minimum_width)
    // Nothing scrolls: every row at its height, the parts column's and the space column's content.
    implicitHeight: top_line.height + header.height + 1 + Math.max(parts.implicitHeight + 40,
                                                                     space_part.implicitHeight) + 1 + button_row.height

    Separator {
        id: top_line
        visible: UiStyle.language_applied
        width: view.window_width
        height: visible ? 1 : 0
    }

    // Header: the icon at the reading start, the folder's name and its size.
    Item {
        id: header
        y: top_line.height
        width: view.window_width
        height: Math.max(22, title.height + 4 + size_line.height) + 26

        FolderIcon {
            id: icon
            width: 22
            height: 22
            x: UiStyle.right_to_left ? header.width - 20 - 22 : 20
            y: 14 + Math.max(header.height - 26 - 22, 0) / 2
        }
        Column {
            x: UiStyle.right_to_left ? 12 : 52
            y: 14
            width: header.width - 64
            spacing: 4
            Text {
                id: title
                width: parent.width
                text: view.pack_display.folder_name
                font.pixelSize: 18
                font.weight: 600
                color: UiStyle.foreground
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: size_line
                width: parent.width
                text: view.pack_state === PackState.Reading ? view.text_of("calculating") : view.pack_display.size_line
                color: UiStyle.secondary_text
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    Separator {
        y: header.y + header.height
        width: view.window_width
        height: 1
    }

    // Body: the parts column, an upright line and the space column; mirrored in right-to-left languages.
    Item {
        id: body
        y: header.y + header.height + 1
        width: view.window_width
        height: view.view_height - y - 1 - button_row.height

        Column {
            id: parts
            x: (UiStyle.right_to_left ? 261 : 0) + 20
            y: 20
            width: view.parts_width - 40
            spacing: 10

            Text {
                id: plan_error_line
                visible: view.plan_error !== ""
                width: parent.width
                text: view.plan_error
                color: UiStyle.critical
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.label_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            FlexLine {
                id: save_as_row
                // A name already taken is no dead end: another can be chosen here.
                visible: (view.plan_error === "" || view.pack_display.name_taken) && view.pack_state !== PackState.Reading
                width: parent.width
                gap: 8
                reversed: UiStyle.right_to_left
                Text {
                    text: view.text_of("pack_save_as")
                    color: UiStyle.foreground
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: UiStyle.label_alignment
                    elide: Text.ElideRight
                    FlexLine.preferred_width: 112
                    FlexLine.minimum_width: 112
                    FlexLine.maximum_width: 112
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                PathBox {
                    id: path_box
                    path: view.pack_display.archive_path
                    framed: false
                    FlexLine.preferred_width: 120
                    FlexLine.minimum_width: 120
                    FlexLine.grow: 1
                    FlexLine.minimum_height: text_height + 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: view.text_of("pack_save_as")
                    Accessible.description: path
                }
                Button {
                    id: browse_button
                    visible: view.pack_state === PackState.Ready && !view.pack_interrupted && !view.put_back_interrupted
                    text: view.text_of("pack_browse")
                    FlexLine.minimum_width: 32
                    FlexLine.minimum_height: 32
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: view.choose_destination()
                }
            }
            Column {
                id: remove_option
                visible: view.ready
                width: parent.width
                spacing: 6
                TickBox {
                    id: remove_box
                    Accessible.name: text
                    x: UiStyle.right_to_left ? parent.width - width : 0
                    width: Math.min(implicitWidth, parent.width)
                    height: Math.max(implicitHeight, 18)
                    padding: 0
                    text: view.text_of("remove_files_option")
                    LayoutMirroring.enabled: UiStyle.right_to_left
                    onToggled: {
                        view.remove_files = checked
                        view.remove_files_toggled()
                    }
                    // Follows the choice whichever side changes it; a click above breaks no link.
                    Binding on checked { value: view.remove_files }
                }
                Text {
                    id: remove_explanation
                    x: UiStyle.right_to_left ? 0 : 28
                    width: parent.width - 28
                    text: view.text_of(view.remove_files ? "removal_explained" : "folder_left_as_is")
                    color: view.remove_files ? UiStyle.critical : UiStyle.secondary_text
                    font.pixelSize: UiStyle.small_font_size
                    wrapMode: Text.WordWrap
                    horizontalAlignment: UiStyle.label_alignment
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Text {
                id: pack_notice
                visible: view.pack_state === PackState.Ready && view.pack_interrupted
                width: parent.width
                text: view.fill(view.pack_display.nothing_packed ? "pack_interrupted_nothing_packed"
                                                                                  : "pack_interrupted_notice",
                                [view.pack_display.archive_name])
                font.weight: 600
                color: UiStyle.foreground
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.label_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: put_back_notice
                visible: view.pack_state === PackState.Ready && view.put_back_interrupted
                width: parent.width
                text: view.fill("put_back_interrupted_notice", [view.pack_display.archive_name])
                font.weight: 600
                color: UiStyle.foreground
                wrapMode: Text.WordWrap
                horizontalAlignment: UiStyle.label_alignment
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            PackStatusPart {
                id: status_part
                visible: view.pack_state !== PackState.Reading && view.pack_state !== PackState.Ready
                width: parent.width
                display: view.pack_display
                remove_files: view.remove_files
                text_of: view.text_of
                fill: view.fill
            }
        }
        Separator {
            x: UiStyle.right_to_left ? 260 : view.window_width - 261
            width: 1
            height: body.height
        }
        PackSpacePart {
            id: space_part
            x: UiStyle.right_to_left ? 0 : view.window_width - 260
            height: body.height
            display: view.pack_display
            chosen_remove: view.remove_files
            text_of: view.text_of
            fill: view.fill
        }
    }
    Separator {
        y: body.y + body.height
        width: view.window_width
        height: 1
    }

    // The seven buttons in reading order, packed at the reading end; none is the primary one.
    Item {
        id: button_row
        y: view.view_height - height
        width: view.window_width
        height: buttons.tallest + 32
        FlexLine {
            id: buttons
            readonly property real tallest: {
                let h = 0
                for (const b of [back_button, pack_button, put_back_button, finish_put_back_button, continue_button,
                                 pause_button, open_folder_button])
                    if (b.visible) h = Math.max(h, b.implicitHeight)
                return h
            }
            width: parent.width
            height: parent.height
            gap: 8
            left_padding: 20
            right_padding: 20
            top_padding: 12
            bottom_padding: 20
            justify: FlexLine.End
            align: FlexLine.Start
            reversed: UiStyle.right_to_left

            Button {
                id: back_button
                Accessible.name: text
                visible: view.pack_state !== PackState.Packing && view.pack_state !== PackState.Pausing && view.pack_state !== PackState.PuttingBack
                text: view.text_of("pack_back")
                onClicked: view.back()
            }
            Button {
                id: pack_button
                Accessible.name: text
                visible: view.ready
                text: view.text_of(view.remove_files ? "pack_and_remove" : "pack_start")
                enabled: view.chosen_plan.known && view.chosen_plan.fits
                onClicked: view.pack()
            }
            Button {
                id: put_back_button
                Accessible.name: text
                visible: view.resumable
                text: view.text_of("put_files_back")
                onClicked: view.put_back()
            }
            Button {
                id: finish_put_back_button
                Accessible.name: text
                visible: view.put_back_interrupted && (view.pack_state === PackState.Ready || view.pack_state === PackState.Failed)
                text: view.text_of("finish_putting_back")
                onClicked: view.put_back()
            }
            Button {
                id: continue_button
                Accessible.name: text
                visible: view.resumable
                text: view.text_of("continue_packing")
                // Continuing always removes, so only the removal plan counts, and only before a run.
                enabled: view.pack_state !== PackState.Ready || view.pack_display.remove_plan.fits
                onClicked: view.continue_packing()
            }
            Button {
                id: pause_button
                Accessible.name: text
                visible: view.pack_state === PackState.Packing || view.pack_state === PackState.Pausing
                text: view.text_of(!view.remove_files ? "cancel" : view.pack_state === PackState.Pausing ? "pack_pausing" : "pack_pause")
                enabled: view.pack_state === PackState.Packing
                onClicked: view.pause()
            }
            Button {
                id: open_folder_button
                Accessible.name: text
                // Not once the pack removed the emptied folder: the view would offer the folder that is gone.
                visible: (view.pack_state === PackState.Packed && !view.pack_display.folder_removed)
                         || view.pack_state === PackState.PutBack
                text: view.text_of("pack_open_folder")
                onClicked: view.open_folder()
            }
        }
    }
}
