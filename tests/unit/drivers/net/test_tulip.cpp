// The Tulip driver's handling of what the chip and its SROM tell it: receive
// descriptor lengths and SROM media tables, hostile ones included; then the driver
// against the 21x4x model: the address from each source, the MII PHY set-up, media
// registers, and the shared conformance suite on four chip kinds.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/tulip.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/tulip.h"

using namespace tarn;
using namespace tarn::test;

namespace {

TEST(TulipRx, DescriptorStatusDecidesWhatIsHandedUp) {
	struct {
		uint32_t status;
		int expected;
	} cases[] = {
		{64u << 16, 64},
		{(64u << 16) | 0x8000, -1}, // error summary
		{1514u << 16, 1514},
		{1518u << 16, 1514}, // the FCS does not fit the buffer and is dropped
		{1519u << 16, -1},   // no frame this long fits one buffer
		{0x3fffu << 16, -1},
		{13u << 16, -1}, // shorter than an Ethernet header
		{0, -1},
	};
	for (auto& c : cases)
		EXPECT_EQ(tulip_rx_length(c.status), c.expected) << std::hex << c.status;
}

TEST(TulipAddress, TheSromPlacesTheAddressAndMissingOnesCountOn) {
	const uint8_t mac[6] = {0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};
	struct {
		const char* what;
		unsigned at;
		bool fields_equal;
		uint8_t prefix[3];
	} cases[] = {
		{"equal id fields: at 0", 0, true, {}},
		{"differing id fields: at 20", 20, false, {}},
		{"ff ff 00 prefix: at 2", 2, false, {0xff, 0xff, 0x00}},
	};
	for (auto& c : cases) {
		uint8_t ee[TULIP_SROM_SIZE] = {};
		if (c.prefix[0])
			memcpy(ee, c.prefix, 3);
		memcpy(ee + c.at, mac, 6);
		if (c.fields_equal)
			memcpy(ee + 16, ee, 8);
		else
			ee[16] = 0x01;
		uint8_t got[6];
		tulip_srom_address(ee, got);
		EXPECT_EQ(memcmp(got, mac, 6), 0) << c.what;
	}

	uint8_t swapped[6] = {0xa0, 0x00, 0x12, 0x34, 0x56, 0x78};
	tulip_settle_address(swapped, -1);
	const uint8_t unswapped[6] = {0x00, 0xa0, 0x34, 0x12, 0x78, 0x56};
	EXPECT_EQ(memcmp(swapped, unswapped, 6), 0);

	// Blank SROMs (all ones, all zeros) take the previous card's address plus one.
	uint8_t blank[6];
	memset(blank, 0xff, 6);
	tulip_settle_address(blank, -1);
	const uint8_t next[6] = {0x00, 0xa0, 0x34, 0x12, 0x78, 0x57};
	EXPECT_EQ(memcmp(blank, next, 6), 0);
	memset(blank, 0, 6);
	tulip_settle_address(blank, -1);
	EXPECT_EQ(blank[5], 0x58);
	// A PNIC's sum is over its three address words.
	uint8_t pnic[6] = {1, 2, 3, 4, 5, 6};
	tulip_settle_address(pnic, 0x30000);
	EXPECT_EQ(pnic[5], 0x59);
}

struct srom {
	uint8_t ee[TULIP_SROM_SIZE] = {};
	tulip_mtable mt;
	uint16_t sym = 0;
	void put(unsigned at, uint8_t b) {
		if (at < TULIP_SROM_SIZE)
			ee[at] = b;
	}
	// A table at `off`: default media, leaf count, then the leaf bytes.
	void table(unsigned off, uint8_t count, std::initializer_list<uint8_t> leaves) {
		ee[0x1b] = static_cast<uint8_t>(off);
		unsigned p = off;
		for (uint8_t b : {uint8_t(0x00), uint8_t(0x08), count})
			put(p++, b);
		for (uint8_t b : leaves)
			put(p++, b);
	}
	bool parse(unsigned flags = 0) { return tulip_parse_media_table(ee, flags, &mt, &sym); }
	void expect_leaves_inside() {
		for (unsigned i = 0; i < mt.leafcount; i++)
			EXPECT_LE(unsigned(mt.mleaf[i].leafdata) + mt.mleaf[i].len, TULIP_SROM_SIZE) << i;
	}
};

TEST(TulipSrom, MediaTableLeavesAreDecoded) {
	srom s;
	// An MII leaf (type 3), an SIA leaf for 10BASE-T (type 2) and a compact 100BASE-TX leaf.
	s.table(0x40, 3,
		{0x85, 0x03, 0x01, 0x00, 0x00, 0x00,             //
		 0x87, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, //
		 0x03, 0x09, 0x00, 0x00});
	ASSERT_TRUE(s.parse());
	ASSERT_EQ(s.mt.leafcount, 3);
	EXPECT_EQ(s.mt.defaultmedia, 0x0800);
	EXPECT_TRUE(s.mt.has_mii);
	EXPECT_TRUE(s.mt.has_nonmii);
	EXPECT_EQ(s.mt.mleaf[0].media, 11);
	EXPECT_EQ(s.mt.mleaf[0].leafdata, 0x45);
	EXPECT_EQ(s.mt.mleaf[1].type, 2);
	EXPECT_EQ(s.mt.mleaf[1].media, 0);
	// The SIA leaf's general-purpose control and data go to CSR15.
	EXPECT_EQ(s.mt.csr15dir, 0x00010008u);
	EXPECT_EQ(s.mt.csr15val, 0x00020008u);
	EXPECT_EQ(s.mt.mleaf[2].media, 3);
	EXPECT_EQ(s.sym, 0x20);
	s.expect_leaves_inside();
}

TEST(TulipSrom, OldBoardsGetTheirMediaTableByMacPrefix) {
	struct {
		uint8_t mac[3];
		uint8_t byte_1a;
		const char* board;
		uint8_t leaves;
	} cases[] = {
		{{0x00, 0x00, 0xc0}, 0x00, "SMC9332DST", 4},
		{{0x00, 0x00, 0xe8}, 0x00, "Maxtech NX-110", 5},
		{{0x00, 0x00, 0xe8}, 0x55, "Accton EN1207", 5},
		{{0x00, 0x00, 0x99}, 0x00, nullptr, 0},
	};
	for (auto& c : cases) {
		srom s;
		memset(s.ee + 0x36, 0xee, 4); // past the longest 00:00:e8 table
		s.ee[0x1a] = c.byte_1a;
		const char* board = tulip_srom_fixup(s.ee, c.mac);
		EXPECT_STREQ(board, c.board);
		EXPECT_EQ(s.ee[0x36], 0xee) << c.board;
		EXPECT_EQ(s.ee[0x39], 0xee) << c.board;
		if (!board)
			continue;
		ASSERT_TRUE(s.parse(CSR12_IN_SROM)) << c.board;
		EXPECT_EQ(s.mt.leafcount, c.leaves) << c.board;
		s.expect_leaves_inside();
	}
	// Differing id fields mean the SROM is new enough to have its own table.
	srom s;
	s.ee[16] = 1;
	const uint8_t smc[3] = {0x00, 0x00, 0xc0};
	EXPECT_EQ(tulip_srom_fixup(s.ee, smc), nullptr);
	EXPECT_EQ(s.ee[0x1b], 0);
}

TEST(TulipSrom, TablesRunningPastTheImageAreCut) {
	struct {
		const char* what;
		unsigned off;
		uint8_t count;
		std::initializer_list<uint8_t> leaves;
		bool usable;
		unsigned leafcount;
	} cases[] = {
		{"no table", 0, 1, {}, false, 0},
		{"header past the end", 0x7e, 1, {}, false, 0},
		{"extended leaf longer than the image", 0x70, 2, {0xbf, 0x00}, false, 0},
		{"second leaf runs past the end", 0x70, 2, {0x82, 0x00, 0x03, 0xbf, 0x03}, true, 1},
		// Clamped to 16 leaves, of which only seven compact ones fit the image.
		{"count far beyond the leaves", 0x60, 255, {}, true, 7},
	};
	for (auto& c : cases) {
		srom s;
		s.table(c.off, c.count, c.leaves);
		if (c.off == 0)
			s.ee[0x1b] = 0;
		bool usable = s.parse();
		EXPECT_EQ(usable, c.usable) << c.what;
		if (c.usable) {
			EXPECT_EQ(s.mt.leafcount, c.leafcount) << c.what;
		}
		s.expect_leaves_inside();
	}
}

TEST(TulipSrom, CompactLeavesStopAtTheImageEnd) {
	srom s;
	// The header ends at 0x7d; a compact leaf would need bytes 0x7e-0x81.
	s.table(0x7b, 4, {0x00, 0x00});
	EXPECT_FALSE(s.parse());
	EXPECT_EQ(s.mt.leafcount, 0);
}

// ---- the driver against the chip -----------------------------------------------------

// The driver keeps its rings and buffers in static memory: the chip may reach them.
using mapped_tulip = static_area_mapped<tulip_model, tulip_dma_area>;

template <tulip_model::chip_type C> nic_chip* make_tulip() { return new mapped_tulip(C); }

// The old driver interface has no link state, reports no receive errors and sends one
// frame at a time; the chip's receive length counts the FCS, which the driver keeps but
// for the largest frames of the link (1518 bytes with it), cut at 1514.
constexpr nic_chip_kind tulip_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 0,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
		.counted = 0,
		.rx_trailer = 4,
		.rx_bounds = {rx_len_max(1518, 1514), rx_len_min(14, 14)},
		.rx_bounds_uncounted = true};
}
const nic_chip_kind tulip_kinds[] = {
	tulip_kind("dc21040", make_tulip<tulip_model::DC21040>, "dc21040"),
	tulip_kind("dc21041", make_tulip<tulip_model::DC21041>, "dc21041"),
	tulip_kind("ds21140", make_tulip<tulip_model::DS21140>, "ds21140"),
	tulip_kind("ds21143", make_tulip<tulip_model::DS21143>, "ds21142"),
};
INSTANTIATE_TEST_SUITE_P(tulip, nic_conformance,
			 ::testing::Values(&tulip_kinds[0], &tulip_kinds[1], &tulip_kinds[2], &tulip_kinds[3]),
			 nic_chip_kind_name);

struct TulipChip : pci_nic_test<mapped_tulip> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(tulip_model::DS21140);
	}
	const tulip_model::phy& phy(unsigned address) const { return model->phys[address]; }
	static bool wrote(const tulip_model::phy& p, unsigned reg, uint16_t value) {
		for (auto& w : p.writes)
			if (w.first == reg && w.second == value)
				return true;
		return false;
	}
};

TEST_F(TulipChip, AddressComesFromEachSource) {
	const uint8_t mac[6] = {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3c};
	struct {
		const char* what;
		tulip_model::chip_type chip;
		void (*prepare)(tulip_model& m, const uint8_t* mac);
		uint8_t expect[6];
	} cases[] = {
		{"new-format SROM: at 20",
		 tulip_model::DS21143,
		 [](tulip_model& m, const uint8_t* a) { m.set_mac(a); },
		 {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3c}},
		{"old-format SROM, equal id fields: at 0",
		 tulip_model::DS21140,
		 [](tulip_model& m, const uint8_t* a) {
			 for (unsigned i = 0; i < 128; i++)
				 m.set_srom_byte(i, 0);
			 for (unsigned i = 0; i < 6; i++)
				 m.set_srom_byte(i, a[i]), m.set_srom_byte(16 + i, a[i]);
		 },
		 {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3c}},
		{"byte-swapped SROM",
		 tulip_model::DS21140,
		 [](tulip_model& m, const uint8_t*) {
			 const uint8_t swapped[6] = {0xa0, 0x00, 0x12, 0x34, 0x56, 0x78};
			 m.set_mac(swapped);
		 },
		 {0x00, 0xa0, 0x34, 0x12, 0x78, 0x56}},
		{"21040 address ROM",
		 tulip_model::DC21040,
		 [](tulip_model& m, const uint8_t* a) { m.set_mac(a); },
		 {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3c}},
		{"21041 without SROM streams it",
		 tulip_model::DC21041,
		 [](tulip_model& m, const uint8_t* a) {
			 m.srom_absent = true;
			 m.set_mac(a);
			 for (unsigned i = 20; i < 26; i++)
				 m.set_srom_byte(i, 0x99);
		 },
		 {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3c}},
		// Blank: the last address seen (the case before) plus one.
		{"blank SROM",
		 tulip_model::DS21140,
		 [](tulip_model& m, const uint8_t*) {
			 for (unsigned i = 0; i < 128; i++)
				 m.set_srom_byte(i, 0xff);
		 },
		 {0x00, 0x40, 0x05, 0x1a, 0x2b, 0x3d}},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.what);
		c.prepare(make(c.chip), mac);
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, c.expect, 6), 0);
		// The setup frame gives the chip the same address.
		EXPECT_EQ(memcmp(model->filter[0], c.expect, 6), 0);
		remove();
	}
}

// The board's PHY, wherever it answers, is the one the driver programs: the table's
// advertisement, autonegotiation on; no management write goes anywhere else.
TEST_F(TulipChip, MiiPhyIsFoundAndSetUp) {
	for (unsigned address : {1u, 5u, 31u}) {
		SCOPED_TRACE(address);
		mapped_tulip& chip = make(tulip_model::DS21140);
		chip.phys[1] = {};
		chip.add_phy(address);
		ASSERT_EQ(probe(), 0);
		EXPECT_TRUE(wrote(phy(address), 4, 0x01e1));
		EXPECT_EQ(phy(address).reg[4], 0x01e1);
		EXPECT_EQ(phy(address).reg[0] & 0x1000, 0x1000);
		EXPECT_EQ(model->stray_mii_writes, 0u);
		// The MII port with its general-purpose set-up: direction, then the leaf's byte.
		EXPECT_TRUE(model->csr[6] & tulip_model::CSR6_PS);
		ASSERT_GE(model->writes[12].size(), 2u);
		EXPECT_EQ(model->writes[12][0], 0x11fu);
		EXPECT_EQ(model->writes[12][1], 0x00u);
		remove();
	}
	// Without a PHY the MII leaf still selects address 1, and nothing is written there.
	mapped_tulip& chip = make(tulip_model::DS21140);
	chip.phys[1] = {};
	ASSERT_EQ(probe(), 0);
	EXPECT_GE(model->stray_mii_writes, 1u);
}

TEST_F(TulipChip, The21143WakesAndTakesItsBusMode) {
	for (uint8_t revision : {0x30, 0x41}) {
		SCOPED_TRACE(revision);
		make(tulip_model::DS21143, revision).fn.set32(0x40, 0x80000000); // asleep
		ASSERT_EQ(probe(), 0);
		EXPECT_EQ(model->fn.get32(0x40), 0u);
		ASSERT_GE(model->writes[0].size(), 2u);
		EXPECT_EQ(model->writes[0][0], 1u); // software reset, then the bus mode
		EXPECT_EQ(model->writes[0][1], revision == 0x41 ? 0x00a08000u : 0x01a08000u);
		// No PHY: symbol-mode autonegotiation over what the table offers.
		EXPECT_EQ(model->writes[14].back(), 0x1ffffu);
		EXPECT_EQ(model->csr[13], 0x1301u);
		EXPECT_EQ(model->csr[6] & (tulip_model::CSR6_SR | tulip_model::CSR6_ST | tulip_model::CSR6_PM),
			  tulip_model::CSR6_SR | tulip_model::CSR6_ST | tulip_model::CSR6_PM);
		remove();
	}
}

TEST_F(TulipChip, ShortFramesArePaddedAndOthersFiltered) {
	open();
	// The setup frame: the station in the first slot, broadcast in the others.
	const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(model->setup_frames, 1u);
	EXPECT_EQ(memcmp(model->filter[1], broadcast, 6), 0);
	EXPECT_EQ(memcmp(model->filter[15], broadcast, 6), 0);

	bytes out = nic_frame(34, 0x5a, broadcast); // a 20-byte payload
	memcpy(out.data() + 6, netdev->hw_addr, 6);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	bytes padded = out;
	padded.resize(60, 0);
	EXPECT_EQ(model->sent[0], padded);

	const uint8_t other[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
	EXPECT_FALSE(model->receive(nic_frame(60, 1, other)));
	EXPECT_TRUE(model->receive(nic_frame(60, 2, broadcast)));
}

} // namespace
