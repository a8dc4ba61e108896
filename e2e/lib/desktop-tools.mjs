// Desktop-side stand-ins for what a real session provides: a StatusNotifierWatcher the
// program registers its tray item with, a window manager's close request, and queries of
// the X server that xdotool cannot answer. The small Python programs use only GLib's
// introspection (python3-gi) and libX11 through ctypes.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'

// The system interpreter: a version manager's python3 earlier on PATH lacks python3-gi.
export const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'

export const WINDOW_TITLE = 'Marlune - AI assistant'

const WATCHER = String.raw`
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

def on_call(conn, sender, path, interface, method, params, invocation):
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
`

// libX11 through ctypes; subcommands: "close WINDOW" sends the WM_DELETE_WINDOW message a
// window manager sends for the close button; "numlock" prints whether NumLock is locked.
export const XLIB_PRELUDE = String.raw`
import ctypes, sys
X = ctypes.cdll.LoadLibrary("libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XInternAtom.restype = ctypes.c_ulong
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
X.XFlush.argtypes = [ctypes.c_void_p]

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]

class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]

X.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(XEvent)]
ClientMessage = 33
dpy = X.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open the display")

def close_request(window):
    ev = XEvent()
    ev.xclient.type = ClientMessage
    ev.xclient.window = window
    ev.xclient.message_type = X.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = X.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    X.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    X.XSync(dpy, 0)
`

const XLIB_TOOL = XLIB_PRELUDE + String.raw`
Mod2Mask = 1 << 4
if sys.argv[1] == "close":
    close_request(int(sys.argv[2]))
elif sys.argv[1] == "numlock":
    ul, i, ui = ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
    r, c, rx, ry, wx, wy, mask = ul(), ul(), i(), i(), i(), i(), ui()
    X.XQueryPointer(ctypes.c_void_p(dpy), ul(X.XDefaultRootWindow(dpy)), ctypes.byref(r), ctypes.byref(c),
                    ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
    print("on" if mask.value & Mod2Mask else "off")
`

/** Runs the libX11 tool inside `desktop`. */
export function xlib(desktop, ...args) {
  return desktop.exec(PYTHON, ['-c', XLIB_TOOL, ...args.map(String)]).trim()
}

/** Asks the window to close, as a window manager's close button does. */
export function closeRequest(desktop, windowId) { xlib(desktop, 'close', windowId) }

export function numLockOn(desktop) { return xlib(desktop, 'numlock') === 'on' }

/** The program's top-level window id (it exists once the window was first shown). */
export function windowId(desktop) {
  return Number(desktop.exec('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`]).trim().split('\n')[0])
}

/** 'IsViewable', 'IsUnMapped' or 'IsUnviewable'. */
export function mapState(desktop, id) {
  return /Map State: (\w+)/.exec(desktop.exec('xwininfo', ['-id', String(id)]))[1]
}

/** The window holding the X input focus. */
export function focusedWindow(desktop) {
  return Number(desktop.exec('xdotool', ['getwindowfocus']).trim())
}

/**
 * Owns org.kde.StatusNotifierWatcher on the desktop's session bus until stop().
 * `items` lists [sender, service] of every RegisterStatusNotifierItem call.
 */
export async function startWatcher(desktop) {
  const child = spawn(PYTHON, ['-u', '-c', WATCHER], { env: desktop.baseEnv, stdio: ['pipe', 'pipe', 'pipe'] })
  const watcher = { items: [], errors: '', child }
  let buf = ''
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buf += d.toString()
      let i
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i)
        buf = buf.slice(i + 1)
        if (line === 'ready') resolve()
        const m = /^item (\S+) (\S+)$/.exec(line)
        if (m) watcher.items.push([m[1], m[2]])
      }
    })
    child.stderr.on('data', (d) => { watcher.errors += d.toString() })
    child.on('exit', (code) => reject(new Error(`the tray watcher ended (${code}): ${watcher.errors}`)))
  })
  await ready
  watcher.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.once('exit', resolve)
    child.kill('SIGTERM')
  })
  return watcher
}

/** Calls a method of the program's tray item with gdbus; `args` in GVariant text form. */
export function trayCall(desktop, busName, method, ...args) {
  const path = method.startsWith('com.canonical.dbusmenu.') ? '/MenuBar' : '/StatusNotifierItem'
  return desktop.exec('gdbus', ['call', '--session', '--dest', busName, '--object-path', path,
    // "--": a negative number is an argument, not an option.
    '--method', method, '--', ...args]).trim()
}

/** A dbusmenu "clicked" event on the item with the given menu id. */
export function menuClick(desktop, busName, id) {
  return trayCall(desktop, busName, 'com.canonical.dbusmenu.Event', String(id), 'clicked', '<int32 0>', '0')
}
