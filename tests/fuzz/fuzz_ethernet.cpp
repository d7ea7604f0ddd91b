// The Ethernet receive path with everything behind it: arbitrary frames go through a
// test NIC's receive queue, the link layer, ARP (with a pending neighbour and a local
// address to answer for), the slow-protocol, spanning-tree and EAPOL receivers.
#include <stdlib.h>
#include <string.h>
#include "core/malloc.h"
#include "core/process.h"
#include "core/timer.h"
#include "net/arp.h"
#include "support/endian.h"
#include "net/ethernet.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {
const uint8_t local_ip[4] = {10, 0, 0, 1};
const uint8_t peer_ip[4] = {10, 0, 0, 2};

int fuzz_ip_rx(io_buffer* iobuf, net_device*, const void*, const void*, unsigned) {
	free_iob(iobuf);
	return 0;
}
const net_protocol fuzz_ip = {"fuzz-IP", fuzz_ip_rx, nullptr, htons(ETH_P_IP), 4};
int fuzz_ip_check(net_device*, const void* net_addr) { return ::memcmp(net_addr, local_ip, 4) == 0 ? 0 : -1; }
} // namespace

ARP_NET_PROTOCOL("99") fuzz_arp_ip = {&fuzz_ip, fuzz_ip_check};

// The protocol ARP resolves IPv4 for: the real one once linked, else the stand-in.
static const net_protocol* arp_ipv4() {
	for (auto& p : TARN_TABLE(arp_net_protocols)) {
		if (p.net_protocol->net_proto == htons(ETH_P_IP))
			return p.net_protocol;
	}
	return &fuzz_ip;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static test_nic* nic;
	if (!nic) {
		fuzz_runtime_init();
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
		nic = test_nic_alloc(mac);
		if (register_netdev(nic->netdev) != 0 || netdev_open(nic->netdev) != 0)
			::abort();
	}
	if (size > 2048)
		return 0;
	// Keep one neighbour waiting, so ARP answers have an entry to complete.
	if (!neighbour_find(nic->netdev, arp_ipv4(), peer_ip)) {
		io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + 20);
		if (iobuf) {
			iob_reserve(iobuf, MAX_LL_HEADER_LEN);
			::memset(iob_put(iobuf, 20), 0, 20);
			arp_tx(iobuf, nic->netdev, arp_ipv4(), peer_ip, local_ip, nic->netdev->ll_addr);
		}
	}
	test_nic_inject(nic, data, size);
	net_poll();
	virtual_clock_advance(512);
	for (int i = 0; i < 4; i++)
		scheduler_step();
	nic->sent.clear();
	return 0;
}
