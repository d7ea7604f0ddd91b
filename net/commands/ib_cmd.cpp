// "ibstat": every InfiniBand port with its link and its queue pairs.
#include "core/console.h"
#include "net/infiniband/core.h"
#include "shell/command.h"
#include "shell/parseopt.h"
#include "support/endian.h"

namespace tarn {

namespace {

// Parses a command line that takes no options or arguments, then walks the global list of
// InfiniBand devices and prints for each an identity line, a link line and one line per queue
// pair. An empty list prints nothing and still counts as success.
struct ibstat_options {};
const command_descriptor ibstat_cmd = COMMAND_DESC_NOOPTS(ibstat_options, 0, 0, "");

void ibstat_device(ib_device* ibdev) {
	const uint8_t* guid = ibdev->gid.guid();
	const uint8_t* prefix = ibdev->gid.prefix();
	// A port without a parent device or a driver name gets empty strings, because %s must not be
	// handed a null pointer. The GUID is read as two big-endian words, so it prints in byte order
	// on any host.
	printf("%s: %08x:%08x using %s on %s port %d (%s)\n", ibdev->name, get_be32(guid), get_be32(guid + 4),
	       ibdev->dev && ibdev->dev->driver_name ? ibdev->dev->driver_name : "", ibdev->dev ? ibdev->dev->name : "",
	       int(ibdev->port), ibdev->open_count ? "open" : "closed");
	if (ibdev->port_state == IB_PORT_STATE_ACTIVE)
		printf("  [Link:up LID %d prefix %08x:%08x]\n", ibdev->lid, get_be32(prefix), get_be32(prefix + 4));
	else
		printf("  [Link:down, port state %d]\n", ibdev->port_state);
	list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
		printf("  QPN %#lx send %d/%d recv %d/%d %s\n", qp->qpn, int(qp->send.fill), int(qp->send.num_wqes),
		       int(qp->recv.fill), int(qp->recv.num_wqes), qp->name ? qp->name : "");
	}
}

int ibstat_exec(int argc, char** argv) {
	ibstat_options opts;
	int rc = parse_options(argc, argv, &ibstat_cmd, &opts);
	if (rc != 0)
		return rc;
	list_for_each_entry(ibdev, &ib_devices, ib_device, list)
		ibstat_device(ibdev);
	return 0;
}

} // namespace

COMMAND(COMMAND_ORDER_IBSTAT) ibstat_command = {.name = "ibstat", .exec = ibstat_exec};

} // namespace tarn
