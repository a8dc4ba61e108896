#!/usr/bin/env python3
"""libX11 through ctypes, for what xdotool cannot do.

As a program: "xlib.py close WINDOW" sends the WM_DELETE_WINDOW message a window manager
sends for the close button; "xlib.py numlock" prints whether NumLock is locked ("on"/"off");
"xlib.py grab MODS KEYSYM" (MODS: X modifier mask, e.g. 5 for Shift+Control) holds that key
grab on the root window, as another program would; "xlib.py workarea X Y W H" announces the
work area (the screen less its panels) as a window manager does (_NET_WORKAREA, with the
root window as the check window). Both print "holding" and keep what they set up until their
standard input closes.
As a module: the display connection `dpy`, the library `X`, `XEvent` and close_request().
"""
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

def hold():
    """Says "holding" and keeps the connection (and what it set up) until stdin closes."""
    print("holding", flush=True)
    sys.stdin.read()


def main(argv):
    Mod2Mask = 1 << 4
    if argv[1] == "close":
        close_request(int(argv[2]))
    elif argv[1] == "numlock":
        ul, i, ui = ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
        r, c, rx, ry, wx, wy, mask = ul(), ul(), i(), i(), i(), i(), ui()
        X.XQueryPointer(ctypes.c_void_p(dpy), ul(X.XDefaultRootWindow(dpy)), ctypes.byref(r), ctypes.byref(c),
                        ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        print("on" if mask.value & Mod2Mask else "off")
    elif argv[1] == "grab":
        X.XStringToKeysym.restype = ctypes.c_ulong
        X.XStringToKeysym.argtypes = [ctypes.c_char_p]
        X.XKeysymToKeycode.restype = ctypes.c_ubyte
        X.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        X.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                               ctypes.c_int, ctypes.c_int, ctypes.c_int]
        code = X.XKeysymToKeycode(dpy, X.XStringToKeysym(argv[3].encode()))
        # The plain combination only: the program must fail on any refused variant.
        X.XGrabKey(dpy, code, int(argv[2]), X.XDefaultRootWindow(dpy), 0, 1, 1)
        X.XSync(dpy, 0)
        hold()
    elif argv[1] == "workarea":
        X.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        root = X.XDefaultRootWindow(dpy)
        atom = lambda n: X.XInternAtom(dpy, n.encode(), 0)
        XA_ATOM, XA_CARDINAL, XA_WINDOW, Replace = 4, 6, 33, 0
        def put(name, kind, values):
            arr = (ctypes.c_long * len(values))(*values)  # format 32 is passed as longs
            X.XChangeProperty(dpy, root, atom(name), kind, 32, Replace, arr, len(values))
        put("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, [root])
        put("_NET_SUPPORTED", XA_ATOM, [atom("_NET_WORKAREA")])
        put("_NET_WORKAREA", XA_CARDINAL, [int(v) for v in argv[2:6]])
        X.XSync(dpy, 0)
        # Xvfb resets (and forgets the root's properties) when its last client leaves.
        hold()


if __name__ == "__main__":
    main(sys.argv)
