// The window system's hooks in this process: file drags and drops reach the
// drop handlers in the order the window system reports them, except files
// from our own drag-out folders; a drop is answered as a copy, whatever the
// source proposed, and the hook consumes only a drop it declines; a window's
// first-render action runs once however often the first frame is reported.
#include <QDropEvent>
#include <QMimeData>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include "gui/qt/qt_backend.hpp"

namespace qt = kestrune::gui::qt;

namespace {

struct Recorder {
  QStringList calls;
  std::shared_ptr<qt::DropHandlers> handlers() {
    auto h = std::make_shared<qt::DropHandlers>();
    h->on_drop_hover = [this](bool on) { calls << (on ? "hover on" : "hover off"); };
    h->on_file_dropped = [this](const std::filesystem::path& p) { calls << "dropped " + QString::fromStdString(p); };
    return h;
  }
};

std::unique_ptr<QMimeData> files(const QStringList& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  data->setUrls(urls);
  return data;
}

// Sends one event of `kind` carrying `paths` through the hook; false when the hook consumed it.
bool pass(qt::DropHook& hook, QWindow& window, const QString& kind, const QStringList& paths) {
  const auto data = files(paths);
  const QPointF at(5, 5);
  if (kind == "drop") {
    QDropEvent e(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    return !hook.eventFilter(&window, &e);
  }
  if (kind == "enter") {
    QDragEnterEvent e(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    return !hook.eventFilter(&window, &e);
  }
  if (kind == "move") {
    QDragMoveEvent e(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    return !hook.eventFilter(&window, &e);
  }
  QDragLeaveEvent e;
  return !hook.eventFilter(&window, &e);
}

}  // namespace

class Backend : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void drops_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("three files dropped together")
        << "drop" << QStringList{"/a/one.zip", "/a/two.7z", "/b/three.rar"}
        << QStringList{"hover off", "dropped /a/one.zip", "dropped /a/two.7z", "dropped /b/three.rar"};
    QTest::newRow("a file from our drag-out folder")
        << "drop" << QStringList{"/tmp/kestrune-drag-4242/entry.txt"} << QStringList{};
    QTest::newRow("ours among others") << "drop" << QStringList{"/tmp/kestrune-drag-1/x", "/a/one.zip"}
                                       << QStringList{"hover off", "dropped /a/one.zip"};
    QTest::newRow("files hovering") << "enter" << QStringList{"/a/one.zip"} << QStringList{"hover on"};
    QTest::newRow("moving over the window") << "move" << QStringList{"/a/one.zip"} << QStringList{"hover on"};
    QTest::newRow("our own file hovering")
        << "enter" << QStringList{"/tmp/kestrune-drag-4242/entry.txt"} << QStringList{};
    QTest::newRow("the hover cancelled") << "leave" << QStringList{} << QStringList{"hover off"};
  }
  void drops() {
    QFETCH(QString, kind);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, calls);
    Recorder recorder;
    qt::DropHook hook(recorder.handlers());
    QWindow window;
    QVERIFY2(pass(hook, window, kind, paths), "the hook consumed the event");
    QCOMPARE(recorder.calls, calls);
  }

  // A source that proposes a move hears "copied"; one that offers only a
  // move, or a drop while the window would not act on it, is declined and
  // opens nothing.
  void drops_are_copies_or_declined_data() {
    QTest::addColumn<int>("offered");
    QTest::addColumn<bool>("window_takes");
    QTest::addColumn<int>("answered");
    QTest::addColumn<QStringList>("calls");
    const QStringList opened{"hover off", "dropped /a/one.zip"};
    QTest::newRow("move proposed, copy offered") << int(Qt::MoveAction | Qt::CopyAction) << true
                                                 << int(Qt::CopyAction) << opened;
    QTest::newRow("move alone offered") << int(Qt::MoveAction) << true << int(Qt::IgnoreAction)
                                        << QStringList{"hover off"};
    QTest::newRow("the window waits at a question")
        << int(Qt::MoveAction | Qt::CopyAction) << false << int(Qt::IgnoreAction) << QStringList{"hover off"};
  }
  void drops_are_copies_or_declined() {
    QFETCH(int, offered);
    QFETCH(bool, window_takes);
    QFETCH(int, answered);
    QFETCH(QStringList, calls);
    Recorder recorder;
    auto handlers = recorder.handlers();
    handlers->takes_drops = [window_takes] { return window_takes; };
    qt::DropHook hook(handlers);
    QWindow window;
    const auto data = files({"/a/one.zip"});
    QDropEvent e(QPointF(5, 5), Qt::DropActions(offered), data.get(), Qt::LeftButton, Qt::NoModifier);
    const bool consumed = hook.eventFilter(&window, &e);
    QCOMPARE(int(e.dropAction()), answered);
    QCOMPARE(e.isAccepted(), answered != int(Qt::IgnoreAction));
    QCOMPARE(consumed, answered == int(Qt::IgnoreAction));
    QCOMPARE(recorder.calls, calls);
  }

  void drops_without_handlers_do_nothing() {
    qt::DropHook hook(std::make_shared<qt::DropHandlers>());
    QWindow window;
    for (const char* kind : {"enter", "move", "drop", "leave"})
      QVERIFY(pass(hook, window, kind, {"/a/one.zip"}));
  }

  void first_render_action_runs_once() {
    // The renderer variable set: no fallback timer, only the first-frame watch.
    qputenv(qt::BACKEND_VARIABLE, qt::SOFTWARE_BACKEND);
    QQuickWindow window;
    int runs = 0;
    qt::arm_first_frame_check(
        window, [&] { ++runs; }, std::make_shared<std::vector<std::string>>(), [] {});
    for (int i = 0; i < 3; ++i) {
      Q_EMIT window.sceneGraphInitialized();
      Q_EMIT window.frameSwapped();
    }
    QCOMPARE(runs, 0);  // queued to the event loop, never run inside the renderer's report
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    QCOMPARE(runs, 1);
    Q_EMIT window.frameSwapped();
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    QCOMPARE(runs, 1);
  }
};

QTEST_MAIN(Backend)
#include "backend_main.moc"
