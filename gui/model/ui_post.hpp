// Posting work from a worker thread to the UI thread's event loop: the one
// road by which every worker of the desktop program reports (jobs, opening,
// planning, packing, preview, menus). QtCore only.
//
// The one road by which every worker reports, `QMetaObject::invokeMethod` on
// the application with a queued connection. It is refused only once the loop
// has ended (`aboutToQuit`, or the application's destruction; the runner and
// the questions start watching for it when they are made): a task posted before
// `exec()` waits for the loop, so a fast worker's only event is not lost.
#pragma once

#include <functional>

namespace kestrune::gui::inline model::ui_post {

// Queues `task` to run on the UI thread's event loop and returns at once.
// Refused (false, and the task is dropped unrun) when no application object
// exists or once its event loop has ended. A task posted after the
// application object exists but before its loop runs waits for the loop, so
// a fast worker's only report is never lost.
bool post(std::function<void()> task);

// Starts watching the application's end now, before any post: called on the
// UI thread by what its workers will report to (the runner, the questions).
void watch_application();

}  // namespace kestrune::gui::inline model::ui_post
