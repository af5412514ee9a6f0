import QtQuick
import QtQuick.Controls
import QtTest
import Kestrune.Ui
import "fixtures"
import Kestrune.Fixtures

// The main view's pages by view state, its prompts' stacking and the menu.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: quit_spy; target: h.ui; signalName: "quit" }
    SignalSpy { id: open_spy; target: h.ui; signalName: "open_archive" }
    SignalSpy { id: pack_spy; target: h.ui; signalName: "pack_folder" }
    SignalSpy { id: settings_spy; target: h.ui; signalName: "open_settings" }
    SignalSpy { id: updates_spy; target: h.ui; signalName: "check_for_updates" }
    SignalSpy { id: about_spy; target: h.ui; signalName: "show_about" }
    SignalSpy { id: replace_spy; target: h.ui; signalName: "replace_answered" }
    SignalSpy { id: password_spy; target: h.ui; signalName: "password_entered" }
    SignalSpy { id: password_cancel_spy; target: h.ui; signalName: "password_cancelled" }
    SignalSpy { id: replace_cancel_spy; target: h.ui; signalName: "replace_cancelled" }
    SignalSpy { id: confirm_spy; target: h.ui; signalName: "confirm_pack_and_remove" }
    SignalSpy { id: confirm_cancel_spy; target: h.ui; signalName: "cancel_pack_confirm" }

    function clear_spies() {
        for (const spy of [quit_spy, open_spy, pack_spy, settings_spy, updates_spy, about_spy, replace_spy,
                           password_spy, password_cancel_spy, replace_cancel_spy, confirm_spy, confirm_cancel_spy])
            spy.clear()
    }

    TestCase {
        name: "MainViewPages"
        when: windowShown
        function init() { h.reset(); root.clear_spies() }

        function pages() {
            return [h.view.start_page, h.view.opening_notice, h.view.archive_page, h.view.failure_notice,
                    h.view.pack_page]
        }

        function test_one_page_per_state_data() {
            return [
                { tag: "start", state: 0, shown: 0 },
                { tag: "opening", state: 1, shown: 1 },
                { tag: "archive", state: 2, shown: 2 },
                { tag: "failed", state: 3, shown: 3 },
                { tag: "pack", state: 4, shown: 4 },
                { tag: "a value never set", state: 7, shown: -1 },
            ]
        }
        function test_one_page_per_state(data) {
            h.ui.view_state = data.state
            const shown = pages()
            for (let i = 0; i < shown.length; ++i)
                compare(shown[i] !== null, i === data.shown, "page " + i + " in state " + data.state)
            if (data.shown >= 0) {
                compare(shown[data.shown].width, h.view.width)
                compare(shown[data.shown].height, h.view.height)
            }
        }

        function test_an_area_shown_again_starts_afresh() {
            h.ui.view_state = 2
            const first = h.view.archive_page
            first.field.text = "typed"
            verify(first.field.activeFocus, "the archive area has the focus without a click")
            h.ui.view_state = 4
            compare(h.view.archive_page, null)
            verify(h.view.pack_page.activeFocus)
            h.ui.view_state = 2
            verify(h.view.archive_page !== null)
            compare(h.view.archive_page.field.text, "")
        }

        function test_message_of_spaces_shows_only_empty_removes() {
            h.ui.message_text = "   "
            verify(h.view.message_line !== null)
            h.ui.message_text = ""
            compare(h.view.message_line, null)
        }
    }

    TestCase {
        name: "MainViewPrompts"
        when: windowShown
        function init() { h.reset(); root.clear_spies() }

        function test_the_top_prompt_takes_the_clicks_and_the_menu_still_works() {
            // A long sentence puts the replace card's buttons well below the password card's.
            h.ui.replace_explanation = "Replace deletes the existing file when the extraction completes. ".repeat(12)
            h.ui.password_prompt_open = true
            h.ui.replace_prompt_open = true
            verify(h.view.password_prompt !== null && h.view.replace !== null, "both prompts exist")
            const ok = h.view.password_prompt.ok_button
            const replace = h.view.replace.replace_button
            // The password card's OK lies under the replace prompt's backdrop.
            mouseClick(ok)
            compare(password_spy.count, 0)
            compare(replace_spy.count, 0)
            mouseClick(replace)
            compare(replace_spy.count, 1)
            compare(replace_spy.signalArguments[0][0], 0)
            compare(replace_spy.signalArguments[0][1], false)
            // The prompts cover the view, not the menu bar above it.
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quit_spy.count, 1)
            mouseClick(h.menu.itemAt(1))
            const help = h.menu.menuAt(1)
            tryVerify(() => help.opened)
            mouseClick(help.itemAt(2))
            compare(about_spy.count, 1)
            // With the replace prompt gone the password prompt is on top again.
            h.ui.replace_prompt_open = false
            mouseClick(h.view.password_prompt.ok_button)
            compare(password_spy.count, 1)
        }

        function test_the_keys_follow_the_topmost_prompt() {
            // Opened together: the password prompt first, the replace prompt over it.
            h.ui.password_prompt_open = true
            h.ui.replace_prompt_open = true
            verify(h.view.replace.key_scope.activeFocus, "the replace prompt on top has the focus")
            verify(!h.view.password_prompt.field.activeFocus)
            keyClick(Qt.Key_A)
            compare(h.view.password_prompt.field.text, "", "no typing reaches the hidden field")
            // A password prompt that opens under the replace prompt leaves the focus there.
            h.ui.password_prompt_open = false
            h.ui.password_prompt_open = true
            verify(h.view.replace.key_scope.activeFocus, "the focus stays on the prompt on top")
            keyClick(Qt.Key_Escape)
            compare(replace_cancel_spy.count, 1)
            compare(password_cancel_spy.count, 0)
            // The replace prompt closes: the password field takes the keys again.
            h.ui.replace_prompt_open = false
            verify(h.view.password_prompt.field.activeFocus, "the password field has the focus back")
            keyClick(Qt.Key_B)
            compare(h.view.password_prompt.field.text, "b")
            keyClick(Qt.Key_Return)
            compare(password_spy.count, 1)
            compare(password_spy.signalArguments[0][0], "b")
        }

        function test_prompt_answers_reach_the_window_callbacks() {
            h.ui.pack_state = Fixture.pack({ folder_name: "p" })
            h.ui.pack_confirm_open = true
            const confirm = h.view.pack_confirm
            verify(confirm.field.activeFocus, "the folder-name field has the focus")
            keyClick(Qt.Key_P)
            const confirmed = confirm_spy
            const cancelled = confirm_cancel_spy
            mouseClick(confirm.confirm_button)
            compare(confirmed.count, 1)
            compare(confirmed.signalArguments[0][0], "p")
            keyClick(Qt.Key_Escape)
            compare(cancelled.count, 1)
            h.ui.pack_confirm_open = false
            h.ui.replace_prompt_open = true
            const replace_cancelled = replace_cancel_spy
            verify(h.view.replace.key_scope.activeFocus, "the replace prompt's key scope has the focus")
            keyClick(Qt.Key_Escape)
            compare(replace_cancelled.count, 1)
        }

        function test_cards_are_32_narrower_than_a_narrow_window_data() {
            return [
                { tag: "300", width: 300, password: 268, confirm: 268, replace: 268 },
                { tag: "411", width: 411, password: 379, confirm: 379, replace: 379 },
                { tag: "412", width: 412, password: 380, confirm: 380, replace: 380 },
                { tag: "wide", width: 980, password: 380, confirm: 460, replace: 440 },
            ]
        }
        function test_cards_are_32_narrower_than_a_narrow_window(data) {
            h.width = data.width
            h.ui.password_prompt_open = true
            h.ui.pack_confirm_open = true
            h.ui.replace_prompt_open = true
            for (const [prompt, expected] of [[h.view.password_prompt, data.password],
                                              [h.view.pack_confirm, data.confirm], [h.view.replace, data.replace]]) {
                compare(prompt.card.width, expected)
                compare(prompt.card.x, (data.width - expected) / 2)
                compare(prompt.card.y, (h.view.height - prompt.card.height) / 2)
            }
        }
    }


    TestCase {
        name: "MainMenu"
        when: windowShown
        function init() { h.reset(); root.clear_spies() }

        function test_eight_entries_and_which_are_enabled_data() {
            return [{ tag: "idle", idle: true }, { tag: "a job runs", idle: false }]
        }
        function test_eight_entries_and_which_are_enabled(data) {
            h.ui.idle = data.idle
            const file = h.menu.menuAt(0)
            const help = h.menu.menuAt(1)
            compare(h.menu.count, 2)
            compare(file.title, "File")
            compare(help.title, "Help")
            compare(file.count, 5)
            compare(help.count, 3)
            const expected = [[file, 0, "Open…", data.idle], [file, 1, "Pack a folder…", data.idle],
                              [file, 2, "Settings…", true], [file, 4, "Quit", true],
                              [help, 0, "Check for updates", true], [help, 2, "About Kestrune", true]]
            for (const [menu, index, title, enabled] of expected) {
                compare(menu.actionAt(index).text, title)
                compare(menu.actionAt(index).enabled, enabled, title)
            }
            compare(file.actionAt(3), null, "a separator")
            compare(help.actionAt(1), null, "a separator")
        }

        function test_shortcuts_data() {
            return [
                { tag: "Ctrl+O", key: Qt.Key_O, modifiers: Qt.ControlModifier, idle: true, spy: "open" },
                { tag: "Ctrl+O while a job runs", key: Qt.Key_O, modifiers: Qt.ControlModifier, idle: false, spy: "" },
                { tag: "Ctrl+comma", key: Qt.Key_Comma, modifiers: Qt.ControlModifier, idle: true, spy: "settings" },
                { tag: "Ctrl+Shift+comma", key: Qt.Key_Comma, modifiers: Qt.ControlModifier | Qt.ShiftModifier,
                  idle: false, spy: "settings" },
                { tag: "Ctrl+Q", key: Qt.Key_Q, modifiers: Qt.ControlModifier, idle: false, spy: "quit" },
            ]
        }
        function test_shortcuts(data) {
            h.ui.idle = data.idle
            keyClick(data.key, data.modifiers)
            compare(open_spy.count, data.spy === "open" ? 1 : 0)
            compare(settings_spy.count, data.spy === "settings" ? 1 : 0)
            compare(quit_spy.count, data.spy === "quit" ? 1 : 0)
        }

        function test_items_raise_their_callbacks() {
            h.menu.menuAt(0).actionAt(1).trigger()
            compare(pack_spy.count, 1)
            h.menu.menuAt(1).actionAt(0).trigger()
            compare(updates_spy.count, 1)
            h.ui.idle = false
            h.menu.menuAt(0).actionAt(1).trigger()
            compare(pack_spy.count, 1, "a disabled item raises nothing")
        }
    }
}
