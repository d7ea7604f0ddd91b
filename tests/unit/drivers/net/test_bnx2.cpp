// The NetXtreme II driver against a model of the controller and its boot code, with
// synthetic run-time firmware images (the real ones are not Tarn's to ship).
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/bnx2.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/bnx2.h"
#include "drivers/net/legacy.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 7, 0);

// Images of the right shape, each word telling where it belongs.
struct synthetic_images {
	std::vector<uint32_t> rv2p1, rv2p2, text[BNX2_CPUS], rodata[BNX2_CPUS];
	bnx2_firmware fw;
	static std::vector<uint32_t> words(size_t bytes, uint32_t tag) {
		std::vector<uint32_t> v(bytes / 4);
		for (size_t i = 0; i < v.size(); i++)
			v[i] = tag ^ uint32_t(i * 0x9e3779b9u);
		return v;
	}
	synthetic_images() : fw(bnx2_firmware_shape) {
		rv2p1 = words(BNX2_RV2P_PROC1_LEN, 0x11000000);
		rv2p2 = words(BNX2_RV2P_PROC2_LEN, 0x22000000);
		fw.rv2p_proc1 = rv2p1.data();
		fw.rv2p_proc2 = rv2p2.data();
		for (unsigned c = 0; c < BNX2_CPUS; c++) {
			text[c] = words(fw.cpu[c].text.len, 0x30000000 + c);
			fw.cpu[c].text.contents = text[c].data();
			if (fw.cpu[c].rodata.len) {
				rodata[c] = words(fw.cpu[c].rodata.len, 0x40000000 + c);
				fw.cpu[c].rodata.contents = rodata[c].data();
			}
		}
	}
};
const synthetic_images& images() {
	static const synthetic_images i;
	return i;
}

using mapped_bnx2 = static_area_mapped<bnx2_model, bnx2_dma_area>;
nic_chip* make_5708() {
	bnx2_firmware_images = &images().fw;
	return new mapped_bnx2(BDF, 0x164c, 0x57081020);
}
// No link state through the old interface; every dropped frame is counted. The header's
// length counts the FCS; the frames the wrapper takes are those of the link, 18 to 1518
// bytes with it.
constexpr unsigned bnx2_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
const nic_chip_kind bnx2_kind = {.name = "bnx2_5708",
				 .make = make_5708,
				 .driver_name = "bnx2-5708",
				 .tx_ring = 0,
				 .link_state = false,
				 .hostile = bnx2_hostile,
				 .counted = bnx2_hostile,
				 .rx_trailer = 0,
				 .rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)}};
INSTANTIATE_TEST_SUITE_P(bnx2, nic_conformance, ::testing::Values(&bnx2_kind), nic_chip_kind_name);

struct bnx2_test : pci_nic_test<mapped_bnx2> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		bnx2_firmware_images = &images().fw;
		make(BDF, 0x164c, 0x57081020);
	}
	void TearDown() override {
		pci_nic_test::TearDown();
		bnx2_firmware_images = &images().fw;
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, netdev->hw_addr); }
	// As it leaves the chip: the driver puts its own address in as the source.
	bytes sent_frame(size_t len, uint8_t fill) {
		bytes f = frame(len, fill);
		memcpy(f.data() + 6, netdev->hw_addr, 6);
		return f;
	}
	int send(size_t len, uint8_t fill) { return netdev_tx(netdev, iob_of(sent_frame(len, fill))); }
};

TEST_F(bnx2_test, without_the_firmware_images_the_probe_refuses_untouched) {
	bnx2_firmware_images = &bnx2_firmware_shape;
	EXPECT_FALSE(bnx2_firmware_complete(&bnx2_firmware_shape));
	EXPECT_EQ(probe(), LEGACY_ENODEV);
	EXPECT_NE(legacy_console().find("firmware is not included"), std::string::npos);
	EXPECT_EQ(model->resets(), 0u);
	EXPECT_TRUE(model->messages.empty());
}

TEST_F(bnx2_test, probe_loads_every_processor_and_reports_the_link_to_the_firmware) {
	ASSERT_EQ(probe(), 0);
	const synthetic_images& img = images();
	EXPECT_EQ(model->rv2p[0].size(), BNX2_RV2P_PROC1_LEN / 8);
	EXPECT_EQ(model->rv2p[1].size(), BNX2_RV2P_PROC2_LEN / 8);
	EXPECT_EQ(model->rv2p[1][5], (uint64_t(img.rv2p2[10]) << 32) | img.rv2p2[11]);
	for (unsigned c = 0; c < BNX2_CPUS; c++) {
		SCOPED_TRACE(c);
		const bnx2_cpu_image& cpu = img.fw.cpu[c];
		EXPECT_TRUE(model->cpus[c].started);
		EXPECT_EQ(model->cpus[c].pc, cpu.start);
		for (uint32_t j : {0u, cpu.text.len / 4 - 1})
			EXPECT_EQ(model->scratch(c, cpu.text.addr + 4 * j), img.text[c][j]);
		if (cpu.rodata.len) {
			EXPECT_EQ(model->scratch(c, cpu.rodata.addr), img.rodata[c][0]);
		}
	}
	// Each mailbox message carries the next sequence number.
	for (size_t i = 0; i < model->messages.size(); i++)
		EXPECT_EQ(model->messages[i] & 0xffff, i + 1);
	EXPECT_EQ(model->messages.back(), 0x1030000u | model->messages.size());

	// 1000 Mbit/s full duplex, both pause directions, auto-negotiation complete.
	EXPECT_NE(legacy_console().find("NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\n"),
		  std::string::npos);
	EXPECT_EQ(model->shmem(0x0c), 0x6fu);
	EXPECT_EQ(model->reg(bnx2_model::EMAC_RX_MODE) & 4, 4u);
	EXPECT_EQ(model->reg(bnx2_model::EMAC_TX_MODE) & 0x10, 0x10u);
	EXPECT_EQ(model->reg(bnx2_model::DMA_CONFIG), 0xa35823u); // 133 MHz PCI-X
	EXPECT_EQ(model->mdio_while_polling, 0u);
	EXPECT_NE(legacy_console().find("PCI-X 64-bit 133MHz"), std::string::npos);
}

TEST_F(bnx2_test, the_5706_a0_gets_its_fixes) {
	make(BDF, 0x164a, 0x57060000);
	model->fn.set16(PCI_COMMAND, 0x0146);
	model->misc_status = 0; // plain PCI
	for (uint32_t b = 1; b <= 10; b++)
		model->pool.push_back(b);
	model->bad = {3, 7};
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->fn.get16(PCI_COMMAND) & 0x140, 0u);
	EXPECT_EQ(model->reg(bnx2_model::TDMA_CONFIG) & 1, 1u);
	EXPECT_EQ(model->reg(bnx2_model::VREG), 0xfau);
	EXPECT_EQ(model->reg(bnx2_model::DMA_CONFIG), 0x235823u); // no 0x400 on the A0
	EXPECT_EQ(model->reg(bnx2_model::HC_CONFIG), 7u);
	// Contexts with bit 3 set live at ((vcid & ~8) + 0x60) << 6.
	EXPECT_TRUE(model->page_tables.count((0x60 + 0) << 6));
	EXPECT_TRUE(model->page_tables.count((0x60 + 87) << 6)); // vcid 95
	EXPECT_FALSE(model->page_tables.count(95u << 7));
	// Bad buffers stay out of the pool; the good ones go back, last first.
	std::vector<uint32_t> want;
	for (uint32_t b : {10, 9, 8, 6, 5, 4, 2, 1})
		want.push_back((b << 9) | b | 1);
	EXPECT_EQ(model->freed, want);
}

// The 5708 SerDes PHY sits at address 2 and reports speed, duplex and pause itself.
TEST_F(bnx2_test, serdes_5708_link_by_negotiation_or_forced) {
	struct {
		uint32_t port_hw_config;
		uint32_t fw_link;
		uint8_t rx_flow; // EMAC receive mode bit 2
	} cases[] = {
		{0, 0x6f, 4},       // negotiated, both pause directions
		{3u << 16, 0xf, 4}, // forced 1000 Mbit/s full duplex: the requested pause
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.port_hw_config);
		make(BDF, 0x16ac, 0x57081021);
		model->port_hw_config = c.port_hw_config;
		model->boot();
		model->phy[0x14] = (2u << 3) | (1u << 2) | (1u << 5) | (1u << 6);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->phy_addr, 2u);
		EXPECT_EQ(model->shmem(0x0c), c.fw_link);
		EXPECT_EQ(model->reg(bnx2_model::EMAC_RX_MODE) & 4, c.rx_flow);
		if (c.port_hw_config) {
			EXPECT_EQ(model->phy[0] & 0x1140, 0x0140); // 1000, full duplex, no negotiation
		}
		remove();
	}
}

TEST_F(bnx2_test, both_rings_pass_the_link_descriptor_lap_after_lap) {
	open();
	// 255 frames a lap: three laps see the chip's index rest on 0xff, 0x1ff and 0x2ff.
	for (unsigned i = 0; i < 3 * 255; i++) {
		ASSERT_EQ(send(60, uint8_t(i)), 0);
		if (i == 253) {
			EXPECT_EQ(model->tx_prod, 254);
		}
		ASSERT_EQ(model->sent.size(), i + 1) << i;
		ASSERT_EQ(model->sent.back(), sent_frame(60, uint8_t(i))) << i;
		bytes in = frame(60 + i % 64, uint8_t(i));
		ASSERT_TRUE(model->receive(in)) << i;
		netdev_poll(netdev);
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in) << i;
	}
	EXPECT_EQ(model->tx_prod, 3 * 256);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	EXPECT_EQ(legacy_console().find("transmit timed out"), std::string::npos);
}

TEST_F(bnx2_test, a_transmit_time_out_reruns_the_whole_probe) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(send(60, 1), 0);
	ASSERT_EQ(send(60, 2), 0); // one may wait in the other buffer
	unsigned resets = model->resets();
	ASSERT_EQ(send(60, 3), 0); // gives up after 5 s: the frame is lost
	EXPECT_NE(legacy_console().find("transmit timed out\n"), std::string::npos);
	EXPECT_EQ(model->resets(), resets + 2); // the unload reset, then the probe's
	EXPECT_TRUE(model->firmware_started());
	EXPECT_NE(model->ring(bnx2_model::TX_CID, 0xa0), 0u);
	model->hold_tx(false);
	EXPECT_TRUE(model->sent.empty());
	ASSERT_EQ(send(60, 4), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], sent_frame(60, 4));
	ASSERT_TRUE(model->receive(frame(60, 5)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(bnx2_test, received_lengths) {
	open();
	// The header's length counts the FCS.
	struct {
		int hdr_len;
		int delivered;
	} cases[] = {{64, 60}, {18, 14}, {17, -1}, {4, -1}, {0, -1}, {1518, 1514}, {1519, -1}, {0xffff, -1}};
	expect_rx_lengths(netdev, cases, sizeof(cases) / sizeof(cases[0]),
			  [&](auto& c) { return model->write_rx(frame(60, 9), c.hdr_len, 0); });
}

TEST_F(bnx2_test, probe_failures) {
	struct {
		const char* name;
		void (*arrange)(bnx2_model&);
		const char* message;
	} cases[] = {
		{"no link", [](bnx2_model& m) { m.link = false; }, "Valid link not established\n"},
		{"silent boot code", [](bnx2_model& m) { m.fw_silent = true; },
		 "fw sync timeout, reset code = 1020002\n"},
		{"boot code not running",
		 [](bnx2_model& m) {
			 m.fw_running = false;
			 m.boot();
		 },
		 "Firmware not running, aborting.\n"},
		{"reset stuck", [](bnx2_model& m) { m.reset_stuck = true; }, "Chip reset did not complete\n"},
		{"wrong endian", [](bnx2_model& m) { m.wrong_endian = true; }, "Chip not in correct endian mode\n"},
		{"5706 A1 on PCI",
		 [](bnx2_model& m) {
			 m.chip_id = 0x57060010;
			 m.misc_status = 0;
		 },
		 "5706 A1 can only be used in a PCIX bus, aborting.\n"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		make(BDF, 0x164c, 0x57081020);
		test_console::reset();
		c.arrange(*model);
		EXPECT_EQ(probe(), LEGACY_ENODEV);
		EXPECT_NE(legacy_console().find(c.message), std::string::npos) << legacy_console();
		EXPECT_EQ(pci->priv, nullptr);
	}
}

} // namespace
