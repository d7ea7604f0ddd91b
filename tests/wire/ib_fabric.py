#!/usr/bin/python3
# A simulated InfiniBand fabric in which opensm, run through the simulator's preload
# library (libumad2sim), sweeps the subnet-management agents of Tarn's own ports.
#
# What it models:
# - Nodes and cables from a JSON topology: one switch (or none: a direct cable), channel
#   adapters whose agent the fabric plays itself ("fabric" nodes: the subnet manager's
#   ports, the SRP target's port), and channel adapters whose agent is outside
#   ("external" nodes: Tarn's ports, attached over this fabric's packet socket).
# - The subnet-management agents of the fabric nodes, from the InfiniBand architecture's
#   management chapter: NodeInfo, NodeDescription, PortInfo, SwitchInfo, GUIDInfo,
#   P_KeyTable, SLtoVLMappingTable, VLArbitrationTable, Linear and Multicast
#   ForwardingTable, Get and Set; anything else is answered with status 0x000C.
# - Directed-route SMPs hop by hop (hop pointer, initial and return paths), and
#   LID-routed packets switched by the forwarding tables the subnet manager programmed.
#   An external node receives every packet that reaches it, SMPs included, and answers
#   them itself: the fabric never answers for it.
# - The client protocol the simulator's preload library speaks (abstract Unix datagram
#   sockets "<name>:ctl" and "<name>:out<N>"): connect, disconnect, the port's node,
#   port and P_Key records, set-is-SM, and 288-byte management datagrams. So opensm,
#   smpquery and saquery run unchanged on a fabric node.
# - Whole packets (LRH to ICRC) to and from the external ports and the raw clients of
#   fabric nodes (the SRP target) over "<name>:raw", a sequenced-packet socket (one
#   connection a port): a client says b"H" + port name, then each message is b"P" +
#   packet; the fabric tells a raw client of a fabric node its port's LID, GID prefix
#   and state as b"I" + JSON. The fabric never blocks on a client: what a client has not
#   taken yet waits in its queue, so a full client stalls only its own cable.
# What it does not model: credits, virtual lanes beyond VL15 and VL0, packet loss, CRCs,
# traps, M_Key protection, LMC, partition enforcement in the switch.
#
# Every packet that crosses a cable goes into a pcap (link type 147, LRH to VCRC). Lines
# of the log file: "error ..." for anything refused (the test that ran fails on those).
import argparse, collections, json, os, select, socket, struct, sys, time

ap = argparse.ArgumentParser()
ap.add_argument("--topology", required=True)
ap.add_argument("--sockname", required=True)
ap.add_argument("--pcap")
ap.add_argument("--log", required=True)
ap.add_argument("--timeout", type=float, default=600)
ap.add_argument("--trace", action="store_true")
args = ap.parse_args()

logf = open(args.log, "a", buffering=1)
def log(*a):
    logf.write(" ".join(str(x) for x in a) + "\n")

SNAP = 320
pcap = None
if args.pcap:
    pcap = open(args.pcap, "wb")
    pcap.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 147))
def capture(pkt):
    if pcap:
        t = time.time()
        b = pkt + b"\0\0"  # the VCRC the dissector expects after the ICRC
        # Headers and whole MADs; bulk RDMA payload is cut, as a snap length does.
        pcap.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), min(len(b), SNAP), len(b)) + b[:SNAP])
        pcap.flush()

PERMISSIVE = 0xFFFF
MC_FIRST, MC_LAST = 0xC000, 0xFFFE
QKEY_GSI = 0x80010000
# MAD status: method/attribute combination not supported, invalid attribute value.
ST_UNSUPPORTED, ST_INVALID = 0x000C, 0x001C
DOWN, INIT, ARMED, ACTIVE = 1, 2, 3, 4
PHYS_POLLING, PHYS_LINKUP = 2, 5
A_NODE_DESC, A_NODE_INFO, A_SWITCH_INFO, A_GUID_INFO, A_PORT_INFO, A_PKEY, A_SL2VL, A_VLARB, A_LFT, A_MFT, \
    A_SM_INFO = 0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1B, 0x20
LFT_CAP, MFT_CAP = 768, 64


def be16(b, o): return struct.unpack_from(">H", b, o)[0]
def be32(b, o): return struct.unpack_from(">I", b, o)[0]


class Port:
    def __init__(self, node, num):
        self.node, self.num = node, num
        self.peer = None
        # As the simulator's library reckons them: a channel adapter's port GUIDs follow its
        # node GUID; a switch's one GUID is its node's.
        self.guid = node.guid + (num if node.kind == 1 else 0)
        self.lid = 0
        self.sm_lid = 0
        self.sm_sl = 0
        self.prefix = 0xFE80000000000000
        self.state = DOWN
        self.mkey = 0
        self.lmc = 0
        self.pkeys = [0xFFFF] + [0] * 63
        self.sl2vl = bytes(8)
        self.vlarb = {}
        self.width_enabled, self.speed_enabled = 2, 1
        self.mtu = 4
        self.op_vls = 1
        self.client = None  # the raw client's connection (external ports and raw fabric ports)

    def name(self):
        return "%s/%d" % (self.node.name, self.num)

    def present(self):
        return self.node.sma == "fabric" or self.client is not None

    def linked(self):
        return self.peer is not None and self.present() and self.peer.present()


class Node:
    def __init__(self, d):
        self.name = d["name"]
        self.kind = 2 if d["type"] == "switch" else 1
        self.sma = d.get("sma", "fabric")
        self.guid = int(d.get("guid", "0"), 0)
        self.desc = d.get("desc", self.name)
        self.nports = d.get("ports", 1)
        first = 0 if self.kind == 2 else 1
        self.ports = {n: Port(self, n) for n in range(first, self.nports + 1)}
        self.lft = bytearray([0xFF]) * LFT_CAP
        self.lft_top = 0
        self.mft = {}
        self.mft_top = 0
        self.life = 0
        self.psc = 0
        self.clients = []  # ibsim clients on port 1

    def base(self):
        # A switch's LID and the rest of its management identity are those of port 0.
        return self.ports[0] if self.kind == 2 else None


topo = json.load(open(args.topology))
nodes = {d["name"]: Node(d) for d in topo["nodes"]}
for a, pa, b, pb in topo["links"]:
    x, y = nodes[a].ports[pa], nodes[b].ports[pb]
    x.peer, y.peer = y, x


def refresh_links():
    # A cable with both ends present trains to Init; one that loses an end goes Down.
    for n in nodes.values():
        for p in n.ports.values():
            if n.sma != "fabric" or p.num == 0:
                continue
            if p.linked() and p.state == DOWN:
                p.state = INIT
                if n.kind == 2:
                    n.psc = 1
            elif not p.linked() and p.state != DOWN:
                p.state = DOWN
                if n.kind == 2:
                    n.psc = 1
    for n in nodes.values():
        if n.kind == 2 and n.sma == "fabric":
            n.ports[0].state = max(n.ports[0].state, INIT)


# ---- sockets --------------------------------------------------------------------------

def addr(suffix):
    return b"\0" + ("%s:%s" % (args.sockname, suffix)).encode() + b"\0"

ctl = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
ctl.bind(addr("ctl"))
raw = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
raw.bind(addr("raw"))
raw.listen(16)


class Client:
    def __init__(self, index, pid, node, issm):
        self.index, self.pid, self.node, self.issm = index, pid, node, issm
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(addr("out%d" % index))
        self.dest = addr("in%d" % pid)

    def port(self):
        return self.node.ports[1]

    def deliver(self, dlid, slid, dqp, sqp, mad):
        d = struct.pack(">HH", dlid, 0) + struct.pack(">HH", slid, 0) + struct.pack(">II", dqp, sqp)
        d += struct.pack(">II", 0, 0) + struct.pack(">Q", len(mad)) + mad.ljust(256, b"\0")
        try:
            self.sock.sendto(d, self.dest)
        except OSError as e:
            log("client", self.index, "gone:", e)


clients = {}
MAX_CLIENTS = 16  # at once
raw_clients = {}  # connection -> port (None until its hello)
queues = {}       # connection -> messages not yet taken
pending_tid = {}  # transaction id of a client's request -> client


def node_info(n, port):
    d = bytearray(64)
    d[0:4] = bytes([1, 1, n.kind, n.nports])
    struct.pack_into(">QQQ", d, 4, n.guid, n.guid, port.guid)
    struct.pack_into(">HHI", d, 28, 64, 0x7322, 1)
    d[36] = port.num
    d[37:40] = b"\x00\x02\xc9" if n.kind == 2 else b"\x00\x00\x00"
    return bytes(d)


def port_info(n, p, via):
    d = bytearray(64)
    sw_ext = n.kind == 2 and p.num > 0
    struct.pack_into(">QQHH", d, 0, p.mkey, p.prefix, 0 if sw_ext else p.lid, 0 if sw_ext else p.sm_lid)
    cap = 0
    if n.kind == 1 and any(c.issm for c in n.clients):
        cap |= 0x02  # IsSM
    struct.pack_into(">I", d, 20, cap)
    d[28] = via.num  # a switch names the port the SMP came in by
    d[29], d[30], d[31] = p.width_enabled, 3, 2
    linked = p.linked() or (n.kind == 2 and p.num == 0)
    d[32] = 1 << 4 | p.state
    d[33] = (PHYS_LINKUP if linked else PHYS_POLLING) << 4 | 2
    d[34] = p.lmc & 7
    d[35] = 1 << 4 | p.speed_enabled
    d[36] = p.mtu << 4 | p.sm_sl
    d[37] = 1 << 4  # VLCap: VL0 only
    d[39], d[40] = 0, 8
    d[41] = 4  # MTUCap 2048
    d[42] = 7 << 5
    d[43] = p.op_vls << 4
    d[50] = 0 if sw_ext else 1  # GUIDCap
    d[52] = 8  # response time value
    return bytes(d)


def set_port_info(n, p, d):
    sw_ext = n.kind == 2 and p.num > 0
    if not sw_ext:
        p.mkey, p.prefix, p.lid, p.sm_lid = struct.unpack_from(">QQHH", d, 0)
        p.sm_sl = d[36] & 0xF
        p.lmc = d[34] & 7
    if d[29]:
        p.width_enabled = 3 if d[29] == 0xFF else d[29]
    if d[35] & 0xF:
        p.speed_enabled = 1 if d[35] & 0xF == 0xF else d[35] & 0xF
    if d[36] >> 4:
        p.mtu = d[36] >> 4
    if d[43] >> 4:
        p.op_vls = d[43] >> 4
    want = d[32] & 0xF
    if want == 0:
        return 0
    if want == DOWN:
        p.state = DOWN
        return 0
    # Init moves to Armed, Armed to Active; Active may stay Active.
    if (want, p.state) in ((ARMED, INIT), (ACTIVE, ARMED), (ARMED, ARMED), (ACTIVE, ACTIVE)):
        p.state = want
        return 0
    log("error state", p.name(), "asked to go", p.state, "->", want)
    return ST_INVALID


def tell_raw(p):
    if p.client is not None and p.node.sma == "fabric":
        info = {"lid": p.lid, "sm_lid": p.sm_lid, "state": p.state, "prefix": "%016x" % p.prefix,
                "guid": "%016x" % p.guid, "pkeys": [k for k in p.pkeys if k]}
        send_raw(p, b"I" + json.dumps(info).encode())


def send_raw(p, data):
    queues[p.client].append(data)
    flush(p.client)


def flush(conn):
    q = queues.get(conn)
    while q:
        try:
            conn.send(q[0], socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError as e:
            log("raw client gone:", e)
            drop_raw(conn)
            return
        q.popleft()


def drop_raw(conn):
    p = raw_clients.pop(conn, None)
    queues.pop(conn, None)
    conn.close()
    if p is not None and p.client is conn:
        p.client = None
        log("raw client left", p.name())
        refresh_links()


# ---- subnet-management agent of the fabric's nodes ----------------------------------------

def sma(n, in_port, mad):
    """Answers an SMP in place; returns the response MAD (or None: not for the agent)."""
    m = bytearray(mad)
    method, attr, mod = m[3], be16(m, 16), be32(m, 20)
    if method & 0x80:
        return None
    if method not in (1, 2):
        struct.pack_into(">H", m, 4, (be16(m, 4) & 0x8000) | ST_UNSUPPORTED)
        m[3] = 0x81
        return bytes(m)
    setting = method == 2
    data = bytes(m[64:128])
    if args.trace:
        log("SMP", "Set" if setting else "Get", hex(attr), hex(mod), "at", in_port.name())
    out = None
    status = 0
    portnum = mod & 0xFF
    if attr == A_NODE_INFO:
        out = node_info(n, in_port)
    elif attr == A_NODE_DESC:
        out = n.desc.encode()[:63].ljust(64, b"\0")
    elif attr == A_PORT_INFO:
        if n.kind == 1 and portnum == 0:
            portnum = in_port.num
        p = n.ports.get(portnum)
        if p is None:
            status = ST_INVALID
        else:
            if setting:
                status = set_port_info(n, p, data)
                tell_raw(p)
            out = port_info(n, p, in_port)
    elif attr == A_PKEY:
        pn = (mod >> 16) if n.kind == 2 else in_port.num
        block = mod & 0xFFFF
        p = n.ports.get(pn if n.kind == 2 else in_port.num)
        if p is None or block > 1:
            status = ST_INVALID
        else:
            if setting:
                for i in range(32):
                    p.pkeys[block * 32 + i] = be16(data, 2 * i)
                tell_raw(p)
            out = b"".join(struct.pack(">H", k) for k in p.pkeys[block * 32:block * 32 + 32])
    elif attr == A_GUID_INFO:
        p = n.base() or in_port
        out = struct.pack(">Q", p.guid) + bytes(56) if mod == 0 else bytes(64)
    elif attr == A_SWITCH_INFO and n.kind == 2:
        if setting:
            n.lft_top = be16(data, 6)
            n.life = data[11] >> 3
            if data[11] & 0x04:
                n.psc = 0
            n.mft_top = be16(data, 18)
        d = bytearray(64)
        struct.pack_into(">HHHH", d, 0, LFT_CAP, 0, MFT_CAP, n.lft_top)
        d[11] = n.life << 3 | n.psc << 2
        struct.pack_into(">HH", d, 12, 1, 0)
        struct.pack_into(">H", d, 18, n.mft_top)
        out = bytes(d)
    elif attr == A_LFT and n.kind == 2:
        if mod * 64 >= LFT_CAP:
            status = ST_INVALID
        else:
            if setting:
                n.lft[mod * 64:mod * 64 + 64] = data
            out = bytes(n.lft[mod * 64:mod * 64 + 64])
    elif attr == A_MFT and n.kind == 2:
        position, block = mod >> 28, mod & 0x1FF
        if position != 0 or block * 32 >= MFT_CAP:
            status = ST_INVALID
        else:
            if setting:
                for i in range(32):
                    n.mft[MC_FIRST + block * 32 + i] = be16(data, 2 * i)
            out = b"".join(struct.pack(">H", n.mft.get(MC_FIRST + block * 32 + i, 0)) for i in range(32))
    elif attr == A_SL2VL:
        p = n.ports.get((mod & 0xFF) if n.kind == 2 else in_port.num)
        if p is None:
            status = ST_INVALID
        else:
            if setting:
                p.sl2vl = data[:8]
            out = p.sl2vl
    elif attr == A_VLARB:
        p = n.ports.get((mod & 0xFFFF) if n.kind == 2 else in_port.num)
        block = mod >> 16
        if p is None or not 1 <= block <= 4:
            status = ST_INVALID
        else:
            if setting:
                p.vlarb[block] = data
            out = p.vlarb.get(block, bytes(64))
    else:
        status = ST_UNSUPPORTED
    if status == ST_UNSUPPORTED:
        log("unsupported SMP", hex(attr), "method", method, "modifier", hex(mod), "at", n.name)
    elif status:
        log("error SMP", hex(attr), "method", method, "modifier", hex(mod), "at", n.name, "status", hex(status))
    m[3] = 0x81
    struct.pack_into(">H", m, 4, (be16(m, 4) & 0x8000) | status)
    if out is not None:
        m[64:128] = out.ljust(64, b"\0")[:64]
    return bytes(m)


# ---- packets ------------------------------------------------------------------------------

def ud_packet(dlid, slid, dqp, sqp, qkey, mad, vl):
    pad = (-len(mad)) & 3
    plen = (8 + 12 + 8 + len(mad) + pad + 4) // 4
    lrh = struct.pack(">BBHHH", vl << 4, 2, dlid, plen, slid)
    bth = struct.pack(">BBHII", 0x64, pad << 4, 0xFFFF, dqp & 0xFFFFFF, 0)
    deth = struct.pack(">II", qkey, sqp & 0xFFFFFF)
    return lrh + bth + deth + mad + bytes(pad) + bytes(4)


def parse_ud(pkt):
    """(dlid, slid, dqp, sqp, qkey, payload) of a UD packet, or None."""
    if len(pkt) < 8:
        return None
    lnh = pkt[1] & 3
    at = 8 + (40 if lnh == 3 else 0)
    total = (be16(pkt, 4) & 0x7FF) * 4
    if lnh not in (2, 3) or total > len(pkt) or total < at + 24 or pkt[at] != 0x64:
        return None
    pad = (pkt[at + 1] >> 4) & 3
    end = total - 4 - pad
    if end < at + 20:
        return None
    return (be16(pkt, 2), be16(pkt, 6), be32(pkt, at + 4) & 0xFFFFFF, be32(pkt, at + 16) & 0xFFFFFF,
            be32(pkt, at + 12), pkt[at + 20:end])


def emit(from_port, pkt):
    """A packet leaves `from_port` onto its cable."""
    peer = from_port.peer
    if peer is None or not from_port.linked():
        if args.trace:
            log("no link at", from_port.name())
        return
    capture(pkt)
    arrive(peer, pkt)


def smp_reply(n, in_port, m, u=None):
    """The response of a fabric node's agent, sent back the way the request came: by its
    return path, or LID-routed to the requester's LID (`u`: the request's packet fields)."""
    r = sma(n, in_port, m)
    if r is None:
        return
    r = bytearray(r)
    if r[1] == 0x81:
        struct.pack_into(">H", r, 4, be16(r, 4) | 0x8000)
        dr_return(n, r)
        return
    own = n.ports[0].lid if n.kind == 2 else in_port.lid
    pkt = ud_packet(u[1], own, u[3], 0, 0, bytes(r), 15)
    if n.kind == 2:
        switch_forward(n, n.ports[0], pkt)
    else:
        emit(in_port, pkt)


def dr_return(n, r):
    """A returning directed-route SMP (direction bit set) at node n, from its responder or
    from the cable: the hop pointer steps back, and at 0 the SMP has reached its requester."""
    hp = r[6] - 1
    if hp < 0:
        log("error returning DR SMP with hop pointer 0 at", n.name)
        return
    r[6] = hp
    if hp == 0:
        to_local_client(n, bytes(r))
        return
    out = n.ports.get(r[192 + hp])
    if out is None or out.num == 0:
        log("error DR return path names port", r[192 + hp], "at", n.name)
        return
    emit(out, ud_packet(PERMISSIVE, PERMISSIVE, 0, 0, 0, bytes(r), 15))


def to_local_client(n, mad, dlid=PERMISSIVE, slid=PERMISSIVE, dqp=0, sqp=0):
    c = pending_tid.pop((n.name, bytes(mad[8:16])), None)
    if c is None or c.index not in clients:
        if args.trace:
            log("response nobody waits for at", n.name, mad[8:16].hex())
        return
    c.deliver(dlid, slid, dqp, sqp, mad)


def arrive(port, pkt):
    """A packet reaches `port` from its cable."""
    n = port.node
    if n.sma == "external":
        if port.client is not None:
            send_raw(port, b"P" + pkt)
        return
    u = parse_ud(pkt)
    if pkt[0] >> 4 == 15:
        if u is None or u[2] != 0 or len(u[5]) < 256:
            log("error VL15 packet that is no SMP at", port.name())
            return
        smp_arrive(port, u, bytearray(u[5][:256]), pkt)
        return
    if n.kind == 2:
        switch_forward(n, port, pkt)
        return
    dlid = be16(pkt, 2)
    if dlid != port.lid and not MC_FIRST <= dlid <= MC_LAST:
        if args.trace:
            log("packet for LID", dlid, "dropped at", port.name(), "(LID", port.lid, ")")
        return
    if port.client is not None:
        send_raw(port, b"P" + pkt)
        return
    if u is not None and u[2] <= 1:
        ca_gsi(n, port, u)


def ca_gsi(n, port, u):
    dlid, slid, dqp, sqp, qkey, mad = u
    if dqp != 1 or len(mad) < 24:
        return
    if mad[3] & 0x80:
        to_local_client(n, mad, dlid, slid, dqp, sqp)
        return
    # Requests go to the subnet manager's client (the administrator), else the first.
    target = [c for c in n.clients if c.issm] or n.clients
    if not target:
        if args.trace:
            log("GSI request to", n.name, "with no client")
        return
    target[0].deliver(dlid, slid, dqp, sqp, mad)


def smp_arrive(port, u, m, pkt):
    n = port.node
    dlid = u[0]
    if m[1] == 0x81:
        hp, hc = m[6], m[7]
        if be16(m, 4) & 0x8000:
            dr_return(n, m)
            return
        if hp < hc:
            if n.kind != 2:
                log("error DR SMP passing through a channel adapter at", port.name())
                return
            m[192 + hp] = port.num
            hp += 1
            m[6] = hp
            out = n.ports.get(m[128 + hp])
            if out is None or out.num == 0:
                log("error DR initial path names port", m[128 + hp], "at", n.name)
                return
            emit(out, ud_packet(PERMISSIVE, PERMISSIVE, 0, 0, 0, bytes(m), 15))
            return
        if hp != hc:
            log("error DR SMP hop pointer", hp, "count", hc, "at", n.name)
            return
        m[192 + hp] = port.num
        m[6] = hp + 1
        if be16(m, 34) != PERMISSIVE:
            log("error DR SMP with a LID-routed end (DrDLID", be16(m, 34), ") at", n.name)
            return
        smp_reply(n, port, bytes(m))
        return
    if n.kind == 2:
        if dlid == n.ports[0].lid:
            smp_reply(n, port, bytes(m), u)
        else:
            switch_forward(n, port, pkt)
        return
    if dlid != port.lid:
        if args.trace:
            log("SMP for LID", dlid, "dropped at", port.name())
        return
    if m[3] & 0x80:
        to_local_client(n, bytes(m), dlid, u[1], 0, 0)
    else:
        smp_reply(n, port, bytes(m), u)


def switch_forward(n, in_port, pkt):
    dlid = be16(pkt, 2)
    if MC_FIRST <= dlid <= MC_LAST:
        mask = n.mft.get(dlid, 0)
        for num, p in n.ports.items():
            if num and num != in_port.num and mask & (1 << num):
                emit(p, pkt)
        return
    out = n.lft[dlid] if dlid < LFT_CAP else 0xFF
    if out == 0:
        u = parse_ud(pkt)
        if pkt[0] >> 4 == 15 and u is not None and len(u[5]) >= 256:
            smp_reply(n, in_port, u[5][:256], u)
        return
    p = n.ports.get(out)
    if p is None:
        if args.trace:
            log("no route to LID", dlid, "at", n.name)
        return
    emit(p, pkt)


# ---- the clients' side -------------------------------------------------------------------

def client_send(c, d):
    if len(d) < 32:
        return
    dlid, slid = be16(d, 0), be16(d, 4)
    dqp, sqp = be32(d, 8) & 0xFFFFFF, be32(d, 12) & 0xFFFFFF
    length = struct.unpack_from(">Q", d, 24)[0]
    mad = bytearray(d[32:32 + min(length, 256)].ljust(256, b"\0"))
    port, n = c.port(), c.node
    if not mad[3] & 0x80:
        pending_tid[(n.name, bytes(mad[8:16]))] = c
    if dqp == 0 and mad[1] == 0x81:
        hp, hc = mad[6], mad[7]
        if be16(mad, 4) & 0x8000:
            log("error returning DR SMP from client", c.index, "(no manager handover here)")
            return
        if hc == 0:
            # The requester's own node.
            r = sma(n, port, bytes(mad))
            if r is not None:
                r = bytearray(r)
                struct.pack_into(">H", r, 4, be16(r, 4) | 0x8000)
                to_local_client(n, bytes(r))
            return
        mad[6] = 1
        out = n.ports.get(mad[128 + 1])
        if out is None:
            log("error DR SMP from", n.name, "names port", mad[129])
            return
        emit(out, ud_packet(PERMISSIVE, PERMISSIVE, 0, 0, 0, bytes(mad), 15))
        return
    src = slid or port.lid
    pkt = ud_packet(dlid, src, dqp, sqp, 0 if dqp == 0 else QKEY_GSI, bytes(mad), 15 if dqp == 0 else 0)
    if dlid == port.lid:
        arrive(port, pkt)
    else:
        emit(port, pkt)


def control(data, sender):
    if len(data) < 16:
        return
    magic, cid, typ, ln = struct.unpack_from("<IIII", data, 0)
    if magic != 0xDEADBEEF:
        return
    body = bytearray(data[16:].ljust(64, b"\0"))
    c = clients.get(cid)
    if typ == 1:
        pid, qp, issm = struct.unpack_from("<III", body, 0)
        name = bytes(body[12:44]).split(b"\0")[0].decode()
        n = nodes.get(name)
        if n is None or n.kind != 1 or n.sma != "fabric":
            log("error client", pid, "asks for node", repr(name))
            return
        # An index is free again once its client has left.
        free = [i for i in range(MAX_CLIENTS) if i not in clients]
        if not free:
            log("error too many clients")
            return
        c = Client(free[0], pid, n, bool(issm))
        clients[c.index] = c
        n.clients.append(c)
        struct.pack_into("<I", body, 0, c.index)
        log("client", c.index, "pid", pid, "on", name)
    elif typ == 2:
        if c:
            c.node.clients.remove(c)
            del clients[cid]
            c.sock.close()
            log("client", cid, "left")
    elif c is None:
        log("error control message", typ, "from unknown client", cid)
        return
    elif typ == 4:
        body[:24] = bytes.fromhex("0000000000000000a1000000000000000100000000000000")
    elif typ == 7:
        body[:64] = node_info(c.node, c.port())
    elif typ == 8:
        body[:64] = port_info(c.node, c.port(), c.port())
    elif typ == 10:
        body[:64] = b"".join(struct.pack(">H", k) for k in c.port().pkeys[:32])
    elif typ == 9:
        c.issm = bool(struct.unpack_from("<I", body, 0)[0])
        log("client", cid, "is SM" if c.issm else "is no SM")
    elif typ == 3:
        p = c.port()
        body[:8] = struct.pack("<HHI", p.lid, 0, p.state)
    else:
        log("control message", typ, "not known; answered with zeros")
        body[:] = bytes(64)
    ctl.sendto(data[:16] + bytes(body), sender)


def raw_receive(conn, data):
    kind = data[:1]
    if kind == b"H":
        name = data[1:].decode()
        node, _, num = name.partition("/")
        p = nodes[node].ports.get(int(num or 1)) if node in nodes else None
        if p is None:
            log("error raw client names no port:", name)
            return
        p.client = conn
        raw_clients[conn] = p
        log("raw client on", name)
        refresh_links()
        tell_raw(p)
    elif kind == b"P":
        p = raw_clients.get(conn)
        if p is None:
            return
        pkt = bytearray(data[1:])
        if len(pkt) < 8:
            return
        if p.node.sma == "fabric" and be16(pkt, 6) == 0:
            struct.pack_into(">H", pkt, 6, p.lid)  # the HCA fills in its own LID
        emit(p, bytes(pkt))


refresh_links()
log("fabric up:", ", ".join(sorted(nodes)))
print("ready", flush=True)
deadline = time.time() + args.timeout
parent = os.getppid()
# The fabric ends with its time-out or with the test that started it.
while time.time() < deadline and os.getppid() == parent:
    socks = [ctl, raw] + [c.sock for c in clients.values()] + list(raw_clients)
    writers = [c for c, q in queues.items() if q]
    ready, writable, _ = select.select(socks, writers, [], 0.5)
    for conn in writable:
        flush(conn)
    for s in ready:
        if s is raw:
            conn, _ = raw.accept()
            raw_clients[conn] = None
            queues[conn] = collections.deque()
            continue
        if s in raw_clients:
            # Take a bounded batch, so that no one cable starves the rest.
            for _ in range(64):
                try:
                    data = s.recv(8192, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                except OSError:
                    data = b""
                if not data:
                    drop_raw(s)
                    break
                raw_receive(s, data)
            continue
        try:
            data, sender = s.recvfrom(8192)
        except OSError:
            continue
        if s is ctl:
            control(data, sender)
        else:
            for c in list(clients.values()):
                if c.sock is s:
                    client_send(c, data)
log("fabric down")
