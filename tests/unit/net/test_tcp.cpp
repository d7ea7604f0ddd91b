/*
 * Tests the TCP client from both ends: the fixture plays the user above, through a transfer
 * interface, and the peer below, by injecting whole Ethernet frames into a simulated card. Time is
 * a virtual clock, so timeouts pass without waiting. A test opens a connection, learns its local
 * port from the SYN, then alternates send() with out(), which hands back each sent segment once.
 * The handshake's own ACK stays unread after establish(), so tests that count later segments call
 * out() first to drop it.
 */
#include "tests/unit/net/tcp_test.h"
#include "core/init.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/pending.h"

namespace tarn::net_test {
namespace {

struct TcpTest : ip_fixture {
	test_nic* nic = nullptr;
	tcp_user user;
	size_t seen = 0; // frames already read back
	// The peer's SYN takes this number, so its first data byte is peer_isn + 1, here 5001.
	uint32_t peer_isn = 5000;
	// The local port, known only from the source port of our SYN. It must be set before send(),
	// which writes it over the destination port it is given.
	uint16_t port = 0;
	bool arp_done = false;

	void SetUp() override {
		virtual_clock_set(100000);
		nic = configured(mac_a, tcp_me, ip(255, 255, 255, 0));
	}
	void TearDown() override {
		// Whatever a test leaves open goes away as at shutdown.
		tcp_shutdown(0);
		// Checked only after the shutdown: no connection may remain, and each pending operation
		// taken must have been given back, or the next test would start with leftovers.
		EXPECT_TRUE(list_empty(&tcp_conns));
		EXPECT_EQ(pending_total, 0);
		ip_fixture::TearDown();
	}
	// The first connection on the list, or nullptr when there is none. snd_next() and many tests
	// use the result unchecked, so the connection must still exist there.
	tcp_connection* conn() {
		return list_empty(&tcp_conns) ? nullptr : list_first_entry(&tcp_conns, tcp_connection, list);
	}
	// The first run lets the stack begin resolving the peer's address, the update then supplies
	// it, and the second run lets a segment held for it leave. The update is tried again on each
	// call until it returns 0.
	void steps(unsigned n = 8) {
		run_steps(n);
		if (!arp_done && neighbour_update(nic->netdev, &ipv4_protocol, &tcp_them, mac_peer) == 0)
			arp_done = true;
		run_steps(n);
	}
	// Segments Tarn sent since the last call.
	std::vector<sent_seg> out() {
		std::vector<sent_seg> r;
		// The cursor also moves past frames that are not TCP, such as ARP, so these are skipped
		// for good.
		for (; seen < nic->sent.size(); seen++) {
			if (is_tcp_frame(nic->sent[seen]))
				r.push_back(parse_seg(nic->sent[seen]));
		}
		return r;
	}
	void send(seg_spec s) {
		s.dport = port;
		test_nic_inject(nic,
				eth_frame(mac_a, mac_peer, 0x0800, ipv4_packet(tcp_them, tcp_me, 6, tcp_segment(s))));
		// Runs the stack before returning, so a reply to the injected segment is already there for
		// the next out().
		steps(8);
	}
	int open(uint16_t peer_port = 80) {
		sockaddr_in peer{};
		peer.sin_family = AF_INET;
		peer.sin_addr = tcp_them;
		peer.sin_port = htons(peer_port);
		return tcp_open(&user.xfer, reinterpret_cast<sockaddr*>(&peer), nullptr);
	}
	// Opens and completes the handshake; returns our SYN.
	sent_seg establish(bytes synack_options = {}) {
		EXPECT_EQ(open(), 0);
		steps();
		auto o = out();
		EXPECT_EQ(o.size(), 1u);
		// ASSERT macros return without a value and so cannot be used in this function; an empty
		// segment is returned by hand instead.
		if (o.empty())
			return {};
		port = o[0].sport;
		// A SYN takes one sequence number, so the answer acknowledges seq + 1.
		send({80, 0, peer_isn, o[0].seq + 1, TCP_SYN | TCP_ACK, 0xffff, synack_options, {}});
		return o[0];
	}
	uint32_t snd_next() { return conn()->snd_seq; }
	// Hands data down as the user would. No steps are run here: tests that call out() straight
	// afterwards see a segment sent from within the delivery itself.
	void deliver(const bytes& data) {
		io_buffer* iobuf = alloc_iob(data.size());
		memcpy(iob_put(iobuf, data.size()), data.data(), data.size());
		ASSERT_EQ(xfer_deliver_iob(&user.xfer, iobuf), 0);
	}
};

// MSS 0x05b4 (1460), window scale 7, SACK permitted, and a timestamp of 9 with an echo of 0. The
// NOPs pad the list to 24 bytes, a multiple of four as the header length requires.
const bytes full_options = {TCP_OPTION_MSS,
			    4,
			    0x05,
			    0xb4,
			    TCP_OPTION_NOP,
			    TCP_OPTION_WS,
			    3,
			    7,
			    TCP_OPTION_NOP,
			    TCP_OPTION_NOP,
			    TCP_OPTION_SACK_PERMITTED,
			    2,
			    TCP_OPTION_NOP,
			    TCP_OPTION_NOP,
			    TCP_OPTION_TS,
			    10,
			    0,
			    0,
			    0,
			    9,
			    0,
			    0,
			    0,
			    0};

TEST_F(TcpTest, SynCarriesOptionsAndHandshakeEstablishes) {
	ASSERT_EQ(open(), 0);
	job_progress_record progress{};
	ASSERT_EQ(job_progress(&user.xfer, &progress), 0);
	EXPECT_STREQ(progress.message, "connecting");
	// Nothing leaves before the retransmission timer's first step.
	EXPECT_TRUE(out().empty());
	steps();
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	sent_seg syn = o[0];
	EXPECT_EQ(syn.flags, TCP_SYN);
	// 20 bytes of fixed header and 24 of options.
	EXPECT_EQ(syn.hlen, 44u);
	EXPECT_GE(syn.sport, 1025);
	// The timestamp value comes from the running clock, so those eight bytes are copied from the
	// segment itself and only the rest is really compared. The echo is checked separately below:
	// it is 0 because nothing has been heard from the peer yet.
	bytes expect = {1, 1, 8, 10};
	expect.insert(expect.end(), syn.options.begin() + 4, syn.options.begin() + 12); // tsval, tsecr
	expect.insert(expect.end(), {1, 1, 4, 2, 1, 3, 3, 9, 2, 4, 0x05, 0xb4});
	EXPECT_EQ(syn.options, expect);
	EXPECT_EQ(rd32(&syn.options[8]), 0u);

	port = syn.sport;
	send({80, 0, peer_isn, syn.seq + 1, TCP_SYN | TCP_ACK, 1000, full_options, {}});
	ASSERT_NE(conn(), nullptr);
	EXPECT_EQ(conn()->tcp_state, TCP_ESTABLISHED);
	EXPECT_EQ(conn()->snd_win_scale, 7);
	EXPECT_EQ(conn()->rcv_win_scale, 9);
	EXPECT_EQ(conn()->snd_win, 1000u); // a SYN's window is never scaled
	o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_ACK);
	EXPECT_EQ(o[0].ack, peer_isn + 1);
	// Our window is sent scaled down by our own factor: 65536 >> 9 is 128.
	EXPECT_EQ(o[0].win, (65536 >> 9));
	EXPECT_EQ(o[0].options.size(), 12u);   // timestamps only
	EXPECT_EQ(rd32(&o[0].options[8]), 9u); // echoes the peer's tsval
	progress = {};
	ASSERT_EQ(job_progress(&user.xfer, &progress), 0);
	EXPECT_STREQ(progress.message, "");

	// Later windows are scaled by the peer's factor.
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 100, {}, {}});
	// 100 << 7 is 12800 bytes.
	EXPECT_EQ(conn()->snd_win, 100u << 7);
}

// Scaling applies only when both sides offer it. Our SYN offered 9, but the plain answer must
// bring that back to 0, or the peer would misread our windows.
TEST_F(TcpTest, PeerWithoutScalingLeavesBothScalesZero) {
	establish();
	EXPECT_EQ(conn()->snd_win_scale, 0);
	EXPECT_EQ(conn()->rcv_win_scale, 0);
	EXPECT_EQ(conn()->flags & (TCP_TS_ENABLED | TCP_SACK_ENABLED), 0u);
}

// Each segment fits the peer's MSS (536 when it names none) and our path.
TEST_F(TcpTest, SegmentsCappedAtPeerMss) {
	// No option gives 536, and 0x0100 gives 256. 0x05b4 offers 1460, more than our side allows, so
	// 1208 holds.
	struct {
		bytes options;
		size_t cap;
	} cases[] = {
		{{}, 536},
		{{TCP_OPTION_MSS, 4, 0x01, 0x00}, 256},
		{{TCP_OPTION_MSS, 4, 0x05, 0xb4}, 1208},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.cap);
		sent_seg syn = establish(c.options);
		out();
		EXPECT_EQ(xfer_window(&user.xfer), c.cap);
		// More than any of the caps, so one segment goes and the rest stays queued until it is
		// acknowledged, although the peer's window has room for more.
		deliver(bytes(2000, 0x41));
		auto o = out();
		ASSERT_EQ(o.size(), 1u);
		EXPECT_EQ(o[0].data.size(), c.cap);
		EXPECT_EQ(o[0].flags, TCP_ACK | TCP_PSH);
		EXPECT_EQ(xfer_window(&user.xfer), 0u); // a buffer is queued
		// Acknowledging the first part sends the rest from where it stopped.
		send({80, 0, peer_isn + 1, syn.seq + 1 + uint32_t(c.cap), TCP_ACK, 0xffff, {}, {}});
		o = out();
		ASSERT_EQ(o.size(), 1u);
		EXPECT_EQ(o[0].seq, syn.seq + 1 + c.cap);
		// With a cap of 536, 1464 bytes remain and 536 go; with 1208, only the last 792 remain and
		// all go.
		EXPECT_EQ(o[0].data.size(), std::min<size_t>(2000 - c.cap, c.cap));
		tcp_shutdown(0);
		ASSERT_TRUE(list_empty(&tcp_conns));
		out();
		// 1 marks a user not yet closed. The shutdown closed the interface too, so it is set up
		// again before the next round opens.
		user.closed_rc = 1;
		intf_init(&user.xfer, &tcp_user_desc, &user.refcnt);
	}
}

TEST_F(TcpTest, SynAckForSomethingElseDrawsResetAndIsDropped) {
	ASSERT_EQ(open(), 0);
	steps();
	sent_seg syn = out().at(0);
	port = syn.sport;
	send({80, 0, peer_isn, syn.seq + 77, TCP_SYN | TCP_ACK, 0xffff, {}, {}});
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_RST | TCP_ACK);
	// The reset takes its sequence number from the wrong acknowledgement, so the peer can accept
	// it. The attempt itself stays in SYN_SENT, still open to a correct answer.
	EXPECT_EQ(o[0].seq, syn.seq + 77);
	EXPECT_EQ(o[0].ack, peer_isn);
	EXPECT_EQ(o[0].win, 0);
	EXPECT_EQ(o[0].hlen, 20u);
	EXPECT_EQ(conn()->tcp_state, TCP_SYN_SENT);
}

TEST_F(TcpTest, ResetAcceptedOnlyInsideTheWindow) {
	sent_seg syn = establish();
	uint32_t win = conn()->rcv_win;
	ASSERT_GT(win, 0u);
	// The window covers peer_isn + 1 up to peer_isn + win. This reset is one past the end and is
	// ignored; the next sits on the last number and is accepted, even with an acknowledgement
	// number of 0.
	send({80, 0, peer_isn + 1 + win, syn.seq + 1, TCP_RST, 0, {}, {}});
	EXPECT_EQ(user.closed_rc, 1);
	ASSERT_NE(conn(), nullptr);
	send({80, 0, peer_isn + 1 + win - 1, 0, TCP_RST, 0, {}, {}});
	EXPECT_EQ(user.closed_rc, TCP_ECONNRESET);
	EXPECT_TRUE(list_empty(&tcp_conns));
}

TEST_F(TcpTest, SegmentsForOtherPortsOrHostsAreDroppedSilently) {
	sent_seg syn = establish();
	out();
	seg_spec s{80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 0xffff, {}, {1, 2, 3}};
	s.dport = uint16_t(port + 1);
	EXPECT_EQ(tcp_rx(iob_with(tcp_segment(s)), nic->netdev, nullptr, nullptr, 0) == 0, false);
	s.dport = port;
	in_addr other = ip(10, 0, 0, 3);
	// Built by hand because send() would put in the right peer address. The other host's address
	// goes into both the IP header and the segment.
	test_nic_inject(nic, eth_frame(mac_a, mac_peer, 0x0800, ipv4_packet(other, tcp_me, 6, tcp_segment(s, other))));
	steps(2);
	EXPECT_TRUE(user.got.empty());
	EXPECT_TRUE(out().empty());
}

TEST_F(TcpTest, MalformedOptionsMakeTheSegmentInvalid) {
	sent_seg syn = establish();
	struct {
		bytes options;
		int rc;
	} cases[] = {
		{{TCP_OPTION_WS, 2, 7, 0}, TCP_EINVAL_OPTION},                             // below the kind's minimum
		{{TCP_OPTION_TS, 10, 0, 0}, TCP_EINVAL_OPTION},                            // runs past the header
		{{TCP_OPTION_NOP, TCP_OPTION_NOP, TCP_OPTION_NOP, 99}, TCP_EINVAL_OPTION}, // no length byte
		{{77, 0, 0, 0}, TCP_EINVAL_OPTION},                       // length 0 would never advance
		{{77, 6, 0, 0}, TCP_EINVAL_OPTION},                       // length beyond the options
		{{TCP_OPTION_END, 0xff, 0xff, 0xff}, 0},                  // END stops the parse
		{{TCP_OPTION_MSS, 2, TCP_OPTION_NOP, TCP_OPTION_NOP}, 0}, // a short MSS is skipped
		{{TCP_OPTION_SACK, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, 0}, // SACK blocks are ignored
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.options));
		seg_spec s{80, port, peer_isn + 1, syn.seq + 1, TCP_ACK, 0xffff, c.options, {}};
		bytes t = tcp_segment(s);
		// Called directly to see the return code, which is lost when a frame goes through the
		// card. The pseudo-header sum must match the segment's length for the checksum to hold.
		int rc = tcp_rx(iob_with(t), nic->netdev, reinterpret_cast<sockaddr_tcpip*>(&conn()->peer), nullptr,
				pshdr_sum(tcp_them, tcp_me, 6, t.size()));
		EXPECT_EQ(rc, c.rc);
	}
	// A header shorter than 20 bytes or longer than the segment, and a bad checksum.
	bytes t = tcp_segment({80, port, peer_isn + 1, syn.seq + 1, TCP_ACK, 0xffff, {}, {}});
	uint16_t ps = pshdr_sum(tcp_them, tcp_me, 6, t.size());
	// These edits also break the checksum, yet the header error is expected: lengths must be
	// checked first, before anything trusts them.
	EXPECT_EQ(tcp_rx(iob_with(bytes(t.begin(), t.begin() + 19)), nic->netdev, nullptr, nullptr, ps),
		  TCP_EINVAL_HDR);
	bytes bad = t;
	// The top four bits count 32-bit words: 4 means 16 bytes, below the minimum of 20.
	bad[12] = 0x40;
	EXPECT_EQ(tcp_rx(iob_with(bad), nic->netdev, nullptr, nullptr, ps), TCP_EINVAL_HDR);
	bad = t;
	// 6 words are 24 bytes, but the segment has only 20.
	bad[12] = 0x60;
	EXPECT_EQ(tcp_rx(iob_with(bad), nic->netdev, nullptr, nullptr, ps), TCP_EINVAL_HDR);
	bad = t;
	bad[4] ^= 1;
	EXPECT_EQ(tcp_rx(iob_with(bad), nic->netdev, nullptr, nullptr, ps), TCP_EINVAL_CSUM);
}

TEST_F(TcpTest, OversizedWindowScaleIsClamped) {
	establish({TCP_OPTION_WS, 3, 200});
	// Shifting a window by 200 bits would be undefined, so the peer's factor is limited when it is
	// stored.
	EXPECT_EQ(conn()->snd_win_scale, TCP_MAX_WINDOW_SCALE);
	send({80, 0, peer_isn + 1, snd_next(), TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->snd_win, 0xffffu << TCP_MAX_WINDOW_SCALE);
}

TEST_F(TcpTest, RetransmissionBacksOffUntilFailure) {
	ASSERT_EQ(open(), 0);
	steps();
	std::vector<unsigned long> times;
	// The bound ends the loop after 64000 ticks even if the connection never gives up.
	for (unsigned i = 0; i < 4000 && !list_empty(&tcp_conns); i++) {
		for (auto& s : out()) {
			EXPECT_EQ(s.flags, TCP_SYN);
			times.push_back(currticks());
		}
		virtual_clock_advance(16);
		run_steps(2);
	}
	EXPECT_TRUE(list_empty(&tcp_conns));
	EXPECT_EQ(user.closed_rc, TCP_ETIMEDOUT);
	ASSERT_GE(times.size(), 5u);
	// Times are read in steps of 16 ticks, hence the slack of 32: after a gap of 256, the next
	// must be at least 480.
	for (size_t i = 2; i < times.size(); i++) // each gap about twice the one before
		EXPECT_GE(times[i] - times[i - 1], 2 * (times[i - 1] - times[i - 2]) - 32);
}

TEST_F(TcpTest, DuplicateAckLeavesTheTimerAlone) {
	sent_seg syn = establish();
	deliver(bytes(100, 1));
	out();
	unsigned long start = conn()->timer.start;
	// Moves the clock so that a restarted timer would show a different start. The acknowledgement
	// below covers none of the 100 bytes, so it must not postpone their retransmission.
	virtual_clock_advance(10);
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 0xffff, {}, {}});
	EXPECT_TRUE(retry_timer_running(&conn()->timer));
	EXPECT_EQ(conn()->timer.start, start);
	EXPECT_TRUE(out().empty());
}

TEST_F(TcpTest, ZeroWindowHoldsDataUntilTheProbeFindsItOpen) {
	sent_seg syn = establish();
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 0, {}, {}});
	out();
	EXPECT_EQ(xfer_window(&user.xfer), 0u);
	deliver(bytes(300, 7));
	steps();
	EXPECT_TRUE(out().empty());
	// The keepalive probes the closed window with an empty acknowledgement.
	virtual_clock_advance(TCP_KEEPALIVE_TICKS);
	steps();
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_TRUE(o[0].data.empty());
	EXPECT_EQ(o[0].seq, syn.seq + 1);
	// The answer opens the window and the data goes.
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 1000, {}, {}});
	o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].data, bytes(300, 7));
	send({80, 0, peer_isn + 1, syn.seq + 301, TCP_ACK, 1000, {}, {}});
	// The smaller of the peer's window, 1000, and the default segment size, 536.
	EXPECT_EQ(xfer_window(&user.xfer), 536u);
}

// Also with the peer's sequence numbers wrapping between the two segments, so the one
// held is numbered below the one that fills the gap.
TEST_F(TcpTest, OutOfOrderDataIsSackedAtOnceAndDeliveredInOrder) {
	// With the second number, the first segment starts at 0xffffff01 and the later one at 745, so
	// a plain unsigned comparison would put them in the wrong order.
	for (uint32_t isn : {5000u, 0xffffff00u}) {
		SCOPED_TRACE(isn);
		peer_isn = isn;
		sent_seg syn = establish({TCP_OPTION_SACK_PERMITTED, 2});
		out();
		bytes first(1000, 'a'), second(500, 'b');
		send({80, 0, peer_isn + 1 + 1000, syn.seq + 1, TCP_ACK, 0xffff, {}, second});
		EXPECT_TRUE(user.got.empty());
		auto o = out();
		ASSERT_GE(o.size(), 1u);
		EXPECT_EQ(o[0].ack, peer_isn + 1);
		// Two NOPs, then one SACK block, from the first byte held to one past the last: 6001 to
		// 6501 when the peer starts at 5000.
		bytes sack = cat({{1, 1, 5, 10}, be32(peer_isn + 1001), be32(peer_isn + 1501)});
		EXPECT_EQ(o[0].options, sack);
		// The discarder would free it first; here the gap fills instead.
		send({80, 0, peer_isn + 1, syn.seq + 1, TCP_ACK, 0xffff, {}, first});
		EXPECT_EQ(user.got, cat({first, second}));
		o = out();
		ASSERT_EQ(o.size(), 1u);
		EXPECT_EQ(o[0].ack, peer_isn + 1501);
		EXPECT_TRUE(o[0].options.empty());
		tcp_shutdown(0);
		ASSERT_TRUE(list_empty(&tcp_conns));
		out();
		user.got.clear();
		user.closed_rc = 1;
		intf_init(&user.xfer, &tcp_user_desc, &user.refcnt);
	}
}

TEST_F(TcpTest, DiscarderFreesTheHighestOutOfOrderSegment) {
	sent_seg syn = establish();
	// Bytes 1 to 100 never arrive, so both segments stay held. Each discard frees one and reports
	// it, and the third finds nothing.
	send({80, 0, peer_isn + 101, syn.seq + 1, TCP_ACK, 0xffff, {}, bytes(10, 1)});
	send({80, 0, peer_isn + 201, syn.seq + 1, TCP_ACK, 0xffff, {}, bytes(10, 2)});
	EXPECT_EQ(tcp_discard(), 1u);
	EXPECT_EQ(tcp_discard(), 1u);
	EXPECT_EQ(tcp_discard(), 0u);
}

TEST_F(TcpTest, CloseSendsQueuedDataThenFinAndWaitsOut) {
	sent_seg syn = establish();
	out();
	deliver(bytes(100, 9));
	interface_close(&user.xfer, 0);
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].data.size(), 100u);
	// The FIN waits until the queued data is acknowledged, and the pending operation lasts until
	// the FIN is acknowledged too.
	EXPECT_FALSE(o[0].flags & TCP_FIN);
	EXPECT_TRUE(is_pending(&conn()->pending_tx));
	send({80, 0, peer_isn + 1, syn.seq + 101, TCP_ACK, 0xffff, {}, {}});
	o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_FIN | TCP_ACK);
	EXPECT_EQ(o[0].seq, syn.seq + 101);
	EXPECT_EQ(conn()->tcp_state, TCP_FIN_WAIT_1);
	// 100 bytes of data and the FIN's own sequence number: 1 + 100 + 1.
	send({80, 0, peer_isn + 1, syn.seq + 102, TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->tcp_state, TCP_FIN_WAIT_2);
	EXPECT_EQ(pending_total, 0);
	send({80, 0, peer_isn + 1, syn.seq + 102, TCP_FIN | TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->tcp_state, TCP_TIME_WAIT);
	o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].ack, peer_isn + 2);
	// Stops 10 ticks short of the wait's end, where the connection must still exist; the next 20
	// carry it past.
	virtual_clock_advance(TCP_WAIT_TICKS - 10);
	run_steps(3);
	EXPECT_FALSE(list_empty(&tcp_conns));
	virtual_clock_advance(20);
	run_steps(3);
	EXPECT_TRUE(list_empty(&tcp_conns));
}

TEST_F(TcpTest, SimultaneousCloseGoesThroughClosing) {
	sent_seg syn = establish();
	out();
	interface_close(&user.xfer, 0);
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_FIN | TCP_ACK);
	// The peer's FIN crosses ours.
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_FIN | TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->tcp_state, TCP_CLOSING_OR_LAST_ACK);
	// Long enough for our unacknowledged FIN to be sent again. The peer's FIN acknowledged only
	// syn.seq + 1, which leaves ours out.
	virtual_clock_advance(2000);
	steps();
	o = out();
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(o.back().flags, TCP_FIN | TCP_ACK); // our FIN again, now acknowledging theirs
	EXPECT_EQ(o.back().ack, peer_isn + 2);
	send({80, 0, peer_isn + 2, syn.seq + 2, TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->tcp_state, TCP_TIME_WAIT);
	EXPECT_TRUE(retry_timer_running(&conn()->wait));
}

TEST_F(TcpTest, PeerClosesFirstThenLastAck) {
	sent_seg syn = establish();
	out();
	send({80, 0, peer_isn + 1, syn.seq + 1, TCP_FIN | TCP_ACK, 0xffff, {}, {'h', 'i'}});
	EXPECT_EQ(user.got, (bytes{'h', 'i'}));
	EXPECT_EQ(user.closed_rc, 0);
	// Only the received-FIN bit is compared, because our side answers with its own FIN at once and
	// the state has moved on.
	EXPECT_EQ(conn()->tcp_state & TCP_STATE_RCVD(TCP_FIN), TCP_STATE_RCVD(TCP_FIN));
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_FIN | TCP_ACK);
	// The SYN, two data bytes and the FIN take four numbers.
	EXPECT_EQ(o[0].ack, peer_isn + 4);
	send({80, 0, peer_isn + 4, syn.seq + 2, TCP_ACK, 0xffff, {}, {}});
	EXPECT_EQ(conn()->tcp_state, TCP_TIME_WAIT);
}

TEST_F(TcpTest, ShutdownCutsOffAPeerThatNeverAnswers) {
	establish();
	out();
	unsigned long start = currticks();
	tcp_shutdown(0);
	EXPECT_TRUE(list_empty(&tcp_conns));
	EXPECT_EQ(user.closed_rc, TCP_ECANCELED);
	// The shutdown moves the clock itself while it waits. It must give the peer the full time,
	// then stop soon after.
	EXPECT_GE(currticks() - start, TCP_SHUTDOWN_TICKS);
	EXPECT_LT(currticks() - start, TCP_SHUTDOWN_TICKS + 64);
	bool fin = false;
	for (auto& s : out())
		fin |= (s.flags & TCP_FIN) != 0;
	EXPECT_TRUE(fin);
}

TEST_F(TcpTest, CloseBeforeAnySynDeletesAtOnce) {
	ASSERT_EQ(open(), 0);
	EXPECT_EQ(pending_total, 1);
	interface_close(&user.xfer, 0);
	EXPECT_TRUE(list_empty(&tcp_conns));
	EXPECT_EQ(pending_total, 0);
	// Runs the stack after the close to show that no SYN leaves late from a timer.
	steps();
	EXPECT_TRUE(out().empty());
}

TEST_F(TcpTest, UnroutablePeerAndUri) {
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	peer.sin_addr = ip(192, 168, 5, 5);
	EXPECT_EQ(tcp_open(&user.xfer, reinterpret_cast<sockaddr*>(&peer), nullptr), TCP_ENETUNREACH);
	EXPECT_EQ(xfer_open_uri_string(&user.xfer, "tcp:nohost"), TCP_EINVAL_URI);
}

TEST_F(TcpTest, UriOpensThroughTheNumericResolver) {
	ASSERT_EQ(xfer_open_uri_string(&user.xfer, "tcp://10.0.0.2:8080"), 0);
	steps();
	auto o = out();
	ASSERT_EQ(o.size(), 1u);
	EXPECT_EQ(o[0].flags, TCP_SYN);
	EXPECT_EQ(o[0].dport, 8080);
}

} // namespace
} // namespace tarn::net_test
