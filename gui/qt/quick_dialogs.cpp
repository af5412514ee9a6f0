#include "gui/qt/quick_dialogs.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/fs/platform.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/qt/quick_items.hpp"
#include "gui/qt/ui_globals.hpp"

extern char** environ;

namespace kestrune::gui::inline qt {

namespace {

QUrl url_of(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

// Qt 6.4's own save dialog answers a path without the file scheme.
std::optional<fs::path> local_path(const QUrl& url) {
  if (url.isLocalFile()) return fs::path(url.toLocalFile().toStdString());
  if (url.scheme().isEmpty() && url.path().startsWith('/')) return fs::path(url.path().toStdString());
  return std::nullopt;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

class QuickWindow final : public ControlledWindow {
 public:
  QuickWindow(std::unique_ptr<QQuickWindow> window, QObject* style, QWindow& over)
      : window_(std::move(window)), style_(style), over_(&over) {
    window_->setTransientParent(&over);
  }
  QObject& root() override { return *window_; }
  QObject* style() override { return style_; }
  void show() override {
    // Each opening comes over the main window, where the person is: a
    // window manager left to itself places it anywhere on the screen.
    if (!window_->isVisible() && over_) {
      const QPoint middle = over_->geometry().center();
      window_->setPosition(middle.x() - window_->width() / 2, middle.y() - window_->height() / 2);
    }
    window_->show();
    window_->raise();
    window_->requestActivate();
  }
  void hide() override { window_->hide(); }
  bool shown() const override { return window_->isVisible(); }

 private:
  std::unique_ptr<QQuickWindow> window_;
  QObject* style_;
  QPointer<QWindow> over_;
};

}  // namespace

void DialogRelay::fire() {
  if (!fire_) return;
  auto once = std::move(fire_);
  fire_ = nullptr;
  once();
}

void QuickDialogs::pick_file(const std::string& title, const std::vector<FileFilter>& filters,
                             const std::optional<fs::path>& start, const std::string& proposed, Answer answer) {
  ask_file("OpenFile", title, filters, start, proposed, std::move(answer));
}

void QuickDialogs::save_file(const std::string& title, const std::vector<FileFilter>& filters,
                             const std::optional<fs::path>& start, const std::string& proposed, Answer answer) {
  ask_file("SaveFile", title, filters, start, proposed, std::move(answer));
}

void QuickDialogs::take_name_field(QObject* dialog) {
  // Qt's own save dialog leaves the name field without focus and without a
  // way to accept from it: Return there saves, as the button does.
  QQuickWindow* window = qobject_cast<QQuickWindow*>(asking_window());
  QQuickItem* field = window ? find_named(window->contentItem(), QStringLiteral("fileNameTextField")) : nullptr;
  if (!field) return;
  field->forceActiveFocus();
  QMetaObject::invokeMethod(field, "selectAll");
  QPointer<QObject> held(dialog);
  // Queued: the field's own end of editing sets the chosen file first.
  QObject::connect(field, SIGNAL(accepted()),
                   new DialogRelay(field,
                                   [held] {
                                     if (held) QMetaObject::invokeMethod(held, "accept", Qt::QueuedConnection);
                                   }),
                   SLOT(fire()));
}

void QuickDialogs::ask_file(const char* mode, const std::string& title, const std::vector<FileFilter>& filters,
                            const std::optional<fs::path>& start, const std::string& proposed, Answer answer) {
  QStringList names;
  for (const FileFilter& f : filters) {
    QStringList patterns;
    for (const std::string& p : f.patterns) patterns << QString::fromStdString(p);
    names << QString::fromStdString(f.name) + " (" + patterns.join(' ') + ")";
  }
  QVariantMap properties{{QStringLiteral("title"), QString::fromStdString(title)}};
  const bool saving = std::string_view(mode) == "SaveFile";
  if (saving) properties.insert(QStringLiteral("acceptLabel"), q(texts::lookup(texts::Key::save_button)));
  if (!names.isEmpty()) properties.insert(QStringLiteral("nameFilters"), names);
  if (start) properties.insert(QStringLiteral("currentFolder"), url_of(*start));
  // A file to open that is not there (the part asked for) cannot be selected: Qt says so on standard error.
  std::error_code ec;
  if (!proposed.empty() && start && (saving || fs::exists(*start / proposed, ec)))
    properties.insert(QStringLiteral("selectedFile"), url_of(*start / proposed));
  const std::string source = std::string("import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.") + mode + " }";
  QObject* dialog = ask(source.c_str(), properties, "selectedFile", std::move(answer));
  if (saving && dialog) take_name_field(dialog);
}

void QuickDialogs::pick_folder(const std::string& title, const std::optional<fs::path>& start, Answer answer) {
  QVariantMap properties{{QStringLiteral("title"), QString::fromStdString(title)}};
  // Where it opens is named, so that the folder shown is known from the start.
  std::error_code ec;
  const fs::path shown = start ? *start : fs::current_path(ec);
  if (!shown.empty()) properties.insert(QStringLiteral("currentFolder"), url_of(shown));
  // The answer is set before the relay hears accepted(), which it connects after the dialog's own handler.
  ask("import Kestrune.Ui\nFolderChooser {}", properties, "answer", std::move(answer));
}

bool QuickDialogs::launch(const fs::path& path) { return QDesktopServices::openUrl(url_of(path)); }

// Qt's opener reports only that a process started; xdg-open's status says
// whether anything opened. It may wait for the application, so a thread
// waits for it and the answer comes back through the UI post.
void QuickDialogs::launch_then(const fs::path& path, std::function<void(bool)> done) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    done(false);
    return;
  }
  std::thread([pid, done = std::move(done)] {
    int status = 0;
    const bool waited = platform::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) >= 0;
    const bool opened = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    best_effort(ui_post::post([done, opened] { done(opened); }));  // no loop left: nobody to tell
  }).detach();
}

Result<std::unique_ptr<ControlledWindow>> QuickDialogs::make_window(const char* type, QObject* ui) {
  const QString folder = engine_.importPathList().value(0);
  QQuickWindow* made = ui ? TRY(build_window(engine_, type, type, *ui, folder))
                          : TRY(build_window(engine_, type, type, QVariantMap{}, folder));
  std::unique_ptr<QQuickWindow> window(made);
  std::erase_if(made_, [](const QPointer<QQuickWindow>& w) { return w.isNull(); });
  made_.emplace_back(made);
  QObject* style = TRY(ui_globals::style_of(engine_));
  return std::unique_ptr<ControlledWindow>(std::make_unique<QuickWindow>(std::move(window), style, parent_));
}

QObject* QuickDialogs::main_style() {
  auto style = ui_globals::style_of(engine_);
  return style ? *style : nullptr;
}

QWindow* QuickDialogs::asking_window() const {
  // A dialog lies inside its parent window: over a window behind the one in
  // use (the settings window's Browse…) nobody would see it.
  QWindow* focused = QGuiApplication::focusWindow();
  for (const QPointer<QQuickWindow>& w : made_)
    if (w && w == focused && w->isVisible()) return w;
  return &parent_;
}

QObject* QuickDialogs::ask(const char* source, QVariantMap properties, const char* chosen, Answer answer) {
  QQmlComponent component(&engine_);
  component.setData(source, QUrl());
  properties.insert(QStringLiteral("parentWindow"), QVariant::fromValue(asking_window()));
  QObject* dialog = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
  if (!dialog) {
    // No dialog module: the question counts as cancelled, and says why.
    std::fprintf(stderr, "kestrune-gui: no dialog: %s\n", component.errorString().toStdString().c_str());
    answer(std::nullopt);
    return nullptr;
  }
  auto shared = std::make_shared<Answer>(std::move(answer));
  auto* accepted = new DialogRelay(dialog, [dialog, shared, chosen] {
    (*shared)(local_path(dialog->property(chosen).toUrl()));
    dialog->deleteLater();
  });
  auto* rejected = new DialogRelay(dialog, [dialog, shared] {
    (*shared)(std::nullopt);
    dialog->deleteLater();
  });
  QObject::connect(dialog, SIGNAL(accepted()), accepted, SLOT(fire()));
  QObject::connect(dialog, SIGNAL(rejected()), rejected, SLOT(fire()));
  // Counted until destroyed: a dialog that asks again after an answer is made before the last one goes.
  if (open_->count++ == 0 && open_->told) open_->told(true);
  QObject::connect(dialog, &QObject::destroyed, [open = open_] {
    if (--open->count == 0 && open->told) open->told(false);
  });
  QMetaObject::invokeMethod(dialog, "open");
  dress(qobject_cast<QQuickWindow*>(properties.value(QStringLiteral("parentWindow")).value<QWindow*>()));
  return dialog;
}

void QuickDialogs::dress(QQuickWindow* window) {
  // Qt's dialogs in the window draw their path bar on a white ground of
  // their own and their highlighted row as a wash of the accent under the
  // highlighted text's colour: in dark the bar's names are white on white,
  // and in light a row's white on pale blue. The window's colours go there.
  QObject* style = main_style();
  QQuickItem* label =
      window && style ? find_named(window->contentItem(), QStringLiteral("dialogTitleBarLabel")) : nullptr;
  QQuickItem* popup = label;
  while (popup && !popup->inherits("QQuickPopupItem")) popup = popup->parentItem();
  if (!popup) return;
  QQmlProperty(popup, QStringLiteral("palette.highlightedText")).write(style->property("foreground"));
  if (QQuickItem* bar = find_kind(popup, "QQuickFolderBreadcrumbBar"))
    if (auto* ground = bar->property("background").value<QQuickItem*>())
      ground->setProperty("color", style->property("control_base"));
}

}  // namespace kestrune::gui::inline qt
