#!/usr/bin/env python3
"""An HTTP server that dies half way through its answer: it takes one request,
announces a body of SIZE bytes, sends the first half and kills itself (SIGKILL), so
the connection ends as it does when a server crashes.

    halfway_http.py ADDRESS PORT SIZE

It prints "listening" once it accepts connections and "half sent" just before
it dies. A client that never connects leaves it waiting until the namespace goes."""

import os
import signal
import socket
import sys


def main():
    address, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, port))
    srv.listen(1)
    print("listening", flush=True)
    conn, _ = srv.accept()
    request = b""
    # The whole request is read, so that the end comes as a close, not a reset.
    while b"\r\n\r\n" not in request and len(request) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return 1
        request += chunk
    body = bytes(range(256)) * (size // 256 + 1)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\n\r\n" % size + body[:size // 2])
    print("half sent", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
    return 1


if __name__ == "__main__":
    sys.exit(main())
