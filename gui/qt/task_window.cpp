/*
 * Runs one task in a small window of its own, from the settings and an optional folder dialog to
 * the end of the event loop. run prepares the style and the destination, and build turns the
 * task's paths into jobs and connects the window's signals to the Runner. The jobs wait for the
 * first-frame check; from then on a timer adds paths that arrive through the handover queue. The
 * handlers share one TaskState, which they capture by reference, so it stays in place until the
 * loop has ended and the global handlers are cleared.
 */
#include "gui/qt/task_window.hpp"

#include <QtQml/qqml.h>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include "core/base/text.hpp"
#include "core/session/queries.hpp"
#include "core/session/session.hpp"
#include "core/session/support.hpp"
#include "core/session/support_page.hpp"
#include "gui/model/i18n.hpp"
#include "gui/model/preview.hpp"
#include "gui/model/runner.hpp"
#include "gui/model/task_jobs.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/work.hpp"
#include "gui/process/settings.hpp"
#include "gui/qt/main_window.hpp"
#include "gui/qt/qt_backend.hpp"
#include "gui/qt/ui_globals.hpp"

namespace kestrune::gui::inline qt {

namespace fs = std::filesystem;

TaskWindow::TaskWindow(QObject* parent) : QObject(parent) { retranslate(); }

void TaskWindow::retranslate() {
  texts_ = plain_texts();
  Q_EMIT texts_changed();
}

QString TaskWindow::filled(const QString& key, const QStringList& args, int count) const {
  return filled_text(key, args, count);
}

// The name and the incorrect mark are set before the prompt opens, so it does not appear with the
// values of an earlier question.
void TaskWindow::show_password(const std::string& archive_name, bool incorrect) {
  set_password_archive_name(QString::fromStdString(archive_name));
  set_password_incorrect(incorrect);
  set_password_prompt_open(true);
}

void TaskWindow::close_password() { set_password_prompt_open(false); }

// As with the password, the texts come first and the open flag last. archive_cut picks the
// explanation for an archive that has already been cut.
void TaskWindow::show_replace(const std::string& existing, const std::string& repeat, bool archive_cut) {
  set_replace_existing_text(QString::fromStdString(existing));
  set_replace_explanation(QString::fromStdString(
      texts::lookup(archive_cut ? texts::Key::replace_explained_cut : texts::Key::replace_explained)));
  set_replace_repeat_text(QString::fromStdString(repeat));
  set_replace_prompt_open(true);
}

void TaskWindow::close_replace() { set_replace_prompt_open(false); }

// Writes a task back as a command line: the keep switch if set, one action option, then the paths.
// run and take_queued use it to fill the arguments for a restart.
std::vector<std::string> task_arguments(const Task& task) {
  std::vector<std::string> args;
  if (task.keep_archive) args.emplace_back("--keep-archive");
  struct Option {
    const char* operator()(const ExtractHere&) const { return "--extract-here"; }
    const char* operator()(const ExtractTo&) const { return "--extract-to"; }
    const char* operator()(const ExtractFiles&) const { return "--extract-files"; }
    const char* operator()(const Test&) const { return "--test"; }
  };
  args.emplace_back(std::visit(Option{}, task.action));
  for (const auto& p : task.paths) {
    // A path that reads like an option keeps its meaning.
    const std::string& raw = p.native();
    // "-a.zip" becomes "./-a.zip", which names the same file; an empty path passes unchanged.
    args.push_back(!raw.empty() && raw[0] == '-' ? "./" + raw : raw);
  }
  return args;
}
namespace {

// A path that ends in a slash, such as "/data/", has no file name, so the whole path is shown
// instead of an empty name.
std::string name_of(const fs::path& p) { return text::to_text(p.has_filename() ? p.filename() : p); }

// The folder, or the nearest existing one above it, in the desktop's file manager.
void open_folder(const fs::path& folder) {
  main_window::open_folder(folder, [](const fs::path& shown) -> Result<void> {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(shown.string()))))
      return fail("the desktop could not open {}", shown);
    return {};
  });
}

// One of Kestrune.Ui's small windows that hosts a dialog; returns its
// `answer` once its `done` signal says it was answered.
Result<QString> run_dialog(QQmlEngine& engine, const char* type, const QVariantMap& properties,
                           const QString& qml_dir) {
  // The pointer owns the window, so it is destroyed on return, after the answer has been copied
  // out of it.
  std::unique_ptr<QQuickWindow> window(TRY(build_window(engine, type, "a dialog's window", properties, qml_dir)));
  // A nested event loop makes the call wait for the answer while the dialog stays alive. The
  // signal is connected by its text because done belongs to the QML type, not to QQuickWindow, and
  // it is connected before open is called.
  QEventLoop loop;
  QObject::connect(window.get(), SIGNAL(done(QString)), &loop, SLOT(quit()));
  qt::arm_first_frame_check(
      *window, [] {}, std::make_shared<std::vector<std::string>>(), nullptr);
  QMetaObject::invokeMethod(window.get(), "open");
  loop.exec();
  return window->property("answer").toString();
}

Result<void> notice(QQmlEngine& engine, const std::string& message, bool error, const QString& qml_dir) {
  // The message goes to stderr first, so it can be read there even when the notice window cannot
  // be built.
  std::fprintf(stderr, "kestrune-gui: %s\n", message.c_str());
  std::fflush(stderr);
  TRY(run_dialog(engine, "NoticeWindow", {{"message", QString::fromStdString(message)}, {"error", error}}, qml_dir));
  return {};
}

// Everything the window's handlers share; lives for the event loop, on the UI thread.
struct TaskState {
  // Declared before window: members are destroyed in reverse order, so the window goes before this
  // state lets go of the interface it is bound to.
  std::shared_ptr<TaskWindow> ui = std::make_shared<TaskWindow>();
  std::unique_ptr<QQuickWindow> window;
  task_jobs::TaskContext context;
  std::shared_ptr<Runner> runner;
  std::shared_ptr<handover::QueueOwner> owner;
  std::shared_ptr<WindowQuestions> questions;
  QTimer queue_timer;
  // The destination of the run that was on show when start_run was last raised; empty until then.
  std::optional<fs::path> destination;
  // Set at the first opening and not cleared again, so a later run in the same window does not
  // open the folder a second time.
  bool folder_opened = false;
  // Filled by build and handed to the runner once the first-frame check allows it.
  std::vector<QueuedJob> first_jobs;
  // What a restart with the software renderer runs: the request and what it took since.
  qt::RestartArguments restart;
  Task task;
};

// The timer stops before the owner goes. A repeated call does no harm, which matters because the
// end of the work, a restart and the end of run all come here.
void release_owner(TaskState& s) {
  s.queue_timer.stop();
  s.owner.reset();
}

// Timer handler that adds newly handed over paths to the running batch. The task's paths grow too,
// and the restart arguments are rewritten in place, because the first-frame check holds the same
// shared vector.
void take_queued(TaskState& s) {
  if (!s.owner) return;
  std::vector<fs::path> more = handover::take_queued_requests(*s.owner);
  if (more.empty()) return;
  s.task.paths.insert(s.task.paths.end(), more.begin(), more.end());
  *s.restart = task_arguments(s.task);
  if (!s.runner) return;
  // The paths the runner is already busy with go along, where build passes an empty list for the
  // first jobs.
  s.runner->append_jobs(task_jobs::add_requests(s.context, more, s.runner->active_paths()));
}

// Runs when all jobs are completed: opens the result folder if the settings ask for it, then
// decides whether the window may close.
void open_destination_folder(TaskState& s) {
  const auto& current = s.runner->progress();
  // The remembered destination comes first: after archives found inside another were extracted,
  // the folder opened is that of the outer run, not of the last inner one.
  std::optional<fs::path> where = s.destination;
  if (!where && current) where = current->destination;
  const settings::Settings& chosen = s.context.settings;
  if (chosen.after_extracting == settings::AfterExtracting::open_folder && where && !s.folder_opened) {
    s.folder_opened = true;
    open_folder(*where);
  }
  if (!chosen.close_when_done) return;
  // A file left in the way, or kept beside the archive's copy, is told in the
  // summary: the window stays on it, whichever archive of the batch it was.
  const auto clean_run = [](const ProgressState& p) {
    // Nested archives count as well, since start_run needs the window to offer them.
    return p.damaged.empty() && !p.warning && p.nested_archives.empty() && p.skipped == 0 && p.kept_both == 0;
  };
  // batch_before holds the earlier archives of the batch: if the second of three skipped a file,
  // the window stays although the third went well. Without any progress there is nothing to tell,
  // so it may close.
  const bool clean =
      !current ||
      (clean_run(*current) && std::ranges::all_of(current->batch_before, [&](const auto& p) { return clean_run(*p); }));
  if (clean && s.window) {
    s.window->hide();
    QCoreApplication::quit();
  }
}

// Once idle, the window gives up the queue and takes no more requests from it. An alert of 0 ms
// lasts until the window becomes active, so it is raised only when the person is looking
// elsewhere.
void all_done(TaskState& s) {
  release_owner(s);
  if (s.window && !s.window->isActive()) s.window->alert(0);
}

// Queues the archives found inside the one just extracted, with the choices of that run where it
// has them and the settings otherwise. Everything is read from the current progress before the new
// jobs are queued, as the runner's progress may change then.
void start_run(TaskState& s) {
  Runner& runner = *s.runner;
  const auto& current = runner.progress();
  s.destination = current ? current->destination : std::nullopt;
  const bool keep = current ? current->keep_archive : s.context.keep;
  const auto& last = runner.last_job();
  // An extraction's own reserve is carried on, so one that differs from the setting also holds for
  // the inner archives; after a test the setting applies.
  const uint64_t reserve = last && last->is_extract() ? last->reserve : s.context.settings.keep_free;
  // The inner jobs share one set of written files with the finished run, or a new set when it had
  // none.
  RunFiles written = current && current->run_files ? current->run_files : std::make_shared<std::set<fs::path>>();
  // Paths that classify_input does not accept are left out, so the list can end up empty, and then
  // nothing is queued.
  std::vector<QueuedJob> jobs;
  if (current)
    for (const fs::path& p : current->nested_archives)
      if (session::classify_input(p))
        jobs.push_back(task_jobs::inside_job(p, written, keep, reserve, s.context.settings.verify_first));
  // The password in use is given to each inner job.
  if (auto password = runner.current_password())
    for (auto& job : jobs) job.second.password = password;
  if (!jobs.empty()) runner.enqueue_jobs(std::move(jobs));
}

// Cancel and Close, and the window frame's close: a run that writes pauses
// first and the window ends once it has; a test after others of its batch
// stops, and the window stays on what the batch found; anything else ends
// the window now.
void close_requested(TaskState& s) {
  // True means that this call dealt with the tests, and the window stays open.
  if (s.runner->cancel_tests()) return;
  const auto& current = s.runner->progress();
  const uint8_t state = current ? current->lines.state : 0;
  if (state == STATE_RUNNING || state == STATE_PAUSING || state == STATE_WAITING_SPACE) {
    // The flag is set before the pause is asked for, so a run that stops at once already finds it.
    s.runner->quit_when_stopped = true;
    s.runner->request_pause();
    return;
  }
  QCoreApplication::quit();
}

// Fills the state in dependency order: jobs, runner, signal handlers, questions, and the window
// last. A failure returns before anything is shown, and run passes it on.
Result<void> build(TaskState& s, QQmlEngine& engine, const settings::Settings& chosen, const QString& qml_dir) {
  if (const auto* files = std::get_if<ExtractFiles>(&s.task.action); files && !files->folder)
    return fail(Error("no destination folder was chosen"));
  // The engine's style already has the language and the scheme (run applies them before any dialog).
  s.ui->retranslate();
  // The archive is kept when either the task or the settings say so; a task cannot switch the
  // setting off.
  s.context = {chosen, s.task.action, s.task.keep_archive || chosen.keep_archive};
  s.first_jobs = task_jobs::add_requests(s.context, s.task.paths, {});
  if (s.first_jobs.empty()) return fail(Error("no archive given"));

  // The runner's callback holds a QPointer, which turns null when the interface is destroyed, so a
  // late report is ignored. So is one from another thread, as the interface belongs to its own.
  QPointer<TaskWindow> ui(s.ui.get());
  s.runner = std::make_shared<Runner>([ui](const ProgressState& progress) {
    if (!ui || QThread::currentThread() != ui->thread()) return;
    StatusLines lines = work::status_lines(progress);
    // Behind a prompt the line says that the run waits for the person, and stops turning.
    if (ui->password_prompt_open() || ui->replace_prompt_open()) lines = work::waiting_for_answer(std::move(lines));
    ui->set_status(lines);
    ui->set_plan_display(progress.plan_display);
  });
  s.runner->continue_after_failure = true;
  // Makes the runner reachable globally; run clears this again after the loop.
  Runner::set_current(s.runner);
  s.runner->on_idle = [&s] { all_done(s); };
  // Gives the window lines to show before any job starts. The front job exists because an empty
  // list has already returned an error.
  s.ui->set_status(work::status_lines(s.first_jobs.front().first));
  if (chosen.after_extracting == settings::AfterExtracting::open_folder || chosen.close_when_done)
    s.runner->on_all_completed = [&s] { open_destination_folder(s); };
  // A window that closes when done has nowhere to show the line.
  if (chosen.support_line && !chosen.close_when_done)
    s.runner->on_finished = [](uint64_t saved) { return session::support_due(saved); };

  TaskWindow& w = *s.ui;
  // The handlers take plain pointers, which is enough because the state holds the runner and the
  // interface until run returns.
  Runner* runner = s.runner.get();
  QObject::connect(&w, &TaskWindow::start_run, [&s] { start_run(s); });
  QObject::connect(&w, &TaskWindow::restore_archive, [runner] { runner->start_restore(); });
  QObject::connect(&w, &TaskWindow::extract_with_reduced_reserve, [runner] { runner->extract_with_reduced_reserve(); });
  QObject::connect(&w, &TaskWindow::open_result_folder, [runner] {
    if (runner->progress() && runner->progress()->destination) open_folder(*runner->progress()->destination);
  });
  QObject::connect(&w, &TaskWindow::pause_run, [runner] { runner->request_pause(); });
  QObject::connect(&w, &TaskWindow::resume_run, [runner] { runner->resume(); });
  QObject::connect(&w, &TaskWindow::continue_past_damaged, [runner] { runner->continue_past_damaged(); });
  QObject::connect(&w, &TaskWindow::hide_support, [runner] { runner->hide_support(); });
  // A page that does not open is not reported.
  QObject::connect(&w, &TaskWindow::open_support_page, [] {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(session::support_page(i18n::current_language(), "app"))));
  });
  QObject::connect(&w, &TaskWindow::close, [&s] { close_requested(s); });

  // The questions are in place before any job can start, so the first archive may already ask for
  // a password.
  s.questions = std::make_shared<WindowQuestions>(s.ui);
  s.questions->install();
  WindowQuestions* questions = s.questions.get();
  QObject::connect(&w, &TaskWindow::password_entered,
                   [questions](const QString& text) { questions->password_entered(text.toStdString()); });
  QObject::connect(&w, &TaskWindow::password_cancelled, [questions] { questions->password_cancelled(); });
  QObject::connect(&w, &TaskWindow::replace_answered,
                   [questions](int choice, bool every) { questions->replace_answered(choice, every); });
  QObject::connect(&w, &TaskWindow::replace_cancelled, [questions] { questions->replace_cancelled(); });
  // Opening or closing a prompt is no progress of its own, so the view is refreshed to put the
  // waiting line up or take it away.
  const auto waiting_changed = [runner] {
    if (runner->progress()) runner->refresh_view();
  };
  QObject::connect(&w, &TaskWindow::password_prompt_open_changed, waiting_changed);
  QObject::connect(&w, &TaskWindow::replace_prompt_open_changed, waiting_changed);

  // Built after the connections, so a signal the window raises while loading already has its
  // handler.
  s.window.reset(TRY(build_window(engine, "TaskWindow", "the task window", w, qml_dir)));
  return {};
}

}  // namespace

namespace task_window {

// Blocks until the window is done. A cancelled folder choice and a notice that was shown both
// count as success.
Result<void> run(Task task, std::shared_ptr<handover::QueueOwner> owner, const QString& qml_dir) {
  const settings::Settings chosen = settings::load();
  i18n::select_language(chosen.language);
  // Declared before the state, so it is destroyed after the window that was built in it.
  QQmlEngine engine;
  engine.addImportPath(qml_dir);
  TRYC(ui_globals::apply_style(engine, chosen.appearance), "starting the task window");

  if (auto* files = std::get_if<ExtractFiles>(&task.action); files && !files->folder) {
    QString start;
    if (!task.paths.empty() && !task.paths.front().empty())
      if (auto absolute = session::make_absolute(task.paths.front()); absolute && absolute->has_parent_path())
        start = QUrl::fromLocalFile(QString::fromStdString(absolute->parent_path().string())).toString();
    const QString picked =
        TRY(run_dialog(engine, "FolderPickWindow",
                       {{"start_folder", start},
                        {"dialog_title", QString::fromStdString(texts::lookup(texts::Key::select_destination_folder))}},
                       qml_dir));
    // An empty answer means no folder was picked, and the task ends without an error.
    if (picked.isEmpty()) return {};
    files->folder = fs::path(QUrl(picked).toLocalFile().toStdString());
  } else if (std::holds_alternative<ExtractTo>(task.action) &&
             chosen.destination == settings::DestinationMode::folder && chosen.destination_folder) {
    // With the error code the check does not throw; a folder that cannot be examined counts as
    // missing, and the notice takes the place of the task window.
    std::error_code ec;
    if (!fs::is_directory(*chosen.destination_folder, ec))
      return notice(engine, texts::default_folder_unavailable_settings(text::to_text(*chosen.destination_folder)), true,
                    qml_dir);
  }

  TaskState s;
  s.task = std::move(task);
  s.owner = std::move(owner);
  // Shared rather than copied, so paths taken from the queue later also reach a restarted process.
  s.restart = std::make_shared<std::vector<std::string>>(task_arguments(s.task));
  TRY(build(s, engine, chosen, qml_dir));

  // Only the interval is set here; the timer starts after the first jobs are queued, so queued
  // requests join behind them.
  s.queue_timer.setInterval(static_cast<int>(handover::OWNER_POLL.count()));
  QObject::connect(&s.queue_timer, &QTimer::timeout, [&s] { take_queued(s); });
  qt::arm_first_frame_check(
      *s.window,
      [&s] {
        s.runner->enqueue_jobs(std::exchange(s.first_jobs, {}));
        if (s.owner) s.queue_timer.start();
      },
      s.restart,
      // The restarted process must be able to take the action's queue itself.
      [&s] { release_owner(s); });
  // The frame's close takes the road of the window's Close.
  CloseGuard guard([&s] {
    close_requested(s);
    return true;
  });
  s.window->installEventFilter(&guard);
  s.window->show();
  QGuiApplication::exec();
  s.window->hide();
  // The global hooks are cleared while the state still exists, so none of them is left pointing at
  // objects that go when this function returns.
  Runner::set_current(nullptr);
  password::set_handler(nullptr);
  gui_replace::set_handler(nullptr);
  release_owner(s);
  return {};
}

// Stands apart from run, with an engine of its own, and returns once the notice is answered.
Result<void> show_handover_failure(const std::vector<fs::path>& paths, const QString& qml_dir) {
  const settings::Settings chosen = settings::load();
  i18n::select_language(chosen.language);
  QQmlEngine engine;
  engine.addImportPath(qml_dir);
  TRYC(ui_globals::apply_style(engine, chosen.appearance), "starting the notice");
  std::string names;
  for (const auto& p : paths) {
    // The separator goes before each name but the first: "a.zip, b.zip".
    if (!names.empty()) names += ", ";
    names += name_of(p);
  }
  return notice(engine, texts::not_handed_over(names), false, qml_dir);
}

}  // namespace task_window

}  // namespace kestrune::gui::inline qt
