#!/usr/bin/env python3
"""A stand-in for the desktop's settings portal on a private session bus.

  portal.py [KEY=VALUE...]   color-scheme=N (uint32), accent-color=R,G,B (doubles)

It answers org.freedesktop.portal.Settings' Read for the namespace
org.freedesktop.appearance as xdg-desktop-portal does (a variant holding
the value's variant), prints "ready" once it owns its name, and reads
lines KEY=VALUE from standard input: each changes the value and sends
SettingChanged.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAMESPACE = "org.freedesktop.appearance"
INTERFACE = "org.freedesktop.portal.Settings"


def value_of(key, text):
    if key == "color-scheme":
        return dbus.UInt32(int(text))
    return dbus.Struct([dbus.Double(float(c)) for c in text.split(",")], signature="ddd")


class Settings(dbus.service.Object):
    def __init__(self, bus, values):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.values = values

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace != NAMESPACE or key not in self.values:
            raise dbus.exceptions.DBusException("Requested setting not found",
                                                name="org.freedesktop.portal.Error.NotFound")
        return _wrapped(self.values[key])

    @dbus.service.signal(INTERFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def _wrapped(value):
    # Read's answer is a variant whose content is the value's own variant.
    if isinstance(value, dbus.Struct):
        return dbus.Struct(value, signature="ddd", variant_level=2)
    return type(value)(value, variant_level=2)


def main():
    DBusGMainLoop(set_as_default=True)
    values = {}
    for arg in sys.argv[1:]:
        key, _, text = arg.partition("=")
        values[key] = value_of(key, text)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    settings = Settings(bus, values)

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        key, _, text = line.strip().partition("=")
        settings.values[key] = value_of(key, text)
        settings.SettingChanged(NAMESPACE, key, settings.values[key])
        print("sent " + key, flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
