#include <gtest/gtest.h>
#include <vector>
#include "core/malloc.h"
#include "core/process.h"
#include "net/proto/san/scsi.h"
#include "tests/unit/net/proto/san/scsi_test.h"

namespace tarn {
namespace {

using scsi_test::requester;

TEST(ScsiLun, ParsesGroupsAndRefusesTheRest) {
	struct {
		const char* text;
		int rc;
		uint8_t lun[8];
	} cases[] = {
		{nullptr, 0, {}},
		{"0", 0, {}},
		{"4-1", 0, {0, 4, 0, 1, 0, 0, 0, 0}},
		{"1-2-3-ffff", 0, {0, 1, 0, 2, 0, 3, 0xff, 0xff}},
		{"12345", 0, {0x23, 0x45}}, // only the low 16 bits stay
		{"", 0, {}},
		{"1-2-3-4-5", SCSI_EINVAL, {}},
		{"1-2-3-4-", SCSI_EINVAL, {}},
		{"g", SCSI_EINVAL, {}},
		{"1 ", SCSI_EINVAL, {}},
	};
	for (auto& c : cases) {
		uint8_t lun[8];
		memset(lun, 0xaa, sizeof(lun));
		EXPECT_EQ(scsi_parse_lun(c.text, lun), c.rc) << (c.text ? c.text : "(none)");
		if (c.rc == 0) {
			EXPECT_EQ(memcmp(lun, c.lun, 8), 0) << c.text;
		}
	}
}

TEST(ScsiSense, FixedAndDescriptorFormats) {
	scsi_sense sense;
	uint8_t fixed[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
	scsi_parse_sense(fixed, sizeof(fixed), &sense);
	EXPECT_EQ(sense.code, 0x70);
	EXPECT_EQ(sense.key, 0x02);
	EXPECT_EQ(sense.additional, 0x0401);
	// Fixed format cut short of its codes is read as descriptor format.
	scsi_parse_sense(fixed, 13, &sense);
	EXPECT_EQ(sense.key, 0x00);
	uint8_t desc[8] = {0x72, 0x06, 0x29, 0x00};
	scsi_parse_sense(desc, sizeof(desc), &sense);
	EXPECT_EQ(sense.code, 0x72);
	EXPECT_EQ(sense.key, 0x06);
	EXPECT_EQ(sense.additional, 0x2900);
	scsi_parse_sense(desc, 3, &sense);
	EXPECT_EQ(sense.code | sense.key | sense.additional, 0);
}

// A transport that records commands and answers them when the test says.
struct fake_transport {
	refcount refcnt{};
	object_interface control{};
	object_interface resp{};
	size_t window = 1;
	int refuse = 0;
	std::vector<scsi_cmd> cmds;

	static int command(fake_transport* t, object_interface* data, scsi_cmd* cmd) {
		if (t->refuse)
			return t->refuse;
		t->cmds.push_back(*cmd);
		interface_plug_plug(&t->resp, data);
		return 7;
	}
	static size_t win(fake_transport* t) { return t->window; }
	static void close(fake_transport* t, int rc) { interface_restart(&t->control, rc); }
	fake_transport();
	~fake_transport() { interfaces_shutdown(0, &resp, &control, nullptr); }

	void respond(uint8_t status, const std::vector<uint8_t>& sense = {}) {
		scsi_rsp rsp{};
		rsp.status = status;
		scsi_parse_sense(sense.data(), sense.size(), &rsp.sense);
		size_t issued = cmds.size();
		scsi_response(&resp, &rsp);
		// A command issued from inside the response owns `resp` now.
		if (cmds.size() == issued)
			interface_restart(&resp, 0);
	}
	void fill_in(const std::vector<uint8_t>& data) {
		ASSERT_FALSE(cmds.empty());
		ASSERT_GE(cmds.back().data_in_len, data.size());
		memcpy(cmds.back().data_in, data.data(), data.size());
	}
};
inline constexpr interface_operation fake_transport_ops[] = {
	INTF_OP(scsi_command, fake_transport, fake_transport::command),
	INTF_OP(xfer_window, fake_transport, fake_transport::win),
	INTF_OP(interface_close, fake_transport, fake_transport::close),
};
inline constexpr interface_descriptor fake_transport_desc = INTF_DESC(fake_transport, control, fake_transport_ops);
inline constexpr interface_descriptor fake_transport_resp_desc = INTF_DESC_PURE(fake_transport, resp);
fake_transport::fake_transport() {
	ref_init(&refcnt, ref_no_free);
	intf_init(&control, &fake_transport_desc, &refcnt);
	intf_init(&resp, &fake_transport_resp_desc, &refcnt);
}

void steps(unsigned n = 4) {
	for (unsigned i = 0; i < n; i++)
		scheduler_step();
}

const std::vector<uint8_t> not_ready_sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};

struct ScsiDevice : testing::Test {
	fake_transport transport;
	requester req;
	const uint8_t lun[8] = {0, 1};
	size_t heap_used = heap_statistics.used_bytes;

	void SetUp() override { ASSERT_EQ(scsi_open(&req.block, &transport.control, lun), 0); }
	void TearDown() override {
		interface_shutdown(&req.block, 0);
		steps();
		EXPECT_EQ(heap_check(), 0);
		EXPECT_EQ(heap_statistics.used_bytes, heap_used); // device and commands freed
	}
	void make_ready() {
		steps();
		ASSERT_EQ(transport.cmds.size(), 1u);
		transport.respond(SCSI_STATUS_GOOD);
		ASSERT_EQ(req.window_changes, 1u);
	}
};

TEST_F(ScsiDevice, WaitsForTheTransportThenTestsTheUnit) {
	transport.window = 0;
	steps();
	EXPECT_TRUE(transport.cmds.empty());
	EXPECT_EQ(xfer_window(&req.block), 0u);
	transport.window = 1;
	xfer_window_changed(&transport.control);
	ASSERT_EQ(transport.cmds.size(), 1u);
	EXPECT_EQ(transport.cmds[0].cdb[0], 0x00);
	EXPECT_EQ(memcmp(transport.cmds[0].lun, lun, 8), 0);
	EXPECT_EQ(xfer_window(&req.block), 0u); // not until the unit answers
	transport.respond(SCSI_STATUS_GOOD);
	EXPECT_EQ(req.window_changes, 1u);
	EXPECT_EQ(xfer_window(&req.block), 1u);
}

TEST_F(ScsiDevice, UnitReadyAfterFiveFailedTests) {
	steps();
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(transport.cmds.size(), size_t(i + 1));
		transport.respond(SCSI_STATUS_CHECK_CONDITION, not_ready_sense);
		steps();
	}
	ASSERT_EQ(transport.cmds.size(), 6u);
	transport.respond(SCSI_STATUS_GOOD);
	EXPECT_EQ(req.window_changes, 1u);
	EXPECT_EQ(req.block_rc, 1);
}

TEST_F(ScsiDevice, ElevenFailedTestsCloseTheDeviceWithTheLastError) {
	steps();
	for (int i = 0; i < 11; i++) {
		ASSERT_EQ(transport.cmds.size(), size_t(i + 1));
		transport.respond(SCSI_STATUS_CHECK_CONDITION, not_ready_sense);
		steps();
	}
	EXPECT_EQ(transport.cmds.size(), 11u);
	EXPECT_EQ(req.block_rc, scsi_eio(2));
	EXPECT_EQ(req.window_changes, 0u);
}

TEST_F(ScsiDevice, ReadAndWriteChooseTheCdbByRange) {
	make_ready();
	struct {
		bool write;
		uint64_t lba;
		uint32_t count;
		uint8_t opcode;
	} cases[] = {
		{false, 0xfffffff0, 8, 0x28},    {false, 0xfffffffa, 8, 0x88}, {true, 0x1234, 2, 0x2a},
		{true, 0x100000000ULL, 1, 0x8a}, {false, 0, 0x10000, 0x88}, // the short form's count would be cut
	};
	uint8_t buf[16];
	for (auto& c : cases) {
		size_t before = transport.cmds.size();
		int rc = c.write ? req.write(c.lba, c.count, buf, sizeof(buf))
				 : req.read(c.lba, c.count, buf, sizeof(buf));
		ASSERT_EQ(rc, 0);
		ASSERT_EQ(transport.cmds.size(), before + 1);
		const scsi_cmd& cmd = transport.cmds.back();
		EXPECT_EQ(cmd.cdb[0], c.opcode) << c.lba;
		if (c.opcode == 0x28 || c.opcode == 0x2a) {
			EXPECT_EQ(uint32_t(cmd.cdb[2] << 24 | cmd.cdb[3] << 16 | cmd.cdb[4] << 8 | cmd.cdb[5]), c.lba);
			EXPECT_EQ(uint32_t(cmd.cdb[7] << 8 | cmd.cdb[8]), c.count);
		} else {
			uint64_t lba = 0;
			for (int i = 2; i < 10; i++)
				lba = lba << 8 | cmd.cdb[i];
			EXPECT_EQ(lba, c.lba);
			EXPECT_EQ(uint32_t(cmd.cdb[10] << 24 | cmd.cdb[11] << 16 | cmd.cdb[12] << 8 | cmd.cdb[13]),
				  c.count);
		}
		EXPECT_EQ(c.write ? cmd.data_out : cmd.data_in, buf);
		EXPECT_EQ(c.write ? cmd.data_out_len : cmd.data_in_len, sizeof(buf));
		EXPECT_EQ(c.write ? cmd.data_in : cmd.data_out, nullptr);
		transport.respond(SCSI_STATUS_GOOD);
		EXPECT_EQ(req.data_rc, 0);
	}
}

TEST_F(ScsiDevice, FailedStatusCarriesTheSenseKey) {
	make_ready();
	uint8_t buf[512];
	ASSERT_EQ(req.read(0, 1, buf, sizeof(buf)), 0);
	transport.respond(SCSI_STATUS_CHECK_CONDITION, not_ready_sense);
	EXPECT_EQ(req.data_rc, scsi_eio(2));
	EXPECT_EQ(req.block_rc, 1); // the device itself stays open
}

TEST_F(ScsiDevice, RefusedCommandEndsAtOnce) {
	make_ready();
	transport.refuse = make_error(EOPNOTSUPP, error_object(ERRCLASS_NET, 13));
	uint8_t buf[512];
	EXPECT_EQ(req.read(0, 1, buf, sizeof(buf)), transport.refuse);
	EXPECT_EQ(req.data_rc, 1); // never plugged, so never closed
}

TEST_F(ScsiDevice, ReadCapacityShortAndLongForms) {
	make_ready();
	ASSERT_EQ(req.read_capacity(), 0);
	EXPECT_EQ(transport.cmds.back().cdb[0], 0x25);
	EXPECT_EQ(transport.cmds.back().data_in_len, 8u);
	transport.fill_in({0, 0, 0x0f, 0xff, 0, 0, 2, 0});
	transport.respond(SCSI_STATUS_GOOD);
	EXPECT_EQ(req.data_rc, 0);
	ASSERT_TRUE(req.got_capacity);
	EXPECT_EQ(req.capacity.blocks, 0x1000u);
	EXPECT_EQ(req.capacity.blksize, 512u);
	EXPECT_EQ(req.capacity.max_count, 0xffffffffu);

	// A unit past 32 bits of blocks says so with 0xffffffff; the long form decides.
	ASSERT_EQ(req.read_capacity(), 0);
	transport.fill_in({0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0});
	transport.respond(SCSI_STATUS_GOOD);
	EXPECT_FALSE(req.got_capacity);
	const scsi_cmd& again = transport.cmds.back();
	EXPECT_EQ(again.cdb[0], 0x9e);
	EXPECT_EQ(again.cdb[1], 0x10);
	EXPECT_EQ(again.cdb[13], 32);
	EXPECT_EQ(again.data_in_len, 32u);
	transport.fill_in({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0});
	transport.respond(SCSI_STATUS_GOOD);
	EXPECT_EQ(req.data_rc, 0);
	ASSERT_TRUE(req.got_capacity);
	EXPECT_EQ(req.capacity.blocks, 0x100000001ULL);
	EXPECT_EQ(req.capacity.blksize, 4096u);
}

TEST_F(ScsiDevice, TransportCloseEndsOutstandingCommands) {
	make_ready();
	uint8_t buf[512];
	ASSERT_EQ(req.read(0, 1, buf, sizeof(buf)), 0);
	int rc = make_error(ECONNRESET, error_object(ERRCLASS_NET, 13));
	interface_shutdown(&transport.control, rc);
	EXPECT_EQ(req.block_rc, rc);
	EXPECT_EQ(req.data_rc, rc);
}

} // namespace
} // namespace tarn
