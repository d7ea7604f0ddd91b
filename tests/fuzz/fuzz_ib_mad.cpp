// MADs arriving at the subnet management agent, the agents and pending transactions.
// The first byte: bit 0 sends to the GSI (else the SMI); bit 1 gives the MAD the pending
// path query's transaction id, so answers reach the transaction's completion. The rest,
// cut or padded to 256 bytes, is the MAD.
#include <string.h>
#include "tests/fuzz/fuzz_ib_env.h"
#include "support/endian.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	fuzz_ib& env = fuzz_ib_up();
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	uint8_t mad[IB_MAD_SIZE] = {};
	memcpy(mad, data + 1, size - 1 < sizeof(mad) ? size - 1 : sizeof(mad));
	if (mode & 2)
		memcpy(mad + MAD_TID, env.path->madx->mad.bytes + MAD_TID, 8);
	bool gsi = mode & 1;
	// Short MADs are allowed through too, to meet the size check.
	size_t len = (mode & 4) ? (size - 1 < sizeof(mad) ? size - 1 : sizeof(mad)) : sizeof(mad);
	sim::deliver(env.port, sim::ud_packet(2, 1, gsi ? 1 : 0, gsi ? 1 : 0, gsi ? IB_QKEY_GSI : 0, mad, len));
	fuzz_ib_settle();
	return 0;
}
