// The main window's pack flow: the pack view's handlers, each passing its
// event to the pack flow's logic and setting the window from what it gives.
// Readings and results come back through ui_post to a MainApp that may be
// gone by then, so the workers hold it only weakly.
#include <QCoreApplication>
#include <QPointer>

#include "core/base/text.hpp"
#include "gui/model/texts.hpp"
#include "gui/qt/main_app.hpp"

namespace kestrune::gui::inline qt {

void MainApp::connect_pack_flow() {
  pack_timer_.setInterval(100);
  QObject::connect(&pack_timer_, &QTimer::timeout, this, &MainApp::refresh_pack_view);
  QObject::connect(&ui_, &MainWindow::pack_folder, this, &MainApp::choose_folder_to_pack);
  QObject::connect(&ui_, &MainWindow::choose_pack_destination, this, &MainApp::choose_pack_output);
  QObject::connect(&ui_, &MainWindow::remove_files_toggled, this, &MainApp::refresh_pack_view);
  QObject::connect(&ui_, &MainWindow::pack, this, &MainApp::pack);
  QObject::connect(&ui_, &MainWindow::confirm_pack_and_remove, this, &MainApp::confirm_pack_and_remove);
  QObject::connect(&ui_, &MainWindow::cancel_pack_confirm, this, [this] { ui_.set_pack_confirm_open(false); });
  QObject::connect(&ui_, &MainWindow::pack_pause, this, &MainApp::pack_pause);
  QObject::connect(&ui_, &MainWindow::continue_packing, this, [this] { start_pack(PackMode::Continue); });
  QObject::connect(&ui_, &MainWindow::put_files_back, this, &MainApp::put_files_back);
  QObject::connect(&ui_, &MainWindow::pack_back, this, &MainApp::pack_back);
  QObject::connect(&ui_, &MainWindow::open_folder, this, [this] {
    if (auto folder = pack_flow::folder_to_open(pack_)) open_folder_told(*folder);
  });
}

pack_flow::DeliverReading MainApp::pack_reading_taker() {
  return [app = QPointer<MainApp>(this)](PackReading reading, uint64_t generation) {
    if (app) app->on_pack_state(std::move(reading), generation);
  };
}

pack_flow::DeliverResult MainApp::pack_result_taker() {
  return [app = QPointer<MainApp>(this)](PackResult result) {
    if (app) app->on_pack_result(std::move(result));
  };
}

void MainApp::show_pack_view(const fs::path& folder) {
  // A folder dialog answered while a pack runs would take the pack's stop flag from Pause and Quit.
  if (ui_.preparing_copy() || pack_busy(pack_.step)) return;
  leave_page();
  runner_->clear_queue();
  runner_->forget_run();
  ui_.set_idle(true);
  ui_.set_status_lines(StatusRecord{});
  // An open or a reading of names still on its way is for the page this replaces.
  ++open_generation_;
  ++plan_generation_;
  opening_timer_.stop();
  ui_.set_pack_remove_files(false);
  ui_.set_view_state(ViewState::Pack);
  pack_.reserve = reserve_;
  pack_flow::open_folder(pack_, folder, pack_reading_taker());
  refresh_pack_view();
}

void MainApp::choose_folder_to_pack() {
  if (runner_busy() || pack_busy(pack_.step)) return;
  dialogs_.pick_folder(texts::lookup(texts::Key::select_folder_to_pack), std::nullopt,
                       [app = QPointer<MainApp>(this)](std::optional<fs::path> folder) {
                         if (app && folder) app->show_pack_view(*folder);
                       });
}

void MainApp::choose_pack_output() {
  if (!pack_.info) return;
  const fs::path& archive = pack_.info->archive;
  const std::string proposed = archive.has_filename() ? text::to_text(archive.filename()) : std::string();
  std::optional<fs::path> start;
  if (archive.has_parent_path()) start = archive.parent_path();
  dialogs_.save_file(texts::lookup(texts::Key::save_archive_as), {{texts::lookup(texts::Key::zip_filter), {"*.zip"}}},
                     start, proposed, [app = QPointer<MainApp>(this)](std::optional<fs::path> chosen) {
                       if (app && chosen) app->take_pack_output(*chosen);
                     });
}

void MainApp::take_pack_output(const fs::path& answer) {
  if (pack_.step != PackStep::Ready) return;
  if (auto taken = pack_flow::taken_output(answer)) {
    // The view keeps the name it had; the dialog asks again over the reason.
    show_message(texts::pack_name_taken(text::to_text(*taken)), "", true);
    choose_pack_output();
    return;
  }
  pack_.reserve = reserve_;
  if (pack_flow::choose_output(pack_, answer, pack_reading_taker())) refresh_pack_view();
}

void MainApp::read_pack_state() {
  pack_.reserve = reserve_;
  pack_flow::read_state(pack_, pack_reading_taker());
  refresh_pack_view();
}

void MainApp::reserve_changed_for_pack() {
  if (ui_.view_state() != ViewState::Pack) return;
  if (pack_flow::reserve_changed(pack_, reserve_, pack_reading_taker())) refresh_pack_view();
}

void MainApp::on_pack_state(PackReading reading, uint64_t generation) {
  if (pack_flow::take_reading(pack_, std::move(reading), generation)) refresh_pack_view();
}

void MainApp::pack() {
  switch (pack_flow::pack_button(pack_, ui_.pack_remove_files())) {
    case pack_flow::PackButton::Nothing:
      return;
    case pack_flow::PackButton::AskConfirmation:
      pack_confirm_page_ = page_;
      ui_.set_pack_confirm_open(true);
      return;
    case pack_flow::PackButton::StartKeeping:
      start_pack(PackMode::Keep);
      return;
  }
}

void MainApp::confirm_pack_and_remove(const QString& typed) {
  // A wrong name leaves the prompt open for another try.
  if (!pack_flow::confirms_name(pack_, typed.toStdString())) return;
  // Only while the pack view it was asked on is shown: never for a page built since.
  if (!ui_.pack_confirm_open() || ui_.view_state() != ViewState::Pack || pack_confirm_page_ != page_) return;
  ui_.set_pack_confirm_open(false);
  start_pack(PackMode::Remove);
}

void MainApp::start_pack(PackMode mode) {
  pack_.reserve = reserve_;
  if (!pack_flow::start_pack(pack_, mode, runner_busy(), pack_result_taker())) return;
  refresh_pack_view();
  pack_timer_.start();
}

void MainApp::put_files_back() {
  pack_.reserve = reserve_;
  // No timer: putting back reports no bytes.
  if (pack_flow::put_files_back(pack_, runner_busy(), pack_result_taker())) refresh_pack_view();
}

void MainApp::on_pack_result(PackResult result) {
  pack_timer_.stop();
  const pack_flow::AfterResult after = pack_flow::take_result(pack_, std::move(result));
  if (after.error_message) show_message(*after.error_message, "", true);
  if (after.read_again) {
    ui_.set_pack_remove_files(false);
    read_pack_state();
  }
  if (after.refresh) refresh_pack_view();
  if (after.quit) QCoreApplication::quit();
}

void MainApp::pack_pause() {
  if (pack_flow::pause(pack_)) refresh_pack_view();
}

void MainApp::pack_back() {
  switch (pack_flow::back(pack_)) {
    case pack_flow::BackAction::Nothing:
      return;
    case pack_flow::BackAction::ReadAgain:
      read_pack_state();
      return;
    case pack_flow::BackAction::Leave:
      ui_.set_pack_display(PackDisplay{});
      ui_.set_view_state(ViewState::Start);
      return;
  }
}

void MainApp::refresh_pack_view() {
  const std::optional<PackDisplay> shown = pack_flow::display(pack_);
  if (!shown) return;
  if (pack_.step > PackStep::Ready) ui_.set_pack_remove_files(pack_.removes_files);
  ui_.set_idle(!pack_busy(pack_.step));
  ui_.set_pack_display(*shown);
}

}  // namespace kestrune::gui::inline qt
