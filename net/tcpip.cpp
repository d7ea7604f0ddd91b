// Transport dispatch, port binding and the Internet checksum.
#include "net/tcpip.h"
#include "core/timer.h"
#include "net/netdevice.h"

namespace tarn {

TARN_TABLE_DEFINE(tcpip_protocols);
TARN_TABLE_DEFINE(tcpip_net_protocols);

int tcpip_rx(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest,
	     uint16_t pshdr_csum, ip_statistics* stats) {
	for (auto& proto : TARN_TABLE(tcpip_protocols)) {
		if (proto.tcpip_proto == tcpip_proto) {
			// Counted before the transport sees the segment, so in_delivers includes those its rx
			// then rejects.
			stats->in_delivers++;
			return proto.rx(iobuf, netdev, st_src, st_dest, pshdr_csum);
		}
	}
	stats->in_unknown_protos++;
	// The matching transport's rx would have consumed the buffer; with no match it must be freed
	// here or it leaks.
	free_iob(iobuf);
	return TCPIP_EPROTONOSUPPORT;
}

const tcpip_net_protocol* tcpip_net_protocol_find(sa_family_t family) {
	for (auto& net : TARN_TABLE(tcpip_net_protocols)) {
		if (net.sa_family == family)
			return &net;
	}
	return nullptr;
}

int tcpip_tx(io_buffer* iobuf, const tcpip_protocol* tcpip_protocol, const sockaddr_tcpip* st_src,
	     const sockaddr_tcpip* st_dest, net_device* netdev, uint16_t* trans_csum) {
	const tcpip_net_protocol* net = tcpip_net_protocol_find(st_dest->st_family);
	if (!net) {
		// Failure consumes the buffer too, so a caller must not free or resend it after an error.
		free_iob(iobuf);
		return TCPIP_EAFNOSUPPORT;
	}
	return net->tx(iobuf, tcpip_protocol, st_src, st_dest, netdev, trans_csum);
}

net_device* tcpip_netdev(const sockaddr_tcpip* st_dest) {
	const tcpip_net_protocol* net = tcpip_net_protocol_find(st_dest->st_family);
	return net ? net->netdev(st_dest) : nullptr;
}

// Returns 0 for an unknown family, no device, or an MTU below the header length, where the
// unsigned subtraction would wrap. An MTU of 1500 with a header_len of 20 gives 1480.
size_t tcpip_mtu(const sockaddr_tcpip* st_dest) {
	const tcpip_net_protocol* net = tcpip_net_protocol_find(st_dest->st_family);
	if (!net)
		return 0;
	net_device* netdev = net->netdev(st_dest);
	if (!netdev || netdev->mtu < net->header_len)
		return 0;
	return netdev->mtu - net->header_len;
}

// ---- checksum ---------------------------------------------------------------------------

namespace {

using u64_alias = uint64_t __attribute__((may_alias));
using u32_alias = uint32_t __attribute__((may_alias));
using u16_alias = uint16_t __attribute__((may_alias));

inline void add_carry(uint64_t& sum, uint64_t& carries, uint64_t v) {
	sum += v;
	// An unsigned sum that wrapped is smaller than the value just added.
	carries += sum < v;
}

inline uint16_t fold(uint64_t sum) {
	// Two folds per width are needed because the first can itself carry: 0xffffffff + 0xffffffff
	// is 0x1fffffffe, which the second turns into 0xffffffff.
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(sum);
}

// The ones' complement sum (folded to 16 bits) of the words starting at p, as they lie in
// memory. 2^64 is 1 modulo 0xffff, so each carry out of the 64-bit sum counts as 1.
uint16_t sum_words(const uint8_t* p, size_t len) {
	uint64_t sum = 0, carries = 0;
	bool swapped = false;
	// Starting at an odd address: sum the words that start one byte later, which gives
	// the byte-swapped sum; the first byte is the high half of its word in that frame.
	if (len && (reinterpret_cast<uintptr_t>(p) & 1)) {
		sum = static_cast<uint64_t>(p[0]) << 8;
		p++;
		len--;
		swapped = true;
	}
	// At most three words reach 8-byte alignment, too few to overflow sum, so carries are not
	// tracked here.
	while (len >= 2 && (reinterpret_cast<uintptr_t>(p) & 7)) {
		sum += *reinterpret_cast<const u16_alias*>(p);
		p += 2;
		len -= 2;
	}
	// Either p is now aligned or fewer than two bytes remain, in which case q is never read.
	const u64_alias* q = reinterpret_cast<const u64_alias*>(p);
	for (; len >= 128; len -= 128, q += 16) {
		add_carry(sum, carries, q[0]);
		add_carry(sum, carries, q[1]);
		add_carry(sum, carries, q[2]);
		add_carry(sum, carries, q[3]);
		add_carry(sum, carries, q[4]);
		add_carry(sum, carries, q[5]);
		add_carry(sum, carries, q[6]);
		add_carry(sum, carries, q[7]);
		add_carry(sum, carries, q[8]);
		add_carry(sum, carries, q[9]);
		add_carry(sum, carries, q[10]);
		add_carry(sum, carries, q[11]);
		add_carry(sum, carries, q[12]);
		add_carry(sum, carries, q[13]);
		add_carry(sum, carries, q[14]);
		add_carry(sum, carries, q[15]);
	}
	for (; len >= 8; len -= 8)
		add_carry(sum, carries, *q++);
	p = reinterpret_cast<const uint8_t*>(q);
	if (len >= 4) {
		// Wider words can be added whole, since folding later adds their 16-bit halves together.
		add_carry(sum, carries, *reinterpret_cast<const u32_alias*>(p));
		p += 4;
		len -= 4;
	}
	if (len >= 2) {
		add_carry(sum, carries, *reinterpret_cast<const u16_alias*>(p));
		p += 2;
		len -= 2;
	}
	if (len)
		add_carry(sum, carries, p[0]); // as if followed by a zero byte (little-endian)
	// Folding sum first leaves room to add carries without overflowing 64 bits.
	uint16_t folded = fold(static_cast<uint64_t>(fold(sum)) + carries);
	// Bytes 12 34 56 from an odd address sum to 0x1200 + 0x5634 = 0x6834, swapped back to 0x3468,
	// the same as 0x3412 + 0x0056.
	if (swapped)
		folded = static_cast<uint16_t>((folded << 8) | (folded >> 8));
	return folded;
}

} // namespace

uint16_t tcpip_continue_chksum(uint16_t partial, const void* data, size_t len) {
	// Undoes the complement of the previous result to resume its sum; with len 0, partial comes
	// back unchanged.
	uint32_t sum = static_cast<uint16_t>(~partial);
	sum += sum_words(static_cast<const uint8_t*>(data), len);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

// ---- ports ------------------------------------------------------------------------------

int tcpip_bind(const sockaddr_tcpip* st_local, int (*available)(int port)) {
	if (st_local && st_local->st_port)
		return available(ntohs(st_local->st_port));
	// mask is both the wrap mask and the loop bound, so it must be a power of two less one; each
	// value from 0 to mask is then tried once. From 65534 the search goes to 65535, wraps to 0 and
	// skips up to 1025.
	unsigned min_port = 1025, mask = 65535;
	if (st_local && (st_local->st_flags & TCPIP_BIND_PRIVILEGED)) {
		min_port = 1;
		mask = 1023;
	}
	unsigned start = static_cast<unsigned>(random());
	for (unsigned i = 0; i <= mask; i++) {
		unsigned port = (start + i) & mask;
		if (port < min_port)
			continue;
		int rc = available(static_cast<int>(port));
		// Any negative result just moves on to the next port, and rc itself is returned, so
		// available must return the port on success.
		if (rc >= 0)
			return rc;
	}
	return TCPIP_EADDRINUSE;
}

} // namespace tarn
