/*
 * Backs the settings window with its texts and its tab stepping, and builds the QML window over
 * the same SettingsWindow object.
 */
#include "gui/qt/settings_window.hpp"

#include <QtQml/qqml.h>

#include <algorithm>

#include "gui/qt/main_window.hpp"

namespace kestrune::gui::inline qt {

SettingsWindow::SettingsWindow(QObject* parent) : QObject(parent) { retranslate(); }

void SettingsWindow::retranslate() {
  texts_ = plain_texts();
  Q_EMIT texts_changed();
}

void SettingsWindow::step_tab(int delta) {
  int tab = current_tab_ + delta;
  // With Integration missing, a step from Extraction (1) by 1 lands on 2 and goes on to 3; from 3
  // by -1 it ends on 1.
  if (tab == static_cast<int>(SettingsTab::Integration) && !integration_available_) tab += delta;
  tab = std::clamp(tab, static_cast<int>(SettingsTab::General), static_cast<int>(SettingsTab::Advanced));
  if (tab == current_tab_) return;
  current_tab_ = tab;
  Q_EMIT current_tab_changed();
}

Result<QQuickWindow*> build_settings_window(QQmlEngine& engine, SettingsWindow& ui, const QString& qml_dir) {
  return build_window(engine, "SettingsWindow", "the settings window", ui, qml_dir);
}

}  // namespace kestrune::gui::inline qt
