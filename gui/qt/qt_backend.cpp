#include "gui/qt/qt_backend.hpp"

#include <spawn.h>
#include <unistd.h>

#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/locale.hpp"
#include "gui/process/environment.hpp"
#include "gui/process/handover.hpp"

extern char** environ;

namespace kestrune::gui::inline qt {

namespace {

void print_window_system_failure(const QString& message) {
  // Qt's own text may run over several lines; the first one names the fault.
  const QString first = message.section(QLatin1Char('\n'), 0, 0).trimmed();
  std::fprintf(stderr, "kestrune-gui: starting the window system: %s\n", first.toLocal8Bit().constData());
  std::fflush(stderr);
}

QtMessageHandler previous_handler = nullptr;

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    print_window_system_failure(message);
    ::_exit(1);
  }
  if (previous_handler) previous_handler(type, context, message);
}

// Local files of a drag that did not come out of our own drag-out folders.
std::vector<std::filesystem::path> outside_files(const QMimeData* data) {
  std::vector<std::filesystem::path> paths;
  if (!data) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    std::filesystem::path path(url.toLocalFile().toStdString());
    if (!handover::is_own_temp_path(path)) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

bool DropHook::eventFilter(QObject* watched, QEvent* event) {
  if (!qobject_cast<QWindow*>(watched)) return false;
  // A drop is always taken as a copy: a source told "moved" deletes the
  // user's file. One the window would not act on now is declined.
  const auto takes = [this](const QDropEvent& drop) {
    return (drop.possibleActions() & Qt::CopyAction) && (!handlers_->takes_drops || handlers_->takes_drops());
  };
  const auto hover = [this](bool shown) {
    if (handlers_->on_drop_hover) handlers_->on_drop_hover(shown);
  };
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (outside_files(drag->mimeData()).empty()) break;
      if (!takes(*drag)) {
        drag->ignore();
        hover(false);
        break;
      }
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
      hover(true);
      break;
    }
    case QEvent::DragLeave:
      hover(false);
      break;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const auto paths = outside_files(drop->mimeData());
      if (paths.empty()) break;
      hover(false);
      if (!takes(*drop)) {
        // Taken here, so that the window's drop area cannot accept it.
        drop->setDropAction(Qt::IgnoreAction);
        drop->ignore();
        return true;
      }
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      for (const auto& path : paths)
        if (handlers_->on_file_dropped) handlers_->on_file_dropped(path);
      break;
    }
    default:
      break;
  }
  return false;
}

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close || !stays_()) return QObject::eventFilter(watched, event);
  event->ignore();
  return true;
}

bool ReturnPressesButton::eventFilter(QObject* watched, QEvent* event) {
  // The shortcut question goes to the focused item itself, the key to its window.
  const bool override = event->type() == QEvent::ShortcutOverride;
  if (!override && event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier))
    return false;
  QQuickItem* focused = nullptr;
  if (!override) {
    if (auto* window = qobject_cast<QQuickWindow*>(watched)) focused = window->activeFocusItem();
  } else if (auto* item = qobject_cast<QQuickItem*>(watched); item && item->hasActiveFocus()) {
    focused = item;
  }
  // Push buttons only: a check box or a switch keeps its own keys.
  if (!focused || !focused->inherits("QQuickButton") || !focused->isEnabled() || !focused->isVisible()) return false;
  // The focused button takes the key before a window's default button does.
  if (override) {
    event->accept();
    return true;
  }
  // A button that removes data or cuts an archive is pressed by Space or a
  // click, never by a stray Return: the key is taken and does nothing.
  if (focused->property("destructive").toBool()) return true;
  QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
  QCoreApplication::sendEvent(watched, &space);
  return true;
}

Result<void> start(int& argc, char** argv, std::shared_ptr<DropHandlers> handlers) {
  previous_handler = qInstallMessageHandler(message_handler);
  auto* app = new QGuiApplication(argc, argv);  // lives until the process ends
  // Qt takes every locale category from the environment; only the character
  // set may follow it.
  kestrune::locale::set_program_locale();
  QGuiApplication::setDesktopFileName(QStringLiteral("org.kestrune.Kestrune"));
  QGuiApplication::setApplicationName(QStringLiteral("Kestrune"));
  QImage icon(QStringLiteral(":/kestrune/icon.png"));
  if (!icon.isNull()) QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  app->installEventFilter(new DropHook(std::move(handlers)));
  app->installEventFilter(new ReturnPressesButton);
  return {};
}

void arm_first_frame_check(QQuickWindow& window, std::function<void()> first_render, RestartArguments arguments,
                           std::function<void()> before_restart) {
  auto rendered = std::make_shared<bool>(false);
  auto action = std::make_shared<std::function<void()>>(std::move(first_render));
  auto on_frame = [rendered, action] {
    if (*rendered) return;
    *rendered = true;
    QTimer::singleShot(0, [action] {
      if (!*action) return;
      auto run = std::exchange(*action, nullptr);
      run();
    });
  };
  // The renderer may run on its own thread: the slots run on the UI thread.
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, on_frame, Qt::QueuedConnection);
  QObject::connect(&window, &QQuickWindow::sceneGraphInitialized, &window, on_frame, Qt::QueuedConnection);

  const bool fallback = !environment::get(BACKEND_VARIABLE).has_value();
  // Connected, so that Qt reports a graphics failure here instead of aborting.
  QObject::connect(
      &window, &QQuickWindow::sceneGraphError, &window,
      [fallback](QQuickWindow::SceneGraphError, const QString& message) {
        if (fallback) return;  // the first-frame check restarts
        print_window_system_failure(message);
        ::_exit(1);
      },
      Qt::QueuedConnection);
  if (!fallback) return;
  QTimer::singleShot(FIRST_FRAME_WAIT_MS, &window, [rendered, arguments, before_restart] {
    if (*rendered) return;
    if (before_restart) before_restart();
    restart_with_software_renderer(*arguments);
  });
}

void restart_with_software_renderer(const std::vector<std::string>& arguments) {
  std::fputs("kestrune-gui: OpenGL is not available; using the software renderer\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  auto program = environment::own_executable();
  int error = program ? 0 : ENOENT;
  if (program) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program->c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string setting = std::string(BACKEND_VARIABLE) + "=" + SOFTWARE_BACKEND;
    const std::string prefix = std::string(BACKEND_VARIABLE) + "=";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    error = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (error == 0) ::_exit(0);
  }
  const std::string reason = program ? std::strerror(error) : display(program.error());
  std::fprintf(stderr, "kestrune-gui: unable to restart: %s\n", reason.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace kestrune::gui::inline qt
