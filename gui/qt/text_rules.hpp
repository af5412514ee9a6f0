// The text tables' plural rules and placeholder filler for QML: the one way
// a component fills a text its host gave it (UiStyle.fill calls it with the
// language applied).
//
// Components keep no text of their own: the host gives `texts` (the window's
// texts by key, a counted text as its list of forms) and the component fills
// one with `UiStyle.fill(texts, key, args, count)` (`filled_text` for a text
// the host gave by itself). It calls `TextRules`, a C++ singleton of the module
// built from `gui/model/plural.cpp`, the same plural rules and "{}" filler as
// the formatters (the module cannot reach the program's text state, so
// `UiStyle.language`, written with the other language values, names the rule).
// It isolates nothing: the isolates of Arabic belong to the window's own
// `filled`, which hosts pass where a component takes it.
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
