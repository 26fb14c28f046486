#!/usr/bin/env python3
"""The tests' assistive technology: an AT-SPI client on the session's accessibility bus.

Finds the application named by --app, waits until it shows push buttons with every name given by
--button, and writes one JSON line on standard output per finding: {"event": "buttons", "found":
{name: role name}} once all are there, then {"event": "announcement", "text"} for every
announcement the application makes. Ends after --timeout seconds, or when standard input closes.
"""
import argparse
import json
import sys

import pyatspi
from gi.repository import GLib


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def buttons(node, found, depth=0):
    if node is None or depth > 60:
        return
    try:
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name:
            found[node.name] = node.getRoleName()
        for index in range(node.childCount):
            buttons(node.getChildAtIndex(index), found, depth + 1)
    except Exception:  # a widget that went away while we looked
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--button", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=60)
    options = parser.parse_args()
    wanted = set(options.button)
    reported = [False]

    def on_announcement(event):
        emit({"event": "announcement", "text": str(event.any_data)})

    pyatspi.Registry.registerEventListener(on_announcement, "object:announcement")

    def look():
        if reported[0]:
            return False
        app = application(options.app)
        if app is None:
            return True
        found = {}
        buttons(app, found)
        if wanted <= set(found):
            reported[0] = True
            emit({"event": "buttons", "found": {name: found[name] for name in sorted(wanted)}})
            return False
        return True

    def stop(*_):
        pyatspi.Registry.stop()
        return False

    GLib.timeout_add(300, look)
    GLib.timeout_add(int(options.timeout * 1000), stop)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.HUP, stop)
    emit({"event": "ready"})
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
