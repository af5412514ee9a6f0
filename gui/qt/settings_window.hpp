// The settings window's interface: every value the controller puts into the
// window, the window's own state (the tab shown, the focus indicators, the
// reset confirmation) and every callback its pages raise. The QML window
// (gui/qml/settings/) binds these properties, writes back the ones its
// controls own before raising the matching signal, and the controller
// connects one handler to each signal.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantMap>

#include "core/base/errors.hpp"

class QQuickWindow;

namespace kestrune::gui::inline qt {

// The tabs by index; Advanced is 3 whether or not Integration is shown.
enum class SettingsTab : int { general = 0, extraction = 1, integration = 2, advanced = 3 };

class SettingsWindow : public QObject {
  Q_OBJECT
  // Set by the controller.
  Q_PROPERTY(QStringList language_choices MEMBER language_choices_ NOTIFY language_choices_changed)
  Q_PROPERTY(int language_index MEMBER language_index_ NOTIFY language_index_changed)
  Q_PROPERTY(int appearance_index MEMBER appearance_index_ NOTIFY appearance_index_changed)
  Q_PROPERTY(int after_extracting_index MEMBER after_extracting_index_ NOTIFY after_extracting_index_changed)
  Q_PROPERTY(bool close_when_done MEMBER close_when_done_ NOTIFY close_when_done_changed)
  Q_PROPERTY(bool support_line MEMBER support_line_ NOTIFY support_line_changed)
  Q_PROPERTY(int destination_index MEMBER destination_index_ NOTIFY destination_index_changed)
  Q_PROPERTY(QString destination_folder MEMBER destination_folder_ NOTIFY destination_folder_changed)
  Q_PROPERTY(int existing_files_index MEMBER existing_files_index_ NOTIFY existing_files_index_changed)
  Q_PROPERTY(bool remove_archive MEMBER remove_archive_ NOTIFY remove_archive_changed)
  Q_PROPERTY(QString reserve_text MEMBER reserve_text_ NOTIFY reserve_text_changed)
  Q_PROPERTY(bool reserve_valid MEMBER reserve_valid_ NOTIFY reserve_valid_changed)
  Q_PROPERTY(bool verify_first MEMBER verify_first_ NOTIFY verify_first_changed)
  Q_PROPERTY(bool integration_available MEMBER integration_available_ NOTIFY integration_available_changed)
  Q_PROPERTY(bool context_menu_enabled MEMBER context_menu_enabled_ NOTIFY context_menu_enabled_changed)
  Q_PROPERTY(QString context_menu_message MEMBER context_menu_message_ NOTIFY context_menu_message_changed)
  Q_PROPERTY(bool context_menu_error MEMBER context_menu_error_ NOTIFY context_menu_error_changed)
  Q_PROPERTY(QString settings_path MEMBER settings_path_ NOTIFY settings_path_changed)
  // The window's own state; the controller leaves it alone.
  Q_PROPERTY(int current_tab MEMBER current_tab_ NOTIFY current_tab_changed)
  Q_PROPERTY(bool keyboard_focus_visible MEMBER keyboard_focus_visible_ NOTIFY keyboard_focus_visible_changed)
  Q_PROPERTY(bool reset_confirmation_open MEMBER reset_confirmation_open_ NOTIFY reset_confirmation_open_changed)
  // The reserve's unit: "GB" in every language.
  Q_PROPERTY(QString gb_text READ gb_text NOTIFY texts_changed)
  // The window's texts by key, in the current language.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY texts_changed)

 public:
  explicit SettingsWindow(QObject* parent = nullptr);

  QString gb_text() const { return texts_.value(QStringLiteral("gb")).toString(); }
  QVariantMap texts() const { return texts_; }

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
  int current_tab_ = static_cast<int>(SettingsTab::general);
  bool keyboard_focus_visible_ = false;
  bool reset_confirmation_open_ = false;
  QVariantMap texts_;
};

// Makes SettingsWindow known to QML as Kestrune.Settings' SettingsWindowInterface,
// so that test harnesses can make one and play the controller; once per process.
void register_settings_window_type();

// The window built over `ui`: Kestrune.Ui's SettingsWindow, not shown yet.
Result<QQuickWindow*> build_settings_window(QQmlEngine& engine, SettingsWindow& ui, const QString& qml_dir);

}  // namespace kestrune::gui::inline qt
