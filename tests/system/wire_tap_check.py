#!/usr/bin/env python3
"""Checks the wire-tier plumbing: a program inside the namespace opens the
tap itself and the Linux side answers it. Run it as

    python3 tests/system/netns.py run -- python3 tests/system/wire_tap_check.py

It asks, as the static client, for the server's MAC address by ARP and
exits 0 once the reply arrives.
"""
import fcntl
import os
import select
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def main():
    tap = os.environ["TARN_TAP"]
    server = socket.inet_aton(os.environ["TARN_SERVER_IP"])
    client = socket.inet_aton(os.environ["TARN_CLIENT_IP"])
    mac = bytes.fromhex("525400730002")
    fd = open_tap(tap)
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, mac, client, b"\0" * 6, server)
    frame = b"\xff" * 6 + mac + b"\x08\x06" + arp
    deadline = time.monotonic() + 5
    # The tap's carrier comes up as we open it; resend until Linux answers.
    for _ in range(10):
        os.write(fd, frame)
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.5)
            if not r:
                break
            got = os.read(fd, 2048)
            if len(got) >= 42 and got[12:14] == b"\x08\x06" and got[20:22] == b"\x00\x02" \
                    and got[28:32] == server:
                print(f"wire: {os.environ['TARN_SERVER_IP']} is at {got[22:28].hex(':')}")
                return 0
        if time.monotonic() >= deadline:
            break
    print("wire: no ARP reply from the server side", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
