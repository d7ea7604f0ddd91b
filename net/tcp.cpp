// TCP connections: open, transmit, receive, acknowledgement and close.
#include "net/tcp.h"
#include "core/init.h"
#include "core/iobuf.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "libc/string.h"
#include "net/netrand.h"
#include "net/resolv.h"
#include "support/endian.h"

namespace tarn {

// Runs TCP connections, which sit on this list and hold one reference each while linked. tcp_open
// prepares a connection and lets its timer send the SYN. tcp_rx finds a segment's connection,
// applies its ACK, SYN and RST in that order, and queues the rest until it is in sequence.
// tcp_xmit_sack builds one segment from the transmit queue and the unacknowledged flags, and
// tcp_xmit holds back while the retransmission timer runs. tcp_close either deletes the connection
// or starts the FIN exchange, after which the wait timer deletes it.
list_head tcp_conns = LIST_HEAD_INIT(tcp_conns);

namespace {

// Sequence-space comparisons, valid across wrap-around.
inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
// For example 0xfffffff0 is before 0x10: the difference is -32, although the plain number is
// larger.
inline bool seq_before(uint32_t a, uint32_t b) { return seq_diff(a, b) < 0; }

// Data may flow from the acknowledgement of our SYN until our FIN is marked as sent; the FIN takes
// the last sequence number, so nothing can follow it.
inline bool tcp_can_send_data(const tcp_connection* conn) {
	uint32_t s = conn->tcp_state;
	return (s & TCP_STATE_ACKED(TCP_SYN)) && !(s & TCP_STATE_SENT(TCP_FIN));
}
inline bool tcp_has_started(const tcp_connection* conn) {
	uint32_t s = conn->tcp_state;
	return (s & TCP_STATE_RCVD(TCP_SYN)) && (s & TCP_STATE_ACKED(TCP_SYN));
}
inline bool tcp_closed_gracefully(const tcp_connection* conn) {
	uint32_t s = conn->tcp_state;
	return (s & TCP_STATE_RCVD(TCP_FIN)) && (s & TCP_STATE_ACKED(TCP_FIN));
}
// Flags of ours still waiting for an acknowledgement (ACK itself never is).
inline uint8_t tcp_unacked_flags(const tcp_connection* conn) {
	// Sent flags are in the low byte and acknowledged ones in the byte above. With 0x12 sent and
	// 0x02 acknowledged, 0x10 remains: once sent, the ACK bit stays in each later segment.
	return static_cast<uint8_t>(conn->tcp_state & ~(conn->tcp_state >> 8));
}
inline bool tcp_linked(const tcp_connection* conn) { return !list_empty(&conn->list); }

// Received buffers may sit at any alignment, so their internal header is copied.
tcp_rx_queued_header rx_queued_header(const io_buffer* iobuf) {
	tcp_rx_queued_header h;
	memcpy(&h, iobuf->data, sizeof(h));
	return h;
}

// The largest payload of one segment: the fixed cap, the peer's window, the peer's
// MSS and what our path carries.
size_t tcp_segment_cap(const tcp_connection* conn) {
	size_t cap = TCP_MAX_PAYLOAD;
	if (conn->snd_win < cap)
		cap = conn->snd_win;
	if (conn->peer_mss < cap)
		cap = conn->peer_mss;
	if (conn->mss < cap)
		cap = conn->mss;
	return cap;
}

// Room is offered only while the queue is empty, so a sender that respects the window has at most
// one segment outstanding.
size_t tcp_xfer_window(tcp_connection* conn) {
	if (!list_empty(&conn->tx_queue) || !tcp_can_send_data(conn))
		return 0;
	return tcp_segment_cap(conn);
}

// Counts up to max_len queued bytes; copies them to dest when given; removes them
// when asked, freeing emptied buffers.
size_t tcp_process_tx_queue(tcp_connection* conn, size_t max_len, void* dest, bool remove) {
	size_t done = 0;
	list_for_each_entry_safe(iobuf, &conn->tx_queue, io_buffer, list) {
		if (done >= max_len)
			break;
		// With buffers of 1000 and 600 bytes and max_len 1200, the pieces are 1000 and 200; on
		// removal the second buffer stays queued with 400 bytes.
		size_t frag = iob_len(iobuf);
		if (frag > max_len - done)
			frag = max_len - done;
		if (dest)
			memcpy(static_cast<uint8_t*>(dest) + done, iobuf->data, frag);
		done += frag;
		if (remove) {
			iob_pull(iobuf, frag);
			if (!iob_len(iobuf)) {
				list_del(&iobuf->list);
				free_iob(iobuf);
				// Balances the pending_get that tcp_xfer_deliver made for this buffer.
				pending_put(&conn->pending_tx);
			}
		}
	}
	return done;
}

// The contiguous run of queued data that holds `seq`, counted from rcv_ack; false when
// no such run exists.
bool tcp_sack_block_of(tcp_connection* conn, uint32_t seq, tcp_sack_block* block) {
	// With rcv_ack 1000, queued runs 1500-2000, 2000-2500 and 4000-4500, and seq 2000, the first
	// two merge and the third stops the walk, giving the block 1500-2500. The walk relies on the
	// queue being in sequence order.
	uint32_t left = conn->rcv_ack, right = conn->rcv_ack;
	list_for_each_entry(iobuf, &conn->rx_queue, io_buffer, list) {
		tcp_rx_queued_header h = rx_queued_header(iobuf);
		if (!seq_before(right, h.seq)) {
			if (seq_before(right, h.nxt))
				right = h.nxt;
		} else if (!seq_before(seq, h.seq)) {
			left = h.seq;
			right = h.nxt;
		} else {
			break;
		}
	}
	// A run that still starts at rcv_ack is covered by the ordinary acknowledgement and needs no
	// block.
	if (seq_before(right, seq) || left == conn->rcv_ack)
		return false;
	block->left = left;
	block->right = right;
	return true;
}

// Rebuilds the SACK list around sack_seq; returns the number of blocks.
unsigned tcp_sack(tcp_connection* conn, uint32_t sack_seq) {
	tcp_sack_block fresh[TCP_SACK_MAX] = {};
	unsigned n = 0;
	// The run around the segment that has just arrived goes first, as selective acknowledgement
	// requires.
	if (tcp_sack_block_of(conn, sack_seq, &fresh[0]))
		n = 1;
	for (unsigned i = 0; i < TCP_SACK_MAX && n < TCP_SACK_MAX; i++) {
		tcp_sack_block* old = &conn->sack[i];
		if (old->left == old->right)
			continue;
		tcp_sack_block b;
		// Older blocks are looked up again rather than copied, since their segments may have
		// merged, been delivered or been dropped by tcp_discard.
		if (!tcp_sack_block_of(conn, old->left, &b))
			continue;
		bool dup = false;
		// Runs are as long as they can be, so an equal left edge means the same run.
		for (unsigned j = 0; j < n; j++)
			dup |= fresh[j].left == b.left;
		if (!dup)
			fresh[n++] = b;
	}
	memcpy(conn->sack, fresh, sizeof(fresh));
	return n;
}

template <typename T> T* push_struct(io_buffer* iobuf) { return static_cast<T*>(iob_push(iobuf, sizeof(T))); }

// Pushes `len` option bytes in front of the buffer's data.
void push_option(io_buffer* iobuf, const uint8_t* bytes, size_t len) { memcpy(iob_push(iobuf, len), bytes, len); }

// Sends at most one segment, starting at snd_seq, so a retransmission is simply another call.
// Callers first check that the retransmission timer is not running, because snd_sent is
// overwritten here.
int tcp_xmit_sack(tcp_connection* conn, uint32_t sack_seq) {
	size_t len = 0;
	if (tcp_can_send_data(conn))
		len = tcp_process_tx_queue(conn, tcp_segment_cap(conn), nullptr, false);

	uint8_t flags = tcp_unacked_flags(conn);
	// A SYN or FIN takes up one sequence number, so a bare SYN has seq_len 1. The FIN is marked as
	// sent only when the queue is empty, so it travels without data.
	uint32_t seq_len = static_cast<uint32_t>(len) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
	// tcp_rx_ack uses this as the upper limit of what the peer may acknowledge.
	conn->snd_sent = seq_len;
	if (!seq_len && !(conn->flags & TCP_ACK_PENDING))
		return 0;
	// Started before anything can fail, so a failed send is retried.
	if (seq_len)
		retry_timer_start(&conn->timer);

	io_buffer* iobuf = alloc_iob(len + TCP_MAX_HEADER_LEN);
	if (!iobuf)
		return TCP_ENOMEM;
	iob_reserve(iobuf, TCP_MAX_HEADER_LEN);
	tcp_process_tx_queue(conn, len, iob_put(iobuf, len), false);

	size_t window = xfer_window(&conn->xfer);
	if (window > TCP_MAX_WINDOW)
		window = TCP_MAX_WINDOW;
	// The header field has 16 bits before scaling. At scale 0, a window of 100000 that passed the
	// fixed cap becomes 65535, and the rounding below makes it 65532.
	size_t most = size_t(0xffff) << conn->rcv_win_scale;
	if (window > most)
		window = most;
	window &= ~size_t(3);
	// The window is only raised here and shrinks in tcp_rx_seq as data arrives, so space already
	// promised to the peer is not taken back.
	if (conn->rcv_win < window)
		conn->rcv_win = static_cast<uint32_t>(window);

	// Options are pushed back to front: on the wire they read SACK, timestamps,
	// SACK permitted, window scale, MSS.
	if (flags & TCP_SYN) {
		size_t mss = conn->mss > 0xffff ? 0xffff : conn->mss;
		const uint8_t mssopt[4] = {TCP_OPTION_MSS, 4, uint8_t(mss >> 8), uint8_t(mss)};
		push_option(iobuf, mssopt, sizeof(mssopt));
		const uint8_t ws[4] = {TCP_OPTION_NOP, TCP_OPTION_WS, 3, TCP_RX_WINDOW_SCALE};
		push_option(iobuf, ws, sizeof(ws));
		const uint8_t sackp[4] = {TCP_OPTION_NOP, TCP_OPTION_NOP, TCP_OPTION_SACK_PERMITTED, 2};
		push_option(iobuf, sackp, sizeof(sackp));
	}
	// Our SYN offers timestamps; later segments carry them only if the peer's SYN offered them
	// too.
	if ((flags & TCP_SYN) || (conn->flags & TCP_TS_ENABLED)) {
		// Two NOPs bring the 10-byte option to 12, since the header length is counted in 4-byte
		// words.
		uint8_t opt[12] = {TCP_OPTION_NOP, TCP_OPTION_NOP, TCP_OPTION_TS, 10};
		put_be32(&opt[4], static_cast<uint32_t>(currticks()));
		put_be32(&opt[8], conn->ts_recent);
		push_option(iobuf, opt, sizeof(opt));
	}
	if ((conn->flags & TCP_SACK_ENABLED) && !list_empty(&conn->rx_queue)) {
		unsigned n = tcp_sack(conn, sack_seq);
		if (n) {
			// Two blocks give an option length of 18, and 20 bytes are pushed with the NOPs.
			uint8_t opt[4 + 8 * TCP_SACK_MAX] = {TCP_OPTION_NOP, TCP_OPTION_NOP, TCP_OPTION_SACK,
							     uint8_t(2 + 8 * n)};
			for (unsigned i = 0; i < n; i++) {
				put_be32(&opt[4 + 8 * i], conn->sack[i].left);
				put_be32(&opt[8 + 8 * i], conn->sack[i].right);
			}
			push_option(iobuf, opt, 4 + 8 * n);
		}
	}
	if (len)
		flags |= TCP_PSH;

	// A SYN with its 24 option bytes makes 44, which is 11 words and is stored as 0xb0.
	size_t hlen = sizeof(tcp_header) + (iob_len(iobuf) - len);
	auto* hdr = push_struct<tcp_header>(iobuf);
	hdr->src = htons(static_cast<uint16_t>(conn->local_port));
	hdr->dest = reinterpret_cast<sockaddr_tcpip*>(&conn->peer)->st_port;
	hdr->seq = htonl(conn->snd_seq);
	hdr->ack = htonl(conn->rcv_ack);
	hdr->hlen = static_cast<uint8_t>((hlen / 4) << 4);
	hdr->flags = flags;
	hdr->win = htons(static_cast<uint16_t>(conn->rcv_win >> conn->rcv_win_scale));
	hdr->csum = 0;
	hdr->urg = 0;
	// Computed last, with the field itself zero, because it covers the finished header, the
	// options and the payload.
	hdr->csum = tcpip_chksum(iobuf->data, iob_len(iobuf));

	int rc = tcpip_tx(iobuf, &tcp_protocol, nullptr, reinterpret_cast<sockaddr_tcpip*>(&conn->peer), nullptr,
			  &hdr->csum);
	// After a failed send the flag stays set, so a later transmission still carries the
	// acknowledgement.
	if (rc == 0)
		conn->flags &= ~TCP_ACK_PENDING;
	return rc;
}

// Does nothing for a deleted connection or while a segment awaits its acknowledgement; the timer
// or that acknowledgement leads to the next send.
void tcp_xmit(tcp_connection* conn) {
	if (!tcp_linked(conn) || retry_timer_running(&conn->timer))
		return;
	tcp_xmit_sack(conn, conn->rcv_ack);
}

// Answers an unacceptable acknowledgement.
int tcp_xmit_reset(const sockaddr_tcpip* st_dest, const tcp_header* in) {
	io_buffer* iobuf = alloc_iob(TCP_MAX_HEADER_LEN);
	if (!iobuf)
		return TCP_ENOMEM;
	iob_reserve(iobuf, TCP_MAX_HEADER_LEN);
	auto* hdr = push_struct<tcp_header>(iobuf);
	// The fields are copied in network order. Taking our sequence number from the peer's own
	// acknowledgement gives the reset a number the peer will recognise.
	hdr->src = in->dest;
	hdr->dest = in->src;
	hdr->seq = in->ack;
	hdr->ack = in->seq;
	hdr->hlen = (sizeof(tcp_header) / 4) << 4;
	hdr->flags = TCP_RST | TCP_ACK;
	hdr->win = 0;
	hdr->csum = 0;
	hdr->urg = 0;
	hdr->csum = tcpip_chksum(hdr, sizeof(*hdr));
	return tcpip_tx(iobuf, &tcp_protocol, nullptr, st_dest, nullptr, &hdr->csum);
}

int tcp_rx_ack(tcp_connection* conn, uint32_t ack, uint32_t win);

// Without a received SYN the connection is deleted at once; otherwise it stays linked until the
// FINs are exchanged. Callers that want deletion in any state set TCP_CLOSED first. Deletion drops
// the list's reference, so a caller that goes on using conn must hold its own.
void tcp_close(tcp_connection* conn, int rc) {
	interface_shutdown(&conn->xfer, rc);
	conn->flags |= TCP_XFER_CLOSED;

	if (!(conn->tcp_state & TCP_STATE_RCVD(TCP_SYN))) {
		// A repeated close of a deleted connection ends here, so the buffers and the list's
		// reference are released just once.
		if (!tcp_linked(conn))
			return;
		conn->tcp_state = TCP_CLOSED;
		list_for_each_entry_safe(iobuf, &conn->rx_queue, io_buffer, list) {
			list_del(&iobuf->list);
			free_iob(iobuf);
		}
		list_for_each_entry_safe(iobuf, &conn->tx_queue, io_buffer, list) {
			list_del(&iobuf->list);
			free_iob(iobuf);
			pending_put(&conn->pending_tx);
		}
		pending_put(&conn->pending_flags);
		pending_put(&conn->pending_flags);
		process_del(&conn->proc);
		retry_timer_stop(&conn->timer);
		retry_timer_stop(&conn->keepalive);
		retry_timer_stop(&conn->wait);
		list_del(&conn->list);
		// Makes the node point to itself, which is how tcp_linked recognises a deleted connection.
		INIT_LIST_HEAD(&conn->list);
		ref_put(&conn->refcnt);
		return;
	}

	// The peer's SYN came but ours is unacknowledged: treat it as acknowledged, so that a FIN can
	// follow it in sequence.
	if (!(conn->tcp_state & TCP_STATE_ACKED(TCP_SYN)))
		tcp_rx_ack(conn, conn->snd_seq + 1, 0);
	// Comes after the call above, which can start this timer again.
	retry_timer_stop(&conn->keepalive);
	// With data still queued the FIN has to wait; tcp_rx_ack marks it once the last byte is
	// acknowledged.
	if (list_empty(&conn->tx_queue) && !(conn->tcp_state & TCP_STATE_SENT(TCP_FIN))) {
		conn->tcp_state |= TCP_STATE_SENT(TCP_FIN);
		process_add(&conn->proc);
		pending_get(&conn->pending_flags);
	}
}

int tcp_rx_ack(tcp_connection* conn, uint32_t ack, uint32_t win) {
	// Unsigned arithmetic turns old acknowledgements into huge values: with snd_seq 5000 and 1000
	// sent, ack 4990 gives 4294967286 and is out of range. That is ignored on an established
	// connection, but before then the error makes tcp_rx answer with a reset.
	uint32_t ack_len = ack - conn->snd_seq;
	if (ack_len > conn->snd_sent)
		return tcp_has_started(conn) ? 0 : TCP_EINVAL_ACK;

	conn->snd_win = win;
	if (!(conn->tcp_state & TCP_STATE_SENT(TCP_FIN)))
		retry_timer_start_fixed(&conn->keepalive, TCP_KEEPALIVE_TICKS);
	// A duplicate leaves the retransmission timer running; stopping it would let each duplicate
	// trigger another copy of the same data.
	if (!ack_len)
		return 0;

	retry_timer_stop(&conn->timer);
	uint8_t outstanding = tcp_unacked_flags(conn) & (TCP_SYN | TCP_FIN);
	// A SYN leads its segment; a FIN ends it, so only a full acknowledgement covers it.
	uint8_t covered = 0;
	if (outstanding & TCP_SYN)
		covered = TCP_SYN;
	else if ((outstanding & TCP_FIN) && ack_len == conn->snd_sent)
		covered = TCP_FIN;
	if (covered) {
		// The flag's sequence number is not a queued byte, so it must not count towards the data
		// removed below.
		ack_len--;
		pending_put(&conn->pending_flags);
	}
	conn->snd_seq = ack;
	conn->snd_sent = 0;
	tcp_process_tx_queue(conn, ack_len, nullptr, true);
	conn->tcp_state |= TCP_STATE_ACKED(covered);

	if (list_empty(&conn->tx_queue) && (conn->flags & TCP_XFER_CLOSED) &&
	    !(conn->tcp_state & TCP_STATE_SENT(TCP_FIN))) {
		conn->tcp_state |= TCP_STATE_SENT(TCP_FIN);
		pending_get(&conn->pending_flags);
	}
	return 0;
}

// Called only for what has arrived in sequence: moves the acknowledgement point and takes the same
// amount out of the advertised window, stopping at zero.
void tcp_rx_seq(tcp_connection* conn, uint32_t n) {
	conn->rcv_ack += n;
	conn->rcv_win = conn->rcv_win > n ? conn->rcv_win - n : 0;
	// An out-of-order segment changes ts_val, but the value we echo moves only when the sequence
	// advances.
	conn->ts_recent = conn->ts_val;
	for (auto& b : conn->sack) {
		if (b.left == b.right)
			continue;
		// A block wholly below rcv_ack ends with equal edges, which is the mark of an empty entry.
		if (seq_before(b.left, conn->rcv_ack))
			b.left = conn->rcv_ack;
		if (seq_before(b.right, conn->rcv_ack))
			b.right = conn->rcv_ack;
	}
	conn->flags |= TCP_ACK_PENDING;
}

// Queues a received segment (its TCP header already stripped) in sequence order.
void tcp_rx_enqueue(tcp_connection* conn, uint32_t seq, uint8_t flags, io_buffer* iobuf) {
	size_t len = iob_len(iobuf);
	uint32_t nxt = seq + static_cast<uint32_t>(len) + ((flags & TCP_FIN) ? 1 : 0);
	// Dropped are segments before the peer's SYN, when no window exists yet, those wholly outside
	// the window, those with neither data nor FIN, and those without headroom for the internal
	// header.
	if (!(conn->tcp_state & TCP_STATE_RCVD(TCP_SYN)) || !seq_before(seq, conn->rcv_ack + conn->rcv_win) ||
	    seq_before(nxt, conn->rcv_ack) || (!len && !(flags & TCP_FIN)) ||
	    iob_headroom(iobuf) < sizeof(tcp_rx_queued_header)) {
		free_iob(iobuf);
		return;
	}
	tcp_rx_queued_header h{seq, nxt, static_cast<uint8_t>(flags & TCP_FIN), {}};
	memcpy(iob_push(iobuf, sizeof(h)), &h, sizeof(h));
	list_head* before = &conn->rx_queue;
	list_for_each_entry(queued, &conn->rx_queue, io_buffer, list) {
		// A segment with the same start as a queued one goes behind it.
		if (seq_before(seq, rx_queued_header(queued).seq)) {
			before = &queued->list;
			break;
		}
	}
	list_insert_before(&iobuf->list, before);
}

void tcp_process_rx_queue(tcp_connection* conn) {
	while (!list_empty(&conn->rx_queue)) {
		// The head is read afresh each round, because delivery and tcp_close can change the queue.
		io_buffer* iobuf = list_first_entry(&conn->rx_queue, io_buffer, list);
		tcp_rx_queued_header h = rx_queued_header(iobuf);
		if (seq_before(conn->rcv_ack, h.seq))
			break;
		list_del(&iobuf->list);
		iob_pull(iobuf, sizeof(h));
		uint32_t data_len = static_cast<uint32_t>(iob_len(iobuf));
		// With rcv_ack 1500 and a segment of 800 bytes from 1000, the first 500 are repeats and
		// the last 300 are delivered, which moves rcv_ack to 1800.
		uint32_t already = conn->rcv_ack - h.seq;
		if (already >= data_len) {
			free_iob(iobuf);
		} else {
			iob_pull(iobuf, already);
			// Done before delivery, so that anything sent from within the delivery already
			// acknowledges this data.
			tcp_rx_seq(conn, data_len - already);
			xfer_deliver_iob(&conn->xfer, iobuf);
		}
		// The FIN counts only when all data before it has arrived, and only once. It takes one
		// sequence number and closes our side too.
		if ((h.flags & TCP_FIN) && h.seq + data_len == conn->rcv_ack &&
		    !(conn->tcp_state & TCP_STATE_RCVD(TCP_FIN))) {
			tcp_rx_seq(conn, 1);
			conn->tcp_state |= TCP_STATE_RCVD(TCP_FIN);
			tcp_close(conn, 0);
		}
	}
}

// The pointers lead into the received buffer and are null for an absent option, so they must be
// read before that buffer is queued or freed.
struct tcp_options {
	const uint8_t* ws; // window scale value
	bool sack_permitted;
	const uint8_t* ts;  // the 8 bytes of value and echo
	const uint8_t* mss; // two bytes
};

int tcp_rx_opts(const uint8_t* p, size_t len, tcp_options* opts) {
	size_t i = 0;
	while (i < len) {
		uint8_t kind = p[i];
		if (kind == TCP_OPTION_END)
			break;
		if (kind == TCP_OPTION_NOP) {
			i++;
			continue;
		}
		size_t remaining = len - i;
		// The least length covers kind, length and the value read later: 3 for window scale, 10
		// for timestamps, 2 otherwise. A short MSS option is skipped below instead of failing the
		// segment.
		size_t min = kind == TCP_OPTION_WS ? 3 : kind == TCP_OPTION_TS ? 10 : 2;
		if (remaining < 2 || min > remaining)
			return TCP_EINVAL_OPTION;
		size_t olen = p[i + 1];
		// Also rejects lengths 0 and 1; a length of 0 would keep the loop on the same byte for
		// good.
		if (min > olen || olen > remaining)
			return TCP_EINVAL_OPTION;
		switch (kind) {
		case TCP_OPTION_WS:
			opts->ws = &p[i + 2];
			break;
		case TCP_OPTION_SACK_PERMITTED:
			opts->sack_permitted = true;
			break;
		case TCP_OPTION_TS:
			opts->ts = &p[i + 2];
			break;
		case TCP_OPTION_MSS:
			if (olen >= 4)
				opts->mss = &p[i + 2];
			break;
		default:
			break;
		}
		i += olen;
	}
	return 0;
}

tcp_connection* tcp_demux(uint16_t local_port, const sockaddr_tcpip* st_src) {
	list_for_each_entry(conn, &tcp_conns, tcp_connection, list) {
		auto* peer = reinterpret_cast<const sockaddr_tcpip*>(&conn->peer);
		// The rest of the peer address is compared byte by byte, so unused bytes must match as
		// well.
		if (conn->local_port == local_port && peer->st_family == st_src->st_family &&
		    peer->st_port == st_src->st_port && !memcmp(peer->pad, st_src->pad, sizeof(peer->pad)))
			return conn;
	}
	return nullptr;
}

void tcp_fired(tcp_connection* conn, int fail) {
	if (fail) {
		// Clearing the state first makes tcp_close delete the connection instead of trying a FIN.
		conn->tcp_state = TCP_CLOSED;
		tcp_close(conn, TCP_ETIMEDOUT);
	} else {
		tcp_xmit(conn);
	}
}

void tcp_keepalive_fired(tcp_connection* conn, int) {
	retry_timer_start_fixed(&conn->keepalive, TCP_KEEPALIVE_TICKS);
	// With nothing to send, this flag is what makes tcp_xmit_sack emit a bare acknowledgement.
	conn->flags |= TCP_ACK_PENDING;
	tcp_xmit(conn);
}

void tcp_wait_fired(tcp_connection* conn, int) {
	conn->tcp_state = TCP_CLOSED;
	tcp_close(conn, 0);
}

// Takes over the buffer. A failed send is not reported, since the data stays queued until
// acknowledged; data handed over before our SYN is acknowledged waits there too.
int tcp_xfer_deliver(tcp_connection* conn, io_buffer* iobuf, xfer_metadata*) {
	list_add_tail(&iobuf->list, &conn->tx_queue);
	pending_get(&conn->pending_tx);
	tcp_xmit(conn);
	return 0;
}

int tcp_progress(tcp_connection* conn, job_progress_record* progress) {
	if (!tcp_has_started(conn))
		strcpy(progress->message, "connecting");
	return 0;
}

void tcp_xfer_close(tcp_connection* conn, int rc) {
	// tcp_close may drop the list's reference, and tcp_xmit still has to look at the connection.
	ref_get(&conn->refcnt);
	tcp_close(conn, rc);
	tcp_xmit(conn);
	ref_put(&conn->refcnt);
}

constexpr interface_operation tcp_xfer_ops[] = {
	INTF_OP(xfer_deliver, tcp_connection, tcp_xfer_deliver),
	INTF_OP(xfer_window, tcp_connection, tcp_xfer_window),
	INTF_OP(job_progress, tcp_connection, tcp_progress),
	INTF_OP(interface_close, tcp_connection, tcp_xfer_close),
};
constexpr interface_descriptor tcp_xfer_desc = INTF_DESC(tcp_connection, xfer, tcp_xfer_ops);
constexpr process_descriptor tcp_process_desc = PROC_DESC_ONCE(tcp_connection, proc, tcp_xmit);

} // namespace

// Returns the port itself when it is free, or a negative error, the form in which tcp_open reads
// the result of tcpip_bind.
int tcp_port_available(int port) {
	list_for_each_entry(conn, &tcp_conns, tcp_connection, list) {
		if (conn->local_port == static_cast<uint32_t>(port))
			return TCP_EADDRINUSE;
	}
	return port;
}

int tcp_open(object_interface* xfer, sockaddr* peer, sockaddr* local) {
	auto* conn = static_cast<tcp_connection*>(zalloc(sizeof(tcp_connection)));
	if (!conn)
		return TCP_ENOMEM;
	ref_init(&conn->refcnt, nullptr);
	INIT_LIST_HEAD(&conn->list);
	intf_init(&conn->xfer, &tcp_xfer_desc, &conn->refcnt);
	process_init_stopped(&conn->proc, &tcp_process_desc, &conn->refcnt);
	timer_init(&conn->timer, TIMER_INIT(tcp_connection, timer, tcp_fired), &conn->refcnt);
	timer_init(&conn->keepalive, TIMER_INIT(tcp_connection, keepalive, tcp_keepalive_fired), &conn->refcnt);
	timer_init(&conn->wait, TIMER_INIT(tcp_connection, wait, tcp_wait_fired), &conn->refcnt);
	INIT_LIST_HEAD(&conn->tx_queue);
	INIT_LIST_HEAD(&conn->rx_queue);
	conn->tcp_state = TCP_SYN_SENT;
	conn->snd_seq = net_random_u32();
	conn->peer_mss = TCP_DEFAULT_MSS;
	memcpy(&conn->peer, peer, sizeof(conn->peer));

	size_t mtu = tcpip_mtu(reinterpret_cast<sockaddr_tcpip*>(peer));
	// Also keeps the subtraction below from wrapping. An mtu of 1480 leaves an MSS of 1460 after
	// the 20-byte header.
	if (mtu <= sizeof(tcp_header)) {
		// Nothing is plugged, linked or running yet, so the memory can be freed directly, here and
		// after a failed bind.
		free(conn);
		return TCP_ENETUNREACH;
	}
	conn->mss = mtu - sizeof(tcp_header);

	// Port binding draws from random(): make sure that is not the tick count.
	net_random_reseed();
	int port = tcpip_bind(reinterpret_cast<sockaddr_tcpip*>(local), tcp_port_available);
	if (port < 0) {
		free(conn);
		return port;
	}
	conn->local_port = static_cast<uint32_t>(port);

	// The zero delay sends the SYN through tcp_fired once the timer is next served, after this
	// function has finished setting up.
	retry_timer_start_fixed(&conn->timer, 0);
	pending_get(&conn->pending_flags);
	interface_plug_plug(&conn->xfer, xfer);
	list_add(&conn->list, &tcp_conns);
	// The list's reference is the creator's; the timer took its own.
	return 0;
}

int tcp_rx(io_buffer* iobuf, net_device*, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest, uint16_t pshdr_csum) {
	size_t len = iob_len(iobuf);
	if (len < sizeof(tcp_header)) {
		free_iob(iobuf);
		return TCP_EINVAL_HDR;
	}
	tcp_header hdr;
	memcpy(&hdr, iobuf->data, sizeof(hdr));
	size_t hlen = (hdr.hlen >> 4) * 4u;
	if (hlen < sizeof(tcp_header) || hlen > len) {
		free_iob(iobuf);
		return TCP_EINVAL_HDR;
	}
	// The sum includes the checksum field itself, so an intact segment comes out as zero.
	if (tcpip_continue_chksum(pshdr_csum, iobuf->data, len) != 0) {
		free_iob(iobuf);
		return TCP_EINVAL_CSUM;
	}
	uint16_t local_port = ntohs(hdr.dest);
	uint32_t seq = ntohl(hdr.seq);
	uint32_t ack = ntohl(hdr.ack);
	uint32_t win = ntohs(hdr.win);
	uint8_t flags = hdr.flags;

	if (st_dest)
		st_dest->st_port = hdr.dest;
	tcp_connection* conn = nullptr;
	if (st_src) {
		st_src->st_port = hdr.src;
		conn = tcp_demux(local_port, st_src);
	}
	tcp_options opts{};
	int rc = tcp_rx_opts(static_cast<uint8_t*>(iobuf->data) + sizeof(tcp_header), hlen - sizeof(tcp_header), &opts);
	if (rc) {
		free_iob(iobuf);
		return rc;
	}
	if (conn && opts.ts)
		conn->ts_val = get_be32(opts.ts);
	iob_pull(iobuf, hlen);
	if (!conn) {
		free_iob(iobuf);
		return TCP_ENOTCONN;
	}

	// Held to the end, because the steps below can close the connection and drop the list's
	// reference.
	ref_get(&conn->refcnt);
	size_t old_window = tcp_xfer_window(conn);

	if (flags & TCP_ACK) {
		// Must precede the SYN handling: the window in a SYN segment is unscaled, and
		// snd_win_scale is still 0 at this point.
		rc = tcp_rx_ack(conn, ack, win << conn->snd_win_scale);
		if (rc) {
			tcp_xmit_reset(st_src, &hdr);
			free_iob(iobuf);
			ref_put(&conn->refcnt);
			return rc;
		}
	}

	// A segment out of sequence is answered even if it brings nothing new, so the peer learns what
	// we expect.
	if ((conn->tcp_state & TCP_STATE_RCVD(TCP_SYN)) && seq != conn->rcv_ack)
		conn->flags |= TCP_ACK_PENDING;

	if (flags & TCP_SYN) {
		if (!(conn->tcp_state & TCP_STATE_RCVD(TCP_SYN))) {
			conn->rcv_ack = seq;
			if (opts.ts)
				conn->flags |= TCP_TS_ENABLED;
			if (opts.sack_permitted)
				conn->flags |= TCP_SACK_ENABLED;
			if (opts.ws) {
				uint8_t scale = *opts.ws;
				conn->snd_win_scale = scale > TCP_MAX_WINDOW_SCALE ? TCP_MAX_WINDOW_SCALE : scale;
				// Our own scaling starts only when the peer's SYN has the option, since it applies
				// only if both sides send it.
				conn->rcv_win_scale = TCP_RX_WINDOW_SCALE;
			}
			if (opts.mss) {
				size_t mss = get_be16(opts.mss);
				// A peer stating a tiny MSS still gets whole bytes through.
				conn->peer_mss = mss ? mss : TCP_DEFAULT_MSS;
			}
		}
		// On a first SYN this holds because rcv_ack was just set. A repeated SYN normally lies
		// below rcv_ack and is not counted again.
		if (seq == conn->rcv_ack) {
			tcp_rx_seq(conn, 1);
			conn->tcp_state |= TCP_STATE_SENT(TCP_ACK) | TCP_STATE_RCVD(TCP_SYN);
		}
		// Any payload starts one sequence number after the SYN.
		seq++;
	}

	if (flags & TCP_RST) {
		bool accept;
		// Once the peer's SYN is known, a reset must fall within the receive window. Before that,
		// it counts only if our SYN has been acknowledged, which the ACK of this same segment may
		// have just done.
		if (conn->tcp_state & TCP_STATE_RCVD(TCP_SYN))
			accept = !seq_before(seq, conn->rcv_ack) && seq_before(seq, conn->rcv_ack + conn->rcv_win);
		else
			accept = conn->tcp_state & TCP_STATE_ACKED(TCP_SYN);
		if (accept) {
			conn->tcp_state = TCP_CLOSED;
			tcp_close(conn, TCP_ECONNRESET);
			free_iob(iobuf);
			ref_put(&conn->refcnt);
			return TCP_ECONNRESET;
		}
	}

	// Hands over the buffer, which may be freed here; its option bytes must not be read after
	// this.
	tcp_rx_enqueue(conn, seq, flags, iobuf);
	tcp_process_rx_queue(conn);

	if (tcp_linked(conn)) {
		// Without gaps the reply is left to the process, so it can be combined with new data. A
		// queue that is still filled means a gap, and an immediate acknowledgement lets the peer
		// resend sooner.
		if (list_empty(&conn->rx_queue))
			process_add(&conn->proc);
		else if (!retry_timer_running(&conn->timer))
			tcp_xmit_sack(conn, seq);
		// The connection lingers so that a repeated FIN from the peer still finds it and is
		// acknowledged; a further segment restarts the wait.
		if (tcp_closed_gracefully(conn))
			retry_timer_start_fixed(&conn->wait, TCP_WAIT_TICKS);
	}
	if (tcp_xfer_window(conn) != old_window)
		xfer_window_changed(&conn->xfer);
	ref_put(&conn->refcnt);
	return 0;
}

size_t tcp_discard() {
	size_t discarded = 0;
	list_for_each_entry(conn, &tcp_conns, tcp_connection, list) {
		if (list_empty(&conn->rx_queue))
			continue;
		// The last segment is the furthest from delivery. It lies above rcv_ack, so the peer still
		// has to keep it and can send it again.
		io_buffer* last = list_last_entry(&conn->rx_queue, io_buffer, list);
		list_del(&last->list);
		free_iob(last);
		discarded++;
	}
	return discarded;
}

void tcp_shutdown(int) {
restart:
	list_for_each_entry(conn, &tcp_conns, tcp_connection, list) {
		if (!(conn->flags & TCP_XFER_CLOSED)) {
			tcp_close(conn, TCP_ECANCELED);
			// Closing can unlink this or other connections, so the walk starts over. It ends
			// because each pass marks one more connection as closed.
			goto restart;
		}
	}

	unsigned long start = currticks();
	// Subtracting the start first keeps the timeout right when the tick count wraps.
	while (currticks() - start < TCP_SHUTDOWN_TICKS) {
		bool busy = false;
		list_for_each_entry(conn, &tcp_conns, tcp_connection, list) {
			// A running process means a last acknowledgement may still be unsent, even if both
			// FINs are done.
			if (!tcp_closed_gracefully(conn) || process_running(&conn->proc))
				busy = true;
		}
		if (!busy)
			break;
		scheduler_step();
		cpu_nap();
	}

	list_for_each_entry_safe(conn, &tcp_conns, tcp_connection, list) {
		// Whatever is left, including connections in their final wait, is deleted without further
		// exchange.
		conn->tcp_state = TCP_CLOSED;
		tcp_close(conn, TCP_ECANCELED);
	}
}

int tcp_open_uri(object_interface* xfer, uri* u) {
	if (!u->host)
		return TCP_EINVAL_URI;
	sockaddr_tcpip peer{};
	peer.st_port = htons(static_cast<uint16_t>(uri_port_or_default(u, 0)));
	return xfer_open_named_socket(xfer, SOCK_STREAM, reinterpret_cast<sockaddr*>(&peer), u->host, nullptr);
}

TCPIP_PROTOCOL(TCPIP_PROTOCOL_ORDER_TCP) tcp_protocol = {.name = "TCP", .rx = tcp_rx, .zero_csum = 0, .tcpip_proto = 6};
SOCKET_OPENER(SOCKET_OPENER_ORDER_STREAM) tcp_socket_opener = {.semantics = SOCK_STREAM, .open = tcp_open};
URI_OPENER(URI_OPENER_ORDER_TCP) tcp_uri_opener = {.scheme = "tcp", .open = tcp_open_uri};
CACHE_DISCARDER(CACHE_DISCARDER_ORDER_TCP) tcp_cache_discarder = {.discard = tcp_discard};
STARTUP_ENTRY(STARTUP_ORDER_TCP)
tcp_startup_entry = {
	.name = "tcp",
	.startup = nullptr,
	.shutdown = tcp_shutdown,
};

} // namespace tarn
