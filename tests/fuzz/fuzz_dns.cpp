// DNS answers: each input is a response to the query in flight (its id is patched in)
// delivered from the configured server, so record walking, name decompression, CNAME
// following and the retry decisions all see outside bytes.
#include <stdlib.h>
#include <string.h>
#include "core/interface.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/resolv.h"
#include "net/udp.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

const in_addr local_ip = {htonl(0x0a000001)};
const in_addr server_ip = {htonl(0x0a000035)};
const in_addr netmask = {htonl(0xffffff00)};
const uint8_t server_mac[6] = {0x52, 0x54, 0, 0, 0, 0x35};

struct fuzz_sink {
	refcount refcnt;
	object_interface intf;
	bool open;
};
void sink_done(fuzz_sink*, sockaddr*) {}
void sink_close(fuzz_sink* s, int rc) {
	s->open = false;
	interface_shutdown(&s->intf, rc);
}
constexpr interface_operation sink_ops[] = {
	INTF_OP(resolv_done, fuzz_sink, sink_done),
	INTF_OP(interface_close, fuzz_sink, sink_close),
};
constexpr interface_descriptor sink_desc = INTF_DESC(fuzz_sink, intf, sink_ops);
fuzz_sink sink;

void steps(unsigned n) {
	for (unsigned i = 0; i < n; i++)
		scheduler_step();
}

// The id and source port of the last query sent, when there is one.
bool last_query(test_nic* nic, uint16_t* id, uint16_t* port) {
	for (auto it = nic->sent.rbegin(); it != nic->sent.rend(); ++it) {
		const auto& f = *it;
		if (f.size() >= 44 && f[12] == 8 && f[13] == 0 && f[23] == 17 && f[36] == 0 && f[37] == 53) {
			*port = uint16_t(f[34] << 8 | f[35]);
			memcpy(id, &f[42], 2);
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static test_nic* nic;
	static const char* names[] = {"boot", "boot.example.com", "a.b.c"};
	static unsigned round;
	if (!nic) {
		fuzz_runtime_init();
		nic = fuzz_nic_up(local_ip, netmask);
		settings* s = netdev_settings(nic->netdev);
		settings_store(s, &dns_setting, &server_ip, 4);
		settings_store(s, &domain_setting, "example.com", 11);
	}
	if (size < 2 || size > 1500)
		return 0;
	if (!sink.open) {
		ref_init(&sink.refcnt, ref_no_free);
		intf_init(&sink.intf, &sink_desc, &sink.refcnt);
		sink.open = true;
		if (resolv(&sink.intf, names[round++ % 3], nullptr) != 0)
			sink.open = false;
		for (unsigned i = 0; i < 4; i++) {
			steps(8);
			neighbour_update(nic->netdev, &ipv4_protocol, &server_ip, server_mac);
		}
	}
	// The query in flight: the last one seen, until a newer one goes out.
	static uint16_t id, port;
	static bool have_query;
	have_query |= last_query(nic, &id, &port);
	nic->sent.clear();
	if (!sink.open || !have_query)
		return 0;
	io_buffer* iobuf = alloc_iob(64 + sizeof(udp_header) + size);
	if (!iobuf)
		return 0;
	iob_reserve(iobuf, 64);
	auto* udp = static_cast<udp_header*>(iob_put(iobuf, sizeof(udp_header)));
	udp->src = htons(53);
	udp->dest = htons(port);
	udp->len = htons(uint16_t(sizeof(udp_header) + size));
	udp->chksum = 0;
	auto* msg = static_cast<uint8_t*>(iob_put(iobuf, size));
	memcpy(msg, data, size);
	memcpy(msg, &id, 2);
	sockaddr_in src{}, dest{};
	src.sin_family = dest.sin_family = AF_INET;
	src.sin_addr = server_ip;
	dest.sin_addr = local_ip;
	udp_rx(iobuf, nic->netdev, reinterpret_cast<sockaddr_tcpip*>(&src), reinterpret_cast<sockaddr_tcpip*>(&dest),
	       0);
	steps(8);
	virtual_clock_advance(64);
	steps(8);
	have_query |= last_query(nic, &id, &port);
	nic->sent.clear();
	if (!sink.open)
		have_query = false;
	return 0;
}
