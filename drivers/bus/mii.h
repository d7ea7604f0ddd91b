#pragma once
// Ethernet PHYs over the MII management interface (MDIO): reset, autonegotiation,
// finding the PHY's address, and an MDIO master bit-bashed on a driver's lines for
// NICs whose management pins are plain register bits.
#include "core/errno.h"
#include "drivers/bus/bitbash.h"

namespace tarn {

// PHY registers and bits.
constexpr unsigned int MII_BMCR = 0x00; // control
constexpr uint16_t BMCR_RESET = 0x8000;
constexpr uint16_t BMCR_LOOPBACK = 0x4000;
constexpr uint16_t BMCR_SPEED100 = 0x2000;
constexpr uint16_t BMCR_ANENABLE = 0x1000;
constexpr uint16_t BMCR_PDOWN = 0x0800;
constexpr uint16_t BMCR_ISOLATE = 0x0400;
constexpr uint16_t BMCR_ANRESTART = 0x0200;
constexpr uint16_t BMCR_FULLDPLX = 0x0100;
constexpr uint16_t BMCR_SPEED1000 = 0x0040;
constexpr unsigned int MII_BMSR = 0x01; // status
constexpr uint16_t BMSR_LSTATUS = 0x0004;
constexpr uint16_t BMSR_ANEGCOMPLETE = 0x0020;
constexpr unsigned int MII_PHYSID1 = 0x02;
constexpr unsigned int MII_PHYSID2 = 0x03;
constexpr unsigned int MII_ADVERTISE = 0x04;
constexpr unsigned int MII_LPA = 0x05;
constexpr unsigned int MII_MAX_PHY = 31;

struct mii_interface;

struct mii_operations {
	// The 16-bit value or a negative error.
	int (*read)(mii_interface* mdio, unsigned int phy, unsigned int reg);
	int (*write)(mii_interface* mdio, unsigned int phy, unsigned int reg, unsigned int data);
};

// An MDIO bus.
struct mii_interface {
	const mii_operations* op;
};

// A PHY on it.
struct mii_device {
	mii_interface* mdio;
	unsigned int address;
};

inline void mdio_init(mii_interface* mdio, const mii_operations* op) { mdio->op = op; }
inline void mii_init(mii_device* mii, mii_interface* mdio, unsigned int address) {
	mii->mdio = mdio;
	mii->address = address;
}
inline int mii_read(mii_device* mii, unsigned int reg) { return mii->mdio->op->read(mii->mdio, mii->address, reg); }
inline int mii_write(mii_device* mii, unsigned int reg, unsigned int data) {
	return mii->mdio->op->write(mii->mdio, mii->address, reg, data);
}

int mii_restart_autoneg(mii_device* mii);
int mii_reset(mii_device* mii);
// Sets the address of the first PHY that answers with an identifier.
int mii_find_phy(mii_device* mii);

// The bit-bashed master. Lines: MDC (clock), MDIO (data), and the output enable of
// the data line.
constexpr unsigned int MII_BIT_MDC = 0;
constexpr unsigned int MII_BIT_MDIO = 1;
constexpr unsigned int MII_BIT_DRIVE = 2;

struct mii_bit_basher {
	mii_interface mdio;
	bit_basher basher;
};

void init_mii_bit_basher(mii_bit_basher* miibit);

constexpr unsigned MII_OBJECT = error_object(driver_object::mii);
constexpr int MII_ETIMEDOUT = make_error(ETIMEDOUT, MII_OBJECT);
constexpr int MII_ENOENT = make_error(ENOENT, MII_OBJECT);

} // namespace tarn
