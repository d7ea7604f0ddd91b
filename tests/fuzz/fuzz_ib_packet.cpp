// Received InfiniBand packets, from the LRH on, through header pull and dispatch to the
// management interfaces and the IPoIB queue pair. The first byte picks the destination
// QP field's value when bit 0 is set (0: SMI, 1: GSI, 2: the IPoIB queue pair), so the
// fuzzer reaches past the QPN lookup.
#include "tests/fuzz/fuzz_ib_env.h"
#include "support/endian.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_ib& env = fuzz_ib_up();
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	sim::bytes pkt(data + 1, data + size);
	// With bit 0, the BTH's destination QP names a real queue pair (no GRH assumed).
	if ((mode & 1) && pkt.size() >= 20) {
		net_device* netdev = ipoib_netdev(env.port->ibdev);
		uint32_t qpns[3] = {0, 1, uint32_t(netdev_priv<ipoib_device>(netdev)->qp->qpn)};
		put_be32(&pkt[12], qpns[(mode >> 1) % 3]);
	}
	sim::deliver(env.port, pkt);
	fuzz_ib_settle();
	return 0;
}
