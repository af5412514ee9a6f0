// The main window's controller: opens archives on a worker, shows their
// entries, keeps the space plan current on one plan worker, edits the
// reserve, and starts and steers runs on the window's Runner. Everything runs
// on the UI thread but the workers; the dialogs and the launcher sit behind
// one small interface so that tests can answer them.
//
// `MainApp` works over a `MainWindow`, its `Runner` and one `Dialogs` (file and
// folder dialogs that answer through a callback, and the launcher; tests script
// it).
//
// Opens run `open_worker` (replaceable) on a detached thread; every result
// carries the open counter it started with and an older one is dropped. A
// missing part (`MissingVolume`, `MovedVolume`, or `PartNotFound` outside RAR)
// asks "Select part {}" and reopens with the part added. The plan runs on one
// `PlanWorker` thread per window (`gui/model/plan_worker.*`): a waiting request
// is replaced by a newer one, and a result whose plan counter is old is
// dropped; it plans from the `HeldSession` the open left, under its mutex.
// Built names: `missing_part_text` is `open_error`, `open_error` is
// `open_error_detail`, `extraction_keeps_archive` is `archive_kept`, `run_idle`
// is `idle`, `message_is_error` is `message_alert`; `idle` is true only with no
// run shown or a finished one, so a paused or failed run keeps File ▸ Open…
// until Back, and a run's own plan replaces `plan_display`. The window's
// prompts are a `QuestionPrompts` over its properties (`main_window_prompts`);
// `MainApp` installs its `WindowQuestions` as the UI thread's answerer and
// connects the four answers, so opening, Extract, the entry preview and the
// names read again all ask through it. The filter field and `filter_text` are
// one value (the field binds it, an edit writes it), so names read again in
// another encoding stay filtered. The extract panel's boxes start from
// `keep_archive` and `verify_first`; under a filter the removal box does not
// apply and the plan is the selection's (`session::plan_selection`, the
// archive kept). The Runner's hooks: `on_idle` calls
// `request_attention` (the program's `QWindow::alert` while the window is not
// active), `on_all_completed` opens the destination once per job started when
// `after_extracting` asks for it, `on_finished` reads `support_line` at each
// call, then `session::support_due`. Extract and Test do nothing while the
// Runner is busy; a job's worker first lets the held session go, then opens the
// archive itself. The start-up check of the menus
// (`registration::read_menu_state`, `start_menu_check`) sets the start page's
// box unless the user toggled it meanwhile. Quit and the window's close request
// (an event filter on the window) pause a job that is running, pausing or
// waiting for space and leave ending the loop to the Runner (which stays when
// jobs of the batch are still queued); otherwise the loop ends at once. Extract
// with the default folder of the settings missing (or not a folder) shows
// `default_folder_unavailable` and opens the one default-folder dialog
// (`choose_default_folder`; its answer becomes the default and
// `refresh_destination` shows it) instead of starting. `on_arrow_on_row`
// answers the list's Left and Right through `entries::arrow_key`, the keys
// swapped when the language is right-to-left (`i18n::apply_language`). The pack
// view's handlers are `MainApp` members in `gui/qt/main_app_pack.cpp` (hooked
// up by `connect_pack_flow`), each handing its event to the `pack_flow::`
// function for it and setting the window from the answer; readings and results
// reach the controller through a `QPointer`, so one that outlives it is
// dropped. `reserve` is copied into the flow before each reading and start; a
// 100 ms timer refreshes the record while a pack runs. A folder given to
// `open_archive` (argument, drop) shows the pack view; it and `show_pack_view`
// first close every prompt of the page they replace (`leave_page`), and the
// pack confirmation's answer acts only while the pack view it was asked on is
// shown. Quit during a pack sets
// the stop flag and the pack's result ends the loop. The save dialog is
// `Dialogs::save_file`. `bench/open_list_bench.cpp`
// (`build/bench/open_list_bench`, by hand) times the open worker on a zip of
// 10^6 entries beside `unzip -Z1`, and the filter over its tree.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/session/session.hpp"
#include "gui/model/display.hpp"
#include "gui/model/open_worker.hpp"
#include "gui/model/pack_flow.hpp"
#include "gui/model/plan_worker.hpp"
#include "gui/model/preview.hpp"
#include "gui/model/runner.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/entry_rows.hpp"
#include "gui/qt/main_window.hpp"

namespace kestrune::gui::inline qt {

namespace fs = std::filesystem;

class ControlledWindow;
class SettingsApp;

// The dialogs of the main window and the desktop's launcher. Each dialog
// answers later, through its callback, on the UI thread (none: cancelled).
class Dialogs {
 public:
  using Answer = std::function<void(std::optional<fs::path>)>;
  struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
  };
  virtual ~Dialogs() = default;
  virtual void pick_file(const std::string& title, const std::vector<FileFilter>& filters,
                         const std::optional<fs::path>& start, const std::string& proposed_name, Answer answer) = 0;
  virtual void pick_folder(const std::string& title, const std::optional<fs::path>& start, Answer answer) = 0;
  // Asks where to save a new file; the answer need not exist yet.
  virtual void save_file(const std::string& title, const std::vector<FileFilter>& filters,
                         const std::optional<fs::path>& start, const std::string& proposed_name, Answer answer) = 0;
  // Opens a file or folder in its default application; false when it could not.
  virtual bool launch(const fs::path& path) = 0;
  // Opens it and tells `done`, on the UI thread, whether the launcher
  // succeeded; one that started and then failed counts as failed.
  virtual void launch_then(const fs::path& path, std::function<void(bool)> done) { done(launch(path)); }
  // Opens a web page in the default browser; false when it could not.
  virtual bool open_address(const std::string& address);
  // Kestrune.Ui's window `type` over its interface `ui` (null: the window is
  // its own interface), not shown; an error where no window can be made.
  virtual Result<std::unique_ptr<ControlledWindow>> make_window(const char* type, QObject* ui);
  // The main window's style global; null: none.
  virtual QObject* main_style() { return nullptr; }
};

class MainApp : public QObject {
 public:
  // The window outlives the controller; `settings_path` none: nothing is saved.
  MainApp(MainWindow& ui, Dialogs& dialogs, settings::Settings settings, std::optional<fs::path> settings_path);
  ~MainApp() override;

  void open_archive(const fs::path& path, std::optional<archive::NameEncoding> encoding = std::nullopt);
  // Whether open_archive would act now: no run, pack or copy under way.
  bool opens_now() const;
  void reserve_text_edited(const QString& text);
  void set_reserve(uint64_t bytes);
  void update_plan();
  // A plan worker's result; one older than the newest request is dropped.
  void apply_plan(uint64_t generation, const std::optional<std::string>& keep_reason, SpacePlanDisplay display);
  bool keep_archive() const;
  void extract();
  void test_archive();
  void extract_selected();
  void restore_archive();
  // Extracts the archives the last extraction found inside its output.
  void extract_archives_inside();
  void progress_back();
  // The encoding menu: reads the names again in the chosen encoding (index 0-7).
  void change_encoding(int index);
  void quit();
  // The window's close request; true keeps the window shown (a run pauses first).
  bool close_requested();
  void show_message(const std::string& text, const std::string& detail, bool alert);
  // "Open folder" of the progress view: the current run's destination, or the nearest folder above it.
  void open_result_folder();
  // Opens the folder, or the nearest one above it, and says in the window when nothing opened it.
  void open_folder_told(const fs::path& folder);

  // Asks the desktop to draw the user's attention to the window; set by the
  // window's builder (none: nothing is asked).
  std::function<void()> request_attention;

  Runner& runner() { return *runner_; }
  const settings::Settings& settings() const { return settings_; }
  uint64_t reserve() const { return reserve_; }
  EntryRows& entry_rows() { return rows_; }
  // How many plans were computed, and the session they plan from; tests
  // hold its lock to keep the plan thread busy.
  uint64_t plans_made() const;
  const std::shared_ptr<HeldSession>& held_session() const { return worker_shared_; }
  // How long a message stays on the message line.
  std::chrono::milliseconds message_shown_for{6000};
  // The worker body of an open; tests slow it down.
  std::function<Result<OpenedArchive>(OpenRequest&, const std::shared_ptr<storage::ReadStats>&)> open_worker;

  // A new archive page or pack view: every prompt of the page before it
  // closes (a question's worker gets no answer) and a confirmation asked
  // there no longer acts.
  void leave_page();
  // Reads the archive for the page: behind a result, the result stays shown and a failure changes nothing.
  void read_archive(const fs::path& path, std::optional<archive::NameEncoding> encoding, bool behind_result);
  // After a restore, its result over the restored archive's header and list.
  void reopen_restored();
  std::optional<archive::NameEncoding> encoding_to_reopen(const fs::path& archive) const;

  // ---- the pack flow (main_app_pack.cpp)
  // The pack view for a folder, its state read on a worker.
  void show_pack_view(const fs::path& folder);
  void choose_folder_to_pack();
  void choose_pack_output();
  void read_pack_state();
  // The reserve changed: a pack view shown before a pack reads its state again.
  void reserve_changed_for_pack();
  // The pack button, the typed name of the removal prompt, and the starts.
  void pack();
  void confirm_pack_and_remove(const QString& typed);
  void start_pack(PackMode mode);
  void put_files_back();
  void pack_pause();
  void pack_back();
  void refresh_pack_view();
  // The flow's fields; tests set a state of their own.
  PackFlow& pack_fields() { return pack_; }
  bool pack_timer_active() const { return pack_timer_.isActive(); }

 private:
  void connect_pack_flow();
  void take_pack_output(const fs::path& answer);
  pack_flow::DeliverReading pack_reading_taker();
  pack_flow::DeliverResult pack_result_taker();
  void on_pack_state(PackReading reading, uint64_t generation);
  void on_pack_result(PackResult result);
  PackFlow pack_;
  QTimer pack_timer_;
  // ---- end of the pack flow

 private:
  void connect_window();
  void start_open_worker(OpenRequest request, uint64_t generation);
  void on_open_result(uint64_t generation, OpenRequest request, Result<OpenedArchive> result);
  // The file dialog for the part the open needs; its answer goes to take_chosen_part.
  void ask_for_part(uint64_t generation, OpenRequest request, const fs::path& expected, std::optional<Error> kept);
  void take_chosen_part(uint64_t generation, OpenRequest request, const fs::path& expected, std::optional<Error> kept,
                        std::optional<fs::path> chosen);
  void setup_entries(uint64_t generation, Result<OpenedArchive> result);
  // A part picked from another folder that a failure may come of, chosen again: the part's dialog, then the
  // archive opened with the new choice (put back as it was first where a run's progress is saved).
  struct PartChoice {
    fs::path archive;
    std::vector<fs::path> volumes;  // as picked, the part in doubt among them
    fs::path part;
  };
  void show_part_in_doubt(std::optional<PartChoice> choice);
  void choose_part_again();
  void ask_part_again(PartChoice choice);
  void take_part_again(PartChoice choice, std::optional<fs::path> chosen);
  void open_with_parts(PartChoice choice);
  void on_names_reread(uint64_t generation, Result<OpenedArchive> result);
  void set_archive_summary();
  void update_selection_note(size_t count);
  void start_job_now(ProgressState progress, Job job);
  // The Runner's view updater and its hooks at the end of a job.
  void show_progress(const ProgressState& progress);
  void open_folder_after_extracting();
  // The prompts of the worker questions, answered through the window's callbacks.
  void connect_questions();
  // The folder dialog for the default destination folder; one at a time.
  void choose_default_folder();
  void default_folder_chosen(std::optional<fs::path> folder);
  // The shown archive's destination after the settings changed, unless it was chosen or recorded.
  void refresh_destination();
  void save_settings(const settings::Settings& before);
  bool runner_busy() const { return runner_->is_busy(); }
  // The password this window opened or ran the archive with; none for any other archive.
  std::optional<std::string> password_for(const fs::path& archive) const;
  // True, with the message shown, while an entry's temporary copy is prepared.
  bool refuse_while_copying();
  // The failure notice of an interrupted restore is shown, which offers to restore and to resume.
  bool notice_of_interrupted_restore() const;
  // A run started from that notice: shown on the archive page, whose list stays empty until the archive is read again.
  void show_run_from_notice();
  // An extraction of the shown archive: a fresh one to the chosen destination, or the journal's resumed.
  Job extraction_job(bool fresh, bool keep) const;

  MainWindow& ui_;
  Dialogs& dialogs_;
  settings::Settings settings_;
  std::optional<fs::path> settings_path_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<PlanWorker> planner_;
  std::shared_ptr<QuestionPrompts> prompts_;
  std::shared_ptr<WindowQuestions> questions_;
  // The after-extracting action opened the current run's folder; cleared when a job starts.
  bool result_folder_opened_ = false;
  EntryRows rows_;
  QTimer opening_timer_;
  QTimer message_timer_;

  std::optional<fs::path> archive_path_;
  std::vector<fs::path> parts_;
  // The part the failure notice doubts; the archive to open once a restore of its run ends.
  std::optional<PartChoice> part_in_doubt_;
  std::optional<PartChoice> reopen_after_restore_;
  // The password that opened `password_archive_`; never tried on another archive.
  std::optional<std::string> password_;
  std::optional<fs::path> password_archive_;
  uint64_t open_generation_ = 0;
  // Counts the pages shown (leave_page); the pack confirmation acts only on the page it was opened on.
  uint64_t page_ = 0;
  uint64_t pack_confirm_page_ = 0;
  uint64_t plan_generation_ = 0;
  std::shared_ptr<HeldSession> worker_shared_ = std::make_shared<HeldSession>();
  std::shared_ptr<storage::ReadStats> reading_;
  std::chrono::steady_clock::time_point opening_started_;
  std::string archive_name_;
  ArchiveState partially_extracted_ = ArchiveState::New;
  bool journal_keeps_archive_ = false;
  bool journal_selected_only_ = false;
  bool has_entries_ = false;
  fs::path destination_;
  fs::path natural_destination_;
  bool destination_chosen_ = false;
  bool single_compressed_file_ = false;
  bool folder_dialog_open_ = false;
  bool folder_choice_pending_ = false;
  uint64_t reserve_ = 0;
  std::optional<archive::NameEncoding> requested_encoding_;
  std::optional<archive::NameEncoding> shown_encoding_;
  std::optional<archive::NameEncoding> opened_encoding_;
  bool rereading_names_ = false;
  bool reading_behind_result_ = false;
  struct Figures {
    std::optional<uint64_t> remaining;
    std::optional<archive::Kind> kind;
    uint64_t entries = 0;
    uint64_t length = 0;
    uint64_t total_size = 0;
  };
  std::optional<Figures> opened_figures_;

  // ---- the settings and About windows, previews and the right-click menu (main_app_windows.cpp)
 public:
  SettingsApp& windows() { return *windows_; }
  // Opens the entry of a row of the list through a read-only copy; refused silently.
  void open_entry(int row);
  const open_entry::PreviewCopies& preview_copies() const { return previews_; }
  // Where the preview copies go; the system's temporary folder unless a test sets it.
  std::optional<fs::path> preview_folder;
  // Removes the temporary folders earlier runs left, on a thread of its own; once per process.
  static void sweep_temp_folders();
  // The dialogs' launcher as the folder openers take it.
  open_entry::Launcher launcher();
  // Set once the program quits; workers read it as their stop flag.
  const std::shared_ptr<std::atomic<bool>>& closing() const { return closing_; }

 private:
  friend class SettingsApp;
  void connect_windows();
  void on_entry_opened(std::string entry, Result<open_entry::CopyPtr> result);
  // The folder dialog's title: the settings window's own once it exists.
  std::string default_folder_title() const;
  // The settings window, when made, shows the settings again.
  void settings_window_follows();
  // The main window's texts and what is written from them, in the language now selected.
  void retranslate();
  // Quits: the closing flag, then the menu change still running.
  void closing_now();

  // Shared so that this header needs only its name.
  std::shared_ptr<SettingsApp> windows_;
  open_entry::PreviewCopies previews_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  // ---- end of the windows block
};

}  // namespace kestrune::gui::inline qt
