#!/usr/bin/python3
# A scripted access point for the 802.11 stack's tests, written on scapy and the
# cryptography package: it beacons, answers probes, authentication and association, plays
# the authenticator of the WPA handshakes (checking the station's MICs itself), then
# exchanges a ping under the negotiated cipher. Every frame goes into one pcap (type 105).
# Events are printed one per line for the test to judge.
import argparse, hashlib, hmac, os, select, socket, struct, sys, time, zlib
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.layers.dot11 import Dot11, Dot11Beacon, Dot11ProbeResp, Dot11Auth, Dot11AssoResp, Dot11Elt, Dot11Deauth
from scapy.layers.dot11 import Dot11EltRSN, RSNCipherSuite, AKMSuite
from scapy.modules.krack import crypto as kc
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives import keywrap
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

ap = argparse.ArgumentParser()
ap.add_argument("--fd", type=int, required=True)
ap.add_argument("--ssid", default="tarnnet")
ap.add_argument("--mode", default="ccmp")
ap.add_argument("--passphrase", default="correct horse")
ap.add_argument("--wepkey", default="")
ap.add_argument("--channel", type=int, default=6)
ap.add_argument("--pcap", required=True)
ap.add_argument("--sta-ip", default="10.0.0.2")
ap.add_argument("--timeout", type=float, default=25)
# Message 4s taken as lost: for each the access point, its key not installed, sends
# message 3 again in the clear with the next replay counter.
ap.add_argument("--lose-msg4", type=int, default=0)
# Once keyed, a message 1 as anyone could send it (the access point's address, in the
# clear, a nonce of its own, a counter ahead) comes just before the group rekey.
ap.add_argument("--forge-msg1", action="store_true")
args = ap.parse_args()

sock = socket.socket(fileno=args.fd)
pcap = open(args.pcap, "wb")
pcap.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 105))
def log(b):
    t = time.time()
    pcap.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(b), len(b)) + b)
    pcap.flush()
def event(*a):
    print(*a, flush=True)

def mac(s): return bytes.fromhex(s.replace(":", ""))
def macs(b): return ":".join("%02x" % x for x in b)
BSSIDS = [mac("02:11:22:33:44:01")]
SIGNALS = [-45]
if args.mode == "twoap":
    BSSIDS = [mac("02:11:22:33:44:01"), mac("02:11:22:33:44:02")]
    SIGNALS = [-70, -40]
AP_IP = bytes([10, 0, 0, 1])
STA_IP = bytes(int(x) for x in args.sta_ip.split("."))
wpa = args.mode in ("ccmp", "wrongpass", "replay3", "badmic", "twoap", "deauth", "tkip")
tkip = args.mode == "tkip"
wep = args.mode in ("wep40", "wep104")

def send(frame, bssid_i=0):
    log(frame)
    sock.send(bytes([args.channel, SIGNALS[bssid_i] & 0xff, 10, 0]) + frame)

seqno = [0]
def seq():
    seqno[0] = (seqno[0] + 1) & 0xfff
    return seqno[0] << 4

RSN_IE = bytes(Dot11EltRSN(group_cipher_suite=RSNCipherSuite(cipher=4), pairwise_cipher_suites=[RSNCipherSuite(cipher=4)],
                           akm_suites=[AKMSuite(suite=2)], mfp_capable=0, mfp_required=0, group_management_cipher_suite=None))
WPA_IE = bytes([221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2])
AP_IE = WPA_IE if tkip else RSN_IE

def elements():
    e = bytes(Dot11Elt(ID=0, info=args.ssid.encode())) + bytes(Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24])))
    e += bytes(Dot11Elt(ID=3, info=bytes([args.channel]))) + bytes(Dot11Elt(ID=50, info=bytes([0x30, 0x48, 0x60, 0x6c])))
    if wpa:
        e += AP_IE
    return e
cap = 0x0421 | (0x10 if (wpa or wep) else 0)
def fixed():
    # Timestamp, beacon interval, capability: little-endian as on the air.
    return struct.pack("<QHH", int(time.time() * 1e6), 100, cap)
def beacon(i):
    return bytes(Dot11(type=0, subtype=8, addr1="ff:ff:ff:ff:ff:ff", addr2=macs(BSSIDS[i]), addr3=macs(BSSIDS[i]), SC=seq())) + fixed() + elements()

# ---- keys ---------------------------------------------------------------------------------
pmk = hashlib.pbkdf2_hmac("sha1", args.passphrase.encode(), args.ssid.encode(), 4096, 32)
anonce = os.urandom(32)
gtk = os.urandom(32 if tkip else 16)
replay = [0]
ptk = None
sta = None
bssid = BSSIDS[0]
tx_pn = [0]
rx_pn = [0]
tkip_tsc = [0]
def prf(key, label, data, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hmac.new(key, label + b"\x00" + data + bytes([i]), hashlib.sha1).digest()
        i += 1
    return out[:n]
def derive(snonce):
    return prf(pmk, b"Pairwise key expansion", min(bssid, sta) + max(bssid, sta) + min(anonce, snonce) + max(anonce, snonce), 64)
def mic_of(kck, frame):
    if tkip:
        return hmac.new(kck, frame, hashlib.md5).digest()
    return hmac.new(kck, frame, hashlib.sha1).digest()[:16]

def eapol_key(info, keylen, nonce, data, kck=None, iv=bytes(16), rsc=bytes(8), counter=None):
    if counter is None:
        replay[0] += 1
        counter = replay[0]
    desc = struct.pack(">BHHQ", 0xfe if tkip else 2, info, keylen, counter) + nonce + iv + rsc + bytes(8) + bytes(16) + struct.pack(">H", len(data)) + data
    frame = struct.pack(">BBH", 2, 3, len(desc)) + desc
    if kck:
        m = mic_of(kck, frame)
        frame = frame[:81] + m + frame[97:]
    return frame

def data_header(fc, dest, src):
    return struct.pack("<HH", fc, 0) + dest + bssid + src + struct.pack("<H", seq())

def wep_crypt(iv, data):
    return Cipher(algorithms.ARC4(iv + args.wepkey.encode()), mode=None).encryptor().update(data)

def protect(hdr, body, group=False):
    """Encrypts a FromDS data frame under the pairwise key (or WEP)."""
    fc = struct.unpack("<H", hdr[:2])[0] | 0x4000
    hdr = struct.pack("<H", fc) + hdr[2:]
    if wep:
        iv = os.urandom(3)
        return hdr + iv + b"\x00" + wep_crypt(iv, body + struct.pack("<I", zlib.crc32(body) & 0xffffffff))
    if tkip:
        tkip_tsc[0] += 1
        d = kc.build_MIC_ICV(body, ptk[48:56], macs(hdr[16:22]), macs(hdr[4:10]))
        return hdr + kc.build_TKIP_payload(d, tkip_tsc[0], macs(bssid), ptk[32:48])
    tx_pn[0] += 1
    pn = tx_pn[0]
    ccmp_hdr = bytes([pn & 0xff, (pn >> 8) & 0xff, 0, 0x20]) + bytes((pn >> (8 * i)) & 0xff for i in range(2, 6))
    nonce = b"\x00" + hdr[10:16] + pn.to_bytes(6, "big")
    aad = struct.pack("<H", fc & 0xc78f) + hdr[4:22] + struct.pack("<H", struct.unpack("<H", hdr[22:24])[0] & 0xf)
    return hdr + ccmp_hdr + AESCCM(ptk[32:48], tag_length=8).encrypt(nonce, body, aad)

def unprotect(frame):
    hdr = frame[:24]
    fc = struct.unpack("<H", hdr[:2])[0]
    if wep:
        plain = wep_crypt(frame[24:27], frame[28:])
        body, icv = plain[:-4], plain[-4:]
        if struct.pack("<I", zlib.crc32(body) & 0xffffffff) != icv:
            event("WEP_ICV_BAD")
            return None
        return body
    if tkip:
        h = frame[24:32]
        tsc = [h[2], h[0], h[4], h[5], h[6], h[7]]
        key = kc.gen_TKIP_RC4_key(tsc, list(hdr[10:16]), list(ptk[32:48]))
        plain = kc.ARC4_decrypt(bytes(key), frame[32:])
        body, m, icv = plain[:-12], plain[-12:-4], plain[-4:]
        if struct.pack("<I", zlib.crc32(body + m) & 0xffffffff) != icv:
            event("TKIP_ICV_BAD")
            return None
        if kc.michael(ptk[56:64], hdr[16:22] + hdr[10:16] + bytes(4) + body) != m:
            event("MICHAEL_BAD")
            return None
        return body
    h = frame[24:32]
    pn = h[0] | h[1] << 8 | int.from_bytes(h[4:8][::-1], "big") << 16
    if pn <= rx_pn[0]:
        event("PN_REUSE", pn)
    rx_pn[0] = max(rx_pn[0], pn)
    nonce = b"\x00" + hdr[10:16] + pn.to_bytes(6, "big")
    aad = struct.pack("<H", fc & 0xc78f) + hdr[4:22] + struct.pack("<H", struct.unpack("<H", hdr[22:24])[0] & 0xf)
    try:
        return AESCCM(ptk[32:48], tag_length=8).decrypt(nonce, frame[32:], aad)
    except Exception:
        event("CCMP_MIC_BAD")
        return None

SNAP = bytes([0xaa, 0xaa, 3, 0, 0, 0])
installed = [False]
def send_data(ethertype, payload, dest=None):
    hdr = data_header(0x0208, dest or sta, bssid)
    body = SNAP + struct.pack(">H", ethertype) + payload
    send(protect(hdr, body) if (installed[0] or wep) else hdr + body)

def gtk_kde():
    kde = bytes([221, 6 + len(gtk), 0x00, 0x0f, 0xac, 1, 1, 0]) + gtk
    return kde
def pad8(d):
    if len(d) % 8 or len(d) < 16:
        d += b"\xdd" + bytes((8 - (len(d) + 1) % 8) % 8)
    while len(d) < 16:
        d += bytes(8)
    return d

def send_msg1():
    info = (1 if tkip else 2) | 0x0008 | 0x0080
    send_data(0x888e, eapol_key(info, 32 if tkip else 16, anonce, b""))
def send_forged_msg1():
    state["forged"] = replay[0] + 5
    info = (1 if tkip else 2) | 0x0008 | 0x0080
    key = eapol_key(info, 32 if tkip else 16, os.urandom(32), b"", counter=state["forged"])
    send(data_header(0x0208, sta, bssid) + SNAP + struct.pack(">H", 0x888e) + key)
    event("FORGED_MSG1")
def send_msg3():
    kck, kek = ptk[0:16], ptk[16:32]
    if tkip:
        info = 1 | 0x0008 | 0x0040 | 0x0080 | 0x0100
        send_data(0x888e, eapol_key(info, 32, anonce, AP_IE, kck))
    else:
        info = 2 | 0x0008 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x1000
        send_data(0x888e, eapol_key(info, 16, anonce, keywrap.aes_key_wrap(kek, pad8(AP_IE + gtk_kde())), kck))
def send_group():
    kck, kek = ptk[0:16], ptk[16:32]
    if tkip:
        iv = os.urandom(16)
        enc = Cipher(algorithms.ARC4(iv + kek), mode=None).encryptor().update(bytes(256) + gtk)[256:]
        send_data(0x888e, eapol_key(1 | 0x0010 | 0x0080 | 0x0100 | 0x0200, 32, bytes(32), enc, kck, iv=iv))
    else:
        send_data(0x888e, eapol_key(2 | 0x0080 | 0x0100 | 0x0200 | 0x1000, 0, bytes(32), keywrap.aes_key_wrap(kek, pad8(gtk_kde())), kck))

def check_mic(frame):
    got = frame[81:97]
    return hmac.compare_digest(got, mic_of(ptk[0:16], frame[:81] + bytes(16) + frame[97:]))

def icmp_echo(ident, seqn):
    payload = b"tarn-ping"
    icmp = struct.pack(">BBHHH", 8, 0, 0, ident, seqn) + payload
    csum = ip_checksum(icmp)
    icmp = icmp[:2] + struct.pack(">H", csum) + icmp[4:]
    iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0, AP_IP, STA_IP)
    iph = iph[:10] + struct.pack(">H", ip_checksum(iph)) + iph[12:]
    return iph + icmp
def ip_checksum(b):
    if len(b) % 2:
        b += b"\x00"
    s = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff

state = {"forged": None, "assoc": 0, "msg4": 0, "lost4": 0, "pinged": False, "pong": False, "group_done": False, "done_at": None, "deauthed": False}
last_frames = []
def on_link_up():
    """After the handshake (or association for open and WEP): rekey, then ping."""
    if wpa and not state["group_done"]:
        if args.forge_msg1 and state["forged"] is None:
            send_forged_msg1()
        send_group()
        return
    if not state["pinged"]:
        state["pinged"] = True
        send_data(0x0800, icmp_echo(0x7461, 1))

def handle(frame):
    global ptk, sta, bssid
    if len(frame) < 24:
        return
    fc = struct.unpack("<H", frame[:2])[0]
    ftype, subtype = (fc >> 2) & 3, (fc >> 4) & 15
    a1, a2 = frame[4:10], frame[10:16]
    if ftype == 0:
        if subtype == 4:
            for i, b in enumerate(BSSIDS):
                send(bytes(Dot11(type=0, subtype=5, addr1=macs(a2), addr2=macs(b), addr3=macs(b), SC=seq())) + fixed() + elements(), i)
        elif subtype == 11 and a1 in BSSIDS:
            bssid, sta = a1, a2
            event("AUTH", macs(a1))
            send(bytes(Dot11(type=0, subtype=11, addr1=macs(sta), addr2=macs(bssid), addr3=macs(bssid), SC=seq())
                       / Dot11Auth(algo=0, seqnum=2, status=0)), BSSIDS.index(bssid))
        elif subtype == 0 and a1 == bssid:
            state["assoc"] += 1
            event("ASSOC", state["assoc"])
            installed[0] = False
            replay[0] = replay[0]
            send(bytes(Dot11(type=0, subtype=1, addr1=macs(sta), addr2=macs(bssid), addr3=macs(bssid), SC=seq())
                       ) + struct.pack("<HHH", cap, 0, 0xc001) + bytes(Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24]))),
                 BSSIDS.index(bssid))
            if wpa:
                send_msg1()
            else:
                on_link_up()
        elif subtype in (10, 12):
            event("STA_LEFT", subtype)
        return
    if ftype != 2 or a1 != bssid:
        return
    body = frame[24:]
    if fc & 0x4000:
        body = unprotect(frame)
        if body is None:
            return
    elif installed[0] or wep:
        event("PLAINTEXT_AFTER_INSTALL")
        return
    if body[:6] != SNAP:
        return
    ethertype = struct.unpack(">H", body[6:8])[0]
    payload = body[8:]
    if ethertype == 0x888e:
        eapol = payload[:4 + struct.unpack(">H", payload[2:4])[0]]
        info = struct.unpack(">H", eapol[5:7])[0]
        nonce = eapol[17:49]
        if struct.unpack(">Q", eapol[9:17])[0] == state["forged"]:
            # The answer to the forgery: it is not this access point's handshake.
            event("FORGED_MSG1_ANSWERED")
        elif info & 0x0008 and not (info & 0x0200) and nonce != bytes(32):
            ptk = derive(nonce)
            if not check_mic(eapol):
                event("MSG2_MIC_BAD")
                return
            event("MSG2_OK")
            send_msg3()
        elif info & 0x0008:
            if not check_mic(eapol):
                event("MSG4_MIC_BAD")
                return
            # Message 4 echoes the counter of the message 3 it answers.
            if struct.unpack(">Q", eapol[9:17])[0] != replay[0]:
                event("MSG4_REPLAY_BAD")
                return
            if state["lost4"] < args.lose_msg4:
                state["lost4"] += 1
                event("MSG4_LOST", state["lost4"], "protected" if fc & 0x4000 else "plain")
                send_msg3()
                return
            state["msg4"] += 1
            event("MSG4_OK", state["msg4"], "protected" if fc & 0x4000 else "plain")
            installed[0] = True
            if args.mode == "replay3" and state["msg4"] == 1:
                send_msg3()
                return
            on_link_up()
        else:
            if not check_mic(eapol):
                event("GROUP2_MIC_BAD")
                return
            event("GROUP2_OK")
            state["group_done"] = True
            on_link_up()
    elif ethertype == 0x0806 and len(payload) >= 28 and payload[7] == 1:
        # An ARP request for our address: answer it.
        if payload[24:28] == AP_IP:
            reply = payload[:6] + b"\x00\x02" + bssid + AP_IP + payload[8:14] + payload[14:18]
            send_data(0x0806, reply)
    elif ethertype == 0x0800 and len(payload) >= 28 and payload[9] == 1 and payload[20] == 8 and payload[16:20] == AP_IP:
        # The station's own ping: answered under the cipher, then the run may end.
        ihl = (payload[0] & 15) * 4
        icmp = b"\x00\x00\x00\x00" + payload[ihl + 4:struct.unpack(">H", payload[2:4])[0]]
        icmp = icmp[:2] + struct.pack(">H", ip_checksum(icmp)) + icmp[4:]
        iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 2, 0, 64, 1, 0, AP_IP, payload[12:16])
        iph = iph[:10] + struct.pack(">H", ip_checksum(iph)) + iph[12:]
        send_data(0x0800, iph + icmp)
        event("STA_PING", ".".join(str(x) for x in payload[12:16]))
        # Not while a deauthentication waits for the station to come back.
        if state["done_at"] is not None:
            state["done_at"] = time.time() + 0.3
    elif ethertype == 0x0800 and len(payload) >= 28 and payload[9] == 1 and payload[20] == 0:
        event("PONG", ".".join(str(x) for x in payload[12:16]))
        state["pong"] = True
        # Time for the station's own ping before the run ends.
        state["done_at"] = time.time() + 2.0
        if args.mode == "badmic":
            replayed = last_frames[-1]
            forged = protect(data_header(0x0208, sta, bssid), SNAP + b"\x08\x00" + icmp_echo(0x7461, 2))
            send(forged[:-1] + bytes([forged[-1] ^ 1]))
            send(replayed)
            event("SENT_BAD_FRAMES")
        if args.mode == "deauth" and not state["deauthed"]:
            state["deauthed"] = True
            state["pinged"] = False
            state["group_done"] = False
            state["done_at"] = None
            send(bytes(Dot11(type=0, subtype=12, addr1=macs(sta), addr2=macs(bssid), addr3=macs(bssid), SC=seq()) / Dot11Deauth(reason=7)))
            event("DEAUTH_SENT")

# Remember protected frames we sent, so one can be replayed.
_send = send
def send(frame, bssid_i=0):
    if len(frame) > 24 and frame[1] & 0x40:
        last_frames.append(frame)
    _send(frame, bssid_i)

# The station starts scanning only on this word, so its gather time holds our beacons.
event("READY")
end = time.time() + args.timeout
next_beacon = 0
while time.time() < end:
    now = time.time()
    if now >= next_beacon:
        for i in range(len(BSSIDS)):
            send(beacon(i), i)
        # With two networks, several pairs of beacons fall into each dwell of the station's
        # scan, so a pause of this process between the two sends cannot hide one network.
        next_beacon = now + (0.02 if len(BSSIDS) > 1 else 0.1)
    if state["done_at"] and now >= state["done_at"]:
        break
    r, _, _ = select.select([sock], [], [], 0.01)
    if not r:
        continue
    try:
        d = sock.recv(4096)
    except OSError:
        break
    if not d:
        break
    frame = d[4:]
    log(frame)
    if d[0] == args.channel:
        handle(frame)
event("END")
pcap.close()
