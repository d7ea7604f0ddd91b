// What the InfiniBand fuzz targets share: a subnet manager's port and an open port with
// its IPoIB device up on the simulated fabric, and a path query left pending.
#pragma once
#include <stdlib.h>
#include "net/infiniband/ipoib.h"
#include "net/infiniband/path.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/sim_fabric.h"

namespace tarn {

struct fuzz_ib {
	sim::port* sm;
	sim::port* port;
	ib_path* path;
};

inline void fuzz_path_done(ib_device*, ib_path*, int, ib_address_vector*) {}
inline const ib_path_operations fuzz_path_op = {.complete = fuzz_path_done};

inline fuzz_ib& fuzz_ib_up() {
	static fuzz_ib env;
	if (!env.port) {
		fuzz_runtime_init();
		env.sm = sim::add_port(1);
		env.port = sim::add_port(2);
		if (!env.sm || !env.port || ib_open(env.sm->ibdev) != 0 ||
		    netdev_open(ipoib_netdev(env.port->ibdev)) != 0)
			abort();
	}
	// A query always pending, so answers reach the transaction matching.
	if (!env.path || !env.path->madx) {
		if (env.path)
			ib_destroy_path(env.port->ibdev, env.path);
		ib_address_vector av{};
		av.gid = env.sm->ibdev->gid;
		env.path = ib_create_path(env.port->ibdev, &av, &fuzz_path_op);
		if (!env.path)
			abort();
		retry_timers_fire();
	}
	return env;
}

inline void fuzz_ib_settle() {
	for (int i = 0; i < 4; i++) {
		ib_step();
		net_poll();
	}
	sim::the_fabric().packets.clear();
}

} // namespace tarn
