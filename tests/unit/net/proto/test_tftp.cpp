/*
 * Runs the TFTP client, in its tftp, tftm and mtftp forms, against datagram sockets held in memory
 * and a virtual clock, with each test acting as the server. Opening a URI makes the client open
 * sockets through test_dgram_open, which records them in the running fixture; what the client
 * sends piles up in the socket's sent list, and send() pushes replies back along the same
 * interface. File data ends up in a consumer that stores it by offset and keeps the closing
 * status. The fixture's SetUp must run before a URI is opened, and step() must run before the
 * unicast socket and its first request are looked at. The last test stands apart and covers how
 * the next-server setting drives the working URI.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "core/errno.h"
#include "core/open.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/proto/tftp.h"
#include "support/endian.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;

namespace {

using bytes = std::string;

sockaddr_in inet(const char* dotted, uint16_t port) {
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	ipv4_parse_dotted(dotted, &sa.sin_addr);
	sa.sin_port = htons(port);
	return sa;
}
std::string addr_text(const sockaddr_in& sa) {
	return std::string(ipv4_ntoa(sa.sin_addr)) + ":" + std::to_string(ntohs(sa.sin_port));
}

// High byte first, as TFTP puts numbers on the wire: 0x0102 becomes the bytes 01 02.
bytes be16(uint16_t v) { return bytes{char(v >> 8), char(v & 0xff)}; }
bytes z(const char* s) { return bytes(s) + '\0'; }
bytes data_pkt(uint16_t block, const bytes& payload) { return be16(3) + be16(block) + payload; }
bytes ack_pkt(uint16_t block) { return be16(4) + be16(block); }
// Names and values alternate in one flat list, each ending in a zero byte: {"blksize", "512"}
// gives 00 06, "blksize", 00, "512", 00. Nothing here checks that the strings pair up, so a test
// can build a lopsided packet.
bytes oack_pkt(std::initializer_list<const char*> pairs) {
	bytes p = be16(6);
	for (const char* s : pairs)
		p += z(s);
	return p;
}
bytes error_pkt(uint16_t code, const char* msg) { return be16(5) + be16(code) + z(msg); }

// One datagram socket the request opened: the test plays whoever is behind it.
struct test_socket {
	refcount refcnt;
	object_interface xfer;
	sockaddr_in peer{};
	sockaddr_in local{};
	// Set when the opener was handed a local address. The fixture tells a group socket from a
	// unicast one by this flag alone.
	bool has_local = false;
	bool closed = false;
	// The largest size_t means no limit; zero makes the socket look not ready to send.
	size_t window = ~size_t(0);
	struct sent_packet {
		bytes payload;
		std::string dest; // empty: the socket's own peer
	};
	std::vector<sent_packet> sent;
};

// Receives what the client sends. The buffer belongs to this function once delivered, so the bytes
// are copied out before it is freed.
int ts_deliver(test_socket* ts, io_buffer* iobuf, xfer_metadata* meta) {
	test_socket::sent_packet p;
	p.payload.assign(static_cast<char*>(iobuf->data), iob_len(iobuf));
	// A destination is present only when the client overrides the socket's peer, as it does once
	// it knows which port the server answers from.
	if (meta && meta->dest)
		p.dest = addr_text(*reinterpret_cast<sockaddr_in*>(meta->dest));
	ts->sent.push_back(p);
	free_iob(iobuf);
	return 0;
}
size_t ts_window(test_socket* ts) { return ts->window; }
// Only marks the socket and unplugs it. The object stays in the fixture's list, so a test can
// still read sent and closed through a pointer it took earlier.
void ts_close(test_socket* ts, int rc) {
	ts->closed = true;
	interface_shutdown(&ts->xfer, rc);
}
const interface_operation ts_ops[] = {
	INTF_OP(xfer_deliver, test_socket, ts_deliver),
	INTF_OP(xfer_window, test_socket, ts_window),
	INTF_OP(interface_close, test_socket, ts_close),
};
const interface_descriptor ts_desc = INTF_DESC(test_socket, xfer, ts_ops);

// While a test runs, datagram sockets open here; otherwise they go to the next opener.
std::vector<std::unique_ptr<test_socket>>* test_sockets;
// Copied when a socket opens, so a later change doesn't reach sockets that exist already; a test
// sets window on the socket itself for that.
size_t test_socket_window = ~size_t(0); // of each new socket
int test_socket_refusal = 0;            // nonzero: opens fail with it

// Declared ahead of its body because the table entry below needs the function, and the body in
// turn compares against that entry.
int test_dgram_open(object_interface* intf, sockaddr* peer, sockaddr* local);
SOCKET_OPENER("00") test_dgram_opener = {SOCK_DGRAM, test_dgram_open};

int test_dgram_open(object_interface* intf, sockaddr* peer, sockaddr* local) {
	// With no fixture running, the call is passed to another datagram opener in the table.
	// Skipping this entry is what keeps the function from calling itself without end.
	if (!test_sockets) {
		for (auto& opener : TARN_TABLE(socket_openers)) {
			if (&opener != &test_dgram_opener && opener.semantics == SOCK_DGRAM)
				return opener.open(intf, peer, local);
		}
		return -1;
	}
	if (test_socket_refusal)
		return test_socket_refusal;
	auto ts = std::make_unique<test_socket>();
	ts->window = test_socket_window;
	// The unique_ptr owns the memory, so dropping the last reference must not free it. The
	// consumer and the timer object further down are set up the same way for the same reason.
	ref_init(&ts->refcnt, ref_no_free);
	intf_init(&ts->xfer, &ts_desc, &ts->refcnt);
	::memcpy(&ts->peer, peer, sizeof(ts->peer));
	if (local) {
		::memcpy(&ts->local, local, sizeof(ts->local));
		ts->has_local = true;
	}
	// From here on the client's interface and this socket point at each other. Moving the
	// unique_ptr into the list afterwards leaves the object at the same address, so the link
	// holds.
	interface_plug_plug(&ts->xfer, intf);
	test_sockets->push_back(std::move(ts));
	return 0;
}

// The consumer: writes every delivery at its offset.
struct consumer {
	refcount refcnt;
	object_interface xfer;
	bytes file;
	int64_t announced = -1; // largest seek
	bool closed = false;
	// Starts at 1, which no test expects as a result, so a 0 seen later must come from a real
	// close.
	int rc = 1;
	size_t window = ~size_t(0);
};
// An empty delivery is a seek that announces a size and writes nothing. Deliveries with data may
// come in any order, and each must carry an absolute offset.
int c_deliver(consumer* c, io_buffer* iobuf, xfer_metadata* meta) {
	EXPECT_TRUE(meta->flags & XFER_FL_ABS_OFFSET);
	size_t len = iob_len(iobuf);
	size_t off = static_cast<size_t>(meta->offset);
	if (!len) {
		c->announced = std::max(c->announced, meta->offset);
	} else {
		// Growing fills the gap with zero bytes: if 512 bytes arrive at offset 512 first, the file
		// becomes 1024 long with a zeroed first half. Its length therefore says nothing about
		// completeness, and tests compare the contents.
		if (c->file.size() < off + len)
			c->file.resize(off + len);
		c->file.replace(off, len, static_cast<char*>(iobuf->data), len);
	}
	free_iob(iobuf);
	return 0;
}
size_t c_window(consumer* c) { return c->window; }
void c_close(consumer* c, int rc) {
	c->closed = true;
	c->rc = rc;
	interface_shutdown(&c->xfer, rc);
}
const interface_operation c_ops[] = {
	INTF_OP(xfer_deliver, consumer, c_deliver),
	INTF_OP(xfer_window, consumer, c_window),
	INTF_OP(interface_close, consumer, c_close),
};
const interface_descriptor c_desc = INTF_DESC(consumer, xfer, c_ops);

// Requests go to port 69, while answers come from a port the server picks for the transfer, here
// 40000. Keeping the two apart lets tests see which one the client replies to.
const sockaddr_in server = inet("10.0.0.1", 69);
const sockaddr_in server_tid = inet("10.0.0.1", 40000);

struct tftp_fixture : testing::Test {
	std::vector<std::unique_ptr<test_socket>> sockets;
	consumer c;

	void SetUp() override {
		test_sockets = &sockets;
		ref_init(&c.refcnt, ref_no_free);
		intf_init(&c.xfer, &c_desc, &c.refcnt);
	}
	// The order matters: the request is closed first, the scheduler then gets turns to finish the
	// work left over, and only after that is the socket list detached, so a socket opened late
	// still lands in the fixture. The window and refusal globals are reset for the next test.
	void TearDown() override {
		// Whatever is still running is aborted, so nothing outlives the test.
		if (!c.closed)
			interface_close(&c.xfer, 0);
		for (unsigned i = 0; i < 6; i++)
			scheduler_step();
		test_sockets = nullptr;
		test_socket_window = ~size_t(0);
		test_socket_refusal = 0;
	}

	int open(const char* text) { return xfer_open_uri_string(&c.xfer, text); }
	// A fresh consumer with "tftp://10.0.0.1/f" requested, for the next row of a table.
	void reopen() {
		// Destroys the old sockets and overwrites the consumer in place, so the previous request
		// must have ended by now. SetUp has to follow because the fresh consumer's reference count
		// and interface aren't initialised yet.
		sockets.clear();
		c = consumer{};
		SetUp();
		// A failed ASSERT leaves only this function, which is why callers wrap reopen() in
		// ASSERT_NO_FATAL_FAILURE.
		ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
		step();
	}
	// Finds the first open socket without a local address, so the answer changes when the client
	// closes one and opens another. Tests that follow such a change keep the old pointer, which
	// stays valid until sockets is cleared.
	test_socket* unicast() {
		for (auto& s : sockets)
			if (!s->has_local && !s->closed)
				return s.get();
		return nullptr;
	}
	test_socket* multicast() {
		for (auto& s : sockets)
			if (s->has_local && !s->closed)
				return s.get();
		return nullptr;
	}
	// Lets the retry timers run at the current time (three permanent processes share the queue).
	void step() {
		for (unsigned i = 0; i < 9; i++)
			scheduler_step();
	}
	// Delivers one packet to the client as if it came from `from`, and returns the client's own
	// result for it. The buffer passes to the receiver, so it isn't freed here.
	int send(test_socket* ts, const bytes& pkt, const sockaddr_in& from = server_tid) {
		io_buffer* iobuf = alloc_iob(pkt.size());
		::memcpy(iob_put(iobuf, pkt.size()), pkt.data(), pkt.size());
		sockaddr_in src = from;
		xfer_metadata meta{};
		meta.src = reinterpret_cast<sockaddr*>(&src);
		return xfer_deliver(&ts->xfer, iobuf, &meta);
	}
	bytes last_sent(test_socket* ts) { return ts->sent.empty() ? bytes() : ts->sent.back().payload; }

	// Plays a server that sends `file` in blocks of `blksize` and answers each ACK with
	// the next block; OACK first when `oack` is not empty. Returns the DATA sent.
	unsigned serve(const bytes& file, uint32_t blksize, std::initializer_list<const char*> oack) {
		step();
		test_socket* ts = unicast();
		EXPECT_TRUE(ts);
		if (!ts)
			return 0;
		// A transfer ends with a block shorter than blksize, so an exact multiple needs an extra
		// empty one: 1024 bytes in blocks of 512 make 1024 / 512 + 1 = 3 blocks, and 5 bytes make
		// 1.
		uint32_t blocks = uint32_t(file.size() / blksize) + 1;
		uint32_t next = 1;
		// An OACK is answered with an ACK of block 0, which asks for the first DATA. Without
		// options the server starts with block 1 straight away.
		if (oack.size()) {
			send(ts, oack_pkt(oack));
			EXPECT_EQ(last_sent(ts), ack_pkt(0));
		}
		for (; next <= blocks && !c.closed; next++) {
			// For the empty last block the offset equals the file size, which substr accepts and
			// answers with an empty string.
			size_t off = size_t(next - 1) * blksize;
			bytes payload = file.substr(off, std::min<size_t>(blksize, file.size() - off));
			send(ts, data_pkt(uint16_t(next), payload));
			if (last_sent(ts) != ack_pkt(uint16_t(next))) {
				ADD_FAILURE() << "no ACK of block " << next;
				break;
			}
		}
		return next - 1;
	}
};

bytes pattern(size_t n) {
	bytes s(n, 0);
	// i * 7 alone repeats every 256 bytes, which would make all 512-byte blocks alike. Adding i /
	// 251 sets them apart: byte 0 is 0, byte 512 is 2 and byte 1024 is 4, so a block stored at the
	// wrong offset shows up in the comparison.
	for (size_t i = 0; i < n; i++)
		s[i] = char((i * 7 + i / 251) & 0xff);
	return s;
}

TEST_F(tftp_fixture, first_request_names_file_and_options) {
	ASSERT_EQ(open("tftp://10.0.0.1/boot/probe.efi"), 0);
	step();
	test_socket* ts = unicast();
	ASSERT_TRUE(ts);
	EXPECT_EQ(addr_text(ts->peer), "10.0.0.1:69");
	ASSERT_EQ(ts->sent.size(), 1u);
	EXPECT_EQ(ts->sent[0].payload,
		  be16(1) + z("boot/probe.efi") + z("octet") + z("blksize") + z("1432") + z("tsize") + z("0"));
	// No destination is given yet, because the server's answering port is still unknown; the
	// request goes to the socket's peer.
	EXPECT_EQ(ts->sent[0].dest, "");
}

TEST_F(tftp_fixture, consumer_window_bounds_requested_block_size) {
	// The client asks for the smaller of its own 1432 and what the consumer can take, hence 800.
	c.window = 800;
	ASSERT_EQ(open("tftp://10.0.0.1:6969/f"), 0);
	step();
	ASSERT_TRUE(unicast());
	EXPECT_EQ(addr_text(unicast()->peer), "10.0.0.1:6969");
	EXPECT_EQ(last_sent(unicast()), be16(1) + z("f") + z("octet") + z("blksize") + z("800") + z("tsize") + z("0"));
}

TEST_F(tftp_fixture, tftm_asks_for_multicast) {
	ASSERT_EQ(open("tftm://10.0.0.1/f"), 0);
	step();
	EXPECT_EQ(last_sent(unicast()), be16(1) + z("f") + z("octet") + z("blksize") + z("1432") + z("tsize") + z("0") +
						z("multicast") + z(""));
}

TEST_F(tftp_fixture, uri_needs_host_and_absolute_path) {
	// Both are refused by the open call itself, before a socket exists, so the result is read from
	// its return value and not from a close.
	EXPECT_EQ(open("tftp:///f"), TFTP_EINVAL);
	EXPECT_EQ(open("tftp://10.0.0.1"), TFTP_EINVAL);
	EXPECT_TRUE(sockets.empty());
}

// Whole transfers against a well-behaved server.
struct transfer_case {
	const char* name;
	size_t size;
	uint32_t blksize;
	bool with_tsize;
};

TEST_F(tftp_fixture, transfers_complete_with_and_without_options) {
	const transfer_case cases[] = {
		{"few bytes", 5, 512, false},
		{"empty, no tsize", 0, 512, false},
		{"empty, tsize", 0, 512, true},
		{"exact multiple, no tsize", 1024, 512, false},
		{"exact multiple, tsize", 3 * 1432, 1432, true},
		{"negotiated 1000", 2500, 1000, true},
	};
	for (auto& tc : cases) {
		SCOPED_TRACE(tc.name);
		// The same restart as reopen(), but without the step, since serve() does that itself.
		sockets.clear();
		c = consumer{};
		SetUp();
		bytes file = pattern(tc.size);
		ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
		// The option list holds bare pointers into these strings, so they must outlive the call to
		// serve().
		std::string bs = std::to_string(tc.blksize), ts = std::to_string(tc.size);
		unsigned blocks;
		if (tc.blksize != 512 || tc.with_tsize)
			blocks = tc.with_tsize ? serve(file, tc.blksize, {"blksize", bs.c_str(), "tsize", ts.c_str()})
					       : serve(file, tc.blksize, {"blksize", bs.c_str()});
		else
			blocks = serve(file, tc.blksize, {});
		// serve() stops as soon as the consumer is closed, so this also proves the request didn't
		// end early. For 3 * 1432 bytes the announced size is reached after block 3, yet the empty
		// block 4 is still needed.
		EXPECT_EQ(blocks, tc.size / tc.blksize + 1);
		EXPECT_TRUE(c.closed);
		EXPECT_EQ(c.rc, 0);
		EXPECT_EQ(c.file, file);
		if (tc.with_tsize) {
			EXPECT_EQ(c.announced, int64_t(tc.size));
		}
		EXPECT_TRUE(unicast() == nullptr); // socket shut
	}
}

TEST_F(tftp_fixture, acks_go_to_the_answering_port_and_name_the_unbroken_run) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	test_socket* ts = unicast();
	// Three full blocks and one of 10 bytes, 1546 in total, sent in the order 2, 4, 1, 3. An ACK
	// names the last block before the first gap: 0 after blocks 2 and 4, 2 once block 1 joins
	// them, and 4 when block 3 closes the last gap, which also ends the transfer.
	bytes file = pattern(3 * 512 + 10);
	send(ts, oack_pkt({"tsize", "1546"}));
	EXPECT_EQ(ts->sent.back().dest, "10.0.0.1:40000");
	send(ts, data_pkt(2, file.substr(512, 512)));
	EXPECT_EQ(last_sent(ts), ack_pkt(0));
	send(ts, data_pkt(4, file.substr(1536)));
	EXPECT_EQ(last_sent(ts), ack_pkt(0));
	send(ts, data_pkt(1, file.substr(0, 512)));
	EXPECT_EQ(last_sent(ts), ack_pkt(2));
	EXPECT_FALSE(c.closed);
	send(ts, data_pkt(3, file.substr(1024, 512)));
	EXPECT_EQ(last_sent(ts), ack_pkt(4));
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

// Blocks of 8 bytes, so the 16-bit block number wraps without a large file.
TEST_F(tftp_fixture, block_number_wraps_and_late_duplicates_are_old) {
	// Gives 65541 blocks, the last with 3 bytes. Block 0x10000 travels as number 0 and block
	// 0x10001 as number 1, so the client has to work out the full number from its progress.
	const uint32_t blocks = 0x10000 + 5;
	bytes file = pattern(size_t(blocks - 1) * 8 + 3);
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	test_socket* ts = unicast();
	send(ts, oack_pkt({"blksize", "8"}));
	for (uint32_t n = 1; n <= blocks && !c.closed; n++) {
		uint16_t wire = uint16_t(n);
		send(ts, data_pkt(wire, file.substr(size_t(n - 1) * 8, 8)));
		// One duplicate just before the wrap and one just after it. The second carries number 1,
		// which the file's very first block also used. The payload of X bytes would spoil the
		// final comparison if it were written.
		if (n == 0xffff || n == 0x10001) {
			// The server missed our ACK and sends the block again: the ACK goes again,
			// and nothing else moves.
			size_t before = ts->sent.size();
			send(ts, data_pkt(wire, "XXXXXXXX"));
			ASSERT_EQ(ts->sent.size(), before + 1) << n;
			ASSERT_EQ(last_sent(ts), ack_pkt(wire));
		}
		ASSERT_EQ(last_sent(ts), ack_pkt(wire)) << n;
	}
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

TEST_F(tftp_fixture, error_packets_end_with_their_error) {
	// Codes 1, 2 and 4 have errors of their own; 3 and 0 stand for the codes that share
	// TFTP_ENOTSUP.
	const struct {
		uint16_t code;
		int rc;
	} cases[] = {{1, TFTP_ENOENT}, {2, TFTP_EACCES}, {4, TFTP_ENOTTY}, {3, TFTP_ENOTSUP}, {0, TFTP_ENOTSUP}};
	for (auto& tc : cases) {
		SCOPED_TRACE(tc.code);
		ASSERT_NO_FATAL_FAILURE(reopen());
		send(unicast(), error_pkt(tc.code, "File not found"));
		EXPECT_TRUE(c.closed);
		EXPECT_EQ(c.rc, tc.rc);
	}
}

TEST_F(tftp_fixture, stray_packets_are_dropped_without_ending) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	test_socket* ts = unicast();
	EXPECT_EQ(send(ts, be16(3).substr(0, 1)), TFTP_EINVAL); // one byte
	send(ts, oack_pkt({"tsize", "600"}));
	EXPECT_EQ(send(ts, data_pkt(1, "x"), inet("10.0.0.2", 40000)), TFTP_EINVAL);
	EXPECT_EQ(send(ts, data_pkt(1, "x"), inet("10.0.0.1", 40001)), TFTP_EINVAL);
	EXPECT_EQ(send(ts, be16(5) + "\0"), TFTP_EINVAL); // short ERROR
	EXPECT_EQ(send(ts, be16(9) + "junk"), TFTP_EINVAL);
	EXPECT_EQ(send(ts, be16(4) + be16(1)), TFTP_EINVAL); // an ACK
	EXPECT_FALSE(c.closed);
	EXPECT_TRUE(c.file.empty());
}

TEST_F(tftp_fixture, malformed_data_and_options_end_the_request) {
	// Each row first sends the optional OACK, which must be accepted, and then the bad packet,
	// whose error must come back both from the delivery and as the consumer's closing status.
	// Limits are probed one step outside: 513 bytes against the default 512, 1433 against the
	// requested 1432, and 7 against the minimum of 8. In the bitmap row, 40000000000 bytes in
	// blocks of 8 would be 5000000000 blocks, more than 32 bits can count.
	const struct {
		const char* name;
		bytes oack; // empty: none
		bytes pkt;
		int rc;
	} cases[] = {
		{"short DATA", "", be16(3) + "\x00", TFTP_EINVAL},
		{"block 0", "", data_pkt(0, "x"), TFTP_EINVAL},
		{"DATA over block size", "", data_pkt(1, bytes(513, 'a')), TFTP_EINVAL},
		{"DATA over negotiated size", oack_pkt({"blksize", "100"}), data_pkt(1, bytes(101, 'a')), TFTP_EINVAL},
		{"blksize trailing", "", oack_pkt({"blksize", "512x"}), TFTP_EINVAL_BLKSIZE},
		{"blksize above request", "", oack_pkt({"blksize", "1433"}), TFTP_EINVAL_BLKSIZE},
		{"blksize below 8", "", oack_pkt({"BlkSize", "7"}), TFTP_EINVAL_BLKSIZE},
		{"blksize huge", "", oack_pkt({"blksize", "99999999999999999999999"}), TFTP_EINVAL_BLKSIZE},
		{"tsize trailing", "", oack_pkt({"TSIZE", "12 "}), TFTP_EINVAL_TSIZE},
		{"tsize past the bitmap", oack_pkt({"blksize", "8"}), oack_pkt({"tsize", "40000000000"}), TFTP_EFBIG},
		{"multicast no comma", "", oack_pkt({"multicast", "239.1.1.1"}), TFTP_EINVAL_MC_NO_PORT},
		{"multicast one comma", "", oack_pkt({"multicast", "239.1.1.1,1758"}), TFTP_EINVAL_MC_NO_MC},
		{"multicast bad master", "", oack_pkt({"multicast", ",,1x"}), TFTP_EINVAL_MC_INVALID_MC},
		{"multicast bad address", "", oack_pkt({"multicast", "239.1.1,1758,1"}), TFTP_EINVAL_MC_INVALID_IP},
		{"multicast bad port", "", oack_pkt({"multicast", "239.1.1.1,17x,1"}), TFTP_EINVAL_MC_INVALID_PORT},
		{"multicast port too big", "", oack_pkt({"multicast", "239.1.1.1,70000,1"}),
		 TFTP_EINVAL_MC_INVALID_PORT},
	};
	for (auto& tc : cases) {
		SCOPED_TRACE(tc.name);
		ASSERT_NO_FATAL_FAILURE(reopen());
		if (!tc.oack.empty())
			send(unicast(), tc.oack);
		EXPECT_EQ(send(unicast(), tc.pkt), tc.rc);
		EXPECT_TRUE(c.closed);
		EXPECT_EQ(c.rc, tc.rc);
		EXPECT_TRUE(c.file.empty());
	}
}

// A block shorter than the block size is the file's last: one that leaves bytes before
// it unsent ends the request with an error, never with success over a hole.
TEST_F(tftp_fixture, short_blocks_that_leave_a_hole_end_the_request) {
	struct block {
		uint16_t number; // 0: an OACK announcing `len` as the file's size
		size_t len;
	};
	// A short block fixes the end of the file at its offset plus its length. Block 2 with 100
	// bytes ends it at 512 + 100 = 612, which contradicts a tsize of 1300, a block 3 in either
	// order, or a later tsize of 2048. An end of 612 that matches tsize is still refused once an
	// empty block 3 arrives at offset 1024.
	const struct {
		const char* name;
		const char* tsize; // null: no OACK
		std::vector<block> blocks;
	} cases[] = {
		{"short block in the middle, tsize", "1300", {{1, 512}, {2, 100}}},
		{"empty block in the middle, tsize", "1300", {{1, 512}, {2, 0}}},
		{"last block short of tsize", "1300", {{1, 512}, {2, 512}, {3, 100}}},
		{"short block before a later one", nullptr, {{3, 512}, {1, 512}, {2, 100}}},
		{"empty block before a later one", nullptr, {{3, 100}, {2, 0}}},
		{"later block after a short one", nullptr, {{2, 100}, {3, 512}}},
		{"later empty block after a short one, tsize", "612", {{2, 100}, {3, 0}}},
		{"size past a short one announced after it", nullptr, {{2, 100}, {0, 2048}}},
	};
	bytes file = pattern(4 * 512);
	for (auto& tc : cases) {
		SCOPED_TRACE(tc.name);
		ASSERT_NO_FATAL_FAILURE(reopen());
		if (tc.tsize)
			send(unicast(), oack_pkt({"tsize", tc.tsize}));
		int rc = 0;
		for (size_t i = 0; i < tc.blocks.size(); i++) {
			// The packets before the last must leave the request running, so that the error can be
			// pinned on the last one.
			EXPECT_FALSE(c.closed) << "ended before block " << i;
			const block& b = tc.blocks[i];
			std::string size = std::to_string(b.len);
			bytes pkt = b.number ? data_pkt(b.number, file.substr(size_t(b.number - 1) * 512, b.len))
					     : oack_pkt({"tsize", size.c_str()});
			rc = send(unicast(), pkt);
		}
		EXPECT_EQ(rc, TFTP_EINVAL);
		EXPECT_TRUE(c.closed);
		EXPECT_EQ(c.rc, TFTP_EINVAL);
	}
}

TEST_F(tftp_fixture, block_size_is_fixed_once_data_flows) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	send(unicast(), oack_pkt({"blksize", "100"}));
	send(unicast(), data_pkt(1, bytes(100, 'a')));
	send(unicast(), oack_pkt({"blksize", "100"})); // the same again is harmless
	EXPECT_FALSE(c.closed);
	// With block 1 stored as 100 bytes, block 2 belongs at offset 100; a size of 50 would move it
	// to 50, over data already written.
	EXPECT_EQ(send(unicast(), oack_pkt({"blksize", "50"})), TFTP_EINVAL_BLKSIZE);
	EXPECT_EQ(c.rc, TFTP_EINVAL_BLKSIZE);
}

TEST_F(tftp_fixture, oack_walk_stops_at_an_unterminated_pair) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	// "tsize" has no terminated value: ignored, the known option before it still counts.
	send(unicast(), be16(6) + z("blksize") + z("64") + z("unknown") + z("x") + "tsize" + '\0' + "12");
	EXPECT_FALSE(c.closed);
	EXPECT_EQ(last_sent(unicast()), ack_pkt(0));
	// A full block of 64 shows the first option took effect, and the single byte after it ends the
	// file at 65 bytes. A tsize of 12 would have clashed with that.
	send(unicast(), data_pkt(1, bytes(64, 'a')));
	send(unicast(), data_pkt(2, "b"));
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, bytes(64, 'a') + "b");
}

TEST_F(tftp_fixture, requests_back_off_then_time_out) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	unsigned long start = currticks();
	step();
	test_socket* ts = unicast();
	ASSERT_TRUE(ts);
	ASSERT_EQ(ts->sent.size(), 1u); // at once
	std::vector<unsigned long> at{0};
	// Polls every 16 ticks of virtual time, so a resend can be noted up to 16 ticks late. The
	// limit of 40 seconds only stops the loop if the request never gives up.
	for (unsigned t = 0; t < 40 * TICKS_PER_SEC && !c.closed; t += 16) {
		size_t before = ts->sent.size();
		step();
		if (ts->sent.size() != before)
			at.push_back(currticks() - start);
		virtual_clock_advance(16);
	}
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, TFTP_ETIMEDOUT);
	ASSERT_GE(at.size(), 4u);
	// Needs two gaps to compare, so it starts at the third request. Asking for more than 1.5 times
	// the previous gap leaves room for the polling error: after a gap of 256 ticks the next must
	// exceed 384.
	for (size_t i = 2; i < at.size(); i++) // each wait roughly doubles
		EXPECT_GT(at[i] - at[i - 1], (at[i - 1] - at[i - 2]) * 3 / 2) << i;
	for (auto& p : ts->sent)
		EXPECT_EQ(get_be16(p.payload.data()), TFTP_RRQ);
}

TEST_F(tftp_fixture, socket_without_window_defers_the_request) {
	test_socket_window = 0;
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	step();
	test_socket* ts = unicast();
	ASSERT_TRUE(ts);
	EXPECT_TRUE(ts->sent.empty());
	// Once the window opens, the request must go out within a second by itself, with nothing else
	// to wake it.
	ts->window = 1500;
	for (unsigned t = 0; t < TICKS_PER_SEC && ts->sent.empty(); t++) {
		virtual_clock_advance(1);
		step();
	}
	EXPECT_EQ(ts->sent.size(), 1u);
}

// A timer of some other object, such as the resolver's.
struct other_timer {
	refcount refcnt;
	retry_timer timer;
	bool fired = false;
	static void fire(other_timer* o, int) { o->fired = true; }
};

// While the request waits for its socket (the server's name resolving), the resolver's
// own timer still fires: a lost DNS query is sent again, a silent server times out.
TEST_F(tftp_fixture, waiting_for_the_socket_leaves_other_timers_their_turn) {
	test_socket_window = 0;
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	other_timer other;
	ref_init(&other.refcnt, ref_no_free);
	timer_init(&other.timer, TIMER_INIT(other_timer, timer, other_timer::fire), &other.refcnt);
	retry_timer_start_fixed(&other.timer, 100);
	for (unsigned t = 0; t < 10 * TICKS_PER_SEC && !other.fired; t++) {
		virtual_clock_advance(1);
		step();
	}
	EXPECT_TRUE(other.fired);
	// The timer lives on this function's stack, so it must not be left running when the function
	// returns, even if it never fired.
	retry_timer_stop(&other.timer);
}

TEST_F(tftp_fixture, failing_socket_ends_the_request_with_its_error) {
	test_socket_refusal = -77;
	// The refusal doesn't show in the open call, which still returns 0; it reaches the consumer as
	// the closing status.
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, -77);
}

TEST_F(tftp_fixture, consumer_close_aborts_at_the_peer) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	step();
	test_socket* ts = unicast();
	// Lets the client learn the answering port, so the abort can be sent to port 40000 and not to
	// 69.
	send(ts, data_pkt(1, bytes(512, 'a')));
	interface_close(&c.xfer, -5);
	ASSERT_FALSE(ts->sent.empty());
	EXPECT_EQ(ts->sent.back().payload, error_pkt(0, "TFTP Aborted"));
	EXPECT_EQ(ts->sent.back().dest, "10.0.0.1:40000");
	EXPECT_TRUE(ts->closed);
}

TEST_F(tftp_fixture, window_answers_the_block_size) {
	ASSERT_EQ(open("tftp://10.0.0.1/f"), 0);
	// Before negotiation the answer is TFTP's default block of 512, not the 1432 the client is
	// about to request.
	EXPECT_EQ(xfer_window(&c.xfer), 512u);
	step();
	send(unicast(), oack_pkt({"blksize", "1024"}));
	EXPECT_EQ(xfer_window(&c.xfer), 1024u);
}

TEST_F(tftp_fixture, tftm_non_master_listens_until_asked_directly) {
	ASSERT_EQ(open("tftm://10.0.0.1/f"), 0);
	step();
	test_socket* ts = unicast();
	// The multicast value is address, port and a master flag. With flag 0 the client joins the
	// group but sends no ACKs, as another client is driving the transfer.
	send(ts, oack_pkt({"multicast", "239.1.2.3,1758,0", "tsize", "1030"}));
	test_socket* mc = multicast();
	ASSERT_TRUE(mc);
	EXPECT_EQ(addr_text(mc->peer), "239.1.2.3:1758");
	EXPECT_EQ(addr_text(mc->local), "239.1.2.3:1758");
	EXPECT_TRUE(ts->sent.size() == 1); // only the RRQ: no ACK from a non-master
	bytes file = pattern(1030);
	send(mc, data_pkt(2, file.substr(512, 512)));
	send(mc, data_pkt(1, file.substr(0, 512)));
	EXPECT_EQ(ts->sent.size(), 1u);
	EXPECT_EQ(mc->sent.size(), 0u);
	// Made master: the server talks to us directly, and we acknowledge.
	send(ts, oack_pkt({"multicast", ",,1"}));
	EXPECT_EQ(multicast(), mc); // empty address and port keep the group
	// Blocks 1 and 2 were stored silently, so the first ACK as master names block 2 and the server
	// need only send the last 6 bytes.
	EXPECT_EQ(last_sent(ts), ack_pkt(2));
	send(mc, data_pkt(3, file.substr(1024)));
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

TEST_F(tftp_fixture, mtftp_falls_back_to_tftp_after_silence) {
	ASSERT_EQ(open("mtftp://10.0.0.1/f"), 0);
	// The group socket exists before the first step, so the client is already listening when its
	// request goes out.
	test_socket* mc = multicast();
	ASSERT_TRUE(mc);
	EXPECT_EQ(addr_text(mc->local), "239.255.1.1:3001");
	step();
	test_socket* ts = unicast();
	ASSERT_TRUE(ts);
	EXPECT_EQ(addr_text(ts->peer), "10.0.0.1:1759");
	// Three unanswered requests, sent without options, come before the fallback. The next loop
	// then waits for the third to time out as well.
	for (unsigned t = 0; t < 120 * TICKS_PER_SEC && ts->sent.size() < 3; t += 16) {
		step();
		virtual_clock_advance(16);
	}
	ASSERT_EQ(ts->sent.size(), 3u);
	for (auto& p : ts->sent)
		EXPECT_EQ(p.payload, be16(1) + z("f") + z("octet"));
	for (unsigned t = 0; t < 120 * TICKS_PER_SEC && !ts->closed; t += 16) {
		step();
		virtual_clock_advance(16);
	}
	step(); // the new server address resolves
	EXPECT_TRUE(ts->closed);
	EXPECT_TRUE(mc->closed);
	EXPECT_EQ(multicast(), nullptr);
	test_socket* plain = unicast();
	// The old socket is still held in the list, so a new one can't reuse its address and comparing
	// pointers is reliable.
	ASSERT_NE(plain, ts);
	EXPECT_EQ(addr_text(plain->peer), "10.0.0.1:69");
	ASSERT_EQ(plain->sent.size(), 1u);
	EXPECT_EQ(plain->sent[0].payload,
		  be16(1) + z("f") + z("octet") + z("blksize") + z("1432") + z("tsize") + z("0"));
	EXPECT_FALSE(c.closed);
}

TEST_F(tftp_fixture, mtftp_listens_without_acks_and_asks_again_when_quiet) {
	ASSERT_EQ(open("mtftp://10.0.0.1/f"), 0);
	step();
	test_socket* mc = multicast();
	test_socket* ts = unicast();
	bytes file = pattern(700);
	send(mc, data_pkt(1, file.substr(0, 512)), server);
	EXPECT_EQ(ts->sent.size(), 1u); // the RRQ only
	// Silence: a fresh unicast socket asks again, the block already here is kept.
	for (unsigned t = 0; t < 20 * TICKS_PER_SEC && unicast() == ts; t += 16) {
		step();
		virtual_clock_advance(16);
	}
	step();
	test_socket* again = unicast();
	ASSERT_TRUE(again);
	ASSERT_NE(again, ts);
	EXPECT_EQ(last_sent(again), be16(1) + z("f") + z("octet"));
	// Block 1 comes round again as a duplicate, and the remaining 188 bytes complete the file.
	send(mc, data_pkt(1, file.substr(0, 512)), server);
	send(mc, data_pkt(2, file.substr(512)), server);
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

// Blocks heard on the group before the fallback say nothing about the new transfer.
TEST_F(tftp_fixture, mtftp_fallback_starts_the_file_afresh) {
	ASSERT_EQ(open("mtftp://10.0.0.1/f"), 0);
	step();
	// Blocks of 512, 512 and 76 bytes. The last one is heard on the group first, and after the
	// fallback the whole file is sent again over the new socket.
	bytes file = pattern(1100);
	send(multicast(), data_pkt(3, file.substr(1024)), server);
	test_socket* first = unicast();
	for (unsigned t = 0; t < 120 * TICKS_PER_SEC && multicast(); t += 16) {
		step();
		virtual_clock_advance(16);
	}
	ASSERT_EQ(multicast(), nullptr);
	test_socket* plain = unicast();
	ASSERT_NE(plain, first);
	send(plain, oack_pkt({"blksize", "512", "tsize", "1100"}));
	send(plain, data_pkt(1, file.substr(0, 512)));
	EXPECT_FALSE(c.closed);
	send(plain, data_pkt(2, file.substr(512, 512)));
	send(plain, data_pkt(3, file.substr(1024)));
	EXPECT_TRUE(c.closed);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

TEST_F(tftp_fixture, dhcp_filename_without_scheme_opens_tftp) {
	// Port 0 leaves the choice open, and the request must then go to 69.
	sockaddr_in next_server = inet("10.0.0.1", 0);
	uri* u = uri_for_tftp_server(reinterpret_cast<sockaddr*>(&next_server), "probe.efi");
	ASSERT_TRUE(u);
	ASSERT_EQ(xfer_open_uri(&c.xfer, u), 0);
	// Drops the test's own reference before the request has been sent, so the request has to
	// manage without it.
	uri_put(u);
	step();
	ASSERT_TRUE(unicast());
	EXPECT_EQ(addr_text(unicast()->peer), "10.0.0.1:69");
	// The 2-byte opcode plus the 9 letters of the name and its zero byte make 12. The name goes
	// out as given, with no slash in front.
	EXPECT_EQ(last_sent(unicast()).substr(0, 12), be16(1) + z("probe.efi"));
	bytes file = "MZ-probe";
	send(unicast(), data_pkt(1, file));
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.file, file);
}

TEST(tftp_next_server, working_uri_follows_next_server_once_per_address) {
	in_addr a{}, b{};
	ipv4_parse_dotted("10.9.8.7", &a);
	ipv4_parse_dotted("10.9.8.6", &b);
	ASSERT_EQ(settings_store(nullptr, &next_server_setting, &a, sizeof(a)), 0);
	ASSERT_TRUE(cwuri);
	char text[64];
	uri_format(cwuri, text, sizeof(text));
	EXPECT_STREQ(text, "tftp://10.9.8.7/");
	uri* first = cwuri;
	ASSERT_EQ(settings_store(nullptr, &next_server_setting, &a, sizeof(a)), 0);
	// Storing the same address again must keep the very same URI object, so the pointers are
	// compared and not the text.
	EXPECT_EQ(cwuri, first);
	ASSERT_EQ(settings_store(nullptr, &next_server_setting, &b, sizeof(b)), 0);
	uri_format(cwuri, text, sizeof(text));
	EXPECT_STREQ(text, "tftp://10.9.8.6/");
	// The setting and the working URI are global, so both are cleared to keep them from leaking
	// into later tests.
	settings_store(nullptr, &next_server_setting, nullptr, 0);
	change_working_uri(nullptr);
}

} // namespace
