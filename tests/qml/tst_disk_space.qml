import QtQuick
import QtTest
import Kestrune.Ui
import Kestrune.Windows
import "fixtures/settle.js" as Settle
import Kestrune.Fixtures

Item {
    id: root
    width: 500
    height: 700

    MainWindowInterface { id: mw }
    DiskMeter { id: meter; width: 260 }
    DiskSpaceNotes { id: notes; x: 270; width: 220 }
    SpaceStatus { id: status; y: 520; x: 20; width: 400 }
    AmountRow { id: lone_row; y: 600; width: 228; label: "Available"; amount: "20.0 GB" }

    // Space plan records under their own field names, as the window's
    // plan_display carries them.
    readonly property var empty_plan: ({})
    readonly property var fitting: ({ known: true, fits: true, available_text: "20.0 GB", in_place_text: "4.0 GB",
        standard_text: "9.0 GB", reserve_text: "2.0 GB", after_text: "14.0 GB", fill: 0.3 })
    readonly property var short_plan: ({ known: true, fits: false, available_text: "3.0 GB", in_place_text: "2.5 GB",
        standard_text: "-", reserve_text: "2.0 GB", after_text: "-", missing_text: "1.5 GB", fill: 1 })
    readonly property var planning_error: ({ known: true, reason_text: "The destination cannot be read." })
    readonly property var keep_reason: ({ known: true, fits: false, keeps_archive: true, available_text: "5.0 GB",
        after_text: "-", reason_text: "The archive must be kept: it is read-only." })

    function reset() {
        test_language.use(0)
        mw.retranslate()
        UiStyle.color_scheme = 2
        UiStyle.right_to_left = false
        UiStyle.small_font_bonus = 0
        meter.plan = Fixture.plan(empty_plan)
        meter.dimmed = false
        meter.texts = test_language.texts()
        meter.filled = null
        notes.plan = Fixture.plan(empty_plan)
        notes.width = 220
        notes.texts = test_language.texts()
        notes.filled = null
        status.status = Fixture.status({})
        status.width = 400
        lone_row.label = "Available"
        lone_row.amount = "20.0 GB"
        lone_row.critical = false
        lone_row.muted = false
        lone_row.strong = false
    }

    function near(actual, r, g, b, a) {
        const eps = 0.5 / 255
        return Math.abs(actual.r - r / 255) < eps && Math.abs(actual.g - g / 255) < eps
            && Math.abs(actual.b - b / 255) < eps && Math.abs(actual.a - a / 255) < eps
    }
    function rect_in(item, host) {
        const p = item.mapToItem(host, 0, 0)
        return [p.x, p.y, item.width, item.height]
    }
    function amount_row(i) { return meter.rows.itemAt(i) }
    function settle(test) { Settle.settle(test, root) }

    TestCase {
        name: "DiskMeter"
        when: windowShown
        function init() { root.reset() }

        function test_plans_data() {
            return [
                { tag: "empty record", plan: root.empty_plan, dimmed: false, calculating: true },
                { tag: "empty record, dimmed", plan: root.empty_plan, dimmed: true, calculating: true },
                { tag: "fitting", plan: root.fitting, dimmed: false, verdict: "Sufficient disk space",
                  verdict_colour: [15, 123, 15, 255], last: "14.0 GB", critical: false },
                { tag: "not fitting", plan: Object.assign({ other_drive: true }, root.short_plan), dimmed: false,
                  verdict: "Insufficient disk space. 1.5 GB more is required.", verdict_colour: [196, 43, 28, 255],
                  last: "Not enough", critical: true, notes: true },
                { tag: "planning error", plan: root.planning_error, dimmed: false,
                  verdict: "The destination cannot be read.", verdict_colour: [196, 43, 28, 255], last: "",
                  critical: false },
                { tag: "a reason to keep the archive", plan: root.keep_reason, dimmed: false,
                  verdict: "The archive must be kept: it is read-only.", verdict_colour: [196, 43, 28, 255],
                  last: "-", critical: false },
                { tag: "dimmed, not fitting", plan: Object.assign({ other_drive: true }, root.short_plan), dimmed: true,
                  verdict: "Insufficient disk space. 1.5 GB more is required.", verdict_colour: [0, 0, 0, 160],
                  last: "Not enough", critical: true },
            ]
        }
        function test_plans(data) {
            meter.plan = Fixture.plan(data.plan)
            meter.dimmed = data.dimmed
            compare(meter.heading.text, "Disk space")
            root.settle(this)
            compare(meter.calculating.visible, !!data.calculating)
            compare(meter.plan_part.visible, !data.calculating)
            if (data.calculating) {
                compare(meter.calculating.label.text, "Calculating…")
                compare([meter.calculating.spinner.width, meter.calculating.spinner.height], [16, 16])
                compare(meter.calculating.spinner.running, true)
                compare(meter.implicitHeight, 16 + meter.heading.height + 6 + meter.calculating.height + 16)
                return
            }
            compare(meter.verdict.text, data.verdict)
            verify(near(meter.verdict.color, ...data.verdict_colour), "verdict colour " + meter.verdict.color)
            const last = root.amount_row(4)
            compare(last.amount, data.last)
            compare(last.critical, data.critical)
            if (data.critical) verify(near(last.amount_item.color, 196, 43, 28, 255), "" + last.amount_item.color)
            else if (!data.dimmed) verify(near(last.amount_item.color, 0, 0, 0, 230), "" + last.amount_item.color)
            compare(meter.plan_part.opacity, data.dimmed ? 0.5 : 1)
            for (let i = 0; i < 4; ++i)
                compare(root.amount_row(i).muted, data.dimmed, "row " + (i + 1))
            compare(meter.bar.warning, !data.plan.fits)
            compare(meter.notes.visible, !!data.notes)
        }

        function test_children_stand_16_px_in_at_width_260() {
            for (const plan of [root.empty_plan, root.fitting]) {
                meter.plan = Fixture.plan(plan)
                root.settle(this)
                const cells = [meter.heading, plan === root.empty_plan ? meter.calculating : meter.plan_part]
                if (plan !== root.empty_plan)
                    cells.push(meter.verdict, meter.bar, ...[0, 1, 2, 3, 4].map(root.amount_row))
                for (const cell of cells) {
                    const r = root.rect_in(cell, meter)
                    compare([r[0], r[2]], [16, 228], "" + cell)
                }
            }
            compare([meter.bar.width, meter.bar.height], [228, 6])
            // The cells stack 6 px apart from 16 px down.
            compare(root.rect_in(meter.heading, meter)[1], 16)
            compare(root.rect_in(meter.plan_part, meter)[1], 16 + meter.heading.height + 6)
            compare(root.rect_in(meter.bar, meter)[1] - root.rect_in(root.amount_row(4), meter)[1],
                    root.amount_row(4).height + 6)
        }

        function test_warning_fill_is_drawn_from_the_left_edge() {
            meter.plan = Fixture.plan(root.short_plan)
            for (const rtl of [false, true]) {
                UiStyle.right_to_left = rtl
                root.settle(this)
                const image = grabImage(meter)
                const y = root.rect_in(meter.bar, meter)[1] + 3
                const red = image.pixel(16 + 3, y)
                verify(Qt.colorEqual(red, Qt.rgba(196 / 255, 43 / 255, 28 / 255, 1)), "fill at the left: " + red)
                compare(meter.bar.fill.x, 0)
            }
        }

        function test_requirement_of_the_planned_mode_is_strong() {
            meter.plan = Fixture.plan(root.fitting)
            compare([1, 2].map(i => root.amount_row(i).strong), [true, false])
            compare(root.amount_row(1).amount_item.font.weight, 600)
            meter.plan = Fixture.plan(Object.assign({}, root.fitting, { keeps_archive: true }))
            compare([1, 2].map(i => root.amount_row(i).strong), [false, true])
            compare(root.amount_row(1).amount_item.font.weight, 400)
        }

        function test_notes_come_with_the_plan_and_go_while_dimmed() {
            meter.plan = Fixture.plan(Object.assign({}, root.fitting, { could_keep: true }))
            root.settle(this)
            verify(meter.notes.visible)
            const with_notes = meter.implicitHeight
            verify(with_notes > meter.notes.height, "the notes add to the panel's height")
            meter.dimmed = true
            root.settle(this)
            verify(!meter.notes.visible)
            compare(meter.implicitHeight, with_notes - meter.notes.height - 6)
            meter.dimmed = false
            verify(meter.notes.visible)
            meter.plan = Fixture.plan(root.fitting)
            verify(!meter.notes.visible, "a plan without notes ends with the bar")
            meter.plan = Fixture.plan(Object.assign({}, root.fitting, { big_file_text: " " }))
            verify(meter.notes.visible, "a text of one space is not empty")
        }

        function test_body_width_merges_the_verdict_and_the_rows() {
            meter.plan = Fixture.plan(root.fitting)
            const widest_row = Math.max(...[0, 1, 2, 3, 4].map(i => root.amount_row(i).implicitWidth))
            compare(meter.body_width, Math.max(widest_row, Math.ceil(meter.verdict.implicitWidth)))
            meter.plan = Fixture.plan(Object.assign({}, root.fitting, { reason_text: "A long reason ".repeat(12) }))
            compare(meter.body_width, Math.ceil(meter.verdict.implicitWidth))
            verify(meter.body_width > widest_row)
            compare(meter.implicitWidth, meter.body_width + 32)
        }

        function test_right_to_left_mirrors_heading_busy_row_and_amounts() {
            UiStyle.right_to_left = true
            root.settle(this)
            compare(meter.heading.horizontalAlignment, Text.AlignRight)
            const spinner = root.rect_in(meter.calculating.spinner, meter)
            const label = root.rect_in(meter.calculating.label, meter)
            compare(spinner[0] + spinner[2], 16 + 228)
            verify(label[0] + label[2] <= spinner[0] - 8 + 0.5, "text left of the spinner: " + label + " / " + spinner)
            meter.plan = Fixture.plan(root.fitting)
            root.settle(this)
            const row = root.amount_row(0)
            compare(row.amount_item.x, 0)
            compare(row.label_item.x + row.label_item.width, 228)
            compare(row.label_item.horizontalAlignment, Text.AlignRight)
        }

        function test_translated_texts_follow_the_language() {
            meter.texts = Qt.binding(() => mw.texts)
            meter.plan = Fixture.plan(root.short_plan)
            test_language.use(1)
            mw.retranslate()
            compare(meter.heading.text, "مساحة القرص")
            compare(root.amount_row(4).amount, "غير كافٍ")
            compare(meter.verdict.text, "مساحة القرص غير كافية. يلزم 1.5 GB إضافية.")
        }

        function test_hindi_enlarges_only_the_heading() {
            meter.plan = Fixture.plan(root.fitting)
            UiStyle.small_font_bonus = 1
            compare(meter.heading.font.pixelSize, 13)
            verify(root.amount_row(0).label_item.font.pixelSize !== 13)
        }
    }

    TestCase {
        name: "AmountRow"
        when: windowShown
        function init() { root.reset() }

        function test_amount_colour_data() {
            return [
                { tag: "plain", critical: false, muted: false, strong: false, dark: [255, 255, 255, 255], light: [0, 0, 0, 230] },
                { tag: "muted", critical: false, muted: true, strong: false, dark: [255, 255, 255, 166], light: [0, 0, 0, 160] },
                { tag: "critical wins over muted", critical: true, muted: true, strong: true,
                  dark: [255, 153, 164, 255], light: [196, 43, 28, 255] },
            ]
        }
        function test_amount_colour(data) {
            const row = lone_row
            row.critical = data.critical
            row.muted = data.muted
            row.strong = data.strong
            verify(near(row.amount_item.color, ...data.light), "light " + row.amount_item.color)
            UiStyle.color_scheme = 1
            verify(near(row.amount_item.color, ...data.dark), "dark " + row.amount_item.color)
            verify(near(row.label_item.color, 255, 255, 255, 166), "label " + row.label_item.color)
            compare(row.amount_item.font.weight, data.strong ? 600 : 400)
        }

        function test_long_label_wraps_and_the_amount_stays_on_top() {
            const row = lone_row
            row.amount = ""
            const one_line = row.height
            compare(row.label_item.width, 228 - 12)
            row.label = "Available on this drive for the files that the extraction writes"
            verify(row.height > one_line, "the row grows: " + row.height)
            compare(row.height, row.label_item.height)
            row.amount = "20.0 GB"
            compare(row.amount_item.y, 0)
            compare(row.amount_item.x + row.amount_item.width, 228)
        }
    }

    TestCase {
        name: "DiskSpaceNotes"
        when: windowShown
        function init() { root.reset() }
        function shown() {
            const out = []
            for (let i = 0; i < 6; ++i) if (notes.items.itemAt(i).visible) out.push(notes.items.itemAt(i))
            return out
        }

        function test_default_record_has_no_height() {
            compare(notes.height, 0)
            compare(shown().length, 0)
        }

        function test_notes_4_and_5_stand_2_px_apart() {
            notes.plan = Fixture.plan({ other_drive: true, cannot_release: true })
            root.settle(this)
            const [four, five] = shown()
            compare(four.text, "The destination is on another drive, so removing the archive does not free space there.")
            compare(five.y, four.y + four.height + 2)
            compare(notes.height, four.height + 2 + five.height)
            notes.plan = Fixture.plan({ cannot_release: true })
            root.settle(this)
            compare(shown()[0].y, 0)
            compare(notes.height, shown()[0].height)
        }

        function test_english_texts_data() {
            const tail = "Parts can only be removed once that whole file is out, so it needs room for all of it. Free 1.5 GB more, or extract it to another drive."
            const whole_tail = "Its space in the archive is only released once all of it is out, so it needs room for all of it. Free 1.5 GB more, or extract it to another drive."
            const big = { big_file_text: "4.2 GB", missing_text: "1.5 GB" }
            return [
                { tag: "note 1", plan: { only_text: "1.5 GB" }, text: "Removing the archive during extraction requires only 1.5 GB." },
                { tag: "note 2", plan: { could_keep: true }, text: "There is also enough space to keep the archive." },
                { tag: "note 3", plan: { solid_block: true },
                  text: "Most of the required space is one solid block, which can only be released after it is fully extracted." },
                { tag: "note 5", plan: { cannot_release: true },
                  text: "This drive cannot release space inside a file, so the compressed archive remains whole until extraction completes." },
                { tag: "a file, no parts", plan: Object.assign({ big_file_parts: 0 }, big),
                  text: "One file in this archive is 4.2 GB. " + whole_tail },
                { tag: "the archive, one part", plan: Object.assign({ big_file_parts: 1, whole_archive: true }, big),
                  text: "This archive is one 4.2 GB file. " + whole_tail },
                { tag: "a file in 2 parts", plan: Object.assign({ big_file_parts: 2 }, big),
                  text: "One 4.2 GB file in this archive is split across 2 parts. " + tail },
                { tag: "the archive in 7 parts", plan: Object.assign({ big_file_parts: 7, whole_archive: true }, big),
                  text: "This archive is one 4.2 GB file split across 7 parts. " + tail },
            ]
        }
        function test_english_texts(data) {
            notes.plan = Fixture.plan(data.plan)
            const texts = shown().map(t => t.text)
            compare(texts, [data.text])
        }

        // Arabic's values stand in isolates (U+2068 ... U+2069).
        function test_large_file_note_by_language_and_count_data() {
            return [
                { tag: "ar 0: the unsplit variant", language: 1, parts: 0, part: "هذا الأرشيف ملف واحد حجمه \u20684.2 GB\u2069. لا" },
                { tag: "ar 2: two in words", language: 1, parts: 2, part: "مقسّم على جزأين.", absent: "على 2" },
                { tag: "ar 3: few", language: 1, parts: 3, part: "مقسّم على \u20683\u2069 أجزاء." },
                { tag: "ar 11: many", language: 1, parts: 11, part: "مقسّم على \u206811\u2069 جزءًا." },
                { tag: "ar 100: other", language: 1, parts: 100, part: "مقسّم على \u2068100\u2069 جزء." },
                { tag: "ru 21: one", language: 4, parts: 21, part: "на 21 часть." },
                { tag: "ru 22: few", language: 4, parts: 22, part: "на 22 части." },
                { tag: "ru 25: many", language: 4, parts: 25, part: "на 25 частей." },
                { tag: "zh 3: one form", language: 7, parts: 3, part: "分为 3 个分卷" },
                { tag: "tr: the count before the size", language: 6, parts: 4, part: "Bu arşiv, 4 parçaya bölünmüş 4.2 GB" },
            ]
        }
        function test_large_file_note_by_language_and_count(data) {
            notes.texts = Qt.binding(() => mw.texts)
            notes.filled = (key, args, count) => mw.filled(key, args, count)
            notes.plan = Fixture.plan({ big_file_text: "4.2 GB", big_file_parts: data.parts, whole_archive: true, missing_text: "1.5 GB" })
            test_language.use(data.language)
            mw.retranslate()
            const text = shown()[0].text
            verify(text.indexOf(data.part) >= 0, text)
            verify(text.indexOf("1.5 GB") >= 0, text)
            if (data.absent) verify(text.indexOf(data.absent) < 0, text)
        }

        // Without the window's lookup the notes fill the counted text's forms
        // from `texts` by the language's rule (no isolates: those are the lookup's).
        function test_plural_note_from_the_texts_forms_data() {
            return [
                { tag: "ar 2: two in words", language: 1, parts: 2, part: "مقسّم على جزأين." },
                { tag: "ar 3: few", language: 1, parts: 3, part: "مقسّم على 3 أجزاء." },
                { tag: "ar 11: many", language: 1, parts: 11, part: "مقسّم على 11 جزءًا." },
                { tag: "ar 100: other", language: 1, parts: 100, part: "مقسّم على 100 جزء." },
                { tag: "ru 22: few", language: 4, parts: 22, part: "на 22 части." },
                { tag: "zh 3: one form", language: 7, parts: 3, part: "分为 3 个分卷" },
            ]
        }
        function test_plural_note_from_the_texts_forms(data) {
            test_language.use(data.language)
            notes.texts = test_language.texts()
            notes.plan = Fixture.plan({ big_file_text: "4.2 GB", big_file_parts: data.parts, whole_archive: true, missing_text: "1.5 GB" })
            const text = shown()[0].text
            verify(text.indexOf(data.part) >= 0, text)
            verify(text.indexOf("1.5 GB") >= 0, text)
        }

        function test_style_follows_language_and_appearance() {
            notes.plan = Fixture.plan({ could_keep: true })
            const note = shown()[0]
            verify(near(note.color, 0, 0, 0, 160), "" + note.color)
            UiStyle.color_scheme = 1
            verify(near(note.color, 255, 255, 255, 166), "" + note.color)
            compare(note.font.pixelSize, 12)
            UiStyle.small_font_bonus = 1
            compare(note.font.pixelSize, 13)
            UiStyle.right_to_left = true
            compare(note.horizontalAlignment, Text.AlignRight)
            root.settle(this)
            const wide = notes.height
            notes.width = 90
            root.settle(this)
            verify(notes.height > wide, "a narrower column wraps")
        }
    }

    TestCase {
        name: "SpaceStatus"
        when: windowShown
        function init() { root.reset() }
        readonly property var running: ({ fraction: 0.4, bytes_text: "1.2 GB of 3.0 GB", rate_text: "80.0 MB/s, 22 seconds remaining" })

        function test_geometry_at_400_px() {
            status.status = Fixture.status(running)
            root.settle(this)
            compare(root.rect_in(status.bar, status), [0, 0, 400, 6])
            compare(root.rect_in(status.row, status).slice(0, 3), [0, 14, 400])
            compare(status.bar.fill.width, 160)
            compare(status.bar.warning, false)
            verify(!status.detail.visible)
            compare(status.implicitHeight, 14 + status.row.height)
            compare(root.rect_in(status.amount, status)[0], 0)
            const rate = root.rect_in(status.rate, status)
            compare(rate[0] + rate[2], 400)
        }

        function test_archive_left_adds_the_detail_line() {
            status.status = Fixture.status(running)
            root.settle(this)
            const without = status.implicitHeight
            status.status = Fixture.status(Object.assign({}, running, { archive_left_text: " " }))
            root.settle(this)
            verify(status.detail.visible)
            compare(status.implicitHeight, without + 8 + status.detail.height)
            compare(root.rect_in(status.detail, status)[1], 14 + status.row.height + 8)
            compare(status.detail.font.pixelSize, 12)
            status.status = Fixture.status(running)
            root.settle(this)
            compare(status.implicitHeight, without)
        }

        function test_right_to_left_puts_the_amount_right() {
            status.status = Fixture.status(running)
            UiStyle.right_to_left = true
            root.settle(this)
            const amount = root.rect_in(status.amount, status)
            compare(amount[0] + amount[2], 400)
            compare(status.amount.horizontalAlignment, Text.AlignRight)
            compare(root.rect_in(status.rate, status)[0], 0)
            compare(status.rate.horizontalAlignment, Text.AlignLeft)
            compare(status.bar.fill.x, 0)
        }

        function test_long_amount_gives_way_and_the_rate_keeps_its_width() {
            status.status = Fixture.status(Object.assign({}, running, { bytes_text: "1.2 GB of 3.0 GB ".repeat(10) }))
            verify(status.amount.truncated, "the amount ends in an ellipsis")
            compare(status.rate.width, status.rate.implicitWidth)
            compare(status.amount.width, 400 - status.rate.implicitWidth - 12)
            verify(!status.rate.truncated)
        }

        function test_colours() {
            status.status = Fixture.status(Object.assign({}, running, { archive_left_text: "Archive remaining: 2.0 GB" }))
            verify(near(status.amount.color, 0, 0, 0, 230), "" + status.amount.color)
            verify(near(status.rate.color, 0, 0, 0, 160), "" + status.rate.color)
            UiStyle.color_scheme = 1
            verify(near(status.amount.color, 255, 255, 255, 255), "" + status.amount.color)
            verify(near(status.detail.color, 255, 255, 255, 166), "" + status.detail.color)
        }
    }
}
