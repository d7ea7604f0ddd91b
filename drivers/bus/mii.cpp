// PHY management and the bit-bashed MDIO master.
#include "drivers/bus/mii.h"
#include "core/timer.h"
#include "support/utility.h"

namespace tarn {

// A PHY's reset bit clears by itself; 500 polls 1 ms apart.
constexpr unsigned int MII_RESET_POLLS = 500;
constexpr unsigned long MII_RESET_POLL_MDELAY = 1;

int mii_restart_autoneg(mii_device* mii) {
	int bmcr = mii_read(mii, MII_BMCR);
	if (bmcr < 0)
		return bmcr;
	return mii_write(mii, MII_BMCR, unsigned(bmcr) | BMCR_ANENABLE | BMCR_ANRESTART);
}

int mii_reset(mii_device* mii) {
	int rc = mii_write(mii, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < MII_RESET_POLLS; i++) {
		mdelay(MII_RESET_POLL_MDELAY);
		int bmcr = mii_read(mii, MII_BMCR);
		if (bmcr < 0)
			return bmcr;
		if (!(bmcr & BMCR_RESET))
			return mii_restart_autoneg(mii);
	}
	return MII_ETIMEDOUT;
}

int mii_find_phy(mii_device* mii) {
	for (unsigned int address = 0; address <= MII_MAX_PHY; address++) {
		mii->address = address;
		int id = mii_read(mii, MII_PHYSID1);
		// No PHY reads as all zeros or all ones (the line floats).
		if (id > 0 && id < 0xffff)
			return 0;
	}
	return MII_ENOENT;
}

// ---- bit-bashed MDIO --------------------------------------------------------------------

constexpr unsigned int MII_BIT_CMD_WRITE = 0x5; // start 01, opcode 01
constexpr unsigned int MII_BIT_CMD_READ = 0x6;  // start 01, opcode 10
constexpr unsigned long MII_BIT_UDELAY = 1;

static mii_bit_basher* mdio_to_bit(mii_interface* mdio) { return container_of(mdio, mii_bit_basher, mdio); }

// Drives the bits under `mask` from the top down, sampling the data line before each
// rising clock edge. Returns the sampled bits.
static uint32_t mii_bit_xfer(bit_basher* basher, uint32_t mask, uint32_t data) {
	uint32_t in = 0;
	for (; mask; mask >>= 1) {
		udelay(MII_BIT_UDELAY);
		write_bit(basher, MII_BIT_MDIO, data & mask);
		in = (in << 1) | uint32_t(read_bit(basher, MII_BIT_MDIO) & 1);
		write_bit(basher, MII_BIT_MDC, 1);
		udelay(MII_BIT_UDELAY);
		write_bit(basher, MII_BIT_MDC, 0);
	}
	return in;
}

// One management frame; the 16 bits sampled in the data phase.
static unsigned int mii_bit_rw(bit_basher* basher, unsigned int phy, unsigned int reg, unsigned int data,
			       unsigned int command) {
	write_bit(basher, MII_BIT_DRIVE, 1);
	mii_bit_xfer(basher, 0x80000000, 0xffffffff); // preamble
	mii_bit_xfer(basher, 0x8, command);
	mii_bit_xfer(basher, 0x10, phy);
	mii_bit_xfer(basher, 0x10, reg);
	// A read hands the line to the PHY for the turnaround and the data.
	write_bit(basher, MII_BIT_DRIVE, command & 1);
	mii_bit_xfer(basher, 0x2, 0x2);
	unsigned int value = mii_bit_xfer(basher, 0x8000, data);
	write_bit(basher, MII_BIT_DRIVE, 0);
	return value & 0xffff;
}

static int mii_bit_read(mii_interface* mdio, unsigned int phy, unsigned int reg) {
	return int(mii_bit_rw(&mdio_to_bit(mdio)->basher, phy, reg, 0, MII_BIT_CMD_READ));
}

// Nothing on the bus acknowledges a write.
static int mii_bit_write(mii_interface* mdio, unsigned int phy, unsigned int reg, unsigned int data) {
	mii_bit_rw(&mdio_to_bit(mdio)->basher, phy, reg, data, MII_BIT_CMD_WRITE);
	return 0;
}

static const mii_operations mii_bit_operations = {
	.read = mii_bit_read,
	.write = mii_bit_write,
};

void init_mii_bit_basher(mii_bit_basher* miibit) { mdio_init(&miibit->mdio, &mii_bit_operations); }

} // namespace tarn
