#!/usr/bin/env python3
"""A TFTP server that breaks the protocol the ways servers in the field do.

    tftp_misbehaving.py ADDRESS CASE [--size N] [--lifetime S]

Serves two files of N bytes of the wire tests' pattern on ADDRESS port 69: "good.bin"
always by the book (blksize and tsize as asked), "bad.bin" as CASE says:

  out-of-order     each pair of blocks sent the later first
  repeated         every block sent twice
  short-middle     tsize announced, the second block cut to half
  empty-middle     tsize announced, the second block empty
  short-no-tsize   no options, the third block sent before a cut second one
  tsize-too-big    tsize 1000 bytes above the file's size
  tsize-too-small  tsize 100
  oack-unasked     options nobody asked for in the OACK
  oack-big         blksize in the OACK above the one asked for
  oack-tiny        blksize 4 in the OACK
  oack-data-over   blksize 512 agreed, blocks of the size asked for sent
  error-half       an ERROR packet after half the file
  silent           the first block, then nothing

Each transfer runs in a thread of its own, every wait is bounded, and the whole server
ends after S seconds.
"""

import argparse
import os
import signal
import socket
import struct
import threading
import time

RRQ, DATA, ACK, ERROR, OACK = 1, 3, 4, 5, 6
RETRIES = 5


def pattern(n):
    return bytes((i * 7 + i // 509) & 0xFF for i in range(n))


def parse_rrq(pkt):
    fields = pkt[2:].split(b"\0")
    name = fields[0].decode(errors="replace")
    opts = {fields[i].decode().lower(): fields[i + 1].decode() for i in range(2, len(fields) - 1, 2)}
    return name, opts


class Transfer:
    def __init__(self, address, client, data, opts, case):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.connect(client)
        self.sock.settimeout(1.0)
        self.data, self.opts, self.case = data, opts, case

    def block(self, n):
        return self.data[(n - 1) * self.blksize:n * self.blksize]

    def send_data(self, n, payload=None):
        self.sock.send(struct.pack("!HH", DATA, n & 0xFFFF) + (self.block(n) if payload is None else payload))

    def wait_ack(self, resend, want=None):
        """The block number of the next ACK (ahead of `want` if given); None after RETRIES silences."""
        for _ in range(RETRIES):
            try:
                while True:
                    pkt = self.sock.recv(1500)
                    if len(pkt) >= 4 and struct.unpack("!H", pkt[:2])[0] == ACK:
                        n = struct.unpack("!H", pkt[2:4])[0]
                        if want is None or n >= want:
                            return n
            except socket.timeout:
                resend()
        return None

    def negotiate(self):
        """Sends the OACK the case calls for; returns False when the client went away."""
        asked = int(self.opts.get("blksize", "512"))
        self.blksize = 512
        case = self.case
        if case == "short-no-tsize" or "blksize" not in self.opts:
            return True
        self.blksize = min(asked, 1432)
        tsize = len(self.data)
        oack = {"blksize": self.blksize, "tsize": tsize}
        if case == "tsize-too-big":
            oack["tsize"] = tsize + 1000
        elif case == "tsize-too-small":
            oack["tsize"] = 100
        elif case == "oack-unasked":
            oack.update({"windowsize": 8, "timeout": 1, "utimeout": 5000})
        elif case == "oack-big":
            oack["blksize"] = asked + 500
        elif case == "oack-tiny":
            oack["blksize"] = 4
        elif case == "oack-data-over":
            oack["blksize"] = 512
        pkt = struct.pack("!H", OACK) + b"".join(b"%s\0%d\0" % (k.encode(), v) for k, v in oack.items())
        self.sock.send(pkt)
        return self.wait_ack(lambda: self.sock.send(pkt), 0) is not None

    def run(self):
        if not self.negotiate():
            return
        last = len(self.data) // self.blksize + 1
        case = self.case
        if case == "silent":
            # The port stays open, so the client hears nothing at all, not even an ICMP error.
            self.send_data(1)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    self.sock.recv(1500)
                except socket.timeout:
                    pass
            return
        if case == "short-no-tsize":
            self.send_data(1)
            if self.wait_ack(lambda: self.send_data(1), 1) is None:
                return
            self.send_data(3)
            self.send_data(2, self.block(2)[: self.blksize // 2])
            self.wait_ack(lambda: None)
            return
        acked = 0
        while acked < last:
            n = acked + 1
            if case == "error-half" and n > last // 2:
                self.sock.send(struct.pack("!HH", ERROR, 0) + b"disk on fire\0")
                return
            if case == "out-of-order" and n + 1 <= last:
                sent = [n + 1, n]
            elif case == "repeated":
                sent = [n, n]
            else:
                sent = [n]

            def send():
                for k in sent:
                    if case in ("short-middle", "empty-middle") and k == 2:
                        self.send_data(k, self.block(k)[: self.blksize // 2] if case == "short-middle" else b"")
                    else:
                        self.send_data(k)

            send()
            got = self.wait_ack(send, max(sent))
            if got is None:
                return
            acked = got


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("address")
    ap.add_argument("case")
    ap.add_argument("--size", type=int, default=5000)
    ap.add_argument("--lifetime", type=int, default=120)
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
    signal.alarm(a.lifetime)
    data = pattern(a.size)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((a.address, 69))
    while True:
        pkt, client = listener.recvfrom(1500)
        if len(pkt) < 4 or struct.unpack("!H", pkt[:2])[0] != RRQ:
            continue
        name, opts = parse_rrq(pkt)
        case = a.case if name == "bad.bin" else "good"
        t = Transfer(a.address, client, data, opts, case)
        threading.Thread(target=t.run, daemon=True).start()


if __name__ == "__main__":
    main()
