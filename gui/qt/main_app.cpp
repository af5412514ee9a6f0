/*
 * Joins the main window's signals to the work behind it: opening an archive, planning the space,
 * extracting, testing and restoring. Archives are read on worker threads whose results come back
 * through ui_post::post. An open goes from open_archive through read_archive and start_open_worker
 * to on_open_result and setup_entries, which fills the window and asks for a plan.
 * open_generation_ and plan_generation_ number these requests, and an answer with an old number is
 * dropped. Most runs pass through start_job_now, which makes the held session let go of the
 * archive before the runner's worker opens it.
 */
#include "gui/qt/main_app.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "core/base/text.hpp"
#include "core/session/extraction.hpp"
#include "core/session/queries.hpp"
#include "core/session/support.hpp"
#include "gui/model/display.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/pack_flow.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/model/work.hpp"

namespace kestrune::gui::inline qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A path that ends in a separator has an empty last part: "/data/a.zip" gives "a.zip", while
// "/data/" gives an empty string. Callers that must name such a path fall back to its whole text.
std::string file_name_text(const fs::path& p) {
  const fs::path name = p.filename();
  return name.empty() ? std::string() : text::to_text(name);
}

// Moves a value through the UI post, whose tasks must be copyable.
template <class T>
auto carried(T value) {
  // Copies of a task share this one value and the receiver moves it out, so a carried value can be
  // consumed once. A second run of the same task would find it moved from.
  return std::make_shared<T>(std::move(value));
}

}  // namespace

// The boxes are filled from the settings before connect_window() runs, so setting them here calls
// none of the handlers connected there. Callbacks that may outlive the window hold a QPointer and
// test it when they run, since the planner, the runner and the dialogs can answer after this
// object is gone.
MainApp::MainApp(MainWindow& ui, Dialogs& dialogs, settings::Settings chosen, std::optional<fs::path> settings_path)
    : ui_(ui), dialogs_(dialogs), settings_(std::move(chosen)), settings_path_(std::move(settings_path)) {
  // The request goes in by reference and travels back beside the result, so what the open leaves
  // in it, such as its volumes, reaches on_open_result.
  open_worker = [](OpenRequest& request, const std::shared_ptr<storage::ReadStats>& progress) {
    return work::open_archive_session(request, progress);
  };
  reserve_ = settings_.keep_free;
  // The planner's outcome is posted to the window's loop, and the QPointer is tested there, inside
  // the task. The generation goes along so that apply_plan can tell an outdated plan from the one
  // last asked for.
  planner_ = std::make_shared<PlanWorker>([app = QPointer<MainApp>(this)](PlanWorker::Outcome o) {
    best_effort(ui_post::post([app, o = std::move(o)] {
      if (app) app->apply_plan(o.generation, o.keep_reason, o.display);
    }));  // no loop left: no window to show it
  });
  runner_ = std::make_shared<Runner>([app = QPointer<MainApp>(this)](const ProgressState& p) {
    if (app) app->show_progress(p);
  });
  runner_->on_idle = [app = QPointer<MainApp>(this)] {
    if (!app) return;
    app->reopen_restored();
    if (app->request_attention) app->request_attention();
  };
  runner_->on_all_completed = [app = QPointer<MainApp>(this)] {
    if (app) app->open_folder_after_extracting();
  };
  // The General page's switch is read at each run's end, so a change applies at once.
  runner_->on_finished = [app = QPointer<MainApp>(this)](uint64_t saved) {
    return app && app->settings_.support_line && session::support_due(saved);
  };
  Runner::set_current(runner_);
  opening_timer_.setInterval(100);
  // A total of 0 means the size is not known yet, and leaving here also avoids dividing by it.
  // Nothing is shown for the first 500 ms, so a quick open does not flash a figure. 30 of 120
  // bytes give 0.25 and so 25; a fraction of 1 is not written, which makes 99 the highest figure
  // shown. While a password is asked for, the text belongs to the prompt.
  QObject::connect(&opening_timer_, &QTimer::timeout, this, [this] {
    if (!reading_ || ui_.password_prompt_open()) return;
    const uint64_t total = reading_->total.load();
    if (total == 0) return;
    const double fraction = std::min(1.0, static_cast<double>(reading_->bytes_read.load()) / total);
    if (fraction < 1.0 && std::chrono::steady_clock::now() - opening_started_ >= std::chrono::milliseconds(500))
      ui_.set_opening_progress(q(texts::reading_archive(static_cast<uint32_t>(fraction * 100))));
  });
  message_timer_.setSingleShot(true);
  QObject::connect(&message_timer_, &QTimer::timeout, this, [this] {
    ui_.set_message_text(QString());
    ui_.set_message_detail(QString());
  });
  ui_.set_entry_rows(nullptr);
  // The extract panel's boxes start from the settings.
  ui_.set_remove_archive(!settings_.keep_archive);
  ui_.set_verify_before_extracting(settings_.verify_first);
  connect_window();
  connect_questions();
}

// The planner is stopped before the members it reports on go away, and the password and replace
// handlers are cleared because they are registered outside this object and would otherwise stay
// behind it.
MainApp::~MainApp() {
  planner_->stop();
  // The registration is cleared only while it is still this object's runner: another one set in
  // the meantime must stay.
  if (Runner::current() == runner_) Runner::set_current(nullptr);
  // A question posted later finds no answerer, and its worker hears none.
  password::set_handler(nullptr);
  gui_replace::set_handler(nullptr);
}

// The slots below hold a plain pointer to the questions, so questions_ must stay set, and not be
// replaced, for as long as these connections stand.
void MainApp::connect_questions() {
  prompts_ = main_window_prompts(ui_);
  questions_ = std::make_shared<WindowQuestions>(prompts_);
  questions_->install();
  WindowQuestions* questions = questions_.get();
  QObject::connect(&ui_, &MainWindow::password_entered, this,
                   [questions](const QString& text) { questions->password_entered(text.toStdString()); });
  QObject::connect(&ui_, &MainWindow::password_cancelled, this, [questions] { questions->password_cancelled(); });
  QObject::connect(&ui_, &MainWindow::replace_answered, this,
                   [questions](int choice, bool every) { questions->replace_answered(choice, every); });
  QObject::connect(&ui_, &MainWindow::replace_cancelled, this, [questions] { questions->replace_cancelled(); });
  // Behind a prompt the lines say that the window waits for the person, and stop turning.
  const auto waiting_changed = [this] {
    if (runner_->progress()) runner_->refresh_view();
    if (ui_.view_state() != ViewState::Opening) return;
    // The opening timer skips its turns while the password prompt is open, so this text is not
    // overwritten by a percentage. When the prompt closes the text is emptied, and the timer's
    // next turn may fill it again.
    ui_.set_opening_progress(ui_.password_prompt_open() ? q(texts::lookup(texts::Key::waiting_for_answer)) : QString());
  };
  QObject::connect(&ui_, &MainWindow::password_prompt_open_changed, this, waiting_changed);
  QObject::connect(&ui_, &MainWindow::replace_prompt_open_changed, this, waiting_changed);
}

// The lines are worked out from the progress at each call, and an open question replaces what they
// say without changing the run's own state. refused or waiting states therefore need no undoing
// once the question is answered.
void MainApp::show_progress(const ProgressState& p) {
  StatusLines lines = work::status_lines(p);
  if (ui_.password_prompt_open() || ui_.replace_prompt_open()) lines = work::waiting_for_answer(std::move(lines));
  ui_.set_status_lines(status_record(lines));
  // Paused, failed or short of space still shows its run: opening another archive waits for Back.
  ui_.set_idle(lines.state == 0 || lines.state == STATE_FINISHED);
  // Progress without known figures leaves the plan already on the panel, instead of blanking it.
  if (p.plan_display.known) ui_.set_plan_display(p.plan_display);
}

// Opens the folder at most once for each start_job_now, which clears the flag.
// extract_archives_inside queues its runs without clearing it, so a folder opened after the outer
// archive is not opened again after the ones inside.
void MainApp::open_folder_after_extracting() {
  if (settings_.after_extracting != settings::AfterExtracting::open_folder || result_folder_opened_) return;
  result_folder_opened_ = true;
  open_result_folder();
}

void MainApp::open_result_folder() {
  const auto& p = runner_->progress();
  if (p && p->destination) open_folder_told(*p->destination);
}

// Two things can fail at different times: no folder exists to show, which is known at once, or the
// launcher reports later that it could not open it. Both end in the same message, with the reason
// on standard error.
void MainApp::open_folder_told(const fs::path& folder) {
  const std::optional<fs::path> shown = main_window::nearest_folder(folder);
  // Standard error alone is unseen from a desktop program.
  const auto refused = [](MainApp& app, const fs::path& path, const char* why) {
    std::fprintf(stderr, "kestrune-gui: could not open %s: %s\n", text::lossy_utf8(path.native()).c_str(), why);
    app.show_message(texts::lookup(texts::Key::folder_not_opened), "", true);
  };
  if (!shown) return refused(*this, folder, "neither it nor any folder above it exists");
  // A launcher that started is not yet one that opened: its status tells.
  dialogs_.launch_then(*shown, [app = QPointer<MainApp>(this), refused, path = *shown](bool opened) {
    if (!opened && app && !app->closing_->load()) refused(*app, path, "the desktop could not open it");
  });
}

uint64_t MainApp::plans_made() const { return planner_->made(); }

void MainApp::connect_window() {
  connect_pack_flow();
  QObject::connect(&ui_, &MainWindow::reserve_text_edited, this, &MainApp::reserve_text_edited);
  QObject::connect(&ui_, &MainWindow::extract, this, &MainApp::extract);
  QObject::connect(&ui_, &MainWindow::test_archive, this, &MainApp::test_archive);
  QObject::connect(&ui_, &MainWindow::quit, this, &MainApp::quit);
  QObject::connect(&ui_, &MainWindow::pause_run, this, [this] { runner_->request_pause(); });
  QObject::connect(&ui_, &MainWindow::resume_run, this, [this] {
    if (!runner_busy()) runner_->resume();
  });
  QObject::connect(&ui_, &MainWindow::extract_selected, this, &MainApp::extract_selected);
  QObject::connect(&ui_, &MainWindow::restore_archive, this, &MainApp::restore_archive);
  QObject::connect(&ui_, &MainWindow::start_run, this, &MainApp::extract_archives_inside);
  QObject::connect(&ui_, &MainWindow::progress_back, this, &MainApp::progress_back);
  QObject::connect(&ui_, &MainWindow::continue_past_damaged, this, [this] { runner_->continue_past_damaged(); });
  QObject::connect(&ui_, &MainWindow::choose_part_again, this, &MainApp::choose_part_again);
  QObject::connect(&ui_, &MainWindow::hide_support, this, [this] { runner_->hide_support(); });
  QObject::connect(&ui_, &MainWindow::open_result_folder, this, &MainApp::open_result_folder);
  QObject::connect(&ui_, &MainWindow::change_encoding, this, &MainApp::change_encoding);
  QObject::connect(&ui_, &MainWindow::remove_archive_toggled, this, [this] { update_plan(); });
  QObject::connect(&ui_, &MainWindow::filter_changed, this, [this](const QString& text) {
    // The field and the property are one value: the names read again are filtered by it too.
    ui_.set_filter_text(text);
    // Read before the rows are filtered. Clearing the filter turns the plan back from the
    // selection to the whole archive, so going from active to inactive needs a new plan just as
    // the opposite does, and afterwards the old state could not be told.
    const bool was_active = ui_.filter_active();
    update_selection_note(rows_.set_filter(text.toStdString()));
    ui_.set_filter_active(rows_.entries().filter_matches.has_value());
    if (has_entries_ && !runner_->progress() && (was_active || ui_.filter_active())) update_plan();
  });
  QObject::connect(&ui_, &MainWindow::select_row, this, [this](int row, int mode) {
    // A negative row stands for no row and becomes SIZE_MAX, an index no real row can have. A
    // plain cast of the negative number is avoided by the test.
    rows_.select(row < 0 ? SIZE_MAX : static_cast<size_t>(row), mode);
    update_selection_note(entries::selected(rows_.entries()).size());
    // Under a filter the plan is the selection's.
    if (has_entries_ && !runner_->progress() && ui_.filter_active()) update_plan();
  });
  // Answers whether the folder is open after the toggle, read back from the rows and not worked
  // out from the mode, so the view shows what really happened. Mode 1 expands, -1 collapses and
  // other values flip; a row without data answers false.
  ui_.on_set_folder_expanded = [this](int row, int mode) {
    const size_t at = row < 0 ? 0 : static_cast<size_t>(row);
    rows_.toggle(at, mode == 1    ? entries::ToggleMode::Expand
                     : mode == -1 ? entries::ToggleMode::Collapse
                                  : entries::ToggleMode::Flip);
    const std::optional<EntryRowData> d = entry_row_data(rows_.entries(), at);
    return d && d->expanded;
  };
  ui_.on_arrow_on_row = [this](int row, bool right) {
    if (!has_entries_ || row < 0) return row;
    // The key toward the children's indent opens a folder: Left in a right-to-left language.
    const bool inward = right != i18n::apply_language().right_to_left;
    // The answer is worked out on the rows as they stand before the toggle: it says both whether
    // this row opens or closes and which row has the focus afterwards. Asking after the toggle
    // would judge the key by the new state.
    const entries::ArrowKey key = entries::arrow_key(rows_.entries(), static_cast<size_t>(row), inward);
    if (key.toggle) rows_.toggle(static_cast<size_t>(row), *key.toggle);
    return static_cast<int>(key.focus);
  };
  QObject::connect(&ui_, &MainWindow::open_archive, this, [this] {
    if (runner_busy()) return;
    std::optional<fs::path> start;
    if (archive_path_ && archive_path_->has_parent_path()) start = archive_path_->parent_path();
    const std::vector<Dialogs::FileFilter> filters = {
        {texts::lookup(texts::Key::archives_filter),
         {"*.zip", "*.7z", "*.tar", "*.gz", "*.tgz", "*.bz2", "*.tbz2", "*.tbz", "*.xz", "*.txz", "*.zst", "*.tzst",
          "*.rar", "*.r00", "*.z01", "*.exe", "*.001"}},
        {texts::lookup(texts::Key::all_files_filter), {"*"}}};
    dialogs_.pick_file(texts::lookup(texts::Key::open_archive_title), filters, start, "",
                       [app = QPointer<MainApp>(this)](std::optional<fs::path> chosen) {
                         // open_archive asks opens_now() again, because a run or a pack may have
                         // begun while the dialog stood open; the test above covers only the
                         // moment of the click.
                         if (app && chosen) app->open_archive(*chosen);
                       });
  });
  // The same archive again, whose open asks for its password afresh.
  QObject::connect(&ui_, &MainWindow::ask_password_again, this, [this] {
    if (archive_path_ && ui_.view_state() == ViewState::Failed) open_archive(*archive_path_, requested_encoding_);
  });
  QObject::connect(&ui_, &MainWindow::browse_destination, this, [this] {
    std::optional<fs::path> start;
    if (destination_.has_parent_path()) start = destination_.parent_path();
    dialogs_.pick_folder(texts::lookup(texts::Key::select_destination_folder), start,
                         [app = QPointer<MainApp>(this)](std::optional<fs::path> folder) {
                           if (!app || !folder) return;
                           // From here the person's folder goes before the settings' default in
                           // setup_entries and refresh_destination, and the job becomes
                           // ExtractChosen. An open without an encoding clears the flag again in
                           // read_archive.
                           app->destination_chosen_ = true;
                           app->destination_ = *folder;
                           app->ui_.set_destination_path(q(text::to_text(*folder)));
                           app->update_plan();
                         });
  });
  connect_windows();
}

// ---- opening

std::optional<std::string> MainApp::password_for(const fs::path& archive) const {
  // A match here ends the search even when password_ is empty: the archive was then opened without
  // one. Otherwise the runner's password serves, but only if its last job was on this same
  // archive, so one archive's password is not tried on another.
  if (password_archive_ == archive) return password_;
  const std::optional<Job>& last = runner_->last_job();
  if (last && last->archive == archive) return runner_->current_password();
  return std::nullopt;
}

// The one test for whether the window may turn to another archive. It is asked again after each
// dialog that leads to an open, since its answer can change while the dialog is up.
bool MainApp::opens_now() const { return !runner_busy() && !pack_busy(pack_.step) && !ui_.preparing_copy(); }

// Empties the window of the archive shown before, then starts the read, whose result arrives later
// in on_open_result. When opens_now() says no, nothing at all is changed. An encoding, if given,
// is the one the names are to be read with.
void MainApp::open_archive(const fs::path& path, std::optional<archive::NameEncoding> encoding) {
  if (!opens_now()) return;
  leave_page();
  std::error_code ec;
  // A folder goes to the pack view before any of the resets below, so the archive's own state is
  // not touched by this function on that way.
  if (fs::is_directory(path, ec)) return show_pack_view(path);
  runner_->clear_queue();
  runner_->forget_run();
  opened_figures_.reset();
  ui_.set_idle(true);
  ui_.set_status_lines(StatusRecord{});
  ui_.set_plan_display(SpacePlanDisplay{});
  ui_.set_entry_rows(nullptr);
  ui_.set_selected_count(0);
  ui_.set_filter_active(false);
  has_entries_ = false;
  ui_.set_archive_name(q(file_name_text(path)));
  ui_.set_restore_interrupted(false);
  ui_.set_view_state(ViewState::Opening);
  ui_.set_opening_progress(QString());
  // Each open gets its own counters. A worker of an earlier open keeps its own shared copy and
  // goes on counting there, so it cannot move the percentage of this one.
  reading_ = std::make_shared<storage::ReadStats>();
  opening_started_ = std::chrono::steady_clock::now();
  opening_timer_.start();
  read_archive(path, encoding, false);
}

void MainApp::reopen_restored() {
  // Taken out before the tests, so the choice is used up whatever they say. After a restore that
  // failed it would otherwise stay and be opened at the end of some later, unrelated run.
  std::optional<PartChoice> chosen = std::exchange(reopen_after_restore_, std::nullopt);
  const std::optional<ProgressState>& p = runner_->progress();
  const std::optional<Job>& last = runner_->last_job();
  if (!p || !p->restore_outcome || p->lines.state != STATE_FINISHED || !last || runner_busy()) return;
  if (chosen) return open_with_parts(std::move(*chosen));
  // The result stays shown; the header and the list become the restored archive's, as Back shows them.
  std::error_code ec;
  if (fs::is_regular_file(last->archive, ec)) read_archive(last->archive, encoding_to_reopen(last->archive), true);
}

// The part of an open that works with or without a visible page change. With behind_result the
// finished run stays on screen while the restored archive is read, and a failure is then not
// shown.
void MainApp::read_archive(const fs::path& path, std::optional<archive::NameEncoding> encoding, bool behind_result) {
  rereading_names_ = false;
  show_part_in_doubt(std::nullopt);
  // Moving both numbers on outdates what is still under way: an open or a reread of the names is
  // dropped by its generation test, and a plan for the old archive by apply_plan.
  ++open_generation_;
  ++plan_generation_;
  reading_behind_result_ = behind_result;
  // Without these counters the opening timer has nothing to show, and start_open_worker makes a
  // private set for the worker.
  if (behind_result) reading_.reset();

  OpenRequest request{path, {}, password_for(path), encoding};
  // Picked parts belong to one archive, so they go along only when the same path is read again.
  // open_with_parts relies on this and sets archive_path_ and parts_ first. A different archive
  // starts with an empty filter as well.
  if (archive_path_ && *archive_path_ == path) {
    request.volumes = std::move(parts_);
  } else {
    ui_.set_filter_text(QString());
  }
  // After the move above the vector's content is unspecified, so it is emptied outright.
  // on_open_result puts the parts back from the request.
  parts_.clear();
  archive_path_ = path;
  previews_.retire_all(open_entry::PreviewCopies::Clock::now());
  // An empty holder stands here while the archive is read, so a plan asked for meanwhile cannot
  // use the session of the archive before.
  worker_shared_ = std::make_shared<HeldSession>();
  // A reopening with a set encoding keeps the folder the person chose; an open without one starts
  // from the default folder again.
  if (!encoding) destination_chosen_ = false;
  requested_encoding_ = encoding;
  shown_encoding_.reset();
  ui_.set_encoding_index(-1);
  start_open_worker(std::move(request), open_generation_);
}

void MainApp::leave_page() {
  ++page_;
  // A question still asked belongs to the page this one replaces: its prompt
  // must not stay over the new page, nor its worker wait for it.
  if (questions_->password_pending()) questions_->password_cancelled();
  if (questions_->replace_pending()) questions_->replace_cancelled();
  ui_.set_pack_confirm_open(false);
}

// Runs the open on a detached thread, which touches neither the window nor the members: the opener
// is copied into it, and the QPointer is only tested back on the window's loop. The generation is
// handed in, not read here, so that a retry with another part still counts as the same open.
void MainApp::start_open_worker(OpenRequest request, uint64_t generation) {
  auto progress = reading_ ? reading_ : std::make_shared<storage::ReadStats>();
  std::thread([app = QPointer<MainApp>(this), body = open_worker, request = std::move(request), progress,
               generation]() mutable {
    // The request must stay whole until the open returns, since the body works on it by reference;
    // it is moved into the task only in the next statement.
    auto result = carried(body(request, progress));
    best_effort(ui_post::post([app, generation, request = carried(std::move(request)), result] {
      if (app) app->on_open_result(generation, std::move(*request), std::move(*result));
    }));  // no loop left: the result has nobody to show it
  }).detach();
}

// Sorts an open's outcome: an archive goes on to setup_entries, a missing or moved part is asked
// for in a dialog, and another failure is shown, with an offer to pick a part again where one is
// in doubt.
void MainApp::on_open_result(uint64_t generation, OpenRequest request, Result<OpenedArchive> result) {
  if (generation != open_generation_) return;
  show_part_in_doubt(std::nullopt);
  // read_archive moved the parts into the request, and here they come back. After a visible
  // failure they are left out of parts_: the request carries them on to the part dialog, or the
  // choice in doubt keeps them.
  if (result || reading_behind_result_) parts_ = request.volumes;
  if (result) {
    setup_entries(generation, std::move(result));
    return;
  }
  // Behind a result, a restored archive that cannot be read leaves the page as it is; Back tells why.
  if (reading_behind_result_) return;
  const Error& e = result.error();
  const fs::path first = session::first_volume_path_of(request.path);
  const auto kind = session::format_from_extension(first);
  const bool rar = kind == archive::Kind::Rar;
  std::optional<fs::path> expected;
  // Filled only for a PartNotFound, which is not asked about for rar. If the person then cancels,
  // take_chosen_part uses it to tell why the part was needed, instead of calling it still missing.
  std::optional<Error> kept;
  if (auto* m = find<storage::MissingVolume>(e)) expected = m->expected;
  else if (auto* v = find<storage::MovedVolume>(e)) expected = v->expected;
  else if (auto* p = rar ? nullptr : find<storage::PartNotFound>(e)) {
    expected = p->next;
    kept = e;
  }
  if (!expected) {
    // The file picked for a part may be another file under its name.
    if (auto part = work::part_in_doubt(request.path, request.volumes, e, work::FailedAt::opening))
      show_part_in_doubt(PartChoice{request.path, request.volumes, *part});
    setup_entries(generation, std::move(result));
    return;
  }
  // Stopped before the dialog opens, or its next turn could write a percentage over the line that
  // asks for the part.
  opening_timer_.stop();
  ask_for_part(generation, std::move(request), *expected, std::move(kept));
}

// Asks for one part and hands the answer to take_chosen_part, which comes back here after a wrong
// file. The two alternate until the right name is picked, the person cancels or another open takes
// over. The dialog starts where the last picked part lies, or else where the part was expected.
void MainApp::ask_for_part(uint64_t generation, OpenRequest request, const fs::path& expected,
                           std::optional<Error> kept) {
  const std::string name = file_name_text(expected);
  ui_.set_opening_progress(q(texts::select_part(name)));
  std::optional<fs::path> start =
      request.volumes.empty() ? expected.parent_path() : request.volumes.back().parent_path();
  dialogs_.pick_file(texts::select_part(name), {}, start, name,
                     [app = QPointer<MainApp>(this), generation, request = carried(std::move(request)), expected,
                      kept = carried(std::move(kept))](std::optional<fs::path> chosen) {
                       if (app) app->take_chosen_part(generation, std::move(*request), expected, *kept, chosen);
                     });
}

void MainApp::take_chosen_part(uint64_t generation, OpenRequest request, const fs::path& expected,
                               std::optional<Error> kept, std::optional<fs::path> chosen) {
  // The dialog can outlast the open it belongs to; once another archive is being read, its answer
  // means nothing.
  if (generation != open_generation_) return;
  const std::string expected_name = file_name_text(expected);
  const auto same_name = [&](const fs::path& p) {
    return p.filename() == expected.filename() || session::same_name_folded(p, expected_name);
  };
  std::error_code ec;
  if (chosen && fs::is_regular_file(*chosen, ec) && same_name(*chosen)) {
    // An earlier file under this part's name is dropped first, so that the list does not hold the
    // part twice. With /old/a.002 and /old/a.003 listed and /new/a.002 picked, it becomes
    // /old/a.003, /new/a.002.
    std::erase_if(request.volumes, same_name);
    request.volumes.push_back(*chosen);
    ui_.set_opening_progress(QString());
    // The timer was stopped when the part was asked for. This read gets counters of its own in
    // start_open_worker and shows no percentage.
    reading_.reset();
    start_open_worker(std::move(request), generation);
    return;
  }
  if (chosen) {
    // Another file than the part: said over the dialog, which asks for the part again.
    const std::string chosen_name = chosen->filename().empty() ? text::to_text(*chosen) : file_name_text(*chosen);
    show_message(texts::not_that_part_again(chosen_name, expected_name), "", true);
    ask_for_part(generation, std::move(request), expected, std::move(kept));
    return;
  }
  ui_.set_opening_progress(QString());
  // Reached after a cancel only, since both kinds of picked file have returned above. With a kept
  // error the page says that the part is needed, with the error's cause if it has one.
  if (!chosen && kept) {
    ui_.set_open_error(q(texts::part_needed(expected_name)));
    ui_.set_open_error_detail(q(kept->cause() ? work::error_sentence(*kept->cause()) : std::string()));
  } else {
    ui_.set_open_error(q(texts::part_still_missing(expected_name)));
    ui_.set_open_error_detail(QString());
  }
  ui_.set_password_offered(false);
  ui_.set_view_state(ViewState::Failed);
}

void MainApp::show_part_in_doubt(std::optional<PartChoice> choice) {
  ui_.set_picked_part(choice ? q(text::to_text(choice->part)) : QString());
  ui_.set_picked_part_name(choice ? q(file_name_text(choice->part)) : QString());
  // Moved last, because the two calls above still read it. choose_part_again takes the choice from
  // here when an open failed; an empty one withdraws the offer.
  part_in_doubt_ = std::move(choice);
}

void MainApp::choose_part_again() {
  if (!opens_now()) return;
  std::optional<PartChoice> choice;
  const std::optional<ProgressState>& p = runner_->progress();
  if (p) {
    // A run's stop: the part its failure doubts, while a restore can put the archive back.
    const std::optional<Job>& last = runner_->last_job();
    if (last && p->picked_part && p->lines.state == STATE_FAILED && !p->unrecorded_run)
      choice = PartChoice{last->archive, last->volumes, *p->picked_part};
  } else if (ui_.view_state() == ViewState::Failed) {
    // Copied and not moved, so that after a cancelled dialog the same part can be asked for once
    // more.
    choice = part_in_doubt_;
  }
  if (choice) ask_part_again(std::move(*choice));
}

void MainApp::ask_part_again(PartChoice choice) {
  const std::string name = file_name_text(choice.part);
  // The file in doubt leaves the list before the dialog opens, and take_part_again adds the one
  // picked. From b.002 and b.003 with b.002 in doubt, b.003 remains. After a wrong pick this runs
  // again on the shortened list and finds nothing more to remove.
  std::erase_if(choice.volumes, [&](const fs::path& v) { return v.filename() == choice.part.filename(); });
  // Where the set's other parts are, not the folder of the file in doubt.
  const fs::path start = choice.volumes.empty() ? session::first_volume_path_of(choice.archive).parent_path()
                                                : choice.volumes.back().parent_path();
  dialogs_.pick_file(
      texts::select_part(name), {}, start, name,
      [app = QPointer<MainApp>(this), choice = carried(std::move(choice))](std::optional<fs::path> chosen) {
        if (app) app->take_part_again(std::move(*choice), chosen);
      });
}

void MainApp::take_part_again(PartChoice choice, std::optional<fs::path> chosen) {
  // Cancelled, or the window went on to something else meanwhile: the page stays as it is.
  if (!chosen || !opens_now() || archive_path_ != choice.archive) return;
  const std::string part_name = file_name_text(choice.part);
  std::error_code ec;
  if (!fs::is_regular_file(*chosen, ec) ||
      (chosen->filename() != choice.part.filename() && !session::same_name_folded(*chosen, part_name))) {
    const std::string chosen_name = chosen->filename().empty() ? text::to_text(*chosen) : file_name_text(*chosen);
    show_message(texts::not_that_part_again(chosen_name, part_name), "", true);
    ask_part_again(std::move(choice));
    return;
  }
  choice.volumes.push_back(*chosen);
  // A run's progress files hold the part picked before: the archive is put back as it was first.
  if (auto resolved = session::resolve_archive_path(choice.archive);
      runner_->progress() && resolved && session::extraction::stopped_run(resolved->paths).in_progress) {
    restore_archive();
    // Set after the call, because start_job_now clears it. If no restore began, the runner is not
    // busy and no choice is left waiting; otherwise reopen_restored picks it up when the restore
    // has finished.
    if (runner_busy()) reopen_after_restore_ = std::move(choice);
    return;
  }
  open_with_parts(std::move(choice));
}

void MainApp::open_with_parts(PartChoice choice) {
  // Tested here although open_archive tests it too: otherwise the path and parts below would be
  // replaced for an open that is then turned down.
  if (!opens_now()) return;
  // Worked out before archive_path_ changes. encoding_to_reopen compares the two paths, and after
  // the assignment another archive's encoding would pass for this one's.
  const std::optional<archive::NameEncoding> encoding = encoding_to_reopen(choice.archive);
  // The open takes the parts picked for the archive shown.
  archive_path_ = choice.archive;
  parts_ = std::move(choice.volumes);
  open_archive(choice.archive, encoding);
}

// Shows the outcome of an open or of a reread of the names; both come through here, so what
// depends on the entries is set in one place. A failure leaves by the first branch with the page
// set to Failed.
void MainApp::setup_entries(uint64_t generation, Result<OpenedArchive> result) {
  if (generation != open_generation_) return;
  opening_timer_.stop();
  ui_.set_opening_progress(QString());
  if (!result) {
    const Error& e = result.error();
    // Its way on is the window's buttons, in the window's words.
    const bool interrupted = find<session::RestoreInterrupted>(e) != nullptr;
    const std::array<std::string, 2> buttons = {texts::lookup(texts::Key::restore_archive),
                                                texts::lookup(texts::Key::resume_extraction)};
    ui_.set_open_error(
        q(interrupted ? texts::lookup(texts::Key::restore_interrupted, buttons) : work::error_sentence(e)));
    ui_.set_restore_interrupted(interrupted);
    ui_.set_open_error_detail(QString());
    ui_.set_password_offered(find<PasswordNeeded>(e) || find<WrongPassword>(e));
    std::optional<archive::NameEncoding> shown = requested_encoding_;
    // When the names were refused for an encoding that can be recognised, the list shows that one,
    // since it is what the person has to change. Otherwise it shows what was asked for, or nothing
    // with -1.
    if (auto* refused = find<NameRefused>(e); refused && refused->value)
      if (auto named = session::encoding_from_name(*refused->value)) shown = named;
    ui_.set_encoding_index(shown ? static_cast<int>(*shown) : -1);
    ui_.set_encoding_locked(false);
    ui_.set_view_state(ViewState::Failed);
    return;
  }
  OpenedArchive& o = *result;
  ui_.set_archive_name(q(o.display_name));
  Figures f;
  f.remaining = o.remaining;
  f.total_size = o.total_size;
  // Only finishing is left: the kind from the name, nothing remaining.
  if (o.state == ArchiveState::AllExtracted && archive_path_) {
    f.kind = session::format_from_extension(*archive_path_);
    f.remaining = 0;
  }
  if (o.session) {
    f.kind = o.kind;
    f.entries = o.entry_count;
    f.length = o.archive_length;
  }
  // The figures are kept apart from their text, so that set_archive_summary can write the line
  // again without reading the archive.
  opened_figures_ = f;
  set_archive_summary();
  rows_.reset(std::move(o.entries));
  // A filter still in the field is put on the new entries at once, before the window gets the
  // rows. This matters when the same archive is read again; for a different one read_archive has
  // emptied the field.
  const size_t selected = rows_.set_filter(ui_.filter_text().toStdString());
  ui_.set_filter_active(rows_.entries().filter_matches.has_value());
  ui_.set_entry_rows(&rows_);
  has_entries_ = true;
  ui_.set_archive_state(o.state);
  ui_.set_opened_from_parts(o.state == ArchiveState::New && !parts_.empty());
  ui_.set_archive_kept(o.keeps_archive);
  ui_.set_nothing_extracted(o.nothing_extracted);
  ui_.set_others_run(o.state == ArchiveState::PartlyExtracted && o.others_run);
  ui_.set_finished_past_damage(o.finished_past_damage);
  update_selection_note(selected);
  shown_encoding_ = o.name_encoding;
  // Two encodings are kept: the one the open reported, which the window shows, and the one it was
  // asked for. on_names_reread goes back to the second when a later choice fails.
  opened_encoding_ = requested_encoding_;
  ui_.set_encoding_index(o.name_encoding ? static_cast<int>(*o.name_encoding) : -1);
  ui_.set_encoding_locked(o.state != ArchiveState::New);
  journal_selected_only_ = o.has_selection;
  const bool single = f.kind && session::is_single_compressed(*f.kind);
  single_compressed_file_ = single;
  fs::path destination;
  // The order decides: an extraction already begun goes on in its own folder, then comes a folder
  // the person chose, and the default from the settings is last.
  if (o.state != ArchiveState::New) destination = o.destination;
  else if (destination_chosen_) destination = destination_;
  else destination = settings::default_destination(settings_, o.destination, single);
  ui_.set_destination_path(q(text::to_text(destination)));
  ui_.set_view_state(ViewState::Archive);
  archive_name_ = o.display_name;
  password_ = o.password;
  password_archive_ = archive_path_;
  partially_extracted_ = o.state;
  journal_keeps_archive_ = o.keeps_archive;
  natural_destination_ = o.destination;
  destination_ = destination;
  // A new holder and not the old one refilled: a plan still using the earlier holder keeps it
  // alive and cannot meet the new archive's session halfway.
  worker_shared_ = std::make_shared<HeldSession>();
  worker_shared_->session = std::move(o.session);
  // Comes last, because the plan reads the destination, the state, the filter and the session set
  // above.
  update_plan();
}

void MainApp::set_archive_summary() {
  if (!opened_figures_) return;
  const Figures& f = *opened_figures_;
  std::vector<std::string> parts;
  if (f.kind) parts.push_back(texts::archive_kind(session::kind_name(*f.kind)));
  const std::string entries = texts::entries_count(texts::group_thousands(f.entries), texts::capped_count(f.entries));
  // Asks whether a figure is there, not whether it is above zero: with everything extracted it is
  // set to 0, and the line still speaks of what remains.
  if (f.remaining) {
    parts.push_back(texts::size_in_remaining(size_text(*f.remaining), entries));
  } else {
    parts.push_back(size_text(f.length));
    parts.push_back(entries);
  }
  parts.push_back(texts::uncompressed_size(size_text(f.total_size)));
  ui_.set_archive_summary(q(texts::summary_line(parts)));
}

// The window's counter gets the capped number that fits its 32-bit integer, while the note spells
// out the full count with its thousands grouped.
void MainApp::update_selection_note(size_t count) {
  const int32_t capped = texts::capped_count(count);
  ui_.set_selected_count(capped);
  // No row marked under the filter: the note says the shown rows are what an extraction takes.
  const std::string thousands = texts::group_thousands(count);
  ui_.set_selection_note(q(entries::takes_shown_rows(rows_.entries()) ? texts::items_shown(thousands, capped)
                                                                      : texts::items_selected(thousands, capped)));
}

void MainApp::change_encoding(int index) {
  // The index is the NameEncoding value itself, from 0 to 7. The -1 this class sends for no known
  // encoding is ignored when it comes back, which keeps the cast below in range.
  if (index < 0 || index > 7 || !archive_path_) return;
  const auto chosen = static_cast<archive::NameEncoding>(index);
  if (ui_.view_state() == ViewState::Failed) {
    open_archive(*archive_path_, chosen);
    return;
  }
  const auto index_of = [](const std::optional<archive::NameEncoding>& e) { return e ? static_cast<int>(*e) : -1; };
  // Names keep the encoding an extraction began with; a run or a copy on the way keeps them too.
  if (partially_extracted_ != ArchiveState::New || runner_->progress() || ui_.view_state() != ViewState::Archive ||
      ui_.preparing_copy()) {
    // The person's click has already moved the list, so a choice that is not taken has to be put
    // back to the encoding in use.
    ui_.set_encoding_index(index_of(shown_encoding_));
    return;
  }
  if (rereading_names_) {
    ui_.set_encoding_index(index_of(requested_encoding_));
    return;
  }
  // Compared with the encoding last asked for, or, if none was, with the one the open reported;
  // picking the same again would read the archive for nothing.
  if (chosen == (requested_encoding_ ? requested_encoding_ : shown_encoding_)) return;
  requested_encoding_ = chosen;
  // Until on_names_reread clears it, extract, extract_selected and test_archive do nothing and
  // update_plan shows no figures, because the rows still carry the old names.
  rereading_names_ = true;
  previews_.retire_all(open_entry::PreviewCopies::Clock::now());
  ++open_generation_;
  ++plan_generation_;
  ui_.set_plan_display(SpacePlanDisplay{});
  std::thread([app = QPointer<MainApp>(this), path = *archive_path_, password = password_for(*archive_path_), chosen,
               generation = open_generation_]() mutable {
    auto result = carried(
        work::open_and_list(path, password, chosen, std::make_shared<storage::ReadStats>(), password::ask_and_wait));
    best_effort(ui_post::post([app, generation, result] {
      if (app) app->on_names_reread(generation, std::move(*result));
    }));  // no loop left: the names have nobody to show them
  }).detach();
}

void MainApp::on_names_reread(uint64_t generation, Result<OpenedArchive> result) {
  // An outdated answer returns before the flag is touched: read_archive has already cleared it for
  // the newer open.
  if (generation != open_generation_) return;
  rereading_names_ = false;
  if (!result) {
    // The old rows are still on show and still valid, so the failed choice is undone and the page
    // stays usable. The plan blanked by change_encoding is then asked for again.
    requested_encoding_ = opened_encoding_;
    ui_.set_encoding_index(shown_encoding_ ? static_cast<int>(*shown_encoding_) : -1);
    const std::string sentence = work::error_sentence(result.error());
    if (find<NameRefused>(result.error())) show_message(texts::lookup(texts::Key::names_not_readable), sentence, true);
    else show_message(sentence, "", true);
    update_plan();
    return;
  }
  setup_entries(generation, std::move(result));
}

// ---- the plan and the reserve

bool MainApp::keep_archive() const {
  // The order matters: an extraction already begun follows what its journal says, then comes a
  // case where the window must keep the archive, and only then the person's box.
  if (partially_extracted_ != ArchiveState::New) return journal_keeps_archive_;
  if (ui_.must_keep_archive()) return true;
  return !ui_.remove_archive();
}

namespace {
// A plan with nothing to extract: the panel says why in place of figures.
SpacePlanDisplay nothing_to_plan(texts::Key why) {
  SpacePlanDisplay none;
  none.reason_text = texts::lookup(why);
  none.nothing_left = true;
  none.fits = true;
  none.known = true;
  return none;
}
}  // namespace

void MainApp::update_plan() {
  if (partially_extracted_ == ArchiveState::AllExtracted) {
    ui_.set_plan_display(nothing_to_plan(texts::Key::no_entries_remaining));
    return;
  }
  // Outdates a plan still being worked out, also on the ways below that ask for no new one, so it
  // cannot arrive later and cover what they show.
  ++plan_generation_;
  if (rereading_names_) {
    ui_.set_plan_display(SpacePlanDisplay{});
    return;
  }
  // Under a filter Extract takes the selection alone, with the archive kept: that is what is planned.
  if (partially_extracted_ == ArchiveState::New && ui_.filter_active()) {
    std::vector<std::string> paths = entries::selected_paths(rows_.entries());
    if (paths.empty()) {
      ui_.set_plan_display(nothing_to_plan(texts::Key::no_entries_match));
      return;
    }
    // The two flags stand for keeping the archive and for a partly extracted one, as in the
    // request below. For a selection they are fixed to true and false, whatever the box says.
    planner_->request({destination_, worker_shared_, reserve_, plan_generation_, true, false, std::move(paths)});
    return;
  }
  planner_->request({destination_, worker_shared_, reserve_, plan_generation_, keep_archive(),
                     partially_extracted_ == ArchiveState::PartlyExtracted});
}

void MainApp::apply_plan(uint64_t generation, const std::optional<std::string>& keep_reason, SpacePlanDisplay display) {
  if (generation != plan_generation_) return;
  if (keep_reason) {
    display.reason_text = texts::pair(texts::turn_off_remove(texts::first_upper(*keep_reason)),
                                      texts::lookup(texts::Key::remove_switch_here));
    // Extract would only fail the same way until the box is cleared.
    display.refused = true;
  }
  ui_.set_plan_display(display);
}

// Text that is no amount only marks the field. The last good reserve stays in force, so a
// half-typed number neither changes the plan nor reaches the settings.
void MainApp::reserve_text_edited(const QString& typed) {
  const std::optional<uint64_t> bytes = texts::comma_to_point(typed.toStdString());
  ui_.set_reserve_valid(bytes.has_value());
  if (bytes) set_reserve(*bytes);
}

void MainApp::set_reserve(uint64_t bytes) {
  reserve_ = bytes;
  // The copy is taken before the change, because save_settings hands the background save both the
  // old and the new settings.
  const settings::Settings before = settings_;
  settings_.keep_free = bytes;
  save_settings(before);
  update_plan();
  reserve_changed_for_pack();
}

void MainApp::save_settings(const settings::Settings& before) {
  // Without a settings path a change still applies in this window but is not written.
  if (settings_path_) settings::save_in_background(settings_, before, *settings_path_);
}

void MainApp::choose_default_folder() {
  // Set before the test for an open dialog, so a second wish while the dialog stands is marked and
  // served by that dialog's answer.
  folder_choice_pending_ = true;
  if (folder_dialog_open_) return;  // the open one delivers the choice
  std::optional<fs::path> start;
  if (settings_.destination_folder && !settings_.destination_folder->empty()) start = settings_.destination_folder;
  folder_dialog_open_ = true;
  dialogs_.pick_folder(default_folder_title(), start, [app = QPointer<MainApp>(this)](std::optional<fs::path> folder) {
    if (app) app->default_folder_chosen(std::move(folder));
  });
}

void MainApp::default_folder_chosen(std::optional<fs::path> folder) {
  const bool pending = std::exchange(folder_choice_pending_, false);
  folder_dialog_open_ = false;
  if (pending && folder) {
    const settings::Settings before = settings_;
    settings_.destination = settings::DestinationMode::folder;
    settings_.destination_folder = *folder;
    save_settings(before);
    refresh_destination();
  }
  // A cancelled "Always in a folder" shows "Next to the archive" again.
  settings_window_follows();
}

// A changed default moves only a destination that came from the default: not one the person chose,
// nor that of an extraction begun, nor one on a page that shows a run.
void MainApp::refresh_destination() {
  if (partially_extracted_ != ArchiveState::New || destination_chosen_ || runner_->progress() ||
      ui_.view_state() != ViewState::Archive)
    return;
  destination_ = settings::default_destination(settings_, natural_destination_, single_compressed_file_);
  ui_.set_destination_path(q(text::to_text(destination_)));
  update_plan();
}

// ---- runs

void MainApp::start_job_now(ProgressState progress, Job job) {
  reopen_after_restore_.reset();
  runner_->clear_queue();
  result_folder_opened_ = false;
  previews_.retire_all(open_entry::PreviewCopies::Clock::now());
  // The job's worker opens the archive itself; the held session lets go of it first.
  auto previous = std::exchange(worker_shared_, std::make_shared<HeldSession>());
  // The runner may call this again for queued jobs. The first call hands the old session over and
  // resets it, so later calls find it empty and start the worker directly.
  runner_->start_worker = [previous](Job j, std::string name, WorkerLinks links) mutable {
    std::thread([previous = std::move(previous), j = std::move(j), name = std::move(name),
                 links = std::move(links)]() mutable {
      if (previous) {
        // The lock waits for whoever is using the session at the moment. It is closed in place, so
        // the archive is let go even if others still hold the HeldSession.
        std::lock_guard hold(previous->lock);
        previous->session.reset();
      }
      work::job_worker(std::move(j), std::move(name), std::move(links));
    }).detach();
    previous.reset();
  };
  runner_->start_job(std::move(progress), std::move(job));
}

// A run started now would race the entry's copy for the archive.
bool MainApp::refuse_while_copying() {
  if (!ui_.preparing_copy()) return false;
  show_message(texts::lookup(texts::Key::preparing_copy), "", false);
  return true;
}

bool MainApp::notice_of_interrupted_restore() const {
  return ui_.view_state() == ViewState::Failed && ui_.restore_interrupted() && archive_path_;
}

// The failed open read no entries, so there is no list or summary to show beside the run; the view
// only leaves the Failed page so that the run can be seen.
void MainApp::show_run_from_notice() {
  has_entries_ = false;
  ui_.set_entry_rows(nullptr);
  ui_.set_archive_summary(QString());
  ui_.set_view_state(ViewState::Archive);
}

// A fresh job carries a destination, and its kind tells whether the person chose that folder. One
// that continues names neither folder nor encoding, since those were settled when the extraction
// began.
Job MainApp::extraction_job(bool fresh, bool keep) const {
  Job job = Job::extract(*archive_path_, fresh ? std::optional<fs::path>(destination_) : std::nullopt);
  job.kind = !fresh                ? Job::Kind::ExtractNoFolder
             : destination_chosen_ ? Job::Kind::ExtractChosen
                                   : Job::Kind::ExtractDerived;
  job.volumes = parts_;
  job.password = password_for(*archive_path_);
  job.reserve = reserve_;
  job.verify_first = ui_.verify_before_extracting();
  job.keep_archive = keep;
  job.existing = static_cast<ExistingFiles>(settings_.existing_files);
  job.name_encoding = fresh ? requested_encoding_ : std::nullopt;
  return job;
}

void MainApp::extract() {
  // An extraction undoes the interrupted restore first, as it does on the command line.
  if (!runner_busy() && notice_of_interrupted_restore()) {
    const std::string name = file_name_text(*archive_path_);
    start_job_now(work::new_extract_progress(name, std::nullopt, false), extraction_job(false, false));
    show_run_from_notice();
    return;
  }
  // A second start would reset the running job's shared state and lose a pause asked for.
  if (runner_busy() || rereading_names_ || !archive_path_ || !has_entries_) return;
  if (refuse_while_copying()) return;
  const bool fresh = partially_extracted_ == ArchiveState::New;
  // Another user's run: only its starter can resume it.
  if (!fresh && ui_.others_run()) return;
  // A default folder on a drive that is gone: the files are not to land in a new folder in its place.
  if (fresh && !destination_chosen_ && settings_.destination == settings::DestinationMode::folder &&
      settings_.destination_folder) {
    std::error_code ec;
    if (!fs::is_directory(*settings_.destination_folder, ec)) {
      show_message(texts::default_folder_unavailable(text::to_text(*settings_.destination_folder)), "", true);
      // Only the default is chosen here. The extraction is not started by the answer, so the
      // person presses Extract again with the new folder in view.
      choose_default_folder();
      return;
    }
  }
  const bool keep = keep_archive();
  Job job = extraction_job(fresh, keep);
  ProgressState progress = work::new_extract_progress(archive_name_, destination_, keep);
  // A run that took a selection is shown as one that keeps the archive, even where the keep value
  // above says otherwise.
  if (partially_extracted_ == ArchiveState::PartlyExtracted && journal_selected_only_) {
    progress.keep_archive = true;
    progress.selection_only = true;
  }
  start_job_now(std::move(progress), std::move(job));
}

void MainApp::test_archive() {
  if (runner_busy() || rereading_names_ || !archive_path_ || ui_.preparing_copy()) return;
  Job job = parts_.empty() ? Job::test(*archive_path_, password_for(*archive_path_))
                           : Job::test_volumes(*archive_path_, parts_, password_for(*archive_path_));
  // The condition as a whole picks the value: the chosen encoding goes along for an archive not
  // yet extracted from or one with picked parts. A begun extraction without picked parts gets
  // none.
  job.name_encoding = partially_extracted_ == ArchiveState::New || !parts_.empty() ? requested_encoding_ : std::nullopt;
  start_job_now(work::new_test_progress(archive_name_), std::move(job));
}

void MainApp::extract_selected() {
  if (runner_busy() || partially_extracted_ != ArchiveState::New || !has_entries_ || !archive_path_ || rereading_names_)
    return;
  std::vector<std::string> paths = entries::selected_paths(rows_.entries());
  if (paths.empty()) return;
  std::optional<fs::path> start;
  if (destination_.has_parent_path()) start = destination_.parent_path();
  dialogs_.pick_folder(texts::lookup(texts::Key::select_destination_folder), start,
                       [app = QPointer<MainApp>(this), archive = *archive_path_, paths = std::move(paths),
                        requested = requested_encoding_, shown = shown_encoding_](std::optional<fs::path> folder) {
                         // Only while the same archive is shown with the same names, and nothing runs.
                         if (!app || !folder || app->runner_busy() || app->partially_extracted_ != ArchiveState::New)
                           return;
                         if (app->archive_path_ != archive || app->shown_encoding_ != shown || app->rereading_names_)
                           return;
                         if (app->refuse_while_copying()) return;
                         Job job = Job::extract(archive, *folder);
                         job.volumes = app->parts_;
                         job.password = app->password_for(archive);
                         job.selection = paths;
                         job.reserve = app->reserve_;
                         job.verify_first = app->ui_.verify_before_extracting();
                         job.existing = static_cast<ExistingFiles>(app->settings_.existing_files);
                         // The entries left out of the selection are still only in the archive, so
                         // it stays regardless of the remove box.
                         job.keep_archive = true;
                         job.name_encoding = requested;
                         ProgressState progress = work::new_extract_progress(app->archive_name_, *folder, true);
                         progress.keep_archive = true;
                         progress.selection_only = true;
                         app->start_job_now(std::move(progress), std::move(job));
                       });
}

void MainApp::restore_archive() {
  if (runner_busy()) return;
  const bool from_notice = notice_of_interrupted_restore();
  // Another user's run: only its starter can restore the archive.
  if (!from_notice && !runner_->progress() && ui_.others_run()) return;
  const std::optional<Job>& last = runner_->last_job();
  // The last job's archive goes first, since the page on show is that run's; the path of the
  // opened archive serves when there was no job.
  const std::optional<fs::path> archive = last ? std::optional<fs::path>(last->archive) : archive_path_;
  if (!archive) return;
  const std::string name = runner_->progress() ? runner_->progress()->archive_name
                           : from_notice       ? file_name_text(*archive)
                                               : archive_name_;
  start_job_now(work::new_restore_progress(name), Job::restore(*archive, runner_->current_password()));
  if (from_notice) show_run_from_notice();
}

void MainApp::extract_archives_inside() {
  // This refers to the runner's own progress, which new runs replace. All that is needed from it
  // is therefore copied into the jobs before enqueue_jobs is called.
  const std::optional<ProgressState>& shown = runner_->progress();
  if (!shown || runner_busy()) return;
  const bool keep = shown->keep_archive;
  const std::optional<Job>& last = runner_->last_job();
  // The archives inside follow the reserve of the run that brought them out, even if the field was
  // edited since; after a job that was no extraction the current value is used.
  const uint64_t reserve = last && last->is_extract() ? last->reserve : reserve_;
  const bool verify = ui_.verify_before_extracting();
  std::vector<QueuedJob> jobs;
  for (const fs::path& p : shown->nested_archives) {
    if (!session::classify_input(p)) continue;
    const fs::path destination = session::folder_name_for(p);
    Job job = Job::extract(p, destination);
    job.kind = Job::Kind::ExtractDerived;
    job.password = password_;
    job.reserve = reserve;
    job.written_files = shown->run_files;
    job.verify_first = verify;
    job.keep_archive = keep;
    jobs.emplace_back(work::new_extract_progress(file_name_text(p), destination, keep), std::move(job));
  }
  if (jobs.empty()) return;
  // These runs do not pass through start_job_now, so the page lets go of its held session here.
  worker_shared_ = std::make_shared<HeldSession>();
  runner_->enqueue_jobs(std::move(jobs));
}

void MainApp::progress_back() {
  runner_->clear_queue();
  const std::optional<ProgressState>& shown = runner_->progress();
  // A test changes nothing in the archive, so the list on the page still holds and only the run's
  // lines go and the plan is made anew. After other runs the archive is opened again.
  if (shown && shown->test && !runner_busy()) {
    runner_->forget_run();
    ui_.set_idle(true);
    ui_.set_status_lines(StatusRecord{});
    update_plan();
    return;
  }
  const std::optional<Job>& last = runner_->last_job();
  const std::optional<fs::path> archive = last ? std::optional<fs::path>(last->archive) : archive_path_;
  if (!archive) return;
  open_archive(*archive, encoding_to_reopen(*archive));
}

std::optional<archive::NameEncoding> MainApp::encoding_to_reopen(const fs::path& archive) const {
  // Names chosen by the person stay, unless a journal holds those its run began with.
  bool journal = false;
  // A path that cannot be resolved counts as having no journal; the test for a regular file below
  // then still has to pass.
  if (auto resolved = session::resolve_archive_path(archive))
    journal = session::extraction::stopped_run(resolved->paths).in_progress;
  std::error_code ec;
  if (opened_encoding_ && archive_path_ == archive && !journal && fs::is_regular_file(archive, ec))
    return opened_encoding_;
  return std::nullopt;
}

void MainApp::show_message(const std::string& text, const std::string& detail, bool alert) {
  ui_.set_message_text(q(text));
  ui_.set_message_detail(q(detail));
  ui_.set_message_alert(alert);
  // Starting a running timer begins its time anew, so a message that replaces another is shown for
  // its full time.
  message_timer_.start(message_shown_for);
}

// Returns true while the window has to stay up for a run or pack that is still stopping, and false
// once the loop has been told to quit.
bool MainApp::close_requested() {
  // A worker waiting on the replace question can pause only once answered: closing cancels it.
  if (ui_.replace_prompt_open()) Q_EMIT ui_.replace_cancelled();
  const uint8_t state = runner_->progress() ? runner_->progress()->lines.state : 0;
  if (state == STATE_RUNNING || state == STATE_PAUSING || state == STATE_WAITING_SPACE) {
    // Stops after the batch in progress; the loop ends once it is paused, unless more is queued.
    runner_->quit_when_stopped = true;
    runner_->request_pause();
    return true;
  }
  // The pack stops after its batch and its result ends the loop.
  if (pack_flow::quit_during_pack(pack_)) return true;
  // A worker waiting for a password gets none.
  if (ui_.password_prompt_open()) Q_EMIT ui_.password_cancelled();
  closing_now();
  QCoreApplication::quit();
  return false;
}

void MainApp::quit() { best_effort(close_requested()); }  // Quit has no window to keep shown

}  // namespace kestrune::gui::inline qt
