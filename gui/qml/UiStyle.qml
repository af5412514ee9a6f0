pragma Singleton
import QtQuick
import Kestrune.Ui

// The program's own design values: colours as dark / light pairs chosen by
// `dark`, sizes, and alignments that flip in right-to-left languages.
QtObject {
    // 0 follows the desktop, 1 dark, 2 light. Qt 6.4 reports no desktop
    // scheme: the program reads it (and the accent) from the desktop's
    // settings portal and writes it here; with no answer it is light.
    property int color_scheme: 0
    property bool desktop_dark: false
    readonly property bool dark: color_scheme === 1 || (color_scheme === 0 && desktop_dark)
    // The accent in each appearance: the desktop's hue at these lightnesses.
    property color dark_accent: Qt.rgba(96/255, 205/255, 1, 1)
    property color light_accent: Qt.rgba(0, 95/255, 184/255, 1)

    // Written when the language is applied.
    property string font_family: ""
    property int small_font_bonus: 0
    property bool language_applied: false
    property bool right_to_left: false
    // The language's slot in the text tables (0 English), whose plural rule
    // picks the form of a counted text.
    property int language: 0

    readonly property int card_radius: 10
    // One row of the entries list.
    readonly property int row_height: 26
    readonly property int page_margin: 20
    readonly property int small_font_size: 12 + small_font_bonus

    readonly property color critical: dark ? Qt.rgba(255/255, 153/255, 164/255, 1) : Qt.rgba(196/255, 43/255, 28/255, 1)
    readonly property color success: dark ? Qt.rgba(108/255, 203/255, 95/255, 1) : Qt.rgba(15/255, 123/255, 15/255, 1)
    readonly property color accent: dark ? dark_accent : light_accent
    readonly property color accent_wash: dark ? Qt.rgba(96/255, 205/255, 1, 20/255) : Qt.rgba(0, 95/255, 184/255, 15/255)
    readonly property color accent_wash_strong: dark ? Qt.rgba(96/255, 205/255, 1, 41/255) : Qt.rgba(0, 95/255, 184/255, 31/255)
    readonly property color outline: dark ? Qt.rgba(1, 1, 1, 102/255) : Qt.rgba(0, 0, 0, 102/255)
    readonly property color field_background: dark ? Qt.rgba(1, 1, 1, 15/255) : Qt.rgba(1, 1, 1, 1)
    readonly property color field_border: dark ? Qt.rgba(1, 1, 1, 31/255) : Qt.rgba(0, 0, 0, 36/255)
    readonly property color button_text: dark ? Qt.rgba(1, 1, 1, 204/255) : Qt.rgba(0, 0, 0, 184/255)
    readonly property color separator: dark ? Qt.rgba(1, 1, 1, 31/255) : Qt.rgba(0, 0, 0, 26/255)
    readonly property color secondary_text: dark ? Qt.rgba(1, 1, 1, 166/255) : Qt.rgba(0, 0, 0, 160/255)
    readonly property color hover_wash: dark ? Qt.rgba(1, 1, 1, 8/255) : Qt.rgba(0, 0, 0, 5/255)
    readonly property color scrim: dark ? Qt.rgba(0, 0, 0, 160/255) : Qt.rgba(0, 0, 0, 89/255)
    readonly property color card_shadow: dark ? Qt.rgba(0, 0, 0, 128/255) : Qt.rgba(0, 0, 0, 64/255)
    readonly property color track: dark ? Qt.rgba(1, 1, 1, 31/255) : Qt.rgba(0, 0, 0, 20/255)
    readonly property color foreground: dark ? Qt.rgba(1, 1, 1, 1) : Qt.rgba(0, 0, 0, 230/255)
    readonly property color background: dark ? Qt.rgba(28/255, 28/255, 28/255, 1) : Qt.rgba(250/255, 250/255, 250/255, 1)
    // Marked items, and the text and marks drawn on them.
    readonly property color selection_background: Qt.rgba(0, 120/255, 212/255, 1)
    readonly property color accent_text: dark ? Qt.rgba(0, 0, 0, 1) : Qt.rgba(1, 1, 1, 1)
    // A selected tab, the current row, a small button under the pointer; and pressed.
    readonly property color highlight_wash: dark ? Qt.rgba(1, 1, 1, 31/255) : Qt.rgba(0, 0, 0, 20/255)
    readonly property color pressed_wash: dark ? Qt.rgba(1, 1, 1, 31/255) : Qt.rgba(0, 0, 0, 26/255)
    // The message panel, and the toolkit's buttons and lists.
    readonly property color panel_background: dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(240/255, 240/255, 240/255, 1)

    // The roles of the toolkit's own controls that the program sets.
    readonly property color control_disabled_text: dark ? Qt.rgba(1, 1, 1, 0.38) : Qt.rgba(0, 0, 0, 0.38)
    readonly property color control_base: dark ? Qt.rgba(44/255, 44/255, 44/255, 1) : Qt.rgba(1, 1, 1, 1)
    readonly property color control_mid: dark ? Qt.rgba(80/255, 80/255, 80/255, 1) : Qt.rgba(0.75, 0.75, 0.75, 1)
    readonly property color control_midlight: dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(0.9, 0.9, 0.9, 1)
    readonly property color control_dark: dark ? Qt.rgba(0.8, 0.8, 0.8, 1) : Qt.rgba(0.2, 0.2, 0.2, 1)
    readonly property color control_light: dark ? Qt.rgba(60/255, 60/255, 60/255, 1) : Qt.rgba(1, 1, 1, 1)
    // A check box's edge: 3:1 or more against the page, the panels and the cards.
    readonly property color control_edge: dark ? Qt.rgba(1, 1, 1, 0.5) : Qt.rgba(0, 0, 0, 0.55)
    readonly property color placeholder_text: dark ? Qt.rgba(1, 1, 1, 0.5) : Qt.rgba(0, 0, 0, 0.5)

    // The text `key` of `texts` (a host's texts by key: a plain text, or a
    // counted text's forms) with its placeholders filled from `args`, the
    // form chosen by `count`; empty when `texts` has no such text. Reading
    // `texts` and the language here makes a binding follow a change of either.
    function fill(texts, key, args, count) {
        return filled_text(texts ? texts[key] : undefined, args, count)
    }
    // The same for a text (or forms) the host gave by itself.
    function filled_text(text, args, count) {
        return TextRules.fill(text, args || [], count || 0, language)
    }

    // `base` at another opacity, for fades and layered shadows.
    function with_alpha(base, alpha) { return Qt.rgba(base.r, base.g, base.b, alpha) }

    // Layout alignments of rows, and the two sides of a legend row.
    readonly property int leading_alignment: right_to_left ? Qt.AlignRight : Qt.AlignLeft
    readonly property int trailing_alignment: right_to_left ? Qt.AlignLeft : Qt.AlignRight
    readonly property int label_alignment: right_to_left ? Qt.AlignRight : Qt.AlignLeft
    readonly property int value_alignment: right_to_left ? Qt.AlignLeft : Qt.AlignRight
}
