#pragma once
// Per-device routines behind the network commands and the boot flow: open with a
// message, status lines, waiting for link-up and configuring with progress.
#include "core/errno.h"
#include "core/tables.h"
#include "net/routing_family_order.h"

namespace tarn {

struct net_device;
struct net_device_configurator;

constexpr unsigned IFCOMMON_OBJECT = error_object(platform_object::ifcommon);
constexpr int IFCOMMON_ENODEV = make_error(ENODEV, IFCOMMON_OBJECT);
constexpr unsigned IFCONF_OBJECT = error_object(platform_object::ifconf);
constexpr int IFCONF_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, IFCONF_OBJECT, 1);
static_assert(IFCOMMON_ENODEV == -0x2c1de087 && IFCONF_EADDRNOTAVAIL == -0x040ee186);

// Link-up gets this long before a configuration gives up, whatever its own time-out.
constexpr unsigned long LINK_WAIT_TIMEOUT = 15 * 1024;

int ifopen_netdev(net_device* netdev);
void ifclose_netdev(net_device* netdev);
void ifstat_netdev(net_device* netdev);
int iflinkwait(net_device* netdev, unsigned long timeout);
// Without a configurator, every applicable one runs. A time-out of 0 waits for ever.
int ifconf_netdev(net_device* netdev, const net_device_configurator* configurator, unsigned long timeout);
int pxebs_discover(net_device* netdev, unsigned int type);

struct routing_family {
	void (*print)(net_device* netdev);
};
TARN_TABLE_DECLARE(routing_family, routing_families);
#define ROUTING_FAMILY(order) TARN_TABLE_ENTRY(routing_families, order)

int print_routes();

} // namespace tarn
