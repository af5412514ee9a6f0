/*
 * Watches the application's input events to tell a row the person picked from one the list
 * highlighted by itself. The event filter sets the `chosen_` flag, a new folder clears it, and
 * `answer` reads it. While it is false, each change of the list's current row is undone through
 * `keep_unchosen`.
 */
#include "gui/qt/folder_choice.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "gui/qt/quick_items.hpp"

namespace kestrune::gui::inline qt {

namespace {

bool moves_highlight(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Space:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderRowChoice::~FolderRowChoice() { set_watching(false); }

void FolderRowChoice::set_folder(const QUrl& folder) {
  if (folder == folder_) return;
  folder_ = folder;
  // The rows of another folder: none of them chosen yet.
  chosen_ = false;
  keep_unchosen();
  Q_EMIT folder_changed();
}

void FolderRowChoice::set_watching(bool on) {
  if (on == watching_) return;
  watching_ = on;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (on) app->installEventFilter(this);
    else app->removeEventFilter(this);
  }
  // The dialog shown has its list already: its first row is not left highlighted.
  if (on && !list_) follow(find_list());
  Q_EMIT watching_changed();
}

QQuickItem* FolderRowChoice::find_list() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(w))
      if (QQuickItem* list = find_named(quick->contentItem(), QStringLiteral("folderDialogListView"))) return list;
  return nullptr;
}

// A failed lookup passes null and leaves the list followed so far in place.
void FolderRowChoice::follow(QQuickItem* list) {
  if (!list || list == list_) return;
  if (list_) disconnect(list_, nullptr, this, nullptr);
  list_ = list;
  // QQuickItem itself has no such signal, so it is connected by name at run time.
  connect(list, SIGNAL(currentIndexChanged()), this, SLOT(keep_unchosen()));
  keep_unchosen();
}

void FolderRowChoice::keep_unchosen() {
  // Writing -1 makes the list signal again and re-enters this slot; the test against -1 ends that.
  if (list_ && !chosen_ && list_->property("currentIndex").toInt() != -1) list_->setProperty("currentIndex", -1);
}

QUrl FolderRowChoice::answer(const QUrl& selected, const QUrl& shown) {
  if (!list_) follow(find_list());
  if (!list_) return selected;
  return chosen_ ? selected : shown;
}

// Always returns false, so the dialog still gets each event. Because `chosen_` is set before the
// list reacts, the row change that follows is kept.
bool FolderRowChoice::eventFilter(QObject* watched, QEvent* event) {
  // A window's event comes first, before its items get it.
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::KeyPress) return false;
  auto* window = qobject_cast<QQuickWindow*>(watched);
  if (!window) return false;
  if (!list_ || list_->window() != window)
    follow(find_named(window->contentItem(), QStringLiteral("folderDialogListView")));
  if (!list_ || list_->window() != window || !list_->isVisible()) return false;
  if (type == QEvent::KeyPress) {
    QQuickItem* focused = window->activeFocusItem();
    // Keys count only with the focus in the list, so Home in a text field chooses nothing.
    if (focused && (focused == list_ || list_->isAncestorOf(focused)) &&
        moves_highlight(static_cast<QKeyEvent*>(event)->key()))
      chosen_ = true;
    return false;
  }
  const QPointF at = list_->mapFromScene(static_cast<QMouseEvent*>(event)->scenePosition());
  if (!list_->contains(at)) return false;
  int row = -1;
  // `indexAt` takes content coordinates: a press at y 30 with `contentY` 260 asks for y 290. Empty
  // space leaves `row` at -1 and chooses nothing.
  QMetaObject::invokeMethod(list_, "indexAt", Q_RETURN_ARG(int, row),
                            Q_ARG(qreal, at.x() + list_->property("contentX").toReal()),
                            Q_ARG(qreal, at.y() + list_->property("contentY").toReal()));
  if (row >= 0) chosen_ = true;
  return false;
}

}  // namespace kestrune::gui::inline qt
