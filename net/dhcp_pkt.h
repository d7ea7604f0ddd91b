#pragma once
// DHCP packets read and written as settings blocks, the requests this client builds,
// and the synthetic packets the firmware-facing PXE code hands to booted programs.
#include "core/refcnt.h"
#include "core/settings.h"
#include "net/dhcp_opts.h"
#include "net/ipv4_addr.h"

namespace tarn {

struct net_device;

// BOOTP/DHCP message up to the options; multi-byte fields in network order.
struct dhcphdr {
	uint8_t op;
	uint8_t htype;
	uint8_t hlen;
	uint8_t hops;
	uint32_t xid;
	uint16_t secs;
	uint16_t flags;
	in_addr ciaddr;
	in_addr yiaddr;
	in_addr siaddr;
	in_addr giaddr;
	uint8_t chaddr[16];
	char sname[64];
	char file[128];
	uint32_t magic;
} __attribute__((packed));
static_assert(sizeof(dhcphdr) == 240);

constexpr uint8_t BOOTP_REQUEST = 1;
constexpr uint8_t BOOTP_REPLY = 2;
constexpr uint16_t BOOTP_FL_BROADCAST = 0x8000;
constexpr uint32_t DHCP_MAGIC_COOKIE = 0x63538263; // 99.130.83.99 as it lies in memory
// The smallest message a BOOTP relay must accept, and what this client sends in.
constexpr size_t DHCP_MIN_LEN = 552;

// Message types (option 53).
constexpr uint8_t DHCPNONE = 0, DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPDECLINE = 4, DHCPACK = 5,
		  DHCPNAK = 6, DHCPRELEASE = 7, DHCPINFORM = 8;

// Options and encapsulated options this client reads or writes.
constexpr unsigned DHCP_SUBNET_MASK = 1, DHCP_ROUTERS = 3, DHCP_HOST_NAME = 12, DHCP_VENDOR_ENCAP = 43,
		   DHCP_REQUESTED_ADDRESS = 50, DHCP_MESSAGE_TYPE = 53, DHCP_SERVER_IDENTIFIER = 54,
		   DHCP_PARAMETER_REQUEST_LIST = 55, DHCP_VENDOR_CLASS_ID = 60, DHCP_CLIENT_ID = 61,
		   DHCP_TFTP_SERVER_NAME = 66, DHCP_BOOTFILE_NAME = 67, DHCP_USER_CLASS_ID = 77, DHCP_CLIENT_UUID = 97,
		   DHCP_EB_ENCAP = 175;
constexpr unsigned DHCP_PXE_DISCOVERY_CONTROL = DHCP_ENCAP_OPT(43, 6),
		   DHCP_PXE_BOOT_SERVER_MCAST = DHCP_ENCAP_OPT(43, 7), DHCP_PXE_BOOT_SERVERS = DHCP_ENCAP_OPT(43, 8),
		   DHCP_PXE_BOOT_MENU = DHCP_ENCAP_OPT(43, 9), DHCP_PXE_BOOT_MENU_ITEM = DHCP_ENCAP_OPT(43, 71),
		   DHCP_EB_PRIORITY = DHCP_ENCAP_OPT(175, 1), DHCP_EB_YIADDR = DHCP_ENCAP_OPT(175, 2),
		   DHCP_EB_SIADDR = DHCP_ENCAP_OPT(175, 3), DHCP_EB_NO_PXEDHCP = DHCP_ENCAP_OPT(175, 176),
		   DHCP_EB_BUS_ID = DHCP_ENCAP_OPT(175, 177);

struct dhcp_packet {
	refcount refcnt;
	tarn::dhcphdr* dhcphdr;
	dhcp_options options; // the bytes after the magic cookie
	tarn::settings settings;
};

inline size_t dhcppkt_len(const dhcp_packet* pkt) { return sizeof(dhcphdr) + pkt->options.used_len; }
inline dhcp_packet* dhcppkt_get(dhcp_packet* pkt) {
	ref_get(&pkt->refcnt);
	return pkt;
}
inline void dhcppkt_put(dhcp_packet* pkt) {
	if (pkt)
		ref_put(&pkt->refcnt);
}

constexpr unsigned DHCPPKT_OBJECT = error_object(net_object::dhcp_pkt);
constexpr int DHCPPKT_ENOSPC = make_error(ENOSPC, DHCPPKT_OBJECT);

// Names under which DHCP answers are registered.
inline constexpr char DHCP_SETTINGS_NAME[] = "dhcp";
inline constexpr char PROXYDHCP_SETTINGS_NAME[] = "proxydhcp";
inline constexpr char PXEBS_SETTINGS_NAME[] = "pxebs";

// Transaction id of the most recently started DHCP session.
extern uint32_t dhcp_last_xid;

// len is at least sizeof(dhcphdr); the caller sets up the reference count.
void dhcppkt_init(dhcp_packet* pkt, void* data, size_t len);
int dhcppkt_store(dhcp_packet* pkt, unsigned tag, const void* data, size_t len);
int dhcppkt_fetch(dhcp_packet* pkt, unsigned tag, void* data, size_t len);

int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, const void* options,
		       size_t options_len, void* data, size_t max_len);
int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, in_addr ciaddr, void* data,
			size_t max_len);

int fakedhcp_copy_settings(dhcp_packet* pkt, tarn::settings* source, unsigned encapsulator);
int fake_dhcp_discover(net_device* netdev, void* data, size_t max_len);
int fake_dhcp_ack(net_device* netdev, void* data, size_t max_len);
int fake_pxebs_ack(net_device* netdev, void* data, size_t max_len);

} // namespace tarn
