#!/usr/bin/env python3
"""A stand-in settings portal on the session bus, for the colour scheme tests.

Serves org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop under the name
org.freedesktop.portal.Desktop with one setting, org.freedesktop.appearance color-scheme
(argv[1], default 0). Prints "ready" once it owns the name. Each line "set N" on standard
input changes the value and emits SettingChanged. Ends when its standard input closes.
Needs python3-gi.
"""
import sys
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
NS, KEY = "org.freedesktop.appearance", "color-scheme"

scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
node = Gio.DBusNodeInfo.new_for_xml(XML)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({NS: {KEY: GLib.Variant("u", scheme)}},)))
        return
    if params.unpack() != (NS, KEY):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
    elif method == "ReadOne":
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", scheme),)))
    else:  # Read wraps the value once more
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))


def on_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 2)


bus.register_object(PATH, node.interfaces[0], on_call, on_property, None)


def on_line(channel, condition):
    global scheme
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split()
    if len(parts) == 2 and parts[0] == "set":
        scheme = int(parts[1])
        bus.emit_signal(None, PATH, IFACE, "SettingChanged", GLib.Variant("(ssv)", (NS, KEY, GLib.Variant("u", scheme))))
        print("changed", scheme, flush=True)
    return True


def on_acquired(conn, name):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_acquired, None)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
loop.run()
