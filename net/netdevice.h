#pragma once
// Network devices: the one object through which every NIC driver meets the protocol
// stack. Drivers report received frames and transmit completions from their own poll;
// "net_step" polls every device and hands received frames to the network protocols.
#include "core/device.h"
#include "core/errno.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/settings.h"
#include "core/tables.h"
#include "core/timer.h"
#include "net/configurator_order.h"
#include "net/ll_protocol_order.h"
#include "net/net_driver_order.h"
#include "net/net_protocol_order.h"

namespace tarn {

struct net_device;
struct ll_protocol;

constexpr size_t MAX_HW_ADDR_LEN = 8;
constexpr size_t MAX_LL_ADDR_LEN = 20;
constexpr size_t MAX_NET_ADDR_LEN = 16;
// Room every sender leaves in front of a packet for the link-layer header.
constexpr size_t MAX_LL_HEADER_LEN = 64;
constexpr size_t NETDEV_NAME_LEN = 12;

// Receive flags reported by a link layer's pull.
constexpr unsigned LL_MULTICAST = 0x01;
constexpr unsigned LL_BROADCAST = 0x02;
// ll_protocol flags: the local address is only a name, peers cannot send to it.
constexpr uint32_t LL_NAME_ONLY = 0x01;

// A link layer: how frames of one kind are framed and addressed.
struct ll_protocol {
	const char* name;
	// Prepends the link header; net_proto in network order.
	int (*push)(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
		    uint16_t net_proto);
	// Strips the link header, reporting addresses, protocol (network order) and flags.
	int (*pull)(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source,
		    uint16_t* net_proto, unsigned* flags);
	void (*init_addr)(const void* hw_addr, void* ll_addr);
	const char* (*ntoa)(const void* ll_addr);
	int (*mc_hash)(unsigned int af, const void* net_addr, void* ll_addr);
	int (*eth_addr)(const void* ll_addr, void* eth_addr);
	int (*eui64)(const void* ll_addr, void* eui64);
	uint16_t ll_proto; // ARP hardware type, network order
	uint8_t hw_addr_len;
	uint8_t ll_addr_len;
	uint8_t ll_header_len;
	uint32_t flags;
};
TARN_TABLE_DECLARE(ll_protocol, ll_protocols);
#define LL_PROTOCOL(order) TARN_TABLE_ENTRY(ll_protocols, order)

// A network-layer protocol chosen by its protocol number.
struct net_protocol {
	const char* name;
	// Consumes the buffer whatever the result.
	int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source, unsigned flags);
	const char* (*ntoa)(const void* net_addr); // may be absent
	uint16_t net_proto;                        // network order
	uint8_t net_addr_len;
};
TARN_TABLE_DECLARE(net_protocol, net_protocols);
#define NET_PROTOCOL(order) TARN_TABLE_ENTRY(net_protocols, order)

// Code that hears of every device; each operation may be absent.
struct net_driver {
	const char* name;
	int (*probe)(net_device* netdev);
	void (*notify)(net_device* netdev);
	void (*remove)(net_device* netdev);
};
TARN_TABLE_DECLARE(net_driver, net_drivers);
#define NET_DRIVER(order) TARN_TABLE_ENTRY(net_drivers, order)

// A way to configure a device; it reports its end by closing the job interface.
struct net_device_configurator {
	const char* name;
	int (*applies)(net_device* netdev); // absent: applies to every device
	int (*start)(object_interface* job, net_device* netdev);
};
TARN_TABLE_DECLARE(net_device_configurator, net_device_configurators);
#define NET_DEVICE_CONFIGURATOR(order) TARN_TABLE_ENTRY(net_device_configurators, order)

struct net_device_error {
	int32_t rc;
	uint32_t count;
};
constexpr unsigned NETDEV_MAX_UNIQUE_ERRORS = 4;

struct net_device_stats {
	uint32_t good;
	uint32_t bad;
	net_device_error errors[NETDEV_MAX_UNIQUE_ERRORS];
};

struct net_device_configuration {
	net_device* netdev;
	const net_device_configurator* configurator;
	int32_t rc;
	object_interface job;
};

struct net_device_operations {
	int (*open)(net_device* netdev);
	void (*close)(net_device* netdev);
	// On error the stack completes the buffer at once; the driver must not keep it.
	int (*transmit)(net_device* netdev, io_buffer* iobuf);
	void (*poll)(net_device* netdev);
	void (*irq)(net_device* netdev, int enable); // may be absent
};
extern const net_device_operations null_netdev_operations;

// state bits
constexpr uint32_t NETDEV_OPEN = 0x0001;
constexpr uint32_t NETDEV_IRQ_ENABLED = 0x0002;
constexpr uint32_t NETDEV_IRQ_UNSUPPORTED = 0x0008;

struct net_device {
	refcount refcnt;
	list_head list;      // in net_devices, registration order
	list_head open_list; // in open_net_devices, most recently opened first
	uint32_t index;
	char name[NETDEV_NAME_LEN];
	device* dev;
	const net_device_operations* op;
	const struct ll_protocol* ll_protocol;
	uint8_t hw_addr[MAX_HW_ADDR_LEN];
	uint8_t ll_addr[MAX_LL_ADDR_LEN];
	const uint8_t* ll_broadcast;
	uint32_t state;
	int32_t link_rc;
	retry_timer link_block;
	size_t max_pkt_len;
	size_t mtu;
	list_head tx_queue;    // handed to the driver, oldest first
	list_head tx_deferred; // the driver had no room
	list_head rx_queue;    // received, awaiting "net_step"
	net_device_stats tx_stats;
	net_device_stats rx_stats;
	generic_settings settings;
	void* priv;
	// One per configurator, in table order; the driver's private area follows.
	net_device_configuration configs[];
};

// ---- errors ---------------------------------------------------------------------------

constexpr unsigned NETDEV_OBJECT = error_object(net_object::netdev);
constexpr int EUNKNOWN_LINK_STATUS = make_error(EINPROGRESS, NETDEV_OBJECT, 1);
constexpr int ENOTCONN_LINK_DOWN = make_error(ENOTCONN, NETDEV_OBJECT, 1);
constexpr int EUNUSED_CONFIG = make_error(EINPROGRESS, NETDEV_OBJECT, 2);
constexpr int EINPROGRESS_CONFIG = make_error(EINPROGRESS, NETDEV_OBJECT, 3);
constexpr int NETDEV_ENETUNREACH = make_error(ENETUNREACH, NETDEV_OBJECT);
constexpr int NETDEV_ECANCELED = make_error(ECANCELED, NETDEV_OBJECT);
constexpr int NETDEV_ENOBUFS = make_error(ENOBUFS, NETDEV_OBJECT);
constexpr int NETDEV_EEXIST = make_error(EEXIST, NETDEV_OBJECT);
constexpr int NETDEV_ENODEV = make_error(ENODEV, NETDEV_OBJECT);
constexpr int NETDEV_ENOTSUP = make_error(ENOTSUP, NETDEV_OBJECT);
constexpr int NETDEV_ENOENT = make_error(ENOENT, NETDEV_OBJECT);
constexpr int NETDEV_EINVAL = make_error(EINVAL, NETDEV_OBJECT);
static_assert(EUNKNOWN_LINK_STATUS == -0x1a086194 && ENOTCONN_LINK_DOWN == -0x38086193);
static_assert(EUNUSED_CONFIG == -0x1a086294 && EINPROGRESS_CONFIG == -0x1a086394);

// ---- globals and predicates -----------------------------------------------------------

extern list_head net_devices;
extern list_head open_net_devices;

inline bool netdev_is_open(const net_device* netdev) { return netdev->state & NETDEV_OPEN; }
inline bool netdev_link_ok(const net_device* netdev) { return netdev->link_rc == 0; }
inline bool netdev_link_blocked(const net_device* netdev) { return retry_timer_running(&netdev->link_block); }
inline bool netdev_irq_supported(const net_device* netdev) {
	return netdev->op->irq && !(netdev->state & NETDEV_IRQ_UNSUPPORTED);
}
inline bool netdev_irq_enabled(const net_device* netdev) { return netdev->state & NETDEV_IRQ_ENABLED; }
inline net_device* netdev_get(net_device* netdev) {
	ref_get(&netdev->refcnt);
	return netdev;
}
inline void netdev_put(net_device* netdev) { ref_put(&netdev->refcnt); }
inline void netdev_nullify(net_device* netdev) { netdev->op = &null_netdev_operations; }
// The driver's private record: the area alloc_netdev placed after the device, or the
// record the driver pointed it at.
template <typename T> T* netdev_priv(net_device* netdev) { return static_cast<T*>(netdev->priv); }
// How a driver lets go of its device, after a failed probe and at remove: no driver
// operation runs again, the driver's reference goes, and the bus device no longer
// points at it.
template <typename Bus> void netdev_release(net_device* netdev, Bus* bus, void (*set_drvdata)(Bus*, void*)) {
	netdev_nullify(netdev);
	netdev_put(netdev);
	set_drvdata(bus, nullptr);
}
inline settings* netdev_settings(net_device* netdev) { return &netdev->settings.settings; }
size_t netdev_configs_count();

// ---- calls drivers make ---------------------------------------------------------------

net_device* alloc_netdev(size_t priv_len);
int register_netdev(net_device* netdev);
void unregister_netdev(net_device* netdev);
void netdev_link_err(net_device* netdev, int rc);
inline void netdev_link_up(net_device* netdev) { netdev_link_err(netdev, 0); }
void netdev_link_down(net_device* netdev);
void netdev_rx(net_device* netdev, io_buffer* iobuf);
void netdev_rx_err(net_device* netdev, io_buffer* iobuf, int rc);
void netdev_rx_tagged(net_device* netdev, unsigned int tag, io_buffer* iobuf);
void netdev_rx_err_tagged(net_device* netdev, unsigned int tag, io_buffer* iobuf, int rc);
unsigned int netdev_vlan_tag(net_device* netdev);
void netdev_tx_complete_err(net_device* netdev, io_buffer* iobuf, int rc);
inline void netdev_tx_complete(net_device* netdev, io_buffer* iobuf) { netdev_tx_complete_err(netdev, iobuf, 0); }
void netdev_tx_complete_next_err(net_device* netdev, int rc);
inline void netdev_tx_complete_next(net_device* netdev) { netdev_tx_complete_next_err(netdev, 0); }
void netdev_tx_defer(net_device* netdev, io_buffer* iobuf);
void netdev_tx_err(net_device* netdev, io_buffer* iobuf, int rc);

// ---- the stack and the platform layer -------------------------------------------------

int netdev_open(net_device* netdev);
void netdev_close(net_device* netdev);
void netdev_poll(net_device* netdev);
io_buffer* netdev_rx_dequeue(net_device* netdev);
int netdev_tx(net_device* netdev, io_buffer* iobuf);
int net_tx(io_buffer* iobuf, net_device* netdev, const net_protocol* proto, const void* ll_dest, const void* ll_source);
int net_rx(io_buffer* iobuf, net_device* netdev, uint16_t net_proto, const void* ll_dest, const void* ll_source,
	   unsigned flags);
void net_poll();
void netdev_irq(net_device* netdev, int enable);
net_device* find_netdev(const char* name);
net_device* last_opened_netdev();
net_device* netdev_find_by_ll_addr(const struct ll_protocol* ll, const void* ll_addr);
void netdev_link_block(net_device* netdev, unsigned long ticks);
void netdev_link_unblock(net_device* netdev);
void netdev_notify(net_device* netdev);
void netdev_record_stat(net_device_stats* stats, int rc);

const net_device_configurator* find_netdev_configurator(const char* name);
int netdev_configure(net_device* netdev, const net_device_configurator* configurator);
int netdev_configure_all(net_device* netdev);
bool netdev_configuration_in_progress(net_device* netdev);
bool netdev_configuration_ok(net_device* netdev);

// Network-device settings (the operations of each device's own block).
extern const settings_operations netdev_settings_operations;
// Registers "netX", the block that stands for the last opened device.
void netdev_redirect_settings_init();

} // namespace tarn
