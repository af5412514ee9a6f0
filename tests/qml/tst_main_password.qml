import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"

// The password prompt: what each key and click sends, and its card.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: entered; target: h.ui; signalName: "password_entered" }
    SignalSpy { id: cancelled; target: h.ui; signalName: "password_cancelled" }
    SignalSpy { id: settings_spy; target: h.ui; signalName: "open_settings" }

    TestCase {
        name: "PasswordPrompt"
        when: windowShown
        function init() {
            h.reset()
            entered.clear()
            cancelled.clear()
            settings_spy.clear()
            h.ui.password_archive_name = "secret.7z"
            h.ui.password_prompt_open = true
        }
        function prompt() { return h.view.password_prompt }

        function test_return_on_an_empty_field_sends_the_empty_text() {
            verify(prompt().field.activeFocus, "the field has the focus")
            keyClick(Qt.Key_Return)
            compare(entered.count, 1)
            compare(entered.signalArguments[0][0], "")
            compare(cancelled.count, 0)
            verify(prompt() !== null, "the prompt waits for the controller to close it")
        }

        function test_ok_sends_the_text_exactly_as_typed() {
            for (const key of [Qt.Key_Space, Qt.Key_A, Qt.Key_B, Qt.Key_Space])
                keyClick(key)
            mouseClick(prompt().ok_button)
            compare(entered.count, 1)
            compare(entered.signalArguments[0][0], " ab ")
        }

        function test_escape_cancels_from_the_field_and_from_a_button_data() {
            return [{ tag: "field", on_button: false }, { tag: "button", on_button: true }]
        }
        function test_escape_cancels_from_the_field_and_from_a_button(data) {
            if (data.on_button) prompt().ok_button.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(cancelled.count, 1)
            compare(entered.count, 0)
        }

        function test_tab_stays_in_the_card() {
            const p = prompt()
            for (const item of [p.cancel_button, p.ok_button, p.field, p.cancel_button]) {
                keyClick(Qt.Key_Tab)
                verify(item.activeFocus, "Tab reached " + (item.text || "the field"))
            }
            for (const item of [p.field, p.ok_button, p.cancel_button]) {
                keyClick(Qt.Key_Backtab)
                verify(item.activeFocus, "Shift+Tab reached " + (item.text || "the field"))
            }
        }

        function test_cancel_button_cancels() {
            mouseClick(prompt().cancel_button)
            compare(cancelled.count, 1)
            compare(entered.count, 0)
        }

        function test_a_click_on_the_backdrop_does_nothing() {
            // Over the start page's settings button, away from the card.
            const button = h.view.start_page.settings_button
            mouseClick(button)
            compare(entered.count + cancelled.count + settings_spy.count, 0)
            verify(prompt() !== null)
            h.ui.password_prompt_open = false
            mouseClick(button)
            compare(settings_spy.count, 1, "the same click reaches the page without the prompt")
        }

        function test_message_names_the_archive_and_the_error_line_closes_up() {
            compare(prompt().message.text, "Enter the password for secret.7z.")
            compare(prompt().error_line.visible, false)
            const without = prompt().card.height
            h.ui.password_incorrect = true
            compare(prompt().error_line.text, "Incorrect password.")
            compare(prompt().error_line.visible, true)
            tryCompare(prompt().card, "height", without + prompt().error_line.height + 10)
            // An assistive tool reads it as the text it shows.
            compare(prompt().error_line.Accessible.role, Accessible.StaticText)
            compare(prompt().error_line.Accessible.name, "Incorrect password.")
        }

        function test_reopened_after_a_wrong_password_empty_focused_and_fading_in() {
            keyClick(Qt.Key_A)
            h.ui.password_prompt_open = false
            h.ui.password_incorrect = true
            h.ui.password_prompt_open = true
            compare(prompt().field.text, "")
            verify(prompt().field.activeFocus)
            verify(prompt().error_line.visible, "incorrect from the first frame")
            verify(prompt().opacity < 1, "fades in anew")
            tryCompare(prompt(), "opacity", 1)
        }

        function test_buttons_at_the_trailing_edge_mirrored_in_right_to_left() {
            const card = prompt().card
            const ok = prompt().ok_button
            const cancel = prompt().cancel_button
            const ok_x = ok.mapToItem(card, 0, 0).x
            const cancel_x = cancel.mapToItem(card, 0, 0).x
            compare(ok_x + ok.width, card.width - 20)
            verify(cancel_x < ok_x)
            UiStyle.right_to_left = true
            // The row lays its buttons out again at the window's next layout pass.
            tryVerify(() => ok.mapToItem(card, 0, 0).x === 20, 1000, "OK at the left edge")
            verify(cancel.mapToItem(card, 0, 0).x > ok.mapToItem(card, 0, 0).x)
        }
    }
}
