// The window's design values as its engine holds them: the UiStyle
// singleton of Kestrune.Ui, which every component of one engine reads. The
// language and the colour scheme reach a window only through here.
#pragma once

#include <QColor>

#include <optional>

#include "core/base/errors.hpp"
#include "gui/process/settings.hpp"

class QObject;
class QVariant;
class QQmlEngine;

namespace kestrune::gui::inline qt::ui_globals {

// Writes a member of a QML object the controller does not own an interface
// for (the style, the About window); a member it does not have is an error,
// not a new member that nothing reads.
Result<void> write_member(QObject& object, const char* member, const QVariant& value);

// The engine's UiStyle instance, made on first use; an error naming Qt's
// reasons when the module gives none (not found, not a singleton).
Result<QObject*> style_of(QQmlEngine& engine);

// Writes the current language's style values (font, small-font bonus,
// reading direction, applied) and turns the application's layout direction
// with it, so that native dialogs and menus follow.
Result<void> apply_language(QObject& style);

// 0 follows the desktop, 1 dark, 2 light; every colour follows at once.
Result<void> set_color_scheme(QObject& style, int scheme);

// What the desktop reports of its appearance; none where it says nothing.
struct Desktop {
  std::optional<bool> dark;
  std::optional<QColor> accent;
};
// Gives the style what the desktop reports: the dark flag of scheme 0 and
// the accent, which keeps the style's own lightness in each appearance.
Result<void> set_desktop(QObject& style, const Desktop& desktop);

// The scheme of UiStyle for an appearance: 0 follows the desktop, 1 dark, 2 light.
int color_scheme_of(settings::Appearance appearance);

// A window's start: the language's values, then the appearance's scheme
// (light and dark set it; system keeps following the desktop).
Result<void> apply_style(QObject& style, settings::Appearance appearance);
Result<void> apply_style(QQmlEngine& engine, settings::Appearance appearance);

}  // namespace kestrune::gui::inline qt::ui_globals
