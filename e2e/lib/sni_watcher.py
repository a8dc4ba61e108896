#!/usr/bin/env python3
"""A stand-in StatusNotifierWatcher on the session bus, for the tray tests.

Prints "ready" once it owns org.kde.StatusNotifierWatcher, then "item SENDER SERVICE"
for every RegisterStatusNotifierItem call. Ends when its standard input closes.
With "--refuse TEXT" it answers every registration with a D-Bus error carrying TEXT.
Needs python3-gi.
"""
import sys
from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
</interface></node>"""
NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
items = []
refusal = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--refuse" else None

def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem" and refusal is not None:
        invocation.return_dbus_error("org.kde.StatusNotifierWatcher.Error.Refused", refusal)
        return
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service)
        print("item", sender, service, flush=True)
        conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    invocation.return_value(None)

def on_get(conn, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)

bus.register_object(PATH, iface, on_call, on_get, None)
# DO_NOT_QUEUE: either this process is the watcher or it says why not.
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                      Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    print("not the primary owner", flush=True)
    sys.exit(1)
print("ready", flush=True)

loop = GLib.MainLoop()
# Ends with the test process: its pipe to us closes.
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.HUP | GLib.IOCondition.IN | GLib.IOCondition.ERR,
                  lambda *a: (loop.quit(), False)[1])
loop.run()
