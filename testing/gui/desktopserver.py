#!/usr/bin/env python3
"""The tests' desktop services: a notification server owning org.freedesktop.Notifications on the
session bus (and, with --file-manager, a file manager owning org.freedesktop.FileManager1); writes
one JSON line on standard output for each call it gets; JSON lines on standard input make it act
as a user would.

Output: {"event": "ready"} once it owns the name; {"event": "notify", "id", "app_name",
"replaces_id", "summary", "body", "actions": [key, label, ...], "hints": {name: value}} for each
Notify; {"event": "close", "id"} for each CloseNotification; {"event": "show", "method", "uris"}
for each ShowItems and ShowFolders of the file manager.

Input: {"invoke": id, "action": key} sends ActionInvoked (and, as servers do, closes the
notification, unless "keep" is true); {"close": id, "reason": n} sends NotificationClosed; {"garbage": true} sends both
signals with arguments of the wrong types.

--mode answers Notify as a working server does ("normal"), never ("slow"), with a reply of the
wrong type ("garbage"), or with an error ("refuse"); GetCapabilities follows the same mode.
"""
import argparse
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
FILE_MANAGER = "org.freedesktop.FileManager1"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"
FILE_MANAGER_INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self, mode, file_manager):
        self.mode = mode
        self.file_manager = file_manager
        self.next_id = 1
        self.held = []  # the slow mode's unanswered calls
        self.connection = None

    def signal(self, name, args):
        self.connection.emit_signal(None, PATH, NAME, name, args)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if self.mode == "refuse" and method in ("Notify", "GetCapabilities"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not for you")
            return
        if self.mode == "slow" and method in ("Notify", "GetCapabilities"):
            self.held.append(invocation)
            return
        if self.mode == "garbage" and method in ("Notify", "GetCapabilities"):
            invocation.return_value(GLib.Variant("(s)", ("garbage",)))
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body", "sound"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("kiv-test", "kiv", "1", "1.2")))
        elif method == "Notify":
            app, replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
            nid = replaces if replaces else self.next_id
            if not replaces:
                self.next_id += 1
            emit({"event": "notify", "id": nid, "app_name": app, "replaces_id": replaces,
                  "summary": summary, "body": body, "actions": list(actions),
                  "hints": {k: v for k, v in hints.items()}})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            emit({"event": "close", "id": nid})
            invocation.return_value(None)
            self.signal("NotificationClosed", GLib.Variant("(uu)", (nid, 3)))

    def on_file_manager_call(self, connection, sender, path, interface, method, params, invocation):
        uris, _startup = params.unpack()
        emit({"event": "show", "method": method, "uris": list(uris)})
        invocation.return_value(None)

    def on_input(self, channel, condition):
        line = channel.readline()
        if not line:
            GLib.MainLoop.quit(self.loop)
            return False
        try:
            command = json.loads(line)
        except ValueError:
            return True
        if "invoke" in command:
            nid = int(command["invoke"])
            self.signal("ActionInvoked", GLib.Variant("(us)", (nid, command.get("action", "default"))))
            if not command.get("keep"):
                self.signal("NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
        elif "close" in command:
            reason = int(command.get("reason", 2))
            self.signal("NotificationClosed", GLib.Variant("(uu)", (int(command["close"]), reason)))
        elif command.get("garbage"):
            self.signal("ActionInvoked", GLib.Variant("(ss)", ("1", "default")))
            self.signal("NotificationClosed", GLib.Variant("(s)", ("x",)))
        emit({"event": "done", "command": command})
        return True

    def run(self):
        self.loop = GLib.MainLoop()
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

        def acquired_bus(connection, name):
            self.connection = connection
            connection.register_object(PATH, info, self.on_call, None, None)

        def lost(connection, name):
            emit({"event": "lost"})
            self.loop.quit()

        wanted = [NAME] + ([FILE_MANAGER] if self.file_manager else [])
        owned = set()

        def acquired(connection, name):
            owned.add(name)
            if len(owned) == len(wanted):
                emit({"event": "ready"})

        if self.file_manager:
            manager = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_INTERFACE).interfaces[0]

            def acquired_manager_bus(connection, name):
                connection.register_object(FILE_MANAGER_PATH, manager, self.on_file_manager_call, None, None)

            Gio.bus_own_name(Gio.BusType.SESSION, FILE_MANAGER, Gio.BusNameOwnerFlags.NONE, acquired_manager_bus,
                             acquired, lost)
        Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, acquired_bus, acquired, lost)
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                          self.on_input)
        self.loop.run()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["normal", "slow", "garbage", "refuse"], default="normal")
    parser.add_argument("--file-manager", action="store_true")
    options = parser.parse_args()
    Server(options.mode, options.file_manager).run()


if __name__ == "__main__":
    main()
