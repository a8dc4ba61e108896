#!/usr/bin/env python3
"""A program the user selected (and perhaps copied) text in, on the session's display:
"selection_owner.py TEXT primary|clipboard..." shows a small window, and once it has the
keyboard focus (a Wayland compositor lets only the focused client set a selection) makes
TEXT the content of each selection named, prints "owned", and stays the owner until its
standard input closes.
"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
text = sys.argv[1]
which = sys.argv[2:]
win = Gtk.Window(title="owner")
win.set_default_size(200, 100)
entry = Gtk.Entry()
win.add(entry)
done = [False]
def own(*_):
    if done[0]:
        return False
    done[0] = True
    for name in which:
        cb = Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY if name == "primary" else Gdk.SELECTION_CLIPBOARD)
        cb.set_text(text, -1)
    print("owned", Gdk.Display.get_default().get_name(), flush=True)
    return False
win.connect("focus-in-event", lambda *a: GLib.timeout_add(100, own))
win.show_all()
GLib.io_add_watch(sys.stdin, GLib.IO_HUP, lambda *a: Gtk.main_quit())
Gtk.main()
