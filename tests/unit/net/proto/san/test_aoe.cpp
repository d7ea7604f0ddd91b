// ATA over Ethernet on the test NIC with the virtual clock: the opener's root paths,
// configuration, commands on the wire, answers matched by tag, retransmission, and the
// aBFT.
#include <gtest/gtest.h>
#include <cstring>
#include "core/open.h"
#include "core/version.h"
#include "net/proto/san/aoe.h"
#include "net/proto/san/ata.h"
#include "support/endian.h"
#include "tests/unit/net/proto/san/block_requester.h"
#include "tests/unit/net/net_test.h"

using namespace tarn;
using namespace tarn::net_test;
using block_test::block_requester;

namespace {

constexpr uint16_t SHELF = 3;
constexpr uint8_t SLOT = 1;

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A response header: version 1 with the response flag, unless told otherwise.
bytes aoe_header(uint32_t tag, uint8_t command, uint16_t major = SHELF, uint8_t minor = SLOT,
		 uint8_t ver_flags = AOE_VERSION | AOE_FL_RESPONSE) {
	// Ten bytes: flags, error, two of shelf, slot, command and four of tag, numbers with the high
	// byte first. The tag therefore starts at offset 6, where tag() reads it.
	return cat({{ver_flags, 0}, be16(major), {minor, command}, be32(tag)});
}
bytes ata_answer(uint32_t tag, const bytes& data = {}, uint8_t status = 0x50) {
	// The status is byte 13, the last of four register bytes, and eight more bytes follow it, so
	// data starts at 10 + 4 + 8 = 22. The default 0x50 has bit 0, the ATA error bit, clear.
	return cat({aoe_header(tag, AOE_CMD_ATA), {0, 0, 0, status}, zeros(8), data});
}
bytes config_answer(uint32_t tag) { return cat({aoe_header(tag, AOE_CMD_CONFIG), zeros(8)}); }

// IDENTIFY data is 256 little-endian words. The 28-bit capacity starts at word 60, byte 120, and
// the 48-bit one at word 100, byte 200, each low byte first.
bytes identify(bool lba48, uint32_t sectors28, uint64_t sectors48) {
	bytes id(512, 0);
	// Bit 10 of word 83 announces 48-bit addressing; it is bit 2 of the word's high byte, at 83 *
	// 2 + 1 = 167.
	if (lba48)
		id[83 * 2 + 1] = 0x04;
	for (int i = 0; i < 4; i++)
		id[60 * 2 + i] = uint8_t(sectors28 >> (8 * i));
	for (int i = 0; i < 8; i++)
		id[100 * 2 + i] = uint8_t(sectors48 >> (8 * i));
	return id;
}

// Puts the device between a requester and a test NIC. A test opens it, reads the tag from the last
// frame sent, and answers with that tag either through the NIC or straight into aoe_rx(). frame(),
// payload() and tag() need at least one sent frame.
struct aoe : netdev_fixture {
	test_nic* nic = nullptr;
	block_requester req;

	void SetUp() override { nic = add_open(); }
	void TearDown() override {
		interface_shutdown(&req.block, 0);
		netdev_fixture::TearDown();
	}

	void open(const char* uri = "aoe:e3.1") { ASSERT_EQ(xfer_open_uri_string(&req.block, uri), 0); }
	// The last frame sent, and its AoE part.
	const bytes& frame() { return nic->sent.back(); }
	// Skips the 14-byte Ethernet header. It returns a copy, so a saved payload survives later
	// sends that add to nic->sent.
	bytes payload() { return bytes(frame().begin() + 14, frame().end()); }
	uint32_t tag() { return get_be32(&payload()[6]); }
	bool sent_to(const uint8_t* mac) { return std::memcmp(frame().data(), mac, 6) == 0; }

	// Through the NIC, as a target would answer.
	void answer(const bytes& aoe_payload, const uint8_t* src = mac_peer) {
		test_nic_inject(nic, eth_frame(mac_a, src, ETH_P_AOE, aoe_payload));
		run_steps();
	}
	// Straight to the receiver, to see its verdict.
	int rx(const bytes& aoe_payload) { return aoe_rx(iob_with(aoe_payload), nic->netdev, mac_a, mac_peer, 0); }
	void configure() {
		open();
		answer(config_answer(tag()));
		ASSERT_EQ(req.window(), ~size_t(0));
	}
	// Configured, with the capacity read from IDENTIFY data `id`.
	void identified(const bytes& id) {
		configure();
		ASSERT_EQ(req.read_capacity(), 0);
		answer(ata_answer(tag(), id));
		ASSERT_EQ(req.rc, 0);
	}
	// Advances time until the request ends, at most `rounds` back-off periods.
	void run_out(unsigned rounds = 40) {
		// Commands end through req.done(), while a config query that fails closes the device and
		// changes block_rc from 1, so both are watched. The round limit ends the loop if neither
		// happens.
		for (unsigned i = 0; i < rounds && !req.done() && req.block_rc == 1; i++) {
			virtual_clock_advance(TICKS_PER_SEC);
			run_steps();
		}
	}
};

TEST(aoe_path, root_paths) {
	// The table holds both sides of each limit: 65535 and 65536 for the shelf, 255 and 256 for the
	// slot. In "e007.08" the leading zeros do not mean octal, as 08 would then be invalid.
	struct {
		const char* opaque;
		int rc;
		uint16_t major;
		uint8_t minor;
	} cases[] = {
		{"e0.0", 0, 0, 0},
		{"e3.1", 0, 3, 1},
		{"e65535.255", 0, 65535, 255},
		{"e007.08", 0, 7, 8},
		{"e1", AOE_EINVAL_PATH, 0, 0},
		{"e1.", AOE_EINVAL_PATH, 0, 0},
		{"e.1", AOE_EINVAL_PATH, 0, 0},
		{"e1.2x", AOE_EINVAL_PATH, 0, 0},
		{"e1.2.3", AOE_EINVAL_PATH, 0, 0},
		{"e65536.0", AOE_EINVAL_PATH, 0, 0}, // would wrap to shelf 0
		{"e1.256", AOE_EINVAL_PATH, 0, 0},
		{"e99999999999999999999999.1", AOE_EINVAL_PATH, 0, 0},
		{"e+1.2", AOE_EINVAL_PATH, 0, 0},
		{"e-1.2", AOE_EINVAL_PATH, 0, 0},
		{"f1.2", AOE_EINVAL_PATH, 0, 0},
		{"E1.2", AOE_EINVAL_PATH, 0, 0},
		{"", AOE_EINVAL_PATH, 0, 0},
		{nullptr, AOE_EINVAL_PATH, 0, 0},
	};
	for (auto& c : cases) {
		// Start values that match no expected result, so "e0.0" passes only if the parser really
		// writes both zeros.
		uint16_t major = 0xbeef;
		uint8_t minor = 0xee;
		EXPECT_EQ(aoe_parse_root_path(c.opaque, &major, &minor), c.rc) << (c.opaque ? c.opaque : "(null)");
		if (c.rc == 0) {
			EXPECT_EQ(major, c.major);
			EXPECT_EQ(minor, c.minor);
		}
	}
}

TEST_F(aoe, opening_needs_an_open_device_and_a_valid_path) {
	EXPECT_EQ(xfer_open_uri_string(&req.block, "aoe:e1"), AOE_EINVAL_PATH);
	EXPECT_EQ(xfer_open_uri_string(&req.block, "aoe:"), AOE_EINVAL_PATH);
	netdev_close(nic->netdev);
	EXPECT_EQ(xfer_open_uri_string(&req.block, "aoe:e1.2"), AOE_ENODEV);
	EXPECT_TRUE(nic->sent.empty());
}

TEST_F(aoe, config_query_is_broadcast_until_a_target_answers) {
	open();
	ASSERT_EQ(nic->sent.size(), 1u);
	EXPECT_TRUE(sent_to(eth_broadcast));
	EXPECT_EQ(get_be16(&frame()[12]), ETH_P_AOE);
	EXPECT_EQ(std::memcmp(&frame()[6], mac_a, 6), 0);
	uint32_t config_tag = tag();
	// The program's tag fills the upper half, while the first command after the query takes
	// config_tag + 1.
	EXPECT_EQ(config_tag >> 16, program_tag);
	EXPECT_EQ(payload(), cat({{AOE_VERSION, 0}, be16(SHELF), {SLOT, AOE_CMD_CONFIG}, be32(config_tag), zeros(8)}));
	EXPECT_EQ(req.window(), 0u);

	// No answer yet: the query goes out again, still to everyone, with the same tag.
	virtual_clock_advance(TICKS_PER_SEC);
	run_steps();
	ASSERT_EQ(nic->sent.size(), 2u);
	EXPECT_TRUE(sent_to(eth_broadcast));
	EXPECT_EQ(tag(), config_tag);

	answer(config_answer(config_tag));
	EXPECT_EQ(req.windows_changed, 1u);
	EXPECT_EQ(req.window(), ~size_t(0));
	EXPECT_EQ(device_identify(&req.block), nic->netdev->dev);

	// From now on frames go to the target that answered.
	ASSERT_EQ(req.read_capacity(), 0);
	EXPECT_TRUE(sent_to(mac_peer));
	EXPECT_EQ(tag(), config_tag + 1);
	// The retransmitted command must also use the learned address and not fall back to broadcast.
	virtual_clock_advance(TICKS_PER_SEC);
	run_steps();
	EXPECT_TRUE(sent_to(mac_peer));
}

TEST_F(aoe, unanswered_config_query_closes_the_device) {
	open();
	// No command is outstanding here, so the timeout shows on the block interface, in block_rc.
	run_out();
	EXPECT_EQ(req.block_rc, AOE_ETIMEDOUT);
	EXPECT_GT(nic->sent.size(), 3u);
	size_t sent = nic->sent.size();
	virtual_clock_advance(60 * TICKS_PER_SEC);
	run_steps();
	EXPECT_EQ(nic->sent.size(), sent); // nothing left retransmitting
}

TEST_F(aoe, identify_and_read_in_48_bit_form) {
	configure();
	ASSERT_EQ(req.read_capacity(), 0);
	EXPECT_EQ(payload(), cat({aoe_header(tag(), AOE_CMD_ATA, SHELF, SLOT, AOE_VERSION),
				  {0, 0, 1, ATA_CMD_IDENTIFY},
				  zeros(3),
				  {0xe0},
				  zeros(4)}));
	// 0x10000000 is 2^28, one more than 28 bits can hold, and the 28-bit field is 0, so the right
	// capacity can only come from the 48-bit words.
	answer(ata_answer(tag(), identify(true, 0, 0x10000000ull)));
	EXPECT_EQ(req.rc, 0);
	ASSERT_TRUE(req.got_capacity);
	EXPECT_EQ(req.capacity.blocks, 0x10000000ull);
	EXPECT_EQ(req.capacity.blksize, 512u);
	EXPECT_EQ(req.capacity.max_count, AOE_MAX_COUNT);

	// Two sectors: a request of 22 bytes, an answer of 22 + 1024.
	uint8_t buf[1024 + 16];
	std::memset(buf, 0xcc, sizeof(buf));
	ASSERT_EQ(req.read(0x0000a1b2c3d4ull, 2, buf, 1024), 0);
	// LBA 0xa1b2c3d4 goes out low byte first as d4 c3 b2 a1. In the extended form offset 17 holds
	// LBA bits 24 to 31, not device bits.
	EXPECT_EQ(payload(), cat({aoe_header(tag(), AOE_CMD_ATA, SHELF, SLOT, AOE_VERSION),
				  {AOE_FL_EXTENDED, 0, 2, ATA_CMD_READ_EXT},
				  {0xd4, 0xc3, 0xb2, 0xa1, 0, 0, 0, 0}}));
	bytes data(1024);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 13 + 1);
	answer(ata_answer(tag(), data));
	EXPECT_EQ(req.rc, 0);
	EXPECT_EQ(std::memcmp(buf, data.data(), 1024), 0);
	EXPECT_EQ(buf[1024], 0xcc);
}

TEST_F(aoe, write_in_28_bit_form_carries_the_lba_top_in_byte_17) {
	identified(identify(false, 0x0fffffff, 0));
	bytes data(512);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i ^ 0x5a);
	ASSERT_EQ(req.write(0x0a123456, 1, data.data(), data.size()), 0);
	// LBA 0x0a123456 splits into 56 34 12 at offsets 14 to 16 and the top four bits 0xa, which
	// join 0xe0 to make 0xea at offset 17. The data to write follows at 22.
	EXPECT_EQ(payload(), cat({aoe_header(tag(), AOE_CMD_ATA, SHELF, SLOT, AOE_VERSION),
				  {AOE_FL_WRITE, 0, 1, ATA_CMD_WRITE},
				  {0x56, 0x34, 0x12, 0xea, 0, 0, 0, 0},
				  data}));
	answer(ata_answer(tag()));
	EXPECT_EQ(req.rc, 0);
}

TEST_F(aoe, answers_that_do_not_belong_to_the_command_are_ignored) {
	configure();
	uint8_t buf[512];
	ASSERT_EQ(req.read(9, 1, buf, sizeof(buf)), 0);
	uint32_t t = tag();
	bytes good = ata_answer(t, bytes(512, 0x77));
	bytes request_of_another = ata_answer(t, bytes(512));
	request_of_another[0] = AOE_VERSION;
	bytes version2 = good;
	version2[0] = 0x20 | AOE_FL_RESPONSE;
	// The short frames are one byte under the 10-byte AoE header and the 22-byte ATA header.
	// "other tag half" flips bit 16 alone, so a lookup on the low 16 bits would wrongly match.
	struct {
		const char* what;
		bytes frame;
		int rc;
	} cases[] = {
		{"short of an AoE header", bytes(good.begin(), good.begin() + 9), AOE_EINVAL_SHORT},
		{"version 2", version2, AOE_EPROTONOSUPPORT},
		{"a request", request_of_another, AOE_EOPNOTSUPP},
		{"unknown tag", ata_answer(t + 1, bytes(512)), AOE_ENOENT},
		{"other tag half", ata_answer(t ^ 0x10000u, bytes(512)), AOE_ENOENT},
		{"other shelf", cat({aoe_header(t, AOE_CMD_ATA, SHELF + 1), zeros(12), bytes(512)}), AOE_EINVAL_TARGET},
		{"other slot", cat({aoe_header(t, AOE_CMD_ATA, SHELF, SLOT + 1), zeros(12), bytes(512)}),
		 AOE_EINVAL_TARGET},
		{"config answer", config_answer(t), AOE_EINVAL_CMD},
		{"short of an ATA header", bytes(good.begin(), good.begin() + 21), AOE_EINVAL_SHORT},
	};
	for (auto& c : cases) {
		EXPECT_EQ(rx(c.frame), c.rc) << c.what;
		EXPECT_FALSE(req.done()) << c.what;
	}
	// A frame for this command from another NIC is no answer either.
	test_nic* other = add_open(mac_b);
	EXPECT_EQ(aoe_rx(iob_with(good), other->netdev, mac_b, mac_peer, 0), AOE_EINVAL_TARGET);
	EXPECT_FALSE(req.done());

	// The good frame still works, so none of the refused ones used up the command or its tag.
	EXPECT_EQ(rx(good), 0);
	EXPECT_EQ(req.rc, 0);
	EXPECT_EQ(buf[511], 0x77);
	// The same answer again finds nothing to end.
	EXPECT_EQ(rx(good), AOE_ENOENT);
}

TEST_F(aoe, failed_and_short_answers_end_the_command) {
	configure();
	uint8_t buf[1024];
	bytes error_flag = ata_answer(0, bytes(1024));
	// The read asks for 1024 bytes, so 1023 is the longest answer that is still too short. The
	// flagged error carries full data and a good status, so the flag alone must fail it.
	struct {
		const char* what;
		uint8_t ver_flags;
		uint8_t status;
		size_t data_len;
		int rc;
	} cases[] = {
		{"AoE error flag", AOE_VERSION | AOE_FL_RESPONSE | AOE_FL_ERROR, 0x50, 1024, AOE_EIO},
		{"ATA error status", AOE_VERSION | AOE_FL_RESPONSE, 0x51, 0, AOE_EIO_ATA},
		{"fewer data than asked", AOE_VERSION | AOE_FL_RESPONSE, 0x50, 1023, AOE_ERANGE},
	};
	for (auto& c : cases) {
		ASSERT_EQ(req.read(0, 2, buf, sizeof(buf)), 0);
		bytes a = ata_answer(tag(), bytes(c.data_len), c.status);
		a[0] = c.ver_flags;
		EXPECT_EQ(rx(a), c.rc) << c.what;
		EXPECT_EQ(req.rc, c.rc) << c.what;
	}
}

TEST_F(aoe, more_data_than_asked_never_goes_past_the_buffer) {
	configure();
	uint8_t buf[1024];
	std::memset(buf, 0xcc, sizeof(buf));
	ASSERT_EQ(req.read(0, 1, buf, 512), 0);
	// 1400 bytes answer a 512-byte read: the surplus is dropped and the command succeeds, leaving
	// the guard at buf[512] intact.
	EXPECT_EQ(rx(ata_answer(tag(), bytes(1400, 0x11))), 0);
	EXPECT_EQ(req.rc, 0);
	EXPECT_EQ(buf[511], 0x11);
	EXPECT_EQ(buf[512], 0xcc);
}

TEST_F(aoe, unanswered_command_is_retransmitted_then_times_out) {
	configure();
	uint8_t buf[512];
	ASSERT_EQ(req.read(4, 1, buf, sizeof(buf)), 0);
	size_t first = nic->sent.size();
	bytes request = payload();
	virtual_clock_advance(TICKS_PER_SEC);
	run_steps();
	ASSERT_EQ(nic->sent.size(), first + 1);
	EXPECT_EQ(payload(), request); // the same frame, the same tag
	run_out();
	EXPECT_EQ(req.rc, AOE_ETIMEDOUT);
	EXPECT_GT(nic->sent.size(), first + 3);
	EXPECT_EQ(rx(ata_answer(get_be32(&request[6]), bytes(512))), AOE_ENOENT);
	// The device itself stays usable.
	ASSERT_EQ(req.read(4, 1, buf, sizeof(buf)), 0);
	EXPECT_EQ(rx(ata_answer(tag(), bytes(512))), 0);
	EXPECT_EQ(req.rc, 0);
}

TEST_F(aoe, commands_need_an_open_device) {
	configure();
	uint8_t buf[512];
	netdev_close(nic->netdev);
	EXPECT_EQ(req.read(0, 1, buf, sizeof(buf)), AOE_EWOULDBLOCK);
	// An rc still at 1 means the data interface was not closed; the refusal comes only as the
	// return value.
	EXPECT_EQ(req.rc, 1);
}

TEST_F(aoe, closing_the_requester_ends_outstanding_commands) {
	configure();
	uint8_t buf[512];
	ASSERT_EQ(req.read(0, 1, buf, sizeof(buf)), 0);
	uint32_t t = tag();
	// Closing the block interface ends the pending read with the same code, here 0, and stops its
	// retransmission; a later answer finds no command.
	interface_shutdown(&req.block, 0);
	EXPECT_EQ(req.rc, 0);
	size_t sent = nic->sent.size();
	virtual_clock_advance(60 * TICKS_PER_SEC);
	run_steps();
	EXPECT_EQ(nic->sent.size(), sent);
	EXPECT_EQ(rx(ata_answer(t, bytes(512))), AOE_ENOENT);
}

std::vector<bytes> installed;
int capture(acpi_header* table) {
	auto* p = reinterpret_cast<const uint8_t*>(table);
	// The length comes from the table's own header, and the copy can be compared after the install
	// has returned.
	installed.emplace_back(p, p + table->length);
	return 0;
}
int refuse(acpi_header*) { return -3; }

TEST_F(aoe, abft_describes_each_device) {
	configure();
	acpi_descriptor* desc = acpi_describe(&req.block);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->model, &abft_model);
	EXPECT_EQ(abft_model.complete(desc), 0);
	acpi_descriptor_add(desc);
	installed.clear();
	EXPECT_EQ(acpi_install_tables(capture), 0);
	ASSERT_EQ(installed.size(), 1u);
	// 36 header bytes, then the shelf low byte first (unlike on the wire), the slot, a zero byte
	// and the MAC: 36 + 4 + 6 = 46. The checksum byte is still 0 here, so filling it is left to
	// the installer.
	bytes expected = cat({{'a', 'B', 'F', 'T', 46, 0, 0, 0, 1}, zeros(27), {SHELF, 0, SLOT, 0}, addr(mac_a)});
	EXPECT_EQ(installed[0], expected);
	EXPECT_EQ(acpi_install_tables(refuse), -3);

	// The list's reference keeps the device's record while the table may still be built.
	interface_shutdown(&req.block, 0);
	installed.clear();
	EXPECT_EQ(acpi_install_tables(capture), 0);
	EXPECT_EQ(installed.size(), 1u);
	acpi_descriptor_remove(desc);
	installed.clear();
	EXPECT_EQ(acpi_install_tables(capture), 0);
	EXPECT_TRUE(installed.empty());
}

} // namespace
