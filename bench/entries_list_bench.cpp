// The entries list over a large deep tree: the time to the first frame, how
// many rows have delegates, the frame time while scrolling and while a folder
// of 10,000 files opens and closes, and the peak resident memory. Offscreen
// with the software renderer, 800 × 600; each frame is drawn through
// grabWindow, which polishes, synchronises and renders at once. Delegates
// count every row instance alive, shown or kept for reuse, at the first
// frame and at the end. Run by hand:
//
//   build/bench/entries_list_bench [ROWS...]     (default 100000 1000000)
//
// "model ms" is building the tree and handing it to the rows model; "first
// ms" from making the list to its first frame, in a process that has drawn
// nothing before.
//
// Never a test: the numbers depend on the machine.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/qt/entry_rows.hpp"

using namespace kestrune::gui;

namespace {

constexpr size_t BIG_FOLDER_FILES = 10'000;

// A tree ten wide at every level, all folders open, cut off once `rows`
// rows are shown; then one closed folder of 10,000 files at the row given
// back in `big_row`, a third of the way down.
EntriesModel deep_tree(size_t rows, size_t& big_row) {
  EntriesModel m;
  m.nodes.emplace_back();
  const auto add = [&](size_t parent, std::string name, bool dir, int depth, bool shown) {
    Entry e;
    e.name = std::move(name);
    e.is_dir = dir;
    e.expanded = dir && shown;
    e.size = dir ? 0 : 1000 + m.nodes.size();
    e.parent = parent;
    const size_t node = m.nodes.size();
    m.nodes[parent].children.push_back(node);
    m.nodes.push_back(std::move(e));
    if (shown) m.rows.push_back({node, depth});
    return node;
  };
  std::function<void(size_t, int)> fill = [&](size_t parent, int depth) {
    for (int i = 0; i < 10 && m.rows.size() < rows; ++i) {
      const bool leaf = depth == 5;
      const size_t node =
          add(parent, (leaf ? "file " : "folder ") + std::to_string(i) + (leaf ? ".txt" : ""), !leaf, depth, true);
      if (!leaf) fill(node, depth + 1);
    }
  };
  while (m.rows.size() < rows) fill(0, 0);
  big_row = m.rows.size() / 3;
  const size_t parent = m.rows[big_row].node;
  const size_t big = add(parent, "big folder", true, m.rows[big_row].depth + 1, false);
  m.nodes[big].expanded = false;
  m.rows.insert(m.rows.begin() + static_cast<std::ptrdiff_t>(big_row + 1), {big, m.rows[big_row].depth + 1});
  for (size_t i = 0; i < BIG_FOLDER_FILES; ++i) add(big, "part " + std::to_string(i) + ".bin", false, 0, false);
  big_row += 1;
  return m;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

struct Times {
  double mean = 0, p50 = 0, p95 = 0, max = 0;
};
Times summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Times t;
  for (double v : ms) t.mean += v / static_cast<double>(ms.size());
  t.p50 = ms[ms.size() / 2];
  t.p95 = ms[ms.size() * 95 / 100];
  t.max = ms.back();
  return t;
}

int live_delegates(QQuickItem* view) {
  auto* content = view->property("contentItem").value<QQuickItem*>();
  int n = 0;
  for (QQuickItem* c : content->childItems())
    if (std::string(c->metaObject()->className()).starts_with("EntryRow")) ++n;
  return n;
}

double frame(QQuickWindow& window) {
  QElapsedTimer t;
  t.start();
  (void)window.grabWindow();
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void run(size_t rows) {
  size_t big_row = 0;
  EntryRows model;
  QElapsedTimer built;
  built.start();
  model.reset(deep_tree(rows, big_row));
  const double model_ms = static_cast<double>(built.nsecsElapsed()) / 1e6;
  const size_t big_node = model.entries().rows[big_row].node;

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral(KESTRUNE_QML_DIR));
  QQuickWindow window;
  window.resize(800, 600);
  QElapsedTimer first;
  first.start();
  QQmlComponent component(&engine);
  component.setData("import Kestrune.Ui\nEntriesList { width: 800; height: 600 }\n", QUrl());
  auto* list = qobject_cast<QQuickItem*>(component.create());
  if (list == nullptr) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  list->setProperty("rows", QVariant::fromValue(static_cast<QObject*>(&model)));
  list->setParentItem(window.contentItem());
  window.show();
  (void)window.grabWindow();
  const double first_ms = static_cast<double>(first.nsecsElapsed()) / 1e6;
  auto* view = list->property("view").value<QQuickItem*>();
  const int live = live_delegates(view);

  // Scrolling: three rows a frame down from the top, then a page a frame.
  std::vector<double> scroll;
  for (int i = 1; i <= 300; ++i) {
    view->setProperty("contentY", i * 3 * 26);
    scroll.push_back(frame(window));
  }
  std::vector<double> paging;
  const double last = static_cast<double>(rows) * 26 - 559;
  for (int i = 1; i <= 100; ++i) {
    view->setProperty("contentY", std::min(last, i * (last / 100)));
    paging.push_back(frame(window));
  }

  // The big folder opens and closes, shown at the top of the view.
  view->setProperty("contentY", static_cast<double>(big_row) * 26);
  (void)frame(window);
  std::vector<double> open, close;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    std::vector<VisibleRow> children;
    children.reserve(BIG_FOLDER_FILES);
    const int32_t depth = model.entries().rows[big_row].depth + 1;
    for (size_t child : model.entries().nodes[big_node].children) children.push_back({child, depth});
    model.entries().nodes[big_node].expanded = true;
    model.rows_changed(big_row, big_row);
    model.insert_rows(big_row + 1, children);
    (void)window.grabWindow();
    open.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
    model.entries().nodes[big_node].expanded = false;
    model.rows_changed(big_row, big_row);
    model.remove_rows(big_row + 1, BIG_FOLDER_FILES);
    (void)window.grabWindow();
    close.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  const int live_after = live_delegates(view);

  const Times s = summary(scroll), p = summary(paging), o = summary(open), c = summary(close);
  std::printf(
      "| %9zu | %8.1f | %8.1f | %4d / %4d | %5.2f / %5.2f / %5.2f | %5.2f / %5.2f / %5.2f | %6.1f / %6.1f | %6.1f / "
      "%6.1f | "
      "%5ld |\n",
      rows, model_ms, first_ms, live, live_after, s.p50, s.p95, s.max, p.p50, p.p95, p.max, o.p50, o.max, c.p50, c.max,
      peak_rss_mib());
  std::fflush(stdout);
  delete list;
}

}  // namespace

// One size in a process of its own (`--one ROWS`), so that each starts
// cold and its peak memory is its own.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (argc == 3 && std::string_view(argv[1]) == "--one") {
    QGuiApplication app(argc, argv);
    run(std::stoul(argv[2]));
    return 0;
  }
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) sizes.emplace_back(argv[i]);
  if (sizes.empty()) sizes = {"100000", "1000000"};
  std::printf("frame times in ms as p50 / p95 / max; open and close of 10,000 files as p50 / max; RSS in MiB\n");
  std::printf(
      "| rows      | model ms | first ms | delegates   | scroll 3 rows/frame   | scroll a page/frame   | open 10^4     "
      "  | close "
      "10^4      | peak  |\n");
  std::printf(
      "|-----------|----------|----------|-------------|-----------------------|-----------------------|---------------"
      "--|--------"
      "---------|-------|\n");
  std::fflush(stdout);
  for (const std::string& rows : sizes) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--one", rows.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "entries_list_bench: the run of %s rows failed\n", rows.c_str());
      return 1;
    }
  }
  return 0;
}
