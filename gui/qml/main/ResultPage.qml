import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The archive page while a run of the open archive goes on and after it
// ends: the run's title, a busy line while disk space is checked, the
// progress while the run works, the archives of a queue left undone, and a
// footer line of the outcome, "Open another archive…" after a finished run
// with a destination, and the run's buttons. Everything comes from
// ui.status_lines; every action leaves through ui's signals.
Item {
    id: page
    required property MainWindowInterface ui
    readonly property statusRecord status: ui.status_lines
    readonly property int run_state: status.state

    readonly property alias title: title
    readonly property alias busy_line: busy_line
    readonly property alias progress: progress
    readonly property alias queue_line: queue_line
    readonly property alias footer: footer
    readonly property alias summary: summary
    readonly property alias another_archive: another_archive
    readonly property alias buttons: buttons

    implicitHeight: column.implicitHeight

    Column {
        id: column
        x: UiStyle.page_margin
        width: page.width - 2 * UiStyle.page_margin
        topPadding: 12
        bottomPadding: UiStyle.page_margin
        spacing: 10

        Text {
            id: title
            width: column.width
            text: page.status.title
            color: UiStyle.foreground
            font.weight: 600
            elide: Text.ElideRight
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        BusyLine {
            id: busy_line
            visible: page.run_state === RunState.Checking
            width: column.width
            text: page.status.checking_text
            turning: !page.status.waiting_answer
        }
        RunProgress {
            id: progress
            visible: [2, 3, 4, 5, 9].includes(page.run_state)
            width: column.width
            status: page.status
        }
        Text {
            id: queue_line
            width: column.width
            text: page.status.batch_list
            visible: text !== ""
            color: UiStyle.secondary_text
            wrapMode: Text.WordWrap
            horizontalAlignment: UiStyle.label_alignment
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // The outcome takes what the other cells leave; the button and the
        // run's buttons stand centred in the line's height. Where they would
        // leave the outcome less than a readable column, they go on a line
        // of their own under it.
        FlexLine {
            id: footer
            width: column.width
            gap: 12
            reversed: UiStyle.right_to_left
            wrap: true

            ResultSummary {
                id: summary
                status: page.status
                texts: page.ui.texts
                FlexLine.preferred_width: 0
                FlexLine.minimum_width: 280
                FlexLine.grow: 1
                onSupport: page.ui.open_support_page()
                onHide_support: page.ui.hide_support()
            }
            Item {
                visible: page.run_state === RunState.Finished && page.status.can_open_folder
                implicitWidth: another_archive.implicitWidth
                implicitHeight: Math.max(another_archive.implicitHeight, 32)
                FlexLine.minimum_width: 32
                Button {
                    id: another_archive
                    width: parent.width
                    height: Math.max(Math.min(parent.height, implicitHeight), 32)
                    y: Math.max(0, (parent.height - height) / 2)
                    text: page.ui.texts.open_another_archive
                    onClicked: page.ui.open_archive()
                }
            }
            Item {
                implicitWidth: buttons.implicitWidth
                implicitHeight: buttons.implicitHeight
                FlexLine.minimum_width: buttons.minimum_width
                ProgressView {
                    id: buttons
                    width: parent.width
                    height: Math.max(Math.min(parent.height, implicitHeight), minimum_height)
                    y: Math.max(0, (parent.height - height) / 2)
                    status: page.status
                    texts: page.ui.texts
                    onBack: page.ui.progress_back()
                    onStart: page.ui.start_run()
                    onRestore_archive: page.ui.restore_archive()
                    onOpen_folder: page.ui.open_result_folder()
                    onPause: page.ui.pause_run()
                    onResume: page.ui.resume_run()
                    onContinue_past_damaged: page.ui.continue_past_damaged()
                    onChoose_part_again: page.ui.choose_part_again()
                }
            }
        }
    }
}
