#pragma once
// Frames and a fixture shared by the network-device tests.
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>
#include "core/iobuf.h"
#include "core/process.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "tests/platform/test_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::net_test {

using bytes = std::vector<uint8_t>;

inline const uint8_t mac_a[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
inline const uint8_t mac_b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
inline const uint8_t mac_peer[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

inline bytes cat(std::initializer_list<bytes> parts) {
	bytes out;
	for (auto& p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
inline bytes addr(const uint8_t* a, size_t n = 6) { return bytes(a, a + n); }
inline bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline bytes zeros(size_t n) { return bytes(n, 0); }

inline bytes eth_frame(const uint8_t* dest, const uint8_t* src, uint16_t type, const bytes& payload) {
	return cat({addr(dest), addr(src), be16(type), payload});
}

// An I/O buffer holding `content` with room for a link header in front.
inline io_buffer* iob_with(const bytes& content) {
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + content.size());
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	if (!content.empty())
		memcpy(iob_put(iobuf, content.size()), content.data(), content.size());
	return iobuf;
}

// Steps the scheduler a bounded number of times: "net_step" and "retry_step" both run.
inline void run_steps(unsigned n = 8) {
	for (unsigned i = 0; i < n; i++)
		scheduler_step();
}

// Every test starts and ends with no registered device.
struct netdev_fixture : testing::Test {
	std::vector<test_nic*> nics;

	test_nic* make(const uint8_t* mac = mac_a) {
		test_nic* nic = test_nic_alloc(mac);
		nics.push_back(nic);
		return nic;
	}
	test_nic* add(const uint8_t* mac = mac_a) {
		test_nic* nic = make(mac);
		EXPECT_EQ(test_nic_register(nic), 0);
		return nic;
	}
	test_nic* add_open(const uint8_t* mac = mac_a) {
		test_nic* nic = add(mac);
		EXPECT_EQ(netdev_open(nic->netdev), 0);
		return nic;
	}
	void TearDown() override {
		for (auto it = nics.rbegin(); it != nics.rend(); ++it)
			test_nic_remove(*it);
		EXPECT_TRUE(list_empty(&net_devices));
	}
};

} // namespace tarn::net_test
