#pragma once
// The set-up the ISA NIC driver tests share: the driver named in the ISA driver table,
// probed at one address as the ISA bus does and opened, removed at tear-down, with the
// heap and unclaimed-port checks of the PCI fixture. Console output is captured.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string.h>
#include "tests/platform/nic_fixture.h"
#include "tests/platform/test_console.h"
#include "drivers/bus/isa/isa.h"

namespace tarn::test {

inline const isa_driver* isa_driver_named(const char* name) {
	for (const isa_driver& d : TARN_TABLE(isa_drivers))
		if (strcmp(d.name, name) == 0)
			return &d;
	return nullptr;
}

// An ISA card model in the conformance suite: it carries the record the ISA bus would
// fill for it at its own base, and the kind's bus_probe and bus_remove are these.
template <typename Model> struct isa_nic_chip : Model {
	using Model::Model;
	isa_device isa{};
};
template <typename Chip, const char* Driver> int isa_chip_probe(nic_chip* chip, net_device** found) {
	auto* c = static_cast<Chip*>(chip);
	c->isa = isa_device{};
	c->isa.ioaddr = uint16_t(c->base);
	INIT_LIST_HEAD(&c->isa.dev.children);
	int rc = isa_driver_named(Driver)->probe(&c->isa);
	*found = rc == 0 ? static_cast<net_device*>(c->isa.priv) : nullptr;
	return rc;
}
template <typename Chip, const char* Driver> void isa_chip_remove(nic_chip* chip, net_device*) {
	isa_driver_named(Driver)->remove(&static_cast<Chip*>(chip)->isa);
}

template <typename Model> struct isa_nic_test : ::testing::Test {
	const isa_driver* driver;
	std::unique_ptr<Model> model;
	isa_device isa{};
	net_device* netdev = nullptr;
	size_t heap_used = 0;

	explicit isa_nic_test(const char* name) : driver(isa_driver_named(name)) {}

	void SetUp() override {
		io_unclaimed_accesses = 0;
		heap_used = heap_statistics.used_bytes;
		test_console::reset();
	}
	// The driver's probe at `base`: 0 (and the device opened) or its error.
	int probe(uint16_t base) {
		isa = isa_device{};
		isa.ioaddr = base;
		INIT_LIST_HEAD(&isa.dev.children);
		int rc = driver->probe(&isa);
		netdev = rc == 0 ? static_cast<net_device*>(isa.priv) : nullptr;
		if (netdev) {
			EXPECT_EQ(netdev_open(netdev), 0);
		}
		return rc;
	}
	void remove() {
		if (!netdev)
			return;
		netdev_close(netdev);
		driver->remove(&isa);
		netdev = nullptr;
	}
	void TearDown() override {
		remove();
		EXPECT_EQ(heap_statistics.used_bytes, heap_used) << "a heap block or I/O buffer was not given back";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	// A fresh start inside one test (for tables of cases).
	void restart() {
		TearDown();
		model.reset();
		SetUp();
	}
	std::vector<bytes> poll() {
		netdev_poll(netdev);
		return nic_received(netdev);
	}
	void send(const bytes& frame) { ASSERT_EQ(netdev_tx(netdev, iob_of(frame)), 0); }
	// What the driver printed, with the console's line ends as the driver wrote them.
	static std::string console() {
		std::string text = test_console::output();
		std::erase(text, '\r');
		return text;
	}
};

} // namespace tarn::test
