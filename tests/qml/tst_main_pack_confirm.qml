import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"
import Kestrune.Fixtures

// The pack-and-remove confirmation: the name test, its keys and its card.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: confirmed; target: h.ui; signalName: "confirm_pack_and_remove" }
    SignalSpy { id: cancelled; target: h.ui; signalName: "cancel_pack_confirm" }
    SignalSpy { id: settings_spy; target: h.ui; signalName: "open_settings" }

    TestCase {
        name: "PackConfirmPrompt"
        when: windowShown
        function init() {
            h.reset()
            confirmed.clear()
            cancelled.clear()
            settings_spy.clear()
            h.ui.pack_state = Fixture.pack({ folder_name: "Photos", archive_name: "Photos.zip" })
            h.ui.pack_confirm_open = true
        }
        function prompt() { return h.view.pack_confirm }
        function type(text) {
            for (const c of text)
                keyClick(c)
        }

        function test_the_texts_name_the_folder_and_the_archive() {
            compare(prompt().removal_text.text, "Each file is permanently removed from Photos as it is packed, "
                    + "not moved to the trash. Photos.zip becomes the only copy.")
            compare(prompt().name_text.text, "To go ahead, type the folder's name: Photos")
            compare(prompt().field.text, "")
        }

        function test_only_the_exact_name_goes_ahead_data() {
            return [
                { tag: "empty", typed: "", matches: false },
                { tag: "other case", typed: "photos", matches: false },
                { tag: "trailing space", typed: "Photos ", matches: false },
                { tag: "exact", typed: "Photos", matches: true },
            ]
        }
        function test_only_the_exact_name_goes_ahead(data) {
            verify(prompt().field.activeFocus, "the field has the focus")
            type(data.typed)
            compare(prompt().field.text, data.typed)
            compare(prompt().confirm_button.enabled, data.matches)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(confirmed.count, data.matches ? 2 : 0)
            if (data.matches) compare(confirmed.signalArguments[0][0], "Photos")
            mouseClick(prompt().confirm_button)
            compare(confirmed.count, data.matches ? 3 : 0, "a disabled button raises nothing")
        }

        function test_a_corrected_name_enables_the_button_at_once() {
            type("Photos ")
            verify(!prompt().confirm_button.enabled)
            keyClick(Qt.Key_Backspace)
            verify(prompt().confirm_button.enabled)
        }

        function test_tab_skips_the_disabled_button_and_stays_in_the_card_data() {
            return [
                { tag: "no match", typed: "photos", forward: ["cancel_button", "field", "cancel_button"],
                  back: ["cancel_button", "field"] },
                { tag: "match", typed: "Photos", forward: ["cancel_button", "confirm_button", "field"],
                  back: ["confirm_button", "cancel_button", "field"] },
            ]
        }
        function test_tab_skips_the_disabled_button_and_stays_in_the_card(data) {
            type(data.typed)
            for (const name of data.forward) {
                keyClick(Qt.Key_Tab)
                verify(prompt()[name].activeFocus, "Tab reached " + name)
            }
            prompt().field.forceActiveFocus()
            for (const name of data.back) {
                keyClick(Qt.Key_Backtab)
                verify(prompt()[name].activeFocus, "Shift+Tab reached " + name)
            }
        }

        function test_cancel_and_escape_cancel() {
            mouseClick(prompt().cancel_button)
            compare(cancelled.count, 1)
            keyClick(Qt.Key_Escape)
            compare(cancelled.count, 2)
            compare(confirmed.count, 0)
        }

        function test_a_click_on_the_backdrop_does_nothing() {
            h.ui.pack_confirm_open = false
            const button = h.view.start_page.settings_button
            h.ui.pack_confirm_open = true
            mouseClick(button)
            compare(settings_spy.count + cancelled.count + confirmed.count, 0)
            verify(prompt() !== null)
        }

        function test_reopening_empties_the_field() {
            type("Pho")
            h.ui.pack_confirm_open = false
            h.ui.pack_confirm_open = true
            compare(prompt().field.text, "")
            verify(prompt().field.activeFocus)
        }

        function test_the_card_is_460_or_32_narrower_than_the_window_data() {
            return [{ tag: "492", width: 492, card: 460 }, { tag: "400", width: 400, card: 368 }]
        }
        function test_the_card_is_460_or_32_narrower_than_the_window(data) {
            h.width = data.width
            compare(prompt().card.width, data.card)
            compare(prompt().field.width, data.card - 40)
            compare(prompt().card.y, (h.view.height - prompt().card.height) / 2)
        }

        function test_the_buttons_shrink_in_a_narrow_window_and_read_the_other_way_in_arabic() {
            h.width = 160
            const cancel = prompt().cancel_button
            const confirm = prompt().confirm_button
            tryVerify(() => cancel.width < cancel.implicitWidth && confirm.width < confirm.implicitWidth,
                      1000, "both buttons shrink")
            verify(Math.abs(cancel.width / cancel.implicitWidth - confirm.width / confirm.implicitWidth) < 0.01,
                   "in proportion to their widths")
            compare(prompt().field.width, 160, "the field keeps 160 px")
            h.width = 980
            UiStyle.right_to_left = true
            tryVerify(() => confirm.x < cancel.x, 1000, "Remove and pack left of Cancel")
            compare(confirm.mapToItem(prompt().card, 0, 0).x, 20)
        }
    }
}
