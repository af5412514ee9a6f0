// ui-probe: renders one component of Kestrune.Ui (or a QML file) offscreen
// with the software renderer, writes the frame as a PNG and dumps the item
// tree as JSON: type, object name, text, geometry in the window, visibility,
// and the accessible role and name an assistive tool would see.
//
//   ui-probe (--component NAME | --file QML) [--properties JSON] [--ui-style JSON]
//            [--size WxH] [--png FILE] [--tree FILE|-] [--import DIR]
//
// --properties are the component's initial properties, --ui-style the UiStyle
// members set before it is built (for example {"color_scheme": 2,
// "right_to_left": true}); a record's property takes an object of its fields,
// and a QML file may make records with Kestrune.Fixtures' Fixture. A JSON
// argument that starts with "@" names a file.
#include <QAccessible>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <optional>

#include "tests/qml/fixture_records.hpp"

namespace {

struct Options {
  QString component;
  QString file;
  QString properties;
  QString style;
  QString size;
  QString png;
  QString tree;
  QString import_dir = QStringLiteral(KESTRUNE_QML_DIR);
};

int fail(const QString& message) {
  std::fprintf(stderr, "ui-probe: %s\n", qPrintable(message));
  return 1;
}

std::optional<Options> parse(const QStringList& args) {
  Options o;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (i + 1 >= args.size()) return std::nullopt;
    QString* target = a == "--component"    ? &o.component
                      : a == "--file"       ? &o.file
                      : a == "--properties" ? &o.properties
                      : a == "--ui-style"   ? &o.style
                      : a == "--size"       ? &o.size
                      : a == "--png"        ? &o.png
                      : a == "--tree"       ? &o.tree
                      : a == "--import"     ? &o.import_dir
                                            : nullptr;
    if (!target) return std::nullopt;
    *target = args[++i];
  }
  if (o.component.isEmpty() == o.file.isEmpty()) return std::nullopt;
  return o;
}

// The object of a JSON argument; false with `problem` set when it is not one.
bool json_object(const QString& argument, const char* what, QJsonObject& object, QString& problem) {
  if (argument.isEmpty()) return true;
  QByteArray bytes = argument.toUtf8();
  if (argument.startsWith('@')) {
    QFile f(argument.mid(1));
    if (!f.open(QIODevice::ReadOnly)) {
      problem = QStringLiteral("reading %1: %2").arg(f.fileName(), f.errorString());
      return false;
    }
    bytes = f.readAll();
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (!doc.isObject()) {
    problem = QStringLiteral("%1: not a JSON object").arg(what);
    return false;
  }
  object = doc.object();
  return true;
}

// "MeterBar_QMLTYPE_3" and "QQuickRectangle" read as "MeterBar" and "Rectangle".
QString type_name(const QObject* object) {
  QString name = QString::fromLatin1(object->metaObject()->className());
  for (const char* mark : {"_QMLTYPE_", "_QML_"}) {
    const qsizetype at = name.indexOf(QLatin1String(mark));
    if (at > 0) name.truncate(at);
  }
  if (name.startsWith(QLatin1String("QQuick"))) name.remove(0, 6);
  return name;
}

QJsonObject describe(QQuickItem* item) {
  QJsonObject node;
  node["type"] = type_name(item);
  if (!item->objectName().isEmpty()) node["name"] = item->objectName();
  const QVariant text = item->property("text");
  if (text.isValid() && text.canConvert<QString>()) node["text"] = text.toString();
  const QPointF at = item->mapToScene(QPointF(0, 0));
  node["x"] = at.x();
  node["y"] = at.y();
  node["width"] = item->width();
  node["height"] = item->height();
  node["visible"] = item->isVisible();
  if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item)) {
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    const char* role = roles.valueToKey(face->role());
    node["role"] = role ? QString::fromLatin1(role) : QString::number(face->role());
    node["accessible_name"] = face->text(QAccessible::Name);
  }
  QJsonArray children;
  for (QQuickItem* child : item->childItems()) children.append(describe(child));
  if (!children.isEmpty()) node["children"] = children;
  return node;
}

// Sets the members on the style singleton through QML, where the singleton
// lives, and reads back the window background it gives.
bool apply_style(QQmlEngine& engine, const QJsonObject& style, QColor& background, QString& problem) {
  QQmlComponent setter(&engine);
  setter.setData("import QtQuick\nimport Kestrune.Ui\n"
                 "QtObject { function apply(json) {\n"
                 "  const m = JSON.parse(json)\n"
                 "  for (const k in m) UiStyle[k] = m[k]\n "
                 "  return UiStyle.background } }",
                 QUrl());
  std::unique_ptr<QObject> object(setter.isReady() ? setter.create() : nullptr);
  if (!object) {
    problem = setter.errorString().trimmed();
    return false;
  }
  QVariant result;
  QMetaObject::invokeMethod(object.get(), "apply", Q_RETURN_ARG(QVariant, result),
                            Q_ARG(QVariant, QString::fromUtf8(QJsonDocument(style).toJson())));
  background = result.value<QColor>();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Offscreen and drawn by the software renderer unless the caller says otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  // Active before any item exists, as when an assistive tool is running.
  QAccessible::setActive(true);
  const auto options = parse(QGuiApplication::arguments());
  if (!options)
    return fail(QStringLiteral("usage: ui-probe (--component NAME | --file QML) [--properties JSON] [--ui-style JSON] "
                       "[--size WxH] [--png FILE] [--tree FILE|-] [--import DIR]"));
  QJsonObject properties, style;
  QString problem;
  if (!json_object(options->properties, "--properties", properties, problem) ||
      !json_object(options->style, "--ui-style", style, problem))
    return fail(problem);

  kestrune::gui::Fixture::register_type();
  QQmlEngine engine;
  engine.addImportPath(options->import_dir);
  QColor background;
  if (!apply_style(engine, style, background, problem)) return fail(problem);

  QQmlComponent component(&engine);
  if (!options->file.isEmpty())
    component.loadUrl(QUrl::fromLocalFile(options->file));
  else
    component.setData(QStringLiteral("import Kestrune.Ui\n%1 {}\n").arg(options->component).toUtf8(), QUrl());
  if (!component.isReady()) return fail(component.errorString().trimmed());
  std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
  if (!object) return fail(component.errorString().trimmed());
  QVariantMap initial;
  for (auto it = properties.begin(); it != properties.end() && problem.isEmpty(); ++it) {
    const QByteArray name = it.key().toUtf8();
    initial.insert(it.key(), kestrune::gui::fixture_for(*object, name.constData(), it.value().toVariant(), problem));
  }
  if (problem.isEmpty()) component.setInitialProperties(object.get(), initial);
  // Completed either way: an object begun and never completed cannot be deleted safely.
  component.completeCreate();
  if (!problem.isEmpty()) return fail(QStringLiteral("--properties: ") + problem);
  if (!component.errors().isEmpty()) return fail(component.errorString().trimmed());
  auto* item = qobject_cast<QQuickItem*>(object.get());
  if (!item) return fail(QStringLiteral("%1 is not an item").arg(type_name(object.get())));

  QSize size(qRound(item->width()), qRound(item->height()));
  if (!options->size.isEmpty()) {
    const QStringList wh = options->size.split('x');
    bool w_ok = false, h_ok = false;
    if (wh.size() == 2) size = QSize(wh[0].toInt(&w_ok), wh[1].toInt(&h_ok));
    if (!w_ok || !h_ok || size.isEmpty()) return fail(QStringLiteral("--size: not WIDTHxHEIGHT: %1").arg(options->size));
    item->setSize(size);
  }
  if (size.isEmpty()) {
    size = QSize(400, 300);
    item->setSize(size);
  }

  QQuickWindow window;
  window.setColor(background);
  window.resize(size);
  item->setParentItem(window.contentItem());
  window.show();

  // grabWindow renders a frame of its own, after the layouts have settled.
  QCoreApplication::processEvents();
  QImage frame = window.grabWindow();
  if (frame.isNull()) return fail(QStringLiteral("the window could not be rendered"));

  if (!options->png.isEmpty() && !frame.convertToFormat(QImage::Format_RGBA8888).save(options->png, "PNG"))
    return fail(QStringLiteral("writing %1").arg(options->png));
  if (!options->tree.isEmpty()) {
    const QByteArray dump = QJsonDocument(describe(item)).toJson(QJsonDocument::Indented);
    if (options->tree == "-") {
      std::fwrite(dump.constData(), 1, static_cast<size_t>(dump.size()), stdout);
    } else {
      QFile out(options->tree);
      if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(dump) != dump.size())
        return fail(QStringLiteral("writing %1: %2").arg(out.fileName(), out.errorString()));
    }
  }
  return 0;
}
