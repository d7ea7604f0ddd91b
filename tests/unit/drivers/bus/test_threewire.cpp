// Three-wire EEPROMs through the bit-bashed SPI master, against a 93Cx6 decoded from
// its pins.
#include <gtest/gtest.h>
#include <vector>
#include "tests/platform/models/eeprom_93cx6.h"
#include "tests/platform/models/line_basher.h"
#include "tests/platform/virtual_clock.h"
#include "drivers/bus/threewire.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Wired as the NICs wire theirs: chip select active high, clock mode 0, most
// significant bit first, 16-bit words one per block.
struct threewire_rig {
	spi_bit_basher spibit{};
	spi_device eeprom{};
	line_basher lines;
	explicit threewire_rig(line_model* part, unsigned int address_len = 0) : lines(&spibit.basher, part) {
		spibit.bus.mode = SPI_MODE_SSPOL;
		init_spi_bit_basher(&spibit);
		eeprom.nvs = {1, 64, 1, threewire_read, threewire_write};
		eeprom.bus = &spibit.bus;
		eeprom.command_len = THREEWIRE_CMD_LEN;
		eeprom.address_len = address_len;
	}
	int rw(unsigned int command, int address, const void* out, void* in, size_t len) {
		return spibit.bus.rw(&spibit.bus, &eeprom, command, address, out, in, len);
	}
};

TEST(threewire, measures_the_address_length_and_round_trips_words) {
	for (unsigned bits : {6u, 8u, 16u}) {
		SCOPED_TRACE(bits);
		eeprom_93cx6 part(bits);
		threewire_rig rig(&part);
		rig.eeprom.address_len = 3; // stale: detection starts afresh
		ASSERT_EQ(threewire_detect_address_len(&rig.eeprom), 0);
		EXPECT_EQ(rig.eeprom.address_len, bits);
		rig.eeprom.nvs.size = 1u << bits;

		unsigned last = (1u << bits) - 1;
		const uint16_t words[] = {0x1234, 0xbeef, 0x0001};
		// The last word too: every address bit reaches the part.
		for (unsigned address : {0u, 5u, last}) {
			ASSERT_EQ(nvs_write(&rig.eeprom.nvs, address, words, sizeof(words[0])), 0);
			EXPECT_EQ(part.words[address], words[0]);
			uint16_t back = 0;
			ASSERT_EQ(nvs_read(&rig.eeprom.nvs, address, &back, sizeof(back)), 0);
			EXPECT_EQ(back, words[0]);
		}
		// Several words in one sequential read arrive in address order.
		ASSERT_EQ(nvs_write(&rig.eeprom.nvs, 8, words, sizeof(words)), 0);
		uint16_t back[3] = {};
		ASSERT_EQ(threewire_read(&rig.eeprom.nvs, 8, back, sizeof(back)), 0);
		EXPECT_EQ(back[0], words[0]);
		EXPECT_EQ(back[1], words[1]);
		EXPECT_EQ(back[2], words[2]);
	}
}

TEST(threewire, no_part_on_the_lines_ends_the_measurement_with_enodev) {
	absent_part part;
	threewire_rig rig(&part);
	rig.lines.log_writes = true;
	EXPECT_EQ(threewire_detect_address_len(&rig.eeprom), SPI_ENODEV);
	EXPECT_EQ(rig.eeprom.address_len, 0u);
	size_t clocks = 0;
	for (auto& [line, value] : rig.lines.writes)
		clocks += line == SPI_BIT_SCLK && value;
	EXPECT_EQ(clocks, THREEWIRE_CMD_LEN + 16u);
	EXPECT_EQ(rig.lines.closes, rig.lines.opens); // the transaction still ends
}

TEST(threewire, the_part_refuses_a_write_without_write_enable) {
	eeprom_93cx6 part(6);
	threewire_rig rig(&part, 6);
	uint16_t word = 0x0f0f;
	ASSERT_EQ(rig.rw(THREEWIRE_WRITE, 9, &word, nullptr, sizeof(word)), 0);
	EXPECT_EQ(part.refused, 1u);
	EXPECT_EQ(part.words[9], 0xffff);

	// threewire_write enables first, with an address of all ones of the part's length.
	ASSERT_EQ(threewire_write(&rig.eeprom.nvs, 9, &word, sizeof(word)), 0);
	EXPECT_EQ(part.words[9], 0x0f0f);
	EXPECT_EQ(part.refused, 1u);
	ASSERT_GE(part.opcodes.size(), 3u);
	EXPECT_EQ(part.opcodes[1], 0x13u); // EWEN
	EXPECT_EQ(part.opcodes[2], 1u);    // WRITE
}

TEST(threewire, write_returns_when_the_part_reports_ready) {
	eeprom_93cx6 part(6);
	threewire_rig rig(&part, 6);
	part.program_usecs = 4000;
	uint16_t word = 0x1111;
	unsigned long long start = virtual_clock_usecs();
	ASSERT_EQ(threewire_write(&rig.eeprom.nvs, 1, &word, sizeof(word)), 0);
	EXPECT_FALSE(part.busy());
	EXPECT_LT(virtual_clock_usecs() - start, 4000u + 500u);

	part.never_ready = true;
	EXPECT_EQ(threewire_write(&rig.eeprom.nvs, 2, &word, sizeof(word)), THREEWIRE_ETIMEDOUT);
}

TEST(threewire, write_measures_an_unknown_address_length_first) {
	eeprom_93cx6 part(8);
	threewire_rig rig(&part);
	uint16_t word = 0x2222;
	ASSERT_EQ(threewire_write(&rig.eeprom.nvs, 200, &word, sizeof(word)), 0);
	EXPECT_EQ(rig.eeprom.address_len, 8u);
	EXPECT_EQ(part.words[200], 0x2222);
}

} // namespace
