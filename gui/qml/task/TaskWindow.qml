import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import "../records.js" as Records

// The window of a right-click request: the run's title and detail, the
// batch and space lines, then by run state the busy line, the progress,
// or the verdict with its space sentence and notes, the outcome, and the
// run's buttons at the bottom; the password and replace prompts lie over
// it all. It keeps no state: everything comes from `ui` (TaskWindow), and
// each section is built afresh whenever its condition turns true.
ApplicationWindow {
    id: window
    required property QtObject ui
    readonly property var status: ui.status_lines
    readonly property var plan: ui.plan_display
    readonly property int run_state: Records.number(status, "state")
    readonly property real content_width: width - 2 * UiStyle.page_margin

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
    function fill(pattern, args) {
        // "{}" takes the next argument, "{N}" argument N.
        let next = 0
        return pattern.replace(/\{(\d*)\}/g, (whole, n) => {
            const i = n === "" ? next++ : Number(n)
            return i < args.length ? args[i] : whole
        })
    }
    // The sentence under the verdict: the figures, or what running with a smaller reserve leaves.
    function space_sentence() {
        const p = (name) => Records.text(window.plan, name)
        if (!Records.flag(window.status, "reserve_choice"))
            return fill(text_of("space_figures_reserved"), [p("available_text"), p("required_text"), p("reserve_text")])
        const reduced = Records.text(window.status, "reserve_size")
        if (reduced !== "")
            return fill(text_of("reserve_in_the_way"), [p("required_text"), p("available_text"), reduced, p("after_any_text")])
        return fill(text_of("reserve_in_the_way_none"), [p("required_text"), p("available_text"), p("after_any_text")])
    }

    title: Records.text(status, "title")
    color: UiStyle.background
    palette.window: UiStyle.background
    palette.windowText: UiStyle.foreground
    palette.text: UiStyle.foreground
    palette.buttonText: UiStyle.foreground
    palette.brightText: UiStyle.foreground
    palette.button: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)
    palette.base: UiStyle.dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(1, 1, 1, 1)
    palette.mid: UiStyle.dark ? Qt.rgba(80/255, 80/255, 80/255, 1) : Qt.rgba(0.75, 0.75, 0.75, 1)
    palette.highlight: UiStyle.accent
    palette.highlightedText: UiStyle.dark ? Qt.rgba(0, 0, 0, 1) : Qt.rgba(1, 1, 1, 1)
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family

    // What the column needs at the width it is laid out at.
    readonly property real needed_height: Math.ceil(column.implicitHeight + 12 + buttons.implicitHeight
                                                    + 2 * UiStyle.page_margin)
    minimumWidth: 420
    width: 480
    minimumHeight: needed_height
    height: Math.max(270, needed_height)

    // The frame's close is the window's Close: the controller pauses a run first.
    onClosing: (close) => {
        close.accepted = false
        window.ui.close()
    }

    component OptionalLine: Text {
        width: window.content_width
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
        width: window.content_width
        spacing: 12

        Column {
            id: header_block
            width: parent.width
            spacing: 4
            Text {
                id: title_text
                width: parent.width
                text: Records.text(window.status, "title")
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
                text: Records.text(window.status, "detail")
                color: UiStyle.secondary_text
                elide: Text.ElideRight
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                id: batch_line
                active: Records.text(window.status, "batch_text") !== ""
                sourceComponent: OptionalLine {
                    text: Records.text(window.status, "batch_text")
                    elide: Text.ElideRight
                }
            }
            Loader {
                id: pending_line
                active: Records.text(window.status, "batch_list") !== ""
                sourceComponent: OptionalLine {
                    text: Records.text(window.status, "batch_list")
                    wrapMode: Text.WordWrap
                }
            }
            Loader {
                id: space_line
                active: Records.text(window.status, "space_text") !== ""
                sourceComponent: OptionalLine {
                    text: Records.text(window.status, "space_text")
                    elide: Text.ElideRight
                }
            }
        }
        Loader {
            id: busy_section
            active: window.run_state === 1
            sourceComponent: BusyLine {
                width: window.content_width
                text: Records.text(window.status, "checking_text")
            }
        }
        Loader {
            id: space_status_section
            active: [2, 3, 4, 5, 9].includes(window.run_state)
            sourceComponent: SpaceStatus {
                width: window.content_width
                status: window.status
            }
        }
        Loader {
            id: verdict_section
            active: window.run_state === 8
            sourceComponent: DiskVerdictLine {
                width: window.content_width
                plan: window.plan
                sufficient_text: window.text_of("sufficient_disk_space")
                insufficient_text: window.text_of("more_space_required")
            }
        }
        Loader {
            id: space_sentence_section
            active: window.run_state === 8
            sourceComponent: OptionalLine {
                text: window.space_sentence()
                wrapMode: Text.WordWrap
            }
        }
        Loader {
            id: summary_section
            active: window.run_state !== 8
            sourceComponent: ResultSummary {
                width: window.content_width
                status: window.status
                texts: window.ui.texts
                onSupport: window.ui.open_support_page()
                onHide_support: window.ui.hide_support()
            }
        }
        Loader {
            id: notes_section
            active: window.run_state === 8
            sourceComponent: DiskSpaceNotes {
                width: window.content_width
                plan: window.plan
                texts: window.ui.texts
                filled: (key, args, count) => window.ui.filled(key, args, count)
            }
        }
    }

    ProgressView {
        id: buttons
        x: UiStyle.page_margin
        width: window.content_width
        height: implicitHeight
        y: window.height - UiStyle.page_margin - height
        status: window.status
        standalone: true
        offer_reserve_choice: true
        texts: window.ui.texts
        onClose: window.ui.close()
        onStart: window.ui.start_run()
        onRestore_archive: window.ui.restore_archive()
        onExtract_with_reduced_reserve: window.ui.extract_with_reduced_reserve()
        onOpen_folder: window.ui.open_result_folder()
        onPause: window.ui.pause_run()
        onResume: window.ui.resume_run()
        onContinue_past_damaged: window.ui.continue_past_damaged()
    }

    // The prompts, last so that they lie above everything and take input first.
    Loader {
        id: password_section
        anchors.fill: parent
        active: window.ui.password_prompt_open
        sourceComponent: PasswordPrompt {
            ui: window.ui
            onSubmitted: (text) => window.ui.password_entered(text)
            onCancelled: window.ui.password_cancelled()
        }
    }
    Loader {
        id: replace_section
        anchors.fill: parent
        active: window.ui.replace_prompt_open
        sourceComponent: ReplacePrompt {
            ui: window.ui
            onAnswered: (choice, same) => window.ui.replace_answered(choice, same)
            onCancelled: window.ui.replace_cancelled()
        }
    }
}
