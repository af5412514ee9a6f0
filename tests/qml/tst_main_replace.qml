import QtQuick
import QtTest
import Kestrune.Ui
import "fixtures"

// The replace prompt: what each key and click answers, the repeat box and the card.
Item {
    id: root
    width: 980
    height: 660
    MainHarness { id: h }

    SignalSpy { id: answered; target: h.ui; signalName: "replace_answered" }
    SignalSpy { id: cancelled; target: h.ui; signalName: "replace_cancelled" }

    TestCase {
        name: "ReplacePrompt"
        when: windowShown
        function init() {
            h.reset()
            answered.clear()
            cancelled.clear()
            h.ui.replace_existing_text = "'a.txt' already exists in /home/u/out."
            h.ui.replace_explanation = "Replace deletes the existing file when the extraction completes."
        }
        function open(repeat) {
            h.ui.replace_repeat_text = repeat
            h.ui.replace_prompt_open = true
            return h.view.replace
        }

        function test_the_box_shows_only_with_a_repeat_text() {
            let prompt = open("")
            compare(prompt.repeat_box.visible, false)
            const without = prompt.card.height
            h.ui.replace_repeat_text = "Do the same for the next 2 files"
            compare(prompt.repeat_box.visible, true)
            compare(prompt.repeat_box.text, "Do the same for the next 2 files")
            tryVerify(() => prompt.card.height > without, 1000, "the card grows by the box")
        }

        function test_a_click_answers_with_the_box_data() {
            return [
                { tag: "ticked, Skip", repeat: "Do the same for the next file", tick: true, button: "skip_button",
                  choice: 1, same: true },
                { tag: "unticked, Keep both", repeat: "Do the same for the next file", tick: false,
                  button: "keep_both_button", choice: 2, same: false },
                { tag: "last file, Replace", repeat: "", tick: false, button: "replace_button", choice: 0, same: false },
            ]
        }
        function test_a_click_answers_with_the_box(data) {
            const prompt = open(data.repeat)
            if (data.tick) mouseClick(prompt.repeat_box)
            compare(prompt.repeat_box.checked, data.tick)
            mouseClick(prompt[data.button])
            compare(answered.count, 1)
            compare(answered.signalArguments[0][0], data.choice)
            compare(answered.signalArguments[0][1], data.same)
            compare(cancelled.count, 0)
        }

        function test_a_box_ticked_then_taken_away_answers_false() {
            const prompt = open("Do the same for the next file")
            mouseClick(prompt.repeat_box)
            h.ui.replace_repeat_text = ""
            mouseClick(prompt.skip_button)
            compare(answered.signalArguments[0][1], false)
        }

        function test_return_presses_only_the_focused_button_data() {
            return [
                { tag: "on opening", tabs: 0, count: 0 },
                { tag: "Tab to Cancel", tabs: 1, count: 0, cancels: 1 },
                { tag: "Tab to Skip", tabs: 3, count: 1, choice: 1 },
                { tag: "Tab to Replace", tabs: 4, count: 0 },
                { tag: "Tab round to Cancel again", tabs: 5, count: 0, cancels: 1 },
            ]
        }
        function test_return_presses_only_the_focused_button(data) {
            const prompt = open("")
            verify(prompt.key_scope.activeFocus, "the prompt has the focus without a click")
            for (let i = 0; i < data.tabs; ++i)
                keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            compare(answered.count, data.count)
            compare(cancelled.count, data.cancels || 0)
            if (data.count > 0) {
                compare(answered.signalArguments[0][0], data.choice)
                compare(answered.signalArguments[0][1], false)
            }
        }

        function test_tab_walks_the_box_and_the_buttons_and_stays_in_the_card() {
            const prompt = open("Do the same for the next file")
            const chain = [prompt.repeat_box, prompt.cancel_button, prompt.keep_both_button, prompt.skip_button,
                           prompt.replace_button, prompt.repeat_box]
            for (const item of chain) {
                keyClick(Qt.Key_Tab)
                verify(item.activeFocus, "Tab reached " + item.text)
            }
            keyClick(Qt.Key_Backtab)
            verify(prompt.replace_button.activeFocus)
            // Return on the box does not answer; Space ticks it.
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            compare(answered.count, 0)
            keyClick(Qt.Key_Space)
            compare(prompt.repeat_box.checked, true)
        }

        function test_escape_cancels() {
            open("")
            keyClick(Qt.Key_Escape)
            compare(cancelled.count, 1)
            compare(answered.count, 0)
        }

        function test_the_card_is_440_or_32_narrower_than_the_area_data() {
            return [{ tag: "472", width: 472, card: 440 }, { tag: "300", width: 300, card: 268 },
                    { tag: "wide", width: 980, card: 440 }]
        }
        function test_the_card_is_440_or_32_narrower_than_the_area(data) {
            h.width = data.width
            const prompt = open("")
            compare(prompt.card.width, data.card)
            compare(prompt.card.x, (data.width - data.card) / 2)
        }

        function test_the_buttons_read_the_other_way_in_arabic() {
            UiStyle.right_to_left = true
            const prompt = open("")
            const order = [prompt.replace_button, prompt.skip_button, prompt.keep_both_button, prompt.cancel_button]
            for (let i = 1; i < order.length; ++i)
                verify(order[i - 1].x < order[i].x, order[i - 1].text + " left of " + order[i].text)
            const row = prompt.replace_button.parent
            compare(row.mapToItem(prompt.card, prompt.replace_button.x, 0).x, 20, "packed at the left content edge")
        }

        function test_the_explanation_is_13_px_in_hindi() {
            UiStyle.small_font_bonus = 1
            const prompt = open("")
            const explanation = prompt.explanation_line
            compare(explanation.font.pixelSize, 13)
            compare(explanation.text, "Replace deletes the existing file when the extraction completes.")
        }

        function test_reopening_clears_the_box() {
            let prompt = open("Do the same for the next file")
            mouseClick(prompt.repeat_box)
            verify(prompt.same_for_next)
            h.ui.replace_prompt_open = false
            prompt = open("Do the same for the next file")
            compare(prompt.repeat_box.checked, false)
            compare(prompt.same_for_next, false)
        }
    }
}
