// Fixture: the window's records made from a test's own object, as
// `Fixture.plan({fits: true, missing_text: "3 MB"})`, `Fixture.status(...)`
// and `Fixture.pack(...)` (a pack's keep_plan and remove_plan as objects of
// their own). Each key must be a field of the record: a misspelt one stops
// the test program, so a fixture cannot quietly set nothing. Registered in
// Kestrune.Fixtures by the test programs whose QML passes records.
#pragma once

#include <QtQml/qqml.h>
#include <QMetaProperty>
#include <QObject>
#include <QVariantMap>

#include "gui/qt/main_window.hpp"
#include "gui/qt/qml_values.hpp"

namespace kestrune::gui::inline qt {

// `value` as the type `type`: a gadget made field by field from an object,
// anything else converted. What does not fit sets `problem` (the first one
// only) and gives an invalid value.
inline QVariant fixture_value(QMetaType type, const QVariant& value, const QString& where, QString& problem);

// The gadget `type` with each field of `fields` set.
inline QVariant fixture_record(QMetaType type, const QVariantMap& fields, const QString& where, QString& problem) {
  const QMetaObject* meta = type.metaObject();
  QVariant record(type);
  for (auto it = fields.cbegin(); it != fields.cend() && problem.isEmpty(); ++it) {
    const QString at = where + "." + it.key();
    const int index = meta->indexOfProperty(it.key().toUtf8().constData());
    if (index < 0) {
      problem = QStringLiteral("%1: %2 has no such field").arg(at, QString::fromLatin1(meta->className()));
      break;
    }
    const QMetaProperty field = meta->property(index);
    const QVariant converted = fixture_value(field.metaType(), it.value(), at, problem);
    if (problem.isEmpty() && !field.writeOnGadget(record.data(), converted))
      problem = QStringLiteral("%1: cannot be set").arg(at);
  }
  return problem.isEmpty() ? record : QVariant();
}

inline QVariant fixture_value(QMetaType type, const QVariant& value, const QString& where, QString& problem) {
  if (value.metaType() == type) return value;
  const bool gadget = type.flags().testFlag(QMetaType::IsGadget) && type.metaObject();
  if (gadget && value.canConvert<QVariantMap>()) return fixture_record(type, value.toMap(), where, problem);
  // A number (JS's or JSON's) for an int field must be whole; texts and flags take their own kind only.
  const QMetaType from = value.metaType();
  const bool number = from.id() == QMetaType::Double || from.id() == QMetaType::Int || from.id() == QMetaType::LongLong;
  const bool fits = type.id() == QMetaType::QString  ? from.id() == QMetaType::QString
                    : type.id() == QMetaType::Bool   ? from.id() == QMetaType::Bool
                    : type.id() == QMetaType::Int    ? number && value.toDouble() == double(value.toInt())
                    : type.id() == QMetaType::Double ? number
                                                     : false;
  if (!fits) {
    problem =
        QStringLiteral("%1: %2 is no %3")
            .arg(where, QString::fromLatin1(from.name() ? from.name() : "nothing"), QString::fromLatin1(type.name()));
    return {};
  }
  QVariant converted = value;
  converted.convert(type);
  return converted;
}

class Fixture : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE kestrune::gui::qt::PlanRecord plan(const QVariantMap& fields) const {
    return made<PlanRecord>(fields, "plan");
  }
  Q_INVOKABLE kestrune::gui::qt::StatusRecord status(const QVariantMap& fields) const {
    return made<StatusRecord>(fields, "status");
  }
  Q_INVOKABLE kestrune::gui::qt::PackRecord pack(const QVariantMap& fields) const {
    return made<PackRecord>(fields, "pack");
  }

  // Once per process, with the windows' interfaces the records belong to.
  static void register_type() {
    static const bool once =
        (register_window_interfaces(),
         qmlRegisterSingletonType<Fixture>("Kestrune.Fixtures", 1, 0, "Fixture",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new Fixture; }),
         true);
    (void)once;
  }

 private:
  // A test's fixture that names no field of the record ends the test program.
  template <class Record>
  static Record made(const QVariantMap& fields, const char* what) {
    QString problem;
    const QVariant record = fixture_record(QMetaType::fromType<Record>(), fields, QString::fromLatin1(what), problem);
    if (!problem.isEmpty()) qFatal("fixture %s", qPrintable(problem));
    return record.value<Record>();
  }
};

// `value` as `object`'s property `name` takes it: a record made from an
// object for a record's property, anything else as it is; `problem` as
// fixture_value sets it.
inline QVariant fixture_for(const QObject& object, const char* name, const QVariant& value, QString& problem) {
  const int index = object.metaObject()->indexOfProperty(name);
  if (index < 0) return value;
  const QMetaType type = object.metaObject()->property(index).metaType();
  if (!type.flags().testFlag(QMetaType::IsGadget)) return value;
  return fixture_value(type, value, QString::fromUtf8(name), problem);
}

// The same for a test's own fixture: a problem ends the test program.
inline QVariant fixture_for(const QObject& object, const char* name, const QVariant& value) {
  QString problem;
  QVariant made = fixture_for(object, name, value, problem);
  if (!problem.isEmpty()) qFatal("fixture %s", qPrintable(problem));
  return made;
}

}  // namespace kestrune::gui::inline qt
