// PHY management through the bit-bashed MDIO master, against a PHY decoded from its
// pins.
#include <gtest/gtest.h>
#include <vector>
#include "tests/platform/models/line_basher.h"
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/virtual_clock.h"
#include "drivers/bus/mii.h"

using namespace tarn;
using namespace tarn::test;

namespace {

struct mii_rig {
	mii_bit_basher miibit{};
	mii_device mii{};
	line_basher lines;
	explicit mii_rig(line_model* part, unsigned int address = 0) : lines(&miibit.basher, part) {
		init_mii_bit_basher(&miibit);
		mii_init(&mii, &miibit.mdio, address);
	}
};

TEST(mii_bit, reads_and_writes_registers_frame_by_frame) {
	mdio_phy phy(1);
	mii_rig rig(&phy, 1);
	EXPECT_EQ(mii_read(&rig.mii, MII_PHYSID1), 0x0022);
	EXPECT_EQ(mii_read(&rig.mii, MII_PHYSID2), 0x1610);
	EXPECT_EQ(mii_write(&rig.mii, MII_ADVERTISE, 0x05e1), 0);
	EXPECT_EQ(mii_read(&rig.mii, MII_ADVERTISE), 0x05e1);
	using access = mdio_phy::access;
	EXPECT_EQ(phy.frames,
		  (std::vector<access>{
			  {false, 1, 2, 0x0022}, {false, 1, 3, 0x1610}, {true, 1, 4, 0x05e1}, {false, 1, 4, 0x05e1}}));
	EXPECT_EQ(phy.contention, 0u); // the master lets go of the line for the PHY's turn
}

TEST(mii, finds_the_phy_at_a_non_zero_address) {
	mdio_phy phy(5);
	mii_rig rig(&phy);
	ASSERT_EQ(mii_find_phy(&rig.mii), 0);
	EXPECT_EQ(rig.mii.address, 5u);
	EXPECT_EQ(phy.frames.size(), 6u); // addresses 0-4 read all ones

	absent_part none;
	mii_rig empty(&none);
	EXPECT_EQ(mii_find_phy(&empty.mii), MII_ENOENT);
	EXPECT_EQ(empty.mii.address, MII_MAX_PHY);
}

TEST(mii, reset_waits_for_the_reset_bit_then_restarts_autonegotiation) {
	mdio_phy phy(3);
	mii_rig rig(&phy, 3);
	phy.regs[0] = 0x0100; // autonegotiation off before the reset
	ASSERT_EQ(mii_reset(&rig.mii), 0);
	ASSERT_GE(phy.frames.size(), 4u);
	EXPECT_EQ(phy.frames.front(), (mdio_phy::access{true, 3, 0, 0x9000}));
	// Polled until the bit cleared after 3 ms, read once more and written back.
	size_t in_reset = 0;
	for (const auto& frame : phy.frames)
		in_reset += !frame.write && (frame.value & 0x8000);
	EXPECT_GE(in_reset, 2u);
	const auto& read = phy.frames[phy.frames.size() - 2];
	EXPECT_EQ(read, (mdio_phy::access{false, 3, 0, mdio_phy::BMCR_DEFAULT}));
	EXPECT_EQ(phy.frames.back(), (mdio_phy::access{true, 3, 0, mdio_phy::BMCR_DEFAULT | 0x1200}));
}

TEST(mii, a_phy_stuck_in_reset_times_out_after_half_a_second) {
	mdio_phy phy(0);
	mii_rig rig(&phy);
	phy.stuck_in_reset = true;
	unsigned long long start = virtual_clock_usecs();
	EXPECT_EQ(mii_reset(&rig.mii), MII_ETIMEDOUT);
	EXPECT_GE(virtual_clock_usecs() - start, 500000u);
	EXPECT_EQ(phy.frames.size(), 1u + 500u);
}

} // namespace
