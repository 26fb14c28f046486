#!/usr/bin/python3
"""A Python peer of the menu-bar application's channels, playing both halves in a temporary HOME.

As the menu-bar application it calls every UIToSync method on kiv-syncpeer's server and checks
that kiv-syncpeer recorded each. As the sync application it serves UIToSync itself (answering
processId with its own pid), starts Kiv_UI, sees uiReady(false) and processId arrive, calls every
SyncToUI method on Kiv_UI's server, then closes its connections and expects Kiv_UI to end
normally. Two-way calls must get a reply (a result or an exception reply), one-way calls none.
Reports one JSON object a line and exits 0 when everything held. Usage:
  uipeer.py --gen-py DIR --syncpeer PATH --kiv-ui PATH
"""

import argparse
import inspect
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 20


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def peer_uid(sock):
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


def methods_of(service):
    """The service's methods in declaration order, each with its argument count and whether it is
    one-way (the generated client has no reply reader for those)."""
    found = []
    for name, fn in service.Iface.__dict__.items():
        if name.startswith("_") or not callable(fn):
            continue
        count = len(inspect.signature(fn).parameters) - 1
        found.append((name, count, not hasattr(service.Client, "recv_" + name)))
    return found


def answer_alert(driver_path, button):
    """Presses a button of Kiv_UI's modal alert through its test driver, once one is up."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(driver_path)
                sock.sendall((json.dumps({"op": "answerAlert", "button": button}) + "\n").encode())
                reply = sock.makefile().readline()
                if json.loads(reply).get("ok"):
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.05)


def call_all(service, client, failures, while_waiting=None):
    """Calls every method with its arguments unset; returns how many were called. A method named in
    `while_waiting` waits for the user: its function plays the user meanwhile, on a thread."""
    from thrift.Thrift import TApplicationException
    from thrift.transport.TTransport import TTransportException

    methods = methods_of(service)
    for name, count, oneway in methods:
        user = None
        if while_waiting and name in while_waiting:
            user = threading.Thread(target=while_waiting[name], daemon=True)
            user.start()
        try:
            getattr(client, name)(*([None] * count))
            outcome = "sent" if oneway else "reply"
        except TApplicationException as e:
            # An exception reply is still a reply; a one-way call never gets one.
            outcome = "exception %d" % e.type
            if oneway:
                failures.append(name + ": one-way call got " + outcome)
        except (TTransportException, OSError, EOFError) as e:
            outcome = "broken: %s" % e
            failures.append(name + ": " + outcome)
        except Exception as e:  # a declared exception, which came as a reply
            outcome = type(e).__name__
            if oneway:
                failures.append(name + ": one-way call got " + outcome)
        if user is not None:
            user.join(TIMEOUT)
        emit({"call": name, "oneway": oneway, "outcome": outcome})
    return len(methods)


def connect(path, service):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport

    wait_until(lambda: os.path.exists(path), path)
    sock = TSocket.TSocket(unix_socket=path)
    sock.setTimeout(TIMEOUT * 1000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    if peer_uid(sock.handle) != os.getuid():
        raise RuntimeError(path + " is served by another user")
    return transport, service.Client(TBinaryProtocol.TBinaryProtocol(transport))


def as_menu_bar_application(options, home, env, failures):
    """UIToSync against kiv-syncpeer."""
    from sync_ui import UIToSync

    cloud = os.path.join(home, "peer")
    peer = subprocess.Popen([options.syncpeer, "cloud", "--product", "Py", "--cloud", cloud], env=env,
                            stdout=subprocess.DEVNULL)
    try:
        transport, client = connect(os.path.join(home, ".Py_EngineServer"), UIToSync)
        count = call_all(UIToSync, client, failures)
        # The calls of one connection are served in order: this answer comes after all of them.
        if client.processId() != peer.pid:
            failures.append("processId did not name kiv-syncpeer")
        transport.close()
        dump = subprocess.run([options.syncpeer, "ctl", "--cloud", cloud, "dump"], env=env, check=True,
                              capture_output=True, text=True, timeout=TIMEOUT)
        recorded = {c.get("method") for c in json.loads(dump.stdout)["ui"]["calls"]}
        missing = [name for name, _, _ in methods_of(UIToSync) if name not in recorded]
        if missing:
            failures.append("kiv-syncpeer did not record " + ", ".join(missing))
        subprocess.run([options.syncpeer, "ctl", "--cloud", cloud, "quit"], env=env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        if peer.wait(TIMEOUT) != 0:
            failures.append("kiv-syncpeer ended with %d" % peer.returncode)
        return count
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()


def serve_ui_to_sync(path, handler, accepted=None):
    """Serves UIToSync with `handler` on an owner-only socket at `path`, on daemon threads; the
    connections it accepts from our own uid are appended to `accepted`."""
    from thrift.protocol import TBinaryProtocol
    from thrift.server import TServer
    from thrift.transport import TSocket, TTransport
    from sync_ui import UIToSync

    class OwnerOnlyServerSocket(TSocket.TServerSocket):
        def accept(self):
            while True:
                client = super().accept()
                if client is not None and peer_uid(client.handle) == os.getuid():
                    if accepted is not None:
                        accepted.append(client)
                    return client
                if client is not None:
                    client.close()

    server_socket = OwnerOnlyServerSocket(unix_socket=path)
    server_socket.listen()
    os.chmod(path, 0o600)
    server_socket.listen = lambda: None  # listening already
    server = TServer.TThreadedServer(UIToSync.Processor(handler), server_socket,
                                     TTransport.TBufferedTransportFactory(),
                                     TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
    threading.Thread(target=server.serve, daemon=True).start()


def as_sync_application(options, home, env, failures):
    """UIToSync served and SyncToUI called, against Kiv_UI."""
    from sync_ui import SyncToUI

    received = []
    accepted = []

    class Handler:
        def processId(self):
            received.append("processId")
            return os.getpid()

        def uiReady(self, abort):
            received.append("uiReady(%s)" % ("true" if abort else "false"))

        def __getattr__(self, name):
            def record(*args):
                received.append(name)
                return None
            return record

    serve_ui_to_sync(os.path.join(home, ".Kiv_EngineServer"), Handler(), accepted)

    # requestFeedback shows the send-logs dialog and waits: it is cancelled through the driver.
    driver = os.path.join(home, "driver.sock")
    ui = subprocess.Popen([options.kiv_ui, "-product-name", "Kiv"], env=dict(env, KIV_UI_DRIVER=driver))
    try:
        wait_until(lambda: "processId" in received, "Kiv_UI's processId")
        if received[:2] != ["uiReady(false)", "processId"]:
            failures.append("Kiv_UI started with %s" % received[:2])
        transport, client = connect(os.path.join(home, ".Kiv_UIServer"), SyncToUI)
        count = call_all(SyncToUI, client, failures,
                         {"requestFeedback": lambda: answer_alert(driver, 1)})
        client.isUpdateAvailable()  # answered after every one-way call before it
        if ui.poll() is not None:
            failures.append("Kiv_UI ended with %d while called" % ui.returncode)
        transport.close()
        # The sync application closes its side: Kiv_UI ends normally.
        for c in accepted:
            c.handle.shutdown(socket.SHUT_RDWR)
            c.close()
        if ui.wait(TIMEOUT) != 0:
            failures.append("Kiv_UI ended with %d" % ui.returncode)
        return count
    finally:
        if ui.poll() is None:
            ui.kill()
            ui.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen-py", required=True)
    parser.add_argument("--syncpeer", required=True)
    parser.add_argument("--kiv-ui", required=True)
    options = parser.parse_args()
    sys.path.insert(0, options.gen_py)

    home = tempfile.mkdtemp(prefix="uipeer.")
    os.chmod(home, 0o700)
    env = dict(os.environ, HOME=home)
    env.pop("KIV_UI_DRIVER", None)
    failures = []
    try:
        count = as_menu_bar_application(options, home, env, failures)
        count += as_sync_application(options, home, env, failures)
        emit({"event": "done", "methods": count, "failures": failures})
        return 0 if not failures and count == 84 else 1
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
