#pragma once
// What the tests of old-style PCI drivers share: a chip model with the driver's static
// DMA area mapped for its lifetime, the console the driver printed to, and a table of
// receive lengths checked through the net device.
#include <gtest/gtest.h>
#include <string>
#include "tests/platform/nic_fixture.h"
#include "tests/platform/test_console.h"

namespace tarn::test {

// The driver keeps its rings and buffers in static memory: the chip may reach them.
template <typename Model, const void* (*Area)(size_t*)> struct static_area_mapped : Model {
	template <typename... Args> explicit static_area_mapped(Args&&... args) : Model(args...) {
		size_t len;
		const void* area = Area(&len);
		dma_map(area, len);
	}
	~static_area_mapped() override {
		size_t len;
		dma_unmap(Area(&len));
	}
};

// What the driver printed, with the console's line ends as the driver wrote them.
inline std::string legacy_console() {
	std::string text = test_console::output();
	std::erase(text, '\r');
	return text;
}

// Injects each case with `inject(case)` and expects its `delivered` length handed up,
// or (-1) the frame dropped and counted.
template <typename Case, typename Inject>
void expect_rx_lengths(net_device* netdev, const Case* cases, size_t count, Inject inject) {
	for (size_t i = 0; i < count; i++) {
		SCOPED_TRACE(i);
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(inject(cases[i]));
		netdev_poll(netdev);
		auto got = nic_received(netdev);
		if (cases[i].delivered < 0) {
			EXPECT_TRUE(got.empty());
			EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
		} else {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].size(), size_t(cases[i].delivered));
		}
	}
}

} // namespace tarn::test
