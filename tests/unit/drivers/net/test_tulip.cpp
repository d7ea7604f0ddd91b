// The Tulip driver's handling of what the chip and its SROM tell it: receive
// descriptor lengths and SROM media tables, hostile ones included.
#include <gtest/gtest.h>
#include <string.h>
#include "drivers/net/tulip.h"

using namespace tarn;

namespace {

TEST(TulipRx, DescriptorStatusDecidesWhatIsHandedUp) {
	struct {
		uint32_t status;
		int expected;
	} cases[] = {
		{64u << 16, 64},
		{(64u << 16) | 0x8000, -1},  // error summary
		{1514u << 16, 1514},
		{1518u << 16, 1514},         // the FCS does not fit the buffer and is dropped
		{1519u << 16, -1},           // no frame this long fits one buffer
		{0x3fffu << 16, -1},
		{13u << 16, -1},             // shorter than an Ethernet header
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
		{0x85, 0x03, 0x01, 0x00, 0x00, 0x00, //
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

} // namespace
