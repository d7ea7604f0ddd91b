// DHCP option blocks and packets. The first byte chooses: bit 0 set, the rest is an
// option block that is searched, fetched and edited; clear, it is a DHCP reply given
// to a running client session (bit 1 patches in the session's transaction id, the
// device's hardware address and the magic cookie, so that the state machine sees it;
// bit 2 sends it from port 4011 instead of 67) and read as a packet.
#include <stdlib.h>
#include <string.h>
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/dhcp.h"
#include "net/dhcp_opts.h"
#include "net/dhcp_pkt.h"
#include "net/ipv4.h"
#include "net/udp.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

const unsigned tags[] = {1,
			 3,
			 12,
			 43,
			 53,
			 54,
			 60,
			 67,
			 175,
			 DHCP_PXE_BOOT_MENU,
			 DHCP_PXE_BOOT_SERVERS,
			 DHCP_EB_PRIORITY,
			 DHCP_EB_NO_PXEDHCP,
			 DHCP_EB_BUS_ID,
			 255,
			 0xfefe};

int grow(dhcp_options* options, size_t new_len) {
	if (new_len > 4096)
		return DHCPOPTS_ENOSPC;
	void* p = tarn::realloc(options->data, new_len);
	if (new_len && !p)
		return DHCPOPTS_ENOSPC;
	options->data = p;
	options->alloc_len = new_len;
	return 0;
}

void fuzz_options(const uint8_t* data, size_t size) {
	uint8_t* copy = static_cast<uint8_t*>(tarn::malloc(size ? size : 1));
	if (!copy)
		return;
	memcpy(copy, data, size);
	dhcp_options fixed;
	dhcpopt_init(&fixed, copy, size, dhcpopt_no_realloc);
	uint8_t buf[256];
	for (unsigned tag : tags) {
		int len = dhcpopt_fetch(&fixed, tag, buf, sizeof(buf));
		if (len > 255)
			abort();
	}
	// Edits of a growable copy: replace, insert sub-options, delete.
	dhcp_options growable;
	dhcpopt_init(&growable, nullptr, 0, grow);
	if (grow(&growable, size) == 0) {
		memcpy(growable.data, data, size);
		dhcpopt_update_used_len(&growable);
		for (unsigned tag : tags) {
			dhcpopt_store(&growable, tag, "abc", 3);
			dhcpopt_store(&growable, tag, nullptr, 0);
		}
		if (growable.used_len > growable.alloc_len)
			abort();
	}
	tarn::free(growable.data);
	tarn::free(copy);
}

test_nic* nic;

void fuzz_packet(const uint8_t* data, size_t size, uint8_t flags) {
	if (!nic) {
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
		nic = test_nic_alloc(mac);
		if (test_nic_register(nic) != 0 || netdev_open(nic->netdev) != 0)
			abort();
	}
	if (!netdev_configuration_in_progress(nic->netdev))
		netdev_configure(nic->netdev, find_netdev_configurator("dhcp"));
	size_t len = size < 1400 ? size : 1400;
	uint8_t msg[1400];
	memcpy(msg, data, len);
	if ((flags & 2) && len >= sizeof(dhcphdr)) {
		auto* hdr = reinterpret_cast<dhcphdr*>(msg);
		hdr->xid = dhcp_last_xid;
		memcpy(hdr->chaddr, nic->netdev->ll_addr, 6);
		hdr->magic = DHCP_MAGIC_COOKIE;
	}
	// Read as a packet: every fixed field and option.
	if (len >= sizeof(dhcphdr)) {
		uint8_t copy[1400];
		memcpy(copy, msg, len);
		dhcp_packet pkt;
		dhcppkt_init(&pkt, copy, len);
		uint8_t buf[256];
		for (unsigned tag : tags)
			dhcppkt_fetch(&pkt, tag, buf, sizeof(buf));
		dhcppkt_fetch(&pkt, DHCP_EB_YIADDR, buf, sizeof(buf));
		dhcppkt_fetch(&pkt, DHCP_EB_SIADDR, buf, sizeof(buf));
	}
	// Into the client, as UDP from a server port.
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + 28 + len);
	if (!iobuf)
		return;
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	uint8_t* p = static_cast<uint8_t*>(iob_put(iobuf, 28 + len));
	memset(p, 0, 28);
	p[0] = 0x45;
	p[2] = uint8_t((28 + len) >> 8);
	p[3] = uint8_t(28 + len);
	p[8] = 64;
	p[9] = 17;
	const uint8_t src[4] = {10, 0, 0, 1};
	memcpy(p + 12, src, 4);
	memset(p + 16, 0xff, 4);
	uint16_t c = tcpip_chksum(p, 20);
	memcpy(p + 10, &c, 2);
	uint16_t sport = (flags & 4) ? PXE_PORT : BOOTPS_PORT;
	p[20] = uint8_t(sport >> 8);
	p[21] = uint8_t(sport);
	p[22] = 0;
	p[23] = 68;
	p[24] = uint8_t((8 + len) >> 8);
	p[25] = uint8_t(8 + len);
	memcpy(p + 28, msg, len);
	ipv4_rx(iobuf, nic->netdev, nullptr, nullptr, LL_BROADCAST);
	virtual_clock_advance(256);
	for (int i = 0; i < 4; i++)
		scheduler_step();
	nic->sent.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		fuzz_runtime_init();
		ready = true;
	}
	if (size < 1 || size > 2048)
		return 0;
	if (data[0] & 1)
		fuzz_options(data + 1, size - 1);
	else
		fuzz_packet(data + 1, size - 1, data[0]);
	return 0;
}
