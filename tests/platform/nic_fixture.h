#pragma once
// The set-up every PCI NIC driver test shares, and the conformance suite each driver
// runs against its chip model.
//
//   struct my_test : pci_nic_test<my_model> {
//           void SetUp() override { pci_nic_test::SetUp(); make(args...); }
//   };
//   TEST_F(my_test, x) { open(); ... model->..., netdev, received(), nic_frame(60, 1, dest) }
//
// pci_nic_test<Model> owns the chip model (a nic_chip, see nic_chip.h) and a PCI device
// for its function; make() replaces both. probe() reads the configuration, matches and
// probes the driver as the PCI bus does (override bus_probe and bus_remove for another
// bus), open() also opens the net device. Tear-down closes and removes
// what was probed and then checks that the heap is back where it was before the first
// probe (every block and I/O buffer given back) and that no access went to an
// unclaimed port or register; once the chip is gone it frees what is still held since
// that probe (what a test let a device keep, or a leak it reported), so the next test in
// the process starts from the same heap. Device faults (a DMA outside mapped memory, anything a
// model's chip refuses) fail the running test where they happen; a driver that keeps
// device-visible buffers in static memory has a test map them (dma_map). The heap lies
// below 4 GiB for chips that take 32-bit bus addresses; the clock is the virtual one
// (tests/platform/virtual_clock.h), and busy waits move it with cpu_pause().
//
// Conformance: a driver test file adds its chip to the suite with
//   const nic_chip_kind my_kind = {"my_chip", [] () -> nic_chip* { return new my_model; }, "name", ...};
// (bus_probe and bus_remove in the kind for a chip that is not on PCI),
//   INSTANTIATE_TEST_SUITE_P(my_chip, nic_conformance, ::testing::Values(&my_kind), nic_chip_kind_name);
// and the suite (tests/unit/drivers/net/test_conformance.cpp) runs reset, the MAC from
// its source, link, transmit and receive byte for byte, a full transmit ring, hostile
// receive completions, close and reopen, and remove against it. After every poll of the
// probed device, in the suite and in a driver's own tests, the chip must hold no
// interrupt cause (nic_chip::causes_standing) the driver left unacknowledged. A kind
// marked `wlan` runs the same cases in 802.11 data frames, with its station joined to
// the suite's BSS.
//
// Include host headers before this one.
#include <gtest/gtest.h>
#include <string.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "tests/platform/heap_mark.h"
#include "tests/platform/io_model.h"
#include "tests/platform/nic_chip.h"
#include "tests/platform/virtual_clock.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/tables.h"
#include "net/netdevice.h"
#include "net/wlan/net80211.h"

namespace tarn::test {

inline void device_fault_fails_test(const char* message) { ADD_FAILURE() << "device fault: " << message; }
// Unit tests fail on a device fault instead of aborting the run.
inline const bool device_faults_fail_tests = (set_device_fault_handler(device_fault_fails_test), true);

// `len` bytes of `fill` behind the destination address `dest`.
inline bytes nic_frame(size_t len, uint8_t fill, const uint8_t* dest) {
	bytes f(len, fill);
	memcpy(f.data(), dest, len < 6 ? len : 6);
	return f;
}

// With the headroom the stack leaves in front of every frame it sends.
inline io_buffer* iob_of(const bytes& content) {
	io_buffer* iobuf = alloc_iob(MAX_LL_HEADER_LEN + content.size());
	iob_reserve(iobuf, MAX_LL_HEADER_LEN);
	memcpy(iob_put(iobuf, content.size()), content.data(), content.size());
	return iobuf;
}

// Every frame the device received since the last call, oldest first.
inline std::vector<bytes> nic_received(net_device* netdev) {
	std::vector<bytes> out;
	while (io_buffer* iobuf = netdev_rx_dequeue(netdev)) {
		auto p = static_cast<uint8_t*>(iobuf->data);
		out.emplace_back(p, p + iob_len(iobuf));
		free_iob(iobuf);
	}
	return out;
}

// Holds every heap block it can take, in pieces of the given sizes (largest first),
// until released: a driver's next allocation then fails.
struct heap_hog {
	std::vector<std::pair<void*, size_t>> blocks;
	void take(std::initializer_list<size_t> sizes) {
		for (size_t size : sizes) {
			while (void* p = alloc_memblock(size, HEAP_GRANULE, 0))
				blocks.emplace_back(p, size);
		}
	}
	void release() {
		for (auto [p, size] : blocks)
			free_memblock(p, size);
		blocks.clear();
	}
	~heap_hog() { release(); }
};

// How often the device recorded error `rc` in `stats` (0 once it fell out of the table).
inline unsigned nic_error_count(const net_device_stats& stats, int rc) {
	for (auto& e : stats.errors)
		if (e.rc == rc)
			return e.count;
	return 0;
}

// Frames handed to the driver and not yet completed.
inline size_t nic_tx_queued(net_device* netdev) {
	size_t n = 0;
	for (list_head* p = netdev->tx_queue.next; p != &netdev->tx_queue; p = p->next)
		n++;
	return n;
}

// The bus probe of a function whose driver keeps its own record (`Hw`, with one net
// device per port in `dev`) as the driver data: 0 and the device of `port`, or the
// driver's error.
template <typename Hw> int pci_probe_port(pci_device* pci, unsigned port, net_device** found) {
	int rc = pci_bus_probe(pci);
	*found = rc == 0 ? pci_priv<Hw>(pci)->dev[port] : nullptr;
	return rc;
}

// Binds `pci` to the PCI record whose first id is named `first`, as the bus would were
// that record the first to list the device: for a driver whose ids an earlier record
// takes. False when that record does not list the device.
inline bool pci_bind_record(pci_device* pci, const char* first) {
	for (const pci_driver& driver : TARN_TABLE(pci_drivers)) {
		if (!driver.id_count || !driver.ids[0].name || strcmp(driver.ids[0].name, first) != 0)
			continue;
		for (uint32_t i = 0; i < driver.id_count; i++) {
			if (driver.ids[i].vendor == pci->vendor && driver.ids[i].device == pci->device) {
				pci->driver = &driver;
				pci->id = &driver.ids[i];
				pci->dev.driver_name = driver.ids[i].name;
				return true;
			}
		}
	}
	return false;
}

// The check behind every poll of a fixture's device, wherever the poll comes from (the
// test, the stack, the conformance suite): the fixture puts its own poll in front of the
// driver's, and after it the chip must hold no interrupt cause the driver left
// unacknowledged. A cause the poll leaves standing keeps a level interrupt asserted on
// the hardware (reported once a test: a driver that never acknowledges fails every poll).
struct nic_cause_check {
	nic_chip* chip = nullptr;
	net_device* netdev = nullptr;
	const net_device_operations* driver_op = nullptr;
	net_device_operations op{};
	bool reported = false;
	bool next_exempt = false;
	uint32_t allowed = 0;
	static inline nic_cause_check* watching = nullptr;

	// The next poll may leave causes standing that are no acknowledge left out: one that
	// arrives after the poll's acknowledge (landed by the test in the middle of the poll,
	// or raised at once by a model for work the poll started), or one the driver leaves
	// for a later poll by design (a frame behind the one it takes each poll, a chip that
	// reports itself busy). The poll after it is checked again.
	void may_stand_after_next_poll() { next_exempt = true; }
	// These cause bits may stand for the rest of the test, for the reason the test gives.
	void allow(uint32_t bits) { allowed |= bits; }

	void watch(net_device* nd, nic_chip* c) {
		unwatch();
		chip = c, netdev = nd, driver_op = nd->op;
		op = *driver_op;
		op.poll = checked_poll;
		nd->op = &op;
		watching = this;
	}
	// A test may have removed the device itself: only a device still registered is touched.
	void unwatch() {
		list_for_each_entry(nd, &net_devices, net_device, list) {
			if (nd == netdev && nd->op == &op)
				nd->op = driver_op;
		}
		if (watching == this)
			watching = nullptr;
		chip = nullptr, netdev = nullptr, driver_op = nullptr;
	}
	~nic_cause_check() { unwatch(); }
	static void checked_poll(net_device* nd) {
		nic_cause_check* self = watching;
		if (!self || nd != self->netdev)
			return ADD_FAILURE() << "a poll of a device no fixture watches";
		self->driver_op->poll(nd);
		uint32_t standing = self->chip->causes_standing() & ~self->allowed;
		bool exempt = self->next_exempt;
		self->next_exempt = false;
		if (standing && !exempt && !self->reported) {
			self->reported = true;
			ADD_FAILURE() << "interrupt causes 0x" << std::hex << standing << " left standing by the poll";
		}
	}
};

template <typename Model, typename Base = ::testing::Test> struct pci_nic_test : Base {
	std::unique_ptr<Model> model;
	std::unique_ptr<pci_device_holder> dev;
	pci_device* pci = nullptr;
	net_device* netdev = nullptr; // the probed device; null before probe or after a failed one
	size_t heap_before = 0;
	bool heap_taken = false;
	heap_mark heap_at_probe;
	nic_cause_check causes;

	// A fresh chip (the old one and its device removed first).
	template <typename... Args> Model& make(Args&&... args) {
		return adopt(new Model(std::forward<Args>(args)...));
	}
	Model& adopt(Model* chip) {
		remove();
		causes.unwatch();
		dev.reset();
		model.reset(chip);
		dev = std::make_unique<pci_device_holder>(model->busdevfn);
		pci = &dev->pci;
		return *model;
	}

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
	}
	// The bus's probe of the device: 0 or the driver's error.
	int probe() {
		if (!heap_taken) {
			heap_before = heap_statistics.used_bytes, heap_taken = true;
			heap_at_probe = heap_mark_now();
		}
		int rc = bus_probe(&netdev);
		if (rc != 0)
			netdev = nullptr;
		else if (netdev)
			causes.watch(netdev, model.get());
		return rc;
	}
	virtual int bus_probe(net_device** found) {
		int rc = pci_bus_probe(pci);
		*found = rc == 0 ? netdev_of(pci) : nullptr;
		return rc;
	}
	// The function's net device: its driver data, or, for an adapter whose driver data
	// is its own record, the first of its ports that registered.
	static net_device* netdev_of(pci_device* pci) {
		net_device* first = nullptr;
		list_for_each_entry(nd, &net_devices, net_device, list) {
			if (nd == pci->priv)
				return nd;
			if (!first && nd->dev == &pci->dev)
				first = nd;
		}
		return first ? first : static_cast<net_device*>(pci->priv);
	}
	virtual void bus_remove(net_device*) { pci_remove(pci); }
	void open() {
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(netdev_open(netdev), 0);
	}
	// Closes and removes the probed device, as the bus does when the driver goes.
	void remove() {
		if (!netdev)
			return;
		netdev_close(netdev);
		causes.unwatch();
		bus_remove(netdev);
		netdev = nullptr;
	}
	void TearDown() override {
		remove();
		if (heap_taken) {
			EXPECT_EQ(heap_statistics.used_bytes, heap_before)
				<< "a heap block or I/O buffer was not given back";
		}
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		causes.unwatch();
		dev.reset();
		model.reset();
		heap_give_back_since(heap_at_probe);
	}
	std::vector<bytes> received() { return nic_received(netdev); }
};

// ---- the conformance suite -------------------------------------------------------------

struct nic_conformance : pci_nic_test<nic_chip, ::testing::TestWithParam<const nic_chip_kind*>> {
	const nic_chip_kind& kind = *GetParam();
	void SetUp() override {
		pci_nic_test::SetUp();
		adopt(kind.make());
	}
	int bus_probe(net_device** found) override {
		return kind.bus_probe ? kind.bus_probe(model.get(), found) : pci_nic_test::bus_probe(found);
	}
	void bus_remove(net_device* nd) override {
		kind.bus_remove ? kind.bus_remove(model.get(), nd) : pci_nic_test::bus_remove(nd);
	}
	void open() {
		ASSERT_EQ(probe(), 0);
		if (kind.wlan)
			wlan_quiet();
		ASSERT_EQ(netdev_open(netdev), 0);
		if (kind.wlan)
			wlan_join();
		settle();
	}
	int reopen() {
		if (kind.wlan)
			wlan_quiet();
		int rc = netdev_open(netdev);
		if (rc == 0) {
			if (kind.wlan)
				wlan_join();
			settle();
		}
		return rc;
	}
	// 802.11: no scan at open (close forgets that), so that only the suite speaks.
	void wlan_quiet() { net80211_set_state(net80211_get(netdev), 0, NET80211_NO_ASSOC, 0); }
	// Joined to the suite's BSS as association leaves a station: the hardware's first
	// channel tuned, its rates with the lowest in use, the BSSID given to the driver.
	void wlan_join() {
		net80211_device* dev = net80211_get(netdev);
		memcpy(dev->channels, dev->hw->channels, sizeof(dev->channels));
		dev->nr_channels = uint8_t(dev->hw->nr_channels);
		dev->channel = 0;
		ASSERT_EQ(net80211_config(dev, NET80211_CFG_CHANNEL), 0);
		unsigned band = dev->channels[0].band;
		memcpy(dev->rates, dev->hw->rates[band], sizeof(dev->rates));
		dev->nr_rates = uint8_t(dev->hw->nr_rates[band]);
		dev->basic_rates = 1;
		dev->rate = 0;
		net80211_set_rtscts_rate(dev);
		ASSERT_EQ(net80211_config(dev, NET80211_CFG_RATE), 0);
		memcpy(dev->bssid, PEER, 6);
		net80211_set_state(dev, 0, NET80211_ASSOCIATED, 0);
		netdev_link_up(netdev);
	}
	void settle() {
		if (kind.starts_at_link_poll && netdev)
			poll();
	}
	// The stack's poll of the device (checked for causes left standing, as every poll is).
	void poll() { netdev_poll(netdev); }
	// Writes `frame` with `field` reading `value`. A buffer posted but not now comes
	// round as the ring moves: frames go through until it does.
	void write_field(nic_rx_field field, unsigned value, const bytes& frame) {
		for (unsigned i = 0; i < 1024; i++) {
			if (model->receive_field(field, value, frame))
				return;
			ASSERT_EQ(field, RX_BUFFER) << "the model writes no such field";
			ASSERT_TRUE(model->receive(incoming(60, 0x5a)));
			poll();
			ASSERT_EQ(received().size(), 1u);
		}
		FAIL() << "buffer " << value << " never posted";
	}
	// Frames as the stack builds them: from a peer to this station (so a chip's address
	// filter passes it), and from this station to the peer.
	// On 802.11 the peer is the BSS's access point, and frames go to and come from it.
	bytes incoming(size_t len, uint8_t fill) {
		if (kind.wlan)
			return wlan_data(len, fill, IEEE80211_FC_FROMDS, netdev->hw_addr, PEER, PEER);
		return addressed(len, fill, netdev->hw_addr, PEER);
	}
	bytes outgoing(size_t len, uint8_t fill) {
		if (kind.wlan)
			return wlan_data(len, fill, IEEE80211_FC_TODS, PEER, netdev->hw_addr, PEER);
		return addressed(len, fill, PEER, netdev->hw_addr);
	}
	static constexpr uint8_t PEER[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
	// An 802.11 data frame of `len` bytes carrying `fill` after its header and LLC/SNAP,
	// each with a sequence number of its own: the layer drops a repeated one.
	uint16_t wlan_seq = 0;
	bytes wlan_data(size_t len, uint8_t fill, uint16_t ds, const uint8_t* a1, const uint8_t* a2,
			const uint8_t* a3) {
		bytes f(len > IEEE80211_TYP_FRAME_HEADER_LEN ? len : IEEE80211_TYP_FRAME_HEADER_LEN, fill);
		uint16_t fc = IEEE80211_TYPE_DATA | ds, seq = uint16_t(++wlan_seq << 4);
		f[0] = uint8_t(fc), f[1] = uint8_t(fc >> 8), f[2] = f[3] = 0;
		memcpy(&f[4], a1, 6), memcpy(&f[10], a2, 6), memcpy(&f[16], a3, 6);
		f[22] = uint8_t(seq), f[23] = uint8_t(seq >> 8);
		const uint8_t llc_snap_ipv4[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
		memcpy(&f[IEEE80211_HDR_LEN], llc_snap_ipv4, sizeof(llc_snap_ipv4));
		return f;
	}
	static bytes addressed(size_t len, uint8_t fill, const uint8_t* dest, const uint8_t* src) {
		bytes f = nic_frame(len, fill, dest);
		memcpy(f.data() + 6, src, 6);
		return f;
	}
};

// Injects each case with `inject(case)` and expects its `delivered` length handed up,
// or the frame dropped: counted as bad (-1) or silently (-2, the chip's own drop).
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
			EXPECT_EQ(netdev->rx_stats.bad, bad + (cases[i].delivered == -1 ? 1 : 0));
		} else {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].size(), size_t(cases[i].delivered));
		}
	}
}

// Injects one completion with `inject()` that the driver must drop and count.
template <typename Inject> void expect_counted_drop(net_device* netdev, Inject inject) {
	unsigned bad = netdev->rx_stats.bad;
	ASSERT_TRUE(inject());
	netdev_poll(netdev);
	EXPECT_TRUE(nic_received(netdev).empty());
	EXPECT_EQ(netdev->rx_stats.bad, bad + 1);
}

inline std::string nic_chip_kind_name(const ::testing::TestParamInfo<const nic_chip_kind*>& info) {
	return info.param->name;
}

} // namespace tarn::test
