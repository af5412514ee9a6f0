/*
 * Runs the settings and About windows and applies what the person changes there to the main
 * window's settings, which are the one copy in use. A change follows one path: copy the old
 * settings, edit the main ones, save with the old copy, then write the result back to the windows
 * that show it. Both windows are made at their first opening and only hidden on close, so later
 * changes of language or appearance must reach them while hidden too. Work that leaves the UI
 * thread, such as the context menu's change, comes back through the UI post and checks that this
 * object still exists.
 */
#include "gui/qt/settings_app.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "core/base/text.hpp"
#include "core/session/support_page.hpp"
#include "gui/model/display.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/process/registration.hpp"
#include "gui/qt/main_app.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/ui_globals.hpp"

namespace kestrune::gui::inline qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* PROJECT_PAGE = "https://github.com/kestrune/kestrune";

// Row 1 is light and row 2 is dark; row 0 and an index out of range, such as -1 for no selection,
// give the system's appearance.
settings::Appearance appearance_of_index(int index) {
  return index == 1   ? settings::Appearance::light
         : index == 2 ? settings::Appearance::dark
                      : settings::Appearance::system;
}

// A failure is only written to standard error, so the caller goes on with its remaining steps.
void report(const Result<void>& r) {
  if (!r) std::fprintf(stderr, "kestrune-gui: %s\n", display(r.error()).c_str());
}

}  // namespace

// The unit is 1e9 bytes, not 2^30: 1500000000 gives "1.5" and 0 gives "0".
QString reserve_text_of(uint64_t bytes) {
  char text[64];
  // Fixed notation keeps one byte "0.000000001" instead of "1e-09"; the shortest form that reads back.
  const auto written =
      std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1e9, std::chars_format::fixed);
  // to_chars writes no terminating null, so the length comes from the end pointer.
  return QString::fromLatin1(text, static_cast<int>(written.ptr - text));
}

SettingsApp::SettingsApp(MainApp& main) : main_(main), queue_(std::make_unique<menu_queue::ContextMenuQueue>()) {}

SettingsApp::~SettingsApp() = default;

// The main settings must already hold the new values when this is called; `before` is the copy
// taken ahead of the edit.
void SettingsApp::save(const settings::Settings& before) { main_.save_settings(before); }

// Windows of one engine share a style object, so duplicates are dropped and a change is applied
// once per style. A missing style is skipped.
std::vector<QObject*> SettingsApp::styles() {
  std::vector<QObject*> out;
  const auto add = [&](QObject* style) {
    if (style && std::find(out.begin(), out.end(), style) == out.end()) out.push_back(style);
  };
  add(main_.dialogs_.main_style());
  if (settings_window_) add(settings_window_->style());
  if (about_window_) add(about_window_->style());
  return out;
}

// ---- the settings window

void SettingsApp::open_settings() {
  if (!settings_window_) {
    // Kept local until the window is made: a failed attempt leaves both members empty, and the
    // test above stays true for the next opening.
    auto ui = std::make_unique<SettingsWindow>();
    auto made = main_.dialogs_.make_window("SettingsWindow", ui.get());
    if (!made) return;  // nothing opens; the next open tries again
    settings_ui_ = std::move(ui);
    settings_window_ = std::move(*made);
    // A window made while the appearance follows the desktop gets no scheme at all.
    if (QObject* style = settings_window_->style()) report(ui_globals::apply_style(*style, main_.settings_.appearance));
    settings_ui_->set_integration_available(true);
    fill_settings_window(main_.settings_);
    settings_ui_->set_context_menu_enabled(main_.ui_.context_menu_installed());
    settings_ui_->set_settings_path(main_.settings_path_ ? q(text::to_text(*main_.settings_path_)) : QString());
    // Connected only when the window is made. Doing it at each opening would add a second set of
    // connections and run each change twice.
    connect_settings_window();
  }
  settings_window_->show();
}

// Fills the language list and the reserve as well as the plain controls. The reserve's text is
// rewritten from the saved number, so text still being typed is lost unless the caller puts it
// back, as set_language does.
void SettingsApp::fill_settings_window(const settings::Settings& s) {
  if (!settings_ui_) return;
  const texts::LanguageChoices languages = texts::language_choices(s.language);
  QStringList names;
  for (const std::string& n : languages.names) names << q(n);
  settings_ui_->set_language_choices(names);
  settings_ui_->set_language_index(languages.selected);
  settings_to_window(s);
  settings_ui_->set_reserve_text(reserve_text_of(s.keep_free));
  settings_ui_->set_reserve_valid(true);
}

// Leaves the language and reserve fields alone, so a change to another control does not overwrite
// a reserve that is half typed.
void SettingsApp::settings_to_window(const settings::Settings& s) {
  if (!settings_ui_) return;
  SettingsWindow& w = *settings_ui_;
  // The enumerators' numbers serve as row numbers here and in the next three lines, so their order
  // must stay that of the window's lists.
  w.set_appearance_index(static_cast<int>(s.appearance));
  w.set_after_extracting_index(static_cast<int>(s.after_extracting));
  w.set_existing_files_index(static_cast<int>(s.existing_files));
  w.set_destination_index(static_cast<int>(s.destination));
  w.set_close_when_done(s.close_when_done);
  w.set_support_line(s.support_line);
  // The window asks whether to remove the archive and the setting says whether to keep it, so the
  // value is inverted here and again when the toggle is heard.
  w.set_remove_archive(!s.keep_archive);
  w.set_verify_first(s.verify_first);
  w.set_destination_folder(s.destination_folder ? q(text::to_text(*s.destination_folder)) : QString());
}

void SettingsApp::connect_settings_window() {
  SettingsWindow* w = settings_ui_.get();
  // The slots below capture this by value, since they run long after this function has returned.
  // Writing the settings back at the end makes the window show what is stored, even where an edit
  // replaced an index out of range.
  const auto change = [this](auto edit) {
    const settings::Settings before = main_.settings_;
    edit(main_.settings_);
    save(before);
    settings_to_window(main_.settings_);
  };
  QObject::connect(w, &SettingsWindow::browse_destination, this, [this] { main_.choose_default_folder(); });
  QObject::connect(w, &SettingsWindow::after_extracting_chosen, this, [change](int index) {
    change([index](settings::Settings& s) {
      s.after_extracting = index == 1 ? settings::AfterExtracting::open_folder : settings::AfterExtracting::nothing;
    });
  });
  QObject::connect(w, &SettingsWindow::appearance_chosen, this,
                   [this](int index) { set_appearance(appearance_of_index(index)); });
  QObject::connect(w, &SettingsWindow::destination_chosen, this, [this](int index) { destination_chosen(index); });
  QObject::connect(w, &SettingsWindow::existing_files_chosen, this, [change](int index) {
    change([index](settings::Settings& s) {
      // Only 0 to 3 are cast to the enum; another index, such as -1, falls back to asking.
      s.existing_files =
          index >= 0 && index <= 3 ? static_cast<settings::ExistingFiles>(index) : settings::ExistingFiles::ask;
    });
  });
  QObject::connect(w, &SettingsWindow::language_chosen, this, [this](int row) {
    // Row 0 is the system's language; rows 1 to 8 follow the text tables' order.
    const auto& codes = texts::LANGUAGE_CODES;
    // Row 3 takes codes[2]. Row 0, a negative row and a row past the table give an empty code,
    // which set_language stores as no language. The sign is tested before the cast, which would
    // turn -1 into a huge number.
    set_language(row >= 1 && static_cast<size_t>(row) <= codes.size() ? std::string(codes[static_cast<size_t>(row) - 1])
                                                                      : std::string());
  });
  QObject::connect(w, &SettingsWindow::close, this, [this] {
    if (settings_window_) settings_window_->hide();
  });
  QObject::connect(w, &SettingsWindow::close_when_done_toggled, this, [change, w] {
    change([on = w->close_when_done()](settings::Settings& s) { s.close_when_done = on; });
  });
  QObject::connect(w, &SettingsWindow::support_line_toggled, this,
                   [change, w] { change([on = w->support_line()](settings::Settings& s) { s.support_line = on; }); });
  // Text that gives no number only marks this field as invalid: the main window and the stored
  // reserve keep the last good value. Good text goes to the main window as typed, not reformatted.
  QObject::connect(w, &SettingsWindow::reserve_edited, this, [this, w](const QString& typed) {
    const std::optional<uint64_t> bytes = texts::comma_to_point(typed.toStdString());
    w->set_reserve_valid(bytes.has_value());
    if (!bytes) return;
    main_.ui_.set_reserve_text(typed);
    main_.ui_.set_reserve_valid(true);
    main_.set_reserve(*bytes);
  });
  QObject::connect(w, &SettingsWindow::remove_archive_toggled, this,
                   [this, w] { set_keep_archive(!w->remove_archive()); });
  QObject::connect(w, &SettingsWindow::reset_settings, this, [this] { reset_settings(); });
  QObject::connect(w, &SettingsWindow::context_menu_toggled, this,
                   [this, w] { start_context_menu_change(w->context_menu_enabled(), true); });
  QObject::connect(w, &SettingsWindow::show_settings_file, this, [this] { show_settings_file(); });
  QObject::connect(w, &SettingsWindow::verify_first_toggled, this, [this, w] { set_verify_first(w->verify_first()); });
}

// Only displays: it neither saves nor changes the reserve in use.
void SettingsApp::reserve_shown(const QString& text, bool valid) {
  if (!settings_ui_) return;
  settings_ui_->set_reserve_text(text);
  settings_ui_->set_reserve_valid(valid);
}

void SettingsApp::set_language(const std::string& code) {
  const settings::Settings before = main_.settings_;
  main_.settings_.language = code.empty() ? std::nullopt : std::optional<std::string>(code);
  save(before);
  // Must come before the windows are retranslated below, which look their texts up in the language
  // selected here.
  i18n::select_language(main_.settings_.language);
  for (QObject* style : styles()) report(ui_globals::apply_language(*style));
  main_.retranslate();
  if (settings_ui_) {
    settings_ui_->retranslate();
    fill_settings_window(main_.settings_);
    // The fill above wrote the saved reserve. The main window's text and validity replace it, so
    // an unfinished or invalid entry survives the change of language.
    settings_ui_->set_reserve_text(main_.ui_.reserve_text());
    settings_ui_->set_reserve_valid(main_.ui_.reserve_valid());
  }
  // The About window holds its texts as a written value, so it needs a new copy for the new
  // language.
  if (about_window_) report(ui_globals::write_member(about_window_->root(), "texts", plain_texts()));
}

void SettingsApp::set_appearance(settings::Appearance appearance) {
  const settings::Settings before = main_.settings_;
  main_.settings_.appearance = appearance;
  save(before);
  // Unlike a window's start, a change back to the desktop's appearance does set scheme 0.
  for (QObject* style : styles()) report(ui_globals::set_color_scheme(*style, ui_globals::color_scheme_of(appearance)));
  // Brings the window's row into line when the change did not start there, as in reset_settings.
  settings_to_window(main_.settings_);
}

void SettingsApp::set_keep_archive(bool keep) {
  const settings::Settings before = main_.settings_;
  main_.settings_.keep_archive = keep;
  save(before);
  main_.ui_.set_remove_archive(!keep);
  settings_to_window(main_.settings_);
  main_.update_plan();
}

void SettingsApp::set_verify_first(bool verify) {
  const settings::Settings before = main_.settings_;
  main_.settings_.verify_first = verify;
  save(before);
  main_.ui_.set_verify_before_extracting(verify);
  settings_to_window(main_.settings_);
}

// Row 1 is a fixed folder and any other row is next to the archive. With a folder already stored,
// row 1 takes effect at once without a dialog.
void SettingsApp::destination_chosen(int index) {
  // A folder dialog still open no longer changes anything.
  if (index != 1) main_.folder_choice_pending_ = false;
  if (index == 1 && !main_.settings_.destination_folder) {
    main_.choose_default_folder();  // the setting changes only once a folder is chosen
    return;
  }
  const settings::Settings before = main_.settings_;
  main_.settings_.destination =
      index == 1 ? settings::DestinationMode::folder : settings::DestinationMode::next_to_archive;
  save(before);
  settings_to_window(main_.settings_);
  main_.refresh_destination();
}

// A reference to the live settings, not a copy: a caller that needs the old values across a change
// must copy them first.
const settings::Settings& SettingsApp::main_settings() const { return main_.settings_; }

// The old settings are replaced as a whole, then the parts that hold their own copy of a value are
// brought into line one by one. A setting mirrored elsewhere needs its own step here.
void SettingsApp::reset_settings() {
  main_.folder_choice_pending_ = false;
  const settings::Settings before = main_.settings_;
  main_.settings_ = settings::Settings{};
  save(before);
  // Must come before set_language, which copies the reserve text and validity from the main window
  // into the settings window.
  main_.ui_.set_reserve_text(reserve_text_of(main_.settings_.keep_free));
  main_.ui_.set_reserve_valid(true);
  main_.ui_.set_verify_before_extracting(false);
  main_.ui_.set_remove_archive(true);
  main_.reserve_ = main_.settings_.keep_free;
  // The settings already hold the defaults by now; this call and the next are made to recolour and
  // retranslate the windows.
  set_appearance(settings::Appearance::system);
  set_language("");
  fill_settings_window(main_.settings_);
  main_.refresh_destination();
  main_.update_plan();
}

void SettingsApp::show_settings_file() {
  if (!main_.settings_path_ || !main_.settings_path_->has_parent_path()) return;
  // The folder is made off the UI thread; the launcher is the UI thread's.
  std::thread([app = QPointer<SettingsApp>(this), folder = main_.settings_path_->parent_path()] {
    std::error_code ec;
    // A folder that already exists is no error, so `ec` is set only when the folder could not be
    // provided.
    std::filesystem::create_directories(folder, ec);
    if (ec) return;  // nothing opens
    best_effort(ui_post::post([app, folder] {
      if (app) main_window::open_folder(folder, app->main_.launcher());
    }));  // no loop left: nothing to open it for
  }).detach();
}

// ---- the right-click menu

void SettingsApp::start_context_menu_change(bool on, bool from_settings) {
  main_.ui_.set_context_menu_installed(on);
  if (settings_ui_) {
    settings_ui_->set_context_menu_enabled(on);
    settings_ui_->set_context_menu_message(QString());
  }
  queue_->request(
      on, [app = QPointer<SettingsApp>(this), from_settings](bool asked, Result<std::vector<std::string>> outcome) {
        // Held by a shared pointer, so copying the posted function does not copy the outcome.
        auto carried = std::make_shared<Result<std::vector<std::string>>>(std::move(outcome));
        best_effort(ui_post::post([app, asked, from_settings, carried] {
          if (app) app->show_context_menu_result(asked, from_settings, *carried);
        }));  // no loop left: nobody to tell
      });
}

// Has three cases. Success without lines is a plain message. Success with lines keeps the new
// state but adds the lines and marks the message as an error. Failure sets the switches back to
// the opposite of what was asked, so a failed switch-on shows off again.
void SettingsApp::show_context_menu_result(bool on, bool from_settings,
                                           const Result<std::vector<std::string>>& outcome) {
  std::string text;
  bool error = false;
  if (outcome) {
    text = texts::lookup(on ? texts::Key::context_menu_entries_added : texts::Key::context_menu_entries_removed);
    for (const std::string& line : *outcome) text += " " + texts::as_sentence(line);
    error = !outcome->empty();
  } else {
    main_.ui_.set_context_menu_installed(!on);
    if (settings_ui_) settings_ui_->set_context_menu_enabled(!on);
    text = texts::as_sentence(display(outcome.error()));
    error = true;
  }
  // A request from the settings window is answered there. If that window was closed in the
  // meantime, the message goes to the main window as well, where it can be seen.
  if (from_settings && settings_ui_) {
    settings_ui_->set_context_menu_message(q(text));
    settings_ui_->set_context_menu_error(error);
    if (settings_window_ && settings_window_->shown()) return;
  }
  main_.show_message(text, "", error);
}

// ---- the About window and the web pages

void SettingsApp::show_about() {
  // Made without a C++ object for its properties, unlike the settings window, so its values are
  // written to the root by name.
  if (!about_window_) {
    auto made = main_.dialogs_.make_window("AboutWindow", nullptr);
    if (!made) return;  // nothing shows; the next time tries again
    about_window_ = std::move(*made);
    if (QObject* style = about_window_->style()) report(ui_globals::apply_style(*style, main_.settings_.appearance));
    QObject& root = about_window_->root();
    report(ui_globals::write_member(root, "version", QStringLiteral(KESTRUNE_VERSION)));
    report(ui_globals::write_member(root, "texts", plain_texts()));
    auto* project = new SignalRelay(&root, [this] { open_project_page(); });
    auto* close = new SignalRelay(&root, [this] {
      if (about_window_) about_window_->hide();
    });
    // These signals are declared in QML, so they are connected by their text. A name that does not
    // match is noticed only at run time, when the button does nothing.
    QObject::connect(&root, SIGNAL(open_project_page()), project, SLOT(fire()));
    QObject::connect(&root, SIGNAL(close()), close, SLOT(fire()));
  }
  about_window_->show();
}

void SettingsApp::open_project_page() {
  best_effort(main_.dialogs_.open_address(PROJECT_PAGE));
}  // a failure shows nothing

void SettingsApp::open_support_page() {
  // The language is read at each call, so the page follows a change made since the program
  // started.
  best_effort(main_.dialogs_.open_address(session::support_page(i18n::current_language(), "app")));
}  // a failure shows nothing

}  // namespace kestrune::gui::inline qt
