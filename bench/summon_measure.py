#!/usr/bin/env python3
"""Summon latency: presses the global shortcut (Shift+Control+Backspace) through XTest and
times until the window titled TITLE is mapped and holds the X input focus, and then until
its content is on screen, then hides it with a close request. Watches the root window's
children with one X connection, so the map and the focus change are seen as events rather
than sampled. "On screen" is read back from the X server: the left strip of the window (the
sidebar, where no cursor blinks) equals what it showed once the first summon had settled.

    summon_measure.py TITLE PRESSES
    (prints {"focused": [ms...], "painted": [ms...]}, the first press included)
"""
import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "lib"))
from xlib import X, XEvent, close_request, dpy  # noqa: E402

import json, select, time
c_void_p, c_ulong, c_long, c_int, c_uint = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long, ctypes.c_int, ctypes.c_uint
Xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
Xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
X.XStringToKeysym.restype = c_ulong
X.XStringToKeysym.argtypes = [ctypes.c_char_p]
X.XKeysymToKeycode.restype = ctypes.c_ubyte
X.XKeysymToKeycode.argtypes = [c_void_p, c_ulong]
X.XSelectInput.argtypes = [c_void_p, c_ulong, c_long]
X.XPending.argtypes = [c_void_p]
X.XNextEvent.argtypes = [c_void_p, ctypes.POINTER(XEvent)]
X.XConnectionNumber.argtypes = [c_void_p]
X.XGetInputFocus.argtypes = [c_void_p, ctypes.POINTER(c_ulong), ctypes.POINTER(c_int)]
X.XFetchName.argtypes = [c_void_p, c_ulong, ctypes.POINTER(ctypes.c_char_p)]

class XImage(ctypes.Structure):  # the head of XImage, up to the pixel layout
    _fields_ = [("width", c_int), ("height", c_int), ("xoffset", c_int), ("format", c_int),
                ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", c_int),
                ("bitmap_unit", c_int), ("bitmap_bit_order", c_int), ("bitmap_pad", c_int),
                ("depth", c_int), ("bytes_per_line", c_int), ("bits_per_pixel", c_int)]

X.XGetImage.restype = ctypes.POINTER(XImage)
X.XGetImage.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_ulong, c_int]
X.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
class XWindowAttributes(ctypes.Structure):  # the head: position and size
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int)]
X.XGetWindowAttributes.argtypes = [c_void_p, c_ulong, ctypes.c_void_p]

class XWindowEvent(ctypes.Structure):  # the common head of XMapEvent and XUnmapEvent
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int),
                ("display", c_void_p), ("event", c_ulong), ("window", c_ulong)]

class XFocusChangeEvent(ctypes.Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int),
                ("display", c_void_p), ("window", c_ulong), ("mode", c_int), ("detail", c_int)]

FocusIn, UnmapNotify, MapNotify = 9, 18, 19
SubstructureNotifyMask, FocusChangeMask = 1 << 19, 1 << 21
TITLE = sys.argv[1].encode()
PRESSES = int(sys.argv[2])

root = X.XDefaultRootWindow(dpy)
X.XSelectInput(dpy, root, SubstructureNotifyMask)
X.XSync(dpy, 0)
fd = X.XConnectionNumber(dpy)
keys = [X.XKeysymToKeycode(dpy, X.XStringToKeysym(k)) for k in (b"Shift_L", b"Control_L", b"BackSpace")]
target = None

def title_of(w):
    name = ctypes.c_char_p()
    return name.value if X.XFetchName(dpy, w, ctypes.byref(name)) and name.value else None

def focused():
    w, revert = c_ulong(), c_int()
    X.XGetInputFocus(dpy, ctypes.byref(w), ctypes.byref(revert))
    return w.value

def events(deadline):
    ev = XEvent()
    while True:
        while X.XPending(dpy):
            X.XNextEvent(dpy, ctypes.byref(ev))
            yield ev
        left = deadline - time.perf_counter()
        if left <= 0:
            sys.exit("timed out waiting for the window")
        select.select([fd], [], [], left)

def press():
    for k in keys:
        Xtst.XTestFakeKeyEvent(dpy, k, 1, 0)
    for k in reversed(keys):
        Xtst.XTestFakeKeyEvent(dpy, k, 0, 0)
    t0 = time.perf_counter()
    X.XFlush(dpy)
    return t0

def summon():
    global target
    t0 = press()
    mapped = False
    for ev in events(t0 + 10):
        if ev.type == MapNotify and not mapped:
            w = ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XWindowEvent)).contents.window
            if target is None and title_of(w) == TITLE:
                target = w
                X.XSelectInput(dpy, target, FocusChangeMask)
            if w == target:
                mapped = True
                if focused() == target:
                    return time.perf_counter() - t0
        elif ev.type == FocusIn and mapped:
            if ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XFocusChangeEvent)).contents.window == target:
                return time.perf_counter() - t0

STRIP_WIDTH = 160  # px of the window's left edge: the sidebar

def strip():
    """The pixels of the window's left strip, or None while it cannot be read."""
    attrs = (ctypes.c_char * 256)()  # room for the whole XWindowAttributes
    X.XGetWindowAttributes(dpy, target, attrs)
    head = XWindowAttributes.from_buffer(attrs)
    width, height = min(STRIP_WIDTH, head.width), head.height
    if width <= 0 or height <= 0:
        return None
    img = X.XGetImage(dpy, target, 0, 0, width, height, ~0 & 0xFFFFFFFF, 2)  # ZPixmap
    if not img:
        return None
    data = ctypes.string_at(img.contents.data, img.contents.bytes_per_line * img.contents.height)
    X.XDestroyImage(img)
    return data

def painted(t0, reference):
    """Milliseconds from the press until the strip shows the reference (None after 2 s)."""
    while time.perf_counter() - t0 < 2:
        if strip() == reference:
            return (time.perf_counter() - t0) * 1000
        time.sleep(0.0005)
    return None

def hide():
    close_request(target)
    for ev in events(time.perf_counter() + 10):
        if ev.type == UnmapNotify and ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XWindowEvent)).contents.window == target:
            break
    time.sleep(0.15)  # let the page go idle again

times, shown = [], []
reference = None
for i in range(PRESSES + 1):
    t0 = time.perf_counter()
    times.append(summon() * 1000)
    if reference is None:
        time.sleep(1.0)  # the first summon: let the page settle, then note what it shows
        reference = strip()
        shown.append(None)
    else:
        shown.append(painted(t0, reference))
    hide()
print(json.dumps({"focused": times, "painted": shown}))
