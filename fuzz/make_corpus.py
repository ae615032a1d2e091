#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The targets read their input through libFuzzer's FuzzedDataProvider:
numbers are taken from the end of the input (the first number taken is the
last byte), byte strings and texts from the front.  Input below builds a
seed from the values a target takes, in the order it takes them, so each
seed is a small, meaningful case: a mail uploaded and listed, a valid
customization file, a typed field, a mailbox with a few mails.

    fuzz/make_corpus.py            rewrites every seed directory
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target takes the bytes

    # Numbers ------------------------------------------------------------
    def in_range(self, value, low, high):
        span = high - low
        assert low <= value <= high, (value, low, high)
        count, shift = 0, 0
        while shift < 64 and (span >> shift) > 0:
            count += 1
            shift += 8
        offset = value - low
        for i in reversed(range(count)):
            self.back.append((offset >> (8 * i)) & 0xFF)
        return self

    def u8(self, value):
        return self.in_range(value, 0, 0xFF)

    def u16(self, value):
        return self.in_range(value, 0, 0xFFFF)

    def i16(self, value):
        return self.in_range(value, -0x8000, 0x7FFF)

    def u32(self, value):
        return self.in_range(value, 0, 0xFFFFFFFF)

    def u64(self, value):
        return self.in_range(value, 0, 0xFFFFFFFFFFFFFFFF)

    def boolean(self, value):
        return self.u8(1 if value else 0)

    # Bytes and texts ----------------------------------------------------
    def raw(self, data):
        self.front += data
        return self

    def text(self, data, max_length):
        """A ConsumeRandomLengthString of at most max_length bytes."""
        data = bytes(data)
        assert len(data) <= max_length
        for b in data:
            self.front += b"\\\\" if b == 0x5C else bytes([b])
        if len(data) < max_length:
            self.front += b"\\x"
        return self

    def build(self, tail=b""):
        """The input; tail is what ConsumeRemainingBytes gets."""
        return bytes(self.front) + tail + bytes(reversed(self.back))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# fuzz_file_service ----------------------------------------------------------

def request(i, command, count, position, directory, last, data=b"", station=0, capacity=0, restart=False):
    """One structured request (the "how" byte's low bit clear)."""
    how = (station << 1) | (capacity << 3)
    i.u8(how)
    shape = {5: 1, 3: 2}[command]
    i.u8(shape)
    i.u16(0)  # status word: carries nothing
    if command == 3:
        i.in_range(count, 0, 1024)
    i.in_range(position // (48 if command == 5 else 1024), 0, 6)
    i.in_range(directory, 0, 8)
    i.in_range(last[0], 0, 5)
    if last[0] == 1:
        i.in_range(last[1], 0, 0xFFF)
    i.boolean(True)   # NUL-terminated
    i.boolean(False)  # and the bytes after it stay 0
    if command == 3:
        fill, step = data
        i.u8(fill).u8(step)
    i.in_range(1, 0, 15)  # not cut short
    if capacity == 1:
        i.in_range(0, 0, 60)
    elif capacity == 2:
        i.in_range(40, 0, 82)
    i.in_range(0 if restart else 1, 0, 15)  # the service restarts before the request
    return i


def file_service_seeds():
    seeds = {}
    i = Input().in_range(0, 0, 3).in_range(300, 0, 600)
    request(i, 3, 11, 0, 0, (1, 1), data=(0x41, 1))
    request(i, 5, 48, 0, 0, (0,))
    seeds["upload-and-list"] = i.build()

    i = Input().in_range(1, 0, 3).in_range(300, 0, 600)
    request(i, 3, 1024, 0, 1, (1, 0x2A), data=(0, 3), station=1)
    request(i, 3, 10, 1024, 1, (1, 0x2A), data=(7, 0), station=1, restart=True)
    request(i, 5, 48, 0, 1, (0,), station=1)
    seeds["two-blocks-backslashes"] = i.build()

    i = Input().in_range(0, 0, 3).in_range(300, 0, 600)
    request(i, 3, 5, 0, 2, (1, 2), data=(1, 1))  # through the link out of the mailbox
    request(i, 3, 5, 0, 4, (1, 3), data=(1, 1))  # up and out by ".."
    request(i, 5, 48, 0, 0, (0,), capacity=2)    # a reply buffer below the head
    seeds["names-leading-out"] = i.build()
    return seeds


# fuzz_customization_file ------------------------------------------------------

def customization_seeds():
    valid = (b"; TQPOST.CFG\r\n"
             b"EDITOR=tqedit\r\n"
             b"PAGGER = tqpage\r\n"
             b"M1=PC01;/srv/tq/pc01\r\n"
             b"M2 = PC02 ; /srv/tq/pc02\\\r\n"
             b"T  \x81@\x82s\x82p\x81|\x82m\x82d\x82s\r\n")
    return {
        "valid-in-current": bytes([0]) + valid,
        "valid-on-path": bytes([0x01 | 0x02]) + valid,
        "missing-settings": bytes([0]) + b";only a comment\r\nMemo line\r\n",
        "memory-fails": bytes([2 << 3]) + valid,
        "limits": bytes([0]) + b"EDITOR=" + b"e" * 127 + b"\r\nPAGGER\tx\r\nM15=NINECHARS;p\r\nM3=PC03;\r\nT " + b"t" * 90 + b"\r\n",
    }


# fuzz_line_input ----------------------------------------------------------------

def line_input(length, keep, column, row, choice, keys):
    """The field's settings are the first five bytes, then the keys."""
    return bytes([length - 1, keep, column - 1, row - 1, choice]) + keys


def line_input_seeds():
    return {
        "menu-choice": line_input(1, 0, 55, 24, 0, b"2\r"),
        "recipients": line_input(60, 0, 8, 24, 1, b"1,2,3\x08\x083\r"),
        "mail-list-double-byte": line_input(3, 0, 59, 23, 2, b"1\x82\x51"),
        "keep-answer": line_input(1, 1, 37, 24, 0, b"n\x08y\r"),
        "kanji-and-kana-backspace": line_input(6, 0, 1, 1, 1, b"\x83\x81\xb1\x08\x08\x88\x9fA\x08\r"),
    }


# fuzz_mailbox_scan ----------------------------------------------------------------

def mail(read_flag, time_word, date_word, sender, text):
    return bytes([0x1A, read_flag]) + struct.pack("<HHB", time_word, date_word, sender) + text


def mailbox(entries, stamp=(0, 0), own=1, names=(b"PC00", b"PC01", b"PC02"), mode=7, view=0, keys=b""):
    """entries: (kind byte, number, mail bytes[, copies])."""
    i = Input().u16(stamp[0]).u16(stamp[1])
    for kind, number, content, *copies in entries:
        i.u8(kind | (0x80 if copies else 0))
        i.in_range(0, 0, 7)        # a plain mail name
        i.boolean(False)
        i.in_range(number, 0, 0xFFF)
        if copies:
            i.in_range(copies[0], 1, 90)
        header, text = content[:8], content[8:]
        i.in_range(len(header), 0, 8)
        i.raw(header)
        assert len(text) < 64
        i.u8(len(text))
        i.raw(text)
    i.u8(0xFF)
    defined = (1 << len(names)) - 1
    i.u16(defined)
    for name in names:
        i.text(name, 8)
    i.in_range(own, 0, 15)
    i.in_range(mode, 0, 7)
    i.in_range(view, 0, 1)
    i.in_range(len(keys), 0, 24)
    i.raw(bytes(b"NnBb x1\x08\x82QNN".index(k) for k in keys))
    return i.build()


def mailbox_seeds():
    unread = mail(0, 0x5C21, 0x5254, 2, b"Hello\r\nsecond line\r\n")
    saved = mail(1, 0x5C21, 0x5254, 0, b"\x82\xa0\x82\xa2\r\n")
    return {
        # Scanned for new mail (later than the stamp), and for every kind at once.
        "unread-and-saved": mailbox([(0, 1, unread), (0, 2, saved)], stamp=(0x5C20, 0x5254), mode=1),
        "unread-and-saved-all-modes": mailbox([(0, 1, unread), (0, 2, saved)], stamp=(0x5C20, 0x5254)),
        "saved-view-paging": mailbox([(0, 3, saved), (0x40, 4, saved)], mode=2, view=1, keys=b"NB"),
        "short-and-odd-sender": mailbox([(0, 5, b"\x1a\x00\x01"), (0, 6, mail(0, 1, 1, 200, b""))], mode=6),
        # 300 unread mails: the table holds the first 255.
        "full-table": mailbox([(0, 0, unread, 90), (0, 0x5A, unread, 90), (0, 0xB4, unread, 90),
                               (0, 0x10E, unread, 29)], mode=4, keys=b"NNNNNNNNNNNNB"),
    }


def main():
    for target, seeds in (("fuzz_file_service", file_service_seeds()),
                          ("fuzz_customization_file", customization_seeds()),
                          ("fuzz_line_input", line_input_seeds()),
                          ("fuzz_mailbox_scan", mailbox_seeds()),
                          ("fuzz_reply_handling", reply_seeds()),
                          ("fuzz_datagram_acceptance", acceptance_seeds())):
        for name, data in seeds.items():
            write(target, name, data)
    return 0


# fuzz_reply_handling ----------------------------------------------------------------

def reply_seeds():
    seeds = {}
    # The callback: a whole reply for "file".
    header = bytearray(44)
    struct.pack_into("<H", header, 10, 82)
    header[28:33] = b"file\0"
    head = bytearray(82)
    struct.pack_into("<HHHHI", head, 0, 5, 0, 21, 0, 0)
    i = Input().in_range(0, 0, 2).raw(header).u8(0).raw(head).raw(head)
    seeds["callback-reply"] = i.build()

    # A listing of a mailbox holding 0x000 to 0x031, all replies on time.
    i = Input().in_range(1, 0, 2)
    i.in_range(1, 0, 23).in_range(0, 0, 0xFFF).in_range(0x31, 0, 160)
    i.in_range(0, 0, 3).in_range(1, 0, 7)  # no odd names, none unforeseeable
    i.in_range(1, 0, 7)                    # the pattern of the program
    i.in_range(0, 0, 16)                   # no script: every reply on time
    seeds["listing-two-batches"] = i.build()

    # The same with the first batch's reply lost and the second one late.
    i = Input().in_range(1, 0, 2)
    i.in_range(1, 0, 23).in_range(0, 0, 0xFFF).in_range(0x31, 0, 160)
    i.in_range(0, 0, 3).in_range(1, 0, 7).in_range(1, 0, 7)
    i.in_range(2, 0, 16)
    i.u8(6).in_range(1, 0, 25).u8(0)       # dropped
    i.u8(0).in_range(19, 0, 25).u8(8).in_range(3, 0, 25)  # late, and twice
    seeds["listing-lost-and-late"] = i.build()

    # A mailbox with every number but 0xFFF taken, then a full one.
    for name, all_taken in (("listing-only-fff-free", False), ("listing-full-mailbox", True)):
        i = Input().in_range(1, 0, 2)
        i.in_range(23, 0, 23).boolean(all_taken)
        i.in_range(1, 0, 7).in_range(0, 0, 16)
        seeds[name] = i.build()

    # An upload of 2 x 1024 + 452 bytes, one block answered with an error.
    i = Input().in_range(2, 0, 2)
    i.u8(0x02)
    i.in_range(2 * 1024 + 452, 0, 5 * 1024 + 8)
    i.raw(b"Subject: seed\r\n".ljust(64, b"."))  # the first bytes, the rest a pattern
    i.u8(0x20)
    i.in_range(1, 0, 16)
    i.u8(0).in_range(1, 0, 25).u8(1).u16(13)
    seeds["upload-status-error"] = i.build()

    # An upload of exactly 1024 bytes, aborted with Esc while waiting.
    i = Input().in_range(2, 0, 2)
    i.u8(0x00).in_range(1, 0, 4).in_range(1, 0, 2)
    i.raw(bytes(range(64))).u8(0x41)
    i.in_range(1, 0, 16)
    i.u8(6).in_range(1, 0, 25).u8(32).text(b"\x1b", 4).in_range(2, 0, 30)
    seeds["upload-escape"] = i.build()
    return seeds


# fuzz_datagram_acceptance ------------------------------------------------------

MAX_MESSAGE = 2260
EPOCH_LIFETIME_US = 10 * 1000 * 1000
SESSION, SEALED_DAEMON, PLAIN_DAEMON = 0, 1, 2
SESSION_PORT, DAEMON_PORT = 7100, 7000
# Hosts: 10.0.0.2 (PC02, port 7000), 10.0.0.3 (PC03, 7001), ::4 (PC04,
# 7002), 10.0.0.9, 0.0.0.4, ::2, a Unix address.
PC02_HOST, PC03_HOST, PC04_HOST, STRANGER = 0, 1, 2, 3
# Names: PC02, PC03, PC04, PC01, PC05, "", pc02, "PC02 ".
PC02, PC03, PC04, PC01, PC09 = 0, 1, 2, 3, 4
# Sockets: file, fserv, mail, "", FILE, sock5678 (the first three bindable).
FILE, FSERV, MAIL = 0, 1, 2


def acceptance_start(socket, epoch):
    return Input().in_range(socket, 0, 2).in_range(1 << 30, 0, 1 << 40).in_range(epoch, 1, 1000)


def bind(i, socket):
    return i.u8(0xE0).in_range(socket, 0, 2)


def rotate(i, elapsed=EPOCH_LIFETIME_US + 1, step=1):
    """Time passes (in microseconds) and the receiver rotates its epoch."""
    return i.u8(0xF1).in_range(elapsed, 0, 2 * EPOCH_LIFETIME_US).in_range(step, 1, 3)


def datagram(i, own_port, host=PC02_HOST, port=7000, source=PC02, socket=FILE, counter=1, kind=None,
             destination=None, epoch_choice=0, epoch=0, message=b"", harm=None):
    """A datagram the target builds (and, for a keyed socket, seals) itself:
    sealed for the socket's port at the port it comes from, for the epoch
    epoch_choice names (0 current, 1 previous, 3 epoch), left alone unless harm is
    ("flip", at, mask) or ("cut", size)."""
    what = 0x01
    if kind is not None:
        what |= 0x08
    if destination is not None:
        what |= 0x10
    if harm is not None:
        what |= 0x40 if harm[0] == "flip" else 0x80
    i.u8(what).in_range(host, 0, 6).u16(port)
    if kind is not None:
        i.in_range(kind, 0, 5)
    i.in_range(source, 0, 7)
    if destination is not None:
        i.in_range(destination, 0, 7)
    i.in_range(socket, 0, 5).in_range(FSERV, 0, 5)
    assert epoch_choice % 4 != 2
    i.u8(epoch_choice)
    if epoch_choice % 4 == 3:
        i.u64(epoch)
    i.u64(9)
    if what & 0x40:
        i.boolean(False).boolean(False)  # the ports as they should be
    i.in_range(counter, 0, 3000)
    i.in_range(len(message), 0, MAX_MESSAGE + 1).raw(message)
    if harm is not None and harm[0] == "flip":
        i.in_range(harm[1], 0, harm[3] - 1).in_range(harm[2], 1, 255)
    elif harm is not None:
        i.in_range(harm[1], 0, harm[2] - 1)
    return i


def acceptance_seeds():
    reply = bytes(82)
    sealed_size = 56 + len(reply) + 60
    seeds = {}
    # A session with "file" bound: a reply taken and handed over, the same
    # again (a replay), an epoch's lifetime passing and a rotation, then one
    # for the epoch that is now the previous one and one for the new one.
    i = acceptance_start(SESSION, 5)
    bind(i, FILE)
    datagram(i, SESSION_PORT, counter=1, message=reply)
    datagram(i, SESSION_PORT, counter=1, message=reply)
    rotate(i)
    datagram(i, SESSION_PORT, counter=3, epoch_choice=1, message=reply)
    datagram(i, SESSION_PORT, counter=4, message=reply)
    seeds["session-taken-replayed-rotated"] = i.build()
    # Counters out of order inside the window, from the three peers (the
    # third over IPv6, from other ports of their hosts), to a bound and an
    # unbound socket.
    i = acceptance_start(SESSION, 7)
    bind(i, MAIL)
    for counter, source, host, port in ((100, PC02, PC02_HOST, 7000), (90, PC02, PC02_HOST, 4000),
                                        (95, PC03, PC03_HOST, 7001), (2000, PC04, PC04_HOST, 5000),
                                        (99, PC02, PC02_HOST, 7000), (90, PC02, PC02_HOST, 7000)):
        datagram(i, SESSION_PORT, host=host, port=port, source=source, socket=MAIL, counter=counter,
                 message=b"hello")
    datagram(i, SESSION_PORT, host=PC03_HOST, port=7001, source=PC03, socket=FSERV, counter=5)
    seeds["session-reordered-three-peers"] = i.build()
    # Names and hosts: PC02's name from another port of PC03's host, from a
    # stranger, PC01's and PC03's names from PC02's listen address; PC03's
    # own from another port of its host is taken.
    i = acceptance_start(SESSION, 3)
    bind(i, FILE)
    datagram(i, SESSION_PORT, host=PC03_HOST, port=6000, source=PC02, counter=1)
    datagram(i, SESSION_PORT, host=STRANGER, port=7000, source=PC02, counter=2)
    datagram(i, SESSION_PORT, source=PC01, counter=3)
    datagram(i, SESSION_PORT, source=PC03, counter=4)
    datagram(i, SESSION_PORT, host=PC03_HOST, port=6000, source=PC03, counter=5)
    seeds["names-and-hosts"] = i.build()
    # Harmed on the way: a byte of the MAC changed, the version changed to
    # the plain one, cut short; raw bytes longer than the buffer; then one
    # intact, for another station.
    i = acceptance_start(SESSION, 11)
    bind(i, FILE)
    datagram(i, SESSION_PORT, counter=10, message=reply, harm=("flip", sealed_size - 1, 0x01, sealed_size))
    datagram(i, SESSION_PORT, counter=11, message=reply, harm=("flip", 4, 0x05, sealed_size))
    datagram(i, SESSION_PORT, counter=12, message=reply, harm=("cut", sealed_size - 1, sealed_size))
    i.u8(0x04).in_range(PC02_HOST, 0, 6).u16(7000).in_range(4, 0, 56 + MAX_MESSAGE + 60).raw(b"TQNT")
    i.in_range(100, 1, 100)
    datagram(i, SESSION_PORT, counter=13, destination=PC09)
    seeds["harmed-cut-and-for-another"] = i.build()
    # The daemon with a key: an epoch request, the same again, an echo
    # request, a packet sealed for an epoch the daemon never had.
    i = acceptance_start(SEALED_DAEMON, 21)
    nonce = bytes(range(1, 9))
    datagram(i, DAEMON_PORT, kind=3, counter=5, message=nonce)
    datagram(i, DAEMON_PORT, kind=3, counter=5, message=nonce)
    datagram(i, DAEMON_PORT, kind=1, counter=6, message=nonce)
    datagram(i, DAEMON_PORT, counter=7, epoch_choice=3, epoch=0xDEAD)
    seeds["daemon-epoch-and-echo"] = i.build()
    # The daemon without a key: a plain packet from PC02's listen address,
    # one from another port of its host, an epoch request, one with a byte
    # of its message changed (still a datagram), and one cut short.
    i = acceptance_start(PLAIN_DAEMON, 1)
    plain_size = 56 + len(reply)
    datagram(i, DAEMON_PORT, message=reply)
    datagram(i, DAEMON_PORT, port=7005, message=reply)
    datagram(i, DAEMON_PORT, kind=3, message=nonce)
    datagram(i, DAEMON_PORT, message=reply, harm=("flip", 60, 0x20, plain_size))
    datagram(i, DAEMON_PORT, message=reply, harm=("cut", 57, plain_size))
    seeds["daemon-without-a-key"] = i.build()
    return seeds


if __name__ == "__main__":
    sys.exit(main())
