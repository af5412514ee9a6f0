// The main window's interface object and its QML window, offscreen: the
// defaults the controller relies on, the fixed bindings in every language,
// the answering callbacks, the title and sizes, and file drags through the
// window system's hook.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalMapper>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/model/display.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"
#include "gui/qt/entry_rows.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/qt_backend.hpp"
#include "gui/qt/settings_window.hpp"
#include "gui/qt/task_window.hpp"
#include "gui/qt/ui_globals.hpp"

namespace kestrune::gui {
namespace {

// Qt allows one QGuiApplication per process, so every caller shares this one. It is built on the
// first call and never deleted, which lets it outlive the engines and windows of each test. A test
// that builds QML or sends events has to call this before it does so.
QGuiApplication& app() {
  static int argc = 1;
  // QGuiApplication keeps a reference to argc and uses argv for its whole life, so all three are
  // static and not locals of the call.
  static char name[] = "test_gui_main_window";
  static char* argv[] = {name, nullptr};
  // The constructor reads the platform name, so both variables must be in the environment before
  // it runs. The last argument of 1 replaces a value set by the shell, so a developer's desktop
  // session is not used either.
  static QGuiApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    return new QGuiApplication(argc, argv);
  }();
  return *instance;
}

// The chosen language is shared by the whole process. Restoring it in a destructor also covers a
// test that leaves early through a failed ASSERT; otherwise later tests that compare English
// sentences would fail for no reason of their own.
struct LanguageGuard {
  ~LanguageGuard() { texts::set_language_index(texts::ENGLISH); }
};

// Properties are read by name, as QML reads them. A name that no longer exists gives an invalid
// QVariant, which equals none of the expected values, so a renamed property fails here too.
TEST(MainWindowInterface, DefaultsOfAFreshWindow) {
  MainWindow ui;
  struct Case {
    const char* property;
    QVariant expected;
  };
  const Case cases[] = {
      {"view_state", 0},        {"idle", true},           {"drag_row", -1},
      {"encoding_index", -1},   {"reserve_text", "2"},    {"reserve_valid", true},
      {"remove_archive", true}, {"message_text", ""},     {"archive_state", 0},
      {"message_anchor", 0.0},  {"rar_supported", false}, {"password_prompt_open", false},
      {"size_unit", "GB"},      {"archive_kept", false},  {"drag_out_enabled", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ui.property(c.property), c.expected) << c.property;
}

// Every property a controller or the QML window writes, on each window
// interface: a new value is kept and raises the property's own change
// signal once; the same value again raises nothing.
TEST(WindowInterfaces, EachSetterKeepsTheValueAndSignalsOnlyAChange) {
  MainWindow main;
  SettingsWindow settings;
  TaskWindow task;
  // Gives a value of the same type that differs from the one passed in: false becomes true, -1
  // becomes 0, "2" becomes "2x". A type without a case gives an invalid QVariant, which the loop
  // below takes as a sign to skip the property. A new property type therefore needs its own case
  // here to be tested.
  const auto other = [](const QVariant& v) -> QVariant {
    switch (v.typeId()) {
      case QMetaType::Bool:
        return !v.toBool();
      case QMetaType::Int:
        return v.toInt() + 1;
      case QMetaType::Double:
        return v.toDouble() + 1;
      case QMetaType::QString:
        return v.toString() + "x";
      case QMetaType::QStringList:
        return v.toStringList() << "x";
      case QMetaType::QVariantMap:
        return QVariantMap{{"x", 1}};
      default:
        return {};
    }
  };
  for (QObject* ui : {static_cast<QObject*>(&main), static_cast<QObject*>(&settings), static_cast<QObject*>(&task)}) {
    const QMetaObject& meta = *ui->metaObject();
    int checked = 0;
    // Starting at propertyOffset leaves out what is inherited from QObject, such as objectName.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      if (!p.isWritable()) continue;
      const std::string name = std::string(meta.className()) + "." + p.name();
      // A writable property without a change signal would leave QML bindings on a stale value, so
      // it fails before any value is tried.
      ASSERT_TRUE(p.hasNotifySignal()) << name;
      const QVariant changed = other(p.read(ui));
      if (!changed.isValid()) continue;  // the rows' model: no second one at hand
      // The change signal is known only as a QMetaMethod at run time, and such a signal can be
      // connected to another QMetaMethod but not to a lambda. The mapper bridges the two: the
      // property's signal calls map(), which emits mappedInt, which the lambda counts.
      QSignalMapper mapper;
      int signals_seen = 0;
      QObject::connect(&mapper, &QSignalMapper::mappedInt, [&] { ++signals_seen; });
      // map() looks up the object that sent the signal and emits nothing for one without a
      // mapping, so the count would stay at 0 without this line.
      mapper.setMapping(ui, 0);
      const QMetaMethod map = mapper.metaObject()->method(mapper.metaObject()->indexOfSlot("map()"));
      ASSERT_TRUE(QObject::connect(ui, p.notifySignal(), &mapper, map)) << name;
      ASSERT_TRUE(p.write(ui, changed)) << name;
      EXPECT_EQ(p.read(ui), changed) << name;
      EXPECT_EQ(signals_seen, 1) << name;
      // The write itself still succeeds; what must not happen is a second signal, so the count
      // stays at 1. A setter that signalled regardless could set off a loop between two bound
      // properties.
      ASSERT_TRUE(p.write(ui, changed)) << name;
      EXPECT_EQ(signals_seen, 1) << name << " signalled the same value again";
      ++checked;
    }
    // Without this, an interface whose properties all turned read-only would pass with nothing
    // tested.
    EXPECT_GT(checked, 0) << meta.className();
  }
}

TEST(MainWindowInterface, FormatsLineNamesRarOnlyWhenSupported) {
  MainWindow ui;
  // The default is false, so support is switched on first. The counter is connected after this
  // call and sees just the switch back.
  ui.set_rar_supported(true);
  EXPECT_EQ(ui.formats_line().toStdString(),
            "Or drag an archive onto this window. Supported formats: ZIP, 7z, tar, tar.gz, tar.bz2, tar.xz, tar.zst, "
            "RAR, and split archives.");
  int changes = 0;
  QObject::connect(&ui, &MainWindow::formats_line_changed, [&] { ++changes; });
  ui.set_rar_supported(false);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ui.formats_line().toStdString(),
            "Or drag an archive onto this window. Supported formats: ZIP, 7z, tar, tar.gz, tar.bz2, tar.xz, tar.zst, "
            "and split archives.");
}

// The loop begins at 1 because English has been read above as the reference. Comparing menu_file
// with "File" shows that a real translation arrived and not the English text again.
TEST(MainWindowInterface, EightEncodingsInEveryLanguageAndTextsFollowTheLanguage) {
  LanguageGuard guard;
  MainWindow ui;
  const QStringList english = ui.encodings();
  ASSERT_EQ(english.size(), 8);
  EXPECT_EQ(english.front(), "Western, DOS (CP437)");
  EXPECT_EQ(english.back(), "Unicode (UTF-8)");
  EXPECT_EQ(ui.texts().value("menu_open").toString(), QString::fromUtf8("Open…"));
  int changes = 0;
  QObject::connect(&ui, &MainWindow::texts_changed, [&] { ++changes; });
  for (int language = 1; language < texts::LANGUAGE_COUNT; ++language) {
    texts::set_language_index(language);
    // The counter is cleared after the language has changed, so the single signal expected below
    // belongs to retranslate() alone.
    changes = 0;
    ui.retranslate();
    EXPECT_EQ(changes, 1) << language;
    const QStringList names = ui.encodings();
    // The number and order of entries are fixed because the selection is stored as an index
    // (encoding_index): an entry that moved in one language would select another code page there.
    ASSERT_EQ(names.size(), 8) << language;
    // Each entry keeps the code page it names, whatever the language.
    EXPECT_TRUE(names[0].contains("CP437") && names[7].contains("UTF-8")) << language;
    EXPECT_NE(ui.texts().value("menu_file").toString(), "File") << language;
  }
}

// Both calls return a value to QML, so they go through a replaceable function and not a signal.
// With no function set they must still answer, with 0 and false, and not call an empty
// std::function, which would throw.
TEST(MainWindowInterface, AnsweringCallbacksGiveZeroWithoutAHandler) {
  MainWindow ui;
  EXPECT_EQ(ui.arrow_on_row(4, true), 0);
  EXPECT_FALSE(ui.set_folder_expanded(4, 7));
  ui.on_arrow_on_row = [](int row, bool right) { return right ? row + 1 : row - 1; };
  // The row and the mode have different expected values, so arguments passed in the wrong order
  // would give false.
  ui.on_set_folder_expanded = [](int row, int mode) { return row == 3 && mode == 9; };
  EXPECT_EQ(ui.arrow_on_row(4, true), 5);
  EXPECT_EQ(ui.arrow_on_row(4, false), 3);
  EXPECT_TRUE(ui.set_folder_expanded(3, 9));
}

// The plan the controller sets reaches the disk panel field by field: each
// field carries a value no other field has, and the panel shows each where
// it belongs.
TEST(MainWindowInterface, PlanDisplayReachesTheDiskPanelUnderTheRecordsNames) {
  // Creating QML items needs the application object, and nothing else in this test makes one.
  app();
  SpacePlanDisplay plan;
  plan.after_text = "1.0 GB";
  plan.available_text = "2.0 GB";
  plan.in_place_text = "3.0 GB";
  plan.reserve_text = "4.0 GB";
  plan.after_any_text = "5.0 GB";
  plan.required_text = "6.0 GB";
  plan.standard_text = "7.0 GB";
  plan.big_file_text = "8.0 GB";
  plan.only_text = "9.0 GB";
  plan.missing_text = "1.5 GB";
  plan.fill = 0.25f;
  plan.big_file_parts = 3;
  plan.keeps_archive = true;
  plan.whole_archive = true;
  plan.could_keep = true;
  plan.cannot_release = true;
  plan.other_drive = true;
  plan.solid_block = true;
  // A known plan is drawn with its amounts, while the empty record at the end of the test shows
  // the calculating part. The field fits is not set yet, so the first group of checks sees the
  // panel short of space.
  plan.known = true;

  MainWindow ui;
  int changes = 0;
  QObject::connect(&ui, &MainWindow::plan_display_changed, [&] { ++changes; });
  ui.set_plan_display(plan);
  EXPECT_EQ(changes, 1);
  // The setter compares whole records. A field left out of that comparison would make a real
  // change to it go unnoticed by the panel.
  ui.set_plan_display(plan);
  EXPECT_EQ(changes, 1) << "the same plan again is no change";

  QQmlEngine engine;
  engine.addImportPath(KESTRUNE_QML_DIR);
  // The name has to be in the context before create(), because the bindings in the QML text are
  // evaluated while the object is made. The interface object is declared before the engine and so
  // is destroyed after it.
  engine.rootContext()->setContextProperty("ui", &ui);
  QQmlComponent component(&engine);
  // The panel knows nothing of the window's interface: it gets the plan, the texts and a function
  // for filled sentences as three properties. The arrow function passes its arguments on to
  // MainWindow::filled, so the sentences checked below take the same way as in the program.
  component.setData("import Kestrune.Ui\nDiskMeter { width: 260; plan: ui.plan_display; texts: ui.texts; filled: (key, args, count) => ui.filled(key, args, count) }", QUrl());
  // create() hands ownership to the caller and returns null when the QML does not load; the reason
  // is then in the component's errorString().
  std::unique_ptr<QObject> meter(component.create());
  ASSERT_TRUE(meter) << component.errorString().toStdString();
  const auto part = [&](const char* name) { return meter->property(name).value<QObject*>(); };
  // Each element of row_values is itself a list, and the amount shown is at index 1.
  const auto amounts = [&] {
    QStringList out;
    for (const QVariant& row : meter->property("row_values").toList()) out << row.toList().value(1).toString();
    return out;
  };
  // The notes are made by a repeater, so they are fetched through its itemAt function, which can
  // be reached from C++ by name only. An index without an item is recorded as "(none)", which
  // keeps the positions of the others and avoids reading through a null pointer.
  const auto notes = [&] {
    QStringList out;
    QObject* repeater = part("notes")->property("items").value<QObject*>();
    for (int i = 0; i < 6; ++i) {
      QQuickItem* note = nullptr;
      QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, note), Q_ARG(int, i));
      out << (note ? note->property("text").toString() : QString("(none)"));
    }
    return out;
  };

  // The order is that of the rows on the panel, not of the record: available_text, in_place_text,
  // standard_text, reserve_text, and last what remains afterwards. As the plan does not fit, the
  // last row says "Not enough" in place of after_text.
  EXPECT_EQ(amounts(), (QStringList{"2.0 GB", "3.0 GB", "7.0 GB", "4.0 GB", "Not enough"}));
  EXPECT_EQ(part("verdict")->property("text").toString(), "Insufficient disk space. 1.5 GB more is required.");
  EXPECT_FLOAT_EQ(part("bar")->property("fraction").toFloat(), 0.25f);
  EXPECT_TRUE(part("bar")->property("warning").toBool());
  const QStringList shown = notes();
  // The amount comes from only_text, the 9.0 GB set above, and not from required_text or
  // in_place_text.
  EXPECT_EQ(shown.value(0), "Removing the archive during extraction requires only 9.0 GB.");
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(shown.value(i).isEmpty()) << i;
  // This sentence joins big_file_text and big_file_parts, and its later part takes missing_text:
  // 8.0 GB, 3 and 1.5 GB.
  EXPECT_TRUE(shown.value(5).startsWith("This archive is one 8.0 GB file split across 3 parts."))
      << shown.value(5).toStdString();
  EXPECT_TRUE(shown.value(5).contains("Free 1.5 GB more")) << shown.value(5).toStdString();

  // Once the plan fits, the last row turns to after_text, the reason takes the place of the
  // verdict on missing space, and the bar drops its warning. The same meter object is read again,
  // so this also shows that the bindings follow a later record.
  plan.fits = true;
  plan.reason_text = "The archive must be kept.";
  ui.set_plan_display(plan);
  EXPECT_EQ(amounts().value(4), "1.0 GB");
  EXPECT_EQ(part("verdict")->property("text").toString(), "The archive must be kept.");
  EXPECT_FALSE(part("bar")->property("warning").toBool());

  // An empty record is what stands there before a plan has been worked out: the calculating part
  // is shown and the part with the amounts is hidden.
  ui.set_plan_display(SpacePlanDisplay{});
  EXPECT_TRUE(part("calculating")->property("visible").toBool());
  EXPECT_FALSE(part("plan_part")->property("visible").toBool());
}

// The record holds two plans, one for keeping the files and one for removing them as they are
// packed. The test gives them opposite outcomes, so the texts, the button and the bar each tell
// which plan the page is using.
TEST(MainWindowInterface, PackDisplayReachesThePackPageUnderTheRecordsNames) {
  app();
  PackDisplay pack;
  pack.state = 1;
  pack.folder_name = "Photos";
  pack.archive_name = "Photos.zip";
  pack.archive_path = "/home/u/Photos.zip";
  pack.size_line = "3.1 GB in 1,204 files";
  pack.available_text = "10.0 GB";
  pack.required_kept_text = "12.1 GB";
  pack.required_removed_text = "0.2 GB";
  pack.reserved_text = "2.0 GB";
  // This plan leaves fits unset and has a full bar, while remove_plan below fits with a quarter of
  // the bar filled. The fraction alone is then enough to tell them apart.
  pack.keep_plan.known = true;
  pack.keep_plan.fill = 1.0f;
  pack.keep_plan.missing_text = "4.1 GB";
  pack.remove_plan.known = true;
  pack.remove_plan.fits = true;
  pack.remove_plan.fill = 0.25f;

  MainWindow ui;
  ui.set_pack_display(pack);
  QQmlEngine engine;
  engine.addImportPath(KESTRUNE_QML_DIR);
  // The context name differs from the panel's own property on purpose: in "ui: ui" the right-hand
  // side would resolve to the property being set, not to the object given here.
  engine.rootContext()->setContextProperty("window_ui", &ui);
  QQmlComponent component(&engine);
  component.setData("import Kestrune.Ui\nPackSpacePanel { ui: window_ui; width: 980; height: 600 }", QUrl());
  std::unique_ptr<QObject> panel(component.create());
  ASSERT_TRUE(panel) << component.errorString().toStdString();
  QObject* view = panel->property("view").value<QObject*>();
  // The page exposes its parts as properties holding objects, and parts can be nested, so both
  // helpers take the object to start from. A renamed part would give a null pointer here.
  const auto item = [&](QObject* from, const char* name) { return from->property(name).value<QObject*>(); };
  const auto text = [&](QObject* from, const char* name) { return item(from, name)->property("text").toString(); };
  QObject* space = item(view, "space_part");

  EXPECT_EQ(text(view, "title"), "Photos");
  EXPECT_EQ(text(view, "size_line"), "3.1 GB in 1,204 files");
  EXPECT_EQ(item(view, "path_box")->property("path").toString(), "/home/u/Photos.zip");
  // Files are kept unless chosen otherwise, so the verdict, the critical row and the disabled
  // button all come from keep_plan. The note offers the other way with required_removed_text, 0.2
  // GB.
  EXPECT_EQ(text(space, "verdict"), "Insufficient disk space. 4.1 GB more is required.");
  EXPECT_EQ(item(space, "kept_row")->property("amount").toString(), "12.1 GB");
  EXPECT_TRUE(item(space, "kept_row")->property("critical").toBool());
  EXPECT_EQ(text(space, "note"), "Removing files as they are packed requires only 0.2 GB.");
  EXPECT_EQ(text(view, "pack_button"), "Pack");
  EXPECT_FALSE(item(view, "pack_button")->property("enabled").toBool());

  // The remove choice is the window's: set there, the page follows.
  ui.set_pack_remove_files(true);
  // No new record was set: the button's text, its enabled state and the bar's fraction move to
  // remove_plan through the property alone.
  EXPECT_EQ(text(view, "pack_button"), "Pack and remove files\u2026");
  EXPECT_TRUE(item(view, "pack_button")->property("enabled").toBool());
  EXPECT_FLOAT_EQ(item(space, "bar")->property("fraction").toFloat(), 0.25f);

  // In this state the status sentence is the failure text as given, and the continue button
  // appears along with an existing journal.
  pack.state = 7;
  pack.failure_text = "The disk is full.";
  pack.journal_exists = true;
  ui.set_pack_display(pack);
  EXPECT_EQ(text(item(view, "status_part"), "sentence"), "The disk is full.");
  EXPECT_TRUE(item(view, "continue_button")->property("visible").toBool());
}

// The text arguments and the count are separate on purpose. The arguments are put into the
// sentence as they are, while the count chooses the grammatical form, so a caller must pass the
// number both as "2" and as 2.
TEST(MainWindowInterface, FilledTakesTheLanguagesFormAndAnUnknownKeyIsEmpty) {
  LanguageGuard guard;
  MainWindow ui;
  const QStringList args = {"4.2 GB", "2", "1.5 GB"};
  EXPECT_TRUE(
      ui.filled("note_file_split", args, 2).startsWith("One 4.2 GB file in this archive is split across 2 parts."));
  // A sentence without a plural form is filled with no count given.
  EXPECT_EQ(ui.filled("note_removal_requires_only", {"9.0 GB"}),
            "Removing the archive during extraction requires only 9.0 GB.");
  // Arabic has a form of its own for exactly two, in which the word itself says "two parts". The
  // numeral must therefore be absent, although "2" is among the arguments.
  texts::set_language_index(1);
  const QString dual = ui.filled("note_file_split", args, 2);
  EXPECT_TRUE(dual.contains(QString::fromUtf8("جزأين"))) << dual.toStdString();
  EXPECT_FALSE(dual.contains(QString::fromUtf8("على 2"))) << dual.toStdString();
  EXPECT_EQ(ui.filled("no_such_text", args, 2), "");
}

// Owns everything a real window needs, in an order that matters. Members are destroyed from last
// to first, so the window goes before the engine and the engine before the interface object its
// bindings read.
struct Window {
  QGuiApplication& application = app();  // before the engine
  MainWindow ui;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  // With an appearance, the program's start: the style first, then the window.
  explicit Window(std::optional<settings::Appearance> appearance = std::nullopt) {
    // The import path must be added before apply_style, because the style is found through the
    // engine's import paths. Without an appearance this step is left out and the window is built
    // directly.
    if (appearance) {
      engine.addImportPath(KESTRUNE_QML_DIR);
      if (auto styled = ui_globals::apply_style(engine, *appearance); !styled) ADD_FAILURE() << display(styled.error());
    }
    // A constructor cannot use ASSERT, so a failed build is recorded and the window pointer stays
    // null. Each test has to check w.window before using it. On success the pointer takes
    // ownership of the window.
    auto built = build_main_window(engine, ui, KESTRUNE_QML_DIR);
    if (!built) ADD_FAILURE() << display(built.error());
    else window.reset(*built);
  }
  ~Window() { window.reset(); }
  // The window must exist. The result is null while another page is shown, so the helpers below
  // check it before reading from it.
  QObject* start_page() const {
    auto* view = window->property("main_view").value<QObject*>();
    return view ? view->property("start_page").value<QObject*>() : nullptr;
  }
  QObject* start_part(const char* name) const {
    QObject* page = start_page();
    return page ? page->property(name).value<QObject*>() : nullptr;
  }
  // Gives a readable placeholder when there is no page or no title, so a comparison fails with a
  // message and does not crash the whole run.
  QString start_title() const {
    QObject* page = start_page();
    auto* title = page ? page->property("title").value<QObject*>() : nullptr;
    return title ? title->property("text").toString() : QString("(no start page)");
  }
};

TEST(MainWindowUi, OpensAt980By660AndShrinksTo640By440) {
  Window w;
  ASSERT_TRUE(w.window);
  EXPECT_EQ(w.window->width(), 980);
  EXPECT_EQ(w.window->height(), 660);
  EXPECT_EQ(w.window->minimumWidth(), 640);
  EXPECT_EQ(w.window->minimumHeight(), 440);
  EXPECT_EQ(w.start_title().toStdString(), "Drop an archive here");
}

// What the settings' appearance and language do to the built window, through
// the one function the program calls: colours, the reading side, the small
// text's size, and the application's direction for native parts.
TEST(MainWindowStyle, AppearanceAndLanguageReachTheWindow) {
  LanguageGuard restore;
  const struct Case {
    // The gear's position tells the reading side. Left to right, its left edge is at 980 - 44 =
    // 936 in a window 980 wide; in the mirrored Arabic layout it is at 12. The small text is 12
    // pixels in every row except Hindi, which gets 13.
    settings::Appearance appearance;
    const char* language;
    QColor background;
    double gear_x;
    int small_size;
    Qt::LayoutDirection direction;
  } cases[] = {
      {settings::Appearance::dark, "en", QColor(28, 28, 28), 980 - 44, 12, Qt::LeftToRight},
      {settings::Appearance::light, "en", QColor(250, 250, 250), 980 - 44, 12, Qt::LeftToRight},
      // Nothing says the desktop is dark here.
      {settings::Appearance::system, "en", QColor(250, 250, 250), 980 - 44, 12, Qt::LeftToRight},
      {settings::Appearance::dark, "ar", QColor(28, 28, 28), 12, 12, Qt::RightToLeft},
      {settings::Appearance::light, "hi", QColor(250, 250, 250), 980 - 44, 13, Qt::LeftToRight},
  };
  for (const Case& c : cases) {
    // The language is selected before the window is built, since nothing retranslates the window
    // afterwards.
    i18n::select_language(std::string(c.language));
    Window w(c.appearance);
    ASSERT_TRUE(w.window) << c.language;
    // The expected gear positions are worked out for a width of 980, so the width is fixed before
    // reading them.
    w.window->resize(980, 660);
    EXPECT_EQ(w.window->color(), c.background) << c.language;
    QObject* gear = w.start_part("settings_button");
    QObject* formats = w.start_part("formats");
    ASSERT_TRUE(gear && formats);
    EXPECT_EQ(gear->property("x").toDouble(), c.gear_x) << c.language;
    EXPECT_EQ(formats->property("font").value<QFont>().pixelSize(), c.small_size) << c.language;
    // The direction belongs to the application, not to the window, so it carries over between
    // cases. The left-to-right case after Arabic shows that it is set back as well.
    EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction) << c.language;
    // The separator at the top exists once the language has been applied.
    EXPECT_TRUE(w.start_part("separator")) << c.language;
  }
  i18n::select_language(std::string("en"));
}

TEST(MainWindowStyle, AMissingStyleIsAnErrorNotAQuietDefault) {
  app();
  QQmlEngine engine;  // without the module's folder
  auto styled = ui_globals::apply_style(engine, settings::Appearance::dark);
  ASSERT_FALSE(styled);
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix. The rest of the message comes from further down and is left open.
  EXPECT_EQ(display(styled.error()).rfind("finding the window's style: ", 0), 0u) << display(styled.error());
}

TEST(MainWindowUi, TitleFollowsTheViewState) {
  Window w;
  ASSERT_TRUE(w.window);
  // Both names are set before any state is tried, so the title can change through the view state
  // alone. State 2 must take the archive's name and state 4 the packed folder's, and the second
  // visit to state 2 shows that the archive's name was not lost.
  w.ui.set_archive_name("photos.zip");
  PackRecord projects;
  projects.folder_name = "Projects";
  w.ui.set_pack_state(projects);
  const struct {
    int state;
    const char* title;
  } cases[] = {{0, "Kestrune"},
               {1, "Kestrune"},
               {2, "photos.zip - Kestrune"},
               {3, "Kestrune"},
               {4, "Projects - Kestrune"},
               {2, "photos.zip - Kestrune"}};
  for (const auto& c : cases) {
    w.ui.set_view_state(static_cast<ViewState>(c.state));
    EXPECT_EQ(w.window->title().toStdString(), c.title) << c.state;
  }
  // The title does not treat an empty name as a special case: the separator stays.
  w.ui.set_archive_name("");
  w.ui.set_view_state(ViewState::Archive);
  EXPECT_EQ(w.window->title().toStdString(), " - Kestrune");
}

// The program's window shows its own archive page for an open archive, with
// the extract panel until a run is shown and the result page while one is.
TEST(MainWindowUi, AnOpenArchiveShowsTheArchivePage) {
  Window w;
  ASSERT_TRUE(w.window);
  auto* view = w.window->property("main_view").value<QObject*>();
  ASSERT_TRUE(view);
  // Fetches the page again on every call, because it comes and goes with the view state. A pointer
  // kept from an earlier call could belong to a page that has since been deleted.
  const auto part = [&](const char* name) {
    auto* page = view->property("archive_page").value<QObject*>();
    return page ? page->property(name).value<QObject*>() : nullptr;
  };
  EXPECT_FALSE(part("extract_panel"));
  w.ui.set_view_state(ViewState::Archive);
  EXPECT_TRUE(part("extract_panel"));
  EXPECT_FALSE(part("result_page"));
  // In this state a run is being shown, so the result page takes the place of the extract panel;
  // the two are not present together.
  StatusRecord running;
  running.state = 3;
  w.ui.set_status_lines(running);
  EXPECT_FALSE(part("extract_panel"));
  EXPECT_TRUE(part("result_page"));
  w.ui.set_view_state(ViewState::Start);
  EXPECT_FALSE(view->property("archive_page").value<QObject*>());
}

TEST(MainWindowUi, FileDragsSetTheHoverExceptOurOwnDraggedOutEntries) {
  Window w;
  ASSERT_TRUE(w.window);
  // The hook shares ownership of the handlers, and connect_drop_hover fills them in so that they
  // act on this interface object.
  auto handlers = std::make_shared<qt::DropHandlers>();
  connect_drop_hover(*handlers, w.ui);
  qt::DropHook hook(handlers);
  // A filter on the application sees events before the window they are sent to does, so the
  // sendEvent calls below go through the hook just as the window system's own events would.
  app().installEventFilter(&hook);
  struct Case {
    const char* path;
    bool hover;
    const char* title;
  };
  // The first path lies in a folder of the kind used for entries dragged out of the window. Such a
  // drag must be refused, otherwise dropping an entry back where it came from would open it as a
  // new archive.
  const Case cases[] = {
      {"/tmp/kestrune-drag-77/photos.zip", false, "Drop an archive here"},
      {"/home/someone/photos.zip", true, "Drop the archive to open it"},
  };
  for (const Case& c : cases) {
    w.ui.set_drop_hover(false);
    // The event holds a plain pointer to the data, so the data is declared first and outlives it.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(c.path)});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w.window.get(), &enter);
    // The answer the drag's source gets: only an accepted drag is dropped.
    EXPECT_EQ(enter.isAccepted(), c.hover) << c.path;
    EXPECT_EQ(w.ui.drop_hover(), c.hover) << c.path;
    EXPECT_EQ(w.start_title().toStdString(), c.title) << c.path;
    // A real drag leaves before the next one enters.
    QDragLeaveEvent gone;
    QCoreApplication::sendEvent(w.window.get(), &gone);
  }
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(w.window.get(), &leave);
  EXPECT_FALSE(w.ui.drop_hover());
  EXPECT_EQ(w.start_title().toStdString(), "Drop an archive here");
  // The hook is a local while the application lives on through later tests, so it is taken off
  // here.
  app().removeEventFilter(&hook);
}

// What the list is told by the rows model, one line per notification.
struct ModelNotes {
  std::vector<std::string> seen;
  // The lambdas hold the address of this object and are tied to the life of the model, not to its
  // own. It must stay where it was made, and the model must send nothing after it is gone;
  // declaring it after the model is enough for that.
  explicit ModelNotes(EntryRows& rows) {
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
      seen.push_back("inserted " + std::to_string(first) + "-" + std::to_string(last));
    });
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      seen.push_back("removed " + std::to_string(first) + "-" + std::to_string(last));
    });
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
      seen.push_back("changed " + std::to_string(a.row()) + "-" + std::to_string(b.row()));
    });
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [this] { seen.push_back("reset"); });
  }
  // Hands over the lines and leaves the list empty, so each check sees only what happened since
  // the last one.
  std::vector<std::string> take() { return std::exchange(seen, {}); }
};

// The notifications matter as much as the rows: one block per toggle lets the list keep its scroll
// position and its other rows, while a filter may change rows anywhere and so is sent as one
// reset.
TEST(EntryRowsModel, OneBlockPerToggleAndOneResetPerFilter) {
  using V = std::vector<std::string>;
  EntryRows rows;
  // Two rows to begin with: the folder a at 0 and the file b at 1. Everything below a stays hidden
  // until it is expanded.
  rows.reset(entries::build({{"a/x/1", 1}, {"a/x/2", 1}, {"a/y", 1}, {"b", 1}}));
  ModelNotes notes(rows);
  // Opening a shows a/x and a/y at rows 1 and 2. Row 0 is also reported as changed, since its own
  // expanded mark is different now.
  rows.toggle(0, entries::ToggleMode::Flip);  // a
  EXPECT_EQ(notes.take(), (V{"inserted 1-2", "changed 0-0"}));
  rows.toggle(1, entries::ToggleMode::Flip);  // a/x
  EXPECT_EQ(notes.take(), (V{"inserted 2-3", "changed 1-1"}));
  // Closing a takes away a/x, its two files and a/y in one block, rows 1 to 4, although two
  // separate toggles had brought them in.
  rows.toggle(0, entries::ToggleMode::Collapse);  // a
  EXPECT_EQ(notes.take(), (V{"removed 1-4", "changed 0-0"}));
  // Collapsing a closed folder and expanding a file change nothing, and so must not notify.
  rows.toggle(0, entries::ToggleMode::Collapse);
  rows.toggle(1, entries::ToggleMode::Expand);  // b, a file
  EXPECT_EQ(notes.take(), V{});
  // a/x was open when its parent was closed and still is, so all four rows come back in a single
  // block and a/x/1 is at row 2.
  rows.toggle(0, entries::ToggleMode::Expand);
  EXPECT_EQ(notes.take(), (V{"inserted 1-4", "changed 0-0"}));
  EXPECT_EQ(rows.row(2).value("path").toString().toStdString(), "a/x/1");
  // A filter made of blanks counts as no filter, so there is nothing to rebuild.
  EXPECT_EQ(rows.set_filter("  "), 0u);
  EXPECT_EQ(notes.take(), V{});
  EXPECT_EQ(rows.set_filter("X/"), 1u);  // a/x, wholly shown
  EXPECT_EQ(notes.take(), V{"reset"});
  // The match ignores case and takes in the path's separator, so "X/" finds the folder a/x. The
  // four rows are a, a/x and the two files inside it.
  EXPECT_EQ(rows.rowCount(), 4);
  rows.select(0, 1);
  EXPECT_EQ(notes.take(), V{"changed 0-0"});
  // Clearing the filter brings back the expanded state from before it: a, a/x, its two files, a/y
  // and b make six rows.
  EXPECT_EQ(rows.set_filter(""), 1u);
  EXPECT_EQ(notes.take(), V{"reset"});
  EXPECT_EQ(rows.rowCount(), 6);
}

// Set when the last owner lets go: the check's thread has posted by then.
struct Released {
  std::promise<void> done;
  // Runs on whichever thread drops the last reference, and wakes the test waiting on the future.
  ~Released() { done.set_value(); }
};

// The check runs on another thread and its answer comes back through the event loop. The promise
// called go holds the check until the test has done what the user would do meanwhile, so the order
// of events is the same on every run.
TEST(MainWindowInterface, StartUpMenuCheckSetsTheBoxUnlessTheUserToggledIt) {
  app();
  struct Case {
    const char* name;
    // shown is the box at the start, installed is the answer of the check. Where the answer should
    // win, the two are opposite, so a check that did nothing would fail.
    bool shown, installed, toggled_to_off, window_gone;
    bool expected;
    bool switched_off_elsewhere = false;  // the settings window's switch, which sets the box
  };
  const Case cases[] = {
      {"installed", false, true, false, false, true},
      {"not installed", true, false, false, false, false},
      {"toggled meanwhile", false, true, true, false, false},
      {"window gone", false, true, false, true, false},
      {"switched off in the settings window meanwhile", true, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    auto ui = std::make_unique<MainWindow>();
    ui->set_context_menu_installed(c.shown);
    std::promise<void> go;
    // The callable passed below holds a second reference. Its destruction, after the check has
    // run, is what tells the test that the thread is finished with it.
    auto released = std::make_shared<Released>();
    std::future<void> done = released->done.get_future();
    // The future is shared because a std::function must be copyable and a plain future is not.
    start_menu_check(*ui, [answer = c.installed, ready = go.get_future().share(), released]() {
      ready.wait();
      return answer;
    });
    // Drops the test's own reference. If it were kept, the last owner would never let go and the
    // wait below would run into its time limit.
    released.reset();
    if (c.toggled_to_off) {
      // A click changes the value and then sends the toggled signal, so both are done here. A late
      // answer must not undo the user's choice.
      ui->set_context_menu_installed(false);
      Q_EMIT ui->context_menu_toggled();
    }
    // The value changes without the toggled signal, the way another window sets it. This too has
    // to count against the late answer.
    if (c.switched_off_elsewhere) ui->set_context_menu_installed(false);
    // The interface object is deleted while the check is still held back, so its answer arrives
    // for an object that no longer exists. The case passes if nothing crashes; its expected value
    // is not read.
    if (c.window_gone) ui.reset();
    go.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    // The answer has been posted but not yet delivered; this is where it reaches the interface
    // object.
    QCoreApplication::processEvents();
    if (ui) {
      EXPECT_EQ(ui->property("context_menu_installed").toBool(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::gui
