import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Windows
import Kestrune.Fixtures

// The task window's content over a TaskWindowInterface that the cases drive
// as the controller would: the sections each run state shows, the space
// sentence under the verdict, and the two prompts over the window.
Item {
    id: root
    width: 480
    height: 270

    TaskWindowInterface { id: ui }
    TaskView { id: view; ui: ui; width: root.width; height: root.height }

    SignalSpy { id: entered; target: ui; signalName: "password_entered" }
    SignalSpy { id: answered; target: ui; signalName: "replace_answered" }
    SignalSpy { id: cancelled; target: ui; signalName: "replace_cancelled" }
    SignalSpy { id: closed; target: ui; signalName: "close" }

    TestCase {
        name: "TaskWindow"
        when: windowShown

        function init() {
            test_language.use(0)
            ui.retranslate()
            root.width = 480
            root.height = 270
            UiStyle.color_scheme = 2
            UiStyle.right_to_left = false
            ui.status_lines = Fixture.status({})
            ui.plan_display = Fixture.plan({})
            ui.password_prompt_open = false
            ui.password_incorrect = false
            ui.password_archive_name = ""
            ui.replace_prompt_open = false
            ui.replace_repeat_text = ""
            ui.replace_existing_text = "'a.txt' already exists in /home/u/out."
            ui.replace_explanation = "Replace deletes the existing file when the extraction completes."
            entered.clear()
            answered.clear()
            cancelled.clear()
            closed.clear()
        }

        function shown_sections() {
            const sections = { busy: view.busy_section, space_status: view.space_status_section,
                               verdict: view.verdict_section, space_sentence: view.space_sentence_section,
                               summary: view.summary_section, notes: view.notes_section }
            return Object.keys(sections).filter(name => sections[name].item !== null).join(" ")
        }

        function test_each_run_state_shows_its_sections_data() {
            return [
                { tag: "0", state: 0, shown: "summary" },
                { tag: "1 preparing", state: 1, shown: "busy summary" },
                { tag: "2 verifying", state: 2, shown: "space_status summary" },
                { tag: "3 running", state: 3, shown: "space_status summary" },
                { tag: "4 pausing", state: 4, shown: "space_status summary" },
                { tag: "5 paused", state: 5, shown: "space_status summary" },
                { tag: "6 finished", state: 6, shown: "summary" },
                { tag: "7 failed", state: 7, shown: "summary" },
                { tag: "8 no space", state: 8, shown: "verdict space_sentence notes" },
                { tag: "9 waiting", state: 9, shown: "space_status summary" },
            ]
        }
        function test_each_run_state_shows_its_sections(data) {
            ui.status_lines = Fixture.status({ state: data.state, title: "Extracting a.zip" })
            compare(shown_sections(), data.shown)
            compare(view.title_text.text, "Extracting a.zip")
        }

        function test_a_section_is_built_anew_when_it_comes_back() {
            ui.status_lines = Fixture.status({ state: 6, message: "Done." })
            const first = view.summary_section.item
            verify(first !== null)
            ui.status_lines = Fixture.status({ state: 8 })
            compare(view.summary_section.item, null)
            ui.status_lines = Fixture.status({ state: 6, message: "Done." })
            verify(view.summary_section.item !== null)
            verify(view.summary_section.item !== first, "a new summary, not the old one shown again")
        }

        function test_the_header_lines_come_with_their_texts() {
            ui.status_lines = Fixture.status({ state: 3, batch_text: "Archive 1 of 3", batch_list: "", space_text: " " })
            verify(view.batch_line.item !== null)
            compare(view.pending_line.item, null)
            verify(view.space_line.item !== null, "one space is a text")
            compare(view.batch_line.item.width, 440)
        }

        function test_the_space_sentence_data() {
            const plan = { available_text: "1.0 GB", required_text: "2.0 GB", reserve_text: "500 MB",
                           after_any_text: "300 MB" }
            return [
                { tag: "the figures", choice: false, reduced: "", plan: plan,
                  text: "Available: 1.0 GB. Required: 2.0 GB, plus 500 MB reserved." },
                { tag: "a smaller reserve", choice: true, reduced: "1.3 GB", plan: plan,
                  text: "The reserve is all that stands in the way: 2.0 GB is needed and 1.0 GB is available, so it can run with 1.3 GB reserved, with 300 MB left once it finishes." },
                { tag: "no reserve", choice: true, reduced: "", plan: plan,
                  text: "The reserve is all that stands in the way: 2.0 GB is needed and 1.0 GB is available, so it can run without one, with 300 MB left once it finishes." },
            ]
        }
        function test_the_space_sentence(data) {
            ui.plan_display = Fixture.plan(data.plan)
            ui.status_lines = Fixture.status({ state: 8, reserve_choice: data.choice, reserve_size: data.reduced })
            compare(view.space_sentence_section.item.text, data.text)
        }

        function test_arabic_numbers_its_arguments() {
            test_language.use(1)
            ui.retranslate()
            ui.plan_display = Fixture.plan({ available_text: "A", required_text: "R", reserve_text: "S" })
            ui.status_lines = Fixture.status({ state: 8 })
            // Each value in an isolate, so that the bidirectional algorithm keeps it in its place.
            compare(view.space_sentence_section.item.text, "المتاح: \u2068A\u2069. المطلوب: \u2068R\u2069، إضافةً إلى \u2068S\u2069 محجوزة.")
        }

        function test_the_password_prompt_answers_and_opens_afresh() {
            ui.password_archive_name = "secret.zip"
            ui.password_prompt_open = true
            let prompt = view.password_section.item
            verify(prompt.field.activeFocus, "the field has the focus on opening")
            compare(prompt.message.text, "Enter the password for secret.zip.")
            keyClick(Qt.Key_S)
            keyClick(Qt.Key_E)
            keyClick(Qt.Key_Return)
            compare(entered.count, 1)
            compare(entered.signalArguments[0][0], "se")
            ui.password_prompt_open = false
            ui.password_prompt_open = true
            prompt = view.password_section.item
            compare(prompt.field.text, "")
            compare(prompt.opacity, 0, "it fades in again from 0")
            mouseClick(prompt.ok_button)
            compare(entered.count, 2)
            compare(entered.signalArguments[1][0], "")
        }

        function test_a_new_password_prompt_starts_transparent() {
            ui.password_prompt_open = true
            const prompt = view.password_section.item
            // The fade starts from 0 at every opening.
            verify(prompt.opacity < 0.5)
            tryCompare(prompt, "opacity", 1, 1000)
        }

        function test_the_replace_card_width_data() {
            return [{ tag: "400", width: 400, card: 368 }, { tag: "800", width: 800, card: 440 }]
        }
        function test_the_replace_card_width(data) {
            root.width = data.width
            ui.replace_prompt_open = true
            compare(view.replace_section.item.card.width, data.card)
        }

        function test_replace_keys() {
            ui.replace_repeat_text = ui.filled("same_for_next", ["1,234"], 1234)
            ui.replace_prompt_open = true
            const prompt = view.replace_section.item
            compare(prompt.repeat_box.text, "Do the same for the next 1,234 files")
            verify(prompt.key_scope.activeFocus)
            keyClick(Qt.Key_Return)
            compare(answered.count, 0, "Return with no button focused answers nothing")
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Space)
            verify(prompt.repeat_box.checked)
            keyClick(Qt.Key_Return)
            compare(answered.count, 0, "Return on the box answers nothing")
            // Tab: Cancel, Keep both, Skip.
            for (let i = 0; i < 3; ++i) keyClick(Qt.Key_Tab)
            verify(prompt.skip_button.activeFocus)
            keyClick(Qt.Key_Space)
            compare(answered.count, 1)
            compare(answered.signalArguments[0][0], 1)
            compare(answered.signalArguments[0][1], true)
            compare(cancelled.count, 0)
        }

        function test_the_prompts_lie_over_the_buttons() {
            ui.status_lines = Fixture.status({ state: 6 })
            ui.replace_prompt_open = true
            const button = view.buttons.buttons.itemAt(4)
            verify(button.visible, "Close is there")
            mouseClick(button)
            compare(closed.count, 0, "a click on the dimmed window reaches nothing")
        }
    }
}
