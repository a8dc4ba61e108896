#!/usr/bin/env python3
"""A stand-in desktop portal with only org.freedesktop.portal.GlobalShortcuts, for the
shortcut tests on a session without X11 grabs.

Owns org.freedesktop.portal.Desktop, prints "ready", then "session HANDLE" for each
CreateSession (with the shortcuts its options carried) and "bind ID TRIGGER" for each
shortcut of each BindShortcuts call. Answers every request through its Request object's
Response signal, as the portal does. A line "activate ID" on standard input emits
Activated (and Deactivated) for the last session. Ends when its standard input closes.
Needs python3-gi.
"""
import sys
import time
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession">
    <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
  </method>
  <method name="BindShortcuts">
    <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="request_handle" direction="out"/>
  </method>
  <signal name="Activated">
    <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
  </signal>
  <signal name="Deactivated">
    <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
  </signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.GlobalShortcuts"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
sessions = []


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(conn, sender, token, results):
    path = f"{PATH}/request/{sender_part(sender)}/{token}"
    # After the method's reply, as a real portal's answer comes after its handle.
    GLib.idle_add(lambda: (conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                            GLib.Variant("(ua{sv})", (0, results))), False)[1])
    return path


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "CreateSession":
        (options,) = params.unpack()
        handle = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        sessions.append(handle)
        shortcuts = options.get("shortcuts", [])
        print("session", handle, " ".join(f"{i}={p.get('preferred_trigger', '')}" for i, p in shortcuts), flush=True)
        req = respond(conn, sender, options["handle_token"], {"session_handle": GLib.Variant("s", handle)})
        invocation.return_value(GLib.Variant("(o)", (req,)))
    elif method == "BindShortcuts":
        session, shortcuts, parent, options = params.unpack()
        bound = []
        for sid, props in shortcuts:
            trigger = props.get("preferred_trigger", "")
            print("bind", sid, trigger, flush=True)
            bound.append((sid, {"description": GLib.Variant("s", props.get("description", "")),
                                "trigger_description": GLib.Variant("s", trigger)}))
        req = respond(conn, sender, options["handle_token"], {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        invocation.return_value(GLib.Variant("(o)", (req,)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, interface, prop):
    return GLib.Variant("u", 1)


bus.register_object(PATH, iface, on_call, on_get, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                      Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    print("not the primary owner", flush=True)
    sys.exit(1)
print("ready", flush=True)

loop = GLib.MainLoop()


def on_input(channel, condition):
    if condition & (GLib.IOCondition.HUP | GLib.IOCondition.ERR):
        loop.quit()
        return False
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[:1] == ["activate"] and sessions:
        args = GLib.Variant("(osta{sv})", (sessions[-1], words[1], int(time.time() * 1000), {}))
        bus.emit_signal(None, PATH, IFACE, "Activated", args)
        bus.emit_signal(None, PATH, IFACE, "Deactivated", args)
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.HUP | GLib.IOCondition.IN | GLib.IOCondition.ERR, on_input)
loop.run()
