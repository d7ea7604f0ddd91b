// The pseudo NIC driver against a model of the emulator's command ports.
#include <gtest/gtest.h>
#include <string.h>
#include <deque>
#include <string>
#include <vector>
#include "tests/platform/models/pnic.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/test_console.h"
#include "core/errno.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 11, 0);
constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x71);

nic_chip* make_pnic() { return new pnic_model(BDF); }
// Frames wait in the emulator, not in host memory: nothing is at stake after remove.
// The card is reset only when the driver leaves it.
const nic_chip_kind pnic_kind = {"pnic",  make_pnic, "pnic", 0,    false, RX_ERROR_STATUS, RX_ERROR_STATUS, 0,
				 nullptr, nullptr,   false,  true, true};
INSTANTIATE_TEST_SUITE_P(pnic, nic_conformance, ::testing::Values(&pnic_kind), nic_chip_kind_name);

struct pnic_fixture : pci_nic_test<pnic_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, pnic_model::MAC); }
	static std::string console() { return test_console::output(); }
};

TEST_F(pnic_fixture, old_card_is_warned_about_and_used) {
	model->version = 0x0100;
	ASSERT_EQ(probe(), 0);
	EXPECT_NE(console().find("Warning: API version mismatch! (NIC's is 1.0, ours is 1.1)"), std::string::npos);
	EXPECT_NE(console().find("** You may need to update your copy of Bochs **"), std::string::npos);
	make(BDF).version = 0x0102;
	test_console::clear_output();
	ASSERT_EQ(probe(), 0);
	EXPECT_NE(console().find("mismatch"), std::string::npos);
	EXPECT_EQ(console().find("update"), std::string::npos);
	make(BDF).fail_command = 1;
	EXPECT_EQ(probe(), make_error(EIO, OBJECT));
	EXPECT_NE(console().find("PNIC failed installation check, code 0xbad0"), std::string::npos);
}

TEST_F(pnic_fixture, poll_takes_the_quota_and_is_bounded) {
	open();
	for (uint8_t i = 0; i < 3; i++)
		model->receive(frame(60, i));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 3u);
	EXPECT_EQ(model->quota_asks, 4u);
	// The quota is a 16-bit count: 256 frames waiting are not an empty queue.
	for (unsigned i = 0; i < 256; i++)
		model->receive(frame(60, uint8_t(i)));
	std::vector<bytes> got;
	for (int polls = 0; polls < 16 && got.size() < 256; polls++) {
		causes.may_stand_after_next_poll(); // a poll is bounded: frames may be left for the next
		netdev_poll(netdev);
		for (bytes& f : received())
			got.push_back(f);
	}
	ASSERT_EQ(got.size(), 256u);
	EXPECT_EQ(got[255], frame(60, 255));
	// A card whose quota never drops still lets the poll return.
	model->endless_quota = true;
	netdev_poll(netdev);
	EXPECT_GT(received().size(), 0u);
	model->endless_quota = false;
	model->waiting.clear();
}

TEST_F(pnic_fixture, long_frame_is_cut_to_the_buffer) {
	open();
	model->receive(frame(1600, 0x77));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(1514, 0x77));
	EXPECT_NE(console().find("pnic_command 0x5: output buffer too small (have 1514, need 1600)"),
		  std::string::npos);
	EXPECT_TRUE(model->output.empty() || model->output.size() == 86u);
}

TEST_F(pnic_fixture, transmit_pads_and_reports_a_refused_frame) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(42, 1))), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 60u);
	model->fail_command = 4;
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 2))), 0);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_NE(console().find("PNIC command 0x4 (len 0x3c) failed with status 0xbad0"), std::string::npos);
}

} // namespace
