/*
 * Builds the table that tells a booted operating system how to reach its iSCSI disks. Sessions are
 * found through the descriptors in ibft_descs, which are embedded in the iscsi_session objects.
 * ibft_install counts them and sizes the fixed part, ibft_build fills in the structures, and the
 * strings are then joined on behind before the installer is called. Strings gather in a separate
 * buffer because their total length is known only at the end, yet their offsets are already those
 * of the finished table.
 */
#include "net/proto/san/ibft.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "libc/string.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/proto/san/iscsi.h"
#include "net/tcpip.h"
#include "support/endian.h"

namespace tarn {

namespace {

list_head ibft_descs = LIST_HEAD_INIT(ibft_descs);

constexpr size_t IBFT_CONTROL_OFFSET = 48;
// Each slot is its structure's length rounded up to 16: 74 becomes 80 for the initiator, 102
// becomes 112 for a NIC, 54 becomes 64 for a target.
constexpr size_t IBFT_INITIATOR_SLOT = 80;
constexpr size_t IBFT_NIC_SLOT = 112;
constexpr size_t IBFT_TARGET_SLOT = 64;
constexpr uint8_t IBFT_FLAGS_VALID_BOOT = 0x03; // block valid, firmware boot selected
constexpr uint8_t IBFT_ORIGIN_MANUAL = 1;
constexpr uint8_t IBFT_ORIGIN_DHCP = 3;

iscsi_session* desc_session(acpi_descriptor* desc) { return container_of(desc, iscsi_session, desc); }

struct ibft_layout {
	size_t n;         // NIC and target slots
	size_t initiator; // offsets from the table start
	size_t nics;
	size_t targets;
	size_t strings;
};

// Two NIC and target slots are laid out even for one session. That gives n = 2, so the initiator
// starts at 48 + 10 + 8 + 15 = 81 rounded down to 80, the NICs at 160, the targets at 384 and the
// strings at 512.
ibft_layout ibft_layout_for(size_t sessions) {
	ibft_layout l{};
	l.n = sessions > 2 ? sessions : 2;
	l.initiator = (IBFT_CONTROL_OFFSET + 10 + 4 * l.n + 15) & ~size_t(15);
	l.nics = l.initiator + IBFT_INITIATOR_SLOT;
	l.targets = l.nics + IBFT_NIC_SLOT * l.n;
	l.strings = l.targets + IBFT_TARGET_SLOT * l.n;
	return l;
}

struct ibft_strings {
	uint8_t* table; // the fixed part, whose string fields point into the strings
	size_t base;    // where the strings start in the finished table
	char* data;
	size_t len;
};

// Records `text` (NUL-terminated in the table) and points the field at `at` to it.
int ibft_set_string(ibft_strings* strings, size_t at, const char* text) {
	if (!text)
		return 0;
	size_t len = strlen(text);
	// Offsets and lengths are 16-bit: a table that outgrows them cannot be described.
	if (strings->base + strings->len + len + 1 > 0xffff)
		return IBFT_ENOBUFS;
	// On failure the old buffer still belongs to strings->data, and ibft_install frees it.
	char* grown = static_cast<char*>(realloc(strings->data, strings->len + len + 1));
	if (!grown)
		return IBFT_ENOBUFS;
	strings->data = grown;
	memcpy(grown + strings->len, text, len + 1);
	put_le16(strings->table + at, len);
	put_le16(strings->table + at + 2, strings->base + strings->len);
	strings->len += len + 1;
	return 0;
}

void ibft_set_header(uint8_t* p, uint8_t id, size_t len, size_t index) {
	p[0] = id;
	p[1] = 1; // version
	put_le16(p + 2, len);
	p[4] = uint8_t(index);
	p[5] = IBFT_FLAGS_VALID_BOOT;
}

// An IPv4 address in its IPv4-mapped IPv6 form; a zero address stays absent.
void ibft_set_ipaddr(uint8_t* p, in_addr addr) {
	memset(p, 0, 16);
	if (addr.s_addr == 0)
		return;
	p[10] = p[11] = 0xff;
	memcpy(p + 12, &addr, 4);
}

void ibft_set_ipaddr_setting(uint8_t* p, settings* block, const setting* s) {
	in_addr addr{};
	settings_fetch_ipv4(block, s, &addr);
	ibft_set_ipaddr(p, addr);
}

net_device* session_netdev(iscsi_session* session) {
	return tcpip_netdev(reinterpret_cast<const sockaddr_tcpip*>(&session->target_sockaddr));
}

// A device is used when at least one session reaches its target through it. ibft_build and
// ibft_fill_target must both filter with this, or their NIC numbers stop agreeing.
bool ibft_netdev_is_used(net_device* netdev) {
	list_for_each_entry(desc, &ibft_descs, acpi_descriptor, list) {
		if (session_netdev(desc_session(desc)) == netdev)
			return true;
	}
	return false;
}

int ibft_fill_nic(uint8_t* table, size_t at, size_t index, net_device* netdev, ibft_strings* strings) {
	uint8_t* nic = table + at;
	settings* block = netdev_settings(netdev);
	ibft_set_header(nic, 3, 102, index);

	in_addr ip{};
	settings* origin = nullptr;
	settings_fetch(block, &ip_setting, &origin, nullptr, &ip, sizeof(ip));
	ibft_set_ipaddr(nic + 6, ip);
	in_addr netmask{};
	settings_fetch_ipv4(block, &netmask_setting, &netmask);
	nic[22] = uint8_t(__builtin_popcount(netmask.s_addr));
	// An address held in the device's own settings block counts as manual, one found elsewhere as
	// DHCP.
	nic[23] = origin == block ? IBFT_ORIGIN_MANUAL : IBFT_ORIGIN_DHCP;
	ibft_set_ipaddr_setting(nic + 24, block, &gateway_setting);
	in_addr dns[2] = {};
	settings_fetch_ipv4_array(nullptr, &dns_setting, dns, 2);
	ibft_set_ipaddr(nic + 40, dns[0]);
	ibft_set_ipaddr(nic + 56, dns[1]);
	ibft_set_ipaddr_setting(nic + 72, block, &dhcp_server_setting);
	put_le16(nic + 88, netdev_vlan_tag(netdev));
	if (int rc = netdev->ll_protocol->eth_addr(netdev->ll_addr, nic + 90))
		return rc;
	put_le16(nic + 96, netdev->dev ? netdev->dev->desc.location & 0xffff : 0);

	char* hostname = nullptr;
	int rc = settings_fetch_string_copy(nullptr, &hostname_setting, &hostname);
	// A missing host name only leaves the field empty; running out of memory stops the build.
	if (rc >= 0)
		rc = ibft_set_string(strings, at + 98, hostname);
	else
		rc = rc == SETTINGS_ENOMEM ? IBFT_ENOBUFS : 0;
	free(hostname);
	return rc;
}

int ibft_fill_target(uint8_t* table, size_t at, size_t index, iscsi_session* session, ibft_strings* strings) {
	uint8_t* target = table + at;
	ibft_set_header(target, 4, 54, index);
	const auto* st = reinterpret_cast<const sockaddr_tcpip*>(&session->target_sockaddr);
	in_addr addr{};
	if (st->st_family == AF_INET)
		addr = reinterpret_cast<const sockaddr_in*>(st)->sin_addr;
	ibft_set_ipaddr(target + 6, addr);
	put_le16(target + 22, session->target_port);
	memcpy(target + 24, session->lun, SCSI_LUN_LEN);

	net_device* netdev = session_netdev(session);
	if (!netdev)
		return IBFT_EHOSTUNREACH;
	// The NIC index is the number of used devices ahead of this one in net_devices, since
	// ibft_build hands out NIC slots in that order. With net0 unused and net1 and net2 used, a
	// session over net2 gets index 1.
	size_t association = 0;
	bool found = false;
	list_for_each_entry(dev, &net_devices, net_device, list) {
		if (dev == netdev) {
			found = true;
			break;
		}
		if (ibft_netdev_is_used(dev))
			association++;
	}
	if (!found)
		return IBFT_EINVAL;
	target[33] = uint8_t(association);

	bool forward = session->status & ISCSI_STATUS_AUTH_FORWARD_REQUIRED;
	bool reverse = session->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
	// 2 is mutual CHAP, 1 is one-way CHAP and 0 is none. Reverse is tested first because a mutual
	// login sets both flags.
	target[32] = reverse ? 2 : forward ? 1 : 0;
	int rc = ibft_set_string(strings, at + 34, session->target_iqn);
	if (rc == 0 && forward)
		rc = ibft_set_string(strings, at + 38, session->initiator_username);
	if (rc == 0 && forward)
		rc = ibft_set_string(strings, at + 42, session->initiator_password);
	if (rc == 0 && reverse)
		rc = ibft_set_string(strings, at + 46, session->target_username);
	if (rc == 0 && reverse)
		rc = ibft_set_string(strings, at + 50, session->target_password);
	return rc;
}

int ibft_build(uint8_t* table, const ibft_layout& l, ibft_strings* strings) {
	uint8_t* control = table + IBFT_CONTROL_OFFSET;
	ibft_set_header(control, 1, 10 + 4 * l.n, 0);
	control[5] = 0; // the control structure carries no flags
	put_le16(control + 8, l.initiator);

	uint8_t* initiator = table + l.initiator;
	ibft_set_header(initiator, 2, 74, 0);
	// The list must not be empty here, which ibft_install checks. Only the first session's
	// initiator name goes into the table.
	iscsi_session* first = desc_session(list_first_entry(&ibft_descs, acpi_descriptor, list));
	if (int rc = ibft_set_string(strings, l.initiator + 70, first->initiator_iqn))
		return rc;

	size_t nics = 0;
	// Sessions may share a device, so there are never more used devices than sessions and the NIC
	// slots suffice.
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		if (!ibft_netdev_is_used(netdev))
			continue;
		size_t at = l.nics + IBFT_NIC_SLOT * nics;
		if (int rc = ibft_fill_nic(table, at, nics, netdev, strings))
			return rc;
		put_le16(control + 10 + 4 * nics, at);
		nics++;
	}

	size_t index = 0;
	list_for_each_entry(desc, &ibft_descs, acpi_descriptor, list) {
		size_t at = l.targets + IBFT_TARGET_SLOT * index;
		if (int rc = ibft_fill_target(table, at, index, desc_session(desc), strings))
			return rc;
		// NIC and target offsets alternate in the control structure: pair 0 sits at bytes 10 and
		// 12, pair 1 at 14 and 16.
		put_le16(control + 12 + 4 * index, at);
		index++;
	}
	return 0;
}

} // namespace

// The family stays zero until iscsi_vredirect copies the peer address into the session.
int ibft_complete(acpi_descriptor* desc) { return desc_session(desc)->target_sockaddr.sa_family ? 0 : IBFT_EAGAIN; }

int ibft_install(acpi_installer installer) {
	size_t sessions = 0;
	list_for_each_entry(desc, &ibft_descs, acpi_descriptor, list)
		sessions++;
	if (sessions == 0)
		return 0;
	ibft_layout l = ibft_layout_for(sessions);
	auto* table = static_cast<uint8_t*>(zalloc(l.strings));
	if (!table)
		return IBFT_ENOMEM;
	ibft_strings strings{table, l.strings, nullptr, 0};
	int rc = ibft_build(table, l, &strings);
	if (rc == 0) {
		// The field offsets were counted from l.strings, so the strings must land exactly there.
		// If realloc fails, the old table is still ours and is freed below.
		auto* whole = static_cast<uint8_t*>(realloc(table, l.strings + strings.len));
		if (!whole) {
			rc = IBFT_ENOMEM;
		} else {
			table = whole;
			if (strings.len)
				memcpy(table + l.strings, strings.data, strings.len);
			memcpy(table, "iBFT", 4);
			put_le32(table + 4, l.strings + strings.len);
			table[8] = 1; // revision
			// The table is freed right after this call, so the installer must not keep the
			// pointer.
			rc = installer(reinterpret_cast<acpi_header*>(table));
		}
	}
	free(strings.data);
	free(table);
	return rc;
}

ACPI_MODEL(ACPI_MODEL_ORDER_IBFT)
ibft_model = {
	.descs = &ibft_descs,
	.complete = ibft_complete,
	.install = ibft_install,
};

} // namespace tarn
