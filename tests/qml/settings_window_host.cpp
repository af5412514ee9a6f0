// settings-window-host: opens the settings window as the program will, for
// the whole-window checks under Xvfb, until its controller exists. It reads
// settings.json as the program does (language, appearance, the values the
// pages show), fills the window from it, shows the tab given by `--tab N`
// and ends when the window raises `close` (Escape).
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/settings_window.hpp"
#include "gui/qt/ui_globals.hpp"

using namespace kestrune::gui;

namespace {

QString from(const std::string& s) { return QString::fromStdString(s); }

// What the controller writes into a window it opens.
void fill(SettingsWindow& ui, const settings::Settings& s) {
  ui.set_integration_available(true);
  const auto choices = texts::language_choices(s.language);
  QStringList names;
  for (const auto& name : choices.names) names << from(name);
  ui.set_language_choices(names);
  ui.set_language_index(choices.selected);
  ui.set_appearance_index(s.appearance == settings::Appearance::light  ? 1
                          : s.appearance == settings::Appearance::dark ? 2
                                                                       : 0);
  ui.set_after_extracting_index(s.after_extracting == settings::AfterExtracting::open_folder ? 1 : 0);
  ui.set_close_when_done(s.close_when_done);
  ui.set_support_line(s.support_line);
  ui.set_remove_archive(!s.keep_archive);
  ui.set_verify_first(s.verify_first);
  ui.set_destination_index(s.destination == settings::DestinationMode::folder ? 1 : 0);
  ui.set_destination_folder(s.destination_folder ? from(s.destination_folder->string()) : QString());
  ui.set_existing_files_index(static_cast<int>(s.existing_files));
  const double gb = static_cast<double>(s.keep_free) / 1e9;
  ui.set_reserve_text(std::floor(gb) == gb ? QString::number(gb, 'f', 0) : QString::number(gb));
  ui.set_reserve_valid(true);
  if (auto folder = settings::config_folder()) ui.set_settings_path(from((*folder / "settings.json").string()));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  int tab = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--tab") == 0) tab = std::atoi(argv[i + 1]);
  const settings::Settings chosen = settings::load();
  i18n::select_language(chosen.language);
  SettingsWindow ui;
  ui.retranslate();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
  if (auto styled = ui_globals::apply_style(engine, chosen.appearance); !styled) {
    std::fprintf(stderr, "settings-window-host: %s\n", kestrune::display(styled.error()).c_str());
    return 1;
  }
  auto made = build_settings_window(engine, ui, QStringLiteral(KESTRUNE_QML_DIR));
  if (!made) {
    std::fprintf(stderr, "settings-window-host: %s\n", kestrune::display(made.error()).c_str());
    return 1;
  }
  std::unique_ptr<QQuickWindow> window(*made);
  fill(ui, chosen);
  ui.set_current_tab(tab);
  QObject::connect(&ui, &SettingsWindow::close, &app, &QGuiApplication::quit);
  window->show();
  return QGuiApplication::exec();
}
