// Network-device settings: each device's block stores values like any generic block and
// also answers the device-derived settings; "netX" stands for the last opened device;
// the "mtu" applicator.
#include "core/init.h"
#include "libc/string.h"
#include "net/netdevice.h"
#include "support/endian.h"

namespace tarn {

namespace {

// The third argument, 4, keeps these codes apart from NETDEV_ENOENT, NETDEV_EINVAL and
// NETDEV_ENOTSUP, which carry the same error numbers for the same object but leave that argument
// out.
constexpr int NETDEV_SETTINGS_ENOENT_BUS = make_error(ENOENT, NETDEV_OBJECT, 4);
constexpr int NETDEV_SETTINGS_EINVAL_MAC = make_error(EINVAL, NETDEV_OBJECT, 4);
constexpr int NETDEV_SETTINGS_ENOTSUP = make_error(ENOTSUP, NETDEV_OBJECT, 4);

// Copies at most `len` bytes of a value and gives its full length.
int netdev_fetch_bytes(const void* value, size_t value_len, void* data, size_t len) {
	// Returning the full length lets a caller notice truncation: a 6-byte address fetched with len
	// 4 copies 4 bytes and returns 6. Strings are passed with their strlen, so "PCI" gives 3 bytes
	// and no terminator.
	memcpy(data, value, value_len < len ? value_len : len);
	return static_cast<int>(value_len);
}

// Writes straight into the device's ll_addr, so the value never reaches the generic block. A null
// pointer or a zero length counts as deletion.
int netdev_store_mac(net_device* netdev, const void* data, size_t len) {
	const struct ll_protocol* ll = netdev->ll_protocol;
	if (!data || !len) {
		// Deleting the setting gives back the hardware address.
		ll->init_addr(netdev->hw_addr, netdev->ll_addr);
		return 0;
	}
	// The length must match the link layer exactly; a shorter value would leave the tail of the
	// old address in place, and a longer one could run past ll_addr.
	if (len != ll->ll_addr_len)
		return NETDEV_SETTINGS_EINVAL_MAC;
	memcpy(netdev->ll_addr, data, len);
	return 0;
}

int netdev_fetch_mac(net_device* netdev, void* data, size_t len) {
	return netdev_fetch_bytes(netdev->ll_addr, netdev->ll_protocol->ll_addr_len, data, len);
}

int netdev_fetch_hwaddr(net_device* netdev, void* data, size_t len) {
	return netdev_fetch_bytes(netdev->hw_addr, netdev->ll_protocol->hw_addr_len, data, len);
}

// Indexed by the description's bus_type. Entry 0 is null so that type 0, also used for a device
// without a bus device, is reported as having no value.
const char* const bus_type_names[] = {
	nullptr, "PCI", "ISAPNP", "EISA", "MCA", "ISA", "TAP", "EFI", "XEN", "HV", "USB",
};

int netdev_fetch_bustype(net_device* netdev, void* data, size_t len) {
	uint32_t type = netdev->dev ? netdev->dev->desc.bus_type : 0;
	// The bounds check comes before the lookup, so a type beyond the table ends in the same "no
	// entry" error as type 0.
	const char* name = type < TARN_ARRAY_SIZE(bus_type_names) ? bus_type_names[type] : nullptr;
	if (!name)
		return NETDEV_SETTINGS_ENOENT_BUS;
	return netdev_fetch_bytes(name, strlen(name), data, len);
}

int netdev_fetch_busloc(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev)
		return NETDEV_SETTINGS_ENOENT_BUS;
	uint8_t loc[4];
	// Stored big-endian so the bytes read the same on every host: location 0x00000218 becomes 00
	// 00 02 18.
	put_be32(loc, netdev->dev->desc.location);
	return netdev_fetch_bytes(loc, sizeof(loc), data, len);
}

int netdev_fetch_busid(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev)
		return NETDEV_SETTINGS_ENOENT_BUS;
	const device_description& desc = netdev->dev->desc;
	// One byte of bus type, then vendor and device, each cut to 16 bits and big-endian. Type 1
	// with vendor 0x8086 and device 0x100e gives 01 80 86 10 0e.
	uint8_t id[5];
	id[0] = static_cast<uint8_t>(desc.bus_type);
	put_be16(&id[1], static_cast<uint16_t>(desc.vendor));
	put_be16(&id[3], static_cast<uint16_t>(desc.device));
	return netdev_fetch_bytes(id, sizeof(id), data, len);
}

int netdev_fetch_chip(net_device* netdev, void* data, size_t len) {
	if (!netdev->dev || !netdev->dev->driver_name)
		return NETDEV_SETTINGS_ENOENT_BUS;
	const char* chip = netdev->dev->driver_name;
	return netdev_fetch_bytes(chip, strlen(chip), data, len);
}

int netdev_fetch_ifname(net_device* netdev, void* data, size_t len) {
	return netdev_fetch_bytes(netdev->name, strlen(netdev->name), data, len);
}

// Ties a setting to the functions that answer it from the device itself. A null store marks the
// setting read-only; fetch must be present, because netdev_settings_fetch calls it unchecked.
struct netdev_setting_handler {
	const setting* s;
	int (*store)(net_device* netdev, const void* data, size_t len);
	int (*fetch)(net_device* netdev, void* data, size_t len);
};

const netdev_setting_handler netdev_setting_handlers[] = {
	{&mac_setting, netdev_store_mac, netdev_fetch_mac}, {&hwaddr_setting, nullptr, netdev_fetch_hwaddr},
	{&bustype_setting, nullptr, netdev_fetch_bustype},  {&busloc_setting, nullptr, netdev_fetch_busloc},
	{&busid_setting, nullptr, netdev_fetch_busid},      {&chip_setting, nullptr, netdev_fetch_chip},
	{&ifname_setting, nullptr, netdev_fetch_ifname},
};

// Null means the setting is not derived from the device, and the callers then fall back on the
// generic store.
const netdev_setting_handler* netdev_find_handler(const setting* s) {
	for (auto& handler : netdev_setting_handlers) {
		if (setting_compare(s, handler.s) == 0)
			return &handler;
	}
	return nullptr;
}

// Valid only for a block embedded in a net_device; any other block would yield a pointer to
// unrelated memory.
net_device* netdev_of_settings(settings* block) { return container_of(block, net_device, settings.settings); }

int netdev_settings_store(settings* block, const setting* s, const void* data, size_t len) {
	if (const netdev_setting_handler* handler = netdev_find_handler(s)) {
		// A read-only setting is refused here rather than passed on: a value put in the generic
		// store would never be seen, since fetch asks the handler first.
		if (!handler->store)
			return NETDEV_SETTINGS_ENOTSUP;
		return handler->store(netdev_of_settings(block), data, len);
	}
	return generic_settings_store(block, s, data, len);
}

int netdev_settings_fetch(settings* block, setting* s, void* data, size_t len) {
	if (const netdev_setting_handler* handler = netdev_find_handler(s))
		return handler->fetch(netdev_of_settings(block), data, len);
	return generic_settings_fetch(block, s, data, len);
}

// No handler is consulted here, so an address set through the mac setting is not put back by this
// function; that takes a store with no data.
void netdev_settings_clear(settings* block) { generic_settings_clear(block); }

// ---- "netX" ---------------------------------------------------------------------------

settings* netdev_redirect(settings* block) {
	// Looked up on each call, so "netX" follows devices as they open and close. With none open the
	// block resolves to itself, which has neither store nor fetch.
	net_device* netdev = last_opened_netdev();
	return netdev ? netdev_settings(netdev) : block;
}

const settings_operations netdev_redirect_operations = {
	.redirect = netdev_redirect,
	.applies = nullptr,
	.store = nullptr,
	.fetch = nullptr,
	.clear = nullptr,
};

// Static storage, hence no reference counter. Both list heads point at themselves, which is how an
// empty list looks before registration.
settings netdev_redirect_settings = {
	.refcnt = nullptr,
	.name = "netX",
	.parent = nullptr,
	.siblings = LIST_HEAD_INIT(netdev_redirect_settings.siblings),
	.children = LIST_HEAD_INIT(netdev_redirect_settings.children),
	.op = &netdev_redirect_operations,
	.default_scope = nullptr,
	.order = 0,
};

// ---- "mtu" ----------------------------------------------------------------------------

int netdev_apply_mtu() {
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		int64_t mtu = settings_fetch_int_or_zero(netdev_settings(netdev), &mtu_setting);
		// Zero also stands for an absent setting, so removing "mtu" leaves the device at its
		// present MTU instead of restoring an earlier one.
		if (mtu <= 0)
			continue;
		size_t header = netdev->ll_protocol->ll_header_len;
		// The frame limit includes the link header. With max_pkt_len 1514 and a 14-byte header at
		// most 1500 remains: a setting of 9000 is cut to 1500, while 1400 is kept. The comparison
		// avoids unsigned wrap when the header is the larger.
		size_t most = netdev->max_pkt_len > header ? netdev->max_pkt_len - header : 0;
		size_t fresh = static_cast<size_t>(mtu) < most ? static_cast<size_t>(mtu) : most;
		bool grew = fresh > netdev->mtu;
		// Assigned before the reopen below, so the driver's open already sees the new size; the
		// comparison with the old value therefore has to come first.
		netdev->mtu = fresh;
		// A driver sizes its receive buffers at open; only a larger MTU needs a reopen.
		if (grew && netdev_is_open(netdev)) {
			// Closing also cancels running configurations and drops queued frames, which is a
			// reason not to reopen when the MTU is unchanged or smaller.
			netdev_close(netdev);
			// A failed reopen leaves this device closed and ends the walk, so devices later in the
			// list keep their old MTU in this pass.
			int rc = netdev_open(netdev);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

} // namespace

void netdev_redirect_settings_init() { settings_register(&netdev_redirect_settings, nullptr, "netX"); }

const settings_operations netdev_settings_operations = {
	.redirect = nullptr,
	.applies = nullptr,
	.store = netdev_settings_store,
	.fetch = netdev_settings_fetch,
	.clear = netdev_settings_clear,
};

INIT_FN(INIT_ORDER_NETDEV_SETTINGS) netdev_redirect_settings_init_fn = {.initialise = netdev_redirect_settings_init};
SETTINGS_APPLICATOR(SETTINGS_APPLICATOR_ORDER_MTU) netdev_mtu_applicator = {.apply = netdev_apply_mtu};

} // namespace tarn
