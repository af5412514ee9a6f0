/*
 * Turns a text or a list of plural forms coming from QML into one finished string: a script value
 * is unwrapped first, then one form is chosen, then the arguments, each converted to a string,
 * fill it.
 */
#include "gui/qt/text_rules.hpp"

#include <QJSValue>

#include <string>
#include <vector>

#include "gui/model/plural.hpp"

namespace kestrune::gui::inline qt {

QString TextRules::fill(const QVariant& given, const QVariantList& args, int count, int language) {
  // A JS array may arrive still as a script value.
  const QVariant text =
      given.metaType() == QMetaType::fromType<QJSValue>() ? given.value<QJSValue>().toVariant() : given;
  QString chosen;
  if (text.typeId() == QMetaType::QString) {
    chosen = text.toString();
  } else if (text.typeId() == QMetaType::QVariantList || text.typeId() == QMetaType::QStringList) {
    const QVariantList forms = text.toList();
    if (forms.isEmpty()) return {};
    // An empty list has already returned, so index 0 exists here: with two forms in the list, form
    // 2 becomes form 0.
    qsizetype form = texts::plural_form(language, count);
    if (form >= forms.size()) form = 0;
    chosen = forms[form].toString();
  } else {
    return {};
  }
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(args.size()));
  for (const QVariant& a : args) values.push_back(a.toString().toStdString());
  return QString::fromStdString(texts::fill(chosen.toStdString(), values));
}

}  // namespace kestrune::gui::inline qt
