#pragma once
// What the tests of old-style PCI drivers share: a chip model with the driver's static
// DMA area mapped for its lifetime, the console the driver printed to.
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

} // namespace tarn::test
