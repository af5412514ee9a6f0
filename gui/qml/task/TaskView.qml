import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// What the task window shows: the run's title and detail, the batch and
// space lines, then by run state the busy line, the progress, or the
// verdict with its space sentence and notes, the outcome, and the run's
// buttons at the bottom; the password and replace prompts lie over it all.
// It keeps no state: everything comes from `ui` (TaskWindow), and each
// section is built afresh whenever its condition turns true.
Item {
    id: task
    required property TaskWindowInterface ui
    readonly property statusRecord status: ui.status_lines
    readonly property planRecord plan: ui.plan_display
    readonly property int run_state: status.state
    readonly property real content_width: width - 2 * UiStyle.page_margin
    // What the column needs at the view's width.
    readonly property real needed_height: Math.ceil(column.implicitHeight + 12 + buttons.implicitHeight
                                                    + 2 * UiStyle.page_margin)

    readonly property alias header_block: header_block
    readonly property alias title_text: title_text
    readonly property alias detail_text: detail_text
    readonly property alias batch_line: batch_line
    readonly property alias pending_line: pending_line
    readonly property alias space_line: space_line
    readonly property alias busy_section: busy_section
    readonly property alias space_status_section: space_status_section
    readonly property alias verdict_section: verdict_section
    readonly property alias space_sentence_section: space_sentence_section
    readonly property alias summary_section: summary_section
    readonly property alias notes_section: notes_section
    readonly property alias buttons: buttons
    readonly property alias password_section: password_section
    readonly property alias replace_section: replace_section

    function text_of(key) { return ui.texts[key] || "" }
    // The sentence under the verdict: the figures, or what running with a smaller reserve leaves.
    function space_sentence() {
        const p = task.plan
        const fill = (key, args) => (task.ui.texts, task.ui.filled(key, args))
        if (!task.status.reserve_choice)
            return fill("space_figures_reserved", [p.available_text, p.required_text, p.reserve_text])
        const reduced = task.status.reserve_size
        if (reduced !== "")
            return fill("reserve_in_the_way", [p.required_text, p.available_text, reduced, p.after_any_text])
        return fill("reserve_in_the_way_none", [p.required_text, p.available_text, p.after_any_text])
    }

    // A section that is absent takes neither room nor the column's gap: an
    // inactive Loader would keep its last item's size.
    component Section: Loader {
        visible: active
    }

    component OptionalLine: Text {
        width: task.content_width
        color: UiStyle.secondary_text
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Column {
        id: column
        x: UiStyle.page_margin
        y: UiStyle.page_margin
        width: task.content_width
        spacing: 12

        Column {
            id: header_block
            width: parent.width
            spacing: 4
            Text {
                id: title_text
                width: parent.width
                text: task.status.title
                color: UiStyle.foreground
                font.pixelSize: 15
                font.weight: 600
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: detail_text
                width: parent.width
                text: task.status.detail
                color: UiStyle.secondary_text
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Section {
                id: batch_line
                active: task.status.batch_text !== ""
                sourceComponent: OptionalLine {
                    text: task.status.batch_text
                    elide: Text.ElideRight
                }
            }
            Section {
                id: pending_line
                active: task.status.batch_list !== ""
                sourceComponent: OptionalLine {
                    text: task.status.batch_list
                    wrapMode: Text.WordWrap
                }
            }
            Section {
                id: space_line
                active: task.status.space_text !== ""
                sourceComponent: OptionalLine {
                    text: task.status.space_text
                    elide: Text.ElideRight
                }
            }
        }
        Section {
            id: busy_section
            active: task.run_state === RunState.Checking
            sourceComponent: BusyLine {
                width: task.content_width
                text: task.status.checking_text
                turning: !task.status.waiting_answer
            }
        }
        Section {
            id: space_status_section
            active: [2, 3, 4, 5, 9].includes(task.run_state)
            sourceComponent: SpaceStatus {
                width: task.content_width
                status: task.status
            }
        }
        Section {
            id: verdict_section
            active: task.run_state === RunState.NoSpace
            sourceComponent: DiskVerdictLine {
                width: task.content_width
                plan: task.plan
                sufficient_text: task.text_of("sufficient_disk_space")
                insufficient_text: task.text_of("more_space_required")
                // This window has no "Reserved space" to lower: its own button is the way on.
                reserve_only_text: (task.ui.texts, task.ui.filled("shortfall_is_reserve_button", [task.status.reserve_size !== ""
                    ? task.ui.filled("extract_with_reserved", [task.status.reserve_size])
                    : task.text_of("extract_without_reserve")]))
                pair_text: task.text_of("pair")
            }
        }
        Section {
            id: space_sentence_section
            active: task.run_state === RunState.NoSpace
            sourceComponent: OptionalLine {
                text: task.space_sentence()
                wrapMode: Text.WordWrap
            }
        }
        Section {
            id: summary_section
            active: task.run_state !== RunState.NoSpace
            sourceComponent: ResultSummary {
                width: task.content_width
                status: task.status
                texts: task.ui.texts
                onSupport: task.ui.open_support_page()
                onHide_support: task.ui.hide_support()
            }
        }
        Section {
            id: notes_section
            active: task.run_state === RunState.NoSpace
            sourceComponent: DiskSpaceNotes {
                width: task.content_width
                plan: task.plan
                texts: task.ui.texts
                filled: (key, args, count) => task.ui.filled(key, args, count)
            }
        }
    }

    ProgressView {
        id: buttons
        x: UiStyle.page_margin
        width: task.content_width
        height: implicitHeight
        y: task.height - UiStyle.page_margin - height
        status: task.status
        standalone: true
        offer_reserve_choice: true
        texts: task.ui.texts
        onClose: task.ui.close()
        onStart: task.ui.start_run()
        onRestore_archive: task.ui.restore_archive()
        onExtract_with_reduced_reserve: task.ui.extract_with_reduced_reserve()
        onOpen_folder: task.ui.open_result_folder()
        onPause: task.ui.pause_run()
        onResume: task.ui.resume_run()
        onContinue_past_damaged: task.ui.continue_past_damaged()
    }

    // The prompts, last so that they lie above everything and take input first.
    Loader {
        id: password_section
        anchors.fill: parent
        active: task.ui.password_prompt_open
        sourceComponent: PasswordPrompt {
            texts: task.ui.texts
            archive_name: task.ui.password_archive_name
            incorrect: task.ui.password_incorrect
            onSubmitted: (text) => task.ui.password_entered(text)
            onCancelled: task.ui.password_cancelled()
        }
    }
    Loader {
        id: replace_section
        anchors.fill: parent
        active: task.ui.replace_prompt_open
        sourceComponent: ReplacePrompt {
            texts: task.ui.texts
            existing_text: task.ui.replace_existing_text
            explanation: task.ui.replace_explanation
            repeat_text: task.ui.replace_repeat_text
            onAnswered: (choice, same) => task.ui.replace_answered(choice, same)
            onCancelled: task.ui.replace_cancelled()
        }
    }
}
