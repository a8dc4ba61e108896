#!/usr/bin/env python3
"""A keyring that owns org.freedesktop.secrets on the session bus and never answers: every
method call addressed to it is dropped before GDBus could reply, as a hung keyring daemon
would leave it. Prints "ready" once the name is owned; ends when its standard input closes.
Needs python3-gi.
"""
import sys
from gi.repository import Gio, GLib

NAME = 'org.freedesktop.secrets'


def drop_calls(_connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
            and message.get_destination() != 'org.freedesktop.DBus':
        return None
    return message


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.add_filter(drop_calls)

    def acquired(*_):
        print('ready', flush=True)

    def lost(*_):
        print('name lost', flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.HUP | GLib.IOCondition.IN, lambda *_: (loop.quit(), False)[1])
    loop.run()


if __name__ == '__main__':
    main()
