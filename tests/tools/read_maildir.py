#!/usr/bin/env python3
"""Reads a Maildir with Python's own mail library and prints, as one JSON
object, every message of it field by field (the tests of tq-to-maildir
compare them with the mail they came from):

    read_maildir.py MAILDIR [MAILFILE]

"messages": one object per message of new/ and cur/, in name order, with
its folder, From (display name and address), Date (seconds since the
epoch), Subject, Message-ID, MIME-Version, content type and charset, the
decoded text, and the X-TQ- fields.  With MAILFILE, "stamp" is the moment
the mail file's header stamp names, read as local time as the hook reads it.
"""
import datetime
import email
import email.policy
import email.utils
import json
import mailbox
import struct
import sys


def stamp_seconds(path):
    with open(path, "rb") as f:
        header = f.read(7)
    time_word, date_word = struct.unpack("<HH", header[2:6])
    moment = datetime.datetime(1980 + (date_word >> 9), (date_word >> 5) & 15, date_word & 31,
                               time_word >> 11, (time_word >> 5) & 63, (time_word & 31) * 2)
    return int(moment.timestamp())  # a naive datetime is local time


def main():
    box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
    out = {"messages": []}
    for key in sorted(box.keys()):
        message = box.get_message(key)
        parsed = email.message_from_bytes(message.as_bytes(), policy=email.policy.default)
        sender = parsed["From"].addresses[0]
        out["messages"].append({
            "folder": message.get_subdir(),
            "from_name": sender.display_name,
            "from_address": sender.addr_spec,
            "date": int(parsed["Date"].datetime.timestamp()),
            "subject": str(parsed["Subject"]),
            "message_id": str(parsed["Message-ID"]),
            "mime_version": str(parsed["MIME-Version"]),
            "content_type": parsed.get_content_type(),
            "charset": parsed.get_content_charset(),
            "text": parsed.get_content(),
            "x_tq": {name: str(value) for name, value in parsed.items() if name.lower().startswith("x-tq-")},
        })
    if len(sys.argv) > 2:
        out["stamp"] = stamp_seconds(sys.argv[2])
    json.dump(out, sys.stdout, ensure_ascii=True, sort_keys=True)


main()
