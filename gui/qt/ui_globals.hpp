// The window's design values as its engine holds them: the UiStyle
// singleton of Kestrune.Ui, which every component of one engine reads. The
// language and the colour scheme reach a window only through here.
//
// The QML module `Kestrune.Ui` (`gui/qml/`, `qt_add_qml_module`, a shared
// library and plugin under `build/qml/`) holds the design values and the shared
// components. `UiStyle` is a QML singleton (one per engine, so the windows of
// one engine share it) with the members in snake case. `color_scheme` 0 follows
// the desktop, 1 dark, 2 light; Qt 6.4 reports no desktop scheme, so following
// it is light. `UiStyle.accent` is the standard style's accent pair; the
// desktop's accent colour is not read. `UiStyle` also carries the standard
// style's `foreground` and `background` pairs that the components draw with;
// there is no separate palette object. Every colour and the entries list's row
// height (`row_height`, 26) live there: no component writes a colour value of
// its own (`with_alpha` fades one of them).
//
// One name per member; the middle column's names are not used (the components
// and their hosts use only the left column):
//
// | name used | other name, not used | what it is |
// |---|---|---|
// | `right_to_left` | `rtl` | the language reads right to left |
// | `small_font_bonus` (0 or 1) | `hindi` | added to every 12 px text |
// | `small_font_size` | `small_text_size` | 12 + the bonus |
// | `track` | `meter_track` | the empty part of a `MeterBar` |
// | `field_background`, `field_border` | `panel`, `border` | `PathBox` and the folder fields |
// | `button_text` | `strong_text` | the gear of `SettingsButton` |
// | `outline` | `strong_wash` | the drop icon at rest |
// | `scrim` | `veil` | the shade behind a modal prompt |
// | `card_shadow` | `shadow` | the prompt cards' shadow |
// | `leading_alignment`, `trailing_alignment` | `layout_start`, `layout_end`, `leading_side` | the sides of a row |
// | `label_alignment`, `value_alignment` | `text_leading`, `text_trailing` | the sides of a text and of a legend row |
// | `card_radius`, `page_margin` | `size_10`, `size_20` | the prompt cards' radius, the page margin |
// | `font_family` | `language_tag` | the font family, written when the language is applied |
//
// `size_15` and `size_18` have no member: the components that need 15 or 18 px
// write them. The alignments are physical (`Qt.AlignLeft`/`Qt.AlignRight`): the
// components' texts turn `LayoutMirroring` off for themselves, so a host that
// mirrors its layout in right-to-left languages does not flip them back. Every
// text of a component states `Accessible.role: StaticText` and its name, since
// Qt Quick otherwise hides a `Text` from assistive tools.
//
// Components: `Separator`; `MeterBar` (its fill: nothing unless the fraction is
// above 0, else at least 6 px, clamped to the bar; from the left edge in every
// language); `SettingsButton` (role Button, name from `accessible_name`,
// default "Settings"; Return, Enter and Space fire it, other keys go on to the
// host; the gear drawn with Qt Quick Shapes, no shader effects);
// `DiskVerdictLine` (`plan`: the space plan record, read as `reason_text`,
// `fits`, `missing_text`; `pending`); `PathBox` (`overflowing` when the text is
// wider than the box less 16 px; then the viewport loses 12 px at its left,
// where a "…" in the secondary colour and the default font stands at x 8,
// hidden from assistive tools, and the text ends at its end; paths read left to
// right, so the box is the same in every language; `text_height` is the path's
// one-line height and the box's implicit height is 8 px more; `framed` false,
// for a path that takes no typing ("Extract to", "Save as"), draws no fill or
// border, and a path that fits then stands at the right end in right-to-left
// languages); `StackedRows` (a
// Column: hidden rows take no room); `BusyLine` (Controls' `BusyIndicator`, 16
// px, at the reading start, inside a 16 px item that assistive tools see as a
// progress bar of range 0..1 with no value; `spinner` is that item; it turns
// only while it is visible: a hidden one would still draw a frame on every
// vertical refresh); `TwoPartSentence` (`status`: the run's status lines as an
// object, read by field name; `message` joined with `warning_text` by
// `pair_pattern` ("{} {}." of the tables' `sentence_pair`; the tables' `pair`,
// "{} {}" with no stop, is the C++ texts' own) when the warning is not empty,
// critical for states 7 and 8; then `failure_detail` (small, secondary),
// `damaged_note` while `damaged_stop` is set (small), `damaged_count` (bold,
// critical), with it the list `damaged_lines` in a `ScrollView` of at most 110
// px (at least 50 wide, the text 14 px narrower for the scroll bar), and
// `damaged_list`, the "This list is saved in {}." note (small, secondary),
// and `part_note`, that the part picked from another folder may be the wrong
// one; every text wraps, 4 px apart); `TabButton` (one entry of a tab column, 32 px:
// wash, accent bar at the reading start, focus ring while `selected` and
// `show_focus`; a selectable ListItem named by its text whose one action,
// Press, clicks it); `FolderIcon` and `FileIcon` (Qt Quick Shapes outlines in a
// 16-unit box scaled to the icon, 16 px by default, the stroke 1.1 px whatever
// the size; `secondary_text` and `outline`; round joins and caps, which the
// entry row's chevron is to share; never mirrored); `ChoiceBox` (every combo
// box: its index follows `stored`, bound again when a new list replaces the
// old; its list opens with the current entry over the box, so that Return
// after the click that opened it keeps the choice; the entries mirror in
// right-to-left languages). The disk-space components
// take the records as typed properties (`property planRecord plan`, `property
// statusRecord status`, with `import Kestrune.Windows`) and read their fields
// directly (`plan.fits`, `status.state`), so qmllint checks each field's name;
// the fields are those of `SpacePlanDisplay` (`gui/model/display.hpp`) and
// `StatusLines` under the same names. A default-made record is the empty one
// (texts "", flags false, numbers 0). `AmountRow` (`label`, `amount`,
// `critical` over `muted`, `strong`: label at the reading start, wrapping;
// amount at the reading end, one line, 12 px apart); `DiskSpaceNotes` (`plan`;
// six notes 2 px apart, each shown while its field says so: `only_text`,
// `could_keep`, `solid_block`, `other_drive`, `cannot_release`,
// `big_file_text`, the last in four variants by `big_file_parts` > 1 and
// `whole_archive`; `any_shown`, `preferred_width`); `DiskMeter` (`plan`,
// `dimmed`: heading, then `BusyLine` "Calculating…" until `known`, else the
// plan column: verdict, five `AmountRow`s, a 6 px `MeterBar` of `fill`, warning
// unless `fits`, and the notes unless dimmed; cells 16 px in, 6 px apart;
// `body_width` merges the verdict's one-line width with the rows' and the
// notes' widths); `SpaceStatus` (`status`: a 6 px bar of `fraction`, then
// `bytes_text` at the reading start giving way with "…" and `rate_text` at the
// reading end at its full width, 12 px apart, then `archive_left_text` while
// not empty; 8 px between). Their texts come from the host as `texts` (the
// window's texts by key, filled by `UiStyle.fill` without a host's lookup) and
// `filled`, the window's `filled(key, args, count)`, which fills a text of the
// tables in the current language and takes a counted text's form by the count;
// bindings that call it also read `texts`, so they follow a change of language.
//
// The run's display, for the main window's result page and the task window:
// `ProgressView` (a `FlexLine` packed at its end, reversed in right-to-left
// languages, 8 px gaps, each button at least 32 px; `status`, `standalone`,
// `offer_reserve_choice`, `texts`; thirteen slots in a fixed order, each a
// Controls `Button` whose `highlighted` is the primary flag, chosen in one
// table, `slots`, from `state` and the record's flags `offer_restore`,
// `can_open_folder`, `can_retry`, `damaged_stop`, `confirm_removal`,
// `reserve_choice`, `reserve_size`, `inside_button` and `choose_part` (the
// last slot, primary in place of "Retry"); signals `back`, `close`, `start`,
// `restore_archive`, `extract_with_reduced_reserve`, `open_folder`, `pause`,
// `resume`, `continue_past_damaged`, `choose_part_again`). "Continue past
// damaged entries" with `confirm_removal` only sets `confirm_damaged_removal`,
// which shows "Cancel" and "Remove their data and continue" in place of the
// stop's buttons; it is cleared as soon as a record is not a state-7 stop with
// `damaged_stop`, so a confirmation never carries over to a later run.
// `ResultSummary` is `TwoPartSentence` with `texts` and the support line after
// it while `state` is 6 and `saved_size` is set: a `FlexLine` (8 px, from the
// reading start) of "Kestrune saved you {}." and two texts that are accessible
// buttons, not focusable, whose press action is their click (`support`,
// `hide_support`). `RunProgress` is `SpaceStatus` with its bar presented as a
// progress bar of 0..100 (the `fraction`), named by `title` and described by
// `bytes_text`. `ResultPage` (`gui/qml/main/`, `ui`): the title (weight 600,
// one line), `BusyLine` of `checking_text` in state 1, `RunProgress` in states
// 2, 3, 4, 5 and 9, `batch_list` while not empty, then a `FlexLine` footer 12
// px apart, mirrored: `ResultSummary` taking what is left, "Open another
// archive…" in state 6 with `can_open_folder`, and `ProgressView`, the last two
// centred in the line's height; rows 10 px apart, 12 px from the top,
// `page_margin` at the sides and the bottom; every action goes to the
// `MainWindow` signal of the same role (`close` and
// `extract_with_reduced_reserve` unconnected). The archive area's test stand-in
// shows it while `status_lines.state` is not 0, until the archive page is
// built.
//
// A component's pieces that exist only under a condition are items whose
// `visible` follows the condition. Hosts set the translated texts through the components' text
// properties (empty by default).
//
// Tests: `tests/qml/tst_*.qml` under Qt Quick Test (`qml.ui`), in-process
// `QAccessible` and keys (`tests/qml/accessible_main.cpp`, `qml.accessible`),
// the drop hook and first-frame watch (`tests/qml/backend_main.cpp`,
// `qml.backend`), all offscreen with the software renderer. `qml.ui` also has
// `test_language.use(index)` (set up in `quick_main.cpp`), which switches the
// text tables' language for a case that then calls `retranslate()` on a
// `MainWindowInterface`. Columns place their cells in the polish before a
// frame, so cases that read positions wait for pending polishes first
// (`tests/qml/fixtures/settle.js`). `ui-probe` (`tests/qml/ui_probe.cpp`, built
// with the tests) renders one component (`--component NAME --properties JSON`)
// or a QML file (`--file`) offscreen after setting `UiStyle` members
// (`--ui-style JSON`; Qt takes `--style` for itself), writes the frame as an
// RGBA PNG and the item tree as JSON (type, object name, text, window geometry,
// visibility, accessible role and name). `tests/qml/probe.py` reads both for
// the Python checks: `qml.probe` (single components) and `qml.gallery`, which
// renders `tests/qml/Gallery.qml` to `build/artefacts/gallery-dark.png`,
// `-light.png` and `-arabic.png` (right to left, Arabic texts from
// `tests/qml/gallery-ar.json`) and checks the pixels of known items.
// `qml.disk_meter` (`tests/qml/disk_meter_probe.py`) renders `DiskMeter` at 260
// px to `build/artefacts/disk-meter-{dark,light}-{en,ar}.png` (the Arabic texts
// read from `gui/translations/ar.txt`) and checks its bar's fill from the left
// edge, the verdict's side and "Not enough".
//
// QML objects without an interface of ours (the style, the About window) are
// written through `ui_globals::write_member`, which fails on an unknown member.
//
// `apply_style` finds the instance through a QML binding in that engine (Qt 6.4 has no
// lookup of a QML-file singleton by name); a missing instance or member is a
// start-up error ("finding the window's style: ...").
#pragma once

#include <QColor>

#include <optional>

#include "core/base/errors.hpp"
#include "gui/process/settings.hpp"

class QObject;
class QVariant;
class QQmlEngine;

namespace kestrune::gui::inline qt::ui_globals {

// Writes a member of a QML object the controller does not own an interface
// for (the style, the About window); a member it does not have is an error,
// not a new member that nothing reads.
Result<void> write_member(QObject& object, const char* member, const QVariant& value);

// The engine's UiStyle instance, made on first use; an error naming Qt's
// reasons when the module gives none (not found, not a singleton).
Result<QObject*> style_of(QQmlEngine& engine);

// Writes the current language's style values (font, small-font bonus,
// reading direction, applied) and turns the application's layout direction
// with it, so that native dialogs and menus follow.
Result<void> apply_language(QObject& style);

// 0 follows the desktop, 1 dark, 2 light; every colour follows at once.
Result<void> set_color_scheme(QObject& style, int scheme);

// What the desktop reports of its appearance; none where it says nothing.
struct Desktop {
  std::optional<bool> dark;
  std::optional<QColor> accent;
};
// Gives the style what the desktop reports: the dark flag of scheme 0 and
// the accent, which keeps the style's own lightness in each appearance.
Result<void> set_desktop(QObject& style, const Desktop& desktop);

// The scheme of UiStyle for an appearance: 0 follows the desktop, 1 dark, 2 light.
int color_scheme_of(settings::Appearance appearance);

// A window's start: the language's values, then the appearance's scheme
// (light and dark set it; system keeps following the desktop).
Result<void> apply_style(QObject& style, settings::Appearance appearance);
Result<void> apply_style(QQmlEngine& engine, settings::Appearance appearance);

}  // namespace kestrune::gui::inline qt::ui_globals
