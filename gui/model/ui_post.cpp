#include "gui/model/ui_post.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>

namespace kestrune::gui::inline model::ui_post {

namespace {

// The application posts go to, and whether its loop has ended. Guarded by one
// mutex, so no post is queued on an application whose loop is shutting down.
struct Gate {
  std::mutex lock;
  QCoreApplication* watched = nullptr;
  bool ended = false;
};

Gate& gate() {
  static Gate* g = new Gate;  // never destroyed: workers may post during exit
  return *g;
}

void close_gate() {
  Gate& g = gate();
  std::lock_guard hold(g.lock);
  g.ended = true;
}

// A later application (tests make several) may take the same address.
void forget_application() {
  Gate& g = gate();
  std::lock_guard hold(g.lock);
  g.ended = true;
  g.watched = nullptr;
}

// Called under the lock: watches the application's end once per application.
void watch(QCoreApplication* app, Gate& g) {
  if (g.watched == app) return;
  g.watched = app;
  g.ended = false;
  // aboutToQuit comes after the loop has left exec(); destroyed covers an
  // application that never ran its loop.
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, close_gate, Qt::DirectConnection);
  QObject::connect(app, &QObject::destroyed, forget_application);
}

}  // namespace

bool post(std::function<void()> task) {
  Gate& g = gate();
  std::lock_guard hold(g.lock);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  watch(app, g);
  if (g.ended) return false;
  return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void watch_application() {
  Gate& g = gate();
  std::lock_guard hold(g.lock);
  if (QCoreApplication* app = QCoreApplication::instance()) watch(app, g);
}

}  // namespace kestrune::gui::inline model::ui_post
