// The bit-bashed I2C master against a 24Cxx EEPROM decoded from its two lines.
#include <gtest/gtest.h>
#include <vector>
#include "tests/platform/models/eeprom_24cxx.h"
#include "tests/platform/models/line_basher.h"
#include "drivers/bus/i2c.h"

using namespace tarn;
using namespace tarn::test;

namespace {

using bytes = std::vector<uint8_t>;

struct i2c_rig {
	i2c_bit_basher i2cbit{};
	line_basher lines;
	i2c_nvs_device eeprom{};
	int init_rc;
	explicit i2c_rig(line_model* part, unsigned int size = 512) : lines(&i2cbit.basher, part) {
		init_rc = init_i2c_bit_basher(&i2cbit, &line_basher::operations);
		i2c_nvs_init(&eeprom, &i2cbit.i2c, size);
		eeprom.device = {.dev_addr = eeprom_24cxx::DEVICE, .dev_addr_len = 1, .word_addr_len = 1};
	}
	i2c_interface* i2c() { return &i2cbit.i2c; }
};

TEST(i2c_bit, initialisation_clocks_out_a_device_holding_the_data_line) {
	struct stuck_case {
		unsigned clocks;
		int rc;
	};
	for (auto c : {stuck_case{0, 0}, stuck_case{5, 0}, stuck_case{31, 0}, stuck_case{40, I2C_ETIMEDOUT}}) {
		SCOPED_TRACE(c.clocks);
		eeprom_24cxx part(256);
		part.stuck_clocks = c.clocks;
		i2c_rig rig(&part);
		EXPECT_EQ(rig.init_rc, c.rc);
		EXPECT_EQ(part.stops, c.rc ? 0u : 1u); // a freed bus gets a start and a stop
		EXPECT_EQ(rig.lines.opens, 1u);
		EXPECT_EQ(rig.lines.closes, 1u);
	}
}

TEST(i2c_bit, round_trip_commits_every_byte_at_its_stop) {
	eeprom_24cxx part(512);
	i2c_rig rig(&part);
	ASSERT_EQ(rig.init_rc, 0);
	bytes data(20);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(0x30 + i);
	// Crosses from the first 256-byte block (device 0x50) into the second (0x51).
	ASSERT_EQ(nvs_write(&rig.eeprom.nvs, 0xf8, data.data(), data.size()), 0);
	EXPECT_EQ(part.commits, data.size());
	EXPECT_TRUE(std::equal(data.begin(), data.end(), part.mem.begin() + 0xf8));
	bytes back(data.size());
	ASSERT_EQ(nvs_read(&rig.eeprom.nvs, 0xf8, back.data(), back.size()), 0);
	EXPECT_EQ(back, data);
}

TEST(i2c_bit, each_byte_read_is_addressed_afresh) {
	eeprom_24cxx part(512);
	i2c_rig rig(&part);
	part.mem[0x10] = 1, part.mem[0x11] = 2, part.mem[0x12] = 3;
	part.mem[0x1f0] = 0x77;
	part.address_bytes.clear();
	uint8_t buf[3] = {};
	ASSERT_EQ(rig.i2c()->read(rig.i2c(), &rig.eeprom.device, 0x10, buf, 3), 0);
	EXPECT_EQ(bytes(buf, buf + 3), (bytes{1, 2, 3}));
	EXPECT_EQ(part.address_bytes, (bytes{0xa0, 0xa1, 0xa0, 0xa1, 0xa0, 0xa1, 0xa0}));

	// Offset bits above the word address select the device address.
	part.address_bytes.clear();
	ASSERT_EQ(rig.i2c()->read(rig.i2c(), &rig.eeprom.device, 0x1f0, buf, 1), 0);
	EXPECT_EQ(buf[0], 0x77);
	EXPECT_EQ(part.address_bytes, (bytes{0xa2, 0xa3, 0xa2}));
}

// A larger part takes the whole offset in two word-address bytes: its device address
// keeps no offset bits, however far in the offset lies.
TEST(i2c_bit, a_two_byte_word_address_carries_the_whole_offset) {
	eeprom_24cxx part(4096);
	part.word_bytes = 2;
	i2c_rig rig(&part, 4096);
	rig.eeprom.device.word_addr_len = 2;
	part.mem[0xf0] = 0x11, part.mem[0x1f0] = 0x22;
	part.address_bytes.clear();
	uint8_t byte = 0;
	ASSERT_EQ(rig.i2c()->read(rig.i2c(), &rig.eeprom.device, 0x1f0, &byte, 1), 0);
	EXPECT_EQ(byte, 0x22);
	EXPECT_EQ(part.address_bytes, (bytes{0xa0, 0xa1, 0xa0}));

	const bytes data = {0x5a, 0xa5};
	ASSERT_EQ(nvs_write(&rig.eeprom.nvs, 0xeff, data.data(), data.size()), 0);
	EXPECT_EQ(part.mem[0xeff], 0x5a);
	EXPECT_EQ(part.mem[0xf00], 0xa5);
	EXPECT_EQ(part.mem[0xff], 0xff);
}

TEST(i2c_bit, a_device_that_does_not_acknowledge_fails_with_eio) {
	absent_part none;
	i2c_rig rig(&none);
	uint8_t byte = 0;
	EXPECT_EQ(rig.i2c()->read(rig.i2c(), &rig.eeprom.device, 0, &byte, 1), I2C_EIO);
	EXPECT_EQ(rig.i2c()->write(rig.i2c(), &rig.eeprom.device, 0, &byte, 1), I2C_EIO);
	EXPECT_EQ(rig.i2c()->write(rig.i2c(), &rig.eeprom.device, 0, nullptr, 0), I2C_EIO);

	eeprom_24cxx part(256);
	i2c_rig present(&part);
	unsigned stops = part.stops;
	EXPECT_EQ(present.i2c()->write(present.i2c(), &present.eeprom.device, 0, nullptr, 0), 0);
	EXPECT_EQ(part.stops, stops + 1); // a zero-length write only addresses the part
	EXPECT_EQ(part.commits, 0u);
}

TEST(i2c_bit, a_write_cycle_that_never_ends_times_out) {
	eeprom_24cxx part(256);
	i2c_rig rig(&part);
	part.write_usecs = 1000000;
	uint8_t byte = 0x42;
	EXPECT_EQ(rig.i2c()->write(rig.i2c(), &rig.eeprom.device, 7, &byte, 1), I2C_ETIMEDOUT_WRITE);
	EXPECT_EQ(part.mem[7], 0x42); // committed, but the part never came back
}

} // namespace
