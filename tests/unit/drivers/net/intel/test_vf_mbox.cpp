// The Intel VF mailboxes against the physical function's side of the mailbox.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_pf_mailbox.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "drivers/net/intel/vf_mbox.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// A VF register window holding nothing but its mailbox; every access is counted.
struct vf_window : register_model {
	static constexpr uint64_t BAR = 0xfe100000;
	intel_pf_mailbox pf;
	unsigned accesses = 0;
	// Attaching here and detaching in the destructor ties the window's presence to the object's
	// lifetime. The two offsets place the mailbox, so each driver layer can be tested at its own
	// addresses.
	vf_window(uint32_t ctrl, uint32_t mem) : register_model(MMIO, BAR, 0x4000), pf(ctrl, mem) { attach(); }
	~vf_window() override { detach(); }
	uint64_t read(uint64_t off, unsigned width) override {
		// The mailbox takes 32-bit accesses only, at offsets the PF model knows; anything else is
		// reported as a device fault.
		DEVICE_EXPECT(width == 4, "vf: %u-byte read", width);
		accesses++;
		uint32_t v = 0;
		DEVICE_EXPECT(pf.read(uint32_t(off), &v), "vf: read of %#x", unsigned(off));
		return v;
	}
	void write(uint64_t off, unsigned width, uint64_t value) override {
		DEVICE_EXPECT(width == 4, "vf: %u-byte write", width);
		accesses++;
		DEVICE_EXPECT(pf.write(uint32_t(off), uint32_t(value)), "vf: write of %#x", unsigned(off));
	}
	io_window window() const { return io_window::mmio(BAR, 0x4000); }
};

// ---- first layer -----------------------------------------------------------------------------

struct vf_mbx_test : ::testing::Test {
	vf_window vf{VF_MBX_CTRL, VF_MBX_MEM};
	vf_mbx_info mbx;
	void SetUp() override {
		(void)device_faults_fail_tests;
		vf_mbx_init_params(&mbx, vf.window());
		// No reset exchange comes first in these tests, so the state that one would leave behind
		// is set by hand.
		vf.pf.vf_ready = true;
	}
};

TEST_F(vf_mbx_test, init_leaves_posted_operations_off_and_they_touch_nothing) {
	// The zero time-out is what switches posted operations off: until a caller sets it, they fail
	// before their first register access.
	EXPECT_EQ(mbx.timeout, 0u);
	EXPECT_EQ(mbx.usec_delay, 500u);
	EXPECT_EQ(mbx.size, 16u);
	uint32_t msg[3] = {INTELVF_MSG_TYPE_RESET};
	EXPECT_EQ(mbx.ops.write_posted(&mbx, msg, 1), VF_MBX_ERR);
	EXPECT_EQ(mbx.ops.read_posted(&mbx, msg, 3), VF_MBX_ERR);
	EXPECT_EQ(vf.accesses, 0u);
}

TEST_F(vf_mbx_test, posted_request_and_reply) {
	// The time-out is a number of polls, not a time: 2000 polls at 500 us each wait about one
	// second.
	mbx.timeout = 2000;
	uint32_t msg[3] = {INTELVF_MSG_TYPE_RESET};
	ASSERT_EQ(mbx.ops.write_posted(&mbx, msg, 1), 0);
	ASSERT_EQ(vf.pf.requests.size(), 1u);
	EXPECT_EQ(vf.pf.requests[0][0], INTELVF_MSG_TYPE_RESET);
	// The acknowledgement and the reply came in one read: the reply is still found.
	ASSERT_EQ(mbx.ops.read_posted(&mbx, msg, 3), 0);
	EXPECT_EQ(msg[0], INTELVF_MSG_ACK | INTELVF_MSG_TYPE_RESET);
	uint8_t mac[6];
	vf_msg_get_mac(msg, mac);
	EXPECT_EQ(memcmp(mac, vf.pf.mac, 6), 0);
	// One exchange moves each counter by one: the message sent, the reply read, the PF's
	// acknowledgement and its notice of a waiting message.
	EXPECT_EQ(mbx.stats.msgs_tx, 1u);
	EXPECT_EQ(mbx.stats.msgs_rx, 1u);
	EXPECT_EQ(mbx.stats.acks, 1u);
	EXPECT_EQ(mbx.stats.reqs, 1u);
	EXPECT_FALSE(vf.pf.vfu); // the buffer went back with the acknowledge
}

TEST_F(vf_mbx_test, refused_buffer_claim_copies_nothing) {
	vf.pf.refuse_buffer = true;
	mbx.timeout = 2000;
	uint32_t msg[3] = {INTELVF_MSG_TYPE_SET_MAC, 0x11111111, 0x2222};
	EXPECT_EQ(mbx.ops.write(&mbx, msg, 3), VF_MBX_ERR);
	EXPECT_EQ(mbx.ops.write_posted(&mbx, msg, 3), VF_MBX_ERR);
	EXPECT_EQ(mbx.ops.read(&mbx, msg, 3), VF_MBX_ERR);
	EXPECT_TRUE(vf.pf.requests.empty());
	// Had the write copied without owning the buffer, 0x11111111 would stand here.
	EXPECT_EQ(vf.pf.mem[1], 0u);
	EXPECT_EQ(mbx.stats.msgs_tx, 0u);
	EXPECT_EQ(msg[1], 0x11111111u);
}

TEST_F(vf_mbx_test, silent_pf_times_out_once_and_disables_posted_operations) {
	vf.pf.silent = true;
	mbx.timeout = 2000;
	uint32_t msg[1] = {INTELVF_MSG_TYPE_SET_MTU};
	unsigned long long start = virtual_clock_usecs();
	unsigned reads = vf.pf.ctrl_reads;
	EXPECT_EQ(mbx.ops.write_posted(&mbx, msg, 1), VF_MBX_ERR);
	// One read for the buffer claim, two for the stale-state checks, then 2000 polls.
	EXPECT_EQ(vf.pf.ctrl_reads - reads, 3u + 2000u);
	// 2000 polls have at least 1999 delays between them, 999,500 us. The upper bound allows one
	// delay more and 10 ms of slack, 1,010,500 us.
	EXPECT_GE(virtual_clock_usecs() - start, 1999ull * 500);
	EXPECT_LT(virtual_clock_usecs() - start, 2001ull * 500 + 10000);
	// The time-out itself cleared this field, so later posted calls fail at once without register
	// accesses until a caller sets it again.
	EXPECT_EQ(mbx.timeout, 0u);
	unsigned accesses = vf.accesses;
	EXPECT_EQ(mbx.ops.write_posted(&mbx, msg, 1), VF_MBX_ERR);
	EXPECT_EQ(mbx.ops.read_posted(&mbx, msg, 1), VF_MBX_ERR);
	EXPECT_EQ(vf.accesses, accesses);
}

TEST_F(vf_mbx_test, acknowledge_cleared_by_a_claim_read_is_still_found) {
	vf.pf.pfack = true; // read-to-clear: the claim's read-back takes it
	vf.pf.pfsts = true;
	uint32_t msg[3];
	ASSERT_EQ(mbx.ops.read(&mbx, msg, 3), 0);
	EXPECT_FALSE(vf.pf.pfack);
	// The register no longer shows the bit, so this answer comes from the copy the driver kept
	// when the claim read it; the check uses that copy up.
	EXPECT_EQ(mbx.ops.check_for_ack(&mbx), 0);
	EXPECT_EQ(mbx.ops.check_for_ack(&mbx), VF_MBX_ERR); // consumed now
}

TEST_F(vf_mbx_test, reset_indication_and_stale_notifications) {
	EXPECT_EQ(mbx.ops.check_for_rst(&mbx), VF_MBX_ERR);
	vf.pf.vf_reset();
	EXPECT_EQ(mbx.ops.check_for_rst(&mbx), 0);
	EXPECT_EQ(mbx.ops.check_for_rst(&mbx), VF_MBX_ERR); // reset done clears on read
	vf.pf.pf_reset();
	EXPECT_EQ(mbx.ops.check_for_rst(&mbx), 0);
	EXPECT_EQ(mbx.ops.check_for_rst(&mbx), 0); // in progress holds until the PF is done
	// Of the five checks above, the three that returned 0 were counted and the two that found
	// nothing were not.
	EXPECT_EQ(mbx.stats.rsts, 3u);

	// A message the PF sent earlier is dropped by the next write, not taken as its answer.
	vf.pf.rsti = false;
	ASSERT_TRUE(vf.pf.send({0x1234}));
	// With the PF silent there is no real answer, so a successful read below could only have
	// returned the stale 0x1234.
	vf.pf.silent = true;
	mbx.timeout = 3;
	uint32_t msg[1] = {INTELVF_MSG_TYPE_SET_MTU};
	EXPECT_EQ(mbx.ops.write_posted(&mbx, msg, 1), VF_MBX_ERR);
	// The failed write cleared the time-out. Without setting it again the read would fail at once
	// and prove nothing about the stale message.
	mbx.timeout = 3;
	EXPECT_EQ(mbx.ops.read_posted(&mbx, msg, 1), VF_MBX_ERR);
}

// ---- second layer ----------------------------------------------------------------------------

struct intelvf_mbox_test : ::testing::Test {
	vf_window vf{0x2fc, 0x200};
	intel_nic nic{};
	void SetUp() override {
		(void)device_faults_fail_tests;
		nic.regs = vf.window();
		// These offsets must match the ones given to the window above, or the driver would reach
		// registers the model does not have.
		nic.mbox = {.ctrl = 0x2fc, .mem = 0x200};
	}
};

TEST_F(intelvf_mbox_test, reset_returns_the_assigned_address) {
	uint8_t mac[6] = {};
	ASSERT_EQ(intelvf_mbox_reset(&nic, mac), 0);
	EXPECT_EQ(memcmp(mac, vf.pf.mac, 6), 0);
	EXPECT_TRUE(vf.pf.vf_ready);
	ASSERT_EQ(intelvf_mbox_set_mac(&nic, mac), 0);
	EXPECT_EQ(memcmp(vf.pf.vf_mac, mac, 6), 0);
	// The value is a frame length, not a payload size: 1500 bytes of data, 14 of header and 4 of
	// checksum make 1518.
	ASSERT_EQ(intelvf_mbox_set_mtu(&nic, 1518), 0);
	EXPECT_EQ(vf.pf.max_frame, 1518u);
	// A null address pointer is allowed when the caller wants the reset but not the address.
	EXPECT_EQ(intelvf_mbox_reset(&nic, nullptr), 0);
	EXPECT_FALSE(vf.pf.vfu);
}

TEST_F(intelvf_mbox_test, reset_nack_gives_a_random_local_address) {
	vf.pf.nack_reset = true;
	uint8_t mac[6] = {};
	// A refused reset is still a success for the caller, who gets a usable address either way.
	ASSERT_EQ(intelvf_mbox_reset(&nic, mac), 0);
	EXPECT_EQ(mac[0] & 0x03, 0x02); // unicast, locally administered
	EXPECT_NE(memcmp(mac, vf.pf.mac, 6), 0);
}

TEST_F(intelvf_mbox_test, refusals_and_wrong_replies) {
	const uint8_t mac[6] = {0x02, 1, 2, 3, 4, 5};
	ASSERT_EQ(intelvf_mbox_reset(&nic, nullptr), 0);
	vf.pf.refused = {INTELVF_MSG_TYPE_SET_MAC};
	EXPECT_EQ(intelvf_mbox_set_mac(&nic, mac), INTELVF_EPERM);
	// Only the address message is refused; this success shows that a refusal does not spoil the
	// next exchange.
	EXPECT_EQ(intelvf_mbox_set_mtu(&nic, 1518), 0);
	vf.pf.wrong_type = true;
	// A reply of the wrong type is a protocol error, kept apart from the EPERM of a PF that
	// understood and refused.
	EXPECT_EQ(intelvf_mbox_set_mtu(&nic, 1518), INTELVF_EPROTO);
	EXPECT_EQ(intelvf_mbox_reset(&nic, nullptr), INTELVF_EPROTO);
}

TEST_F(intelvf_mbox_test, pf_reset_mid_exchange_clears_the_register_and_breaks_the_pipe) {
	vf.pf.reset_on_request = true;
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_RESET}};
	EXPECT_EQ(intelvf_mbox_msg(&nic, &msg), INTELVF_EPIPE);
	// The driver must give up its claim on the buffer on the failure path too.
	EXPECT_FALSE(vf.pf.vfu);
	// The poll keeps reporting the broken pipe while the PF's reset lasts, and returns 0 only
	// after reset_done().
	EXPECT_EQ(intelvf_mbox_poll(&nic), INTELVF_EPIPE);
	vf.pf.reset_done();
	EXPECT_EQ(intelvf_mbox_poll(&nic), 0);
}

TEST_F(intelvf_mbox_test, silent_pf_times_out_after_half_a_second) {
	vf.pf.silent = true;
	unsigned long long start = virtual_clock_usecs();
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_RESET}};
	EXPECT_EQ(intelvf_mbox_msg(&nic, &msg), INTELVF_ETIMEDOUT);
	EXPECT_GE(virtual_clock_usecs() - start, 500000ull);
	EXPECT_LT(virtual_clock_usecs() - start, 510000ull);
	// Now the PF would answer but never grants the buffer, and waiting for it ends in the same
	// error.
	vf.pf.refuse_buffer = true;
	vf.pf.silent = false;
	EXPECT_EQ(intelvf_mbox_msg(&nic, &msg), INTELVF_ETIMEDOUT);
	// The single request is from the first, silent attempt; the second never got as far as
	// sending.
	EXPECT_EQ(vf.pf.requests.size(), 1u);
}

TEST_F(intelvf_mbox_test, unsolicited_message_is_read_and_acknowledged) {
	ASSERT_TRUE(vf.pf.send({0x100, 7}));
	EXPECT_FALSE(vf.pf.send({0x100, 8})); // the PF waits for the VF's acknowledge
	// An unexpected message is no error: the poll reads and acknowledges it, which clears pfsts
	// and lets the PF send again.
	EXPECT_EQ(intelvf_mbox_poll(&nic), 0);
	EXPECT_FALSE(vf.pf.pfsts);
	// Acknowledged, the PF may send the next.
	ASSERT_TRUE(vf.pf.send({0x100, 8}));
	EXPECT_EQ(intelvf_mbox_poll(&nic), 0);
	// The next exchange is answered by its own reply, not by the old message.
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_RESET}};
	ASSERT_EQ(intelvf_mbox_msg(&nic, &msg), 0);
	// Had the old message been taken for the reply, this would be 0x100.
	EXPECT_EQ(msg.dword[0], INTELVF_MSG_ACK | INTELVF_MSG_TYPE_RESET);
}

} // namespace
