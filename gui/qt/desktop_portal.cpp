/*
 * Fetches the desktop's colour scheme and accent over the session bus and hands them to a
 * callback. The constructor subscribes to changes, reads both values with blocking calls and
 * reports once; after that, each matching signal updates one value and reports both. Reads and
 * signals share the same decoders, which turn an unusable value into none.
 */
#include "gui/qt/desktop_portal.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstdio>

namespace kestrune::gui::inline qt::portal {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString INTERFACE = QStringLiteral("org.freedesktop.portal.Settings");
const QString APPEARANCE = QStringLiteral("org.freedesktop.appearance");
const QString COLOR_SCHEME = QStringLiteral("color-scheme");
const QString ACCENT_COLOR = QStringLiteral("accent-color");
constexpr int READ_TIMEOUT_MS = 1000;

// Read answers a variant holding the value's variant; every level is taken off.
QVariant unwrap(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

std::optional<QVariant> read(const QString& key) {
  QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Read"));
  call << APPEARANCE << key;
  // Holds the calling thread until the reply or the time limit, which counts for each call. An
  // error reply gives nothing, like a missing value.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, READ_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrap(reply.arguments().front());
}

}  // namespace

std::optional<bool> dark_of(const QVariant& color_scheme) {
  bool ok = false;
  const uint scheme = unwrap(color_scheme).toUInt(&ok);
  if (!ok || (scheme != 1 && scheme != 2)) return std::nullopt;
  return scheme == 1;
}

std::optional<QColor> accent_of(const QVariant& accent_color) {
  const QVariant value = unwrap(accent_color);
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("(ddd)")) return std::nullopt;
  double r = -1, g = -1, b = -1;
  argument.beginStructure();
  argument >> r >> g >> b;
  argument.endStructure();
  // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
  for (double c : {r, g, b})
    if (!(c >= 0.0 && c <= 1.0)) return std::nullopt;
  return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

DesktopWatch::DesktopWatch(std::function<void(const ui_globals::Desktop&)> changed) : changed_(std::move(changed)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a bus the callback still runs once, with the defaults. It runs inside the constructor,
  // so whatever it uses must exist before this object does.
  if (!bus.isConnected()) {
    changed_(desktop_);
    return;
  }
  // Subscribing before reading means that a change made in between is still signalled. If it
  // fails, the current values are read all the same.
  if (!bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("SettingChanged"), this,
                   SLOT(setting_changed(QDBusMessage))))
    std::fprintf(stderr, "kestrune-gui: the desktop's appearance is not followed: %s\n",
                 qPrintable(bus.lastError().message()));
  if (auto scheme = read(COLOR_SCHEME)) desktop_.dark = dark_of(*scheme);
  if (auto accent = read(ACCENT_COLOR)) desktop_.accent = accent_of(*accent);
  changed_(desktop_);
}

void DesktopWatch::setting_changed(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() != 3 || arguments[0].toString() != APPEARANCE) return;
  const QString key = arguments[1].toString();
  // A value that cannot be decoded clears the earlier one. Other keys return without a report.
  if (key == COLOR_SCHEME) desktop_.dark = dark_of(arguments[2]);
  else if (key == ACCENT_COLOR) desktop_.accent = accent_of(arguments[2]);
  else return;
  changed_(desktop_);
}

}  // namespace kestrune::gui::inline qt::portal
