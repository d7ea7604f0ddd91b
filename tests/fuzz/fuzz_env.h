// What the packet-path fuzz targets share: the runtime they need and the test NIC up
// with an address.
#pragma once
#include <stdlib.h>
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/ipv4.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {

// Every nap leaps further than any wait a command can ask for (2^32 seconds), so a
// generated time-out or sleep ends at its first poll instead of counting ticks one by one.
inline void fuzz_clock_leaps() { virtual_clock_nap_step(1UL << 44); }

inline void fuzz_runtime_init() {
	heap_init();
	timer_select();
	init_processes();
}

// The same, once for the process: targets whose state lives from input to input.
inline void fuzz_runtime_init_once() {
	static bool ready;
	if (!ready)
		fuzz_runtime_init();
	ready = true;
}

// Inputs made of records: a flags byte, a 16-bit little-endian length and that many
// bytes (what is left, at the end). Takes the record at `*at` and moves past it; false
// when not even a record's head is left.
struct fuzz_record {
	uint8_t flags;
	const uint8_t* data;
	size_t len;
};
inline bool fuzz_next_record(const uint8_t* data, size_t size, size_t* at, fuzz_record* r) {
	if (*at + 3 > size)
		return false;
	r->flags = data[*at];
	size_t len = data[*at + 1] | data[*at + 2] << 8;
	*at += 3;
	r->len = len < size - *at ? len : size - *at;
	r->data = data + *at;
	*at += r->len;
	return true;
}

// Registered and open, with the address (and the netmask when one is given) stored.
inline test_nic* fuzz_nic_up(in_addr ip, in_addr netmask = {}) {
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
	test_nic* nic = test_nic_alloc(mac);
	if (!nic || test_nic_register(nic) != 0 || netdev_open(nic->netdev) != 0)
		abort();
	settings* s = netdev_settings(nic->netdev);
	if (netmask.s_addr && settings_store(s, &netmask_setting, &netmask, 4) != 0)
		abort();
	if (settings_store(s, &ip_setting, &ip, 4) != 0)
		abort();
	return nic;
}

} // namespace tarn
