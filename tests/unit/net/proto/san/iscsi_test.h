#pragma once
// A stand-in for an iSCSI session's TCP connection: records the byte stream the session
// sends and lets a test (or the fuzzer) deliver the target's side.
#include <algorithm>
#include <string>
#include <vector>
#include "core/iobuf.h"
#include "core/socket.h"
#include "core/xfer.h"
#include "net/proto/san/iscsi.h"
#include "net/resolv.h"
#include "support/endian.h"
#include "tests/unit/core/open_test.h"

namespace tarn::iscsi_test {

struct fake_socket {
	refcount refcnt{};
	object_interface xfer{};
	std::vector<uint8_t> sent;
	size_t read_pos = 0; // how far the test has parsed `sent`
	size_t window = 65536;
	unsigned window_closes_after = 0; // when set, the window drops to 0 after so many deliveries
	int closed_rc = 1;
	unsigned opens = 0;
	std::string name;
	uint16_t port = 0;

	static int deliver(fake_socket* s, io_buffer* iobuf, xfer_metadata*) {
		auto* p = static_cast<uint8_t*>(iobuf->data);
		s->sent.insert(s->sent.end(), p, p + iob_len(iobuf));
		free_iob(iobuf);
		if (s->window_closes_after && --s->window_closes_after == 0)
			s->window = 0;
		return 0;
	}
	static size_t win(fake_socket* s) { return s->window; }
	static void close(fake_socket* s, int rc) {
		s->closed_rc = rc;
		interface_restart(&s->xfer, rc);
	}
	fake_socket();
	~fake_socket() { interface_shutdown(&xfer, 0); }

	// The session on the other end, while connected.
	iscsi_session* session() {
		return xfer.dest == &null_interface ? nullptr : container_of(xfer.dest, iscsi_session, socket);
	}
	int rx(const std::vector<uint8_t>& data) { return xfer_deliver_raw(&xfer, data.data(), data.size()); }
};

inline constexpr interface_operation fake_socket_ops[] = {
	INTF_OP(xfer_deliver, fake_socket, fake_socket::deliver),
	INTF_OP(xfer_window, fake_socket, fake_socket::win),
	INTF_OP(interface_close, fake_socket, fake_socket::close),
};
inline constexpr interface_descriptor fake_socket_desc = INTF_DESC(fake_socket, xfer, fake_socket_ops);
inline fake_socket::fake_socket() {
	ref_init(&refcnt, ref_no_free);
	intf_init(&xfer, &fake_socket_desc, &refcnt);
}

inline fake_socket* current_socket;

// While a test socket is current, a resolver and a stream socket opener ahead of the
// real ones stand in for the target's address and its TCP connection; otherwise both
// pass on to the real ones. The file that includes this header defines them:
//   RESOLVER("00") iscsi_test::target_resolver = {"TEST", iscsi_test::target_resolv};
//   SOCKET_OPENER("00") iscsi_test::target_opener = {SOCK_STREAM, iscsi_test::target_open};
extern const resolver target_resolver;
extern const socket_opener target_opener;

// Records the name the session connects to; any name stands for the target, answered
// as the numeric resolver answers, from a process.
inline int target_resolv(object_interface* resolv, const char* name, sockaddr* sa) {
	if (!current_socket)
		return numeric_resolv(resolv, name, sa);
	current_socket->name = name;
	return numeric_resolv(resolv, "192.0.2.1", sa);
}

// Connects the session to current_socket, which then has room to send, as TCP once
// its connection is up.
inline int target_open(object_interface* xfer, sockaddr* peer, sockaddr* local) {
	fake_socket* s = current_socket;
	if (!s)
		return socket_open_after(&target_opener, xfer, peer, local);
	s->opens++;
	s->port = ntohs(reinterpret_cast<sockaddr_tcpip*>(peer)->st_port);
	s->read_pos = 0;
	s->sent.clear();
	interface_plug_plug(&s->xfer, xfer);
	xfer_window_changed(&s->xfer);
	return 0;
}

// ---- the target's PDUs ------------------------------------------------------------------

using bytes = std::vector<uint8_t>;

inline void put32(bytes& b, size_t at, uint32_t v) {
	b[at] = uint8_t(v >> 24);
	b[at + 1] = uint8_t(v >> 16);
	b[at + 2] = uint8_t(v >> 8);
	b[at + 3] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p) {
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A header and its padded data segment; `fill` sets the opcode-specific fields.
template <typename Fill> bytes pdu(uint8_t opcode, uint8_t flags, const bytes& data, Fill fill) {
	bytes b(48, 0);
	b[0] = opcode;
	b[1] = flags;
	b[5] = uint8_t(data.size() >> 16);
	b[6] = uint8_t(data.size() >> 8);
	b[7] = uint8_t(data.size());
	fill(b);
	b.insert(b.end(), data.begin(), data.end());
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

inline bytes text(const std::vector<std::string>& keys) {
	bytes b;
	for (auto& k : keys) {
		b.insert(b.end(), k.begin(), k.end());
		b.push_back(0);
	}
	return b;
}

inline bytes login_response(uint8_t flags, const std::vector<std::string>& keys, uint8_t cls = 0, uint8_t detail = 0) {
	return pdu(0x23, flags, text(keys), [&](bytes& b) {
		b[36] = cls;
		b[37] = detail;
	});
}

inline bytes scsi_response_pdu(uint32_t itt, uint8_t status, const bytes& sense = {}, uint8_t response = 0) {
	bytes data;
	if (!sense.empty()) {
		data = {uint8_t(sense.size() >> 8), uint8_t(sense.size())};
		data.insert(data.end(), sense.begin(), sense.end());
	}
	return pdu(0x21, 0x80, data, [&](bytes& b) {
		b[2] = response;
		b[3] = status;
		put32(b, 16, itt);
	});
}

inline bytes data_in_pdu(uint32_t itt, uint32_t offset, const bytes& data, bool status) {
	return pdu(0x25, status ? 0x81 : 0x00, data, [&](bytes& b) {
		put32(b, 16, itt);
		put32(b, 40, offset);
	});
}

// A target's ping; a Target Transfer Tag other than 0xffffffff asks for an answer.
inline bytes nop_in_pdu(uint32_t ttt, const bytes& lun = bytes(8, 0), uint32_t statsn = 0, uint32_t expcmdsn = 0) {
	return pdu(0x20, 0x80, {}, [&](bytes& b) {
		std::copy(lun.begin(), lun.end(), b.begin() + 8);
		put32(b, 16, 0xffffffff);
		put32(b, 20, ttt);
		put32(b, 24, statsn);
		put32(b, 28, expcmdsn);
	});
}

inline bytes r2t_pdu(uint32_t itt, uint32_t ttt, uint32_t offset, uint32_t len) {
	return pdu(0x31, 0x80, {}, [&](bytes& b) {
		put32(b, 16, itt);
		put32(b, 20, ttt);
		put32(b, 40, offset);
		put32(b, 44, len);
	});
}

} // namespace tarn::iscsi_test
