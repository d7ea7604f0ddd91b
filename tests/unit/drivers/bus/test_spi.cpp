// Bit-bashing lines and the bit-bashed SPI master, against an SPI flash decoded from
// its pins in each clock mode.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/line_basher.h"
#include "tests/platform/models/spi_flash.h"
#include "tests/platform/virtual_clock.h"
#include "drivers/bus/spi.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using bytes = std::vector<uint8_t>;

// A driver's basher read operation answers with its register bit.
struct fixed_line : line_model {
	bool level = false;
	std::vector<bool> driven;
	void drive(unsigned int, bool l) override { driven.push_back(l); }
	bool sense(unsigned int) override { return level; }
};

TEST(bitbash, lines_are_widened_to_zero_or_all_ones) {
	bit_basher basher{};
	fixed_line part;
	line_basher lines(&basher, &part);
	lines.log_writes = true;
	for (unsigned long data : {0UL, 1UL, 0x40UL, ~0UL})
		write_bit(&basher, 3, data);
	ASSERT_EQ(lines.writes.size(), 4u);
	EXPECT_EQ(lines.writes[0].second, 0UL);
	for (size_t i = 1; i < 4; i++)
		EXPECT_EQ(lines.writes[i].second, ~0UL);
	EXPECT_EQ(read_bit(&basher, 2), 0);
	part.level = true; // the line basher answers 0x40 for a high line
	EXPECT_EQ(read_bit(&basher, 2), -1);
}

// Records the clock level at every data-out write and data-in read, and the
// selections, to show when the master drives and samples.
struct probe : line_model {
	bool sck = false, selected = false;
	std::vector<bool> sck_at_mosi, sck_at_miso, mosi_at_edges, sck_at_select;
	bool mosi = false;
	bool cpol;
	explicit probe(bool pol) : cpol(pol) {}
	void drive(unsigned int line, bool level) override {
		if (line == spi_flash::SCK) {
			if (selected && level != sck && level != cpol)
				mosi_at_edges.push_back(mosi); // leading edges
			sck = level;
		} else if (line == spi_flash::SI) {
			mosi = level;
			sck_at_mosi.push_back(sck);
		} else if (line == spi_flash::CS) {
			selected = !level;
			sck_at_select.push_back(sck);
		}
	}
	bool sense(unsigned int) override {
		sck_at_miso.push_back(sck);
		return true;
	}
};

struct spi_rig {
	spi_bit_basher spibit{};
	spi_device device{};
	line_basher lines;
	spi_rig(line_model* part, uint32_t mode, unsigned int command_len, unsigned int address_len)
	    : lines(&spibit.basher, part) {
		spibit.bus.mode = mode;
		init_spi_bit_basher(&spibit);
		device.bus = &spibit.bus;
		device.command_len = command_len;
		device.address_len = address_len;
		device.nvs.read = spi_nvs_read;
		device.nvs.write = spi_nvs_write;
	}
	int rw(unsigned int command, int address, const void* out, void* in, size_t len) {
		return spibit.bus.rw(&spibit.bus, &device, command, address, out, in, len);
	}
};

TEST(spi_bit, data_out_is_driven_at_the_idle_clock_level_and_data_in_sampled_after_the_leading_edge) {
	for (uint32_t mode : {SPI_MODE_0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3}) {
		SCOPED_TRACE(mode);
		bool cpol = mode & SPI_MODE_CPOL;
		probe part(cpol);
		spi_rig rig(&part, mode, 3, 4);
		uint8_t in = 0;
		ASSERT_EQ(rig.rw(6, 0x5, nullptr, &in, 1), 0);
		for (bool level : part.sck_at_mosi)
			EXPECT_EQ(level, cpol);
		for (bool level : part.sck_at_miso)
			EXPECT_NE(level, cpol);
		// Selected and deselected with the clock at rest (the first deselect comes before
		// the clock is set to it).
		ASSERT_EQ(part.sck_at_select.size(), 3u);
		EXPECT_EQ(part.sck_at_select[1], cpol);
		EXPECT_EQ(part.sck_at_select[2], cpol);
		EXPECT_EQ(part.sck_at_miso.size(), 3u + 4u + 8u);
		// Command 6 in 3 bits, then address 5 in 4 bits, most significant first.
		std::vector<bool> sent(part.mosi_at_edges.begin(), part.mosi_at_edges.begin() + 7);
		EXPECT_EQ(sent, (std::vector<bool>{1, 1, 0, 0, 1, 0, 1}));
		EXPECT_EQ(in, 0xff);
	}
}

TEST(spi_bit, slave_select_polarity_and_the_basher_open_close) {
	fixed_line part;
	spi_rig rig(&part, SPI_MODE_SSPOL, 8, 8);
	rig.device.slave = 2;
	rig.lines.log_writes = true;
	ASSERT_EQ(rig.rw(SPI_RDSR, SPI_NO_ADDRESS, nullptr, nullptr, 0), 0);
	std::vector<unsigned long> select;
	for (auto& [line, value] : rig.lines.writes)
		if (line == SPI_BIT_SS(2))
			select.push_back(value);
	// Deselected low, selected high, deselected low again.
	EXPECT_EQ(select, (std::vector<unsigned long>{0, ~0UL, 0}));
	EXPECT_EQ(rig.lines.opens, 1u);
	EXPECT_EQ(rig.lines.closes, 1u);
}

// An SPI flash of 256 bytes with 16-bit addresses and 16-byte pages.
struct flash_rig {
	spi_flash flash;
	spi_rig rig;
	explicit flash_rig(uint32_t mode) : flash(mode, 2, 256), rig(&flash, mode, 8, 16) {
		rig.device.nvs = {0, 256, 16, spi_nvs_read, spi_nvs_write};
	}
};

TEST(spi_nvs, round_trip_in_each_clock_mode) {
	for (uint32_t mode : {SPI_MODE_0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3}) {
		SCOPED_TRACE(mode);
		flash_rig f(mode);
		bytes data(40);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = uint8_t(0xa0 ^ (i * 7));
		// Crosses two page boundaries; every piece is verified by reading it back.
		ASSERT_EQ(nvs_write(&f.rig.device.nvs, 10, data.data(), data.size()), 0);
		EXPECT_EQ(f.flash.programs, 4u);
		EXPECT_TRUE(std::equal(data.begin(), data.end(), f.flash.mem.begin() + 10));
		// One transaction of many bytes keeps the part's byte order.
		bytes back(data.size());
		ASSERT_EQ(spi_nvs_read(&f.rig.device.nvs, 10, back.data(), back.size()), 0);
		EXPECT_EQ(back, data);
	}
}

TEST(spi_nvs, write_sends_write_enable_and_polls_the_status) {
	flash_rig f(SPI_MODE_0);
	f.flash.program_usecs = 100;
	uint8_t byte = 0x5a;
	ASSERT_EQ(spi_nvs_write(&f.rig.device.nvs, 3, &byte, 1), 0);
	ASSERT_GE(f.flash.commands.size(), 3u);
	EXPECT_EQ(f.flash.commands[0], SPI_WREN);
	EXPECT_EQ(f.flash.commands[1], SPI_WRITE);
	for (size_t i = 2; i < f.flash.commands.size(); i++)
		EXPECT_EQ(f.flash.commands[i], SPI_RDSR);
	EXPECT_EQ(f.flash.status() & spi_flash::STATUS_WIP, 0);
	EXPECT_EQ(f.flash.mem[3], 0x5a);
}

TEST(spi_nvs, a_part_that_stays_busy_times_out_after_about_a_millisecond) {
	flash_rig f(SPI_MODE_3);
	f.flash.never_ready = true;
	uint8_t byte = 0;
	unsigned long long start = virtual_clock_usecs();
	EXPECT_EQ(spi_nvs_write(&f.rig.device.nvs, 0, &byte, 1), SPI_ETIMEDOUT);
	unsigned long long elapsed = virtual_clock_usecs() - start;
	EXPECT_GE(elapsed, 1000u);
	EXPECT_LT(elapsed, 5000u);
	EXPECT_EQ(f.flash.commands.size(), 2u + 50u);
}

TEST(spi_nvs, address_bit_8_rides_in_the_command_of_4_kbit_parts) {
	flash_rig f(SPI_MODE_0);
	f.rig.device.address_len = 8;
	f.rig.device.munge_address = 1;
	uint8_t byte = 0;
	ASSERT_EQ(spi_nvs_read(&f.rig.device.nvs, 0x1a5, &byte, 1), 0);
	ASSERT_EQ(spi_nvs_read(&f.rig.device.nvs, 0x0a5, &byte, 1), 0);
	f.flash.never_ready = true;
	spi_nvs_write(&f.rig.device.nvs, 0x1a5, &byte, 1);
	ASSERT_GE(f.flash.commands.size(), 4u);
	EXPECT_EQ(f.flash.commands[0], SPI_READ | SPI_MUNGE_ADDRESS_BIT8);
	EXPECT_EQ(f.flash.commands[1], SPI_READ);
	EXPECT_EQ(f.flash.commands[3], SPI_WRITE | SPI_MUNGE_ADDRESS_BIT8);
}

} // namespace
