// "ifopen", "ifclose", "ifstat", "ifconf", "dhcp", "pxebs" and "route", and the front end
// they share with "autoboot".
#include "net/commands/ifmgmt_cmd.h"
#include "core/errno.h"
#include "libc/stdio.h"
#include "net/ifmgmt.h"
#include "net/netdevice.h"
#include "shell/command.h"
#include "shell/parseopt.h"

namespace tarn {

// Applies one per-device routine to the named interfaces, or to every network device when none is
// named, after parsing the options once into a buffer that all the calls share. The interface
// commands below differ only in the descriptor they pass: its payload does the work and its stop
// flag decides whether the first success ends the walk. Without that flag the last device or name
// tried gives the status, so a later success hides an earlier failure. pxebs and route act on no
// such list and parse their own arguments.
int ifcommon_exec(int argc, char** argv, const ifcommon_command_descriptor* desc) {
	// Untyped room for whichever option structure the descriptor describes; that structure must
	// fit in 256 bytes and need no more than 16-byte alignment.
	alignas(16) uint8_t opts[256];
	int rc = parse_options(argc, argv, &desc->cmd, opts);
	if (rc != 0)
		return rc;
	if (optind == argc) {
		// Survives as the result only when there are no devices at all, since the first payload
		// call overwrites it.
		rc = IFCOMMON_ENODEV;
		list_for_each_entry(netdev, &net_devices, net_device, list) {
			rc = desc->payload(netdev, opts);
			if (desc->stop_on_first_success && rc == 0)
				return 0;
		}
		return rc;
	}
	for (int i = optind; i < argc; i++) {
		net_device* netdev;
		rc = parse_netdev(argv[i], &netdev);
		// A name that does not parse is skipped and the rest are still tried; its error is
		// returned only if nothing after it replaces rc.
		if (rc != 0)
			continue;
		rc = desc->payload(netdev, opts);
		if (desc->stop_on_first_success && rc == 0)
			return 0;
	}
	return rc;
}

namespace {

struct no_options {};

int ifopen_payload(net_device* netdev, void*) { return ifopen_netdev(netdev); }

int ifclose_payload(net_device* netdev, void*) {
	ifclose_netdev(netdev);
	return 0;
}

int ifstat_payload(net_device* netdev, void*) {
	ifstat_netdev(netdev);
	return 0;
}

struct ifconf_options {
	const net_device_configurator* configurator;
	unsigned long timeout;
};

int ifconf_payload(net_device* netdev, void* opts) {
	auto* o = static_cast<ifconf_options*>(opts);
	int rc = ifconf_netdev(netdev, o->configurator, o->timeout);
	// A device that could not be configured is of no use open.
	if (rc != 0)
		ifclose_netdev(netdev);
	return rc;
}

const option_descriptor ifconf_opts[] = {
	OPTION_DESC("configurator", 'c', required_argument, ifconf_options, configurator, parse_netdev_configurator),
	OPTION_DESC("timeout", 't', required_argument, ifconf_options, timeout, parse_timeout),
};

constexpr char interfaces_usage[] = "[<interface>...]";

const ifcommon_command_descriptor ifopen_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = ifopen_payload,
	.stop_on_first_success = 0,
};
const ifcommon_command_descriptor ifclose_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = ifclose_payload,
	.stop_on_first_success = 0,
};
const ifcommon_command_descriptor ifstat_cmd = {
	.cmd = COMMAND_DESC_NOOPTS(no_options, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = ifstat_payload,
	.stop_on_first_success = 0,
};
// Stopping at the first success means that with two devices named, the second is left untouched
// once the first is configured. If all fail, each has been tried and closed again.
const ifcommon_command_descriptor ifconf_cmd = {
	.cmd = COMMAND_DESC(ifconf_options, ifconf_opts, 0, MAX_ARGUMENTS, interfaces_usage),
	.payload = ifconf_payload,
	.stop_on_first_success = 1,
};

int ifopen_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &ifopen_cmd); }
int ifclose_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &ifclose_cmd); }
int ifstat_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &ifstat_cmd); }
int ifconf_exec(int argc, char** argv) { return ifcommon_exec(argc, argv, &ifconf_cmd); }

const command_descriptor pxebs_cmd = COMMAND_DESC_NOOPTS(no_options, 2, 2, "<interface> <server type>");

int pxebs_exec(int argc, char** argv) {
	no_options opts;
	int rc = parse_options(argc, argv, &pxebs_cmd, &opts);
	if (rc != 0)
		return rc;
	net_device* netdev;
	// The descriptor demands exactly two arguments, so argv[optind] and argv[optind + 1] both
	// exist once parsing has succeeded.
	rc = parse_netdev(argv[optind], &netdev);
	if (rc != 0)
		return rc;
	unsigned int type;
	rc = parse_integer(argv[optind + 1], &type);
	if (rc != 0)
		return rc;
	return pxebs_discover(netdev, type);
}

const command_descriptor route_cmd = COMMAND_DESC_NOOPTS(no_options, 0, 0, nullptr);

int route_exec(int argc, char** argv) {
	no_options opts;
	int rc = parse_options(argc, argv, &route_cmd, &opts);
	if (rc != 0)
		return rc;
	return print_routes();
}

} // namespace

// Shares its entry with ifconf, so it takes the same options and also stops at the first device
// configured.
COMMAND(COMMAND_ORDER_DHCP) dhcp_command = {.name = "dhcp", .exec = ifconf_exec};
COMMAND(COMMAND_ORDER_PXEBS) pxebs_command = {.name = "pxebs", .exec = pxebs_exec};
COMMAND(COMMAND_ORDER_IFOPEN) ifopen_command = {.name = "ifopen", .exec = ifopen_exec};
COMMAND(COMMAND_ORDER_IFCLOSE) ifclose_command = {.name = "ifclose", .exec = ifclose_exec};
COMMAND(COMMAND_ORDER_IFSTAT) ifstat_command = {.name = "ifstat", .exec = ifstat_exec};
COMMAND(COMMAND_ORDER_IFCONF) ifconf_command = {.name = "ifconf", .exec = ifconf_exec};
COMMAND(COMMAND_ORDER_ROUTE) route_command = {.name = "route", .exec = route_exec};

} // namespace tarn
