// IPv4 receive with reassembly, ICMP echo and UDP behind it. The input is a run of
// records {flags, length (2 bytes, big-endian), packet}; flags bit 0 repairs the header
// checksum so that the fuzzer gets past it, bit 1 clears the UDP checksum or repairs the
// ICMP one, bits 2-7 move the clock by that many 16-tick steps (fragment time-outs).
#include <stdlib.h>
#include <string.h>
#include "core/interface.h"
#include "core/xfer.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

struct sink {
	refcount refcnt;
	object_interface xfer;
};
int sink_deliver(sink*, io_buffer* iobuf, xfer_metadata*) {
	free_iob(iobuf);
	return 0;
}
const interface_operation sink_ops[] = {INTF_OP(xfer_deliver, sink, sink_deliver)};
const interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);
sink bound, promiscuous;

void fix_transport(uint8_t* p, size_t len) {
	size_t hdrlen = (p[0] & 0x0f) * 4u;
	if (hdrlen < 20 || hdrlen > len)
		return;
	uint8_t* t = p + hdrlen;
	size_t tlen = len - hdrlen;
	if (p[9] == 17 && tlen >= 8) {
		t[6] = t[7] = 0;
	} else if (p[9] == 1 && tlen >= 4) {
		t[2] = t[3] = 0;
		uint16_t c = tcpip_chksum(t, tlen);
		memcpy(t + 2, &c, 2);
	}
}

void setup(test_nic** nic) {
	fuzz_runtime_init();
	*nic = fuzz_nic_up(in_addr{htonl(0x0a000002)});
	for (sink* s : {&bound, &promiscuous}) {
		ref_init(&s->refcnt, ref_no_free);
		intf_init(&s->xfer, &sink_desc, &s->refcnt);
	}
	sockaddr_in local{}, peer{};
	local.sin_family = peer.sin_family = AF_INET;
	local.sin_port = htons(5000);
	if (udp_open(&bound.xfer, reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&local)) != 0 ||
	    udp_open_promiscuous(&promiscuous.xfer) != 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static test_nic* nic;
	if (!nic)
		setup(&nic);
	while (size >= 3) {
		uint8_t flags = data[0];
		size_t len = (size_t(data[1]) << 8) | data[2];
		data += 3;
		size -= 3;
		if (len > size)
			len = size;
		io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + len);
		if (!iobuf)
			break;
		iob_reserve(iobuf, MAX_LL_HEADER_LEN);
		uint8_t* p = static_cast<uint8_t*>(iob_put(iobuf, len));
		memcpy(p, data, len);
		if ((flags & 2) && len >= 20)
			fix_transport(p, len);
		if ((flags & 1) && len >= 20) {
			size_t hdrlen = (p[0] & 0x0f) * 4u;
			if (hdrlen >= 20 && hdrlen <= len) {
				p[10] = p[11] = 0;
				uint16_t c = tcpip_chksum(p, hdrlen);
				memcpy(p + 10, &c, 2);
			}
		}
		ipv4_rx(iobuf, nic->netdev, nullptr, nullptr, 0);
		data += len;
		size -= len;
		virtual_clock_advance((flags >> 2) * 16u);
		for (int i = 0; i < 4; i++)
			scheduler_step();
	}
	nic->sent.clear();
	return 0;
}
