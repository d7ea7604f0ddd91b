#!/usr/bin/env python3
"""A DHCP server that breaks the protocol the ways servers in the field do.

    dhcp_misbehaving.py INTERFACE CASE ADDRESS [SECOND] [--lifetime S]

Answers DHCP clients on INTERFACE from ADDRESS, offering ADDRESS's /24 with host .150.
The first client transaction (xid) is served as CASE says, every later one by the
book, so a test can show that the next configuration works:

  nak          offers, then refuses every request
  broadcast    offers 255.255.255.255
  overrun      the last option of each answer claims more bytes than the packet holds
  zero-lease   a lease of 0 seconds
  long-file    a boot file name that fills the 128-byte field with no NUL
  two-servers  SECOND offers .160 at the same moment; each server ACKs the requests
               naming it and NAKs those naming the other

Every wait is bounded and the server ends after S seconds.
"""

import argparse
import os
import signal
import socket
import struct

DISCOVER, OFFER, REQUEST, ACK, NAK = 1, 2, 3, 5, 6
LONG_FILE = b"f" * 124 + b".efi"


def udp_socket(interface, address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    s.bind((address, port))
    return s


def parse_options(pkt):
    opts, i = {}, 240
    while i < len(pkt) and pkt[i] != 255:
        if pkt[i] == 0:
            i += 1
            continue
        if i + 1 >= len(pkt) or i + 2 + pkt[i + 1] > len(pkt):
            break
        opts[pkt[i]] = pkt[i + 2:i + 2 + pkt[i + 1]]
        i += 2 + pkt[i + 1]
    return opts


def option(tag, value):
    return bytes([tag, len(value)]) + value


class Server:
    def __init__(self, interface, address, host):
        self.sock = udp_socket(interface, address, 67)
        self.address = socket.inet_aton(address)
        self.offer = self.address[:3] + bytes([host])

    def answer(self, request, msgtype, case):
        xid, flags, chaddr = request[4:8], request[10:12], request[28:44]
        yiaddr = self.offer if msgtype != NAK else bytes(4)
        if case == "broadcast":
            yiaddr = b"\xff" * 4
        file = LONG_FILE if case == "long-file" else b""
        header = struct.pack("!BBBB", 2, 1, 6, 0) + xid + b"\0\0" + flags + bytes(4) + yiaddr
        header += self.address + bytes(4) + chaddr + bytes(64) + file.ljust(128, b"\0")
        opts = option(53, bytes([msgtype])) + option(54, self.address)
        if msgtype != NAK:
            lease = 0 if case == "zero-lease" else 3600
            opts += option(51, struct.pack("!I", lease)) + option(1, socket.inet_aton("255.255.255.0"))
            opts += option(3, self.address)
        if case == "overrun":
            # Claims 200 bytes where 8 remain, and no END follows.
            opts += bytes([67, 200]) + b"boot.efi"
        else:
            opts += b"\xff"
        self.sock.sendto(header + b"\x63\x82\x53\x63" + opts, ("255.255.255.255", 68))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("interface")
    ap.add_argument("case")
    ap.add_argument("address")
    ap.add_argument("second", nargs="?")
    ap.add_argument("--lifetime", type=int, default=120)
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
    signal.alarm(a.lifetime)
    listener = udp_socket(a.interface, "0.0.0.0", 67)
    servers = [Server(a.interface, a.address, 150)]
    if a.second:
        servers.append(Server(a.interface, a.second, 160))
    first_xid = None
    while True:
        pkt = listener.recv(1500)
        if len(pkt) < 240 or pkt[0] != 1 or pkt[236:240] != b"\x63\x82\x53\x63":
            continue
        opts = parse_options(pkt)
        msgtype = opts.get(53, b"\0")[0]
        if first_xid is None:
            first_xid = pkt[4:8]
        case = a.case if pkt[4:8] == first_xid else "good"
        answering = servers if case == "two-servers" else servers[:1]
        for s in answering:
            if msgtype == DISCOVER:
                s.answer(pkt, OFFER, case)
            elif msgtype == REQUEST:
                named = opts.get(54) == s.address
                s.answer(pkt, ACK if named and case != "nak" else NAK, case)


if __name__ == "__main__":
    main()
