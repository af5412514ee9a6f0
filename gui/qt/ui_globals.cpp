#include "gui/qt/ui_globals.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "gui/model/colour.hpp"
#include "gui/model/i18n.hpp"

namespace kestrune::gui::inline qt::ui_globals {

namespace {

// setProperty gives false for a member the style does not have; a renamed
// member must not leave the window quietly in its defaults.
Result<void> set(QObject& style, const char* member, const QVariant& value) {
  if (!style.setProperty(member, value)) return fail(Error(std::string("the window's style has no member ") + member));
  return {};
}

QColor to_qcolor(const colour::Rgb& c) { return QColor(c.r, c.g, c.b); }

}  // namespace

Result<void> write_member(QObject& object, const char* member, const QVariant& value) {
  // setProperty gives false for a member the object does not declare.
  if (!object.setProperty(member, value)) return fail(Error(std::string("the window has no member ") + member));
  return {};
}

Result<QObject*> style_of(QQmlEngine& engine) {
  // Qt 6.4 has no lookup of a QML-file singleton by name; a binding in the
  // engine reaches the same instance every component of the engine reads.
  QQmlComponent reader(&engine);
  reader.setData("import QtQml\nimport Kestrune.Ui\nQtObject { readonly property QtObject style: UiStyle }\n", QUrl());
  std::unique_ptr<QObject> made(reader.isReady() ? reader.create() : nullptr);
  QObject* style = made ? made->property("style").value<QObject*>() : nullptr;
  if (!style) {
    const QString why = made ? QStringLiteral("UiStyle is not an object") : reader.errorString().trimmed();
    return fail(Error("finding the window's style: " + why.toStdString()));
  }
  return style;
}

Result<void> apply_language(QObject& style) {
  const i18n::StyleValues values = i18n::apply_language();
  TRY(set(style, "font_family", QString::fromStdString(values.font_family)));
  TRY(set(style, "small_font_bonus", static_cast<int>(values.small_font_bonus)));
  TRY(set(style, "right_to_left", values.right_to_left));
  TRY(set(style, "language", values.language));
  TRY(set(style, "language_applied", values.language_applied));
  // Only a GUI application has a layout direction to turn; under a console one Qt would crash here.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QGuiApplication::setLayoutDirection(values.right_to_left ? Qt::RightToLeft : Qt::LeftToRight);
  return {};
}

Result<void> set_color_scheme(QObject& style, int scheme) { return set(style, "color_scheme", scheme); }

Result<void> set_desktop(QObject& style, const Desktop& desktop) {
  TRY(set(style, "desktop_dark", desktop.dark.value_or(false)));
  colour::Rgb dark = colour::DARK_ACCENT, light = colour::LIGHT_ACCENT;
  if (desktop.accent && desktop.accent->isValid()) {
    const colour::Rgb wanted{desktop.accent->red(), desktop.accent->green(), desktop.accent->blue()};
    dark = colour::with_lightness_of(wanted, colour::DARK_ACCENT);
    light = colour::with_lightness_of(wanted, colour::LIGHT_ACCENT);
  }
  TRY(set(style, "dark_accent", to_qcolor(dark)));
  TRY(set(style, "light_accent", to_qcolor(light)));
  return {};
}

int color_scheme_of(settings::Appearance appearance) {
  switch (appearance) {
    case settings::Appearance::dark:
      return 1;
    case settings::Appearance::light:
      return 2;
    case settings::Appearance::system:
      break;
  }
  return 0;
}

Result<void> apply_style(QObject& style, settings::Appearance appearance) {
  TRY(apply_language(style));
  if (appearance == settings::Appearance::system) return {};
  return set_color_scheme(style, color_scheme_of(appearance));
}

Result<void> apply_style(QQmlEngine& engine, settings::Appearance appearance) {
  QObject* style = TRY(style_of(engine));
  return apply_style(*style, appearance);
}

}  // namespace kestrune::gui::inline qt::ui_globals
