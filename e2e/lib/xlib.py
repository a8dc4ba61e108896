#!/usr/bin/env python3
"""libX11 through ctypes, for what xdotool cannot do.

As a program: "xlib.py close WINDOW" sends the WM_DELETE_WINDOW message a window manager
sends for the close button; "xlib.py numlock" prints whether NumLock is locked ("on"/"off").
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


if __name__ == "__main__":
    main(sys.argv)
