#!/usr/bin/python3
"""A hostile sync application against Kiv_UI: raw Thrift frames on its SyncToUI socket that no
generated client would send, checking after each case that Kiv_UI is still there, still answers
a call, and kept its memory within bounds.

It serves UIToSync itself (answering processId with its own pid), starts Kiv_UI in a temporary
HOME, runs the cases and reports one JSON object a line; exits 0 when every case held. Usage:
  uihostile.py --gen-py DIR --kiv-ui PATH [--case NAME]...
"""

import argparse
import glob
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uipeer import TIMEOUT, emit, serve_ui_to_sync, wait_until  # noqa: E402

STOP, I32, STRING, STRUCT, MAP, LIST = 0, 8, 11, 12, 13, 15
CALL, REPLY, ONEWAY = 1, 2, 4


def i32(value):
    return struct.pack(">i", value)


def string(data):
    return i32(len(data)) + (data.encode() if isinstance(data, str) else data)


def field(ftype, fid, payload):
    return bytes([ftype]) + struct.pack(">h", fid) + payload


def record(*fields):
    return b"".join(fields) + bytes([STOP])


def string_map(data):
    return bytes([STRING, STRING]) + i32(len(data)) + b"".join(string(k) + string(v) for k, v in data.items())


def empty_records(count):
    return bytes([STRUCT]) + i32(count) + bytes([STOP]) * count


def message(name, mtype, seqid, *fields):
    return struct.pack(">I", 0x80010000 | mtype) + string(name) + i32(seqid) + record(*fields)


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def read_value(sock, ttype):
    """Reads one value of the type and drops it."""
    sizes = {2: 1, 3: 1, 4: 8, 6: 2, 8: 4, 10: 8}
    if ttype in sizes:
        read_exact(sock, sizes[ttype])
    elif ttype == STRING:
        read_exact(sock, struct.unpack(">i", read_exact(sock, 4))[0])
    elif ttype == STRUCT:
        while True:
            ftype = read_exact(sock, 1)[0]
            if ftype == STOP:
                return
            read_exact(sock, 2)
            read_value(sock, ftype)
    elif ttype == MAP:
        key, value = read_exact(sock, 2)
        for _ in range(struct.unpack(">i", read_exact(sock, 4))[0]):
            read_value(sock, key)
            read_value(sock, value)
    elif ttype in (LIST, 14):
        element = read_exact(sock, 1)[0]
        for _ in range(struct.unpack(">i", read_exact(sock, 4))[0]):
            read_value(sock, element)
    else:
        raise RuntimeError("unknown type %d" % ttype)


def read_reply(sock):
    """Reads one reply whole; its message type (REPLY, or 3 for an exception)."""
    head = struct.unpack(">I", read_exact(sock, 4))[0]
    read_exact(sock, struct.unpack(">i", read_exact(sock, 4))[0])
    read_exact(sock, 4)  # seqid
    read_value(sock, STRUCT)
    return head & 0xFF


def read_i32_reply(sock):
    """Reads a reply whose result is one i32 (showPrompt's request id)."""
    head = struct.unpack(">I", read_exact(sock, 4))[0]
    name = read_exact(sock, struct.unpack(">i", read_exact(sock, 4))[0])
    read_exact(sock, 4)  # seqid
    if head & 0xFF != REPLY or read_exact(sock, 3) != bytes([I32]) + b"\0\0":
        raise RuntimeError("no i32 reply to %s" % name)
    value = struct.unpack(">i", read_exact(sock, 4))[0]
    read_exact(sock, 1)  # the result's stop
    return value


class KivUI:
    """Kiv_UI beside a UIToSync server of ours, in a temporary HOME."""

    def __init__(self, options):
        self.home = tempfile.mkdtemp(prefix="uihostile.")
        os.chmod(self.home, 0o700)
        started = threading.Event()

        class Handler:
            def processId(self):
                started.set()
                return os.getpid()

            def __getattr__(self, name):
                return lambda *args: None

        serve_ui_to_sync(os.path.join(self.home, ".Kiv_EngineServer"), Handler())
        env = dict(os.environ, HOME=self.home, KIV_PLATFORM_ROOT=os.path.join(self.home, "root"))
        env.pop("KIV_UI_DRIVER", None)
        self.process = subprocess.Popen([options.kiv_ui, "-product-name", "Kiv"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not started.wait(TIMEOUT):
            raise RuntimeError("Kiv_UI never asked for processId")
        self.path = os.path.join(self.home, ".Kiv_UIServer")
        wait_until(lambda: os.path.exists(self.path), self.path)
        self.send(message("engineReady", ONEWAY, 0))

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(TIMEOUT)
        sock.connect(self.path)
        return sock

    def send(self, frame):
        with self.connect() as sock:
            sock.sendall(frame)

    def answers(self):
        """A two-way call still gets its reply."""
        with self.connect() as sock:
            sock.sendall(message("showPrompt", CALL, 1, field(I32, 1, i32(-1))))
            return read_i32_reply(sock) > 0

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def log(self):
        text = ""
        for name in sorted(glob.glob(os.path.join(self.home, "Library", "Logs", "Kiv", "*", "*.log"))):
            with open(name, errors="replace") as log:
                text += log.read()
        return text

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def prompt_burst(ui, failures):
    """10,000 queued prompts in one go, each answered with an id; the prompt sent after them still
    reaches the prompt manager, so no thread of the application's pool is left stuck, and the queue
    keeps a bounded number of them, logging those it drops."""
    count = 10000
    frames = b"".join(message("showPrompt", CALL, i, field(I32, 1, i32(1)),
                              field(MAP, 2, string_map({"name": "n%d" % i, "unique_item_id": "u%d" % i})))
                      for i in range(count))
    frames += message("showPrompt", CALL, count, field(I32, 1, i32(15)),
                      field(MAP, 2, string_map({"name": "after-the-burst"})))
    ids = []
    with ui.connect() as sock:
        reader = threading.Thread(target=lambda: ids.extend(read_i32_reply(sock) for _ in range(count + 1)))
        reader.start()
        sock.sendall(frames)
        reader.join(TIMEOUT)
    if len(ids) != count + 1 or len(set(ids)) != count + 1:
        failures.append("prompt_burst: %d distinct ids for %d prompts" % (len(set(ids)), count + 1))
    try:
        wait_until(lambda: "after-the-burst" in ui.log(), "the prompt after the burst", timeout=120)
    except RuntimeError as e:
        failures.append("prompt_burst: " + str(e))
    # The pool hands prompts to the manager on several threads: the last may come before others.
    dropped = lambda: ui.log().count("Prompt queue is full (100 prompts): dropped prompt type 1 with requestId ")
    try:
        wait_until(lambda: dropped() >= count - 100, "the dropped prompts' log lines")
    except RuntimeError:
        failures.append("prompt_burst: %d of %d prompts dropped by a queue of 100" % (dropped(), count))
    emit({"case": "prompt_burst", "dropped": dropped()})


def dialog_flood(ui, failures):
    """200 known-folder prompts that nobody answers, each a dialog the prompt manager answers once
    it is closed: no pool thread waits for one, so the prompt after them is still handled, and no
    more than a few dialogs go up, the rest dropped with a log line."""
    count = 200
    frames = b"".join(message("showPrompt", CALL, i, field(I32, 1, i32(52)), field(MAP, 2, string_map({})))
                      for i in range(count))
    frames += message("showPrompt", CALL, count, field(I32, 1, i32(44)),
                      field(MAP, 2, string_map({"name": "after-the-dialogs"})))
    with ui.connect() as sock:
        sock.sendall(frames)
        for _ in range(count + 1):
            read_i32_reply(sock)
    try:
        wait_until(lambda: "after-the-dialogs" in ui.log(), "the prompt after the dialogs")
        wait_until(lambda: ui.log().count("prompt dialogs are open, the most shown at once") >= count - 8,
                   "the dropped dialogs' log lines")
    except RuntimeError as e:
        failures.append("dialog_flood: " + str(e))
    emit({"case": "dialog_flood", "threads": ui.status("Threads")})


def amplifying_lists(ui, failures):
    """Lists of 2^20 empty records, 1 MiB on the wire each, four at once for each list the service
    carries: refused before they are built, so memory stays within 64 MiB of where it was."""
    empty = 1 << 20
    frames = {
        "searchResponse": message("searchResponse", ONEWAY, 0, field(I32, 1, i32(1)),
                                  field(STRUCT, 2, record(field(LIST, 2, empty_records(empty))))),
        "recentsResponse": message("recentsResponse", ONEWAY, 0, field(I32, 1, i32(1)),
                                   field(STRUCT, 2, record(field(LIST, 2, empty_records(empty))))),
        "openFilesResponse": message("openFilesResponse", ONEWAY, 0, field(I32, 1, i32(1)),
                                     field(LIST, 2, empty_records(empty))),
        "searchInFolder": message("searchInFolder", ONEWAY, 0,
                                  field(STRUCT, 1, record(field(LIST, 9, empty_records(empty))))),
    }
    def send(sock, frame):
        try:
            sock.sendall(frame)
        except OSError:
            pass  # refused before its end: Kiv_UI closed the connection

    before = ui.status("VmHWM")
    for name, frame in frames.items():
        socks = [ui.connect() for _ in range(4)]
        senders = [threading.Thread(target=send, args=(s, frame)) for s in socks]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(TIMEOUT)
        if not ui.answers():
            failures.append("amplifying_lists: no answer after " + name)
        for s in socks:
            s.close()
        grown = (ui.status("VmHWM") - before) // 1024
        emit({"case": "amplifying_lists", "call": name, "peak_growth_mib": grown})
        if grown > 64:
            failures.append("amplifying_lists: %s grew the peak by %d MiB" % (name, grown))
    if "TConnectedClient processing exception" not in ui.log():
        failures.append("amplifying_lists: no log line for the refused lists")


def large_values(ui, failures):
    """Forty values of 100 KB in a prompt's data, NUL and bytes that are not UTF-8 among them, and a
    million string ids: each is answered, and the log grows by kilobytes, not by what was sent."""
    before = len(ui.log().encode())
    data = {"k%d" % i: "v" * 100000 for i in range(40)}
    data["k0"] = "nul\0bad\xff" + "w" * 100000
    with ui.connect() as sock:
        sock.sendall(message("showPrompt", CALL, 1, field(I32, 1, i32(44)),
                             field(MAP, 2, bytes([STRING, STRING]) + i32(len(data)) + b"".join(
                                 string(k) + string(v.encode("latin-1")) for k, v in data.items()))))
        if read_i32_reply(sock) <= 0:
            failures.append("large_values: no request id for the prompt")
        ids = 1000000
        sock.sendall(message("getStrings", CALL, 2,
                             field(LIST, 1, bytes([I32]) + i32(ids) + b"".join(i32(i % 50) for i in range(ids)))))
        if read_reply(sock) != REPLY:
            failures.append("large_values: getStrings was not answered")
    wait_until(lambda: "STALE_OFFICE_FILE" in ui.log(), "the prompt's log line")
    raw = b""
    for name in glob.glob(os.path.join(ui.home, "Library", "Logs", "Kiv", "*", "*.log")):
        with open(name, "rb") as log:
            raw += log.read()
    grown = len(raw) - before
    emit({"case": "large_values", "log_growth_bytes": grown})
    if grown > 256 * 1024:
        failures.append("large_values: the log grew by %d bytes" % grown)
    if b"\0" in raw or b"bad\xff" in raw:
        failures.append("large_values: raw bytes in the log")
    if b"nul\\x00bad\\xff" not in raw:
        failures.append("large_values: the escaped value is not in the log")


def mistyped_map(ui, failures):
    """A prompt whose data map holds numbers where strings are declared: refused with a log line,
    the connection closed without a reply, instead of a reader waiting for bytes never sent."""
    numbers = bytes([I32, I32]) + i32(2) + b"".join(i32(v) for v in (1, 2, 3, 4))
    with ui.connect() as sock:
        sock.sendall(message("showPrompt", CALL, 1, field(I32, 1, i32(44)), field(MAP, 2, numbers)))
        try:
            if sock.recv(1) != b"":
                failures.append("mistyped_map: a reply to a prompt whose data could not be read")
        except socket.timeout:
            failures.append("mistyped_map: no reply and no end after %d s" % TIMEOUT)
    try:
        wait_until(lambda: "a map key of type i32 read as string" in ui.log(), "the refusal's log line")
    except RuntimeError as e:
        failures.append("mistyped_map: " + str(e))


def idle_connections(ui, failures):
    """A thousand connections that send nothing: Kiv_UI serves a few and closes the rest with a log
    line, so they cost no thread each; once they are gone it answers again."""
    before = ui.status("Threads")
    socks = []
    try:
        for _ in range(1000):
            socks.append(ui.connect())
        wait_until(lambda: ui.log().count("connections are open, the most it serves at once") >= 900,
                   "the refusals' log lines")
        # A displaced connection's thread ends a moment after its socket is closed, so on a busy
        # machine the count settles rather than being read at once; one thread per connection
        # never would.
        counts = []

        def settled():
            counts.append(ui.status("Threads"))
            return counts[-1] <= before + 32

        try:
            wait_until(settled, "the threads of the closed connections to end")
        except RuntimeError:
            pass
        threads = counts[-1]
        emit({"case": "idle_connections", "threads_before": before, "threads": threads,
              "peak_threads": max(counts), "rss_kib": ui.status("VmRSS")})
        if threads > before + 32:
            failures.append("idle_connections: %d threads for idle connections (%d before)" % (threads, before))
    except (OSError, RuntimeError) as e:
        failures.append("idle_connections: %s" % e)
    finally:
        for sock in socks:
            sock.close()
    def answered():
        try:
            return ui.answers()
        except (OSError, EOFError):
            return False  # a refusal while the served ones are still ending
    wait_until(answered, "an answer after the idle connections ended")


CASES = {"prompt_burst": prompt_burst, "amplifying_lists": amplifying_lists, "large_values": large_values,
         "mistyped_map": mistyped_map, "idle_connections": idle_connections, "dialog_flood": dialog_flood}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen-py", required=True)
    parser.add_argument("--kiv-ui", required=True)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    options = parser.parse_args()
    sys.path.insert(0, options.gen_py)
    failures = []
    for name in options.case or sorted(CASES):
        ui = KivUI(options)
        try:
            CASES[name](ui, failures)
            if ui.process.poll() is not None:
                failures.append("%s: Kiv_UI ended with %d" % (name, ui.process.returncode))
            elif not ui.answers():
                failures.append("%s: Kiv_UI no longer answers" % name)
        except Exception as e:  # a broken case is a failure, with the next case still run
            failures.append("%s: %s: %s" % (name, type(e).__name__, e))
        finally:
            ui.close()
        emit({"case": name, "done": True})
    emit({"event": "done", "failures": failures})
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
