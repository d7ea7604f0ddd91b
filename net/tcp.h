#pragma once
// TCP: an active-open-only client with one segment in flight, received segments queued
// in sequence order with selective acknowledgement, and all timing on retry timers.
#include "core/errno.h"
#include "core/interface.h"
#include "core/list.h"
#include "core/pending.h"
#include "core/process.h"
#include "core/refcnt.h"
#include "core/socket.h"
#include "core/timer.h"
#include "net/tcpip.h"

namespace tarn {

struct uri;

// Wire header, network order.
struct tcp_header {
	uint16_t src;
	uint16_t dest;
	uint32_t seq;
	uint32_t ack;
	uint8_t hlen; // data offset in 32-bit words, high nibble
	uint8_t flags;
	uint16_t win;
	uint16_t csum;
	uint16_t urg;
};
static_assert(sizeof(tcp_header) == 20);

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;

// Options.
constexpr uint8_t TCP_OPTION_END = 0;
constexpr uint8_t TCP_OPTION_NOP = 1;
constexpr uint8_t TCP_OPTION_MSS = 2;
constexpr uint8_t TCP_OPTION_WS = 3;
constexpr uint8_t TCP_OPTION_SACK_PERMITTED = 4;
constexpr uint8_t TCP_OPTION_SACK = 5;
constexpr uint8_t TCP_OPTION_TS = 8;

// The state word: flags sent, flags of ours acknowledged, flags received.
constexpr uint32_t TCP_STATE_SENT(uint32_t f) { return f; }
constexpr uint32_t TCP_STATE_ACKED(uint32_t f) { return f << 8; }
constexpr uint32_t TCP_STATE_RCVD(uint32_t f) { return f << 16; }
constexpr uint32_t TCP_CLOSED = TCP_STATE_SENT(TCP_RST);
constexpr uint32_t TCP_SYN_SENT = TCP_STATE_SENT(TCP_SYN);
constexpr uint32_t TCP_SYN_RCVD = TCP_STATE_SENT(TCP_SYN | TCP_ACK) | TCP_STATE_RCVD(TCP_SYN);
constexpr uint32_t TCP_ESTABLISHED =
	TCP_STATE_SENT(TCP_SYN | TCP_ACK) | TCP_STATE_ACKED(TCP_SYN) | TCP_STATE_RCVD(TCP_SYN);
constexpr uint32_t TCP_FIN_WAIT_1 =
	TCP_STATE_SENT(TCP_SYN | TCP_ACK | TCP_FIN) | TCP_STATE_ACKED(TCP_SYN) | TCP_STATE_RCVD(TCP_SYN);
constexpr uint32_t TCP_FIN_WAIT_2 =
	TCP_STATE_SENT(TCP_SYN | TCP_ACK | TCP_FIN) | TCP_STATE_ACKED(TCP_SYN | TCP_FIN) | TCP_STATE_RCVD(TCP_SYN);
constexpr uint32_t TCP_CLOSING_OR_LAST_ACK =
	TCP_STATE_SENT(TCP_SYN | TCP_ACK | TCP_FIN) | TCP_STATE_ACKED(TCP_SYN) | TCP_STATE_RCVD(TCP_SYN | TCP_FIN);
constexpr uint32_t TCP_TIME_WAIT = TCP_STATE_SENT(TCP_SYN | TCP_ACK | TCP_FIN) | TCP_STATE_ACKED(TCP_SYN | TCP_FIN) |
				   TCP_STATE_RCVD(TCP_SYN | TCP_FIN);
constexpr uint32_t TCP_CLOSE_WAIT =
	TCP_STATE_SENT(TCP_SYN | TCP_ACK) | TCP_STATE_ACKED(TCP_SYN) | TCP_STATE_RCVD(TCP_SYN | TCP_FIN);

// Connection flags.
constexpr uint32_t TCP_XFER_CLOSED = 0x01;
constexpr uint32_t TCP_TS_ENABLED = 0x02;
constexpr uint32_t TCP_ACK_PENDING = 0x04;
constexpr uint32_t TCP_SACK_ENABLED = 0x08;

constexpr size_t TCP_MAX_PAYLOAD = 1208; // per segment
constexpr size_t TCP_DEFAULT_MSS = 536;  // a peer that states none
constexpr uint32_t TCP_MAX_WINDOW = 262144;
constexpr uint8_t TCP_RX_WINDOW_SCALE = 9;
constexpr uint8_t TCP_MAX_WINDOW_SCALE = 14; // larger offers are taken as 14
constexpr unsigned long TCP_KEEPALIVE_TICKS = 15360;
constexpr unsigned long TCP_WAIT_TICKS = 245760;
constexpr unsigned long TCP_SHUTDOWN_TICKS = 1024;
constexpr size_t TCP_MAX_HEADER_LEN = 144; // TCP, IP and link headers
constexpr unsigned TCP_SACK_MAX = 3;

struct tcp_sack_block {
	uint32_t left, right; // host order; equal means empty
};

struct tcp_connection {
	refcount refcnt;
	list_head list;
	uint32_t flags;
	object_interface xfer;
	sockaddr peer;
	uint32_t local_port;
	size_t mss;      // what we advertise: the device MTU less 40
	size_t peer_mss; // what the peer advertised (536 when it said nothing)
	uint32_t tcp_state;
	uint32_t snd_seq;
	uint32_t snd_sent;
	uint32_t snd_win;
	uint32_t rcv_ack;
	uint32_t rcv_win;
	uint32_t ts_val;
	uint32_t ts_recent;
	uint8_t snd_win_scale;
	uint8_t rcv_win_scale;
	tcp_sack_block sack[TCP_SACK_MAX];
	list_head tx_queue;
	list_head rx_queue;
	process proc;
	retry_timer timer;
	retry_timer keepalive;
	retry_timer wait;
	pending_operations pending_flags;
	pending_operations pending_tx;
};

// The internal header of a queued received segment.
struct tcp_rx_queued_header {
	uint32_t seq;
	uint32_t nxt; // after the data and any FIN
	uint8_t flags;
	uint8_t reserved[3];
};
static_assert(sizeof(tcp_rx_queued_header) == 12);

constexpr unsigned TCP_OBJECT = error_object(net_object::tcp);
constexpr int TCP_ENOMEM = make_error(ENOMEM, TCP_OBJECT);
constexpr int TCP_ENETUNREACH = make_error(ENETUNREACH, TCP_OBJECT);
constexpr int TCP_EADDRINUSE = make_error(EADDRINUSE, TCP_OBJECT);
constexpr int TCP_EINVAL_HDR = make_error(EINVAL, TCP_OBJECT, 1);
constexpr int TCP_EINVAL_CSUM = make_error(EINVAL, TCP_OBJECT, 2);
constexpr int TCP_EINVAL_OPTION = make_error(EINVAL, TCP_OBJECT, 3);
constexpr int TCP_EINVAL_ACK = make_error(EINVAL, TCP_OBJECT, 4);
constexpr int TCP_EINVAL_URI = make_error(EINVAL, TCP_OBJECT, 5);
constexpr int TCP_ENOTCONN = make_error(ENOTCONN, TCP_OBJECT);
constexpr int TCP_ECONNRESET = make_error(ECONNRESET, TCP_OBJECT);
constexpr int TCP_ETIMEDOUT = make_error(ETIMEDOUT, TCP_OBJECT);
constexpr int TCP_ECANCELED = make_error(ECANCELED, TCP_OBJECT);

extern const tcpip_protocol tcp_protocol;
extern list_head tcp_conns;

int tcp_open(object_interface* xfer, sockaddr* peer, sockaddr* local);
int tcp_open_uri(object_interface* xfer, uri* u);
int tcp_rx(io_buffer* iobuf, net_device* netdev, sockaddr_tcpip* st_src, sockaddr_tcpip* st_dest, uint16_t pshdr_csum);
size_t tcp_discard();
void tcp_shutdown(int booting);
int tcp_port_available(int port);

} // namespace tarn
