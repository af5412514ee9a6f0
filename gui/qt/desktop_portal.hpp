// The desktop's appearance as its settings portal tells it: Qt 6.4 reports
// neither the desktop's colour scheme nor its accent, so they are read over
// the session bus and followed while the program runs.
//
// Appearance system follows `portal::DesktopWatch`:
// `org.freedesktop.portal.Settings` `Read` of `color-scheme` and `accent-color`
// in `org.freedesktop.appearance` (one second at most), then `SettingChanged`;
// `UiStyle.desktop_dark` and the two accents follow
// (`colour::with_lightness_of`: the desktop's OkLab hue and chroma at the
// style's own lightness, chroma lowered where sRGB ends). No portal: light,
// default accent.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

#include "gui/qt/ui_globals.hpp"

namespace kestrune::gui::inline qt::portal {

// The portal's answer decoded: color-scheme 1 is dark, 2 light, anything
// else says nothing; accent-color is (r, g, b) in 0..1, out of range says nothing.
std::optional<bool> dark_of(const QVariant& color_scheme);
std::optional<QColor> accent_of(const QVariant& accent_color);

// Reads both settings once (a desktop without a portal answers at once or
// within a second), calls `changed` with them, and again whenever the
// portal reports a change, for as long as it lives.
class DesktopWatch final : public QObject {
  Q_OBJECT
 public:
  explicit DesktopWatch(std::function<void(const ui_globals::Desktop&)> changed);

  // Public: the bus delivers its signals only to public slots.
 public Q_SLOTS:
  // SettingChanged(namespace, key, value), taken whole.
  void setting_changed(const QDBusMessage& message);

 private:
  std::function<void(const ui_globals::Desktop&)> changed_;
  ui_globals::Desktop desktop_;
};

}  // namespace kestrune::gui::inline qt::portal
