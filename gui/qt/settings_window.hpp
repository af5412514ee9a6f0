// The settings window's interface: every value the controller puts into the
// window, the window's own state (the tab shown, the focus indicators, the
// reset confirmation) and every callback its pages raise. The QML window
// (gui/qml/settings/) binds these properties, writes back the ones its
// controls own before raising the matching signal, and the controller
// connects one handler to each signal.
//
// `SettingsWindow` (Kestrune.Windows' `SettingsWindowInterface`): the values
// the controller sets (`language_choices`, `language_index`, `appearance_index`
// 0 system, 1 light, 2 dark, `after_extracting_index`, `close_when_done`,
// `support_line`, `destination_index`, `destination_folder`,
// `existing_files_index`, `remove_archive`, `reserve_text`, `reserve_valid`,
// `verify_first`, `integration_available`, `context_menu_enabled`,
// `context_menu_message`, `context_menu_error`, `settings_path`), the window's
// own state (`current_tab`: 0 General, 1 Extraction, 2 Integration, 3 Advanced
// whether or not Integration is shown; `keyboard_focus_visible`;
// `reset_confirmation_open`), `gb_text` and `texts`, and fifteen signals
// (`language_chosen(row)`, `appearance_chosen`, `after_extracting_chosen`,
// `destination_chosen`, `existing_files_chosen` with the index;
// `reserve_edited(text)`; `close_when_done_toggled`, `support_line_toggled`,
// `remove_archive_toggled`, `verify_first_toggled`, `context_menu_toggled`,
// `browse_destination`, `show_settings_file`, `reset_settings`, `close`). A
// control that owns a value writes it into the interface before it raises its
// signal; the reserve field's text stays as typed. `step_tab(delta)` is the
// arrow keys' rule (past a missing Integration tab, clamped to 0..3).
// `build_settings_window` makes Kestrune.Ui's `SettingsWindow`
// (`gui/qml/settings/`; `StyledWindow`, shared with `MainWindow`, is the
// top-level window with the style's background, palette and font) over
// `SettingsView`: the tab list (a 200 px `Control` at the reading start,
// `TabButton`s at 12 + 34 k; Up and Down step, every key there shows the focus
// ring, a click hides it; a focus moved by Tab or Shift+Tab anywhere shows it,
// read from the focus reason since the focused control moves the focus before
// its ancestors see the key), the separator, a `ScrollView` whose content is
// its visible width (pages 48 px narrower) with the heading and one `Loader`
// whose page is made anew for each tab, and the `ResetConfirmation` over
// everything while it is open. Escape that no control takes raises `close`.
// Pages are `Column`s of sections 20 px apart, rows 6 px apart; their rows:
// `TitleLine` and `NoteLine` (`SettingsLine`: a wrapping text that takes no
// room while empty), `SwitchRow` (Controls' `Switch` with a 40 × 20 track at
// the reading start, a wrapping label whose click toggles too; `host` and
// `setting` link `checked` to an interface property both ways, and a write
// there raises nothing; assistive tools see a checkable check box, Qt 6.4
// having no switch role), `ComboRow` (a `ChoiceBox` at least 260 px wide at the
// reading start, its index linked the same way, `chosen(index)` after the
// write) and, on the Extraction page, the reserve field's wrapping `FlexLine`
// and the folder row (`FolderBox`, a path broken anywhere, and "Browse…"),
// shown while `destination_index` is 1. `ResetConfirmation` is a `PromptFrame`
// (whose `card_padding` it sets to 24): focus on Cancel, Tab and Shift+Tab only
// swap the two buttons, Escape and Cancel close it, Reset closes it and then
// raises `reset_settings`; the focus goes back to the tab list. Tests:
// `tests/qml/tst_settings_window.qml` (`fixtures/SettingsHarness.qml` plays the
// controller), `qml.settings_accessible`
// (`tests/qml/settings_accessible_main.cpp`: the window as
// `build_settings_window` makes it, through `QAccessible`) and
// `e2e.gui_settings_look`, which shows each tab through `settings-window-host`
// (`tests/qml/settings_window_host.cpp`, the window on a given tab, filled from
// settings.json as the controller fills it; `xwindow.bash` takes `gui_bin` and
// `gui_title` for it), then the program's own settings window.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantMap>

#include "core/base/errors.hpp"
#include "gui/qt/typed_property.hpp"
#include "gui/qt/ui_states.hpp"

class QQuickWindow;

namespace kestrune::gui::inline qt {

class SettingsWindow : public QObject {
  Q_OBJECT
  // Test harnesses make one in QML to play the controller.
  QML_NAMED_ELEMENT(SettingsWindowInterface)
  // Set by the controller.
  Q_PROPERTY(
      QStringList language_choices READ language_choices WRITE set_language_choices NOTIFY language_choices_changed)
  Q_PROPERTY(int language_index READ language_index WRITE set_language_index NOTIFY language_index_changed)
  Q_PROPERTY(int appearance_index READ appearance_index WRITE set_appearance_index NOTIFY appearance_index_changed)
  Q_PROPERTY(int after_extracting_index READ after_extracting_index WRITE set_after_extracting_index NOTIFY
                 after_extracting_index_changed)
  Q_PROPERTY(bool close_when_done READ close_when_done WRITE set_close_when_done NOTIFY close_when_done_changed)
  Q_PROPERTY(bool support_line READ support_line WRITE set_support_line NOTIFY support_line_changed)
  Q_PROPERTY(int destination_index READ destination_index WRITE set_destination_index NOTIFY destination_index_changed)
  Q_PROPERTY(
      QString destination_folder READ destination_folder WRITE set_destination_folder NOTIFY destination_folder_changed)
  Q_PROPERTY(int existing_files_index READ existing_files_index WRITE set_existing_files_index NOTIFY
                 existing_files_index_changed)
  Q_PROPERTY(bool remove_archive READ remove_archive WRITE set_remove_archive NOTIFY remove_archive_changed)
  Q_PROPERTY(QString reserve_text READ reserve_text WRITE set_reserve_text NOTIFY reserve_text_changed)
  Q_PROPERTY(bool reserve_valid READ reserve_valid WRITE set_reserve_valid NOTIFY reserve_valid_changed)
  Q_PROPERTY(bool verify_first READ verify_first WRITE set_verify_first NOTIFY verify_first_changed)
  Q_PROPERTY(bool integration_available READ integration_available WRITE set_integration_available NOTIFY
                 integration_available_changed)
  Q_PROPERTY(bool context_menu_enabled READ context_menu_enabled WRITE set_context_menu_enabled NOTIFY
                 context_menu_enabled_changed)
  Q_PROPERTY(QString context_menu_message READ context_menu_message WRITE set_context_menu_message NOTIFY
                 context_menu_message_changed)
  Q_PROPERTY(
      bool context_menu_error READ context_menu_error WRITE set_context_menu_error NOTIFY context_menu_error_changed)
  Q_PROPERTY(QString settings_path READ settings_path WRITE set_settings_path NOTIFY settings_path_changed)
  // The window's own state; the controller leaves it alone.
  Q_PROPERTY(int current_tab READ current_tab WRITE set_current_tab NOTIFY current_tab_changed)
  Q_PROPERTY(bool keyboard_focus_visible READ keyboard_focus_visible WRITE set_keyboard_focus_visible NOTIFY
                 keyboard_focus_visible_changed)
  Q_PROPERTY(bool reset_confirmation_open READ reset_confirmation_open WRITE set_reset_confirmation_open NOTIFY
                 reset_confirmation_open_changed)
  // The reserve's unit: "GB" in every language.
  Q_PROPERTY(QString gb_text READ gb_text NOTIFY texts_changed)
  // The window's texts by key, in the current language.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY texts_changed)

 public:
  explicit SettingsWindow(QObject* parent = nullptr);

  QString gb_text() const { return texts_.value(QStringLiteral("gb")).toString(); }
  QVariantMap texts() const { return texts_; }

  // Typed access to the properties above; a setter signals only a change.
  QStringList language_choices() const { return language_choices_; }
  void set_language_choices(const QStringList& value) {
    assign_property(*this, language_choices_, value, &SettingsWindow::language_choices_changed);
  }
  int language_index() const { return language_index_; }
  void set_language_index(int value) {
    assign_property(*this, language_index_, value, &SettingsWindow::language_index_changed);
  }
  int appearance_index() const { return appearance_index_; }
  void set_appearance_index(int value) {
    assign_property(*this, appearance_index_, value, &SettingsWindow::appearance_index_changed);
  }
  int after_extracting_index() const { return after_extracting_index_; }
  void set_after_extracting_index(int value) {
    assign_property(*this, after_extracting_index_, value, &SettingsWindow::after_extracting_index_changed);
  }
  bool close_when_done() const { return close_when_done_; }
  void set_close_when_done(bool value) {
    assign_property(*this, close_when_done_, value, &SettingsWindow::close_when_done_changed);
  }
  bool support_line() const { return support_line_; }
  void set_support_line(bool value) {
    assign_property(*this, support_line_, value, &SettingsWindow::support_line_changed);
  }
  int destination_index() const { return destination_index_; }
  void set_destination_index(int value) {
    assign_property(*this, destination_index_, value, &SettingsWindow::destination_index_changed);
  }
  QString destination_folder() const { return destination_folder_; }
  void set_destination_folder(const QString& value) {
    assign_property(*this, destination_folder_, value, &SettingsWindow::destination_folder_changed);
  }
  int existing_files_index() const { return existing_files_index_; }
  void set_existing_files_index(int value) {
    assign_property(*this, existing_files_index_, value, &SettingsWindow::existing_files_index_changed);
  }
  bool remove_archive() const { return remove_archive_; }
  void set_remove_archive(bool value) {
    assign_property(*this, remove_archive_, value, &SettingsWindow::remove_archive_changed);
  }
  QString reserve_text() const { return reserve_text_; }
  void set_reserve_text(const QString& value) {
    assign_property(*this, reserve_text_, value, &SettingsWindow::reserve_text_changed);
  }
  bool reserve_valid() const { return reserve_valid_; }
  void set_reserve_valid(bool value) {
    assign_property(*this, reserve_valid_, value, &SettingsWindow::reserve_valid_changed);
  }
  bool verify_first() const { return verify_first_; }
  void set_verify_first(bool value) {
    assign_property(*this, verify_first_, value, &SettingsWindow::verify_first_changed);
  }
  bool integration_available() const { return integration_available_; }
  void set_integration_available(bool value) {
    assign_property(*this, integration_available_, value, &SettingsWindow::integration_available_changed);
  }
  bool context_menu_enabled() const { return context_menu_enabled_; }
  void set_context_menu_enabled(bool value) {
    assign_property(*this, context_menu_enabled_, value, &SettingsWindow::context_menu_enabled_changed);
  }
  QString context_menu_message() const { return context_menu_message_; }
  void set_context_menu_message(const QString& value) {
    assign_property(*this, context_menu_message_, value, &SettingsWindow::context_menu_message_changed);
  }
  bool context_menu_error() const { return context_menu_error_; }
  void set_context_menu_error(bool value) {
    assign_property(*this, context_menu_error_, value, &SettingsWindow::context_menu_error_changed);
  }
  QString settings_path() const { return settings_path_; }
  void set_settings_path(const QString& value) {
    assign_property(*this, settings_path_, value, &SettingsWindow::settings_path_changed);
  }
  int current_tab() const { return current_tab_; }
  void set_current_tab(int value) { assign_property(*this, current_tab_, value, &SettingsWindow::current_tab_changed); }
  bool keyboard_focus_visible() const { return keyboard_focus_visible_; }
  void set_keyboard_focus_visible(bool value) {
    assign_property(*this, keyboard_focus_visible_, value, &SettingsWindow::keyboard_focus_visible_changed);
  }
  bool reset_confirmation_open() const { return reset_confirmation_open_; }
  void set_reset_confirmation_open(bool value) {
    assign_property(*this, reset_confirmation_open_, value, &SettingsWindow::reset_confirmation_open_changed);
  }

  // Reads the texts again in the language the text tables use now.
  Q_INVOKABLE void retranslate();
  // Moves the current tab by `delta` (the arrow keys of the tab list): past
  // a missing Integration tab, and never beyond the first or the last.
  Q_INVOKABLE void step_tab(int delta);

 Q_SIGNALS:
  void language_choices_changed();
  void language_index_changed();
  void appearance_index_changed();
  void after_extracting_index_changed();
  void close_when_done_changed();
  void support_line_changed();
  void destination_index_changed();
  void destination_folder_changed();
  void existing_files_index_changed();
  void remove_archive_changed();
  void reserve_text_changed();
  void reserve_valid_changed();
  void verify_first_changed();
  void integration_available_changed();
  void context_menu_enabled_changed();
  void context_menu_message_changed();
  void context_menu_error_changed();
  void settings_path_changed();
  void current_tab_changed();
  void keyboard_focus_visible_changed();
  void reset_confirmation_open_changed();
  void texts_changed();

  // The callbacks. A control that owns a value has written it above before
  // it raises its signal; the choices carry the chosen index, the reserve
  // field its whole text.
  void language_chosen(int row);
  void appearance_chosen(int index);
  void after_extracting_chosen(int index);
  void close_when_done_toggled();
  void support_line_toggled();
  void destination_chosen(int index);
  void browse_destination();
  void existing_files_chosen(int index);
  void remove_archive_toggled();
  void reserve_edited(const QString& text);
  void verify_first_toggled();
  void context_menu_toggled();
  void show_settings_file();
  void reset_settings();
  // Escape anywhere that nothing else took it: the controller hides the window.
  void close();

 private:
  QStringList language_choices_;
  int language_index_ = 0;
  int appearance_index_ = 0;
  int after_extracting_index_ = 0;
  bool close_when_done_ = true;
  bool support_line_ = true;
  int destination_index_ = 0;
  QString destination_folder_;
  int existing_files_index_ = 0;
  bool remove_archive_ = true;
  QString reserve_text_ = QStringLiteral("2");
  bool reserve_valid_ = true;
  bool verify_first_ = false;
  bool integration_available_ = false;
  bool context_menu_enabled_ = false;
  QString context_menu_message_;
  bool context_menu_error_ = false;
  QString settings_path_;
  int current_tab_ = static_cast<int>(SettingsTab::General);
  bool keyboard_focus_visible_ = false;
  bool reset_confirmation_open_ = false;
  QVariantMap texts_;
};

// The window built over `ui`: Kestrune.Ui's SettingsWindow, not shown yet.
Result<QQuickWindow*> build_settings_window(QQmlEngine& engine, SettingsWindow& ui, const QString& qml_dir);

}  // namespace kestrune::gui::inline qt
