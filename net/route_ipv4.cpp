// The IPv4 routes in the listing of "route".
#include "core/console.h"
#include "libc/stdio.h"
#include "net/ifmgmt.h"
#include "net/ipv4.h"
#include "net/netdevice.h"

namespace tarn {

namespace {

void route_ipv4_print(net_device* netdev) {
	list_for_each_entry(route, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (route->netdev != netdev)
			continue;
		// Each text comes from one static buffer, so they are printed one at a time.
		printf("%s: %s/", netdev->name, ipv4_net_ntoa(&route->address));
		printf("%s", ipv4_net_ntoa(&route->netmask));
		if (route->gateway.s_addr)
			printf(" gw %s", ipv4_net_ntoa(&route->gateway));
		if (!netdev_is_open(netdev))
			printf(" (inaccessible)");
		printf("\n");
	}
}

} // namespace

ROUTING_FAMILY(ROUTING_FAMILY_ORDER_IPV4) ipv4_routing_family = {.print = route_ipv4_print};

} // namespace tarn
