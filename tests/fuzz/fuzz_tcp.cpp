// TCP segment reception against an established connection: the input is a TCP
// segment whose ports are fixed up to the connection's and whose sequence and
// acknowledgement numbers are taken relative to the connection's, so that the state
// machine, options, queueing, SACK and closing paths are all reachable.
#include <stdlib.h>
#include <string.h>
#include "core/interface.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

const in_addr local_ip = {htonl(0x0a000001)};
const in_addr peer_ip = {htonl(0x0a000002)};
const in_addr netmask = {htonl(0xffffff00)};
const uint8_t peer_mac[6] = {0x52, 0x54, 0, 0, 0, 2};

struct fuzz_user {
	refcount refcnt;
	object_interface xfer;
};
int user_deliver(fuzz_user*, io_buffer* iobuf, xfer_metadata*) {
	free_iob(iobuf);
	return 0;
}
void user_close(fuzz_user* u, int rc) { interface_shutdown(&u->xfer, rc); }
constexpr interface_operation user_ops[] = {
	INTF_OP(xfer_deliver, fuzz_user, user_deliver),
	INTF_OP(interface_close, fuzz_user, user_close),
};
constexpr interface_descriptor user_desc = INTF_DESC(fuzz_user, xfer, user_ops);
fuzz_user user;

void steps(unsigned n) {
	for (unsigned i = 0; i < n; i++)
		scheduler_step();
}

uint16_t seg_chksum(io_buffer* iobuf) {
	// The pseudo-header's checksum, as IPv4 would hand it over.
	uint8_t ps[12];
	memcpy(ps, &peer_ip, 4);
	memcpy(ps + 4, &local_ip, 4);
	ps[8] = 0;
	ps[9] = 6;
	ps[10] = uint8_t(iob_len(iobuf) >> 8);
	ps[11] = uint8_t(iob_len(iobuf));
	return tcpip_chksum(ps, sizeof(ps));
}

void rx(const tcp_header& h, const uint8_t* rest, size_t rest_len) {
	io_buffer* iobuf = alloc_iob(TCP_MAX_HEADER_LEN + sizeof(h) + rest_len);
	if (!iobuf)
		return;
	iob_reserve(iobuf, TCP_MAX_HEADER_LEN);
	auto* hdr = static_cast<tcp_header*>(iob_put(iobuf, sizeof(h)));
	memcpy(hdr, &h, sizeof(h));
	if (rest_len)
		memcpy(iob_put(iobuf, rest_len), rest, rest_len);
	hdr->csum = 0;
	uint16_t ps = seg_chksum(iobuf);
	hdr->csum = tcpip_continue_chksum(ps, iobuf->data, iob_len(iobuf));
	sockaddr_in src{}, dest{};
	src.sin_family = dest.sin_family = AF_INET;
	src.sin_addr = peer_ip;
	dest.sin_addr = local_ip;
	tcp_rx(iobuf, nullptr, reinterpret_cast<sockaddr_tcpip*>(&src), reinterpret_cast<sockaddr_tcpip*>(&dest), ps);
}

tcp_connection* conn() { return list_empty(&tcp_conns) ? nullptr : list_first_entry(&tcp_conns, tcp_connection, list); }

// A fresh connection, through its handshake.
void establish() {
	tcp_shutdown(0);
	ref_init(&user.refcnt, ref_no_free);
	intf_init(&user.xfer, &user_desc, &user.refcnt);
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	peer.sin_addr = peer_ip;
	peer.sin_port = htons(80);
	if (tcp_open(&user.xfer, reinterpret_cast<sockaddr*>(&peer), nullptr) != 0)
		abort();
	steps(16);
	tcp_connection* c = conn();
	tcp_header h{};
	h.src = htons(80);
	h.dest = htons(uint16_t(c->local_port));
	h.seq = htonl(1000);
	h.ack = htonl(c->snd_seq + 1);
	h.hlen = 0x60;
	h.flags = TCP_SYN | TCP_ACK;
	h.win = htons(0xffff);
	// SACK permitted, window scale 2.
	const uint8_t opts[4] = {TCP_OPTION_SACK_PERMITTED, 2, TCP_OPTION_NOP, TCP_OPTION_NOP};
	rx(h, opts, sizeof(opts));
	if (c->tcp_state != TCP_ESTABLISHED)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static test_nic* nic;
	if (!nic) {
		fuzz_runtime_init();
		nic = fuzz_nic_up(local_ip, netmask);
		establish();
		neighbour_update(nic->netdev, &ipv4_protocol, &peer_ip, peer_mac);
	}
	if (size < sizeof(tcp_header) || size > 4096)
		return 0;
	tcp_connection* c = conn();
	if (!c || c->tcp_state != TCP_ESTABLISHED) {
		establish();
		c = conn();
	}
	// Some data of ours outstanding now and then, so acknowledgements matter.
	if ((data[12] & 0x0f) == 1 && list_empty(&c->tx_queue)) {
		io_buffer* out = alloc_iob(100);
		if (out) {
			memset(iob_put(out, 100), 'x', 100);
			xfer_deliver_iob(&user.xfer, out);
		}
	}
	tcp_header h;
	memcpy(&h, data, sizeof(h));
	h.src = htons(80);
	h.dest = htons(uint16_t(c->local_port));
	// Numbers close to what the connection expects, so segments get accepted.
	h.seq = htonl(c->rcv_ack + uint32_t(int16_t(ntohl(h.seq))));
	h.ack = htonl(c->snd_seq + uint32_t(int16_t(ntohl(h.ack))));
	rx(h, data + sizeof(h), size - sizeof(h));
	virtual_clock_advance(300);
	steps(8);
	nic->sent.clear();
	return 0;
}
