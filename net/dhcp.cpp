// The DHCP client: one session object per run, driven by a retry timer through a small
// state machine; the answer is registered as settings and the job interface closed.
#include "net/dhcp.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "crypto/rbg.h"
#include "libc/string.h"
#include "net/dhcp_pkt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"

namespace tarn {

namespace {

// Takes a session through discovery, request and sometimes ProxyDHCP, or through boot-server
// discovery alone. Entering a state arms the timer at zero, and packets are sent only from its
// expiry: dhcp_timeout calls the state's expired routine, which uses dhcp_tx, moves on or gives
// up. Replies come in through dhcp_deliver, which matches them to the session and passes them to
// the state's rx routine to keep an offer, change state or register settings. A running session
// ends in dhcp_finished, which stops the timer and closes both interfaces. dhcp_begin drops the
// creator's reference, so its callers must not touch the session afterwards.
struct dhcp_session;

// The tables of this type are constant and shared by all sessions, so anything that changes during
// a run belongs in dhcp_session.
struct dhcp_session_state {
	const char* name;
	// Adds the state's options and sets the destination.
	int (*tx)(dhcp_session* session, dhcp_packet* pkt, sockaddr_in* peer);
	// server_id is zero when the reply carries no such option, while pseudo_id then falls back to
	// another address that identifies the sender.
	void (*rx)(dhcp_session* session, dhcp_packet* pkt, const sockaddr_in* peer, uint8_t msgtype, in_addr server_id,
		   in_addr pseudo_id);
	void (*expired)(dhcp_session* session);
	uint8_t tx_msgtype;
	uint8_t min_timeout_sec;
	uint8_t max_timeout_sec;
};

// Allocated zeroed in one block with its trailing addresses, so whatever dhcp_alloc does not set
// starts as zero or null.
struct dhcp_session {
	refcount refcnt;
	object_interface job;
	object_interface xfer;
	net_device* netdev;
	sockaddr_in local;
	const dhcp_session_state* state;
	uint32_t xid;
	// Zero means that no usable offer is held yet.
	in_addr offer;
	in_addr server;
	int offer_priority;
	uint32_t no_pxedhcp;
	in_addr proxy_server;
	// Holds a reference of its own, dropped when another offer replaces it, after a NAK, or when
	// the session is freed.
	dhcp_packet* proxy_offer;
	int proxy_priority;
	uint16_t pxe_type;
	// The address now being tried, as a pointer into pxe_servers.
	in_addr* pxe_attempt;
	// Null accepts an answer from any server; otherwise it points at the zero-terminated tail of
	// pxe_servers that lists the permitted ones.
	in_addr* pxe_accept;
	retry_timer timer;
	// Expiries over the whole session; a change of state does not reset it.
	uint32_t count;
	// Set again on entry to each state, so the waits measured from it are per state.
	unsigned long start;
	unsigned long begun;   // when the session started, or last waited for a blocked link
	in_addr pxe_servers[]; // boot-server discovery only, zero-terminated
};

// Waits in ticks.
constexpr unsigned long DHCP_OFFER_WAIT = 2048;   // for better or PXE offers
constexpr unsigned long DHCP_PROXY_WAIT = 2048;   // for a ProxyDHCP answer
constexpr unsigned long DHCP_PXEBS_WAIT = 3072;   // per boot server
constexpr unsigned long DHCP_BLOCKED_WAIT = 1024; // per deferral on a blocked link
constexpr uint32_t DHCP_MAX_DEFERRALS = 60;
// However often NAKs start it again, a session ends when one unanswered discovery and one
// unanswered request would have: 15 s and almost 16 s of back-off.
constexpr unsigned long DHCP_SESSION_LIMIT = 31 * TICKS_PER_SEC;

// Declared ahead because the rx and expired routines switch to states whose tables need those same
// routines. A const object can be declared without its initialiser only with extern.
extern const dhcp_session_state dhcp_state_discovery, dhcp_state_request, dhcp_state_proxy, dhcp_state_pxebs;

// Runs when the last reference goes, and gives back the device reference taken in dhcp_alloc along
// with any ProxyDHCP offer still held.
void dhcp_free(refcount* refcnt) {
	dhcp_session* session = container_of(refcnt, dhcp_session, refcnt);
	netdev_put(session->netdev);
	dhcppkt_put(session->proxy_offer);
	free(session);
}

// Also the handler for the job interface being closed, so a cancelled run takes the same way out
// as success, failure or time-out.
void dhcp_finished(dhcp_session* session, int rc) {
	retry_timer_stop(&session->timer);
	interfaces_shutdown(rc, &session->xfer, &session->job, nullptr);
}

// The fixed delay of 0 makes the new state send from its first expiry and not from inside the
// caller, which may be an rx routine still using a packet. The second limits become ticks here.
void dhcp_set_state(dhcp_session* session, const dhcp_session_state* state) {
	session->state = state;
	session->start = currticks();
	retry_timer_stop(&session->timer);
	session->timer.min_timeout = state->min_timeout_sec * TICKS_PER_SEC;
	session->timer.max_timeout = state->max_timeout_sec * TICKS_PER_SEC;
	retry_timer_start_fixed(&session->timer, 0);
}

unsigned long dhcp_elapsed(dhcp_session* session) { return currticks() - session->start; }

in_addr fetch_addr(dhcp_packet* pkt, unsigned tag) {
	in_addr addr{0};
	dhcppkt_fetch(pkt, tag, &addr, sizeof(addr));
	return addr;
}

uint8_t fetch_byte(dhcp_packet* pkt, unsigned tag) {
	uint8_t v = 0;
	dhcppkt_fetch(pkt, tag, &v, sizeof(v));
	return v;
}

// Boot information: a next server with a boot file, or a boot menu.
bool dhcp_has_pxeopts(dhcp_packet* pkt) {
	// A null buffer asks only for the option's length. An empty file name does not count as a boot
	// file, but an empty menu does count, since only a negative result means it is absent.
	bool file = dhcppkt_fetch(pkt, DHCP_BOOTFILE_NAME, nullptr, 0) > 0;
	bool menu = dhcppkt_fetch(pkt, DHCP_PXE_BOOT_MENU, nullptr, 0) >= 0;
	return (fetch_addr(pkt, DHCP_EB_SIADDR).s_addr && file) || menu;
}

// An address no host can hold as its own: limited broadcast, multicast, loopback, or the
// broadcast address of the subnet the packet's mask gives (a /31 or /32 has none).
bool dhcp_impossible_address(dhcp_packet* pkt, in_addr addr) {
	uint32_t a = ntohl(addr.s_addr);
	if (a == 0xffffffff || (a >> 28) == 0xe || (a >> 24) == 127)
		return true;
	in_addr mask{0};
	// With no mask, or a short one, the subnet's broadcast address is unknown and only the fixed
	// ranges above are refused.
	if (dhcppkt_fetch(pkt, DHCP_SUBNET_MASK, &mask, sizeof(mask)) < int(sizeof(mask)))
		return false;
	uint32_t host = ~ntohl(mask.s_addr);
	return host > 1 && (a & host) == host;
}

int dhcp_register(dhcp_packet* pkt, settings* parent, const char* name) {
	return settings_register(&pkt->settings, parent, name);
}

// ---- sending ----------------------------------------------------------------------------

int dhcp_tx(dhcp_session* session) {
	// Back off first, so that a failure below is retried.
	retry_timer_start(&session->timer);
	io_buffer* iobuf = xfer_alloc_iob(&session->xfer, DHCP_MIN_LEN);
	if (!iobuf)
		return DHCP_ENOMEM;
	dhcp_packet pkt;
	int rc = dhcp_create_request(&pkt, session->netdev, session->state->tx_msgtype, session->xid,
				     session->local.sin_addr, iobuf->data, DHCP_MIN_LEN);
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	// The secs value combines the expiry count with what has been heard: at the third expiry, with
	// an offer and a ProxyDHCP offer held, it is 3 * 4 + 2 + 1 = 15.
	if (rc == 0) {
		// A trace of the session's progress.
		pkt.dhcphdr->secs = htons(static_cast<uint16_t>(session->count * 4 + (session->offer.s_addr ? 2 : 0) +
								(session->proxy_offer ? 1 : 0)));
		rc = session->state->tx(session, &pkt, &peer);
	}
	if (rc != 0) {
		// xfer_deliver takes the buffer over, so only a failure before that call frees it here.
		free_iob(iobuf);
		return rc;
	}
	// The packet is built in place, so its final length is known only after the state's tx routine
	// has added its options.
	iob_put(iobuf, dhcppkt_len(&pkt));
	xfer_metadata meta{};
	meta.src = reinterpret_cast<sockaddr*>(&session->local);
	meta.dest = reinterpret_cast<sockaddr*>(&peer);
	meta.netdev = session->netdev;
	return xfer_deliver(&session->xfer, iobuf, &meta);
}

void dhcp_timeout(dhcp_session* session, int fail) {
	if (fail) {
		dhcp_finished(session, DHCP_ETIMEDOUT);
		return;
	}
	// Raised before the state acts, so the first packet already carries a count of 1.
	session->count++;
	session->state->expired(session);
}

// ---- discovery --------------------------------------------------------------------------

int dhcp_discovery_tx(dhcp_session*, dhcp_packet*, sockaddr_in* peer) {
	peer->sin_addr.s_addr = INADDR_BROADCAST;
	peer->sin_port = htons(BOOTPS_PORT);
	return 0;
}

void dhcp_discovery_rx(dhcp_session* session, dhcp_packet* pkt, const sockaddr_in* peer, uint8_t msgtype,
		       in_addr server_id, in_addr pseudo_id) {
	// Nine characters without a terminator: only the prefix is compared, so a longer class id that
	// begins with it matches as well.
	char vci[9];
	int vci_len = dhcppkt_fetch(pkt, DHCP_VENDOR_CLASS_ID, vci, sizeof(vci));
	bool has_pxeclient = vci_len >= static_cast<int>(sizeof(vci)) && memcmp(vci, "PXEClient", sizeof(vci)) == 0;
	// The byte is signed: 0xff becomes -1, which is below the starting priority of 0, so such an
	// offer is not taken.
	int priority = static_cast<int8_t>(fetch_byte(pkt, DHCP_EB_PRIORITY));
	uint8_t no_pxedhcp = fetch_byte(pkt, DHCP_EB_NO_PXEDHCP);
	in_addr yiaddr = pkt->dhcphdr->yiaddr;
	// Such an offer is a broken server's: ignored whole, as if it had not come.
	if (yiaddr.s_addr && dhcp_impossible_address(pkt, yiaddr))
		return;

	// Among equal priorities the latest offer wins. Address and server are replaced together,
	// because the request must name the server that made the offer it asks for.
	if (yiaddr.s_addr && peer->sin_port == htons(BOOTPS_PORT) && (msgtype == DHCPOFFER || msgtype == DHCPNONE) &&
	    priority >= session->offer_priority) {
		session->offer = yiaddr;
		session->server = server_id;
		session->offer_priority = priority;
		session->no_pxedhcp = no_pxedhcp;
	}
	// Tested separately from the address above, so one packet can serve as both the DHCP and the
	// ProxyDHCP offer.
	if (pseudo_id.s_addr && has_pxeclient && priority >= session->proxy_priority) {
		session->proxy_server = pseudo_id;
		dhcppkt_put(session->proxy_offer);
		// dhcp_deliver drops its own reference when the rx routine returns, so keeping the packet
		// takes another.
		session->proxy_offer = dhcppkt_get(pkt);
		session->proxy_priority = priority;
	}
	// Moves on at once when the server rules ProxyDHCP out or a ProxyDHCP offer is held; otherwise
	// the offer waits more than 2048 ticks for company. Should no further packet come, the expired
	// routine makes the same time check.
	if (session->offer.s_addr &&
	    (session->no_pxedhcp || session->proxy_offer || dhcp_elapsed(session) > DHCP_OFFER_WAIT))
		dhcp_set_state(session, &dhcp_state_request);
}

void dhcp_discovery_expired(dhcp_session* session) {
	// Expiries 1 to 60 can be deferred; from the 61st the session carries on even if the link
	// still reports itself blocked. Restarting both clocks keeps the deferred time out of the
	// offer wait and the session limit.
	if (netdev_link_blocked(session->netdev) && session->count <= DHCP_MAX_DEFERRALS) {
		session->start = session->begun = currticks();
		retry_timer_start_fixed(&session->timer, DHCP_BLOCKED_WAIT);
		return;
	}
	if (session->offer.s_addr && dhcp_elapsed(session) > DHCP_OFFER_WAIT) {
		dhcp_set_state(session, &dhcp_state_request);
		return;
	}
	dhcp_tx(session);
}

// ---- request ----------------------------------------------------------------------------

int dhcp_request_tx(dhcp_session* session, dhcp_packet* pkt, sockaddr_in* peer) {
	int rc = dhcppkt_store(pkt, DHCP_SERVER_IDENTIFIER, &session->server, sizeof(in_addr));
	if (rc == 0)
		rc = dhcppkt_store(pkt, DHCP_REQUESTED_ADDRESS, &session->offer, sizeof(in_addr));
	// Broadcast although the server is known, so that the other servers also see which offer was
	// chosen.
	peer->sin_addr.s_addr = INADDR_BROADCAST;
	peer->sin_port = htons(BOOTPS_PORT);
	return rc;
}

void dhcp_request_rx(dhcp_session* session, dhcp_packet* pkt, const sockaddr_in* peer, uint8_t msgtype,
		     in_addr server_id, in_addr) {
	// Compares the bare option, as stored with the offer, without the fallbacks of pseudo_id. If
	// the offer carried no server identifier, the reply must lack it too.
	if (peer->sin_port != htons(BOOTPS_PORT) || server_id.s_addr != session->server.s_addr)
		return;
	if (msgtype == DHCPNAK) {
		// Measured from begun, because start was reset on entry to this state and would not add up
		// over repeated NAKs.
		if (currticks() - session->begun > DHCP_SESSION_LIMIT) {
			dhcp_finished(session, DHCP_ETIMEDOUT);
			return;
		}
		// The server withdrew its offer: start again rather than wait for the time-out.
		session->offer.s_addr = session->server.s_addr = 0;
		session->offer_priority = 0;
		session->no_pxedhcp = 0;
		dhcppkt_put(session->proxy_offer);
		session->proxy_offer = nullptr;
		session->proxy_server.s_addr = 0;
		session->proxy_priority = 0;
		dhcp_set_state(session, &dhcp_state_discovery);
		return;
	}
	// The address must be the one asked for. It is checked once more because the acknowledgement
	// may carry a different subnet mask from the offer's.
	if ((msgtype != DHCPACK && msgtype != DHCPNONE) || pkt->dhcphdr->yiaddr.s_addr != session->offer.s_addr ||
	    dhcp_impossible_address(pkt, pkt->dhcphdr->yiaddr))
		return;
	// Later packets of the session, such as a ProxyDHCP request, now go out from the leased
	// address.
	session->local.sin_addr = pkt->dhcphdr->yiaddr;
	int rc = dhcp_register(pkt, netdev_settings(session->netdev), DHCP_SETTINGS_NAME);
	if (rc != 0) {
		dhcp_finished(session, rc);
		return;
	}
	// A ProxyDHCP offer that already holds boot information is registered as it stands; one
	// without it costs a further request to its server. The DHCP settings are registered by then
	// and remain in either case.
	if (session->proxy_offer && !session->no_pxedhcp) {
		if (dhcp_has_pxeopts(session->proxy_offer)) {
			dhcp_finished(session, dhcp_register(session->proxy_offer, nullptr, PROXYDHCP_SETTINGS_NAME));
		} else {
			dhcp_set_state(session, &dhcp_state_proxy);
		}
		return;
	}
	dhcp_finished(session, 0);
}

// Sets no time limit of its own: it sends again until the timer reports failure to dhcp_timeout.
void dhcp_request_expired(dhcp_session* session) { dhcp_tx(session); }

// ---- ProxyDHCP --------------------------------------------------------------------------

int dhcp_proxy_tx(dhcp_session* session, dhcp_packet* pkt, sockaddr_in* peer) {
	peer->sin_addr = session->proxy_server;
	peer->sin_port = htons(PXE_PORT);
	return dhcppkt_store(pkt, DHCP_SERVER_IDENTIFIER, &session->proxy_server, sizeof(in_addr));
}

void dhcp_proxy_rx(dhcp_session* session, dhcp_packet* pkt, const sockaddr_in* peer, uint8_t msgtype, in_addr,
		   in_addr pseudo_id) {
	// Compares pseudo_id because proxy_server was filled from it, and the address may have come
	// from siaddr or the sender instead of the option.
	if (peer->sin_port != htons(PXE_PORT) || (msgtype != DHCPOFFER && msgtype != DHCPACK) ||
	    pseudo_id.s_addr != session->proxy_server.s_addr || !dhcp_has_pxeopts(pkt))
		return;
	dhcp_finished(session, dhcp_register(pkt, nullptr, PROXYDHCP_SETTINGS_NAME));
}

void dhcp_proxy_expired(dhcp_session* session) {
	// The DHCP configuration stands without ProxyDHCP.
	if (dhcp_elapsed(session) > DHCP_PROXY_WAIT) {
		dhcp_finished(session, 0);
		return;
	}
	dhcp_tx(session);
}

// ---- boot-server discovery --------------------------------------------------------------

uint16_t le16_at(const void* p) {
	// Read byte by byte, so neither alignment nor the host's byte order matters: 0x01 followed by
	// 0x80 gives 0x8001.
	auto* b = static_cast<const uint8_t*>(p);
	return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

int dhcp_pxebs_tx(dhcp_session* session, dhcp_packet* pkt, sockaddr_in* peer) {
	// The type goes out low byte first, the order le16_at reads back in the answer: type 0x0102
	// becomes 02 01 00 00.
	uint8_t item[4] = {static_cast<uint8_t>(session->pxe_type), static_cast<uint8_t>(session->pxe_type >> 8), 0, 0};
	peer->sin_addr = *session->pxe_attempt;
	peer->sin_port = htons(peer->sin_addr.s_addr == INADDR_BROADCAST ? BOOTPS_PORT : PXE_PORT);
	return dhcppkt_store(pkt, DHCP_PXE_BOOT_MENU_ITEM, item, sizeof(item));
}

void dhcp_pxebs_rx(dhcp_session* session, dhcp_packet* pkt, const sockaddr_in* peer, uint8_t msgtype, in_addr,
		   in_addr pseudo_id) {
	if ((peer->sin_port != htons(BOOTPS_PORT) && peer->sin_port != htons(PXE_PORT)) || msgtype != DHCPACK)
		return;
	uint8_t item[4] = {};
	if (dhcppkt_fetch(pkt, DHCP_PXE_BOOT_MENU_ITEM, item, sizeof(item)) < 2 || le16_at(item) != session->pxe_type)
		return;
	// The walk stops at a match or at the zero terminator; reaching the terminator means the
	// server is not permitted, and the session keeps waiting.
	if (session->pxe_accept) {
		in_addr* ip = session->pxe_accept;
		while (ip->s_addr && ip->s_addr != pseudo_id.s_addr)
			ip++;
		if (!ip->s_addr)
			return;
	}
	dhcp_finished(session, dhcp_register(pkt, nullptr, PXEBS_SETTINGS_NAME));
}

void dhcp_pxebs_expired(dhcp_session* session) {
	// After more than 3072 ticks the next address gets its turn. Entering the same state again
	// restarts the clock and the back-off for it, and the zero terminator ends the list.
	if (dhcp_elapsed(session) > DHCP_PXEBS_WAIT) {
		session->pxe_attempt++;
		if (session->pxe_attempt->s_addr)
			dhcp_set_state(session, &dhcp_state_pxebs);
		else
			dhcp_finished(session, DHCP_ETIMEDOUT);
		return;
	}
	dhcp_tx(session);
}

const dhcp_session_state dhcp_state_discovery = {
	.name = "discovery",
	.tx = dhcp_discovery_tx,
	.rx = dhcp_discovery_rx,
	.expired = dhcp_discovery_expired,
	.tx_msgtype = DHCPDISCOVER,
	.min_timeout_sec = 1,
	.max_timeout_sec = 10,
};
const dhcp_session_state dhcp_state_request = {
	.name = "request",
	.tx = dhcp_request_tx,
	.rx = dhcp_request_rx,
	.expired = dhcp_request_expired,
	.tx_msgtype = DHCPREQUEST,
	.min_timeout_sec = 0,
	.max_timeout_sec = 10,
};
const dhcp_session_state dhcp_state_proxy = {
	.name = "ProxyDHCP",
	.tx = dhcp_proxy_tx,
	.rx = dhcp_proxy_rx,
	.expired = dhcp_proxy_expired,
	.tx_msgtype = DHCPREQUEST,
	.min_timeout_sec = 0,
	.max_timeout_sec = 10,
};
const dhcp_session_state dhcp_state_pxebs = {
	.name = "PXEBS",
	.tx = dhcp_pxebs_tx,
	.rx = dhcp_pxebs_rx,
	.expired = dhcp_pxebs_expired,
	.tx_msgtype = DHCPREQUEST,
	.min_timeout_sec = 1,
	.max_timeout_sec = 10,
};

// ---- reception --------------------------------------------------------------------------

int dhcp_deliver(dhcp_session* session, io_buffer* iobuf, xfer_metadata* meta) {
	size_t len = iob_len(iobuf);
	// The fixed header must be complete before its fields are read. The buffer belongs to this
	// routine, so each early return frees it.
	if (!meta || !meta->src || len < sizeof(dhcphdr)) {
		free_iob(iobuf);
		return DHCP_EINVAL;
	}
	// Without the magic cookie what follows is not a DHCP option block.
	if (static_cast<const dhcphdr*>(iobuf->data)->magic != DHCP_MAGIC_COOKIE) {
		free_iob(iobuf);
		return DHCP_EINVAL;
	}
	// The packet object and a copy of the received bytes share one block, so a single reference
	// keeps both alive after the I/O buffer is gone.
	auto* pkt = static_cast<dhcp_packet*>(zalloc(sizeof(dhcp_packet) + len));
	if (!pkt) {
		free_iob(iobuf);
		return DHCP_ENOMEM;
	}
	ref_init(&pkt->refcnt, nullptr);
	memcpy(pkt + 1, iobuf->data, len);
	free_iob(iobuf);
	dhcppkt_init(pkt, pkt + 1, len);

	const auto* peer = reinterpret_cast<const sockaddr_in*>(meta->src);
	uint8_t msgtype = fetch_byte(pkt, DHCP_MESSAGE_TYPE);
	in_addr server_id = fetch_addr(pkt, DHCP_SERVER_IDENTIFIER);
	in_addr pseudo_id = server_id;
	if (!pseudo_id.s_addr)
		pseudo_id = pkt->dhcphdr->siaddr;
	if (!pseudo_id.s_addr)
		pseudo_id = peer->sin_addr;

	const ll_protocol* ll = session->netdev->ll_protocol;
	// A link-layer address longer than the header's field is compared only as far as the field
	// reaches.
	size_t hlen = ll->ll_addr_len < sizeof(pkt->dhcphdr->chaddr) ? ll->ll_addr_len : sizeof(pkt->dhcphdr->chaddr);
	// Broadcast answers meant for other clients can arrive here as well; a mismatch drops the
	// packet without an error.
	if (pkt->dhcphdr->xid == session->xid && memcmp(pkt->dhcphdr->chaddr, session->netdev->ll_addr, hlen) == 0)
		session->state->rx(session, pkt, peer, msgtype, server_id, pseudo_id);
	// The rx routine may have ended the session, so only the local packet is touched after it.
	dhcppkt_put(pkt);
	return 0;
}

constexpr interface_operation dhcp_job_ops[] = {
	INTF_OP(interface_close, dhcp_session, dhcp_finished),
};
constexpr interface_descriptor dhcp_job_desc = INTF_DESC(dhcp_session, job, dhcp_job_ops);
constexpr interface_operation dhcp_xfer_ops[] = {
	INTF_OP(xfer_deliver, dhcp_session, dhcp_deliver),
};
constexpr interface_descriptor dhcp_xfer_desc = INTF_DESC(dhcp_session, xfer, dhcp_xfer_ops);

// servers is the number of trailing address slots, terminator included. The caller owns the first
// reference and passes it to dhcp_begin, or drops it on failure.
dhcp_session* dhcp_alloc(net_device* netdev, size_t servers) {
	auto* session = static_cast<dhcp_session*>(zalloc(sizeof(dhcp_session) + servers * sizeof(in_addr)));
	if (!session)
		return nullptr;
	ref_init(&session->refcnt, dhcp_free);
	intf_init(&session->job, &dhcp_job_desc, &session->refcnt);
	intf_init(&session->xfer, &dhcp_xfer_desc, &session->refcnt);
	timer_init(&session->timer, TIMER_INIT(dhcp_session, timer, dhcp_timeout), &session->refcnt);
	session->netdev = netdev_get(netdev);
	session->local.sin_family = AF_INET;
	session->local.sin_port = htons(BOOTPC_PORT);
	session->begun = currticks();
	return session;
}

// Opens the socket, enters the first state and plugs the caller's job interface.
int dhcp_begin(dhcp_session* session, object_interface* job, const dhcp_session_state* state) {
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	// The peer has no address here, because each packet names its own destination in its metadata.
	int rc = xfer_open_socket(&session->xfer, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&peer),
				  reinterpret_cast<sockaddr*>(&session->local));
	if (rc == 0) {
		// Entering the state only arms the timer, so nothing is sent before the job interface is
		// plugged.
		dhcp_set_state(session, state);
		interface_plug_plug(&session->job, job);
	} else {
		// The caller's job is not plugged at this point, so the caller learns of the failure from
		// the return value.
		dhcp_finished(session, rc);
	}
	ref_put(&session->refcnt);
	return rc;
}

} // namespace

uint32_t dhcp_xid() { return rbg_random_u32(); }

int start_dhcp(object_interface* job, net_device* netdev) {
	dhcp_session* session = dhcp_alloc(netdev, 0);
	if (!session)
		return DHCP_ENOMEM;
	session->xid = dhcp_xid();
	dhcp_last_xid = session->xid;
	return dhcp_begin(session, job, &dhcp_state_discovery);
}

int start_pxebs(object_interface* job, net_device* netdev, unsigned int pxe_type) {
	setting servers_setting{};
	servers_setting.tag = DHCP_PXE_BOOT_SERVERS;
	// A first fetch without a buffer gives the length to allocate; the second one below copies the
	// data.
	int servers_len = settings_fetch_raw(nullptr, &servers_setting, nullptr, 0);
	if (servers_len < 0)
		servers_len = 0;
	// Multicast, broadcast, every listed address and the terminator.
	size_t slots = 2 + static_cast<size_t>(servers_len) / sizeof(in_addr) + 1;
	// An 11-byte option holding one entry with two addresses gives 2 + 11 / 4 + 1 = 5 slots:
	// multicast, broadcast, two addresses and the terminator. The three leading bytes of an entry
	// can only round the estimate up.
	dhcp_session* session = dhcp_alloc(netdev, slots);
	uint8_t* servers = servers_len ? static_cast<uint8_t*>(malloc(servers_len)) : nullptr;
	// Either allocation may have succeeded alone, so both are released here.
	if (!session || (servers_len && !servers)) {
		free(servers);
		if (session)
			ref_put(&session->refcnt);
		return DHCP_ENOMEM;
	}
	if (servers_len)
		servers_len = settings_fetch_raw(nullptr, &servers_setting, servers, servers_len);
	session->pxe_type = static_cast<uint16_t>(pxe_type);
	settings_fetch_ipv4(netdev_settings(netdev), &ip_setting, &session->local.sin_addr);

	setting control_setting{}, mcast_setting{};
	control_setting.tag = DHCP_PXE_DISCOVERY_CONTROL;
	mcast_setting.tag = DHCP_PXE_BOOT_SERVER_MCAST;
	uint8_t control = 0;
	// control stays 0 if the option is absent, which permits multicast and broadcast and accepts
	// any server.
	settings_fetch_raw(nullptr, &control_setting, &control, sizeof(control));
	in_addr* ip = session->pxe_servers;
	if (!(control & PXEBS_NO_MULTICAST)) {
		in_addr mcast{0};
		settings_fetch_ipv4(nullptr, &mcast_setting, &mcast);
		if (mcast.s_addr)
			*ip++ = mcast;
	}
	if (!(control & PXEBS_NO_BROADCAST))
		(ip++)->s_addr = INADDR_BROADCAST;
	// Points past the multicast and broadcast slots to where the listed servers will go. If none
	// is listed for this type, it rests on the terminator and no answer is accepted.
	if (control & PXEBS_SKIP)
		session->pxe_accept = ip;
	// Entries: type (2 bytes), count, count addresses; one that does not fit ends it.
	for (size_t off = 0; servers_len > 0 && static_cast<size_t>(servers_len) - off >= 3;) {
		size_t remaining = static_cast<size_t>(servers_len) - off;
		const uint8_t* entry = servers + off;
		size_t count = entry[2];
		// Two addresses make an entry of 3 + 2 * 4 = 11 bytes.
		size_t entry_len = 3 + count * sizeof(in_addr);
		if (entry_len > remaining)
			break;
		if (le16_at(entry) == session->pxe_type) {
			// Several entries of the same type are appended one after another; the zeroed slot
			// left behind them serves as the terminator.
			memcpy(ip, entry + 3, count * sizeof(in_addr));
			ip += count;
		}
		off += entry_len;
	}
	free(servers);
	session->pxe_attempt = session->pxe_servers;
	// Reached with an empty list when there is no multicast address, broadcast is forbidden and no
	// server is listed. Nothing has been opened yet, so dropping the reference is all the clean-up
	// needed.
	if (!session->pxe_attempt->s_addr) {
		ref_put(&session->refcnt);
		return DHCP_EINVAL_NO_SERVERS;
	}
	return dhcp_begin(session, job, &dhcp_state_pxebs);
}

NET_DEVICE_CONFIGURATOR(CONFIGURATOR_ORDER_DHCP)
dhcp_configurator = {
	.name = "dhcp",
	.applies = nullptr,
	.start = start_dhcp,
};

} // namespace tarn
