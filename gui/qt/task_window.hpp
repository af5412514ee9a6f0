// The task window: the small window in which a right-click request runs
// without the main window. `TaskWindow` is its interface (everything the
// controller sets, every callback the QML window raises); `task_window::run`
// is its controller, from the request to the end of the event loop.
//
// With `gui/model/task_jobs.*` and `gui/qml/task/`: `task_window::run` loads
// the settings, asks first where it must (the folder of "Extract files…" in
// `FolderPickWindow`; an unavailable default folder of "Extract to" told on
// standard error and in `NoticeWindow`, both small windows named "Kestrune"
// holding a QtQuick.Dialogs dialog, Return pressing the notice's OK), then
// builds `TaskWindow.qml` over a `TaskWindow` interface (the QML window and
// `TaskView`, its content, read the same property names as the main window's
// prompts, so `PasswordPrompt` and `ReplacePrompt` are shared). `task_jobs`
// turns paths into one `QueuedJob` per distinct archive
// (`resolve_request_paths`: a volume counts as its set's first one, a relative
// path as its absolute one; the view names the resolved archive, the job keeps
// the path as written), with `destination_for` each action's folder. The state
// lives on `run`'s stack for the event loop: the Runner (task mode, current for
// the thread), the `WindowQuestions` over the interface (the interface is the
// `QuestionPrompts`), the queue owner and its 250 ms timer (`take_queued`
// appends what later processes hand over, grows the restart arguments, drops
// archives already queued or running), the destination cell and the
// folder-opened mark. The first jobs start on the first frame's zero timer
// (`arm_first_frame_check`); `on_idle` stops the timer, releases the queue (the
// next right-click starts a new owner) and calls `QWindow::alert` when the
// window is not active; `on_all_completed` opens the destination once
// (`after_extracting`) and, with `close_when_done`, hides the window and ends
// the loop after a clean run (no archive of the batch left damage, a warning,
// archives inside or files in the way skipped or kept both ways, which its
// summary tells). Close, Cancel and the frame's close (taken by a
// `CloseGuard` before Qt Quick sees it, as the main window's is) stop a test
// that runs after another archive of its batch ended (`Runner::cancel_tests`:
// the window stays on the batch's summary), pause a run that writes
// (`quit_when_stopped`), else end the loop. With `support_line` on and `close_when_done` off,
// `on_finished` asks `session::support_due`. Sections are `Loader`s, so each is
// built afresh, and an inactive one is hidden (it takes neither room nor the
// column's gap: a Loader keeps its last item's size). The window is a
// `StyledWindow`; `ReplacePrompt`'s box and buttons name themselves and answer
// their default actions, since Qt Quick hides a Controls box that states no
// role.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "gui/model/questions.hpp"
#include "gui/process/handover.hpp"
#include "gui/process/request.hpp"
#include "gui/qt/qml_values.hpp"
#include "gui/qt/typed_property.hpp"

class QQmlEngine;
class QQuickWindow;

namespace kestrune::gui::inline model {
struct SpacePlanDisplay;
struct StatusLines;
}  // namespace kestrune::gui::inline model

namespace kestrune::gui::inline qt {

class TaskWindow : public QObject, public QuestionPrompts {
  Q_OBJECT
  // Test harnesses make one in QML to play the controller.
  QML_NAMED_ELEMENT(TaskWindowInterface)
  // The current run, and the space plan the verdict and the notes show.
  Q_PROPERTY(
      kestrune::gui::qt::StatusRecord status_lines READ status_lines WRITE set_status_lines NOTIFY status_lines_changed)
  Q_PROPERTY(
      kestrune::gui::qt::PlanRecord plan_display READ plan_display WRITE set_plan_display NOTIFY plan_display_changed)
  // The prompts.
  Q_PROPERTY(QString password_archive_name READ password_archive_name WRITE set_password_archive_name NOTIFY
                 password_archive_name_changed)
  Q_PROPERTY(bool password_prompt_open READ password_prompt_open WRITE set_password_prompt_open NOTIFY
                 password_prompt_open_changed)
  Q_PROPERTY(
      bool password_incorrect READ password_incorrect WRITE set_password_incorrect NOTIFY password_incorrect_changed)
  Q_PROPERTY(QString replace_existing_text READ replace_existing_text WRITE set_replace_existing_text NOTIFY
                 replace_existing_text_changed)
  Q_PROPERTY(QString replace_explanation READ replace_explanation WRITE set_replace_explanation NOTIFY
                 replace_explanation_changed)
  Q_PROPERTY(QString replace_repeat_text READ replace_repeat_text WRITE set_replace_repeat_text NOTIFY
                 replace_repeat_text_changed)
  Q_PROPERTY(bool replace_prompt_open READ replace_prompt_open WRITE set_replace_prompt_open NOTIFY
                 replace_prompt_open_changed)
  // The window's own texts by key, in the current language; "{}" is filled by the window.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY texts_changed)

 public:
  explicit TaskWindow(QObject* parent = nullptr);
  QVariantMap texts() const { return texts_; }

  // Typed access to the properties above; a setter signals only a change.
  StatusRecord status_lines() const { return status_lines_; }
  void set_status_lines(const StatusRecord& value) {
    assign_property(*this, status_lines_, value, &TaskWindow::status_lines_changed);
  }
  PlanRecord plan_display() const { return plan_display_; }
  void set_plan_display(const PlanRecord& value) {
    assign_property(*this, plan_display_, value, &TaskWindow::plan_display_changed);
  }
  QString password_archive_name() const { return password_archive_name_; }
  void set_password_archive_name(const QString& value) {
    assign_property(*this, password_archive_name_, value, &TaskWindow::password_archive_name_changed);
  }
  bool password_prompt_open() const { return password_prompt_open_; }
  void set_password_prompt_open(bool value) {
    assign_property(*this, password_prompt_open_, value, &TaskWindow::password_prompt_open_changed);
  }
  bool password_incorrect() const { return password_incorrect_; }
  void set_password_incorrect(bool value) {
    assign_property(*this, password_incorrect_, value, &TaskWindow::password_incorrect_changed);
  }
  QString replace_existing_text() const { return replace_existing_text_; }
  void set_replace_existing_text(const QString& value) {
    assign_property(*this, replace_existing_text_, value, &TaskWindow::replace_existing_text_changed);
  }
  QString replace_explanation() const { return replace_explanation_; }
  void set_replace_explanation(const QString& value) {
    assign_property(*this, replace_explanation_, value, &TaskWindow::replace_explanation_changed);
  }
  QString replace_repeat_text() const { return replace_repeat_text_; }
  void set_replace_repeat_text(const QString& value) {
    assign_property(*this, replace_repeat_text_, value, &TaskWindow::replace_repeat_text_changed);
  }
  bool replace_prompt_open() const { return replace_prompt_open_; }
  void set_replace_prompt_open(bool value) {
    assign_property(*this, replace_prompt_open_, value, &TaskWindow::replace_prompt_open_changed);
  }
  Q_INVOKABLE void retranslate();
  Q_INVOKABLE QString filled(const QString& key, const QStringList& args, int count = 0) const;
  void set_status(const StatusLines& lines) { set_status_lines(status_record(lines)); }
  void set_plan_display(const SpacePlanDisplay& plan) { set_plan_display(plan_record(plan)); }

  // The prompts as the worker questions open and close them.
  void show_password(const std::string& archive_name, bool incorrect) override;
  void close_password() override;
  void show_replace(const std::string& existing, const std::string& repeat, bool archive_cut) override;
  void close_replace() override;

 Q_SIGNALS:
  void status_lines_changed();
  void plan_display_changed();
  void password_archive_name_changed();
  void password_prompt_open_changed();
  void password_incorrect_changed();
  void replace_existing_text_changed();
  void replace_explanation_changed();
  void replace_repeat_text_changed();
  void replace_prompt_open_changed();
  void texts_changed();
  // The callbacks, raised by the window's buttons, keys and prompts.
  void close();
  void start_run();
  void restore_archive();
  void hide_support();
  void extract_with_reduced_reserve();
  void open_result_folder();
  void password_cancelled();
  void password_entered(const QString& password);
  void pause_run();
  void replace_answered(int choice, bool same_for_rest);
  void replace_cancelled();
  void resume_run();
  void continue_past_damaged();
  void open_support_page();

 private:
  StatusRecord status_lines_;
  PlanRecord plan_display_;
  QString password_archive_name_;
  bool password_prompt_open_ = false;
  bool password_incorrect_ = false;
  QString replace_existing_text_;
  QString replace_explanation_;
  QString replace_repeat_text_;
  bool replace_prompt_open_ = false;
  QVariantMap texts_;
};

// The command line that runs `task` again: its action's options, then its paths.
std::vector<std::string> task_arguments(const Task& task);

namespace task_window {

// Shows the task window for the request and runs it to its end: the first
// archives after the first frame, then those later processes of the action
// hand over (taken every 250 ms while a job runs). `owner`, when given, is
// released when the window goes idle, and on return. `qml_dir` holds Kestrune.Ui.
Result<void> run(Task task, std::shared_ptr<handover::QueueOwner> owner, const QString& qml_dir);

// Tells, on standard error and in a message window, that these paths may not
// have reached the window already open.
Result<void> show_handover_failure(const std::vector<std::filesystem::path>& paths, const QString& qml_dir);

}  // namespace task_window

}  // namespace kestrune::gui::inline qt
