/*
 * Gives the main window its texts, builds Kestrune.Ui windows from QML, and ties prompts, file
 * drags and the menu check to the window's properties. Plain texts are read from the tables as a
 * whole by retranslate and announced with one signal; texts with a count or arguments are looked
 * up on request. A build registers the QML types, compiles a two-line document and hands the
 * caller a window or the reasons it failed. Code that may outlast the window holds it by QPointer,
 * and the menu check's thread reaches it through a post to the UI thread.
 */
#include "gui/qt/main_window.hpp"

#include <QtQml/qqml.h>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QThread>

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/model/display.hpp"
#include "gui/model/open_worker.hpp"
#include "gui/model/pack_flow.hpp"
#include "gui/model/questions.hpp"
#include "gui/model/status_lines.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"
#include "gui/qt/qt_backend.hpp"

// Made by Qt's type registrar for the module Kestrune.Windows.
void qml_register_types_Kestrune_Windows();

namespace kestrune::gui::inline qt {

namespace {

// QML names the records' state codes; a code moved on one side only would
// show another page or button quietly.
template <class Named, class Code>
constexpr bool same_codes(std::initializer_list<std::pair<Named, Code>> pairs) {
  // Runs inside the static_asserts below, so a mismatch stops the build. Only the listed pairs are
  // compared: a state added to either enumeration needs its own pair there to be checked.
  for (const auto& [named, code] : pairs)
    if (static_cast<int>(named) != static_cast<int>(code)) return false;
  return true;
}
static_assert(same_codes<run_states::Code, RunState>({{run_states::Checking, STATE_CHECKING},
                                                      {run_states::Verifying, STATE_VERIFYING},
                                                      {run_states::Running, STATE_RUNNING},
                                                      {run_states::Pausing, STATE_PAUSING},
                                                      {run_states::Paused, STATE_PAUSED},
                                                      {run_states::Finished, STATE_FINISHED},
                                                      {run_states::Failed, STATE_FAILED},
                                                      {run_states::NoSpace, STATE_NO_SPACE},
                                                      {run_states::WaitingSpace, STATE_WAITING_SPACE}}));
static_assert(same_codes<pack_states::Code, PackStep>({{pack_states::Reading, PackStep::Reading},
                                                       {pack_states::Ready, PackStep::Ready},
                                                       {pack_states::Packing, PackStep::Packing},
                                                       {pack_states::Pausing, PackStep::Pausing},
                                                       {pack_states::Paused, PackStep::Paused},
                                                       {pack_states::Cancelled, PackStep::Cancelled},
                                                       {pack_states::Packed, PackStep::Packed},
                                                       {pack_states::Failed, PackStep::Failed},
                                                       {pack_states::PuttingBack, PackStep::PuttingBack},
                                                       {pack_states::PutBack, PackStep::PutBack}}));
static_assert(
    same_codes<archive_states::Code, ArchiveState>({{archive_states::New, ArchiveState::New},
                                                    {archive_states::PartlyExtracted, ArchiveState::PartlyExtracted},
                                                    {archive_states::AllExtracted, ArchiveState::AllExtracted}}));

QString text_of(texts::Key key) { return QString::fromStdString(texts::lookup(key)); }

// In the order of NameEncoding: cp437, cp932, gbk, big5, euc-kr, cp866, cp1251, utf-8.
constexpr std::array ENCODING_KEYS = {
    texts::Key::encoding_cp437,  texts::Key::encoding_cp932, texts::Key::encoding_gbk,    texts::Key::encoding_big5,
    texts::Key::encoding_euc_kr, texts::Key::encoding_cp866, texts::Key::encoding_cp1251, texts::Key::encoding_utf8};

}  // namespace

// The connections come before retranslate so that its texts_changed is already passed on as
// formats_line_changed; formats_line depends on both the language and rar_supported.
MainWindow::MainWindow(QObject* parent) : QObject(parent) {
  connect(this, &MainWindow::rar_supported_changed, this, &MainWindow::formats_line_changed);
  connect(this, &MainWindow::texts_changed, this, &MainWindow::formats_line_changed);
  retranslate();
}

QString MainWindow::formats_line() const {
  return text_of(rar_supported_ ? texts::Key::formats_with_rar : texts::Key::formats_without_rar);
}

// Counted rows are left out because their form depends on a number; QML gets those through filled
// instead.
QVariantMap plain_texts() {
  QVariantMap all;
  for (const texts::TextRow& row : texts::TEXT_ROWS)
    if (!row.plural)
      all.insert(QString::fromUtf8(row.key.data(), static_cast<qsizetype>(row.key.size())),
                 QString::fromStdString(texts::lookup_row(row, texts::language_index(), {})));
  return all;
}

void MainWindow::retranslate() {
  QStringList names;
  // The position in ENCODING_KEYS is the position in the list shown: cp437 is 0, cp932 1, gbk 2
  // and big5 3. Reordering the keys alone would put the wrong label on an encoding.
  for (const texts::Key key : ENCODING_KEYS) names.push_back(text_of(key));
  // Both members are replaced before the one signal, since encodings and texts share
  // texts_changed; a binding woken by it reads the new language from either.
  texts_ = plain_texts();
  encodings_ = std::move(names);
  Q_EMIT texts_changed();
}

QString filled_text(const QString& key, const QStringList& args, int count) {
  const std::string name = key.toStdString();
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(args.size()));
  for (const QString& a : args) values.push_back(a.toStdString());
  for (const texts::TextRow& row : texts::TEXT_ROWS)
    if (row.key == name) return QString::fromStdString(texts::counted_row(row, texts::language_index(), values, count));
  return {};
}

QString MainWindow::filled(const QString& key, const QStringList& args, int count) const {
  return filled_text(key, args, count);
}

int MainWindow::arrow_on_row(int row, bool right) { return on_arrow_on_row ? on_arrow_on_row(row, right) : 0; }

bool MainWindow::set_folder_expanded(int row, int mode) {
  return on_set_folder_expanded ? on_set_folder_expanded(row, mode) : false;
}

namespace {

// In both show methods the open flag is set last, so by the time the prompt appears its texts
// belong to this question and not to the previous one.
class MainWindowPrompts final : public QuestionPrompts {
 public:
  explicit MainWindowPrompts(MainWindow& ui) : ui_(&ui) {}
  void show_password(const std::string& archive_name, bool incorrect) override {
    if (!ui_) return;
    ui_->set_password_archive_name(QString::fromStdString(archive_name));
    ui_->set_password_incorrect(incorrect);
    ui_->set_password_prompt_open(true);
  }
  void close_password() override {
    if (ui_) ui_->set_password_prompt_open(false);
  }
  void show_replace(const std::string& existing, const std::string& repeat, bool archive_cut) override {
    if (!ui_) return;
    ui_->set_replace_existing_text(QString::fromStdString(existing));
    ui_->set_replace_explanation(
        text_of(archive_cut ? texts::Key::replace_explained_cut : texts::Key::replace_explained));
    ui_->set_replace_repeat_text(QString::fromStdString(repeat));
    ui_->set_replace_prompt_open(true);
  }
  void close_replace() override {
    if (ui_) ui_->set_replace_prompt_open(false);
  }

 private:
  QPointer<MainWindow> ui_;
};

}  // namespace

std::shared_ptr<QuestionPrompts> main_window_prompts(MainWindow& ui) { return std::make_shared<MainWindowPrompts>(ui); }

void register_window_interfaces() {
  static const bool once = (qml_register_types_Kestrune_Windows(), true);
  (void)once;
}

Result<QQuickWindow*> build_main_window(QQmlEngine& engine, MainWindow& ui, const QString& qml_dir) {
  return build_window(engine, "MainWindow", "the main window", ui, qml_dir);
}

Result<QQuickWindow*> build_window(QQmlEngine& engine, const char* type, const char* what,
                                   const QVariantMap& properties, const QString& qml_dir) {
  register_window_interfaces();
  engine.addImportPath(qml_dir);
  QQmlComponent component(&engine);
  // For type MainWindow the document is "import Kestrune.Ui", a line break and "MainWindow {}".
  // The registered types and the import path have to be in place by now, since the import is
  // resolved from here on.
  component.setData(QByteArray("import Kestrune.Ui\n") + type + " {}\n", QUrl());
  QObject* made = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
  auto* window = qobject_cast<QQuickWindow*>(made);
  // Two failures meet here: either nothing was made, and component.errors() says why, or an object
  // was made that is no QQuickWindow, which is deleted and, with no errors to list, reported as
  // "not a window". Deleting a null pointer does nothing.
  if (!window) {
    delete made;
    QString why;
    for (const QQmlError& e : component.errors()) why += (why.isEmpty() ? "" : "; ") + e.toString();
    return fail(Error("building " + std::string(what) + ": " +
                      (why.isEmpty() ? QStringLiteral("not a window") : why).toStdString()));
  }
  // The caller owns the window: the component gives up what it creates, and ends with this
  // function while the window lives on.
  return window;
}

Result<QQuickWindow*> build_window(QQmlEngine& engine, const char* type, const char* what, QObject& ui,
                                   const QString& qml_dir) {
  // The interface goes in as an initial property and is not set afterwards, because the views
  // declare ui as required and creation fails without it.
  return build_window(engine, type, what, {{QStringLiteral("ui"), QVariant::fromValue(&ui)}}, qml_dir);
}

void connect_drop_hover(DropHandlers& handlers, MainWindow& ui) {
  handlers.on_drop_hover = [window = QPointer<MainWindow>(&ui)](bool hover) {
    // A hover reported on another thread is dropped, not queued, since the window's properties may
    // be touched only on its own thread.
    if (!window || QThread::currentThread() != window->thread()) return;
    window->set_drop_hover(hover);
  };
}

// The flag is shared by both connections and the posted function, and the connections are made
// before the thread starts so that no change is missed. Example: read finds the menus installed,
// but the user unticks the box before the post runs; toggled is then true and the late answer is
// discarded.
void start_menu_check(MainWindow& ui, std::function<bool()> read) {
  auto toggled = std::make_shared<bool>(false);
  // Any change of the box meanwhile (its own toggle, the settings window's
  // switch) is newer than what the check read.
  QObject::connect(&ui, &MainWindow::context_menu_toggled, &ui, [toggled] { *toggled = true; });
  QObject::connect(&ui, &MainWindow::context_menu_installed_changed, &ui, [toggled] { *toggled = true; });
  std::thread([read = std::move(read), window = QPointer<MainWindow>(&ui), toggled]() mutable {
    const bool installed = read();
    // The pointer and the flag are only looked at on the UI thread.
    best_effort(ui_post::post([window, toggled, installed] {
      if (window && !*toggled) window->set_context_menu_installed(installed);
    }));  // no loop left: no window to set
  }).detach();
}

}  // namespace kestrune::gui::inline qt
