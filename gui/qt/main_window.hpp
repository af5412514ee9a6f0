// The main window's interface: everything the controller sets and every
// callback the window raises. The QML window (gui/qml/main/) reads these
// properties in its bindings, writes back the few its controls own, and
// raises the signals; the controller connects one handler to each. A
// callback that answers with a value is an invokable method that calls the
// handler installed for it (the zero value when none is installed).
//
// The windows' interfaces (`MainWindow`, `SettingsWindow`, `TaskWindow`, each a
// `QObject` with typed `READ`/`WRITE`/`NOTIFY` properties the controllers set
// by name in C++) are the QML module `Kestrune.Windows` (`MainWindowInterface`,
// `SettingsWindowInterface`, `TaskWindowInterface`), built into the program
// without a plugin and registered by `register_window_interfaces()`, which
// every built window calls. The views declare `required property
// MainWindowInterface ui` (and so on), so `qml.lint` (`tests/qml/lint_test.py`:
// qmllint over `gui/qml` against both modules' type files) fails on a property
// of an interface, a record or a component that does not exist. It leaves out
// what qmllint 6.4 cannot follow (ids of an outer component read inside a
// delegate; JavaScript methods of lists and URLs; `Qt.application.font`), which
// it prints as notes.
//
// `MainWindow` is the controller's whole interface to the window as a `QObject`
// (one `Q_PROPERTY` with its change signal per property, read and written
// through typed accessors (`view_state()`, `set_view_state(...)`) whose setter
// signals only a change, so the controllers name each property in C++ and a
// misspelt one fails to compile; one signal per callback without an answer;
// `arrow_on_row` and `set_folder_expanded`, which answer, are invokable methods
// that call the `std::function` installed for them and answer 0 or false
// without one).
//
// The settings and task windows' interfaces (`SettingsWindow`, `TaskWindow`)
// are made the same way;
//
// `pack_remove_files` is the pack page's remove choice. `formats_line`,
// `encodings` and `texts` (every plain text of the tables by its key, in the
// current language, "{}" left for the window to fill) follow `retranslate()`
// (`plain_texts()`, which the settings window reads too). `build_main_window`
// makes Kestrune.Ui's `MainWindow` (`gui/qml/main/`, over `build_window`, whose
// failure reads "building the main window: ..." or "building the settings
// window: ...": a `StyledWindow` with `MainMenu`, a Quick Controls `MenuBar`
// always in the window, and `MainView`) over it; `MainView` holds one `Loader`
// per area, active only while its condition holds, so a page that is left is
// destroyed. The archive area, the pack area and two of the prompts are
// `Component` properties of `MainView`, which `MainWindow.qml` sets
// (`tests/qml/fixtures/` has stand-ins for all four): the archive area is
// `ArchivePage`, the pack area is `PackSpacePanel`, the pack
// confirmation `PackConfirmPrompt` (raises `confirmed(text)` and
// `cancelled()`), the replace prompt `ReplacePrompt` (`answered(choice,
// same_for_rest)`, `cancelled()`; it reads the window's `texts` and `replace_*`
// sentences, so a task window with the same names can hold one too). The keys
// follow the topmost open prompt: `MainView.focus_top_prompt()` runs whenever a
// prompt comes or goes and gives the focus to the key scope of the highest one
// (replace over confirmation over password; a key scope remembers which of its
// controls had it), or to the page when none is left, so a prompt that opens
// under another never takes the keys. `PromptFrame` is the prompts' shared
// modal frame (`card_width_limit`, `card_padding`, `column_spacing`,
// `key_pressed(event)` for the keys nothing inside took); `CardShadow` draws
// shadows as fading rings (no shader effects under the software renderer). The
// replace prompt opens with the focus on no button: Return and Space press only
// the button Tab moved to (Tab walks the repeat box and the four buttons and
// stays in the card). The confirmation enables "Remove and pack" and Enter only
// while the field holds the folder's name exactly; Tab cycles field, Cancel
// and, while enabled, "Remove and pack". Every prompt keeps Tab in its card
// (the password prompt: field, Cancel, OK), so no key reaches a control under
// the backdrop.
//
// The pack page (`gui/qml/pack/`): `PackSpacePanel` is a focus scope over the
// main view holding `PackView`; it binds `pack_display` to `pack_state`, links
// `remove_files` both ways with `pack_remove_files` (a `Binding` each way, so
// neither a click nor the controller breaks the link), passes the eight
// callbacks on (`pack_back`, `pack`, `choose_pack_destination`, `open_folder`,
// `pack_pause`, `put_files_back`, `remove_files_toggled`, `continue_packing`),
// makes Escape `pack_back`, and takes the focus at creation and after every
// change of the state or of `pack_confirm_open` unless the confirmation is
// open. `PackView` lays out the frame (top line, header with `FolderIcon`, the
// parts column W − 261 wide with its parts 40 px narrower, an upright line, the
// 260 px `PackSpacePart`, the button row) and shows each of its parts and its
// seven buttons (none primary) only while its condition on the record's
// `state`, `plan_error`, `name_taken` (a plan error that keeps "Save as"),
// `pack_interrupted`, `put_back_interrupted` and `journal_exists` holds;
// mirrored in right-to-left languages. `PackSpacePart`
// (heading, spinner in state 0, then verdict, `PackAmountRow`s, meter and the
// removal note) shows the removal plan while the choice is to remove files or
// after an interrupted pack (continuing always removes); `PackStatusPart` holds
// the title, bar, spinner, sentence and notes of a started run. The views look
// texts up in the window's `texts` and fill them with its `filled`. Nothing on
// the page scrolls or wraps onto a second line: `PackSpacePanel`'s
// `Layout.minimumWidth` and `Layout.minimumHeight` (the "Save as" and button
// rows; every shown row at its height) reach `MainView.minimum_width` and
// `minimum_height`, which the window's minimum size follows.
//
// `ArchivePage` (`gui/qml/main/`, a `FocusScope` over `ui`) stacks, with its
// heights computed in bindings: a `Separator` while `UiStyle.language_applied`,
// the header (title block at 20 px, or 56 px in right-to-left, and the
// `SettingsButton` 12 px from the other edge; 14 px above, 12 below), a line,
// the body (the `EntriesList`, a 1 px line, the 260 px disk column: a
// `ScrollView` over a `Flickable` holding the `DiskMeter`, dimmed while a run
// is shown (any state but 0: its plan is from before the run, whose own line
// tells the space), clipped, its scroll bar shown whenever the meter is taller
// than the column, and the 36 px bottom fade while `fade_shown`), a line, and
// the lower part: `ExtractPanel` while `status_lines.state` is 0, else
// `ResultPage`. The body takes what the rest leaves (`fixed_height`); the page
// writes `message_anchor` (the body's bottom) when made and whenever the body
// moves or resizes, gives the rows the focus when made, and takes Ctrl+F
// (Control without Alt) when no child takes it, to focus the filter with its
// text selected. `EncodingRow` (a `FlexLine`: "File name encoding" and a
// `ChoiceBox` of `ui.encodings`, at least 240 px, named for assistive tools, linked
// both ways with `encoding_index`; `chosen(index)` after the index is written)
// serves the archive page (a spacer after it; a choice raises `change_encoding`
// at once; disabled while `encoding_locked`, a run or a copy) and
// `FailureNotice` (centred with "Retry", the label shrinking first on a narrow
// page). `ExtractPanel` (`ui`, and `list`, the page's entries list whose
// current row "Open from archive…" opens) makes its sections with `Loader`s
// (the status note, the destination row, the reserve row, the options) so that
// a section that comes back starts afresh; the rows are `FlexLine`s with 112 px
// labels; the bottom row puts the notice beside the action `FlexLine` (hidden
// buttons take no room; the primary one last, `highlighted`). `selection_mode`,
// `primary_text`, `primary_enabled` and `notice_text` hold the rules.
// `MainWindow` has `archive_kept`, `nothing_extracted` (a journal that
// committed nothing: the status note says so, not "partially extracted"), `others_run` (the journal is
// another user's: the note says only its starter can resume it, and the panel offers neither resuming
// nor restoring), `restore_interrupted` (the failure notice offers "Restore archive", which has the keys,
// and "Resume extraction", which Return never presses, since it cuts the archive), `finished_past_damage`
// (only the record is left of a run that went past damaged entries: the status note says so) and
// `drag_out_enabled` (false until the controller offers dragging out).
//
// Tests: `tests/gui/qt/gui_main_window_test.cpp` (the interface, the window
// offscreen, file drags through `DropHook`), `tests/qml/tst_main_*.qml` (in
// `qml.ui`, which registers the interfaces through
// `register_window_interfaces()`; `fixtures/MainHarness.qml` plays the
// controller) and the whole-window checks. These go through one helper,
// `tests/e2e/xwindow.bash` (with `xwindow.py`): its own `Xvfb` per script, a
// settings file per start, the window found by title (`xdotool search --sync`),
// clicks and keys, screenshots kept in `build/artefacts/<script>/`, pixels, a
// region's colour or bounding box, which of several texts rendered by
// `ui-probe` a line of the window is (`gui_likeness`: how alike their ink
// shapes are), XDND drops as a file manager makes them, and the process
// stopped. `gui_main_window` (title, sizes, Ctrl+Q), `gui_look` (appearance
// colours, the Arabic mirror image), `gui_drop` (a real drop) and `gui_portal`
// (a stand-in portal on a private session bus, `tests/e2e/portal.py`) use it;
// every new window gets one. Pages that need an open archive are shown by
// `window-harness` (`tests/qml/window_harness.cpp`: the program's window, built
// and styled as the program does, with the properties a JSON object gives and
// rows as `FixtureRows` takes them); a script sets `gui_bin` to it and
// `gui_title` to its window's title (`gui_archive_page`).
// `tests/qml/tst_archive_page.qml` checks the page and the panel in-process.
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "core/base/errors.hpp"
#include "gui/model/open_worker.hpp"
#include "gui/qt/qml_values.hpp"
#include "gui/qt/typed_property.hpp"
#include "gui/qt/ui_states.hpp"

class QQuickWindow;

namespace kestrune::gui::inline model {
class QuestionPrompts;
struct SpacePlanDisplay;
struct PackDisplay;
struct StatusLines;
}  // namespace kestrune::gui::inline model

namespace kestrune::gui::inline qt {

struct DropHandlers;

class MainWindow : public QObject {
  Q_OBJECT
  // Test harnesses make one in QML to play the controller.
  QML_NAMED_ELEMENT(MainWindowInterface)
  // Which page the main view shows, and whether a job or pack is running.
  Q_PROPERTY(int view_state READ view_state_code WRITE set_view_state_code NOTIFY view_state_changed)
  Q_PROPERTY(bool idle READ idle WRITE set_idle NOTIFY idle_changed)
  // Opening an archive and its failure.
  Q_PROPERTY(QString archive_name READ archive_name WRITE set_archive_name NOTIFY archive_name_changed)
  Q_PROPERTY(QString opening_progress READ opening_progress WRITE set_opening_progress NOTIFY opening_progress_changed)
  Q_PROPERTY(QString open_error READ open_error WRITE set_open_error NOTIFY open_error_changed)
  Q_PROPERTY(
      QString open_error_detail READ open_error_detail WRITE set_open_error_detail NOTIFY open_error_detail_changed)
  // The failure was a password not given: the notice offers to ask for it again.
  Q_PROPERTY(bool password_offered READ password_offered WRITE set_password_offered NOTIFY password_offered_changed)
  // A part picked from another folder that the failure may come of (its path and its name), which the
  // notice offers to choose again; empty when none.
  Q_PROPERTY(QString picked_part READ picked_part WRITE set_picked_part NOTIFY picked_part_changed)
  Q_PROPERTY(QString picked_part_name READ picked_part_name WRITE set_picked_part_name NOTIFY picked_part_name_changed)
  Q_PROPERTY(bool drop_hover READ drop_hover WRITE set_drop_hover NOTIFY drop_hover_changed)
  // The shown archive.
  Q_PROPERTY(QString archive_summary READ archive_summary WRITE set_archive_summary NOTIFY archive_summary_changed)
  Q_PROPERTY(int archive_state READ archive_state_code WRITE set_archive_state_code NOTIFY archive_state_changed)
  Q_PROPERTY(int encoding_index READ encoding_index WRITE set_encoding_index NOTIFY encoding_index_changed)
  Q_PROPERTY(bool encoding_locked READ encoding_locked WRITE set_encoding_locked NOTIFY encoding_locked_changed)
  Q_PROPERTY(QString filter_text READ filter_text WRITE set_filter_text NOTIFY filter_text_changed)
  Q_PROPERTY(bool filter_active READ filter_active WRITE set_filter_active NOTIFY filter_active_changed)
  Q_PROPERTY(int selected_count READ selected_count WRITE set_selected_count NOTIFY selected_count_changed)
  Q_PROPERTY(QString selection_note READ selection_note WRITE set_selection_note NOTIFY selection_note_changed)
  Q_PROPERTY(bool entries_locked READ entries_locked WRITE set_entries_locked NOTIFY entries_locked_changed)
  Q_PROPERTY(int drag_row READ drag_row WRITE set_drag_row NOTIFY drag_row_changed)
  Q_PROPERTY(bool drag_flag READ drag_flag WRITE set_drag_flag NOTIFY drag_flag_changed)
  Q_PROPERTY(bool preparing_copy READ preparing_copy WRITE set_preparing_copy NOTIFY preparing_copy_changed)
  // Entries may be dragged out of the window (off until the controller offers it).
  Q_PROPERTY(bool drag_out_enabled READ drag_out_enabled WRITE set_drag_out_enabled NOTIFY drag_out_enabled_changed)
  // The entries list's rows (an EntryRows), owned by the controller.
  Q_PROPERTY(QAbstractItemModel* entry_rows READ entry_rows WRITE set_entry_rows NOTIFY entry_rows_changed)
  // The extraction's options.
  Q_PROPERTY(QString destination_path READ destination_path WRITE set_destination_path NOTIFY destination_path_changed)
  Q_PROPERTY(bool remove_archive READ remove_archive WRITE set_remove_archive NOTIFY remove_archive_changed)
  Q_PROPERTY(bool must_keep_archive READ must_keep_archive WRITE set_must_keep_archive NOTIFY must_keep_archive_changed)
  // The partly extracted archive has been kept.
  Q_PROPERTY(bool archive_kept READ archive_kept WRITE set_archive_kept NOTIFY archive_kept_changed)
  Q_PROPERTY(bool nothing_extracted READ nothing_extracted WRITE set_nothing_extracted NOTIFY nothing_extracted_changed)
  // The partly extracted archive's run is another user's: nothing here resumes or restores it.
  Q_PROPERTY(bool others_run READ others_run WRITE set_others_run NOTIFY others_run_changed)
  // Opening failed on a restore that was interrupted: the notice offers to restore or to resume.
  Q_PROPERTY(bool restore_interrupted READ restore_interrupted WRITE set_restore_interrupted NOTIFY
                 restore_interrupted_changed)
  Q_PROPERTY(bool finished_past_damage READ finished_past_damage WRITE set_finished_past_damage NOTIFY
                 finished_past_damage_changed)
  // A new archive opened with parts the user picked one by one.
  Q_PROPERTY(bool opened_from_parts READ opened_from_parts WRITE set_opened_from_parts NOTIFY opened_from_parts_changed)
  Q_PROPERTY(bool verify_before_extracting READ verify_before_extracting WRITE set_verify_before_extracting NOTIFY
                 verify_before_extracting_changed)
  Q_PROPERTY(QString reserve_text READ reserve_text WRITE set_reserve_text NOTIFY reserve_text_changed)
  Q_PROPERTY(bool reserve_valid READ reserve_valid WRITE set_reserve_valid NOTIFY reserve_valid_changed)
  // Records the window passes on unchanged to the components that show them.
  Q_PROPERTY(
      kestrune::gui::qt::PlanRecord plan_display READ plan_display WRITE set_plan_display NOTIFY plan_display_changed)
  Q_PROPERTY(
      kestrune::gui::qt::StatusRecord status_lines READ status_lines WRITE set_status_lines NOTIFY status_lines_changed)
  // The message line.
  Q_PROPERTY(QString message_text READ message_text WRITE set_message_text NOTIFY message_text_changed)
  Q_PROPERTY(QString message_detail READ message_detail WRITE set_message_detail NOTIFY message_detail_changed)
  Q_PROPERTY(bool message_alert READ message_alert WRITE set_message_alert NOTIFY message_alert_changed)
  // Written by the archive area, read by the message line; the controller leaves it alone.
  Q_PROPERTY(double message_anchor READ message_anchor WRITE set_message_anchor NOTIFY message_anchor_changed)
  // A file or folder dialog of the program waits for the person.
  Q_PROPERTY(bool dialog_open READ dialog_open WRITE set_dialog_open NOTIFY dialog_open_changed)
  // The prompts.
  Q_PROPERTY(bool password_prompt_open READ password_prompt_open WRITE set_password_prompt_open NOTIFY
                 password_prompt_open_changed)
  Q_PROPERTY(QString password_archive_name READ password_archive_name WRITE set_password_archive_name NOTIFY
                 password_archive_name_changed)
  Q_PROPERTY(
      bool password_incorrect READ password_incorrect WRITE set_password_incorrect NOTIFY password_incorrect_changed)
  Q_PROPERTY(bool replace_prompt_open READ replace_prompt_open WRITE set_replace_prompt_open NOTIFY
                 replace_prompt_open_changed)
  Q_PROPERTY(QString replace_existing_text READ replace_existing_text WRITE set_replace_existing_text NOTIFY
                 replace_existing_text_changed)
  Q_PROPERTY(QString replace_explanation READ replace_explanation WRITE set_replace_explanation NOTIFY
                 replace_explanation_changed)
  Q_PROPERTY(QString replace_repeat_text READ replace_repeat_text WRITE set_replace_repeat_text NOTIFY
                 replace_repeat_text_changed)
  // The pack view's record (its folder_name also names the window) and its choices.
  Q_PROPERTY(kestrune::gui::qt::PackRecord pack_state READ pack_state WRITE set_pack_state NOTIFY pack_state_changed)
  Q_PROPERTY(bool pack_remove_files READ pack_remove_files WRITE set_pack_remove_files NOTIFY pack_remove_files_changed)
  Q_PROPERTY(bool pack_confirm_open READ pack_confirm_open WRITE set_pack_confirm_open NOTIFY pack_confirm_open_changed)
  // The start page's context-menu check box; the box writes context_menu_installed too.
  Q_PROPERTY(bool context_menu_option READ context_menu_option WRITE set_context_menu_option NOTIFY
                 context_menu_option_changed)
  Q_PROPERTY(
      QString context_menu_label READ context_menu_label WRITE set_context_menu_label NOTIFY context_menu_label_changed)
  Q_PROPERTY(bool context_menu_installed READ context_menu_installed WRITE set_context_menu_installed NOTIFY
                 context_menu_installed_changed)
  Q_PROPERTY(bool rar_supported READ rar_supported WRITE set_rar_supported NOTIFY rar_supported_changed)
  // Fixed bindings, in the current language; the controller never sets them.
  Q_PROPERTY(QString formats_line READ formats_line NOTIFY formats_line_changed)
  Q_PROPERTY(QStringList encodings READ encodings NOTIFY texts_changed)
  Q_PROPERTY(QString size_unit READ size_unit CONSTANT)
  // The window's own texts by key, in the current language; "{}" is filled by the window.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY texts_changed)

 public:
  explicit MainWindow(QObject* parent = nullptr);

  QString formats_line() const;
  QStringList encodings() const { return encodings_; }
  QString size_unit() const { return QStringLiteral("GB"); }
  QVariantMap texts() const { return texts_; }

  // Typed access to the properties above; a setter signals only a change.
  ViewState view_state() const { return view_state_; }
  void set_view_state(ViewState value) { assign_property(*this, view_state_, value, &MainWindow::view_state_changed); }
  // The property as QML reads and writes it, which names the codes itself.
  int view_state_code() const { return static_cast<int>(view_state_); }
  void set_view_state_code(int value) { set_view_state(static_cast<ViewState>(value)); }
  bool idle() const { return idle_; }
  void set_idle(bool value) { assign_property(*this, idle_, value, &MainWindow::idle_changed); }
  QString archive_name() const { return archive_name_; }
  void set_archive_name(const QString& value) {
    assign_property(*this, archive_name_, value, &MainWindow::archive_name_changed);
  }
  QString opening_progress() const { return opening_progress_; }
  void set_opening_progress(const QString& value) {
    assign_property(*this, opening_progress_, value, &MainWindow::opening_progress_changed);
  }
  QString open_error() const { return open_error_; }
  void set_open_error(const QString& value) {
    assign_property(*this, open_error_, value, &MainWindow::open_error_changed);
  }
  QString open_error_detail() const { return open_error_detail_; }
  void set_open_error_detail(const QString& value) {
    assign_property(*this, open_error_detail_, value, &MainWindow::open_error_detail_changed);
  }
  bool drop_hover() const { return drop_hover_; }
  void set_drop_hover(bool value) { assign_property(*this, drop_hover_, value, &MainWindow::drop_hover_changed); }
  QString archive_summary() const { return archive_summary_; }
  void set_archive_summary(const QString& value) {
    assign_property(*this, archive_summary_, value, &MainWindow::archive_summary_changed);
  }
  ArchiveState archive_state() const { return archive_state_; }
  void set_archive_state(ArchiveState value) {
    assign_property(*this, archive_state_, value, &MainWindow::archive_state_changed);
  }
  bool password_offered() const { return password_offered_; }
  void set_password_offered(bool value) {
    assign_property(*this, password_offered_, value, &MainWindow::password_offered_changed);
  }
  QString picked_part() const { return picked_part_; }
  void set_picked_part(const QString& value) {
    assign_property(*this, picked_part_, value, &MainWindow::picked_part_changed);
  }
  QString picked_part_name() const { return picked_part_name_; }
  void set_picked_part_name(const QString& value) {
    assign_property(*this, picked_part_name_, value, &MainWindow::picked_part_name_changed);
  }
  int archive_state_code() const { return static_cast<int>(archive_state_); }
  void set_archive_state_code(int value) { set_archive_state(static_cast<ArchiveState>(value)); }
  int encoding_index() const { return encoding_index_; }
  void set_encoding_index(int value) {
    assign_property(*this, encoding_index_, value, &MainWindow::encoding_index_changed);
  }
  bool encoding_locked() const { return encoding_locked_; }
  void set_encoding_locked(bool value) {
    assign_property(*this, encoding_locked_, value, &MainWindow::encoding_locked_changed);
  }
  QString filter_text() const { return filter_text_; }
  void set_filter_text(const QString& value) {
    assign_property(*this, filter_text_, value, &MainWindow::filter_text_changed);
  }
  bool filter_active() const { return filter_active_; }
  void set_filter_active(bool value) {
    assign_property(*this, filter_active_, value, &MainWindow::filter_active_changed);
  }
  int selected_count() const { return selected_count_; }
  void set_selected_count(int value) {
    assign_property(*this, selected_count_, value, &MainWindow::selected_count_changed);
  }
  QString selection_note() const { return selection_note_; }
  void set_selection_note(const QString& value) {
    assign_property(*this, selection_note_, value, &MainWindow::selection_note_changed);
  }
  bool entries_locked() const { return entries_locked_; }
  void set_entries_locked(bool value) {
    assign_property(*this, entries_locked_, value, &MainWindow::entries_locked_changed);
  }
  int drag_row() const { return drag_row_; }
  void set_drag_row(int value) { assign_property(*this, drag_row_, value, &MainWindow::drag_row_changed); }
  bool drag_flag() const { return drag_flag_; }
  void set_drag_flag(bool value) { assign_property(*this, drag_flag_, value, &MainWindow::drag_flag_changed); }
  bool preparing_copy() const { return preparing_copy_; }
  void set_preparing_copy(bool value) {
    assign_property(*this, preparing_copy_, value, &MainWindow::preparing_copy_changed);
  }
  bool drag_out_enabled() const { return drag_out_enabled_; }
  void set_drag_out_enabled(bool value) {
    assign_property(*this, drag_out_enabled_, value, &MainWindow::drag_out_enabled_changed);
  }
  QAbstractItemModel* entry_rows() const { return entry_rows_; }
  void set_entry_rows(QAbstractItemModel* value) {
    assign_property(*this, entry_rows_, value, &MainWindow::entry_rows_changed);
  }
  QString destination_path() const { return destination_path_; }
  void set_destination_path(const QString& value) {
    assign_property(*this, destination_path_, value, &MainWindow::destination_path_changed);
  }
  bool remove_archive() const { return remove_archive_; }
  void set_remove_archive(bool value) {
    assign_property(*this, remove_archive_, value, &MainWindow::remove_archive_changed);
  }
  bool must_keep_archive() const { return must_keep_archive_; }
  void set_must_keep_archive(bool value) {
    assign_property(*this, must_keep_archive_, value, &MainWindow::must_keep_archive_changed);
  }
  bool archive_kept() const { return archive_kept_; }
  void set_archive_kept(bool value) { assign_property(*this, archive_kept_, value, &MainWindow::archive_kept_changed); }
  bool finished_past_damage() const { return finished_past_damage_; }
  void set_finished_past_damage(bool value) {
    assign_property(*this, finished_past_damage_, value, &MainWindow::finished_past_damage_changed);
  }
  bool nothing_extracted() const { return nothing_extracted_; }
  void set_nothing_extracted(bool value) {
    assign_property(*this, nothing_extracted_, value, &MainWindow::nothing_extracted_changed);
  }
  bool others_run() const { return others_run_; }
  void set_others_run(bool value) { assign_property(*this, others_run_, value, &MainWindow::others_run_changed); }
  bool restore_interrupted() const { return restore_interrupted_; }
  void set_restore_interrupted(bool value) {
    assign_property(*this, restore_interrupted_, value, &MainWindow::restore_interrupted_changed);
  }
  bool opened_from_parts() const { return opened_from_parts_; }
  void set_opened_from_parts(bool value) {
    assign_property(*this, opened_from_parts_, value, &MainWindow::opened_from_parts_changed);
  }
  bool verify_before_extracting() const { return verify_before_extracting_; }
  void set_verify_before_extracting(bool value) {
    assign_property(*this, verify_before_extracting_, value, &MainWindow::verify_before_extracting_changed);
  }
  QString reserve_text() const { return reserve_text_; }
  void set_reserve_text(const QString& value) {
    assign_property(*this, reserve_text_, value, &MainWindow::reserve_text_changed);
  }
  bool reserve_valid() const { return reserve_valid_; }
  void set_reserve_valid(bool value) {
    assign_property(*this, reserve_valid_, value, &MainWindow::reserve_valid_changed);
  }
  PlanRecord plan_display() const { return plan_display_; }
  void set_plan_display(const PlanRecord& value) {
    assign_property(*this, plan_display_, value, &MainWindow::plan_display_changed);
  }
  StatusRecord status_lines() const { return status_lines_; }
  void set_status_lines(const StatusRecord& value) {
    assign_property(*this, status_lines_, value, &MainWindow::status_lines_changed);
  }
  QString message_text() const { return message_text_; }
  void set_message_text(const QString& value) {
    assign_property(*this, message_text_, value, &MainWindow::message_text_changed);
  }
  QString message_detail() const { return message_detail_; }
  void set_message_detail(const QString& value) {
    assign_property(*this, message_detail_, value, &MainWindow::message_detail_changed);
  }
  bool message_alert() const { return message_alert_; }
  void set_message_alert(bool value) {
    assign_property(*this, message_alert_, value, &MainWindow::message_alert_changed);
  }
  double message_anchor() const { return message_anchor_; }
  void set_message_anchor(double value) {
    assign_property(*this, message_anchor_, value, &MainWindow::message_anchor_changed);
  }
  bool dialog_open() const { return dialog_open_; }
  void set_dialog_open(bool value) { assign_property(*this, dialog_open_, value, &MainWindow::dialog_open_changed); }
  bool password_prompt_open() const { return password_prompt_open_; }
  void set_password_prompt_open(bool value) {
    assign_property(*this, password_prompt_open_, value, &MainWindow::password_prompt_open_changed);
  }
  QString password_archive_name() const { return password_archive_name_; }
  void set_password_archive_name(const QString& value) {
    assign_property(*this, password_archive_name_, value, &MainWindow::password_archive_name_changed);
  }
  bool password_incorrect() const { return password_incorrect_; }
  void set_password_incorrect(bool value) {
    assign_property(*this, password_incorrect_, value, &MainWindow::password_incorrect_changed);
  }
  bool replace_prompt_open() const { return replace_prompt_open_; }
  void set_replace_prompt_open(bool value) {
    assign_property(*this, replace_prompt_open_, value, &MainWindow::replace_prompt_open_changed);
  }
  QString replace_existing_text() const { return replace_existing_text_; }
  void set_replace_existing_text(const QString& value) {
    assign_property(*this, replace_existing_text_, value, &MainWindow::replace_existing_text_changed);
  }
  QString replace_explanation() const { return replace_explanation_; }
  void set_replace_explanation(const QString& value) {
    assign_property(*this, replace_explanation_, value, &MainWindow::replace_explanation_changed);
  }
  QString replace_repeat_text() const { return replace_repeat_text_; }
  void set_replace_repeat_text(const QString& value) {
    assign_property(*this, replace_repeat_text_, value, &MainWindow::replace_repeat_text_changed);
  }
  PackRecord pack_state() const { return pack_state_; }
  void set_pack_state(const PackRecord& value) {
    assign_property(*this, pack_state_, value, &MainWindow::pack_state_changed);
  }
  bool pack_remove_files() const { return pack_remove_files_; }
  void set_pack_remove_files(bool value) {
    assign_property(*this, pack_remove_files_, value, &MainWindow::pack_remove_files_changed);
  }
  bool pack_confirm_open() const { return pack_confirm_open_; }
  void set_pack_confirm_open(bool value) {
    assign_property(*this, pack_confirm_open_, value, &MainWindow::pack_confirm_open_changed);
  }
  bool context_menu_option() const { return context_menu_option_; }
  void set_context_menu_option(bool value) {
    assign_property(*this, context_menu_option_, value, &MainWindow::context_menu_option_changed);
  }
  QString context_menu_label() const { return context_menu_label_; }
  void set_context_menu_label(const QString& value) {
    assign_property(*this, context_menu_label_, value, &MainWindow::context_menu_label_changed);
  }
  bool context_menu_installed() const { return context_menu_installed_; }
  void set_context_menu_installed(bool value) {
    assign_property(*this, context_menu_installed_, value, &MainWindow::context_menu_installed_changed);
  }
  bool rar_supported() const { return rar_supported_; }
  void set_rar_supported(bool value) {
    assign_property(*this, rar_supported_, value, &MainWindow::rar_supported_changed);
  }

  // Reads the texts again in the language the text tables use now.
  Q_INVOKABLE void retranslate();
  // A text of the tables by key in the current language with its
  // placeholders filled; a counted text takes the form `count` chooses. An
  // unknown key gives the empty text. Bindings that call it also read
  // `texts`, so they follow a change of language.
  Q_INVOKABLE QString filled(const QString& key, const QStringList& args, int count = 0) const;

  // The plan as the window shows it, made a plan record.
  void set_plan_display(const SpacePlanDisplay& plan) { set_plan_display(plan_record(plan)); }
  // The pack page's record, in pack_state.
  void set_pack_display(const PackDisplay& pack) { set_pack_state(pack_record(pack)); }

  // The two callbacks that answer: the row to focus after a left or right
  // key, and whether a folder row is expanded after its expander was used
  // (mode 1 expand, -1 collapse, anything else toggle).
  Q_INVOKABLE int arrow_on_row(int row, bool right);
  Q_INVOKABLE bool set_folder_expanded(int row, int mode);
  std::function<int(int, bool)> on_arrow_on_row;
  std::function<bool(int, int)> on_set_folder_expanded;

 Q_SIGNALS:
  void view_state_changed();
  void idle_changed();
  void archive_name_changed();
  void opening_progress_changed();
  void open_error_changed();
  void open_error_detail_changed();
  void password_offered_changed();
  void picked_part_changed();
  void picked_part_name_changed();
  void drop_hover_changed();
  void archive_summary_changed();
  void archive_state_changed();
  void encoding_index_changed();
  void encoding_locked_changed();
  void filter_text_changed();
  void filter_active_changed();
  void selected_count_changed();
  void selection_note_changed();
  void entries_locked_changed();
  void drag_row_changed();
  void drag_flag_changed();
  void preparing_copy_changed();
  void drag_out_enabled_changed();
  void entry_rows_changed();
  void destination_path_changed();
  void remove_archive_changed();
  void must_keep_archive_changed();
  void archive_kept_changed();
  void nothing_extracted_changed();
  void others_run_changed();
  void restore_interrupted_changed();
  void finished_past_damage_changed();
  void opened_from_parts_changed();
  void verify_before_extracting_changed();
  void reserve_text_changed();
  void reserve_valid_changed();
  void plan_display_changed();
  void status_lines_changed();
  void message_text_changed();
  void message_detail_changed();
  void message_alert_changed();
  void message_anchor_changed();
  void dialog_open_changed();
  void password_prompt_open_changed();
  void password_archive_name_changed();
  void password_incorrect_changed();
  void replace_prompt_open_changed();
  void replace_existing_text_changed();
  void replace_explanation_changed();
  void replace_repeat_text_changed();
  void pack_state_changed();
  void pack_remove_files_changed();
  void pack_confirm_open_changed();
  void context_menu_option_changed();
  void context_menu_label_changed();
  void context_menu_installed_changed();
  void rar_supported_changed();
  void formats_line_changed();
  void texts_changed();

  // The callbacks without an answer, raised by the menu and the pages.
  void open_archive();
  void ask_password_again();
  void pack_folder();
  void open_settings();
  void quit();
  void check_for_updates();
  void show_about();
  void context_menu_toggled();
  void change_encoding(int index);
  void filter_changed(const QString& text);
  void select_row(int row, int mode);
  void open_entry(int row);
  void drag_entry(int row);
  void extract();
  void extract_selected();
  void browse_destination();
  void start_run();
  void test_archive();
  void reserve_text_edited(const QString& text);
  void remove_archive_toggled();
  void verify_toggled();
  void pause_run();
  void resume_run();
  void restore_archive();
  void continue_past_damaged();
  void choose_part_again();
  void progress_back();
  void open_result_folder();
  void hide_support();
  void open_support_page();
  void open_folder();
  void pack();
  void confirm_pack_and_remove(const QString& text);
  void cancel_pack_confirm();
  void choose_pack_destination();
  void remove_files_toggled();
  void pack_pause();
  void continue_packing();
  void put_files_back();
  void pack_back();
  void password_entered(const QString& password);
  void password_cancelled();
  void replace_answered(int choice, bool same_for_rest);
  void replace_cancelled();

 private:
  ViewState view_state_ = ViewState::Start;
  bool idle_ = true;
  QString archive_name_;
  QString opening_progress_;
  QString open_error_;
  QString open_error_detail_;
  bool password_offered_ = false;
  QString picked_part_;
  QString picked_part_name_;
  bool drop_hover_ = false;
  QString archive_summary_;
  ArchiveState archive_state_ = ArchiveState::New;
  int encoding_index_ = -1;
  bool encoding_locked_ = false;
  QString filter_text_;
  bool filter_active_ = false;
  int selected_count_ = 0;
  QString selection_note_;
  bool entries_locked_ = false;
  int drag_row_ = -1;
  bool drag_flag_ = false;
  bool preparing_copy_ = false;
  bool drag_out_enabled_ = false;
  QAbstractItemModel* entry_rows_ = nullptr;
  QString destination_path_;
  bool remove_archive_ = true;
  bool must_keep_archive_ = false;
  bool archive_kept_ = false;
  bool nothing_extracted_ = false;
  bool others_run_ = false;
  bool restore_interrupted_ = false;
  bool finished_past_damage_ = false;
  bool opened_from_parts_ = false;
  bool verify_before_extracting_ = false;
  QString reserve_text_ = QStringLiteral("2");
  bool reserve_valid_ = true;
  PlanRecord plan_display_;
  StatusRecord status_lines_;
  QString message_text_;
  QString message_detail_;
  bool message_alert_ = false;
  double message_anchor_ = 0;
  bool dialog_open_ = false;
  bool password_prompt_open_ = false;
  QString password_archive_name_;
  bool password_incorrect_ = false;
  bool replace_prompt_open_ = false;
  QString replace_existing_text_;
  QString replace_explanation_;
  QString replace_repeat_text_;
  PackRecord pack_state_;
  bool pack_remove_files_ = false;
  bool pack_confirm_open_ = false;
  bool context_menu_option_ = false;
  QString context_menu_label_;
  bool context_menu_installed_ = false;
  bool rar_supported_ = false;
  QStringList encodings_;
  QVariantMap texts_;
};

// Every plain text of the tables by its key, in the current language; the
// windows fill the "{}" they show.
QVariantMap plain_texts();

// A window of Kestrune.Ui (`type`, a Window) over its interface `ui`, not
// shown yet. The engine finds the module under `qml_dir`; a window that
// cannot be made returns Qt's reasons after "building `what`: ".
Result<QQuickWindow*> build_window(QQmlEngine& engine, const char* type, const char* what, QObject& ui,
                                   const QString& qml_dir);

// The prompts of the main view as the worker questions open and close them,
// over `ui`'s properties; once the window is gone they do nothing.
std::shared_ptr<QuestionPrompts> main_window_prompts(MainWindow& ui);

// Makes the windows' interfaces known to QML as Kestrune.Windows, which the
// windows import and test harnesses make to play the controller; once per
// process, and done by every window built.
void register_window_interfaces();

// The window built over `ui`: Kestrune.Ui's MainWindow, not shown yet. The
// engine finds the module under `qml_dir`; a window that cannot be made
// returns Qt's reasons.
Result<QQuickWindow*> build_main_window(QQmlEngine& engine, MainWindow& ui, const QString& qml_dir);

// The same made with these first property values in place of an interface.
Result<QQuickWindow*> build_window(QQmlEngine& engine, const char* type, const char* what,
                                   const QVariantMap& properties, const QString& qml_dir);

// A text by key with its placeholders filled and its form chosen by `count`; empty for an unknown key.
QString filled_text(const QString& key, const QStringList& args, int count);

// What the controller does with the window's file drags: drop_hover follows
// the hover, on the window's own thread and while it exists.
void connect_drop_hover(DropHandlers& handlers, MainWindow& ui);

// Sets the start page's context-menu box from `read` (whether the menus are
// installed), run on a thread of its own; a user's toggle meanwhile wins,
// and a window gone by then is left alone.
void start_menu_check(MainWindow& ui, std::function<bool()> read);

}  // namespace kestrune::gui::inline qt
