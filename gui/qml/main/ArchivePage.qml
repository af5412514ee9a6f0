import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The page of an open archive, one stack from the top: a line once the
// language is applied, the header (name, summary, the file-name encoding
// row and its notice, the settings button), a line, the body (the entries
// list, a line, the 260 px disk-space column), a line, and the extract
// panel, or the result page while a run is shown. It holds nothing of its
// own: every value is ui's and every action one of ui's signals.
FocusScope {
    id: page
    required property MainWindowInterface ui
    readonly property var texts: ui.texts
    readonly property int run_state: ui.status_lines.state
    readonly property bool rtl: UiStyle.right_to_left
    readonly property bool offers_encoding: ui.encoding_index >= 0

    readonly property alias top_line: top_line_area.item
    readonly property alias header: header
    readonly property alias title_block: title_block
    readonly property alias name_text: name_text
    readonly property alias summary_text: summary_text
    readonly property alias encoding_row: encoding_area.item
    readonly property alias encoding_notice: notice_area.item
    readonly property alias settings_button: settings_button
    readonly property alias header_line: header_line
    readonly property alias body: body
    readonly property alias entries_list: entries_list
    readonly property alias body_line: body_line
    readonly property alias disk_column: disk_column
    readonly property alias disk_view: disk_view
    readonly property alias disk_meter: disk_meter
    readonly property alias fade: fade_area.item
    readonly property alias lower_line: lower_line
    readonly property alias extract_panel: panel_area.item
    readonly property alias result_page: result_area.item

    // The fade shows that the meter goes on below: while it is more than
    // 1 px taller than the column and the column is more than 1 px short of its end.
    readonly property bool fade_shown: disk_view.contentHeight > disk_view.height + 1
        && -disk_view.contentY > disk_view.height - disk_view.contentHeight + 1

    // Everything but the body keeps its height; the body takes the rest.
    readonly property real lower_height: panel_area.active ? panel_area.height : result_area.height
    readonly property real fixed_height: (top_line_area.active ? 1 : 0) + header.height + 1 + 1 + lower_height

    // Focus first goes to the rows; the message line stands above the lower part.
    Component.onCompleted: {
        entries_list.focus_rows()
        ui.message_anchor = body.y + body.height
    }

    // Control (without Alt) and F, from anywhere on the page: no part of the
    // page takes that key, so it comes up to here.
    Keys.onPressed: (event) => {
        const control = (event.modifiers & Qt.ControlModifier) && !(event.modifiers & Qt.AltModifier)
        if (!control || event.key !== Qt.Key_F) {
            event.accepted = false
            return
        }
        entries_list.filter.forceActiveFocus()
        entries_list.filter.selectAll()
        event.accepted = true
    }

    Loader {
        id: top_line_area
        active: UiStyle.language_applied
        width: page.width
        height: active ? 1 : 0
        sourceComponent: Separator {}
    }

    Item {
        id: header
        y: top_line_area.height
        width: page.width
        height: 14 + Math.max(title_block.implicitHeight, 32) + 12

        Column {
            id: title_block
            x: page.rtl ? 12 + 32 + 12 : UiStyle.page_margin
            y: 14
            width: Math.max(page.width - UiStyle.page_margin - 12 - 12 - 32, 0)
            spacing: 4

            Text {
                id: name_text
                width: title_block.width
                text: page.ui.archive_name
                font.pixelSize: 18
                font.weight: 600
                color: UiStyle.foreground
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: summary_text
                width: title_block.width
                text: page.ui.archive_summary
                color: UiStyle.secondary_text
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                id: encoding_area
                active: page.offers_encoding
                visible: active
                width: title_block.width
                sourceComponent: EncodingRow {
                    ui: page.ui
                    width: title_block.width
                    height: implicitHeight
                    top_padding: 4
                    combo_grow: 1
                    combo_enabled: !page.ui.encoding_locked && page.run_state === RunState.None && !page.ui.preparing_copy
                    // The row's choice is taken at once; the failure page's waits for "Retry".
                    onChosen: (index) => page.ui.change_encoding(index)
                    Item { FlexLine.minimum_width: 0; FlexLine.preferred_width: 0; FlexLine.grow: 1 }
                }
            }
            Loader {
                id: notice_area
                active: page.offers_encoding && page.ui.encoding_locked
                visible: active
                width: title_block.width
                sourceComponent: Text {
                    width: title_block.width
                    text: page.texts.names_keep_encoding
                    wrapMode: Text.Wrap
                    font.pixelSize: UiStyle.small_font_size
                    color: UiStyle.secondary_text
                    horizontalAlignment: UiStyle.label_alignment
                    LayoutMirroring.enabled: false
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        SettingsButton {
            id: settings_button
            x: page.rtl ? 12 : page.width - 12 - 32
            y: 14
            width: 32
            height: 32
            accessible_name: page.texts.settings_button
            onClicked: page.ui.open_settings()
        }
    }
    Separator {
        id: header_line
        y: header.y + header.height
        width: page.width
        height: 1
    }

    Item {
        id: body
        y: header_line.y + 1
        width: page.width
        height: Math.max(page.height - page.fixed_height, entries_list.minimum_height)
        onHeightChanged: page.ui.message_anchor = body.y + body.height
        onYChanged: page.ui.message_anchor = body.y + body.height

        EntriesList {
            id: entries_list
            x: page.rtl ? 261 : 0
            width: Math.max(body.width - 261, 0)
            height: body.height
            rows: page.ui.entry_rows
            // One value with the window's: an opened archive's empty filter empties the field.
            filter_text: page.ui.filter_text
            // A run started before the archive could be read has no rows yet: nothing to say of them.
            empty_text: page.ui.entry_rows === null && page.run_state !== RunState.None ? ""
                : page.ui.filter_text !== "" ? page.texts.no_entries_match
                : page.ui.archive_state === ArchiveState.AllExtracted ? page.texts.all_entries_extracted
                : page.texts.archive_empty
            can_open: page.ui.archive_state === ArchiveState.New && page.ui.plan_display.known
                && !page.ui.entries_locked && page.run_state === RunState.None && !page.ui.preparing_copy
            can_drag: page.ui.drag_out_enabled && page.ui.archive_state === ArchiveState.New && !page.ui.entries_locked
                && page.run_state === RunState.None && !page.ui.preparing_copy
            drag_row: page.ui.drag_row
            drag_flag: page.ui.drag_flag
            name_label_text: page.texts.column_name
            size_label_text: page.texts.column_size
            filter_placeholder: page.texts.filter_by_name
            folder_text: page.texts.kind_folder
            link_kind_text: page.texts.kind_link
            file_text: page.texts.kind_file
            link_size_text: page.texts.link_size
            on_arrow_on_row: (row, right) => page.ui.arrow_on_row(row, right)
            on_set_folder_expanded: (row, mode) => page.ui.set_folder_expanded(row, mode)
            onSelect_row: (row, mode) => page.ui.select_row(row, mode)
            onDrag_entry: (row) => page.ui.drag_entry(row)
            onFilter_changed: (text) => page.ui.filter_changed(text)
            onOpen_entry: (row) => page.ui.open_entry(row)
        }
        Separator {
            id: body_line
            x: page.rtl ? 260 : body.width - 261
            width: 1
            height: body.height
        }
        ScrollView {
            id: disk_column
            x: page.rtl ? 0 : body.width - 260
            width: 260
            height: body.height
            // The meter scrolls under the body's edges, never over the header.
            clip: true
            // The scroll bar where a line of the language ends: on the left in
            // right-to-left ones (the meter inside lays itself out).
            LayoutMirroring.enabled: page.rtl
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            // Shown whenever the meter is taller than the column (the window at
            // its smallest): the verdict's rest and the notes are reached by it.
            ScrollBar.vertical.policy: disk_view.contentHeight > disk_column.height ? ScrollBar.AlwaysOn
                                                                                    : ScrollBar.AsNeeded

            Flickable {
                id: disk_view
                clip: true
                contentWidth: 260
                contentHeight: disk_meter.implicitHeight
                boundsBehavior: Flickable.StopAtBounds

                DiskMeter {
                    id: disk_meter
                    width: 260
                    height: implicitHeight
                    plan: page.ui.plan_display
                    // The plan is from before the run: during it the run's line tells the space.
                    dimmed: page.run_state !== RunState.None
                    texts: page.ui.texts
                    filled: (key, args, count) => page.ui.filled(key, args, count)
                }
                // Kept on the column's bottom 36 px while the meter scrolls under it.
                Loader {
                    id: fade_area
                    active: page.fade_shown
                    y: disk_view.height + disk_view.contentY - 36
                    width: 260
                    height: 36
                    sourceComponent: Rectangle {
                        readonly property color base: UiStyle.background
                        gradient: Gradient {
                            GradientStop { position: 0; color: UiStyle.with_alpha(base, 0) }
                            GradientStop { position: 0.4; color: UiStyle.with_alpha(base, 0.65) }
                            GradientStop { position: 0.65; color: base }
                            GradientStop { position: 1; color: base }
                        }
                    }
                }
            }
        }
    }
    Separator {
        id: lower_line
        y: body.y + body.height
        width: page.width
        height: 1
    }

    Loader {
        id: panel_area
        active: page.run_state === RunState.None
        y: lower_line.y + 1
        width: page.width
        height: item ? (item as Item).implicitHeight : 0
        sourceComponent: ExtractPanel { ui: page.ui; list: entries_list }
    }
    Loader {
        id: result_area
        active: page.run_state !== RunState.None
        y: lower_line.y + 1
        width: page.width
        height: item ? (item as Item).implicitHeight : 0
        sourceComponent: ResultPage { ui: page.ui }
    }
}
