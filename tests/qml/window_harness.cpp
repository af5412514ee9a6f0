// window-harness: the program's main window as kestrune-gui builds it, with
// the window's properties set from a JSON object as a controller would set
// them (an open archive, a plan, a run; "rows" are the entries list's rows,
// as FixtureRows takes them), shown on the display until it is closed. Whole-window checks under their own X server use it for the pages
// the program reaches only with an archive open.
//
//   window-harness APPEARANCE LANGUAGE PROPERTIES   (dark|light|system, a language code, JSON or @file)
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickWindow>

#include <cstdio>
#include <memory>

#include "gui/model/i18n.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/ui_globals.hpp"
#include "tests/qml/fixture_records.hpp"
#include "tests/qml/fixture_rows.hpp"

namespace kg = kestrune::gui;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window-harness APPEARANCE LANGUAGE PROPERTIES\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString appearance = QString::fromUtf8(argv[1]);
  QByteArray json(argv[3]);
  if (json.startsWith('@')) {
    QFile f(QString::fromUtf8(json.mid(1)));
    if (!f.open(QIODevice::ReadOnly)) return std::fprintf(stderr, "window-harness: cannot read %s\n", argv[3] + 1), 1;
    json = f.readAll();
  }
  const QJsonDocument properties = QJsonDocument::fromJson(json);
  if (!properties.isObject()) return std::fprintf(stderr, "window-harness: the properties are not a JSON object\n"), 1;

  kg::i18n::select_language(std::string(argv[2]));
  kg::MainWindow ui;
  ui.retranslate();
  QQmlEngine engine;
  engine.addImportPath(KESTRUNE_QML_DIR);
  const auto chosen = appearance == "dark"    ? kg::settings::Appearance::dark
                      : appearance == "light" ? kg::settings::Appearance::light
                                              : kg::settings::Appearance::system;
  if (auto styled = kg::ui_globals::apply_style(engine, chosen); !styled)
    return std::fprintf(stderr, "window-harness: %s\n", kestrune::display(styled.error()).c_str()), 1;
  auto built = kg::build_main_window(engine, ui, KESTRUNE_QML_DIR);
  if (!built) return std::fprintf(stderr, "window-harness: %s\n", kestrune::display(built.error()).c_str()), 1;
  std::unique_ptr<QQuickWindow> window(*built);
  QJsonObject values = properties.object();
  kg::FixtureRows rows;
  rows.set_tree(values.take(QStringLiteral("rows")).toVariant().toList());
  ui.setProperty("entry_rows", QVariant::fromValue(static_cast<QAbstractItemModel*>(&rows)));
  for (auto it = values.begin(); it != values.end(); ++it) {
    const QByteArray name = it.key().toUtf8();
    QString problem;
    const QVariant value = kg::fixture_for(ui, name.constData(), it.value().toVariant(), problem);
    if (!problem.isEmpty()) return std::fprintf(stderr, "window-harness: %s\n", qPrintable(problem)), 1;
    if (!ui.setProperty(name.constData(), value))
      return std::fprintf(stderr, "window-harness: the window has no property %s\n", qPrintable(it.key())), 1;
  }
  window->show();
  return QGuiApplication::exec();
}
