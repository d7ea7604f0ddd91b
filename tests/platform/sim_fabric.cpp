// The simulated HCA: every port sits on one fabric; sends are delivered at post time and
// their completions, like the receiver's, wait for the next poll.
#include "tests/platform/sim_fabric.h"
#include <cstring>
#include "core/timer.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"
#include "tests/platform/dma_check.h"

namespace tarn::sim {

// Models InfiniBand ports in memory. Posting a send builds the packet, records it and offers it to
// the observer; if that does not take it, the payload is copied into a receive buffer of the
// target queue pair. Completions queue in the port's `pending` until sim_poll_cq hands them over.
// Packets from a peer outside enter through deliver, where those of a reliable connection pass PSN
// and access checks and are answered through the observer. Ports, packet log and capture file live
// in one static fabric, so they persist between tests until remove_all.
fabric& the_fabric() {
	static fabric f;
	return f;
}

port* port_of(ib_device* ibdev) { return *ib_get_drvdata<port*>(ibdev); }

struct sim_qp {
	// Kept apart from the slot numbers' own order, because a freed slot can be reused while older
	// receives still wait.
	std::deque<unsigned long> posted; // receive slots in posting order
	// A reliable connection to a peer outside the fabric.
	uint32_t msn = 0;      // messages completed as the responder
	// Both write fields are set by the first packet of a write and moved on by each later one,
	// since those packets carry no address.
	uint64_t write_va = 0; // where the RDMA write in progress goes on
	uint32_t write_left = 0;
	bytes message;                                          // a SEND of several packets, so far
	std::deque<std::pair<uint32_t, unsigned long>> unacked; // PSN and slot of each SEND
};
// One counter for every port, so queue pair numbers are unique across the whole fabric and not
// reused.
static unsigned long next_qpn = 0x100;

void record(const bytes& pkt) {
	fabric& f = the_fabric();
	f.packets.push_back(pkt);
	if (!f.capture)
		return;
	unsigned long t = currticks();
	// On the link a packet ends with the 2-byte VCRC after the ICRC; dissectors expect it.
	const uint8_t vcrc[2] = {0, 0};
	// Both length fields of the pcap record count the VCRC, so they must agree with the three
	// writes below: header, packet, two bytes.
	uint32_t len = uint32_t(pkt.size() + sizeof(vcrc));
	uint32_t rec[4] = {uint32_t(t / TICKS_PER_SEC), uint32_t((t % TICKS_PER_SEC) * 1000000 / TICKS_PER_SEC), len,
			   len};
	std::fwrite(rec, sizeof(rec), 1, f.capture);
	std::fwrite(pkt.data(), pkt.size(), 1, f.capture);
	std::fwrite(vcrc, sizeof(vcrc), 1, f.capture);
	// Flushed for each packet, so the file is readable up to the last one even if the test aborts.
	std::fflush(f.capture);
}

bool start_capture(const char* path) {
	// Closes a capture already running, so a second start does not leak its file.
	stop_capture();
	fabric& f = the_fabric();
	f.capture = std::fopen(path, "wb");
	if (!f.capture)
		return false;
	// The pcap file header, in host byte order; readers tell the order from the magic number. The
	// second word packs version 2.4 for a little-endian host.
	uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 147};
	std::fwrite(hdr, sizeof(hdr), 1, f.capture);
	return true;
}

void stop_capture() {
	fabric& f = the_fabric();
	if (f.capture)
		std::fclose(f.capture);
	f.capture = nullptr;
}

static int next_free_slot(ib_work_queue* wq) {
	for (unsigned i = 0; i < wq->num_wqes; i++) {
		// The search starts at next_idx and wraps. next_idx may equal num_wqes after the last slot
		// was used, and the modulo brings it back to 0. A null entry in iobufs marks a free slot.
		unsigned idx = (wq->next_idx + i) % wq->num_wqes;
		if (!wq->iobufs[idx])
			return int(idx);
	}
	return -1;
}

bytes ud_packet(uint16_t dlid, uint16_t slid, uint32_t dqpn, uint32_t sqpn, uint32_t qkey, const uint8_t* payload,
		size_t len) {
	// Bytes needed to reach a multiple of four: a length of 5 gives 3, a length of 8 gives 0.
	size_t pad = (0 - len) & 3;
	bytes p(IB_LRH_LEN + IB_BTH_LEN + IB_DETH_LEN, 0);
	// Packets to queue pair 0 are subnet management and travel on virtual lane 15, the upper four
	// bits here.
	p[0] = dqpn == 0 ? 0xf0 : 0;
	p[1] = IB_LNH_BTH;
	put_be16(&p[2], dlid);
	// The length counts 4-byte words from the first header through the ICRC. For a payload of 5:
	// 28 header bytes + 5 + 3 + 4 = 40, so 10 words.
	put_be16(&p[4], uint16_t((p.size() + len + pad + IB_ICRC_LEN) / 4));
	put_be16(&p[6], slid);
	p[8] = IB_OPCODE_UD_SEND;
	p[9] = uint8_t(pad << 4);
	put_be16(&p[10], 0xffff);
	put_be32(&p[12], dqpn & 0xffffff);
	put_be32(&p[20], qkey);
	put_be32(&p[24], sqpn & 0xffffff);
	p.insert(p.end(), payload, payload + len);
	// The ICRC is left zero; only its room is kept, so that lengths come out right.
	p.insert(p.end(), pad + IB_ICRC_LEN, 0);
	return p;
}

// ---- receive --------------------------------------------------------------------------

static void receive_on(port* to, ib_queue_pair* qp, const uint8_t* payload, size_t len, const ib_address_vector& dest,
		       const ib_address_vector& source) {
	auto* sq = static_cast<sim_qp*>(qp->drv_priv);
	// A message without a posted receive is counted and lost. `dropped` is the only sign of it,
	// and rc_request_packet relies on that to refuse the SEND.
	if (sq->posted.empty()) {
		to->dropped++;
		return;
	}
	unsigned long idx = sq->posted.front();
	sq->posted.pop_front();
	io_buffer* iob = qp->recv.iobufs[idx];
	if (len > iob_tailroom(iob)) {
		to->dropped++;
		// The slot goes back to the front, so the buffer stays first in line and only this message
		// is lost.
		sq->posted.push_front(idx);
		return;
	}
	std::memcpy(iob_put(iob, len), payload, len);
	to->pending.push_back({qp->qpn, 0, idx, dest, source, 0});
}

static void deliver_rc(port* to, const bytes& packet);

void deliver(port* to, const bytes& packet) {
	// The transport header starts after the local header, or after the global one too when the
	// packet carries it.
	size_t bth = packet.size() > 1 && (packet[1] & 3) == IB_LNH_GRH ? IB_LRH_LEN + IB_GRH_LEN : IB_LRH_LEN;
	// Opcodes below 0x20 belong to reliable connections, which need sequence checks and answers
	// rather than the datagram path.
	if (packet.size() >= bth + IB_BTH_LEN && packet[bth] < 0x20) {
		deliver_rc(to, packet);
		return;
	}
	io_buffer* iob = alloc_iob(packet.size());
	if (!packet.empty())
		std::memcpy(iob_put(iob, packet.size()), packet.data(), packet.size());
	ib_queue_pair* qp;
	size_t len;
	ib_address_vector dest, source;
	// qp, len and the vectors are filled in here, so the condition below tests rc before it looks
	// at any of them.
	int rc = ib_pull_headers(to->ibdev, iob, &qp, &len, &dest, &source);
	// A UD queue pair takes only datagrams carrying its Q_Key; the SMI takes any.
	if (rc != 0 || (qp->type != IB_QPT_SMI && source.qkey != qp->qkey) || qp->type == IB_QPT_RC)
		to->dropped++;
	else
		receive_on(to, qp, static_cast<uint8_t*>(iob->data), len, dest, source);
	free_iob(iob);
}

// ---- send -----------------------------------------------------------------------------

static void send_ud(port* from, ib_queue_pair* qp, const ib_address_vector* av, io_buffer* payload) {
	size_t len = iob_len(payload);
	// The 8 spare bytes cover at most 3 of padding and the 4 of the ICRC. The reserved front is
	// what ib_push_headers fills.
	io_buffer* pkt = alloc_iob(IB_MAX_HEADER_SIZE + len + 8);
	iob_reserve(pkt, IB_MAX_HEADER_SIZE);
	std::memcpy(iob_put(pkt, len), payload->data, len);
	std::memset(iob_put(pkt, ((0 - len) & 3) + IB_ICRC_LEN), 0, ((0 - len) & 3) + IB_ICRC_LEN);
	ib_push_headers(from->ibdev, pkt, qp, len, av);
	bytes wire(static_cast<uint8_t*>(pkt->data), static_cast<uint8_t*>(pkt->tail));
	free_iob(pkt);
	record(wire);
	fabric& f = the_fabric();
	// An observer that returns true has taken the packet, and no port of the fabric sees it.
	if (f.observer && f.observer(from, wire))
		return;
	bool mcast = av->lid >= IB_LID_MULTICAST_START && av->lid <= IB_LID_MULTICAST_END;
	// Loops over a copy, so a change to the port list during delivery cannot invalidate the
	// iteration.
	for (port* to : std::vector<port*>(f.ports)) {
		// A unicast packet to the sender's own LID comes back to it, while a multicast one skips
		// the sender below. Closed ports hear nothing.
		if (to->ibdev->open_count == 0 || (!mcast && to->lid != av->lid))
			continue;
		if (mcast && to == from)
			continue;
		deliver(to, wire);
	}
}

// True when the packet left for a peer outside the fabric.
static bool send_rc(port* from, ib_queue_pair* qp, io_buffer* payload) {
	size_t len = iob_len(payload);
	size_t pad = (0 - len) & 3;
	bytes wire(IB_LRH_LEN + IB_BTH_LEN, 0);
	wire[1] = IB_LNH_BTH;
	put_be16(&wire[2], uint16_t(qp->av.lid));
	put_be16(&wire[4], uint16_t((wire.size() + len + pad + IB_ICRC_LEN) / 4));
	put_be16(&wire[6], from->lid);
	wire[8] = 0x04; // RC SEND only
	wire[9] = uint8_t(pad << 4);
	put_be16(&wire[10], from->ibdev->pkey);
	put_be32(&wire[12], uint32_t(qp->av.qpn));
	// Advances the send PSN; sim_post_send must therefore read it before calling here. Only 24
	// bits go on the wire, with the top bit of the word as the request flag.
	put_be32(&wire[16], (qp->send.psn++ & 0xffffff) | 0x80000000u); // acknowledge requested
	wire.insert(wire.end(), static_cast<uint8_t*>(payload->data), static_cast<uint8_t*>(payload->tail));
	wire.insert(wire.end(), pad + IB_ICRC_LEN, 0);
	record(wire);
	fabric& f = the_fabric();
	// With true, the completion waits for the outside peer's acknowledgement. With false,
	// sim_post_send queues it at once.
	if (f.observer && f.observer(from, wire))
		return true;
	for (port* to : f.ports) {
		if (to->lid != qp->av.lid || to->ibdev->open_count == 0)
			continue;
		ib_queue_pair* peer = ib_find_qp_qpn(to->ibdev, qp->av.qpn);
		if (!peer || peer->type != IB_QPT_RC) {
			to->dropped++;
			return false;
		}
		ib_address_vector none{};
		// Within the fabric the payload goes straight to the peer's receive queue, without the PSN
		// checks and acknowledgements of deliver_rc.
		receive_on(to, peer, static_cast<uint8_t*>(payload->data), len, none, none);
	}
	return false;
}

// An RC packet header of one RDMA segment; `reth` and `aeth` add those headers.
static bytes rc_header(uint16_t dlid, uint16_t slid, uint8_t opcode, uint32_t dqpn, uint32_t psn, uint16_t pkey) {
	// The packet length and pad count stay zero here, because they depend on the payload;
	// record_rc fills them in.
	bytes wire(IB_LRH_LEN + IB_BTH_LEN, 0);
	wire[1] = IB_LNH_BTH;
	put_be16(&wire[2], dlid);
	put_be16(&wire[6], slid);
	wire[8] = opcode;
	put_be16(&wire[10], pkey);
	put_be32(&wire[12], dqpn);
	put_be32(&wire[16], psn & 0xffffff);
	return wire;
}

static void record_rc(bytes wire, const uint8_t* payload, size_t len) {
	size_t pad = (0 - len) & 3;
	wire[9] = uint8_t(pad << 4);
	wire.insert(wire.end(), payload, payload + len);
	wire.insert(wire.end(), pad + IB_ICRC_LEN, 0);
	// Set last, when headers, payload, padding and ICRC are all in place.
	put_be16(&wire[4], uint16_t(wire.size() / 4));
	record(wire);
}

// Segments of at most one 2048-byte MTU: RDMA WRITE First/Middle/Last/Only carry the
// RETH in the first; a READ request is answered by READ RESPONSE First/Middle/Last/Only.
static void record_rdma(port* from, port* to, ib_queue_pair* qp, bool write, uint64_t va, uint32_t rkey,
			const uint8_t* data, size_t len) {
	constexpr size_t MTU = 2048;
	uint8_t reth[16];
	// The RDMA header: 8 bytes of address, 4 of key and 4 of the length of the whole transfer, not
	// of one segment.
	put_be64(reth, va);
	put_be32(reth + 8, rkey);
	put_be32(reth + 12, uint32_t(len));
	// 5000 bytes make three segments of 2048, 2048 and 904. A transfer of no bytes still takes one
	// packet.
	size_t segments = len ? (len + MTU - 1) / MTU : 1;
	uint16_t pkey = from->ibdev->pkey;
	if (!write) {
		// The request does not advance the PSN: the first response carries the same number, and
		// the loop then advances it once per response.
		bytes req = rc_header(to->lid, from->lid, 0x0c, uint32_t(qp->av.qpn), qp->send.psn, pkey);
		req.insert(req.end(), reth, reth + sizeof(reth));
		record_rc(req, nullptr, 0);
	}
	for (size_t i = 0; i < segments; i++) {
		size_t at = i * MTU, n = len - at < MTU ? len - at : MTU;
		bool first = i == 0, last = i + 1 == segments;
		bytes wire;
		if (write) {
			uint8_t op = first && last ? 0x0a : first ? 0x06 : last ? 0x08 : 0x07;
			wire = rc_header(to->lid, from->lid, op, uint32_t(qp->av.qpn), qp->send.psn++, pkey);
			if (first)
				wire.insert(wire.end(), reth, reth + sizeof(reth));
		} else {
			uint8_t op = first && last ? 0x10 : first ? 0x0d : last ? 0x0f : 0x0e;
			// Responses travel the other way, so the LIDs are swapped and the destination is the
			// requester's own queue pair.
			wire = rc_header(from->lid, to->lid, op, uint32_t(qp->qpn), qp->send.psn++, to->ibdev->pkey);
			if (first || last) {
				const uint8_t aeth[4] = {0x1f, 0, 0, 0}; // ACK, no credit limit
				wire.insert(wire.end(), aeth, aeth + sizeof(aeth));
			}
		}
		record_rc(wire, data + at, n);
	}
}

bool rdma(port* from, ib_queue_pair* qp, bool write, uint64_t va, uint32_t rkey, void* data, size_t len) {
	for (port* to : the_fabric().ports) {
		if (to->lid != qp->av.lid || to->ibdev->open_count == 0)
			continue;
		ib_queue_pair* peer = ib_find_qp_qpn(to->ibdev, qp->av.qpn);
		// The target checks what a real one would: a connected queue pair, its own key and a
		// length of at most 2^31 bytes.
		if (!peer || peer->type != IB_QPT_RC || rkey != to->ibdev->rdma_key || len > 0x80000000u)
			return false;
		// The range must lie in memory mapped for DMA before anything is copied; a stray address
		// is reported as a device fault instead of being touched.
		if (len && !test::dma_mapped(va, len)) {
			test::device_fault("RDMA %s of %zu bytes at %#llx outside the stack's memory",
					   write ? "write" : "read", len, (unsigned long long)va);
			return false;
		}
		if (len) {
			void* mem = test::dma_at(va, len);
			if (write)
				std::memcpy(mem, data, len);
			else
				std::memcpy(data, mem, len);
		}
		// The data has already moved in one copy; the segments are built only to show the transfer
		// in the capture.
		if (the_fabric().capture)
			record_rdma(from, to, qp, write, va, rkey, static_cast<uint8_t*>(data), len);
		return true;
	}
	return false;
}

// ---- a reliable connection to a peer outside the fabric ---------------------------------

namespace {

constexpr uint8_t RC_SEND_FIRST = 0x00, RC_SEND_MIDDLE = 0x01, RC_SEND_LAST = 0x02, RC_SEND_ONLY = 0x04,
		  RC_WRITE_FIRST = 0x06, RC_WRITE_MIDDLE = 0x07, RC_WRITE_LAST = 0x08, RC_WRITE_ONLY = 0x0a,
		  RC_READ_REQUEST = 0x0c, RC_READ_FIRST = 0x0d, RC_READ_MIDDLE = 0x0e, RC_READ_LAST = 0x0f,
		  RC_READ_ONLY = 0x10, RC_ACK = 0x11;
// AETH syndromes: ACK (no credit limit), NAK PSN sequence error, invalid request, remote
// access error.
constexpr uint8_t AETH_ACK = 0x1f, NAK_SEQUENCE = 0x60, NAK_INVALID = 0x61, NAK_ACCESS = 0x62;
constexpr size_t RC_MTU = 2048, RETH_LEN = 16, AETH_LEN = 4;

// The reply fields of a request: who asked, on which connection.
struct rc_request {
	port* to;
	ib_queue_pair* qp;
	uint16_t slid;
	uint32_t psn;
};

// Compares modulo 2^24: a is before b when the 24-bit difference has its top bit set. With a =
// 0xffffff and b = 0 the difference is 0xffffff, so a counts as earlier across the wrap.
bool psn_before(uint32_t a, uint32_t b) { return ((a - b) & 0xffffff) & 0x800000; }

void rc_emit(const rc_request& r, uint8_t opcode, uint32_t psn, const uint8_t* aeth, const uint8_t* data, size_t len) {
	size_t pad = (0 - len) & 3;
	bytes wire(IB_LRH_LEN + IB_BTH_LEN, 0);
	wire[1] = IB_LNH_BTH;
	put_be16(&wire[2], r.slid);
	put_be16(&wire[6], r.to->ibdev->lid);
	wire[8] = opcode;
	wire[9] = uint8_t(pad << 4);
	put_be16(&wire[10], r.to->ibdev->pkey);
	put_be32(&wire[12], uint32_t(r.qp->av.qpn) & 0xffffff);
	put_be32(&wire[16], psn & 0xffffff);
	if (aeth)
		wire.insert(wire.end(), aeth, aeth + AETH_LEN);
	wire.insert(wire.end(), data, data + len);
	wire.insert(wire.end(), pad + IB_ICRC_LEN, 0);
	put_be16(&wire[4], uint16_t(wire.size() / 4));
	record(wire);
	fabric& f = the_fabric();
	// The result is ignored, because a reply is meant for the outside peer and has no other place
	// to go.
	if (f.observer)
		f.observer(r.to, wire);
}

void rc_ack(const rc_request& r, uint8_t syndrome, uint32_t psn) {
	uint8_t aeth[AETH_LEN];
	// The syndrome fills the top byte and the 24-bit count of completed messages the rest.
	put_be32(aeth, uint32_t(syndrome) << 24 | (static_cast<sim_qp*>(r.qp->drv_priv)->msn & 0xffffff));
	rc_emit(r, RC_ACK, psn, aeth, nullptr, 0);
}

// The peer's acknowledgement of this port's SENDs: each one up to its PSN completes.
void rc_acknowledged(port* to, ib_queue_pair* qp, uint32_t psn, uint8_t syndrome) {
	auto* sq = static_cast<sim_qp*>(qp->drv_priv);
	// The upper three bits of the syndrome tell the kind: 0x60 to 0x7f are NAKs, while 0x1f is an
	// ACK.
	bool nak = (syndrome >> 5) == 3;
	// Acknowledgements are cumulative. With PSNs 5, 6 and 7 waiting, an ACK for 6 completes 5 and
	// 6; a NAK for 6 completes 5, fails 6 with EINVAL_IB and leaves 7 waiting.
	while (!sq->unacked.empty() && !psn_before(psn, sq->unacked.front().first)) {
		bool failed = nak && sq->unacked.front().first == psn;
		to->pending.push_back({qp->qpn, 1, sq->unacked.front().second, {}, {}, failed ? EINVAL_IB : 0});
		sq->unacked.pop_front();
		if (failed) {
			to->rc_naks++;
			break;
		}
	}
}

// RDMA of the peer checked as this HCA checks it: its key, and memory the stack handed out.
bool rc_access_ok(port* to, uint32_t rkey, uint64_t va, size_t len) {
	// A transfer of no bytes needs the right key but no mapped address.
	if (rkey == to->ibdev->rdma_key && len <= 0x80000000u && (!len || test::dma_mapped(va, len)))
		return true;
	to->rdma_refused++;
	return false;
}

// One request packet of the peer, in sequence: whether it was taken.
uint8_t rc_request_packet(const rc_request& r, uint8_t opcode, const uint8_t* in, size_t len) {
	auto* sq = static_cast<sim_qp*>(r.qp->drv_priv);
	const uint8_t* data = in;
	// Returns 0 when the packet was taken, or the NAK syndrome deliver_rc should answer with. The
	// caller has already matched the PSN, so packets arrive here in order.
	switch (opcode) {
	case RC_SEND_FIRST:
	case RC_SEND_MIDDLE:
		sq->message.insert(sq->message.end(), data, data + len);
		return 0;
	case RC_SEND_LAST:
	case RC_SEND_ONLY: {
		if (opcode == RC_SEND_ONLY)
			sq->message.clear();
		sq->message.insert(sq->message.end(), data, data + len);
		ib_address_vector none{};
		// receive_on returns nothing, so a change in this counter is how a failed delivery shows.
		size_t dropped = r.to->dropped;
		receive_on(r.to, r.qp, sq->message.data(), sq->message.size(), none, none);
		sq->message.clear();
		if (r.to->dropped != dropped)
			return NAK_INVALID; // no receive buffer, or one too small
		// Counts whole messages only, so the earlier packets of a SEND leave it alone.
		sq->msn++;
		return 0;
	}
	case RC_WRITE_FIRST:
	case RC_WRITE_ONLY: {
		if (len < RETH_LEN)
			return NAK_INVALID;
		uint64_t va = get_be64(in);
		uint32_t rkey = get_be32(in + 8), dmalen = get_be32(in + 12);
		data += RETH_LEN;
		len -= RETH_LEN;
		// The whole announced range is checked once here, which is why later packets are only held
		// against write_left.
		if (!rc_access_ok(r.to, rkey, va, dmalen))
			return NAK_ACCESS;
		// A first packet must be a full MTU and an only packet must carry exactly the announced
		// length.
		if (len > dmalen || (opcode == RC_WRITE_ONLY && len != dmalen) ||
		    (opcode == RC_WRITE_FIRST && len != RC_MTU))
			return NAK_INVALID;
		sq->write_va = va;
		sq->write_left = dmalen;
		break;
	}
	case RC_WRITE_MIDDLE:
	case RC_WRITE_LAST:
		// A middle packet is a full MTU, and the last must bring exactly the rest. A write of 5000
		// bytes leaves 2952 after the first, 904 after the middle, and so needs a last packet of
		// 904.
		if (len > sq->write_left || (opcode == RC_WRITE_MIDDLE && len != RC_MTU) ||
		    (opcode == RC_WRITE_LAST && len != sq->write_left))
			return NAK_INVALID;
		break;
	default:
		return NAK_INVALID;
	}
	// write_va and write_left move together, so the copy stays inside the range accepted with the
	// first packet.
	if (len)
		std::memcpy(test::dma_at(sq->write_va, len), data, len);
	sq->write_va += len;
	sq->write_left -= uint32_t(len);
	if (opcode == RC_WRITE_LAST || opcode == RC_WRITE_ONLY)
		sq->msn++;
	return 0;
}

// An RDMA read of the stack's memory: answered by read responses of one MTU each.
uint32_t rc_read(const rc_request& r, const uint8_t* reth, size_t len, uint8_t* syndrome) {
	*syndrome = NAK_INVALID;
	// Returning 0 means refused, with the reason in *syndrome. Otherwise the result is the number
	// of responses sent, each of which uses up one PSN.
	if (len < RETH_LEN)
		return 0;
	uint64_t va = get_be64(reth);
	uint32_t rkey = get_be32(reth + 8), dmalen = get_be32(reth + 12);
	if (!rc_access_ok(r.to, rkey, va, dmalen)) {
		*syndrome = NAK_ACCESS;
		return 0;
	}
	*syndrome = 0;
	auto* sq = static_cast<sim_qp*>(r.qp->drv_priv);
	// Raised before the AETH is built, so the responses already count this read as completed.
	sq->msn++;
	// 4097 bytes need three responses; a read of no bytes still gets one, empty.
	uint32_t n = dmalen ? uint32_t((dmalen + RC_MTU - 1) / RC_MTU) : 1;
	const auto* mem = dmalen ? static_cast<const uint8_t*>(test::dma_at(va, dmalen)) : nullptr;
	uint8_t aeth[AETH_LEN];
	put_be32(aeth, uint32_t(AETH_ACK) << 24 | (sq->msn & 0xffffff));
	for (uint32_t i = 0; i < n; i++) {
		size_t at = size_t(i) * RC_MTU, part = dmalen - at < RC_MTU ? dmalen - at : RC_MTU;
		bool first = i == 0, last = i + 1 == n;
		uint8_t op = first && last ? RC_READ_ONLY
			     : first       ? RC_READ_FIRST
			     : last        ? RC_READ_LAST
					   : RC_READ_MIDDLE;
		// Responses number on from the request's own PSN, and middle ones carry no AETH.
		rc_emit(r, op, r.psn + i, op == RC_READ_MIDDLE ? nullptr : aeth, mem ? mem + at : nullptr, part);
	}
	return n;
}

} // namespace

static void deliver_rc(port* to, const bytes& p) {
	size_t bth = (p[1] & 3) == IB_LNH_GRH ? IB_LRH_LEN + IB_GRH_LEN : IB_LRH_LEN;
	// The header's own length, 11 bits of 4-byte words, sets the end of the packet; bytes after
	// it, such as a VCRC, are ignored.
	size_t total = size_t(get_be16(&p[4]) & 0x7ff) * 4;
	size_t pad = (p[bth + 1] >> 4) & 3;
	ib_queue_pair* qp = ib_find_qp_qpn(to->ibdev, get_be32(&p[bth + 4]) & 0xffffff);
	// Requiring room for headers, padding and ICRC keeps the subtraction for `len` below from
	// wrapping.
	if (((p[1] & 3) != IB_LNH_BTH && (p[1] & 3) != IB_LNH_GRH) || total > p.size() ||
	    total < bth + IB_BTH_LEN + pad + IB_ICRC_LEN || !qp || qp->type != IB_QPT_RC) {
		to->dropped++;
		return;
	}
	uint8_t opcode = p[bth];
	uint32_t psn = get_be32(&p[bth + 8]) & 0xffffff;
	bool ack_req = p[bth + 8] & 0x80;
	const uint8_t* in = &p[bth + IB_BTH_LEN];
	size_t len = total - bth - IB_BTH_LEN - pad - IB_ICRC_LEN;
	rc_request r = {to, qp, get_be16(&p[6]), psn};
	// Handled before the sequence check, because an ACK's PSN refers to this port's SENDs and not
	// to the peer's requests.
	if (opcode == RC_ACK) {
		if (len >= AETH_LEN)
			rc_acknowledged(to, qp, psn, in[0]);
		return;
	}
	uint32_t expected = qp->recv.psn & 0xffffff;
	if (psn != expected) {
		// A repeated request is acknowledged again; one from beyond a gap is refused.
		to->rc_naks++;
		// A repeat is answered with the last PSN taken and is not carried out again, so a SEND is
		// not received twice. A gap is answered with the PSN still expected.
		if (psn_before(psn, expected))
			rc_ack(r, AETH_ACK, (expected - 1) & 0xffffff);
		else
			rc_ack(r, NAK_SEQUENCE, expected);
		return;
	}
	if (opcode == RC_READ_REQUEST) {
		uint8_t syndrome;
		uint32_t n = rc_read(r, in, len, &syndrome);
		if (!n) {
			to->rc_naks++;
			rc_ack(r, syndrome, psn);
			return;
		}
		// A read takes one PSN per response: a request at 10 with three responses makes 13 the
		// next expected.
		qp->recv.psn = (psn + n) & 0xffffff;
		return;
	}
	uint8_t syndrome = rc_request_packet(r, opcode, in, len);
	if (syndrome) {
		to->rc_naks++;
		rc_ack(r, syndrome, psn);
		return;
	}
	// Advanced only after the packet was taken, so a refused request can be sent again under the
	// same PSN.
	qp->recv.psn = (psn + 1) & 0xffffff;
	bool last =
		opcode == RC_SEND_LAST || opcode == RC_SEND_ONLY || opcode == RC_WRITE_LAST || opcode == RC_WRITE_ONLY;
	// Packets within a message are acknowledged only on request; the one that ends it always is.
	if (ack_req || last)
		rc_ack(r, AETH_ACK, psn);
}

// ---- the 15 operations ----------------------------------------------------------------

static int sim_create_cq(ib_device*, ib_completion_queue*) { return 0; }
static void sim_destroy_cq(ib_device*, ib_completion_queue*) {}

static int sim_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	// A nonzero value set by the test is returned as the error, before a number or state is handed
	// out.
	if (port_of(ibdev)->fail_create_qp)
		return port_of(ibdev)->fail_create_qp;
	qp->qpn = next_qpn++;
	qp->drv_priv = new sim_qp;
	return 0;
}
static int sim_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

static void sim_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	// Completions still queued for this queue pair go with it, so that a later poll does not
	// report on one that is gone.
	auto& pending = port_of(ibdev)->pending;
	for (auto it = pending.begin(); it != pending.end();)
		it = it->qpn == qp->qpn ? pending.erase(it) : it + 1;
	delete static_cast<sim_qp*>(qp->drv_priv);
}

static int sim_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	port* p = port_of(ibdev);
	p->post_send_calls++;
	// Noted before the slot search, so a test sees the address even of a send refused for a full
	// queue. `av` must not be null.
	p->last_av = *av;
	int idx = next_free_slot(&qp->send);
	if (idx < 0)
		return ENOBUFS_IB;
	qp->send.iobufs[idx] = iobuf;
	qp->send.next_idx = (unsigned long)(idx + 1);
	// Read before send_rc advances it, since the acknowledgement will name this number.
	uint32_t psn = qp->send.psn & 0xffffff;
	if (qp->type == IB_QPT_RC && send_rc(p, qp, iobuf)) {
		// The peer outside completes it by its acknowledgement.
		static_cast<sim_qp*>(qp->drv_priv)->unacked.push_back({psn, (unsigned long)idx});
		return 0;
	}
	if (qp->type != IB_QPT_RC)
		send_ud(p, qp, av, iobuf);
	// Delivery has already happened, but the sender learns of it only at the next poll, as it
	// would from hardware.
	p->pending.push_back({qp->qpn, 1, (unsigned long)idx, {}, {}, 0});
	return 0;
}

static int sim_post_recv(ib_device*, ib_queue_pair* qp, io_buffer* iobuf) {
	int idx = next_free_slot(&qp->recv);
	if (idx < 0)
		return ENOBUFS_IB;
	qp->recv.iobufs[idx] = iobuf;
	qp->recv.next_idx = (unsigned long)(idx + 1);
	// Records the order of posting, which receive_on follows when it fills buffers.
	static_cast<sim_qp*>(qp->drv_priv)->posted.push_back((unsigned long)idx);
	return 0;
}

static void sim_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	port* p = port_of(ibdev);
	std::deque<completion> mine, rest;
	// Completions for other queues stay pending. The list is replaced before any handler runs, so
	// work a handler posts adds to it and waits for a later poll.
	for (auto& c : p->pending) {
		ib_work_queue* wq = ib_find_wq(cq, c.qpn, c.is_send);
		(wq ? mine : rest).push_back(c);
	}
	p->pending = rest;
	for (auto& c : mine) {
		ib_work_queue* wq = ib_find_wq(cq, c.qpn, c.is_send);
		io_buffer* iob = ib_take_iob(ibdev, wq, c.idx);
		if (!iob)
			continue;
		if (c.is_send)
			ib_complete_send(ibdev, wq->qp, iob, c.rc);
		else
			ib_complete_recv(ibdev, wq->qp, &c.dest, &c.source, iob, c.rc);
	}
}

static void sim_poll_eq(ib_device* ibdev) {
	port* p = port_of(ibdev);
	if (p->event) {
		// Cleared before the call, so an event raised while the layer reacts is kept for the next
		// poll.
		p->event = false;
		ib_link_state_changed(ibdev);
	}
}

static int sim_open(ib_device* ibdev) {
	port* p = port_of(ibdev);
	if (p->fail_open)
		return p->fail_open;
	ibdev->port_state = p->open_state;
	return 0;
}

// The link moves Init -> Armed -> Active as the subnet manager asks, or goes down; the
// port then routes by the LID it was given.
static int sim_set_port_info(ib_device* ibdev, ib_mad* mad) {
	port* p = port_of(ibdev);
	if (!p->takes_port_info)
		return ENOTSUP_IB;
	// Routing follows p->lid, so packets reach the port under its new LID from here on.
	p->lid = ibdev->lid;
	// The low four bits ask for a state, and 0 asks for no change. Going from Init straight to
	// Active is refused with EINVAL_IB; Armed must come between.
	uint8_t want = mad->bytes[SMP_DATA + 32] & 0xf, now = ibdev->port_state;
	bool ok = want == 0 || want == IB_PORT_STATE_DOWN ||
		  (want == IB_PORT_STATE_ARMED && (now == IB_PORT_STATE_INIT || now == IB_PORT_STATE_ARMED)) ||
		  (want == IB_PORT_STATE_ACTIVE && (now == IB_PORT_STATE_ARMED || now == IB_PORT_STATE_ACTIVE));
	if (!ok)
		return EINVAL_IB;
	// Asking for the state the port is already in succeeds without raising an event.
	if (want != 0 && want != now) {
		ibdev->port_state = want;
		p->event = true;
	}
	return 0;
}

static int sim_set_pkey_table(ib_device* ibdev, ib_mad*) { return port_of(ibdev)->takes_port_info ? 0 : ENOTSUP_IB; }
static void sim_close(ib_device*) {}
static int sim_mcast_attach(ib_device* ibdev, ib_queue_pair*, const ib_gid*) { return port_of(ibdev)->fail_attach; }
static void sim_mcast_detach(ib_device*, ib_queue_pair*, const ib_gid*) {}

const ib_device_operations sim_ops = {
	.create_cq = sim_create_cq,
	.destroy_cq = sim_destroy_cq,
	.create_qp = sim_create_qp,
	.modify_qp = sim_modify_qp,
	.destroy_qp = sim_destroy_qp,
	.post_send = sim_post_send,
	.post_recv = sim_post_recv,
	.poll_cq = sim_poll_cq,
	.poll_eq = sim_poll_eq,
	.open = sim_open,
	.close = sim_close,
	.mcast_attach = sim_mcast_attach,
	.mcast_detach = sim_mcast_detach,
	.set_port_info = sim_set_port_info,
	.set_pkey_table = sim_set_pkey_table,
};

port* add_port(uint16_t lid, uint32_t port_num, device* dev) {
	ib_device* ibdev = alloc_ibdev(sizeof(port*));
	auto* p = new port{};
	p->ibdev = ibdev;
	p->lid = lid;
	*ib_get_drvdata<port*>(ibdev) = p;
	ibdev->op = &sim_ops;
	ibdev->port = port_num;
	ibdev->dev = dev;
	ibdev->lid = lid;
	ibdev->sm_lid = 1;
	// The key depends on the LID, so LID 5 gets 0x7705 and a key meant for LID 6 is refused there.
	ibdev->rdma_key = 0x00007700u | lid;
	const uint8_t gid[16] = {0xfe,        0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x03, 0, 0, uint8_t(lid >> 8),
				 uint8_t(lid)};
	std::memcpy(&ibdev->gid, gid, 16);
	std::memcpy(ibdev->node_guid, gid + 8, 8);
	// Sets the node GUID apart from the port GUID in the lower half of the GID, from which it was
	// copied.
	ibdev->node_guid[5] = 0x01;
	ibdev->link_width_supported = ibdev->link_width_enabled = ibdev->link_width_active = 2;
	ibdev->link_speed_supported = ibdev->link_speed_enabled = ibdev->link_speed_active = 1;
	// Listed before registration, so the port is already on the fabric if registering it leads to
	// traffic; a failure takes it off again.
	the_fabric().ports.push_back(p);
	if (register_ibdev(ibdev) != 0) {
		the_fabric().ports.pop_back();
		ibdev_put(ibdev);
		delete p;
		return nullptr;
	}
	return p;
}

void remove_port(port* p) {
	auto& ports = the_fabric().ports;
	// Taken off the fabric first, so nothing is delivered to it while it closes.
	for (auto it = ports.begin(); it != ports.end(); ++it) {
		if (*it == p) {
			ports.erase(it);
			break;
		}
	}
	// Each ib_close drops one open, so the loop undoes them all. The port itself is deleted last,
	// because the operations still reach it through the device.
	while (p->ibdev->open_count)
		ib_close(p->ibdev);
	unregister_ibdev(p->ibdev);
	ibdev_put(p->ibdev);
	delete p;
}

void remove_all() {
	// remove_port erases from this same list, so the loop takes the last entry until none is left
	// instead of iterating.
	while (!the_fabric().ports.empty())
		remove_port(the_fabric().ports.back());
	the_fabric().packets.clear();
	the_fabric().observer = nullptr;
	stop_capture();
	reset_subnet();
}

void set_port_state(port* p, uint8_t state) {
	p->ibdev->port_state = state;
	// The stack hears of the change at the next sim_poll_eq, not here.
	p->event = true;
}

} // namespace tarn::sim
