#!/usr/bin/env python3
"""An HTTP server that breaks the protocol the ways servers in the field do.

    http_misbehaving.py CASE PORT ADDRESS...

Listens on PORT of every ADDRESS and prints "ready". "/file" is answered as CASE
says; every other path properly (keep-alive, Content-Length), "/wrapped" with the
body "/file" should have had and the rest with the good file. Bodies are the wire
tests' pattern (tests/wire/wire_netns.h). Runs until killed.
"""

import socket
import struct
import sys
import threading
import time

FILE_SIZE = 200000
GOOD_SIZE = 100000


def pattern(n):
    return bytes((i * 7 + i // 509) & 0xFF for i in range(n))


FILE = pattern(FILE_SIZE)
GOOD = pattern(GOOD_SIZE)


def ok(body, version=b"1.1"):
    return b"HTTP/%s 200 OK\r\nContent-Length: %d\r\n\r\n" % (version, len(body)) + body


def chunked(size_line, data):
    return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + b"\r\n" + data


def unauthorized(challenge):
    return b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge + b"\r\nContent-Length: 0\r\n\r\n"


def redirect(location):
    return b"HTTP/1.1 302 Found\r\nLocation: " + location + b"\r\nContent-Length: 0\r\n\r\n"


def reset(conn):
    # A zero linger time makes close() send RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# Each case: what "/file" gets (a list: pieces sent apart; a callable: given this host
# and port and the other host), then what becomes of the connection: "open" for the next request, "reset"
# (RST), or None (closed).
CASES = {
    "length_over_body": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (FILE_SIZE + 1000) + FILE, None),
    "body_over_length": (ok(FILE) + b"and some bytes more", "open"),
    "chunk_size_huge": (chunked(b"7fffffffffffffff", FILE), None),
    "chunk_size_overflow": (chunked(b"10000000000000000", FILE), None),
    "chunk_size_negative": (chunked(b"-10", FILE), None),
    "chunk_size_not_hex": (chunked(b"zz", FILE), None),
    "interim_continue": ([b"HTTP/1.1 100 Continue\r\n\r\n", ok(FILE)], "open"),
    "interim_several": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                        b"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\nContent-Length: 5\r\n"
                        b"Location: /elsewhere\r\n\r\n" + chunked(b"%x" % FILE_SIZE, FILE + b"\r\n0\r\n\r\n"),
                        "open"),
    "header_line_64k": (b"HTTP/1.1 200 OK\r\nX-Filler: " + b"f" * 65536 + b"\r\n" + ok(FILE)[17:], None),
    "redirect_loop": (lambda here, other: redirect(b"http://%s/file" % other), "open"),
    # 65536 more than this port: a client that wraps it round fetches "/wrapped" from here.
    "redirect_port_wrapped": (lambda here, other: redirect(b"http://%s:%d/wrapped" % (here[0], here[1] + 65536)),
                              "open"),
    "digest_unterminated": (unauthorized(b'Digest realm="tarn, nonce="abc'), "open"),
    "digest_without_nonce": (unauthorized(b'Digest realm="tarn", qop="auth"'), "open"),
    "digest_garbage": (unauthorized(b"Digest =,=\",,'nonce"), "open"),
    "close_mid_body": (ok(FILE)[: -FILE_SIZE // 2], None),
    "reset_mid_body": (ok(FILE)[: -FILE_SIZE // 2], "reset"),
    "close_mid_chunk": (chunked(b"%x" % FILE_SIZE, FILE[: FILE_SIZE // 2]), None),
}


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    end = pending.index(b"\r\n\r\n") + 4
    return pending[:end], pending[end:]


def serve(conn, case, others):
    answer, after = CASES[case]
    pending = b""
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                return
            path = request.split(b" ")[1] if request.count(b" ") >= 2 else b"/"
            if path != b"/file":
                conn.sendall(ok(FILE if path == b"/wrapped" else GOOD))
                continue
            host, port = conn.getsockname()[:2]
            here = (host.encode(), port)
            pieces = answer(here, others["%s:%d" % (host, port)].encode()) if callable(answer) else answer
            for piece in pieces if isinstance(pieces, list) else [pieces]:
                conn.sendall(piece)
                time.sleep(0.05)
            if after != "open":
                if after == "reset":
                    reset(conn)
                return
    except OSError:
        pass  # Tarn gave up on the connection: that is its verdict, not ours
    finally:
        conn.close()


def listen(address, port, case, others):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(8)

    def accept():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, case, others), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    case, port, addresses = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    if case not in CASES or not addresses:
        sys.exit("usage: http_misbehaving.py CASE PORT ADDRESS... (cases: %s)" % " ".join(CASES))
    # A redirect goes to the next address round the list.
    names = ["%s:%d" % (a, port) for a in addresses]
    others = {n: names[(i + 1) % len(names)] for i, n in enumerate(names)}
    for a in addresses:
        listen(a, port, case, others)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
