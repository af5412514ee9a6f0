// The text tables' plural rules and placeholder filler for QML: the one way
// a component fills a text its host gave it (UiStyle.fill calls it with the
// language applied).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

namespace kestrune::gui::inline qt {

class TextRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // `text` is a plain text, or a counted text's forms in the order of the
  // rule of the language in slot `language`; `count` picks the form (the
  // first one when the rule's form is past the list). The placeholders take
  // `args` as the tables' formatters fill them; anything else is empty.
  Q_INVOKABLE static QString fill(const QVariant& text, const QVariantList& args, int count, int language);
};

}  // namespace kestrune::gui::inline qt
