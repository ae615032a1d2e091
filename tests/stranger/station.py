#!/usr/bin/env python3
"""A TQ-NET station written from docs/protocol.md alone.

It speaks the datagrams of the LAN over one UDP socket bound at its listen
address: it lists a peer's mailbox through the peer's file service, uploads
a mail file there block by block, and answers the echo (tqnetd ping) and the
epoch datagrams.  On a sealed LAN every datagram it sends is sealed (HMAC-
SHA256 under the LAN key, the peer's epoch, its own epoch, a counter drawn
from one sequence, both ports), and every datagram it takes passes the
acceptance steps: sender address, size, seal, ports, form, name, epoch and
replay window, destination.

Standard library only.  Used as a module by stranger_test.py, and as a
program:

    station.py --name PY01 --listen 127.0.0.1:47902 --peer PC01=127.0.0.1:47901 \
               [--key-file lan.key] [--machine 4] list /srv/tq/pc01
    station.py ... send /srv/tq/pc01 'text'     (the text as UTF-8 argument)
    station.py ... serve SECONDS                (answer pings meanwhile)
"""

import argparse
import collections
import datetime
import hashlib
import hmac
import os
import queue
import socket
import struct
import sys
import threading
import time

# ---------------------------------------------------------------- sizes
MAGIC = b"TQNT"
HEAD = 56
MAX_MESSAGE = 2260
SEAL = 60
MAX_SEALED = HEAD + MAX_MESSAGE + SEAL          # 2376
VERSION_UNSEALED = 1
VERSION_SEALED = 4

KIND_PACKET = 0
KIND_ECHO_REQUEST = 1
KIND_ECHO_REPLY = 2
KIND_EPOCH_REQUEST = 3
KIND_EPOCH_REPLY = 4
KIND_EPOCH_NOTICE = 5

# ---------------------------------------------------------------- timings
EPOCH_LIFETIME = 10.0
EPOCH_GRACE = 5.0
REFRESH = 2.0
TRUST = 4.0
ASK_INTERVAL = 0.2
NONCE_LIFETIME = 1.0
HELD_MAX = 4
HELD_FOR = 1.0
EPOCH_ANSWERS_PER_SECOND = 20
ECHO_ANSWERS_PER_SECOND = 10
REPLAY_WINDOW = 2048

# ---------------------------------------------------------------- file service
CMD_WRITE = 3
CMD_LIST = 5
FS_HEAD = 82
NAME_FIELD = 66
WRITE_FLAGS = 0x8102
WRITE_PERMISSION = 0x0180
LIST_MASK = 0x0016
BLOCK = 1024
BATCH = 48
ENTRY = 21
FULL_BATCH = BATCH * ENTRY                       # 1008
REPLY_WAIT = 20 * 0.055                          # 20 ticks of 55 ms
LIST_TRIES = 4                                   # the first and 3 repeats
BLOCK_TRIES = 21                                 # the first and 20 repeats

DROP_KINDS = ("not a peer", "malformed", "unsealed", "bad seal", "wrong port",
              "wrong name", "stale", "replayed", "other station",
              "undelivered", "unasked", "over budget")


class Dropped(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


def text_field(text, width, with_nul=True):
    raw = text.encode("ascii") if isinstance(text, str) else bytes(text)
    room = width - 1 if with_nul else width
    if len(raw) > room:
        raise ValueError("%r does not fit a field of %d bytes" % (raw, width))
    return raw + b"\0" * (width - len(raw))


def field_text(raw):
    """What a receiver reads of a field: the bytes before its first NUL."""
    return bytes(raw).split(b"\0", 1)[0]


def parse_key_file(path):
    data = open(path, "rb").read()
    if len(data) > 4096:
        raise ValueError("key file too large")
    digits = bytes(c for c in data if c not in b" \t\r\n")
    if len(digits) % 2 or not 64 <= len(digits) <= 128:
        raise ValueError("key file must hold 64 to 128 hexadecimal digits")
    return bytes.fromhex(digits.decode("ascii"))


def dos_stamp(moment):
    time_word = (moment.hour << 11) | (moment.minute << 5) | (moment.second // 2)
    date_word = ((moment.year - 1980) << 9) | (moment.month << 5) | moment.day
    return time_word, date_word


def mail_file(machine, text_cp932, moment=None):
    """The 7-byte mail header (unread, stamped now in local time), then the text."""
    if not 0 <= machine <= 15:
        raise ValueError("machine number 0 to 15")
    time_word, date_word = dos_stamp(moment or datetime.datetime.now())
    return struct.pack("<BBHHB", 0x1A, 0, time_word, date_word, machine) + text_cp932


def mail_text(lines):
    """Japanese text as the LAN keeps it: code page 932, lines ending in CR LF."""
    return "".join(line + "\r\n" for line in lines).encode("cp932")


def number_of_name(name):
    """The mail number a listed name uses, or None."""
    if b"." not in name:
        return None
    digits = b""
    for c in name.split(b".", 1)[1][:3]:
        if chr(c) in "0123456789abcdefABCDEF":
            digits += bytes([c])
        else:
            break
    return int(digits, 16) if digits else None


def choose_number(entries):
    used = {number_of_name(e["name"]) for e in entries}
    for n in range(4095):
        if n not in used:
            return n
    if 4095 not in used:
        return 4095
    return None


def mail_name(number):
    return "MLBOXFIL.%03x" % number


def encode_datagram(key, kind, source, destination, dst_socket, src_socket, message,
                    receiver_epoch=0, sender_epoch=0, counter=0, to_port=0, from_port=0):
    """A datagram: the 56-byte head, the message and, with a key, the seal."""
    if len(message) > MAX_MESSAGE:
        raise ValueError("message over 2260 bytes")
    head = (MAGIC + bytes([VERSION_SEALED if key is not None else VERSION_UNSEALED, kind])
            + text_field(source, 16) + text_field(destination, 16)
            + text_field(dst_socket, 8, with_nul=False)
            + text_field(src_socket, 8, with_nul=False)
            + struct.pack("<H", len(message)))
    datagram = head + message
    if key is None:
        return datagram
    datagram += struct.pack("<QQQHH", receiver_epoch, sender_epoch, counter, to_port, from_port)
    return datagram + hmac.new(key, datagram, hashlib.sha256).digest()


# ---------------------------------------------------------------- windows and epochs
class ReplayWindow:
    """The counters a receiver took of one peer in one epoch: the highest and the
    2048 below it, each taken once."""

    def __init__(self):
        self.highest = 0
        self.taken = set()

    def check(self, counter):
        if counter == 0:
            return False
        if counter > self.highest:
            return True
        if self.highest - counter > REPLAY_WINDOW:
            return False
        return counter not in self.taken

    def take(self, counter):
        if counter > self.highest:
            self.highest = counter
            low = counter - REPLAY_WINDOW
            self.taken = {c for c in self.taken if c >= low}
        self.taken.add(counter)


class OwnEpochs:
    """The epochs of this station's receiving socket: drawn at its start and every
    10 s; the previous one is still taken for 5 s after its lifetime ended."""

    def __init__(self, now):
        self.current = self._draw()
        self.drawn_at = now
        self.previous = 0
        self.retired_at = None
        self.rotations = 0

    @staticmethod
    def _draw():
        while True:
            e = int.from_bytes(os.urandom(8), "little")
            if e:
                return e

    def rotate(self, now):
        """Draw a new epoch when the current one's lifetime is over; True when drawn."""
        if now - self.drawn_at < EPOCH_LIFETIME:
            return False
        self.retired_at = self.drawn_at + EPOCH_LIFETIME
        self.previous = self.current
        new = self._draw()
        while new == self.previous:
            new = self._draw()
        self.current = new
        self.drawn_at = now
        self.rotations += 1
        return True

    def takes(self, epoch, now):
        if epoch == 0:
            return False
        if epoch == self.current:
            return True
        return (epoch == self.previous and self.retired_at is not None
                and now - self.retired_at < EPOCH_GRACE)


class Budget:
    """At most n events a second (a sliding second)."""

    def __init__(self, per_second):
        self.per_second = per_second
        self.times = collections.deque()

    def take(self, now):
        while self.times and now - self.times[0] >= 1.0:
            self.times.popleft()
        if len(self.times) >= self.per_second:
            return False
        self.times.append(now)
        return True


class Peer:
    def __init__(self, name, address):
        self.name = name
        self.address = address            # (host, port) of its listen socket
        # What this station knows of the peer's daemon epoch.
        self.epoch = 0
        self.confirmed_at = None
        self.newest = 0                   # highest counter taken from its listen address
        # Our epoch request under way.
        self.nonce = None
        self.nonce_at = None
        self.asked_at = None
        self.ask_again = False
        self.held = []                    # [(deadline, kind, dst_socket, src_socket, message)]
        # What this station took of it: windows per own epoch, and one for epoch kinds.
        self.windows = {}
        self.epoch_window = ReplayWindow()
        self.echo_budget = Budget(ECHO_ANSWERS_PER_SECOND)
        self.reply_budget = Budget(EPOCH_ANSWERS_PER_SECOND)
        self.notice_budget = Budget(EPOCH_ANSWERS_PER_SECOND)


class Datagram:
    __slots__ = ("version", "kind", "source", "destination", "dst_socket",
                 "src_socket", "message", "receiver_epoch", "sender_epoch",
                 "counter", "dst_port", "src_port", "raw")


# ---------------------------------------------------------------- the station
class Station:
    def __init__(self, name, sock, peers, key=None, log=None):
        """name: this station's name; sock: a UDP socket bound at its listen
        address; peers: {name: (host, port)}; key: the LAN key's bytes or None."""
        text_field(name, 16)
        if key is not None and not 32 <= len(key) <= 64:
            raise ValueError("a LAN key has 32 to 64 bytes")
        self.name = name
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.key = key
        self.peers = {n: Peer(n, (socket.gethostbyname(h), p)) for n, (h, p) in peers.items()}
        self.log = log or (lambda line: None)
        self.lock = threading.RLock()
        now = time.monotonic()
        self.epochs = OwnEpochs(now)
        # One sequence of counters for all this station sends, started at the
        # real-time clock in microseconds, so a restart starts above its last.
        self.last_counter = time.time_ns() // 1000
        self.drops = collections.Counter()
        self.sent = collections.Counter()
        self.taken = collections.Counter()
        self.echoes_answered = 0
        self.replies = queue.Queue()
        self._stop = threading.Event()
        self._thread = None

    @property
    def sealed(self):
        return self.key is not None

    # ------------------------------------------------------------ run
    def start(self):
        self.sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._run, name="station-" + self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)

    def _run(self):
        while not self._stop.is_set():
            try:
                data, address = self.sock.recvfrom(65536)
            except socket.timeout:
                data = None
            except OSError:
                if self._stop.is_set():
                    return
                raise
            with self.lock:
                now = time.monotonic()
                self._upkeep(now)
                if data is not None:
                    self._receive(data, address, now)

    def _upkeep(self, now):
        if self.sealed and self.epochs.rotate(now):
            self.log("drew epoch %016x" % self.epochs.current)
            for peer in self.peers.values():
                peer.epoch_window = ReplayWindow()
                for e in list(peer.windows):
                    if not self.epochs.takes(e, now) and e != self.epochs.current:
                        del peer.windows[e]
        if not self.sealed:
            return
        for peer in self.peers.values():
            kept = [h for h in peer.held if h[0] > now]
            if len(kept) != len(peer.held):
                self.log("dropped %d held datagrams for %s: no epoch reply"
                         % (len(peer.held) - len(kept), peer.name))
            peer.held = kept
            if peer.nonce is not None and now - peer.nonce_at >= NONCE_LIFETIME:
                peer.nonce = None
            if (peer.ask_again or peer.held) and self._may_ask(peer, now):
                self._ask(peer, now)

    # ------------------------------------------------------------ sending
    def _next_counter(self):
        self.last_counter += 1
        return self.last_counter

    def _encode(self, kind, destination, dst_socket, src_socket, message,
                receiver_epoch, to_port):
        if not self.sealed:
            return encode_datagram(None, kind, self.name, destination, dst_socket,
                                   src_socket, message)
        return encode_datagram(self.key, kind, self.name, destination, dst_socket,
                               src_socket, message, receiver_epoch, self.epochs.current,
                               self._next_counter(), to_port, self.port)

    def _transmit(self, peer, kind, dst_socket, src_socket, message, receiver_epoch, address=None):
        address = address or peer.address
        datagram = self._encode(kind, peer.name, dst_socket, src_socket, message,
                                receiver_epoch, address[1])
        self.sock.sendto(datagram, address)
        self.sent[kind] += 1

    def _may_ask(self, peer, now):
        return peer.asked_at is None or now - peer.asked_at >= ASK_INTERVAL

    def _ask(self, peer, now):
        nonce = b"\0" * 8
        while nonce == b"\0" * 8:
            nonce = os.urandom(8)
        peer.nonce, peer.nonce_at, peer.asked_at = nonce, now, now
        peer.ask_again = False
        self._transmit(peer, KIND_EPOCH_REQUEST, b"", b"", nonce, 0)
        self.log("asked %s for its epoch" % peer.name)

    def send_packet(self, peer_name, dst_socket, src_socket, message):
        """Send a packet to a peer's listen address, sealed for its epoch as last
        confirmed; held (and asked for) while that is not known well enough."""
        with self.lock:
            peer = self.peers[peer_name]
            now = time.monotonic()
            self._upkeep(now)
            if not self.sealed:
                self._transmit(peer, KIND_PACKET, dst_socket, src_socket, message, 0)
                return "sent"
            age = None if peer.confirmed_at is None else now - peer.confirmed_at
            if age is not None and age < TRUST:
                self._transmit(peer, KIND_PACKET, dst_socket, src_socket, message, peer.epoch)
                if age >= REFRESH:
                    if self._may_ask(peer, now):
                        self._ask(peer, now)
                    else:
                        peer.ask_again = True
                return "sent"
            if len(peer.held) >= HELD_MAX:
                return "refused"
            peer.held.append((now + HELD_FOR, KIND_PACKET, dst_socket, src_socket, message))
            if self._may_ask(peer, now):
                self._ask(peer, now)
            else:
                peer.ask_again = True
            return "held"

    # ------------------------------------------------------------ receiving
    def _peer_of_address(self, address):
        host, port = address[0], address[1]
        for peer in self.peers.values():
            if peer.address == (host, port):
                return peer, True
        if self.sealed:
            for peer in self.peers.values():
                if peer.address[0] == host:
                    return None, False     # another port of a peer's host
        raise Dropped("not a peer")

    def _accept(self, data, address, now):
        """The acceptance steps in their order; returns (datagram, peer, from_listen)."""
        # 1: the sender's address.
        by_address, from_listen = self._peer_of_address(address)
        # 2: the size.
        if len(data) > MAX_SEALED:
            raise Dropped("malformed")
        d = Datagram()
        d.raw = data
        if self.sealed:
            # 3: the seal.
            if len(data) < 6 or data[:4] != MAGIC:
                raise Dropped("malformed")
            if data[4] == VERSION_UNSEALED:
                raise Dropped("unsealed")
            if data[4] != VERSION_SEALED or len(data) < HEAD + SEAL:
                raise Dropped("bad seal")
            n = len(data) - SEAL
            mac = hmac.new(self.key, data[:n + 28], hashlib.sha256).digest()
            if not hmac.compare_digest(mac, data[n + 28:]):
                raise Dropped("bad seal")
            (d.receiver_epoch, d.sender_epoch, d.counter,
             d.dst_port, d.src_port) = struct.unpack_from("<QQQHH", data, n)
            # 4: the ports.
            if d.dst_port != self.port or d.src_port != address[1]:
                raise Dropped("wrong port")
            plain = data[:n]
        else:
            plain = data
        # 5: the form.
        if len(plain) < HEAD or plain[:4] != MAGIC:
            raise Dropped("malformed")
        version = plain[4]
        if not self.sealed and version != VERSION_UNSEALED:
            raise Dropped("bad seal" if 2 <= version <= 4 else "malformed")
        (length,) = struct.unpack_from("<H", plain, 54)
        if length > MAX_MESSAGE or len(plain) != HEAD + length:
            raise Dropped("malformed")
        src_field, dst_field = plain[6:22], plain[22:38]
        if b"\0" not in src_field or b"\0" not in dst_field:
            raise Dropped("malformed")
        d.version, d.kind = version, plain[5]
        d.source, d.destination = field_text(src_field), field_text(dst_field)
        d.dst_socket, d.src_socket = field_text(plain[38:46]), field_text(plain[46:54])
        d.message = plain[HEAD:]
        if not d.source or not d.destination or d.kind > KIND_EPOCH_NOTICE:
            raise Dropped("malformed")
        if d.kind == KIND_PACKET and not d.dst_socket:
            raise Dropped("malformed")
        if d.kind >= KIND_EPOCH_REQUEST and not self.sealed:
            raise Dropped("malformed")
        # 6: the sender's name.
        if from_listen:
            if d.source != by_address.name.encode():
                raise Dropped("wrong name")
            peer = by_address
        else:
            peer = self.peers.get(d.source.decode("ascii", "replace"))
            if peer is None or peer.address[0] != address[0]:
                raise Dropped("wrong name")
        # 7: the epoch and the counter.
        if self.sealed:
            if d.kind >= KIND_EPOCH_REQUEST:
                if not peer.epoch_window.check(d.counter):
                    raise Dropped("replayed")
                peer.epoch_window.take(d.counter)
            else:
                if not self.epochs.takes(d.receiver_epoch, now):
                    raise Dropped("stale")
                window = peer.windows.setdefault(d.receiver_epoch, ReplayWindow())
                if not window.check(d.counter):
                    raise Dropped("replayed")
                window.take(d.counter)
        # 8: the destination station.
        if d.destination != self.name.encode():
            raise Dropped("other station")
        return d, peer, from_listen

    def _count_drop(self, kind, address, why=""):
        self.drops[kind] += 1
        self.log("dropped a datagram from %s:%d as %s%s" % (address[0], address[1], kind, why))

    def _receive(self, data, address, now):
        try:
            d, peer, from_listen = self._accept(data, address, now)
        except Dropped as drop:
            self._count_drop(drop.kind, address)
            if drop.kind == "stale":
                self._notice(address, now)
            return
        self.taken[d.kind] += 1
        try:
            self._after_acceptance(d, peer, from_listen, address, now)
        except Dropped as drop:
            self._count_drop(drop.kind, address, " (after acceptance)")

    def _notice(self, address, now):
        """Answer a datagram dropped for its epoch with an epoch notice to the
        peer's listen address, within the peer's budget."""
        peer = next((p for p in self.peers.values() if p.address == tuple(address[:2])), None)
        if peer is None:
            peer = next((p for p in self.peers.values() if p.address[0] == address[0]), None)
        if peer is None or not peer.notice_budget.take(now):
            return
        self._transmit(peer, KIND_EPOCH_NOTICE, b"", b"", b"", peer.epoch)
        self.log("sent %s an epoch notice" % peer.name)

    def _learn_epoch(self, d, peer, from_listen, now):
        """The sender epoch of a peer's newest datagram from its listen address is
        that peer's epoch, confirmed now."""
        if self.sealed and from_listen and d.counter > peer.newest:
            peer.newest = d.counter
            peer.epoch = d.sender_epoch
            peer.confirmed_at = now

    def _after_acceptance(self, d, peer, from_listen, address, now):
        kind = d.kind
        if kind == KIND_PACKET:
            self._learn_epoch(d, peer, from_listen, now)
            if d.dst_socket == b"file":
                self.replies.put(d)
            else:
                raise Dropped("undelivered")
        elif kind == KIND_ECHO_REQUEST:
            if len(d.message) != 8:
                raise Dropped("malformed")
            self._learn_epoch(d, peer, from_listen, now)
            if not peer.echo_budget.take(now):
                raise Dropped("over budget")
            # Back to the address it came from, sealed for its sender epoch.
            self._transmit(peer, KIND_ECHO_REPLY, b"", b"", d.message,
                           d.sender_epoch if self.sealed else 0, address=tuple(address[:2]))
            self.echoes_answered += 1
        elif kind == KIND_ECHO_REPLY:
            if len(d.message) != 8:
                raise Dropped("malformed")
            raise Dropped("unasked")          # this station sends no probes
        elif kind == KIND_EPOCH_REQUEST:
            if len(d.message) != 8:
                raise Dropped("malformed")
            if not peer.reply_budget.take(now):
                raise Dropped("over budget")
            # To the requester's listen address; its receiver epoch is the
            # requester's epoch as far as this station knows it, else 0.
            self._transmit(peer, KIND_EPOCH_REPLY, b"", b"", d.message, peer.epoch)
            self.log("answered an epoch request of %s" % peer.name)
        elif kind == KIND_EPOCH_REPLY:
            if len(d.message) != 8:
                raise Dropped("malformed")
            if (peer.nonce is None or d.message != peer.nonce
                    or now - peer.nonce_at >= NONCE_LIFETIME):
                raise Dropped("unasked")
            peer.nonce = None
            peer.epoch = d.sender_epoch
            peer.confirmed_at = now
            peer.newest = max(peer.newest, d.counter)
            held, peer.held = peer.held, []
            for _, k, dst_socket, src_socket, message in held:
                self._transmit(peer, k, dst_socket, src_socket, message, peer.epoch)
            self.log("learnt the epoch of %s, sent %d held" % (peer.name, len(held)))
        elif kind == KIND_EPOCH_NOTICE:
            if d.message:
                raise Dropped("malformed")
            self.log("%s sent an epoch notice" % peer.name)
            if self._may_ask(peer, now):
                self._ask(peer, now)
            else:
                peer.ask_again = True

    # ------------------------------------------------------------ the file service
    def _request(self, peer_name, message, tries, wait=REPLY_WAIT):
        """Send a file service request from 'file' to 'fserv' and wait for the
        reply that gives back its command, position and name field."""
        command = message[0:2]
        position = message[8:12]
        name = message[12:12 + NAME_FIELD]
        for attempt in range(tries):
            self.send_packet(peer_name, b"fserv", b"file", message)
            deadline = time.monotonic() + wait
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                try:
                    d = self.replies.get(timeout=left)
                except queue.Empty:
                    break
                m = d.message
                if (d.source == peer_name.encode() and len(m) >= FS_HEAD
                        and m[0:2] == command and m[8:12] == position
                        and m[12:12 + NAME_FIELD] == name):
                    status, count = struct.unpack_from("<HH", m, 2)
                    return status, count, m[FS_HEAD:], attempt
                self.log("passed over a reply that answers no request under way")
        return None

    @staticmethod
    def _path(mailbox_dir, last):
        path = mailbox_dir.rstrip("\\/") + "\\" + last
        return text_field(path, NAME_FIELD)

    def list_mailbox(self, peer_name, mailbox_dir):
        """All entries of the peer's mailbox listing, in batches of 48."""
        name = self._path(mailbox_dir, "MLBOXFIL.*")
        entries = []
        position = 0
        while True:
            message = (struct.pack("<HHHHI", CMD_LIST, 0, BATCH, 0, position)
                       + name + struct.pack("<HH", LIST_MASK, 0))
            answer = self._request(peer_name, message, LIST_TRIES)
            if answer is None:
                raise IOError("no reply to the listing at %d" % position)
            status, count, data, _ = answer
            if status != 0:
                raise IOError("listing refused with status %d" % status)
            if count % ENTRY or count > len(data):
                raise IOError("listing reply of count %d, %d bytes" % (count, len(data)))
            for at in range(0, count, ENTRY):
                attr, t, dt, size = struct.unpack_from("<BHHI", data, at)
                entries.append({"attribute": attr, "time": t, "date": dt, "size": size,
                                "name": field_text(data[at + 9:at + 21])})
            if count != FULL_BATCH:
                return entries
            position += BATCH

    def upload(self, peer_name, mailbox_dir, number, content):
        """Write a mail file into the peer's mailbox under MLBOXFIL.xxx, block by
        block; the block shorter than 1024 bytes (perhaps empty) ends it."""
        name = self._path(mailbox_dir, mail_name(number))
        position = 0
        repeats = 0
        while True:
            block = content[position:position + BLOCK]
            message = (struct.pack("<HHHHI", CMD_WRITE, 0, len(block), 0, position)
                       + name + struct.pack("<HH", WRITE_FLAGS, WRITE_PERMISSION) + block)
            for _ in range(BLOCK_TRIES):
                answer = self._request(peer_name, message, 1)
                if answer is not None and answer[0] == 0 and answer[1] == len(block):
                    break
                repeats += 1
                if answer is not None:
                    self.log("block at %d answered with status %d" % (position, answer[0]))
            else:
                raise IOError("the block at %d was not taken" % position)
            if len(block) < BLOCK:
                return repeats
            position += BLOCK

    def send_mail(self, peer_name, mailbox_dir, content):
        """List, choose the lowest free number, upload; returns the number."""
        number = choose_number(self.list_mailbox(peer_name, mailbox_dir))
        if number is None:
            raise IOError("all 4096 mail numbers are taken")
        self.upload(peer_name, mailbox_dir, number, content)
        return number


# ---------------------------------------------------------------- the program
def _address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description="A TQ-NET station in Python.")
    parser.add_argument("--name", required=True)
    parser.add_argument("--listen", required=True, help="HOST:PORT")
    parser.add_argument("--peer", action="append", default=[], help="NAME=HOST:PORT")
    parser.add_argument("--to", help="the peer to list or send to (default: the first)")
    parser.add_argument("--key-file")
    parser.add_argument("--machine", type=int, default=0, help="own machine number in TQPOST.CFG")
    parser.add_argument("-v", "--verbose", action="store_true")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("list")
    p.add_argument("mailbox")
    p = sub.add_parser("send")
    p.add_argument("mailbox")
    p.add_argument("text", help="the mail's text (UTF-8; lines separated by \\n)")
    p = sub.add_parser("serve")
    p.add_argument("seconds", type=float)
    args = parser.parse_args(argv)

    peers = {}
    for item in args.peer:
        name, _, address = item.partition("=")
        peers[name] = _address(address)
    host, port = _address(args.listen)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    key = parse_key_file(args.key_file) if args.key_file else None
    log = (lambda line: print("station[%s]: %s" % (args.name, line), file=sys.stderr)) \
        if args.verbose else None
    station = Station(args.name, sock, peers, key, log).start()
    to = args.to or next(iter(peers))
    try:
        if args.command == "list":
            for e in station.list_mailbox(to, args.mailbox):
                print("%-12s %10d attr 0x%02x" % (e["name"].decode("latin-1"), e["size"], e["attribute"]))
        elif args.command == "send":
            content = mail_file(args.machine, mail_text(args.text.split("\n")))
            number = station.send_mail(to, args.mailbox, content)
            print("%s: delivered as %s" % (to, mail_name(number)))
        else:
            time.sleep(args.seconds)
            print("answered %d echoes" % station.echoes_answered)
    finally:
        station.stop()
        if station.drops:
            print("dropped: %s" % dict(station.drops), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
