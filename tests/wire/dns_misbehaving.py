#!/usr/bin/env python3
"""A DNS server that breaks the protocol the ways servers in the field do.

    dns_misbehaving.py ADDRESS CASE [--lifetime S]

Answers on ADDRESS port 53. "good.test" has the address ADDRESS, answered by the
book; a query for "bad.test" is answered as CASE says:

  compression-loop  the answer is a CNAME whose name is a label, then a pointer back to it
  self-pointer      the answer's name is a pointer to itself
  other-name        the answer is an address for "other.test"
  truncated         TC set and the answer cut inside its address
  truncated-empty   TC set, one answer counted and none present

Any other query gets an empty answer. The server ends after S seconds.
"""

import argparse
import os
import signal
import socket
import struct

TYPE_A, TYPE_CNAME, CLASS_IN = 1, 5, 1


def encode(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def question(query):
    """The name (lower case), type and end offset of a query's question, or None."""
    labels, i = [], 12
    while i < len(query) and query[i]:
        if query[i] & 0xC0:
            return None
        labels.append(query[i + 1:i + 1 + query[i]].decode(errors="replace"))
        i += 1 + query[i]
    if i + 5 > len(query):
        return None
    qtype = struct.unpack("!H", query[i + 1:i + 3])[0]
    return ".".join(labels).lower(), qtype, i + 5


def record(name_bytes, address=None, cname=None):
    rtype, rdata = (TYPE_A, socket.inet_aton(address)) if cname is None else (TYPE_CNAME, cname)
    return name_bytes + struct.pack("!HHIH", rtype, CLASS_IN, 60, len(rdata)) + rdata


def answer(query, address, case):
    q = question(query)
    if q is None:
        return None
    name, qtype, end = q
    flags = 0x8180  # a response, recursion desired and available
    answers = []
    if name == "good.test" and qtype == TYPE_A:
        answers = [record(b"\xc0\x0c", address)]
    elif name == "bad.test" and case == "compression-loop":
        # The record starts right after the question; its data 12 bytes further on.
        answers = [record(b"\xc0\x0c", cname=b"\x03bad" + struct.pack("!H", 0xC000 | (end + 12)))]
    elif name == "bad.test" and case == "self-pointer":
        answers = [record(struct.pack("!H", 0xC000 | end), "192.0.2.66")]
    elif name == "bad.test" and case == "other-name":
        answers = [record(encode("other.test"), "192.0.2.66")]
    elif name == "bad.test" and case == "truncated":
        flags |= 0x0200
        answers = [record(b"\xc0\x0c", "192.0.2.66")[:-2]]
    elif name == "bad.test" and case == "truncated-empty":
        flags |= 0x0200
        header = query[:2] + struct.pack("!HHHHH", flags, 1, 1, 0, 0)
        return header + query[12:end]
    header = query[:2] + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0)
    return header + query[12:end] + b"".join(answers)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("address")
    ap.add_argument("case")
    ap.add_argument("--lifetime", type=int, default=120)
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
    signal.alarm(a.lifetime)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((a.address, 53))
    while True:
        query, client = sock.recvfrom(1500)
        if len(query) < 12 or query[2] & 0x80:
            continue
        reply = answer(query, a.address, a.case)
        if reply:
            sock.sendto(reply, client)


if __name__ == "__main__":
    main()
