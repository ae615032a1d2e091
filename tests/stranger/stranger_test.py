#!/usr/bin/env python3
"""A real tqnetd (station PC01) and the Python station PY01 of station.py.

For a sealed LAN (a key file) and an unsealed one, in a temporary directory:
a mailbox with saved mails and other names, TQPOST.CFG, the key file; the
daemon on a UDP socket bound here (--listen-fd), the station on another.
Then:

1. listing: the station lists PC01's mailbox through the file service (two
   batches), and gets exactly the names, attributes, sizes and time words of
   the directory, in byte order, and chooses the one free number;
2. upload: the station uploads a mail file (header with its machine number
   4, Japanese code page 932 text with CR LF, three blocks) under that number;
   the file in the mailbox is that file, and tqpost, in a pseudo-terminal in
   the C locale (a Shift-JIS screen), lists it as unread mail from PY01 with
   its first line, time of sending and size;
3. ping: `tqnetd ping PY01` gets every probe answered;
4. honesty: nothing the station sent was dropped by the daemon, nothing the
   daemon sent was dropped by the station; the station's counters grew by
   one a datagram from the clock's microseconds; sealed, it asked for the
   daemon's epoch again after the 4 s of trust, drew new epochs of its own
   every 10 s and was answered across them; restarted, it drops the probe
   sealed for its earlier start as stale, answers it with an epoch notice,
   and the next probe is answered.

Exit status 0 when everything held, 1 when anything failed.
"""

import argparse
import collections
import datetime
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station as st  # noqa: E402

KEY_HEX = "3f1c9a0b7d2e4f6a8b1c3d5e7f90a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d1e3f5"
# tqpost's list shows 30 bytes of a first line (29 when the cut would split a
# double-byte character); this one, 28 bytes, is shown whole.
MAIL_LINES = ["ストレンジャー局の試験便です",
              "このメールは docs/protocol.md だけを読んで書いた局が送りました。",
              "漢字・ひらがな・カタカナ・半角ｶﾀｶﾅ、それに記号（〒※）も入れます。"]
FREE_NUMBER = 0x17
# Timings and sizes as docs/protocol.md gives them ("Epoch timings"), kept
# apart from the station's own so that a station that gets them wrong fails.
EPOCH_LIFETIME = 10.0
REFRESH = 2.0
TRUST = 4.0
REPLAY_WINDOW = 2048


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what, detail=""):
        mark = "ok  " if ok else "FAIL"
        print("%s %s%s" % (mark, what, (": " + detail) if detail and not ok else ""), flush=True)
        if not ok:
            self.items.append(what + (": " + detail if detail else ""))
        return ok


# ------------------------------------------------------------------ a screen
class Screen:
    """Just enough of a terminal for tqpost: CSI cursor moves and erases,
    CR, LF, BS; one byte a column (Shift-JIS takes one column a byte)."""

    def __init__(self, rows=25, cols=80):
        self.rows, self.cols = rows, cols
        self.cells = [bytearray(b" " * cols) for _ in range(rows)]
        self.r = self.c = 0
        self.pending = b""

    def _scroll(self):
        self.cells.pop(0)
        self.cells.append(bytearray(b" " * self.cols))

    def feed(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                if i + 1 >= len(data):
                    self.pending = data[i:]
                    return
                if data[i + 1] == ord("["):
                    m = re.compile(rb"\[([0-9;?]*)([@-~])").match(data, i + 1)
                    if m is None:
                        self.pending = data[i:]
                        return
                    self._csi(m.group(1), m.group(2))
                    i = m.end()
                    continue
                i += 2
                continue
            if b == 0x0D:
                self.c = 0
            elif b == 0x0A:
                self.r += 1
                if self.r >= self.rows:
                    self.r = self.rows - 1
                    self._scroll()
            elif b == 0x08:
                self.c = max(0, self.c - 1)
            elif b == 0x09:
                self.c = min(self.cols - 1, (self.c // 8 + 1) * 8)
            elif b >= 0x20:
                if self.c >= self.cols:
                    self.c = 0
                    self.r += 1
                    if self.r >= self.rows:
                        self.r = self.rows - 1
                        self._scroll()
                self.cells[self.r][self.c] = b
                self.c += 1
            i += 1

    def _csi(self, params, final):
        nums = [int(p) if p.isdigit() else 0 for p in params.lstrip(b"?").split(b";")] if params else []
        first = nums[0] if nums else 0
        if final in b"Hf":
            row = (nums[0] if len(nums) > 0 and nums[0] else 1) - 1
            col = (nums[1] if len(nums) > 1 and nums[1] else 1) - 1
            self.r, self.c = min(row, self.rows - 1), min(col, self.cols - 1)
        elif final == b"J":
            if first == 2:
                for row in self.cells:
                    row[:] = b" " * self.cols
            elif first == 0:
                self.cells[self.r][self.c:] = b" " * (self.cols - self.c)
                for row in self.cells[self.r + 1:]:
                    row[:] = b" " * self.cols
        elif final == b"K":
            if first == 0:
                self.cells[self.r][self.c:] = b" " * (self.cols - self.c)
            elif first == 2:
                self.cells[self.r][:] = b" " * self.cols
        elif final == b"A":
            self.r = max(0, self.r - max(first, 1))
        elif final == b"B":
            self.r = min(self.rows - 1, self.r + max(first, 1))
        elif final == b"C":
            self.c = min(self.cols - 1, self.c + max(first, 1))
        elif final == b"D":
            self.c = max(0, self.c - max(first, 1))

    def lines(self):
        return [bytes(row).decode("cp932", "replace").rstrip() for row in self.cells]

    def text(self):
        return "\n".join(self.lines())


class Tqpost:
    """tqpost in a pseudo-terminal of 80 x 25, in the C locale."""

    def __init__(self, program, cwd, device):
        self.screen = Screen()
        self.raw = b""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                env = {"PATH": "/usr/bin:/bin", "HOME": cwd, "TERM": "vt100",
                       "LANG": "C", "LC_ALL": "C", "TQNET_DEVICE": device}
                os.execve(program, [program], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.status = None
        self.closed = False

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.closed:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:          # EIO: the program has ended
                    data = b""
                if not data:
                    self.closed = True
                    return
                self.raw += data
                self.screen.feed(data)

    def wait_for(self, predicate, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.closed:
            if predicate(self.screen.text()):
                return True
            self.pump(0.1)
        return predicate(self.screen.text())

    def type(self, keys):
        os.write(self.fd, keys)

    def finish(self, seconds=5):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(0.1)
            if self.closed:
                time.sleep(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)
        return self.status


# ------------------------------------------------------------------ the LAN
class Recorder:
    """Wraps the station's socket and keeps every datagram it sends."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = []
        self.addresses = []

    def sendto(self, data, address):
        self.sent.append(bytes(data))
        self.addresses.append(address)
        return self.sock.sendto(data, address)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def seal_fields(datagram):
    n = len(datagram) - st.SEAL
    return struct.unpack_from("<QQQHH", datagram, n)


def forged_datagrams(station, forger, station_port, key, label, fails):
    """What the station takes and drops of a peer PC09 that the test plays on
    a socket of its own (the key speaks for any station of a host)."""
    forger_port = forger.getsockname()[1]
    to = ("127.0.0.1", station_port)
    peer_epoch = 0x5EED5EED5EED5EED
    base = time.time_ns() // 1000

    def echo(counter, receiver_epoch=None, source="PC09", destination="PY01", message=None,
             to_port=None, from_port=None):
        message = message if message is not None else os.urandom(8)
        if key is None:
            return st.encode_datagram(None, st.KIND_ECHO_REQUEST, source, destination, b"", b"", message), message
        return st.encode_datagram(key, st.KIND_ECHO_REQUEST, source, destination, b"", b"", message,
                                  station.epochs.current if receiver_epoch is None else receiver_epoch,
                                  peer_epoch, counter, to_port or station_port, from_port or forger_port), message

    def answers(datagram, sock=forger):
        """Send; return the kinds and messages of what comes back within 0.3 s, and
        the drops the station counted meanwhile."""
        before = dict(station.drops)
        sock.sendto(datagram, to)
        got = []
        sock.settimeout(0.3)
        try:
            while True:
                data, _ = sock.recvfrom(4096)
                n = len(data) - (st.SEAL if key is not None else 0)
                got.append((data[5], data[st.HEAD:n], seal_fields(data) if key is not None else None))
        except socket.timeout:
            pass
        after = dict(station.drops)
        return got, {k: after.get(k, 0) - before.get(k, 0) for k in after if after.get(k, 0) != before.get(k, 0)}

    def expect_drop(datagram, kind, what, sock=forger):
        got, drops = answers(datagram, sock)
        replies = [g for g in got if g[0] == st.KIND_ECHO_REPLY]
        fails.check(not replies and drops == {kind: 1}, label + ": the station drops " + what + " as " + kind,
                    "replies %d, drops %r" % (len(replies), drops))
        return got

    if key is None:
        d, nonce = echo(0)
        got, drops = answers(d)
        fails.check([g[:2] for g in got] == [(st.KIND_ECHO_REPLY, nonce)] and not drops,
                    label + ": the station answers an echo from a peer's listen address")
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.1", 0))
        expect_drop(echo(0)[0], "not a peer", "an echo from another port of the peer's host", stranger)
        stranger.close()
        expect_drop(echo(0)[0][:-1], "malformed", "a datagram shorter than its length says")
        return

    d, nonce = echo(base + 100)
    got, drops = answers(d)
    ok = (len(got) == 1 and got[0][:2] == (st.KIND_ECHO_REPLY, nonce)
          and got[0][2][0] == peer_epoch and got[0][2][3:] == (forger_port, station_port))
    fails.check(ok and not drops, label + ": the station answers an echo, sealed for its sender epoch and ports",
                "got %r, drops %r" % (got, drops))
    expect_drop(d, "replayed", "the same datagram again")
    d, nonce = echo(base + 99)
    got, drops = answers(d)
    fails.check([g[:2] for g in got] == [(st.KIND_ECHO_REPLY, nonce)] and not drops,
                label + ": the station takes a lower counter inside its window once", repr(drops))
    expect_drop(d, "replayed", "that counter again")
    expect_drop(echo(base + 100 - REPLAY_WINDOW - 1)[0], "replayed", "a counter below its window")
    got = expect_drop(echo(base + 101, receiver_epoch=0x1234)[0], "stale", "a datagram for an epoch not its own")
    fails.check([g[0] for g in got] == [st.KIND_EPOCH_NOTICE],
                label + ": the station answers a stale datagram with an epoch notice", repr(got))
    expect_drop(echo(base + 102, receiver_epoch=0)[0], "stale", "a datagram for epoch 0")
    d = bytearray(echo(base + 103)[0])
    d[st.HEAD + 2] ^= 1
    expect_drop(bytes(d), "bad seal", "a datagram changed on the way")
    expect_drop(echo(base + 104, to_port=station_port + 1)[0], "wrong port", "a datagram sealed for another port")
    expect_drop(echo(base + 105, from_port=forger_port + 1)[0], "wrong port", "a datagram sealed at another port")
    expect_drop(st.encode_datagram(None, st.KIND_ECHO_REQUEST, "PC09", "PY01", b"", b"", b"12345678"),
                "unsealed", "a plain datagram")
    expect_drop(echo(base + 106, source="PC01")[0], "wrong name", "PC09's datagram under PC01's name")
    expect_drop(echo(base + 107, destination="PY02")[0], "other station", "a datagram for another station")
    expect_drop(echo(base + 108, message=b"1234567")[0], "malformed", "an echo of 7 bytes")
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        stranger.bind(("127.0.0.2", 0))
        expect_drop(echo(base + 109)[0], "not a peer", "a datagram from another host", stranger)
    except OSError:
        print("skip: 127.0.0.2 cannot be bound here")
    finally:
        stranger.close()
    # An epoch request is answered with the station's own current epoch.
    nonce = os.urandom(8)
    got, drops = answers(st.encode_datagram(key, st.KIND_EPOCH_REQUEST, "PC09", "PY01", b"", b"", nonce,
                                            0, peer_epoch, base + 200, station_port, forger_port))
    fails.check(len(got) == 1 and got[0][:2] == (st.KIND_EPOCH_REPLY, nonce)
                and got[0][2][1] == station.epochs.current and not drops,
                label + ": the station answers an epoch request with its current epoch", repr(got))


def short_temp_dir():
    base = os.environ.get("TMPDIR", "/tmp")
    if len(base) > 20 or not os.path.isdir(base):
        base = "/tmp"
    return tempfile.mkdtemp(prefix="tqs", dir=base)


def preseed(mailbox):
    """Saved mails (read flag 1) of machine 9, and names the listing must or
    must not show; one number, FREE_NUMBER, left free below the others."""
    stamp = time.mktime((2024, 5, 1, 12, 34, 56, 0, 0, -1))
    body = struct.pack("<BBHHB", 0x1A, 1, 0x645C, 0x58A1, 9) + "保存済み\r\n".encode("cp932")
    listed = []
    for n in range(0x32):
        if n == FREE_NUMBER:
            continue
        name = "MLBOXFIL.%03x" % n if n != 0x1F else "MLBOXFIL.01F"
        listed.append(name)
    listed += ["MLBOXFIL", "MLBOXFIL.XYZ", "mlboxfil.0ff"]
    for name in listed + ["MLBOXFIL.1234", "NOTES.TXT", "MLBOXFIL.A B"]:
        path = os.path.join(mailbox, name)
        with open(path, "wb") as f:
            f.write(body)
        os.utime(path, (stamp, stamp))
    os.mkdir(os.path.join(mailbox, "MLBOXFIL.SUB"))
    os.utime(os.path.join(mailbox, "MLBOXFIL.SUB"), (stamp, stamp))
    os.symlink("MLBOXFIL.000", os.path.join(mailbox, "MLBOXFIL.LNK"))
    expected = {}
    for name in listed:
        expected[name.encode()] = (0x20, len(body))
    expected[b"MLBOXFIL.SUB"] = (0x10, 0)
    return expected, stamp


def check_worked_example(fails):
    """The encoder and the seal against the hexadecimal dump of the document's
    worked example, read from docs/protocol.md itself."""
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "protocol.md")
    text = open(doc, encoding="utf-8").read()
    part = text[text.index("## A worked example"):]
    dump = bytes.fromhex("".join(m.group(1) for m in
                                 re.finditer(r"^    [0-9a-f]{4}  ((?:[0-9a-f]{2} ?)+)$", part, re.M)))
    message = (struct.pack("<HHHHI", st.CMD_LIST, 0, st.BATCH, 0, 0)
               + st.text_field("/srv/tq/pc01\\MLBOXFIL.*", st.NAME_FIELD)
               + struct.pack("<HH", st.LIST_MASK, 0))
    mine = st.encode_datagram(bytes(range(32)), st.KIND_PACKET, "PC02", "PC01", b"fserv", b"file",
                              message, 0x1122334455667788, 0x0123456789ABCDEF, 1700000000000001,
                              47101, 47102)
    fails.check(len(dump) == 198 and mine == dump,
                "the station seals the worked example of docs/protocol.md byte for byte",
                "%d bytes in the document, %d mine" % (len(dump), len(mine)))


def daemon_status(tqnetd, device):
    out = subprocess.run([tqnetd, "status", "--json", "--device", device],
                         capture_output=True, text=True, timeout=10)
    return json.loads(out.stdout)


def ping(tqnetd, device, count):
    out = subprocess.run([tqnetd, "ping", "PY01", "-c", str(count), "--device", device],
                         capture_output=True, text=True, timeout=count * 2 + 10)
    m = re.search(r"(\d+) probes sent, (\d+) answered", out.stdout)
    answered = int(m.group(2)) if m else -1
    return out.returncode, answered, out.stdout + out.stderr


def run_lan(args, sealed, fails):
    label = "sealed" if sealed else "unsealed"
    print("== %s LAN" % label, flush=True)
    top = short_temp_dir()
    mailbox = os.path.join(top, "mb")
    run_dir = os.path.join(top, "run")
    cwd = os.path.join(top, "cwd")
    os.mkdir(mailbox)
    os.mkdir(run_dir, 0o700)
    os.mkdir(cwd)
    device = os.path.join(run_dir, "device")
    key_file = os.path.join(top, "lan.key")
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (KEY_HEX[:32] + "\n" + KEY_HEX[32:] + "\n").encode())
    os.close(fd)
    if len(mailbox) + 1 > 53:
        raise RuntimeError("mailbox path too long for TQPOST.CFG: " + mailbox)
    with open(os.path.join(cwd, "TQPOST.CFG"), "wb") as f:
        f.write(("EDITOR=true\r\nPAGGER=cat\r\nM1=PC01;%s\r\nM4=PY01;/srv/tq/py01\r\n" % mailbox)
                .encode("cp932"))
    expected, stamp = preseed(mailbox)

    daemon_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    daemon_sock.bind(("127.0.0.1", 0))
    station_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    station_sock.bind(("127.0.0.1", 0))
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.bind(("127.0.0.1", 0))
    forger.settimeout(0.5)
    daemon_port = daemon_sock.getsockname()[1]
    station_port = station_sock.getsockname()[1]
    command = [args.tqnetd, "--station", "PC01", "--listen-fd", str(daemon_sock.fileno()),
               "--peer", "PY01=127.0.0.1:%d" % station_port, "--mailbox", mailbox,
               "--device", device]
    if sealed:
        command += ["--key-file", key_file]
    log_path = os.path.join(top, "tqnetd.log")
    log = open(log_path, "wb")
    daemon = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                              pass_fds=[daemon_sock.fileno()])
    daemon_sock.close()
    station_log = []
    station = None
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(device) and time.monotonic() < deadline and daemon.poll() is None:
            time.sleep(0.05)
        if not fails.check(os.path.exists(device), label + ": tqnetd is ready (its device exists)",
                           open(log_path, "rb").read().decode("utf-8", "replace")):
            return

        key = st.parse_key_file(key_file) if sealed else None
        recorder = Recorder(station_sock)
        t_start = time.monotonic()
        clock_us = time.time_ns() // 1000
        peers = {"PC01": ("127.0.0.1", daemon_port), "PC09": ("127.0.0.1", forger.getsockname()[1])}
        station = st.Station("PY01", station_sock, peers, key,
                             log=lambda line: station_log.append("%.3f %s" % (time.monotonic() - t_start, line)))
        station.sock = recorder
        station.start()

        # 1. The listing.
        entries = station.list_mailbox("PC01", mailbox)
        names = [e["name"] for e in entries]
        fails.check(names == sorted(expected), label + ": the listing holds the mailbox's names in byte order",
                    "got %r" % names)
        t_word, d_word = st.dos_stamp(datetime.datetime.fromtimestamp(stamp))
        wrong = [e for e in entries if e["name"] in expected and
                 ((e["attribute"], e["size"]) != expected[e["name"]]
                  or (e["time"], e["date"]) != (t_word, d_word))]
        fails.check(not wrong, label + ": each entry's attribute, size, time and date", repr(wrong[:3]))
        list_requests = [d for d in recorder.sent if d[5] == st.KIND_PACKET]
        fails.check(len(list_requests) == 2, label + ": a listing of %d names takes 2 batches" % len(names),
                    "%d requests" % len(list_requests))
        number = st.choose_number(entries)
        fails.check(number == FREE_NUMBER, label + ": the lowest free number is 0x%03x" % FREE_NUMBER,
                    repr(number))
        if number is None:
            return

        if sealed:
            # Let the daemon's epoch, as confirmed by the listing's replies,
            # grow older than the trust: the upload must ask again first.
            time.sleep(TRUST + 0.3)
        asks_before = station.sent[st.KIND_EPOCH_REQUEST]
        first_of_upload = len(recorder.sent)

        # 2. The upload, and what tqpost shows of it.
        moment = datetime.datetime.now().replace(microsecond=0)
        # Exactly 2048 bytes: two full blocks and an empty last one.
        body = MAIL_LINES + ["%03d 行目の本文です。" % i for i in range(80)]
        while 7 + len(st.mail_text(body)) > 2048 - 4:
            body.pop()
        pad = 2048 - 7 - len(st.mail_text(body)) - 2
        body.append("." * pad)
        content = st.mail_file(4, st.mail_text(body), moment)
        assert len(content) == 2048
        repeats = station.upload("PC01", mailbox, number, content)
        path = os.path.join(mailbox, st.mail_name(number))
        on_disk = open(path, "rb").read() if os.path.exists(path) else None
        blocks = [d for d in recorder.sent if d[5] == st.KIND_PACKET][2:]
        sizes = [struct.unpack_from("<H", d, st.HEAD + 4)[0] for d in blocks]
        fails.check(sizes == [1024, 1024, 0], label + ": a mail of 2048 bytes goes up as blocks of 1024, 1024 and 0",
                    repr(sizes))
        fails.check(on_disk == content, label + ": the mail lies in the mailbox as %s, byte for byte"
                    % st.mail_name(number), "present" if on_disk is not None else "missing")
        if on_disk is not None:
            # Read back on its own terms: the header's fields and the text.
            mark, read, t_word, d_word, sender = struct.unpack_from("<BBHHB", on_disk)
            try:
                when = datetime.datetime(1980 + (d_word >> 9), (d_word >> 5) & 15, d_word & 31,
                                         t_word >> 11, (t_word >> 5) & 63, (t_word & 31) * 2)
            except ValueError:
                when = None
            fails.check((mark, read, sender) == (0x1A, 0, 4) and when is not None
                        and abs((when - moment).total_seconds()) <= 1,
                        label + ": its header: mark 0x1A, unread, the local time of sending, machine 4",
                        repr((mark, read, when, sender)))
            fails.check(on_disk[7:] == "".join(line + "\r\n" for line in body).encode("cp932"),
                        label + ": its text: code page 932, every line ending in CR LF")
        fails.check(repeats == 0, label + ": no block had to be sent again", "%d repeats" % repeats)
        if sealed:
            kinds = [d[5] for d in recorder.sent[first_of_upload:first_of_upload + 2]]
            fails.check(station.sent[st.KIND_EPOCH_REQUEST] > asks_before and
                        kinds == [st.KIND_EPOCH_REQUEST, st.KIND_PACKET],
                        label + ": after 4 s without confirmation the station held its block and asked for the epoch first",
                        repr(kinds))
        # A listing between the refresh (2 s) and the trust (4 s) after the
        # last confirmation goes out at once, and asks for the epoch besides.
        time.sleep(REFRESH + 0.7 if sealed else 0)
        first_new = len(recorder.sent)
        entries = station.list_mailbox("PC01", mailbox)
        new_kinds = [d[5] for d in recorder.sent[first_new:]]
        if sealed:
            fails.check(new_kinds[:2] == [st.KIND_PACKET, st.KIND_EPOCH_REQUEST],
                        label + ": 2.7 s after the last reply a request is sent at once, and the epoch asked besides",
                        repr(new_kinds))
        mine = [(e["attribute"], e["size"]) for e in entries if e["name"] == st.mail_name(number).encode()]
        fails.check(mine == [(0x20, len(content))] and len(entries) == len(expected) + 1,
                    label + ": the next listing shows the mail published whole", repr(mine))
        status = daemon_status(args.tqnetd, device)
        fails.check((status["mails_received"], status["mails_published"]) == (1, 1),
                    label + ": the daemon counts one mail received and published",
                    "%r" % ((status["mails_received"], status["mails_published"]),))

        tq = Tqpost(args.tqpost, cwd, device)
        menu = tq.wait_for(lambda s: "終了" in s and "未読メール" in s)
        fails.check(menu, label + ": tqpost shows its menu", tq.screen.text())
        tq.type(b"2\r")
        row_re = re.compile(r"^\s*(\d+) (\S+)\s+(\d\d-\d\d-\d\d \d\d:\d\d)\s+(\d+)Bytes (.*)$")

        def our_row(text):
            for line in text.split("\n"):
                m = row_re.match(line)
                if m:
                    return m
            return None
        listed = tq.wait_for(lambda s: our_row(s) is not None)
        m = our_row(tq.screen.text())
        fails.check(listed, label + ": tqpost lists an unread mail", tq.screen.text())
        if m:
            rows = [line for line in tq.screen.lines() if row_re.match(line)]
            fails.check(len(rows) == 1, label + ": the only unread mail is the station's", "\n".join(rows))
            fails.check(m.group(2) == "PY01", label + ": tqpost shows the sender as PY01", m.group(2))
            fails.check(m.group(5) == MAIL_LINES[0],
                        label + ": tqpost shows the mail's first line", repr(m.group(5)))
            fails.check(m.group(3) == moment.strftime("%y-%m-%d %H:%M"),
                        label + ": tqpost shows the time of sending", m.group(3))
            fails.check(int(m.group(4)) == len(content), label + ": tqpost shows the mail's size", m.group(4))
        tq.type(b"q")
        tq.wait_for(lambda s: "未読メール" in s, 5)
        tq.type(b"0\r")
        code = tq.finish()
        fails.check(code == 0, label + ": tqpost ends with status 0", repr(code))

        before_forging = collections.Counter(station.drops)
        forged_datagrams(station, forger, station_port, key, label, fails)
        forged_drops = collections.Counter(station.drops) - before_forging

        # 3. The ping, long enough for the station to draw a new epoch.
        count = 3
        if sealed:
            count = max(3, int(EPOCH_LIFETIME + 2 - (time.monotonic() - t_start)) + 1)
        rc, answered, out = ping(args.tqnetd, device, count)
        fails.check(rc == 0 and answered == count,
                    label + ": tqnetd ping PY01 -c %d is answered %d times" % (count, count), out)
        if sealed:
            fails.check(station.epochs.rotations >= 1,
                        label + ": the station drew a new epoch every 10 s, and was answered across it",
                        "%d rotations in %.1f s" % (station.epochs.rotations, time.monotonic() - t_start))

        # 4. Honesty on both sides.
        status = daemon_status(args.tqnetd, device)
        peer = status["peers"][0]
        dropped = {k: v for k, v in peer["dropped"].items() if v}
        fails.check(peer["name"] == "PY01" and peer["heard"] and not dropped,
                    label + ": the daemon took every datagram of the station", repr(dropped))
        daemon_drops = collections.Counter(station.drops) - forged_drops
        fails.check(not daemon_drops, label + ": the station took every datagram of the daemon",
                    repr(dict(daemon_drops)))
        if sealed:
            counters = [seal_fields(d)[2] for d in recorder.sent]
            fails.check(counters[0] > clock_us and all(b == a + 1 for a, b in zip(counters, counters[1:])),
                        label + ": the station's counters start at the clock's microseconds and grow by one",
                        repr(counters[:3]))
            ports_ok = all(seal_fields(d)[3:] == (a[1], station_port)
                           for d, a in zip(recorder.sent, recorder.addresses))
            fails.check(ports_ok, label + ": every seal names the ports it goes to and from")
            epochs = {seal_fields(d)[1] for d in recorder.sent}
            fails.check(len(epochs) >= 2 and 0 not in epochs,
                        label + ": the station sealed with its own epochs, each drawn anew", repr(len(epochs)))

            # A restart: the station's new start, with a new epoch, drops the
            # probe sealed for its earlier one, gives notice, and is answered next.
            last_counter = station.last_counter
            station.stop()
            station = st.Station("PY01", station_sock, {"PC01": ("127.0.0.1", daemon_port)}, key,
                                 log=lambda line: station_log.append("%.3f [restarted] %s" % (time.monotonic() - t_start, line)))
            fails.check(station.last_counter > last_counter,
                        label + ": the restarted station's counters start above all it sent before")
            station.start()
            rc, answered, out = ping(args.tqnetd, device, 3)
            fails.check(rc == 0 and answered >= 2,
                        label + ": after a restart tqnetd ping is answered again", out)
            fails.check(station.drops.get("stale", 0) >= 1 and station.sent[st.KIND_EPOCH_NOTICE] >= 1,
                        label + ": the restarted station dropped the probe for its earlier start as stale and gave notice",
                        "drops %r, notices %d" % (dict(station.drops), station.sent[st.KIND_EPOCH_NOTICE]))
            status = daemon_status(args.tqnetd, device)
            dropped = {k: v for k, v in status["peers"][0]["dropped"].items() if v}
            fails.check(not dropped, label + ": the daemon took every datagram of the restarted station",
                        repr(dropped))
    finally:
        if station:
            station.stop()
        station_sock.close()
        forger.close()
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(10)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        log.close()
        daemon_log = open(log_path, "rb").read().decode("utf-8", "replace")
        fails.check(daemon.returncode == 0, label + ": tqnetd stops with status 0 on SIGTERM",
                    "%r\n%s" % (daemon.returncode, daemon_log))
        if fails.items or args.keep:
            print("-- tqnetd's log (%s):\n%s" % (log_path, daemon_log))
            print("-- the station's log:\n" + "\n".join(station_log))
        if args.keep:
            print("kept " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tqnetd", required=True)
    parser.add_argument("--tqpost", required=True)
    parser.add_argument("--only", choices=["sealed", "unsealed"])
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory and print the logs")
    args = parser.parse_args()
    args.tqnetd = os.path.abspath(args.tqnetd)
    args.tqpost = os.path.abspath(args.tqpost)
    fails = Failures()
    check_worked_example(fails)
    for sealed in (True, False):
        if args.only and args.only != ("sealed" if sealed else "unsealed"):
            continue
        try:
            run_lan(args, sealed, fails)
        except Exception as e:  # a failure, never a pass
            import traceback
            traceback.print_exc()
            fails.check(False, "%s LAN: ran to its end" % ("sealed" if sealed else "unsealed"), repr(e))
    if fails.items:
        print("%d failed:" % len(fails.items))
        for item in fails.items:
            print("  " + item.splitlines()[0])
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
