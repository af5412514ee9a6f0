// MainApp's side of the settings and About windows, the web pages, the
// previews of entries and the quitting that waits for the menu files.
#include <QDesktopServices>
#include <QUrl>

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/base/text.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/process/registration.hpp"
#include "gui/process/temp_folders.hpp"
#include "gui/qt/main_app.hpp"
#include "gui/qt/settings_app.hpp"

namespace kestrune::gui::inline qt {

bool Dialogs::open_address(const std::string& address) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

Result<std::unique_ptr<ControlledWindow>> Dialogs::make_window(const char* type, QObject*) {
  return fail(Error(std::string("no window system to make ") + type));
}

// The returned function may outlast this MainApp: it holds a QPointer, so once the object is gone
// a launch fails with the same error as a desktop that refused. Call it on the UI thread, since
// testing a QPointer does not stop another thread from deleting the object.
open_entry::Launcher MainApp::launcher() {
  return [app = QPointer<MainApp>(this)](const fs::path& p) -> Result<void> {
    if (!app || !app->dialogs_.launch(p)) return fail("the desktop could not open {}", p);
    return {};
  };
}

// Must run before closing_now, which uses windows_ unchecked; default_folder_title and
// settings_window_follows accept a null one. The handlers capture the bare pointer w, which works
// because w is also the context object of those connections: Qt drops them when w is destroyed, so
// no handler keeps SettingsApp alive or calls it afterwards.
void MainApp::connect_windows() {
  windows_ = std::make_shared<SettingsApp>(*this);
  SettingsApp* w = windows_.get();
  QObject::connect(&ui_, &MainWindow::open_settings, w, [w] { w->open_settings(); });
  QObject::connect(&ui_, &MainWindow::show_about, w, [w] { w->show_about(); });
  QObject::connect(&ui_, &MainWindow::open_support_page, w, [w] { w->open_support_page(); });
  QObject::connect(&ui_, &MainWindow::check_for_updates, this, [this] {
    settings::check_for_updates([this](const std::string& address) {
      const bool opened = dialogs_.open_address(address);
      if (!opened) show_message(texts::lookup(texts::Key::page_not_opened), "", true);
      return opened;
    });
  });
  QObject::connect(&ui_, &MainWindow::context_menu_toggled, w,
                   [this, w] { w->start_context_menu_change(ui_.context_menu_installed(), false); });
  QObject::connect(&ui_, &MainWindow::remove_archive_toggled, w,
                   [this, w] { w->set_keep_archive(!ui_.remove_archive()); });
  QObject::connect(&ui_, &MainWindow::verify_toggled, w,
                   [this, w] { w->set_verify_first(ui_.verify_before_extracting()); });
  // After MainApp's own handler took the reserve.
  // Only a reserve that was taken: text the main window refused stays its own.
  QObject::connect(&ui_, &MainWindow::reserve_text_edited, w, [this, w](const QString& typed) {
    if (ui_.reserve_valid()) w->reserve_shown(typed, true);
  });
  QObject::connect(&ui_, &MainWindow::open_entry, this, &MainApp::open_entry);
}

// The flag goes up before the wait, so a preview worker that finishes while the menu changes are
// awaited already sees it and posts nothing.
void MainApp::closing_now() {
  closing_->store(true);
  // A removal cut short would leave half the menu files, and the next start would install them again.
  windows_->finish_menu_changes();
}

std::string MainApp::default_folder_title() const {
  const bool settings_shown = windows_ && windows_->settings_ui();
  return texts::lookup(settings_shown ? texts::Key::select_default_destination_folder
                                      : texts::Key::select_destination_folder);
}

void MainApp::settings_window_follows() {
  if (windows_) windows_->settings_to_window_now();
}

// The window's own texts come first. The label and the summary are set from C++, so no binding
// renews them and they have to be set again in the new language.
void MainApp::retranslate() {
  ui_.retranslate();
  ui_.set_context_menu_label(QString::fromStdString(texts::lookup(texts::Key::context_menu_label)));
  set_archive_summary();
  if (runner_->progress()) {
    runner_->refresh_view();
  } else if (ui_.view_state() == ViewState::Archive) {
    update_plan();
  }
}

// The static flag makes this once per process, whatever the number of MainApp objects, and the
// detached thread keeps the caller from waiting for the disk.
void MainApp::sweep_temp_folders() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { temp_folders::remove_stale_temp_folders(); }).detach(); });
}

// ---- previews

void MainApp::open_entry(int row) {
  if (ui_.view_state() != ViewState::Archive) return;
  if (partially_extracted_ != ArchiveState::New || !archive_path_ || row < 0) return;
  const bool run_shown = runner_->progress() && runner_->progress()->lines.state != 0;
  if (run_shown || ui_.opened_from_parts() || rereading_names_ || ui_.preparing_copy() || runner_busy()) return;
  const std::optional<EntryRowData> d = entry_row_data(rows_.entries(), static_cast<size_t>(row));
  if (!d || d->is_folder || d->is_link || !open_entry::can_open(d->name, d->path)) return;

  // What the worker needs is gathered here on the UI thread, since the detached thread must not
  // read MainApp's members. The exception is closing, the one flag shared with closing_now.
  open_entry::PreviewInput in;
  in.archive = *archive_path_;
  in.password = password_for(*archive_path_);
  in.reserve = reserve_;
  in.name_encoding = shown_encoding_;
  in.entry = d->path;
  in.kept = previews_.kept_for(d->path);
  in.closing = closing_;
  in.ask_password = password::ask_and_wait;
  // The copy is opened on the UI thread, where the launcher lives.
  in.launch = [](const fs::path&) -> Result<void> { return {}; };
  in.temp_folder = preview_folder;
  // Set before the thread starts: the preparing_copy check above then turns away a second request
  // until on_entry_opened clears it.
  ui_.set_preparing_copy(true);
  // The worker only carries app along; it is tested in the posted function, on the UI thread. The
  // result sits in a shared_ptr, so copying the posted function does not copy the result.
  std::thread([app = QPointer<MainApp>(this), in = std::move(in)] {
    auto result = std::make_shared<Result<open_entry::CopyPtr>>(open_entry::open_preview(in));
    if (in.closing->load()) return;  // quitting: nothing is opened
    best_effort(ui_post::post([app, entry = in.entry, result] {
      if (app) app->on_entry_opened(entry, std::move(*result));
    }));  // no loop left: the copy goes with the result
  }).detach();
}

void MainApp::on_entry_opened(std::string entry, Result<open_entry::CopyPtr> result) {
  if (closing_->load()) return;
  // Cleared ahead of the outcome, so success, failure and a dismissed question alike allow the
  // next preview.
  ui_.set_preparing_copy(false);
  if (!result) {
    const Error& e = result.error();
    if (find<WrongPassword>(e) || find<PasswordNeeded>(e)) return;  // the question was dismissed
    std::fprintf(stderr, "could not open an archive entry: %s\n", display(e).c_str());
    show_message(texts::lookup(texts::Key::copy_not_opened), "", true);
    return;
  }
  // The path is taken before the next line moves the result away. previews_ receives the copy
  // before the desktop is asked to open it, so the copy does not end with this function while
  // another program still reads it.
  const fs::path copy = (*result)->copy();
  previews_.opened(std::move(entry), std::move(*result), open_entry::PreviewCopies::Clock::now());
  dialogs_.launch_then(copy, [app = QPointer<MainApp>(this), copy](bool opened) {
    if (opened || !app || app->closing_->load()) return;
    std::fprintf(stderr, "could not open an archive entry: the desktop could not open %s\n",
                 text::lossy_utf8(copy.native()).c_str());
    app->show_message(texts::lookup(texts::Key::copy_not_opened), "", true);
  });
}

}  // namespace kestrune::gui::inline qt
