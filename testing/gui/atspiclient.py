#!/usr/bin/env python3
"""The tests' assistive technology: an AT-SPI client on the session's accessibility bus.

Finds the application named by --app, waits until it shows push buttons with every name given by
--button, and writes one JSON line on standard output per finding: {"event": "buttons", "found":
{name: role name}} once all are there, then {"event": "announcement", "text"} for every
announcement the application makes. With --progress N it then waits until the application shows
at least N progress bars and writes {"event": "progress", "values": [[current, minimum, maximum],
...]} with their accessible values, sorted; with --checkboxes N, until it shows at least N check
boxes, and writes {"event": "checkboxes", "states": [[checked, partly checked], ...]} in the order
shown. Ends after --timeout seconds, or when standard input closes.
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


def walk(node, visit, depth=0):
    """Calls visit on the node and on all it holds; a node that goes away while it is read, or
    that lacks what visit asks of it, is passed over with what it holds."""
    if node is None or depth > 60:
        return
    try:
        visit(node)
    except Exception:
        pass
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        walk(child, visit, depth + 1)


def buttons(app, found):
    def visit(node):
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name:
            found[node.name] = node.getRoleName()

    walk(app, visit)


def progress_bars(app, values):
    def visit(node):
        if node.getRole() == pyatspi.ROLE_PROGRESS_BAR:
            value = node.queryValue()
            values.append([value.currentValue, value.minimumValue, value.maximumValue])

    walk(app, visit)


def check_boxes(app, states):
    def visit(node):
        if node.getRole() == pyatspi.ROLE_CHECK_BOX:
            state = node.getState()
            states.append([state.contains(pyatspi.STATE_CHECKED), state.contains(pyatspi.STATE_INDETERMINATE)])

    walk(app, visit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--button", action="append", default=[])
    parser.add_argument("--progress", type=int, default=0)
    parser.add_argument("--checkboxes", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60)
    options = parser.parse_args()
    wanted = set(options.button)
    reported = set()

    def on_announcement(event):
        emit({"event": "announcement", "text": str(event.any_data)})

    pyatspi.Registry.registerEventListener(on_announcement, "object:announcement")

    def look():
        app = application(options.app)
        if app is None:
            return True
        if "buttons" not in reported:
            found = {}
            buttons(app, found)
            if not wanted <= set(found):
                return True
            reported.add("buttons")
            emit({"event": "buttons", "found": {name: found[name] for name in sorted(wanted)}})
        if options.progress and "progress" not in reported:
            values = []
            progress_bars(app, values)
            if len(values) < options.progress:
                return True
            reported.add("progress")
            emit({"event": "progress", "values": sorted(values)})
        if options.checkboxes and "checkboxes" not in reported:
            states = []
            check_boxes(app, states)
            if len(states) < options.checkboxes:
                return True
            reported.add("checkboxes")
            emit({"event": "checkboxes", "states": states})
        return False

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
