#pragma once
// A TCP peer for tests: builds segments from 10.0.0.2 to the test NIC at 10.0.0.1 and
// reads back the segments Tarn sends; a user that records what TCP gives it.
#include "tests/unit/net/ip_frames.h"
#include "core/job.h"
#include "net/tcp.h"

namespace tarn::net_test {

inline const in_addr tcp_me = ip(10, 0, 0, 1);
inline const in_addr tcp_them = ip(10, 0, 0, 2);

inline bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline uint32_t rd32(const uint8_t* p) {
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct seg_spec {
	uint16_t sport = 80, dport = 0;
	uint32_t seq = 0, ack = 0;
	uint8_t flags = TCP_ACK;
	uint16_t win = 0xffff;
	bytes options;
	bytes data;
};

// A TCP segment with a correct checksum (options padded to whole words).
inline bytes tcp_segment(const seg_spec& s, in_addr src = tcp_them, in_addr dest = tcp_me) {
	bytes opts = s.options;
	while (opts.size() % 4)
		opts.push_back(0);
	bytes t = cat({be16(s.sport),
		       be16(s.dport),
		       be32(s.seq),
		       be32(s.ack),
		       {uint8_t(((20 + opts.size()) / 4) << 4), s.flags},
		       be16(s.win),
		       {0, 0, 0, 0},
		       opts,
		       s.data});
	uint16_t ps = pshdr_sum(src, dest, 6, t.size());
	put_chksum(t, 16, 0, t.size(), ps);
	return t;
}

struct sent_seg {
	uint16_t sport, dport;
	uint32_t seq, ack;
	size_t hlen;
	uint8_t flags;
	uint16_t win;
	bytes options, data;
};

inline sent_seg parse_seg(const bytes& frame) {
	bytes p = ip_of(frame);
	size_t ihl = (p[0] & 15) * 4u;
	bytes t(p.begin() + ihl, p.end());
	sent_seg s{};
	s.sport = rd16(&t[0]);
	s.dport = rd16(&t[2]);
	s.seq = rd32(&t[4]);
	s.ack = rd32(&t[8]);
	s.hlen = (t[12] >> 4) * 4u;
	s.flags = t[13];
	s.win = rd16(&t[14]);
	s.options = bytes(t.begin() + 20, t.begin() + s.hlen);
	s.data = bytes(t.begin() + s.hlen, t.end());
	in_addr src, dest;
	memcpy(&src, &p[12], 4);
	memcpy(&dest, &p[16], 4);
	EXPECT_EQ(tcpip_continue_chksum(pshdr_sum(src, dest, 6, t.size()), t.data(), t.size()), 0);
	return s;
}

inline bool is_tcp_frame(const bytes& f) { return f.size() >= 34 && f[12] == 8 && f[13] == 0 && f[23] == 6; }

// A user of one connection.
struct tcp_user {
	refcount refcnt{};
	object_interface xfer{};
	bytes got;
	size_t window = 65536;
	int closed_rc = 1;
	unsigned window_changes = 0;

	static int deliver(tcp_user* u, io_buffer* iobuf, xfer_metadata*) {
		auto* p = static_cast<uint8_t*>(iobuf->data);
		u->got.insert(u->got.end(), p, p + iob_len(iobuf));
		free_iob(iobuf);
		return 0;
	}
	static size_t win(tcp_user* u) { return u->window; }
	static void changed(tcp_user* u) { u->window_changes++; }
	static void close(tcp_user* u, int rc) {
		u->closed_rc = rc;
		interface_shutdown(&u->xfer, rc);
	}
	tcp_user();
	~tcp_user() { interface_shutdown(&xfer, 0); }
};

inline constexpr interface_operation tcp_user_ops[] = {
	INTF_OP(xfer_deliver, tcp_user, tcp_user::deliver),
	INTF_OP(xfer_window, tcp_user, tcp_user::win),
	INTF_OP(xfer_window_changed, tcp_user, tcp_user::changed),
	INTF_OP(interface_close, tcp_user, tcp_user::close),
};
inline constexpr interface_descriptor tcp_user_desc = INTF_DESC(tcp_user, xfer, tcp_user_ops);
inline tcp_user::tcp_user() {
	ref_init(&refcnt, ref_no_free);
	intf_init(&xfer, &tcp_user_desc, &refcnt);
}

} // namespace tarn::net_test
