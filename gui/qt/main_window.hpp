// The main window's interface: everything the controller sets and every
// callback the window raises. The QML window (gui/qml/main/) reads these
// properties in its bindings, writes back the few its controls own, and
// raises the signals; the controller connects one handler to each. A
// callback that answers with a value is an invokable method that calls the
// handler installed for it (the zero value when none is installed).
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "core/base/errors.hpp"

class QQuickWindow;

namespace kestrune::gui::inline model {
class QuestionPrompts;
struct SpacePlanDisplay;
struct PackDisplay;
struct StatusLines;
}  // namespace kestrune::gui::inline model

namespace kestrune::gui::inline qt {

struct DropHandlers;

// The page the main view shows, MainWindow::view_state.
enum class ViewState : int { start = 0, opening = 1, archive = 2, failed = 3, pack = 4 };

class MainWindow : public QObject {
  Q_OBJECT
  // Which page the main view shows, and whether a job or pack is running.
  Q_PROPERTY(int view_state MEMBER view_state_ NOTIFY view_state_changed)
  Q_PROPERTY(bool idle MEMBER idle_ NOTIFY idle_changed)
  // Opening an archive and its failure.
  Q_PROPERTY(QString archive_name MEMBER archive_name_ NOTIFY archive_name_changed)
  Q_PROPERTY(QString opening_progress MEMBER opening_progress_ NOTIFY opening_progress_changed)
  Q_PROPERTY(QString open_error MEMBER open_error_ NOTIFY open_error_changed)
  Q_PROPERTY(QString open_error_detail MEMBER open_error_detail_ NOTIFY open_error_detail_changed)
  Q_PROPERTY(bool drop_hover MEMBER drop_hover_ NOTIFY drop_hover_changed)
  // The shown archive.
  Q_PROPERTY(QString archive_summary MEMBER archive_summary_ NOTIFY archive_summary_changed)
  Q_PROPERTY(int archive_state MEMBER archive_state_ NOTIFY archive_state_changed)
  Q_PROPERTY(int encoding_index MEMBER encoding_index_ NOTIFY encoding_index_changed)
  Q_PROPERTY(bool encoding_locked MEMBER encoding_locked_ NOTIFY encoding_locked_changed)
  Q_PROPERTY(QString filter_text MEMBER filter_text_ NOTIFY filter_text_changed)
  Q_PROPERTY(bool filter_active MEMBER filter_active_ NOTIFY filter_active_changed)
  Q_PROPERTY(int selected_count MEMBER selected_count_ NOTIFY selected_count_changed)
  Q_PROPERTY(QString selection_note MEMBER selection_note_ NOTIFY selection_note_changed)
  Q_PROPERTY(bool entries_locked MEMBER entries_locked_ NOTIFY entries_locked_changed)
  Q_PROPERTY(int drag_row MEMBER drag_row_ NOTIFY drag_row_changed)
  Q_PROPERTY(bool drag_flag MEMBER drag_flag_ NOTIFY drag_flag_changed)
  Q_PROPERTY(bool preparing_copy MEMBER preparing_copy_ NOTIFY preparing_copy_changed)
  // Entries may be dragged out of the window (off until the controller offers it).
  Q_PROPERTY(bool drag_out_enabled MEMBER drag_out_enabled_ NOTIFY drag_out_enabled_changed)
  // The entries list's rows (an EntryRows), owned by the controller.
  Q_PROPERTY(QAbstractItemModel* entry_rows MEMBER entry_rows_ NOTIFY entry_rows_changed)
  // The extraction's options.
  Q_PROPERTY(QString destination_path MEMBER destination_path_ NOTIFY destination_path_changed)
  Q_PROPERTY(bool remove_archive MEMBER remove_archive_ NOTIFY remove_archive_changed)
  Q_PROPERTY(bool must_keep_archive MEMBER must_keep_archive_ NOTIFY must_keep_archive_changed)
  // The partly extracted archive has been kept.
  Q_PROPERTY(bool archive_kept MEMBER archive_kept_ NOTIFY archive_kept_changed)
  // A new archive opened with parts the user picked one by one.
  Q_PROPERTY(bool opened_from_parts MEMBER opened_from_parts_ NOTIFY opened_from_parts_changed)
  Q_PROPERTY(bool verify_before_extracting MEMBER verify_before_extracting_ NOTIFY verify_before_extracting_changed)
  Q_PROPERTY(QString reserve_text MEMBER reserve_text_ NOTIFY reserve_text_changed)
  Q_PROPERTY(bool reserve_valid MEMBER reserve_valid_ NOTIFY reserve_valid_changed)
  // Records the window passes on unchanged to the components that show them.
  Q_PROPERTY(QVariantMap plan_display MEMBER plan_display_ NOTIFY plan_display_changed)
  Q_PROPERTY(QVariantMap status_lines MEMBER status_lines_ NOTIFY status_lines_changed)
  // The message line.
  Q_PROPERTY(QString message_text MEMBER message_text_ NOTIFY message_text_changed)
  Q_PROPERTY(QString message_detail MEMBER message_detail_ NOTIFY message_detail_changed)
  Q_PROPERTY(bool message_alert MEMBER message_alert_ NOTIFY message_alert_changed)
  // Written by the archive area, read by the message line; the controller leaves it alone.
  Q_PROPERTY(double message_anchor MEMBER message_anchor_ NOTIFY message_anchor_changed)
  // The prompts.
  Q_PROPERTY(bool password_prompt_open MEMBER password_prompt_open_ NOTIFY password_prompt_open_changed)
  Q_PROPERTY(QString password_archive_name MEMBER password_archive_name_ NOTIFY password_archive_name_changed)
  Q_PROPERTY(bool password_incorrect MEMBER password_incorrect_ NOTIFY password_incorrect_changed)
  Q_PROPERTY(bool replace_prompt_open MEMBER replace_prompt_open_ NOTIFY replace_prompt_open_changed)
  Q_PROPERTY(QString replace_existing_text MEMBER replace_existing_text_ NOTIFY replace_existing_text_changed)
  Q_PROPERTY(QString replace_explanation MEMBER replace_explanation_ NOTIFY replace_explanation_changed)
  Q_PROPERTY(QString replace_repeat_text MEMBER replace_repeat_text_ NOTIFY replace_repeat_text_changed)
  // The pack view's record (its folder_name also names the window) and its choices.
  Q_PROPERTY(QVariantMap pack_state MEMBER pack_state_ NOTIFY pack_state_changed)
  Q_PROPERTY(bool pack_remove_files MEMBER pack_remove_files_ NOTIFY pack_remove_files_changed)
  Q_PROPERTY(bool pack_confirm_open MEMBER pack_confirm_open_ NOTIFY pack_confirm_open_changed)
  // The start page's context-menu check box; the box writes context_menu_installed too.
  Q_PROPERTY(bool context_menu_option MEMBER context_menu_option_ NOTIFY context_menu_option_changed)
  Q_PROPERTY(QString context_menu_label MEMBER context_menu_label_ NOTIFY context_menu_label_changed)
  Q_PROPERTY(bool context_menu_installed MEMBER context_menu_installed_ NOTIFY context_menu_installed_changed)
  Q_PROPERTY(bool rar_supported MEMBER rar_supported_ NOTIFY rar_supported_changed)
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

  // Reads the texts again in the language the text tables use now.
  Q_INVOKABLE void retranslate();
  // A text of the tables by key in the current language with its
  // placeholders filled; a counted text takes the form `count` chooses. An
  // unknown key gives the empty text. Bindings that call it also read
  // `texts`, so they follow a change of language.
  Q_INVOKABLE QString filled(const QString& key, const QStringList& args, int count = 0) const;

  // The plan as the window shows it, each field under its own name.
  void set_plan_display(const SpacePlanDisplay& plan);
  // The pack page's record, in pack_state, each field under its own name.
  void set_pack_display(const PackDisplay& pack);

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
  int view_state_ = static_cast<int>(ViewState::start);
  bool idle_ = true;
  QString archive_name_;
  QString opening_progress_;
  QString open_error_;
  QString open_error_detail_;
  bool drop_hover_ = false;
  QString archive_summary_;
  int archive_state_ = 0;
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
  bool opened_from_parts_ = false;
  bool verify_before_extracting_ = false;
  QString reserve_text_ = QStringLiteral("2");
  bool reserve_valid_ = true;
  QVariantMap plan_display_;
  QVariantMap status_lines_;
  QString message_text_;
  QString message_detail_;
  bool message_alert_ = false;
  double message_anchor_ = 0;
  bool password_prompt_open_ = false;
  QString password_archive_name_;
  bool password_incorrect_ = false;
  bool replace_prompt_open_ = false;
  QString replace_existing_text_;
  QString replace_explanation_;
  QString replace_repeat_text_;
  QVariantMap pack_state_;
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

// A space plan as a QML record: every field under its name in SpacePlanDisplay.
QVariantMap plan_display_map(const SpacePlanDisplay& plan);
// A run's status lines as a QML record: every field under its name in StatusLines.
QVariantMap status_lines_map(const StatusLines& lines);
// The pack page's record as a QML record, its two plans as plan records.
QVariantMap pack_display_map(const PackDisplay& pack);

// The prompts of the main view as the worker questions open and close them,
// over `ui`'s properties; once the window is gone they do nothing.
std::shared_ptr<QuestionPrompts> main_window_prompts(MainWindow& ui);

// Makes MainWindow known to QML as Kestrune.Main's MainWindowInterface, so
// that test harnesses can make one and play the controller; once per process.
void register_main_window_type();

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
