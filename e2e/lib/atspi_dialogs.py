#!/usr/bin/env python3
"""The program's dialogs through the accessibility tree (AT-SPI), for the update tests.

"atspi_dialogs.py dump" prints the shown dialogs as JSON: [{name, role, labels, buttons}];
"atspi_dialogs.py press TITLE BUTTON" clicks that button of the dialog whose primary text is
TITLE through its accessible action, and fails when there is no such dialog or button.
"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def walk(node, out, depth=0):
    if node is None or depth > 30:
        return
    role = node.get_role_name()
    if role == "label":
        out["labels"].append(node.get_name())
    elif role == "push button":
        out["buttons"].append(node)
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), out, depth + 1)

def dialogs():
    found = []
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            win = app.get_child_at_index(w)
            if win is None or win.get_role_name() not in ("alert", "dialog"):
                continue
            if not win.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            info = {"labels": [], "buttons": []}
            walk(win, info)
            found.append((win, info))
    return found

# A message dialog's accessible name is its kind ("Information"); it is known by its first
# label, the primary text, which the program sets to the window title.
if sys.argv[1] == "dump":
    print(json.dumps([{"name": (i["labels"] or [""])[0], "role": w.get_role_name(), "labels": i["labels"],
                       "buttons": [b.get_name() for b in i["buttons"]]} for w, i in dialogs()]))
elif sys.argv[1] == "press":
    for w, i in dialogs():
        if i["labels"] and i["labels"][0] == sys.argv[2]:
            for b in i["buttons"]:
                if b.get_name() == sys.argv[3]:
                    Atspi.Action.do_action(b, 0)
                    print("pressed")
                    sys.exit(0)
    sys.exit("no such dialog or button")
