import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// The action buttons of a run, in lines packed against their end (the left
// edge in right-to-left languages), as many as the width takes. Thirteen slots in a fixed
// order; a slot's button is there only while its condition holds. `status`
// is the run's status lines record under its own field names; the host
// says whether the view is a window of its own (`standalone`: Cancel or
// Close instead of Back) and whether it can run again with a smaller
// reserve (`offer_reserve_choice`).
FlexLine {
    id: view
    property statusRecord status
    property bool standalone: false
    property bool offer_reserve_choice: false
    // Asking whether the data of damaged entries may be removed.
    property bool confirm_damaged_removal: false
    // The host's texts by key.
    property var texts: null

    signal back()
    signal close()
    signal start()
    signal restore_archive()
    signal extract_with_reduced_reserve()
    signal open_folder()
    signal pause()
    signal resume()
    signal continue_past_damaged()
    signal choose_part_again()

    readonly property alias buttons: buttons

    function text_of(key, args) { return UiStyle.fill(view.texts, key, args) }
    readonly property int run_state: view.status.state

    // The confirmation belongs to the one stop it was asked for: once the
    // run is no longer stopped at a damaged entry, a later stop asks again,
    // so "Remove their data and continue" never answers for another run.
    onStatusChanged: {
        if (view.run_state !== RunState.Failed || !view.status.damaged_stop) view.confirm_damaged_removal = false
    }

    // [shown, text, primary, enabled, destructive] of each slot, in slot
    // order. A destructive slot's button removes data or cuts the archive:
    // Return never presses it (press_default passes it by, and the program's
    // Return filter refuses it while focused); Space and a click do. Nor is it
    // primary: the style draws a highlighted button with the frame it gives
    // the focus, which would say the keys are there while they are elsewhere.
    readonly property var slots: {
        const c = view.confirm_damaged_removal
        const st = view.run_state
        const reserve = view.offer_reserve_choice && view.status.reserve_choice
        const damaged = view.status.damaged_stop
        const size = view.status.reserve_size
        // Choosing a part picked elsewhere again is what a stop it may come of suggests, not trying it again.
        const part = !c && st === RunState.Failed && view.status.choose_part !== ""
        return [
            [c, view.text_of("cancel"), false, true],
            [c, view.text_of("remove_data_and_continue"), false, true, true],
            [!c && view.status.offer_restore, view.text_of("restore_archive"), false, true],
            [!c && !view.standalone && (st === RunState.Paused || st === RunState.Failed || st === RunState.NoSpace || (st === RunState.Finished && !view.status.can_open_folder)),
             view.text_of("back"), false, true],
            [!c && view.standalone && st !== RunState.Running && st !== RunState.Pausing,
             view.text_of(st === RunState.Checking || st === RunState.Verifying || st === RunState.WaitingSpace ? "cancel" : "close"), false, true],
            [st === RunState.Running || st === RunState.Pausing || st === RunState.WaitingSpace, view.text_of(st === RunState.Pausing ? "pausing_button" : "pause"), false,
             st === RunState.Running || st === RunState.WaitingSpace],
            [st === RunState.Paused, view.text_of("resume"), true, true],
            [!c && (st === RunState.Failed || st === RunState.NoSpace) && view.status.can_retry, view.text_of(st === RunState.NoSpace ? "check_again" : "retry"),
             !reserve && !damaged && !part, true],
            [!c && st === RunState.Failed && damaged, view.text_of("continue_past_damaged"), false, true, true],
            [reserve, size !== "" ? view.text_of("extract_with_reserved", [size])
                                  : view.text_of("extract_without_reserve"), true, true],
            [!c && st === RunState.Finished && view.status.inside_button !== "", view.status.inside_button, false, true],
            [!c && st === RunState.Finished && view.status.can_open_folder, view.text_of("open_folder"), true, true],
            [part, view.status.choose_part, true, true],
        ]
    }

    // Return where no button has the focus: the highlighted button shown
    // that is not destructive, else Close where the view is a window of its
    // own; false when neither is. The buttons themselves are asked, so a
    // button marked destructive is passed by whatever its slot says.
    function press_default() {
        for (let slot = 0; slot < view.slots.length; ++slot) {
            const s = view.slots[slot]
            if (s[0] && s[2] && s[3] && !buttons.itemAt(slot).destructive) {
                view.clicked(slot)
                return true
            }
        }
        if (view.standalone && view.slots[4][0]) {
            view.clicked(4)
            return true
        }
        return false
    }

    // Escape while the removal is asked for is its Cancel; false otherwise.
    function press_escape() {
        if (!view.confirm_damaged_removal) return false
        view.clicked(0)
        return true
    }
    Shortcut {
        sequence: "Escape"
        enabled: view.confirm_damaged_removal && view.visible
        onActivated: view.press_escape()
    }

    function clicked(slot) {
        switch (slot) {
        case 0: view.confirm_damaged_removal = false; break
        case 1: view.confirm_damaged_removal = false; view.continue_past_damaged(); break
        case 2: view.restore_archive(); break
        case 3: view.back(); break
        case 4: view.close(); break
        case 5: view.pause(); break
        case 6: case 7: view.resume(); break
        case 8:
            if (view.status.confirm_removal) view.confirm_damaged_removal = true
            else view.continue_past_damaged()
            break
        case 9: view.extract_with_reduced_reserve(); break
        case 10: view.start(); break
        case 11: view.open_folder(); break
        case 12: view.choose_part_again(); break
        }
    }

    reversed: UiStyle.right_to_left
    gap: 8
    justify: FlexLine.End
    // Buttons that do not fit go on another line, each whole: none is cut or out of the window.
    wrap: true

    Repeater {
        id: buttons
        model: 13
        Button {
            required property int index
            readonly property var slot: view.slots[index]
            visible: slot[0]
            text: slot[1]
            highlighted: slot[2]
            enabled: slot[3]
            // Read by press_default and by the program's Return filter.
            readonly property bool destructive: slot[4] === true
            FlexLine.minimum_height: 32
            onClicked: view.clicked(index)
        }
    }
}
