// Opening, showing, link waits and configuration of network devices, each printing
// what it meets once.
#include "net/ifmgmt.h"
#include "core/console.h"
#include "core/interface.h"
#include "core/job.h"
#include "core/monojob.h"
#include "libc/stdio.h"
#include "net/dhcp.h"
#include "net/netdevice.h"

namespace tarn {

// Gives the network commands their blocking steps: a device is opened, its link awaited, then
// configuration started and awaited, with errors printed on the way. ifconf_netdev begins with
// iflinkwait, which begins with ifopen_netdev. Both waits share the static poller: ifpoller_wait
// plugs it into monojob, progress calls run the chosen check, and the check closes the job with
// the result. A wait that fails leaves the device open.
TARN_TABLE_DEFINE(routing_families);

namespace {

// One wait at a time: the foreground job allows no more.
struct ifpoller {
	object_interface job;
	net_device* netdev;
	const net_device_configurator* configurator;
	// The return value is ignored; a check reports its result by closing the job.
	int (*check)(ifpoller* poller);
};

int ifpoller_progress(ifpoller* poller, job_progress_record*) {
	// The job is only ever asked about from the foreground wait; the check ends it.
	poller->check(poller);
	return 0;
}

void ifpoller_close(ifpoller* poller, int) { interface_unplug(&poller->job); }

const interface_operation ifpoller_ops[] = {
	INTF_OP(job_progress, ifpoller, ifpoller_progress),
	INTF_OP(interface_close, ifpoller, ifpoller_close),
};
const interface_descriptor ifpoller_desc = INTF_DESC(ifpoller, job, ifpoller_ops);

// Static and already on null_interface, so no set-up call is needed before the first wait.
ifpoller poller = {{&null_interface, nullptr, &ifpoller_desc, &ifpoller_desc}, nullptr, nullptr, nullptr};

int ifpoller_wait(net_device* netdev, const net_device_configurator* configurator, unsigned long timeout,
		  int (*check)(ifpoller*)) {
	// Filled in before plugging, since a progress call reads these fields.
	poller.netdev = netdev;
	poller.configurator = configurator;
	poller.check = check;
	interface_plug_plug(&poller.job, &monojob);
	int rc = foreground_job_wait("", timeout);
	poller.netdev = nullptr;
	return rc;
}

int iflinkwait_check(ifpoller* p) {
	if (!netdev_link_ok(p->netdev))
		return 0;
	interface_close(&p->job, 0);
	return 0;
}

int ifconf_check(ifpoller* p) {
	if (netdev_configuration_in_progress(p->netdev))
		return 0;
	int rc;
	if (p->configurator) {
		// configs[] is indexed like the configurator table, so the pointer must be an element of
		// that table; its third entry gives index 2.
		size_t index = static_cast<size_t>(p->configurator - TARN_TABLE(net_device_configurators).begin());
		rc = p->netdev->configs[index].rc;
	} else {
		// With no configurator named there is no single error to return, so failure becomes
		// IFCONF_EADDRNOTAVAIL.
		rc = netdev_configuration_ok(p->netdev) ? 0 : IFCONF_EADDRNOTAVAIL;
	}
	interface_close(&p->job, rc);
	return 0;
}

const char* ll_text(net_device* netdev) { return netdev->ll_protocol->ntoa(netdev->ll_addr); }

void print_error_slots(const char* label, const net_device_stats* stats) {
	for (auto& slot : stats->errors) {
		if (slot.count)
			printf("  [%s: %d x \"%s\"]\n", label, static_cast<int>(slot.count), strerror(slot.rc));
	}
}

} // namespace

int ifopen_netdev(net_device* netdev) {
	int rc = netdev_open(netdev);
	if (rc != 0)
		printf("Could not open %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

void ifclose_netdev(net_device* netdev) { netdev_close(netdev); }

void ifstat_netdev(net_device* netdev) {
	printf("%s: %s using %s on %s (%s)\n"
	       "  [Link:%s%s, TX:%d TXE:%d RX:%d RXE:%d]\n",
	       netdev->name, ll_text(netdev), netdev->dev->driver_name, netdev->dev->name,
	       netdev_is_open(netdev) ? "open" : "closed", netdev_link_ok(netdev) ? "up" : "down",
	       netdev_link_blocked(netdev) ? " (blocked)" : "", static_cast<int>(netdev->tx_stats.good),
	       static_cast<int>(netdev->tx_stats.bad), static_cast<int>(netdev->rx_stats.good),
	       static_cast<int>(netdev->rx_stats.bad));
	// link_rc explains why a link is not up, so it is printed just in that case.
	if (!netdev_link_ok(netdev))
		printf("  [Link status: %s]\n", strerror(netdev->link_rc));
	print_error_slots("TXE", &netdev->tx_stats);
	print_error_slots("RXE", &netdev->rx_stats);
}

int iflinkwait(net_device* netdev, unsigned long timeout) {
	int rc = ifopen_netdev(netdev);
	if (rc != 0)
		return rc;
	// Polling first gives the device a chance to report a link that is already up, which skips the
	// message and the wait.
	netdev_poll(netdev);
	if (netdev_link_ok(netdev))
		return 0;
	printf("Waiting for link-up on %s", netdev->name);
	return ifpoller_wait(netdev, nullptr, timeout, iflinkwait_check);
}

int ifconf_netdev(net_device* netdev, const net_device_configurator* configurator, unsigned long timeout) {
	// The link wait has its own limit of 15360 (15 * 1024), so the whole call can last longer than
	// `timeout`, which covers the configuration wait alone.
	int rc = iflinkwait(netdev, LINK_WAIT_TIMEOUT);
	if (rc != 0)
		return rc;
	if (configurator) {
		// An error here means the configuration could not be started; one that fails later is
		// reported through ifconf_check.
		rc = netdev_configure(netdev, configurator);
		if (rc != 0) {
			printf("Could not configure %s via %s: %s\n", netdev->name, configurator->name, strerror(rc));
			return rc;
		}
	} else {
		rc = netdev_configure_all(netdev);
		if (rc != 0) {
			printf("Could not configure %s: %s\n", netdev->name, strerror(rc));
			return rc;
		}
	}
	printf("Configuring %s%s%s(%s %s)", configurator ? "[" : "", configurator ? configurator->name : "",
	       configurator ? "] " : "", netdev->name, ll_text(netdev));
	return ifpoller_wait(netdev, configurator, timeout, ifconf_check);
}

int pxebs_discover(net_device* netdev, unsigned int type) {
	printf("PXEBS (%s type %d)", netdev->name, static_cast<int>(type));
	// The discovery is handed monojob directly, so the poller takes no part. A failed start skips
	// the wait and shares the message below.
	int rc = start_pxebs(&monojob, netdev, type);
	if (rc == 0)
		rc = foreground_job_wait("", 0);
	if (rc != 0)
		printf("Could not discover boot server on %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

int print_routes() {
	// Closed devices are included; what to print for them is left to the family.
	list_for_each_entry(netdev, &net_devices, net_device, list) {
		for (auto& family : TARN_TABLE(routing_families))
			family.print(netdev);
	}
	return 0;
}

} // namespace tarn
