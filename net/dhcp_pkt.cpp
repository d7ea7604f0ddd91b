// DHCP packets as settings blocks: options through the option-block code, four fixed
// header fields through tags of their own. Requests and synthetic packets.
#include "net/dhcp_pkt.h"
#include "core/malloc.h"
#include "core/version.h"
#include "libc/string.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "support/endian.h"
#include "support/utility.h"

namespace tarn {

uint32_t dhcp_last_xid;

namespace {

// Ties a settings tag to a range of the fixed header. used_len tells how many bytes of the field
// hold a value; 0 means the field is empty and the option area is consulted instead.
struct dhcp_packet_field {
	unsigned tag;
	size_t offset;
	size_t len;
	size_t (*used_len)(const void* field, size_t len);
};

size_t used_addr(const void* field, size_t len) {
	in_addr addr;
	memcpy(&addr, field, sizeof(addr));
	return addr.s_addr ? len : 0;
}

// A string may fill its field without a terminator, so the scan is bounded by len: 64 nonzero
// bytes in sname give 64.
size_t used_string(const void* field, size_t len) {
	const char* s = static_cast<const char*>(field);
	size_t n = 0;
	while (n < len && s[n])
		n++;
	return n;
}

const dhcp_packet_field dhcp_packet_fields[] = {
	{DHCP_EB_YIADDR, offsetof(dhcphdr, yiaddr), sizeof(in_addr), used_addr},
	{DHCP_EB_SIADDR, offsetof(dhcphdr, siaddr), sizeof(in_addr), used_addr},
	{DHCP_TFTP_SERVER_NAME, offsetof(dhcphdr, sname), sizeof(dhcphdr::sname), used_string},
	{DHCP_BOOTFILE_NAME, offsetof(dhcphdr, file), sizeof(dhcphdr::file), used_string},
};

const dhcp_packet_field* find_field(unsigned tag) {
	for (auto& field : dhcp_packet_fields) {
		if (field.tag == tag)
			return &field;
	}
	return nullptr;
}

uint8_t* field_data(dhcp_packet* pkt, const dhcp_packet_field* field) {
	return reinterpret_cast<uint8_t*>(pkt->dhcphdr) + field->offset;
}

// Only settings without a scope and with a tag from 1 to DHCP_MAX_TAG can live in a packet.
int dhcppkt_applies(settings*, const setting* s) { return !s->scope && dhcpopt_applies(s->tag); }

int dhcppkt_settings_store(settings* block, const setting* s, const void* data, size_t len) {
	// The settings block is a member of dhcp_packet, so its address leads back to the packet;
	// these operations must not be attached to a settings block held elsewhere.
	return dhcppkt_store(container_of(block, dhcp_packet, settings), s->tag, data, len);
}

int dhcppkt_settings_fetch(settings* block, setting* s, void* data, size_t len) {
	return dhcppkt_fetch(container_of(block, dhcp_packet, settings), s->tag, data, len);
}

const settings_operations dhcppkt_settings_operations = {
	.redirect = nullptr,
	.applies = dhcppkt_applies,
	.store = dhcppkt_settings_store,
	.fetch = dhcppkt_settings_fetch,
	.clear = nullptr,
};

// Indexed by message type, 0 to 8: DHCPOFFER (2), DHCPACK (5) and DHCPNAK (6) map to replies.
// dhcp_create_packet checks the index and uses 0 for larger types.
const uint8_t dhcp_op[] = {
	0,           BOOTP_REQUEST, BOOTP_REPLY,   BOOTP_REQUEST, BOOTP_REQUEST,
	BOOTP_REPLY, BOOTP_REPLY,   BOOTP_REQUEST, BOOTP_REQUEST,
};

// The options every request carries, in this order; option 53 is filled in later.
const uint8_t dhcp_request_options[] = {
	DHCP_MESSAGE_TYPE,
	1,
	0,
	57,
	2,
	0x05,
	0xc0, // maximum message size 1472
	93,
	2,
	0,
	7, // client system architecture: EFI x86-64
	94,
	3,
	1,
	3,
	10, // client network interface: UNDI 3.10
	DHCP_VENDOR_CLASS_ID,
	32,
	'P',
	'X',
	'E',
	'C',
	'l',
	'i',
	'e',
	'n',
	't',
	':',
	'A',
	'r',
	'c',
	'h',
	':',
	'0',
	'0',
	'0',
	'0',
	'7',
	':',
	'U',
	'N',
	'D',
	'I',
	':',
	'0',
	'0',
	'3',
	'0',
	'1',
	'0',
	DHCP_USER_CLASS_ID,
	4,
	'T',
	'a',
	'r',
	'n',
	DHCP_PARAMETER_REQUEST_LIST,
	23,
	1,
	3,
	6,
	7,
	12,
	15,
	17,
	26,
	43,
	60,
	66,
	67,
	119,
	128,
	129,
	130,
	131,
	132,
	133,
	134,
	135,
	175,
	203,
	DHCP_END,
};
// The items add up to 3 + 4 + 4 + 5 + 34 + 6 + 25 + 1 bytes. Length bytes in the list are written
// by hand, so a changed item needs its length byte adjusted as well as this total.
static_assert(sizeof(dhcp_request_options) == 82);

// Built-in features as {code, 1, 1} items (DNS, EFI, HTTP, iSCSI, Menu, TFTP, SRP, AoE).
const uint8_t dhcp_features[] = {
	0x17, 1, 1, 0x24, 1, 1, 0x13, 1, 1, 0x11, 1, 1, 0x27, 1, 1, 0x15, 1, 1, 0x1b, 1, 1, 0x12, 1, 1,
};

// Feature item 235: the product version as major, minor and patch bytes.
void version_item(uint8_t item[5]) {
	item[0] = 235;
	item[1] = 3;
	item[2] = item[3] = item[4] = 0;
	const char* p = product_version;
	// Parts missing from the string stay 0, and parsing cannot run past its end. Each number is
	// cut to its low byte.
	for (unsigned i = 0; i < 3 && *p; i++) {
		unsigned v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + static_cast<unsigned>(*p++ - '0');
		item[2 + i] = static_cast<uint8_t>(v);
		if (*p == '.')
			p++;
	}
}

} // namespace

// Parses the options already present in data, so the buffer must be filled before this call. The
// packet only points into the buffer, which must outlive it, and the options cannot grow beyond
// len.
void dhcppkt_init(dhcp_packet* pkt, void* data, size_t len) {
	pkt->dhcphdr = static_cast<dhcphdr*>(data);
	dhcpopt_init(&pkt->options, static_cast<uint8_t*>(data) + sizeof(dhcphdr), len - sizeof(dhcphdr),
		     dhcpopt_no_realloc);
	settings_init(&pkt->settings, &dhcppkt_settings_operations, &pkt->refcnt, nullptr);
}

int dhcppkt_store(dhcp_packet* pkt, unsigned tag, const void* data, size_t len) {
	const dhcp_packet_field* field = find_field(tag);
	if (!field)
		return dhcpopt_store(&pkt->options, tag, data, len);
	// A value too long for its field is refused, not cut. A 128-byte boot file name still fits,
	// without a terminator.
	if (len > field->len)
		return DHCPPKT_ENOSPC;
	uint8_t* p = field_data(pkt, field);
	// Clearing the whole field first keeps the tail of a longer earlier value from surviving
	// behind a shorter one.
	memset(p, 0, field->len);
	memcpy(p, data, len);
	// Drops any option with the same tag, so that the header field is the only place holding the
	// value. Otherwise clearing the field would make an old option visible again through
	// dhcppkt_fetch.
	int rc = dhcpopt_store(&pkt->options, tag, nullptr, 0);
	return rc < 0 ? rc : 0;
}

// A nonempty header field wins over an option with the same tag. As in dhcpopt_fetch, the result
// is the full length even when fewer bytes were copied.
int dhcppkt_fetch(dhcp_packet* pkt, unsigned tag, void* data, size_t len) {
	const dhcp_packet_field* field = find_field(tag);
	if (field) {
		const uint8_t* p = field_data(pkt, field);
		size_t used = field->used_len(p, field->len);
		if (used) {
			memcpy(data, p, len < used ? len : used);
			return static_cast<int>(used);
		}
	}
	return dhcpopt_fetch(&pkt->options, tag, data, len);
}

int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, const void* options,
		       size_t options_len, void* data, size_t max_len) {
	// The header size is tested first, so the subtraction in the second test cannot wrap.
	if (max_len < sizeof(dhcphdr) || options_len > max_len - sizeof(dhcphdr))
		return DHCPPKT_ENOSPC;
	// Zeroing everything turns the space behind the options into PAD, which dhcppkt_init needs
	// because it scans up to max_len.
	memset(data, 0, max_len);
	auto* hdr = static_cast<dhcphdr*>(data);
	const ll_protocol* ll = netdev->ll_protocol;
	hdr->xid = xid;
	hdr->magic = DHCP_MAGIC_COOKIE;
	// ll_proto is held in network order; it has to be swapped before the cast keeps only its low
	// byte.
	hdr->htype = static_cast<uint8_t>(ntohs(ll->ll_proto));
	hdr->op = msgtype < sizeof(dhcp_op) ? dhcp_op[msgtype] : 0;
	// chaddr holds 16 bytes; a longer link-layer address cannot be carried in it.
	size_t hlen = ll->ll_addr_len < sizeof(hdr->chaddr) ? ll->ll_addr_len : sizeof(hdr->chaddr);
	hdr->hlen = static_cast<uint8_t>(hlen);
	memcpy(hdr->chaddr, netdev->ll_addr, hlen);
	// A peer cannot unicast to a name-only address, and a configured device drops
	// unicasts to addresses not its own.
	if ((ll->flags & LL_NAME_ONLY) || ipv4_has_any_addr(netdev))
		hdr->flags = htons(BOOTP_FL_BROADCAST);
	memcpy(hdr + 1, options, options_len);
	// Must follow the copy, since this call measures the options. The store after it then
	// overwrites the placeholder value of option 53 from the request template, or creates the
	// option if none were given.
	dhcppkt_init(pkt, data, max_len);
	return dhcppkt_store(pkt, DHCP_MESSAGE_TYPE, &msgtype, sizeof(msgtype));
}

int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, in_addr ciaddr, void* data,
			size_t max_len) {
	int rc = dhcp_create_packet(pkt, netdev, msgtype, xid, dhcp_request_options, sizeof(dhcp_request_options), data,
				    max_len);
	if (rc != 0)
		return rc;
	pkt->dhcphdr->ciaddr = ciaddr;

	uint8_t features[5 + sizeof(dhcp_features)];
	version_item(features);
	memcpy(features + 5, dhcp_features, sizeof(dhcp_features));
	// This replaces the whole payload of option 175 with 5 + 24 = 29 bytes, so it must come before
	// the bus ID, a sub-option of 175. Storing that one adds 7 bytes, for a payload of 36.
	if ((rc = dhcppkt_store(pkt, DHCP_EB_ENCAP, features, sizeof(features))) != 0)
		return rc;

	uint8_t busid[5] = {};
	// On failure the bus ID is still sent, as five zero bytes.
	if (settings_fetch_raw(netdev_settings(netdev), &busid_setting, busid, sizeof(busid)) < 0)
		memset(busid, 0, sizeof(busid));
	if ((rc = dhcppkt_store(pkt, DHCP_EB_BUS_ID, busid, sizeof(busid))) != 0)
		return rc;

	const ll_protocol* ll = netdev->ll_protocol;
	uint8_t client_id[1 + MAX_LL_ADDR_LEN];
	client_id[0] = pkt->dhcphdr->htype;
	// The identifier is the hardware type followed by the full link-layer address, including any
	// bytes that did not fit into chaddr.
	memcpy(client_id + 1, netdev->ll_addr, ll->ll_addr_len);
	if ((rc = dhcppkt_store(pkt, DHCP_CLIENT_ID, client_id, 1 + ll->ll_addr_len)) != 0)
		return rc;

	uint8_t uuid[16];
	if (settings_fetch_uuid(nullptr, &uuid_setting, uuid) >= 0) {
		// The first three fields go little-endian on the wire.
		uint8_t client_uuid[17] = {0};
		const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
		// Byte 0 of the option stays 0 and the UUID follows it: a UUID starting 00 11 22 33 44 55
		// 66 77 is sent as 33 22 11 00 55 44 77 66, with the last eight bytes unchanged.
		for (unsigned i = 0; i < 16; i++)
			client_uuid[1 + i] = uuid[order[i]];
		if ((rc = dhcppkt_store(pkt, DHCP_CLIENT_UUID, client_uuid, sizeof(client_uuid))) != 0)
			return rc;
	}

	// Handled after the template is in place, so a configured class replaces the built-in one. If
	// the fetch fails, the template's value stays.
	static const setting* const classes[] = {&user_class_setting, &vendor_class_setting};
	for (const setting* s : classes) {
		void* raw;
		int len = settings_fetch_raw_copy(nullptr, s, &raw);
		if (len < 0)
			continue;
		rc = dhcppkt_store(pkt, static_cast<unsigned>(s->tag), raw, static_cast<size_t>(len));
		// Freed before rc is checked, so the copy is released on the error path too.
		free(raw);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// Copies each option found in source into the packet, overwriting values stored by an earlier
// call. Callers therefore pass the source that should win last. Sub-options 0 and 255 are left out
// because they are PAD and END.
int fakedhcp_copy_settings(dhcp_packet* pkt, settings* source, unsigned encapsulator) {
	for (unsigned sub = 1; sub <= 254; sub++) {
		unsigned tag = DHCP_ENCAP_OPT(encapsulator, sub);
		int rc;
		if (tag == DHCP_VENDOR_ENCAP || tag == DHCP_EB_ENCAP) {
			// Options 43 and 175 are copied one sub-option at a time, so two sources merge inside
			// them instead of the later one replacing the whole option. The recursion goes one
			// level deep: inside 43 the tags start at 0x2b01 and match neither constant.
			rc = fakedhcp_copy_settings(pkt, source, tag);
		} else {
			setting s{};
			s.tag = tag;
			void* raw;
			int len = settings_fetch_raw_copy(source, &s, &raw);
			if (len < 0)
				continue;
			rc = dhcppkt_store(pkt, tag, raw, static_cast<size_t>(len));
			free(raw);
		}
		if (rc != 0)
			return rc;
	}
	return 0;
}

int fake_dhcp_discover(net_device* netdev, void* data, size_t max_len) {
	dhcp_packet pkt;
	// Reusing the last session's transaction id ties the synthetic packet to that session. The
	// local pkt is only a view; the result is left in data.
	return dhcp_create_request(&pkt, netdev, DHCPDISCOVER, dhcp_last_xid, in_addr{0}, data, max_len);
}

int fake_dhcp_ack(net_device* netdev, void* data, size_t max_len) {
	dhcp_packet pkt;
	int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
	if (rc != 0)
		return rc;
	if ((rc = fakedhcp_copy_settings(&pkt, nullptr, 0)) != 0)
		return rc;
	// The device's own values win over global ones whatever their priorities.
	return fakedhcp_copy_settings(&pkt, netdev_settings(netdev), 0);
}

int fake_pxebs_ack(net_device* netdev, void* data, size_t max_len) {
	settings* proxy = settings_find_child(settings_root(), PROXYDHCP_SETTINGS_NAME);
	settings* pxebs = settings_find_child(settings_root(), PXEBS_SETTINGS_NAME);
	// With neither block registered, the ordinary acknowledgement stands in.
	if (!proxy && !pxebs)
		return fake_dhcp_ack(netdev, data, max_len);
	dhcp_packet pkt;
	int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
	if (rc != 0)
		return rc;
	in_addr ip{0};
	settings_fetch_ipv4(netdev_settings(netdev), &ip_setting, &ip);
	pkt.dhcphdr->ciaddr = ip;
	// The proxy's settings go in first, so where both blocks hold the same tag the boot server's
	// value replaces the proxy's.
	if (proxy && (rc = fakedhcp_copy_settings(&pkt, proxy, 0)) != 0)
		return rc;
	if (pxebs && (rc = fakedhcp_copy_settings(&pkt, pxebs, 0)) != 0)
		return rc;
	return 0;
}

} // namespace tarn
