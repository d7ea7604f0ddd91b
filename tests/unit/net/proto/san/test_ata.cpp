// ATA devices over a transport the test plays: the commands they build, the capacity
// from IDENTIFY, and the requests they refuse.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "net/proto/san/ata.h"
#include "tests/unit/net/proto/san/block_requester.h"

using namespace tarn;
using block_test::block_requester;

namespace {

// One command the transport took: it answers by closing `resp`.
struct taken_command {
	refcount refcnt{};
	object_interface resp{};
	ata_cmd cmd{};
};
const interface_descriptor taken_desc = INTF_DESC_PURE(taken_command, resp);

struct fake_transport {
	refcount refcnt{};
	object_interface ata{};
	// The pointers keep each command at a fixed address as the vector grows, since plugged
	// interfaces refer to resp in place.
	std::vector<std::unique_ptr<taken_command>> taken;
	int refuse = 0; // nonzero: commands fail with it
	bool closed = false;

	static int command(fake_transport* t, object_interface* data, ata_cmd* cmd) {
		// Refusing comes before anything is plugged or recorded, so the request's data interface
		// stays open and req.rc stays 1.
		if (t->refuse)
			return t->refuse;
		auto c = std::make_unique<taken_command>();
		ref_init(&c->refcnt, ref_no_free);
		intf_init(&c->resp, &taken_desc, &c->refcnt);
		// Copies the registers and buffer pointers; the buffers themselves remain the requester's
		// and must live until the answer.
		c->cmd = *cmd;
		interface_plug_plug(&c->resp, data);
		t->taken.push_back(std::move(c));
		// An index above 0 is still success: the third command returns 2 here, yet the tests see 0
		// from req.write().
		return static_cast<int>(t->taken.size() - 1);
	}
	static void close(fake_transport* t, int rc) {
		t->closed = true;
		interface_shutdown(&t->ata, rc);
	}
	// Answers the latest command, first filling its data-in buffer.
	void answer(int rc, const void* in = nullptr, size_t len = 0) {
		taken_command* c = taken.back().get();
		// The data goes in before the close, because the close makes the device read its IDENTIFY
		// buffer. The caller must keep len within that buffer.
		if (in)
			std::memcpy(c->cmd.data_in, in, len);
		interface_shutdown(&c->resp, rc);
	}
	const ata_cmd& last() { return taken.back()->cmd; }
};
const interface_operation transport_ops[] = {
	INTF_OP(ata_command, fake_transport, fake_transport::command),
	INTF_OP(interface_close, fake_transport, fake_transport::close),
};
const interface_descriptor transport_desc = INTF_DESC(fake_transport, ata, transport_ops);

// IDENTIFY data with the 48-bit feature bit as given and both capacity fields set.
std::vector<uint8_t> identify(bool lba48, uint32_t sectors28, uint64_t sectors48) {
	std::vector<uint8_t> id(512, 0);
	if (lba48)
		id[83 * 2 + 1] = 0x04; // word 83 bit 10
	for (int i = 0; i < 4; i++)
		id[60 * 2 + i] = uint8_t(sectors28 >> (8 * i));
	for (int i = 0; i < 8; i++)
		id[100 * 2 + i] = uint8_t(sectors48 >> (8 * i));
	return id;
}

// Requests go from req through the ATA device into the transport, which holds them until answer()
// closes their response. Request calls thus return before completion, and the result appears in
// req.rc when the response closes.
struct ata : testing::Test {
	fake_transport transport;
	block_requester req;

	// The small default max_count of 2 lets a three-sector request go past the transport's limit.
	void open(unsigned device = ATA_DEV_MASTER, unsigned max_count = 2) {
		ref_init(&transport.refcnt, ref_no_free);
		intf_init(&transport.ata, &transport_desc, &transport.refcnt);
		ASSERT_EQ(ata_open(&req.block, &transport.ata, device, max_count), 0);
	}
	void TearDown() override {
		interface_shutdown(&req.block, 0);
		// Closing the requester's side must travel through the ATA device to the transport.
		EXPECT_TRUE(transport.closed);
		for (auto& c : transport.taken)
			interface_shutdown(&c->resp, 0);
	}
	// Reads the capacity through IDENTIFY answered with `id`.
	void identify_with(const std::vector<uint8_t>& id) {
		// read_capacity() only sends the IDENTIFY; the capacity arrives once the answer closes the
		// command.
		ASSERT_EQ(req.read_capacity(), 0);
		const ata_cmd& cmd = transport.last();
		EXPECT_EQ(cmd.cb.command, ATA_CMD_IDENTIFY);
		EXPECT_EQ(cmd.cb.count, 1);
		EXPECT_EQ(cmd.cb.lba, 0u);
		EXPECT_EQ(cmd.data_in_len, 512u);
		EXPECT_EQ(cmd.data_out_len, 0u);
		EXPECT_FALSE(cmd.cb.lba48);
		transport.answer(0, id.data(), id.size());
		EXPECT_EQ(req.rc, 0);
		ASSERT_TRUE(req.got_capacity);
	}
};

TEST_F(ata, lba48_drive_gets_extended_commands_and_its_64_bit_capacity) {
	open();
	// Both fields are set, and the 48-bit value needs more than 32 bits, so taking the wrong field
	// or truncating would show.
	identify_with(identify(true, 0x0fffffff, 0x123456789aull));
	EXPECT_EQ(req.capacity.blocks, 0x123456789aull);
	EXPECT_EQ(req.capacity.blksize, 512u);
	EXPECT_EQ(req.capacity.max_count, 2u);

	uint8_t buf[1024];
	ASSERT_EQ(req.read(0x0123456789ull, 2, buf, sizeof(buf)), 0);
	const ata_cmd& rd = transport.last();
	EXPECT_EQ(rd.cb.command, ATA_CMD_READ_EXT);
	EXPECT_TRUE(rd.cb.lba48);
	EXPECT_EQ(rd.cb.lba, 0x0123456789ull);
	EXPECT_EQ(rd.cb.count, 2);
	EXPECT_EQ(rd.cb.device, 0xe0); // no LBA bits folded in with 48-bit addressing
	EXPECT_EQ(rd.data_in, buf);
	EXPECT_EQ(rd.data_in_len, 1024u);
	EXPECT_FALSE(req.done());
	transport.answer(0);
	EXPECT_EQ(req.rc, 0);

	ASSERT_EQ(req.write(5, 1, buf, 512), 0);
	EXPECT_EQ(transport.last().cb.command, ATA_CMD_WRITE_EXT);
	EXPECT_EQ(transport.last().data_out, buf);
	EXPECT_EQ(transport.last().data_out_len, 512u);
	EXPECT_EQ(transport.last().data_in_len, 0u);
	transport.answer(-7);
	EXPECT_EQ(req.rc, -7); // the transport's status is the request's
}

TEST_F(ata, lba28_drive_folds_the_top_lba_bits_into_the_device_register) {
	open(ATA_DEV_SLAVE);
	// With the feature bit clear the large 48-bit field must be ignored, though it is filled in.
	identify_with(identify(false, 0x0a000010, 0xffffffffffull));
	EXPECT_EQ(req.capacity.blocks, 0x0a000010u);

	uint8_t buf[512];
	ASSERT_EQ(req.write(0x0a000001, 1, buf, sizeof(buf)), 0);
	EXPECT_EQ(transport.last().cb.command, ATA_CMD_WRITE);
	EXPECT_FALSE(transport.last().cb.lba48);
	// LBA 0x0a000001 has 0xa in bits 24 to 27. With 0xe0 and the slave bit 0x10 that makes 0xfa;
	// LBA 7 below has no top bits and leaves 0xf0.
	EXPECT_EQ(transport.last().cb.device, 0xe0 | 0x10 | 0x0a);
	transport.answer(0);
	ASSERT_EQ(req.read(7, 1, buf, sizeof(buf)), 0);
	EXPECT_EQ(transport.last().cb.command, ATA_CMD_READ);
	EXPECT_EQ(transport.last().cb.device, 0xf0);
	transport.answer(0);
}

TEST_F(ata, failed_identify_reports_no_capacity) {
	open();
	ASSERT_EQ(req.read_capacity(), 0);
	transport.answer(-9);
	EXPECT_EQ(req.rc, -9);
	EXPECT_FALSE(req.got_capacity);
}

TEST_F(ata, requests_that_cannot_be_carried_exactly_are_refused) {
	open();
	identify_with(identify(false, 1000, 0));
	uint8_t buf[1536];
	// 511 bytes are no full sector, 512 are too few for two, and three sectors have the right
	// length of 1536 but exceed the max_count of 2.
	struct {
		uint64_t lba;
		uint32_t count;
		size_t len;
		int rc;
	} cases[] = {
		{0, 1, 511, ATA_EINVAL_LEN},
		{0, 2, 512, ATA_EINVAL_LEN},
		{0, 0, 0, ATA_EINVAL_COUNT},
		{0, 3, 1536, ATA_EINVAL_COUNT}, // beyond the transport's largest count
		{ATA_LBA28_LIMIT, 1, 512, ATA_EINVAL_LBA},
		{ATA_LBA28_LIMIT - 1, 2, 1024, ATA_EINVAL_LBA}, // would wrap the 28 bits
	};
	for (auto& c : cases) {
		EXPECT_EQ(req.read(c.lba, c.count, buf, c.len), c.rc) << c.lba << " " << c.count;
		EXPECT_EQ(req.rc, 1); // nothing was plugged, nothing closes
	}
	EXPECT_EQ(transport.taken.size(), 1u); // only the IDENTIFY reached the transport
	// One sector at the last 28-bit address ends exactly at the limit and passes, though IDENTIFY
	// gave 1000 sectors: the check is on addressing, not on capacity.
	EXPECT_EQ(req.read(ATA_LBA28_LIMIT - 1, 1, buf, 512), 0);
	transport.answer(0);

	transport.refuse = -11;
	EXPECT_EQ(req.read(0, 1, buf, 512), -11);
	EXPECT_EQ(req.rc, 1);
}

TEST_F(ata, transport_closing_ends_every_outstanding_command) {
	open();
	uint8_t a[512], b[512];
	ASSERT_EQ(req.read(1, 1, a, 512), 0);
	block_requester other_data; // a second request's data interface
	ASSERT_EQ(block_read(&req.block, &other_data.data, 2, 1, b, 512), 0);
	// Acting as the transport, this closes the device, which must pass -5 to both pending reads
	// and to the block interface.
	interface_close(&transport.ata, -5);
	EXPECT_EQ(req.rc, -5);
	EXPECT_EQ(other_data.rc, -5);
	EXPECT_EQ(req.block_rc, -5);
	interface_shutdown(&transport.ata, 0);
	// Set by hand for TearDown(), as the transport began this close itself.
	transport.closed = true;
}

TEST_F(ata, edd_describes_a_slave_drive) {
	open(ATA_DEV_SLAVE);
	uint8_t type[8], path[8];
	std::memset(path, 0x55, sizeof(path));
	EXPECT_EQ(edd_describe(&req.block, type, path), 0);
	// Eight characters padded with spaces and no terminator, hence memcmp.
	EXPECT_EQ(std::memcmp(type, "ATA     ", 8), 0);
	EXPECT_EQ(path[0], 1);
	EXPECT_EQ(path[1], 0x55); // the rest untouched

	object_interface none;
	intf_init(&none, &null_descriptor, nullptr);
	EXPECT_EQ(edd_describe(&none, type, path), EDD_ENOTSUP);
	EXPECT_EQ(ata_command(&none, &none, nullptr), ATA_EOPNOTSUPP);
}

} // namespace
