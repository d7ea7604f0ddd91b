#!/usr/bin/python3
# An SRP target for the InfiniBand wire tests, written from the InfiniBand architecture's
# communication-management chapter and the SCSI RDMA Protocol standard (revision 16a):
# it attaches to the fabric of ib_fabric.py as the packet client of a fabric node's port,
# answers a connection request (REQ) carrying SRP_LOGIN_REQ with REP/SRP_LOGIN_RSP (or REJ),
# takes SRP_CMDs over the reliable connection and moves the data of a file-backed LUN by
# RDMA WRITE (data-in) and RDMA READ (data-out) into and out of the initiator's memory.
#
# It is the judge of the SRP information units: every field the initiator sends is
# checked, and each line it prints is one of
#   "error ..."       a protocol violation (the test fails on any),
#   "difference ..."  a field where the initiator follows its own reading rather
#                     than the standard (the initiator's reading is accepted),
#   anything else     what it did.
# Modes for the cases a test provokes: --login-delay (the login answer waits), --bad-rsp N
# (the Nth command's SRP_RSP announces response data past its own end).
import argparse, json, os, select, socket, struct, sys, time

ap = argparse.ArgumentParser()
ap.add_argument("--sockname", required=True)
ap.add_argument("--port", default="target/1")
ap.add_argument("--lun", required=True, help="the file behind LUN 0")
ap.add_argument("--block", type=int, default=512)
ap.add_argument("--service-id", required=True)
ap.add_argument("--id-ext", required=True, help="target port identifier extension (hex)")
ap.add_argument("--ioc-guid", required=True)
ap.add_argument("--login-delay", type=float, default=0)
ap.add_argument("--bad-rsp", type=int, default=0)
ap.add_argument("--request-limit", type=int, default=16)
ap.add_argument("--timeout", type=float, default=300)
args = ap.parse_args()

def out(*a):
    print(*a, flush=True)
def error(*a):
    out("error", *a)

def be16(b, o): return struct.unpack_from(">H", b, o)[0]
def be32(b, o): return struct.unpack_from(">I", b, o)[0]
def be64(b, o): return struct.unpack_from(">Q", b, o)[0]

SERVICE_ID = bytes.fromhex(args.service_id)
TARGET_PORT_ID = bytes.fromhex(args.id_ext) + bytes.fromhex(args.ioc_guid)
lun_file = open(args.lun, "r+b")
lun_file.seek(0, os.SEEK_END)
BLOCKS = lun_file.tell() // args.block

# ---- the fabric ---------------------------------------------------------------------------

sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
sock.connect(b"\0" + ("%s:raw" % args.sockname).encode() + b"\0")
sock.send(b"H" + args.port.encode())
me = {"lid": 0, "prefix": "fe80000000000000", "guid": "0", "pkeys": [0xFFFF]}

def my_gid():
    return bytes.fromhex(me["prefix"]) + bytes.fromhex(me["guid"].rjust(16, "0"))

def send_packet(pkt):
    sock.send(b"P" + pkt)

def lrh(vl, dlid, words):
    return struct.pack(">BBHHH", vl << 4, 2, dlid, words, me["lid"])

QKEY_GSI = 0x80010000

def send_mad(dlid, dqp, mad):
    pad = (-len(mad)) & 3
    words = (8 + 12 + 8 + len(mad) + pad + 4) // 4
    bth = struct.pack(">BBHII", 0x64, pad << 4, 0xFFFF, dqp, 0)
    deth = struct.pack(">II", QKEY_GSI, 1)
    send_packet(lrh(0, dlid, words) + bth + deth + mad + bytes(pad) + bytes(4))

# ---- the connection manager (passive side) ------------------------------------------------

A_REQ, A_MRA, A_REJ, A_REP, A_RTU, A_DREQ, A_DREP = 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16
REJ_INVALID_SERVICE, REJ_CONSUMER = 8, 28
MY_QPN = 0x000123
conn = None  # the one connection


class Connection:
    def __init__(self, req, slid):
        self.remote_id = be32(req, 24)
        self.local_id = 0x7A7A0001
        self.remote_qpn = be32(req, 56) >> 8
        self.peer_lid = slid
        self.send_psn = be32(req, 68) >> 8          # the initiator expects this first
        self.recv_psn = 0x345678                     # what this side expects
        self.pkey = be16(req, 72)
        self.responder_resources = req[59]           # RDMA reads the initiator takes at once
        self.established = False
        self.logged_in = False
        self.tid = req[8:16]
        self.rkey = None
        self.commands = 0
        self.outstanding = 0
        self.reads = []     # RDMA reads waiting for their responses, in order
        self.unacked = []   # (last PSN, what) of this side's requests
        self.msn = 0


def cm_mad(attr, tid, data):
    mad = bytearray(256)
    mad[0:4] = bytes([1, 0x07, 2, 0x03])
    mad[8:16] = tid
    struct.pack_into(">H", mad, 16, attr)
    mad[24:24 + len(data)] = data
    return bytes(mad)


def check_req(m, slid):
    """Every field of a REQ (InfiniBand CM, REQ message); returns a REJ reason or 0."""
    problems = []
    if be64(m, 32).to_bytes(8, "big") != SERVICE_ID:
        error("REQ for service", m[32:40].hex(), "(not mine)")
        return REJ_INVALID_SERVICE
    if (m[67] >> 1) & 3 != 0:
        problems.append("transport service type %d is not RC" % ((m[67] >> 1) & 3))
    if m[59] == 0 and m[63] == 0:
        problems.append("neither responder resources nor initiator depth")
    if m[74] >> 4 not in (1, 2, 3, 4):
        problems.append("path MTU code %d beyond 2048" % (m[74] >> 4))
    if be16(m, 72) & 0x7FFF not in [k & 0x7FFF for k in me["pkeys"]]:
        problems.append("P_Key %04x is not this port's" % be16(m, 72))
    if be16(m, 76) != slid:
        problems.append("primary local LID %d is not the sender's %d" % (be16(m, 76), slid))
    if be16(m, 78) != me["lid"]:
        problems.append("primary remote LID %d is not mine (%d)" % (be16(m, 78), me["lid"]))
    if m[96:112] != my_gid():
        problems.append("primary remote GID %s is not mine (%s)" % (m[96:112].hex(), my_gid().hex()))
    if m[118] & 0x08 == 0:
        problems.append("the subnet-local bit is clear within one subnet")
    if m[119] >> 3 == 0:
        problems.append("no local ACK timeout")
    if be32(m, 60) >> 8 or be32(m, 64) >> 8:
        problems.append("EE contexts given for RC")
    for p in problems:
        error("REQ:", p)
    return 0


def check_login(iu):
    """SRP_LOGIN_REQ (SRP r16a, 6.2); returns an SRP_LOGIN_REJ reason or 0."""
    if len(iu) < 64:
        error("SRP_LOGIN_REQ of", len(iu), "bytes")
        return 0x00010000
    ok = True
    if iu[0] != 0x00:
        error("login IU type", iu[0]); ok = False
    if any(iu[1:8]) or any(iu[20:24]) or any(iu[27:32]):
        error("login reserved bytes set:", iu[:32].hex()); ok = False
    req_max = be32(iu, 16)
    if req_max < 64:
        error("requested initiator-to-target IU length", req_max, "cannot hold an SRP_CMD"); ok = False
    formats = be16(iu, 24)
    # The standard's REQUIRED BUFFER FORMATS field is 16 bits with DDBD in bit 1, that is
    # byte 25 = 0x02; an initiator putting 0x02 in byte 24 sets bit 9, which has no meaning.
    if formats == 0x0200:
        out("difference SRP_LOGIN_REQ required buffer formats: 0x0200 (byte 24 = 0x02); the standard puts"
            " the direct-descriptor bit (DDBD, bit 1) in byte 25, 0x0002; taken as asking for direct descriptors")
    elif formats & ~0x0006:
        error("required buffer formats %04x" % formats); ok = False
    if iu[26] & 0x03 not in (0, 1):
        error("multi-channel action", iu[26] & 3); ok = False
    if iu[48:64] != TARGET_PORT_ID:
        error("login for target port", iu[48:64].hex(), "not", TARGET_PORT_ID.hex())
        return 0x00010005  # unable to associate with the target port
    out("login from initiator port", iu[32:48].hex(), "max IU", req_max)
    return 0 if ok else 0x00010000


def on_cm(m, slid, sqp):
    global conn
    attr = be16(m, 16)
    if m[2] != 2 or m[3] != 0x03:
        error("CM MAD class version %d method %#x" % (m[2], m[3]))
        return
    if attr == A_REQ:
        if conn is not None and conn.remote_id == be32(m, 24):
            return  # the initiator repeats its REQ while the answer is delayed
        reason = check_req(m, slid)
        if reason:
            send_mad(slid, sqp, cm_mad(A_REJ, m[8:16], struct.pack(">IIBBH", 0, be32(m, 24), 0, 0, reason)))
            return
        c = Connection(m, slid)
        iu = m[164:164 + 92]
        rej = check_login(iu)
        if rej:
            data = struct.pack(">IIBBH", c.local_id, c.remote_id, 0, 0, REJ_CONSUMER).ljust(84, b"\0")
            lrej = struct.pack(">B3xI", 0xC2, rej) + iu[8:16] + bytes(8) + struct.pack(">H", 0x0002)
            send_mad(slid, sqp, cm_mad(A_REJ, m[8:16], data + lrej.ljust(32, b"\0")))
            out("login rejected, reason %08x" % rej)
            return
        conn = c
        if args.login_delay:
            out("login answer held for", args.login_delay, "s")
            time.sleep(args.login_delay)
        rsp = struct.pack(">B3xI", 0xC0, args.request_limit) + iu[8:16]
        rsp += struct.pack(">IIH", 80, 256, 0x0002).ljust(52 - 16, b"\0")
        rep = struct.pack(">IIIIII", c.local_id, c.remote_id, 0, MY_QPN << 8, 0, c.recv_psn << 8)
        # Responder resources, initiator depth, target ACK delay 15, RNR retry count 7,
        # then the CA's node GUID (its port GUID less its port number).
        rep += bytes([1, 1, 15 << 3, 7 << 5]) + struct.pack(">Q", int(me["guid"], 16) - 1)
        send_mad(slid, sqp, cm_mad(A_REP, m[8:16], rep + rsp))
        c.logged_in = True
        out("REP sent, logged in; initiator QPN %06x" % c.remote_qpn)
    elif attr == A_RTU:
        if conn is None or be32(m, 28) != conn.local_id:
            error("RTU for no connection")
            return
        conn.established = True
        out("RTU")
    elif attr == A_DREQ:
        out("DREQ")
        send_mad(slid, sqp, cm_mad(A_DREP, m[8:16], struct.pack(">II", be32(m, 28), be32(m, 24))))
        conn = None
    elif attr == A_DREP:
        out("DREP")
    else:
        error("CM attribute %#x" % attr)

# ---- the reliable connection ----------------------------------------------------------------

MTU = 2048
SEND_ONLY, WRITE_FIRST, WRITE_MIDDLE, WRITE_LAST, WRITE_ONLY, READ_REQ = 0x04, 0x06, 0x07, 0x08, 0x0A, 0x0C
READ_FIRST, READ_MIDDLE, READ_LAST, READ_ONLY, ACK = 0x0D, 0x0E, 0x0F, 0x10, 0x11


def rc_packet(opcode, psn, ack_req, extra, payload):
    pad = (-len(payload)) & 3
    body = struct.pack(">BBHII", opcode, pad << 4, conn.pkey, conn.remote_qpn,
                       (psn & 0xFFFFFF) | (0x80000000 if ack_req else 0)) + extra + payload + bytes(pad) + bytes(4)
    send_packet(lrh(0, conn.peer_lid, (8 + len(body)) // 4) + body)


def next_psn(n=1):
    p = conn.send_psn
    conn.send_psn = (conn.send_psn + n) & 0xFFFFFF
    return p


def rdma_write(va, rkey, data):
    n = max(1, (len(data) + MTU - 1) // MTU)
    reth = struct.pack(">QII", va, rkey, len(data))
    for i in range(n):
        part = data[i * MTU:(i + 1) * MTU]
        first, last = i == 0, i == n - 1
        op = WRITE_ONLY if first and last else WRITE_FIRST if first else WRITE_LAST if last else WRITE_MIDDLE
        psn = next_psn()
        rc_packet(op, psn, last, reth if first else b"", part)
    conn.unacked.append((psn, "RDMA WRITE of %d bytes" % len(data)))


def rdma_read(va, rkey, length, done):
    n = max(1, (length + MTU - 1) // MTU)
    psn = next_psn(n)
    conn.reads.append({"psn": psn, "n": n, "got": [], "done": done, "len": length})
    rc_packet(READ_REQ, psn, True, struct.pack(">QII", va, rkey, length), b"")


def send_iu(iu):
    psn = next_psn()
    rc_packet(SEND_ONLY, psn, True, b"", iu)
    conn.unacked.append((psn, "SEND of IU %#x" % iu[0]))


def before(a, b):
    return ((a - b) & 0xFFFFFF) & 0x800000


def on_rc(pkt, at, total):
    opcode, padb, pkey, dqp, psnw = struct.unpack_from(">BBHII", pkt, at)
    pad, psn = (padb >> 4) & 3, psnw & 0xFFFFFF
    payload = pkt[at + 12:total - 4 - pad]
    if conn is None or (dqp & 0xFFFFFF) != MY_QPN:
        error("RC packet to QP %06x without a connection" % (dqp & 0xFFFFFF))
        return
    if pkey & 0x7FFF != conn.pkey & 0x7FFF:
        error("RC packet with P_Key %04x" % pkey)
    if opcode == ACK or READ_FIRST <= opcode <= READ_ONLY:
        on_response(opcode, psn, payload)
        return
    if psn != conn.recv_psn:
        error("RC request PSN %06x, expected %06x" % (psn, conn.recv_psn))
        return
    conn.recv_psn = (psn + 1) & 0xFFFFFF
    if opcode != SEND_ONLY:
        error("RC opcode %#x from the initiator" % opcode)
        return
    conn.msn += 1
    if psnw & 0x80000000:
        rc_packet(ACK, psn, False, struct.pack(">I", 0x1F << 24 | conn.msn), b"")
    if not conn.established:
        conn.established = True  # the first packet stands for a lost RTU
    on_iu(bytes(payload))


def on_response(opcode, psn, payload):
    if opcode == ACK or opcode in (READ_FIRST, READ_LAST, READ_ONLY):
        syndrome = payload[0] if payload else 0
        if syndrome >> 5 == 3:
            error("the initiator's HCA refused PSN %06x: NAK %#x" % (psn, syndrome))
    if opcode == ACK:
        conn.unacked = [(p, w) for p, w in conn.unacked if before(psn, p)]
        return
    if not conn.reads:
        error("read response PSN %06x with no read outstanding" % psn)
        return
    r = conn.reads[0]
    want = (r["psn"] + len(r["got"])) & 0xFFFFFF
    if psn != want:
        error("read response PSN %06x, expected %06x" % (psn, want))
        return
    data = payload[4:] if opcode in (READ_FIRST, READ_LAST, READ_ONLY) else payload
    r["got"].append(bytes(data))
    if len(r["got"]) == r["n"]:
        conn.reads.pop(0)
        data = b"".join(r["got"])
        if len(data) != r["len"]:
            error("RDMA READ returned %d bytes of %d" % (len(data), r["len"]))
        r["done"](data)

# ---- SRP and SCSI -------------------------------------------------------------------------------

def srp_rsp(tag, status, sense=b"", di_under=0, do_under=0, bad=False):
    flags = 0
    if sense:
        flags |= 0x02
    if do_under:
        flags |= 0x08
    if di_under:
        flags |= 0x20
    resp_len = 0
    if bad:
        flags |= 0x01
        resp_len = 200  # runs past the end of this 36-byte IU, on purpose
    iu = struct.pack(">B3xI", 0xC1, 1) + tag + struct.pack(">2xBBIIII", flags, status, do_under, di_under,
                                                         len(sense), resp_len) + sense
    send_iu(iu)


def sense(key, asc, ascq=0):
    return bytes([0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0])


CHECK, GOOD = 0x02, 0x00
ILLEGAL = 0x05


def on_iu(iu):
    if len(iu) < 16:
        error("IU of", len(iu), "bytes")
        return
    if iu[0] != 0x02:
        error("IU type %#x from the initiator" % iu[0])
        return
    if not conn.logged_in:
        error("SRP_CMD before the login")
        return
    if len(iu) < 48:
        error("SRP_CMD of", len(iu), "bytes")
        return
    tag = iu[8:16]
    fmt_out, fmt_in = iu[5] >> 4, iu[5] & 0xF
    if any(iu[1:5]) or any(iu[16:20]) or iu[28] or iu[30]:
        error("SRP_CMD reserved bytes set:", iu[:32].hex())
    if iu[31] >> 2:
        error("additional CDB length", iu[31] >> 2)
    if iu[29] & 7 != 0:
        out("task attribute", iu[29] & 7)
    if iu[20:28] != bytes(8):
        error("SRP_CMD for LUN", iu[20:28].hex())
    at = 48
    desc = {}
    for name, fmt, count in (("out", fmt_out, iu[6]), ("in", fmt_in, iu[7])):
        if fmt == 0:
            if count:
                error("data-%s descriptor count %d without a buffer" % (name, count))
            continue
        if fmt != 1:
            error("data-%s buffer format %d: only direct descriptors were offered" % (name, fmt))
            return
        if count not in (0, 1):
            error("data-%s descriptor count %d for one direct descriptor" % (name, count))
        if len(iu) < at + 16:
            error("SRP_CMD shorter than its descriptors")
            return
        va, rkey, length = struct.unpack_from(">QII", iu, at)
        if conn.rkey is None:
            conn.rkey = rkey
        elif rkey != conn.rkey:
            error("memory handle %08x, earlier %08x" % (rkey, conn.rkey))
        desc[name] = (va, rkey, length)
        at += 16
    if len(iu) != at:
        out("SRP_CMD of %d bytes, descriptors end at %d" % (len(iu), at))
    conn.commands += 1
    conn.outstanding += 1
    if conn.outstanding > args.request_limit:
        error("more commands outstanding (%d) than the request limit" % conn.outstanding)
    scsi(tag, iu[32:48], desc, conn.commands == args.bad_rsp)


def scsi(tag, cdb, desc, bad):
    op = cdb[0]
    B = args.block

    def done(status, s=b"", di_under=0, do_under=0):
        conn.outstanding -= 1
        srp_rsp(tag, status, s, di_under, do_under, bad)
        if bad:
            out("sent an SRP_RSP whose response data runs past its end (on purpose)")

    def data_in(data):
        if "in" not in desc:
            error("%#x without a data-in buffer" % op)
            return done(CHECK, sense(ILLEGAL, 0x24))
        va, rkey, length = desc["in"]
        n = min(len(data), length)
        rdma_write(va, rkey, data[:n])
        done(GOOD, di_under=length - n)

    if op == 0x00:  # TEST UNIT READY
        return done(GOOD)
    if op == 0x12:  # INQUIRY
        alloc = be16(cdb, 3)
        if cdb[1] & 1:
            return done(CHECK, sense(ILLEGAL, 0x24))
        inq = bytes([0, 0, 6, 2, 31, 0, 0, 0x02]) + b"TESTLUN " + b"SRP target      " + b"16a "
        return data_in(inq[:alloc])
    if op == 0x25:  # READ CAPACITY (10)
        last = min(BLOCKS - 1, 0xFFFFFFFF)
        if "in" in desc and desc["in"][2] != 8:
            error("READ CAPACITY (10) with a %d-byte buffer" % desc["in"][2])
        out("READ CAPACITY (10)")
        return data_in(struct.pack(">II", last, B))
    if op == 0x9E and cdb[1] & 0x1F == 0x10:  # READ CAPACITY (16)
        out("READ CAPACITY (16)")
        return data_in(struct.pack(">QI", BLOCKS - 1, B).ljust(min(be32(cdb, 10), 32), b"\0"))
    if op in (0x28, 0x88, 0x2A, 0x8A):
        if op in (0x28, 0x2A):
            lba, count = be32(cdb, 2), be16(cdb, 7)
        else:
            lba, count = be64(cdb, 2), be32(cdb, 10)
        name = {0x28: "READ (10)", 0x88: "READ (16)", 0x2A: "WRITE (10)", 0x8A: "WRITE (16)"}[op]
        if lba + count > BLOCKS:
            out(name, "beyond the LUN")
            return done(CHECK, sense(ILLEGAL, 0x21))
        which = "in" if op in (0x28, 0x88) else "out"
        if which not in desc:
            error(name, "without its data-%s buffer" % which)
            return done(CHECK, sense(ILLEGAL, 0x24))
        va, rkey, length = desc[which]
        if length != count * B:
            error(name, "of %d blocks with a %d-byte buffer" % (count, length))
        out(name, "lba", lba, "blocks", count)
        if which == "in":
            lun_file.seek(lba * B)
            return data_in(lun_file.read(count * B))

        def written(data):
            lun_file.seek(lba * B)
            lun_file.write(data[:count * B])
            lun_file.flush()
            done(GOOD)
        return rdma_read(va, rkey, min(length, count * B), written)
    out("unsupported CDB %#x" % op)
    return done(CHECK, sense(ILLEGAL, 0x20))

# ---- the loop ---------------------------------------------------------------------------------------

def on_packet(pkt):
    if len(pkt) < 8 + 12:
        error("runt packet")
        return
    lnh = pkt[1] & 3
    at = 8 + (40 if lnh == 3 else 0)
    total = (be16(pkt, 4) & 0x7FF) * 4
    if lnh not in (2, 3) or total > len(pkt) or total < at + 12 + 4:
        error("packet length %d in a %d-byte packet" % (total, len(pkt)))
        return
    slid = be16(pkt, 6)
    if pkt[at] < 0x20:
        on_rc(pkt, at, total)
        return
    if pkt[at] != 0x64 or total < at + 20 + 256 + 4:
        error("packet opcode %#x" % pkt[at])
        return
    dqp = be32(pkt, at + 4) & 0xFFFFFF
    qkey, sqp = be32(pkt, at + 12), be32(pkt, at + 16) & 0xFFFFFF
    mad = pkt[at + 20:at + 20 + 256]
    if dqp != 1:
        return
    if qkey != QKEY_GSI:
        error("GSI datagram with Q_Key %08x" % qkey)
        return
    if mad[1] == 0x07:
        on_cm(mad, slid, sqp)
    elif not mad[3] & 0x80:
        error("GSI class %#x" % mad[1])


out("ready")
deadline = time.time() + args.timeout
parent = os.getppid()
while time.time() < deadline and os.getppid() == parent:
    r, _, _ = select.select([sock], [], [], 0.5)
    if not r:
        continue
    data = sock.recv(8192)
    if not data:
        out("fabric gone")
        break
    if data[:1] == b"I":
        me.update(json.loads(data[1:]))
    elif data[:1] == b"P":
        on_packet(data[1:])
if conn is not None and conn.unacked:
    error("unacknowledged at the end:", conn.unacked[:3])
