// UDP receive: a datagram (after two bytes of pseudo-header checksum) given to the
// transport with a bound, an address-bound and a promiscuous connection open. Bit 0 of
// the first byte clears the checksum field so that the demultiplexer is reached.
#include <stdlib.h>
#include <string.h>
#include "core/interface.h"
#include "core/xfer.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/timer.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

// One open UDP connection's upper end. The three instances are static and set up with ref_no_free,
// so they stay plugged in from one input to the next.
struct sink {
	refcount refcnt;
	object_interface xfer;
};
// Owns the buffer it is given and must free it. A datagram arriving without both its source and
// destination address aborts the run.
int sink_deliver(sink*, io_buffer* iobuf, xfer_metadata* meta) {
	if (!meta || !meta->src || !meta->dest)
		abort();
	free_iob(iobuf);
	return 0;
}
const interface_operation sink_ops[] = {INTF_OP(xfer_deliver, sink, sink_deliver)};
const interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);
sink sinks[3];

void setup() {
	fuzz_runtime_init();
	for (sink& s : sinks) {
		ref_init(&s.refcnt, ref_no_free);
		intf_init(&s.xfer, &sink_desc, &s.refcnt);
	}
	sockaddr_in local{}, peer{};
	local.sin_family = peer.sin_family = AF_INET;
	local.sin_port = htons(68);
	sockaddr_in addressed = local;
	addressed.sin_port = htons(69);
	const uint8_t a[4] = {10, 0, 0, 2};
	memcpy(&addressed.sin_addr, a, 4);
	if (udp_open_promiscuous(&sinks[0].xfer) != 0 ||
	    udp_open(&sinks[1].xfer, reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&local)) != 0 ||
	    udp_open(&sinks[2].xfer, reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&addressed)) != 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size < 3 || size > 4096)
		return 0;
	uint8_t flags = data[0];
	uint16_t pshdr;
	// Copied bytewise because data + 1 may be unaligned; the value is used in host byte order as
	// it stands.
	memcpy(&pshdr, data + 1, 2);
	data += 3;
	size -= 3;
	io_buffer* iobuf = alloc_iob(size);
	if (!iobuf)
		return 0;
	uint8_t* p = static_cast<uint8_t*>(iob_put(iobuf, size));
	memcpy(p, data, size);
	// In UDP over IPv4 a zero checksum field means none was computed. Inputs shorter than the
	// 8-byte header are left alone.
	if ((flags & 1) && size >= 8)
		p[6] = p[7] = 0;
	sockaddr_in src{}, dest{};
	src.sin_family = dest.sin_family = AF_INET;
	const uint8_t s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
	memcpy(&src.sin_addr, s, 4);
	memcpy(&dest.sin_addr, (flags & 2) ? d : s, 4);
	udp_rx(iobuf, nullptr, reinterpret_cast<sockaddr_tcpip*>(&src), reinterpret_cast<sockaddr_tcpip*>(&dest),
	       pshdr);
	return 0;
}
