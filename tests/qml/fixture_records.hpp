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
#include "gui/qt/records.hpp"

namespace kestrune::gui::inline qt {

// `value` as the type `type`: a gadget made field by field from an object,
// anything else converted; stops the program on what does not fit.
inline QVariant fixture_value(QMetaType type, const QVariant& value, const QString& where);

// The gadget `type` with each field of `fields` set.
inline QVariant fixture_record(QMetaType type, const QVariantMap& fields, const QString& where) {
  const QMetaObject* meta = type.metaObject();
  QVariant record(type);
  for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
    const QString at = where + "." + it.key();
    const int index = meta->indexOfProperty(it.key().toUtf8().constData());
    if (index < 0) qFatal("fixture %s: %s has no such field", qPrintable(at), meta->className());
    const QMetaProperty field = meta->property(index);
    if (!field.writeOnGadget(record.data(), fixture_value(field.metaType(), it.value(), at)))
      qFatal("fixture %s: cannot be set", qPrintable(at));
  }
  return record;
}

inline QVariant fixture_value(QMetaType type, const QVariant& value, const QString& where) {
  if (value.metaType() == type) return value;
  const bool gadget = type.flags().testFlag(QMetaType::IsGadget) && type.metaObject();
  if (gadget && value.canConvert<QVariantMap>()) return fixture_record(type, value.toMap(), where);
  // A number (JS's or JSON's) for an int field must be whole; texts and flags take their own kind only.
  const QMetaType from = value.metaType();
  const bool number = from.id() == QMetaType::Double || from.id() == QMetaType::Int || from.id() == QMetaType::LongLong;
  const bool fits = type.id() == QMetaType::QString  ? from.id() == QMetaType::QString
                    : type.id() == QMetaType::Bool   ? from.id() == QMetaType::Bool
                    : type.id() == QMetaType::Int    ? number && value.toDouble() == double(value.toInt())
                    : type.id() == QMetaType::Double ? number
                                                     : false;
  if (!fits) qFatal("fixture %s: %s is no %s", qPrintable(where), from.name(), type.name());
  QVariant converted = value;
  converted.convert(type);
  return converted;
}

class Fixture : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE kestrune::gui::qt::PlanRecord plan(const QVariantMap& fields) const {
    return fixture_record(QMetaType::fromType<PlanRecord>(), fields, "plan").value<PlanRecord>();
  }
  Q_INVOKABLE kestrune::gui::qt::StatusRecord status(const QVariantMap& fields) const {
    return fixture_record(QMetaType::fromType<StatusRecord>(), fields, "status").value<StatusRecord>();
  }
  Q_INVOKABLE kestrune::gui::qt::PackRecord pack(const QVariantMap& fields) const {
    return fixture_record(QMetaType::fromType<PackRecord>(), fields, "pack").value<PackRecord>();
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
};

// `value` as `object`'s property `name` takes it: a record made from an
// object for a record's property, anything else as it is.
inline QVariant fixture_for(const QObject& object, const char* name, const QVariant& value) {
  const int index = object.metaObject()->indexOfProperty(name);
  if (index < 0) return value;
  const QMetaType type = object.metaObject()->property(index).metaType();
  if (!type.flags().testFlag(QMetaType::IsGadget)) return value;
  return fixture_value(type, value, QString::fromUtf8(name));
}

}  // namespace kestrune::gui::inline qt
