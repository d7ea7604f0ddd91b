// The Falcon board: the controller's SPI host with the flash and EEPROM behind it, the
// board description and option store they hold, I2C on two GPIO lines for one board's
// power sequencing, the MDIO master, and the PHY set-ups.
#include "core/timer.h"
#include "drivers/net/sfc/falcon.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// ---- SPI host --------------------------------------------------------------------------------

constexpr uint32_t FALCON_SPI_CMD_START = 1u << 31;
constexpr uint32_t FALCON_SPI_CMD_FLASH = 1u << 24;
// The command word is packed around the opcode in its low bits: address byte count from bit 8,
// read flag at 15, length from 16, flash select at 24, start at 31. The largest length, 16, sets
// bit 20 and so stays clear of the flash bit.
constexpr unsigned FALCON_SPI_CMD_LEN_SHIFT = 16;
constexpr uint32_t FALCON_SPI_CMD_READ = 1u << 15;
constexpr unsigned FALCON_SPI_CMD_ADBCNT_SHIFT = 8;
constexpr size_t FALCON_SPI_MAX_LEN = 16; // the data register
constexpr unsigned FALCON_SPI_WAIT_TRIES = 1000;
constexpr unsigned FALCON_SPI_WAIT_US = 100;

constexpr uint32_t FALCON_STAT_EE_PRESENT = 1u << 8; // board status, B0 or ASIC
constexpr uint32_t FALCON_STAT_SF_PRESENT = 1u << 9;
constexpr uint32_t FALCON_GPIO_EE_PRESENT = 1u << 6; // GPIO control, A1 FPGA
constexpr uint32_t FALCON_GPIO_SF_PRESENT = 1u << 7;
constexpr uint32_t FALCON_EE_VPD_SMALL = 1u << 1;

// One kind of SPI part, copied by falcon_init_storage() into a device record. Sizes are in bytes,
// because the record's word_len_log2 is 0, but address_len is in bits: 24 becomes 3 address bytes
// in falcon_spi_rw().
struct falcon_storage {
	uint32_t size, address_len, block_size;
	bool munge_address;
};
constexpr falcon_storage FALCON_FLASH = {131072, 24, 16, false};
// 512 bytes need nine address bits and this part takes eight, which is why it is the one kind that
// sets munge_address.
constexpr falcon_storage FALCON_EEPROM_SMALL = {512, 8, 8, true};
constexpr falcon_storage FALCON_EEPROM_LARGE = {8192, 16, 16, false};

// Where the configuration store keeps what the probe needs.
constexpr unsigned FALCON_NVS_MAC = 0x310;
constexpr unsigned FALCON_NVS_BOARD = 0x3a0;
constexpr size_t FALCON_BOARD_LEN = 18;
constexpr uint16_t FALCON_BOARD_MAGIC = 0xfa1c;
constexpr uint16_t FALCON_BOARD_MIN_VERSION = 2;
constexpr unsigned FALCON_NVO_ADDRESS = 0x100;
// The options take 0x100 to 0x1ef, which fits even the 512-byte EEPROM. The MAC address and the
// board record lie past 0x200 and need one of the larger stores.
constexpr size_t FALCON_NVO_LEN = 0xf0;

constexpr int FALCON_EINVAL_MAC = make_error(EINVAL, FALCON_OBJECT, 5); // not a station address

static falcon_private* falcon_of_spi(spi_bus* bus) { return container_of(bus, falcon_private, spi); }

// Polls the start bit until it reads clear. The delay comes before the read, so even an idle host
// costs 100 us; a stuck one is given up after 1000 tries, at least 100 ms.
static int falcon_spi_wait(falcon_private* priv) {
	for (unsigned i = 0; i < FALCON_SPI_WAIT_TRIES; i++) {
		udelay(FALCON_SPI_WAIT_US);
		if (!(falcon_read_dword0(priv, FALCON_SPI_CMD) & FALCON_SPI_CMD_START))
			return 0;
	}
	return FALCON_ETIMEDOUT;
}

// The bus's transfer hook, for one command of at most 16 data bytes: wait for an idle host, load
// data and address, start, wait again, fetch the answer. A null data_out or data_in means no data
// in that direction. A 16-byte flash read with an address makes the command word 1<<31 | 1<<24 |
// 16<<16 | 1<<15 | 3<<8, that is 0x81108300, plus the opcode.
static int falcon_spi_rw(spi_bus* bus, spi_device* device, unsigned int command, int address, const void* data_out,
			 void* data_in, size_t len) {
	falcon_private* priv = falcon_of_spi(bus);
	// The flash bit can tell just two parts apart, so a device record that is neither is refused
	// before the hardware is touched.
	if (device != &priv->flash && device != &priv->eeprom)
		return FALCON_EINVAL;
	if (len > FALCON_SPI_MAX_LEN)
		return FALCON_EINVAL_SPI_LEN;
	int rc = falcon_spi_wait(priv);
	if (rc != 0)
		return rc;
	if (data_out) {
		// Zeroed first, so that a write of fewer than 16 bytes pads the register with zeros
		// instead of stack contents.
		falcon_oword data = {};
		memcpy(data.dw, data_out, len);
		falcon_write_oword(priv, FALCON_SPI_DATA, data);
	}
	uint32_t address_bytes = 0;
	if (address != SPI_NO_ADDRESS) {
		falcon_write_dword0(priv, FALCON_SPI_ADR, uint32_t(address));
		address_bytes = device->address_len / 8;
	}
	uint32_t cmd = FALCON_SPI_CMD_START | command | address_bytes << FALCON_SPI_CMD_ADBCNT_SHIFT |
		       (data_in ? FALCON_SPI_CMD_READ : 0) | uint32_t(len) << FALCON_SPI_CMD_LEN_SHIFT |
		       (device == &priv->flash ? FALCON_SPI_CMD_FLASH : 0);
	// This write sets the start bit, so the data and address registers must be loaded by now.
	falcon_write_dword0(priv, FALCON_SPI_CMD, cmd);
	rc = falcon_spi_wait(priv);
	if (rc != 0)
		return rc;
	if (data_in) {
		falcon_oword data;
		falcon_read_oword(priv, FALCON_SPI_DATA, &data);
		memcpy(data_in, data.dw, len);
	}
	return 0;
}

// Fills in the part's record and makes that part the configuration store. A later call replaces
// priv->nvs, so the order of the calls in falcon_probe_board() decides which part wins.
static void falcon_init_storage(falcon_private* priv, spi_device* device, const falcon_storage& kind) {
	*device = {
		.nvs = {.word_len_log2 = 0,
			.size = kind.size,
			.block_size = kind.block_size,
			.read = spi_nvs_read,
			.write = spi_nvs_write},
		.bus = &priv->spi,
		.slave = 0,
		.command_len = 8,
		.address_len = kind.address_len,
		.munge_address = kind.munge_address,
	};
	priv->nvs = &device->nvs;
}

// ---- I2C on the GPIO lines ---------------------------------------------------------------------

constexpr uint32_t FALCON_GPIO_SCL_PULL = 1u << 24;
constexpr uint32_t FALCON_GPIO_SDA_PULL = 1u << 27;
constexpr uint32_t FALCON_GPIO_SCL_IN = 1u << 8;
constexpr uint32_t FALCON_GPIO_SDA_IN = 1u << 11;

static falcon_private* falcon_of_basher(bit_basher* basher) { return container_of(basher, falcon_private, i2c.basher); }

// Changes one pull-down bit and keeps the rest of the register. All four dwords are read and
// written back, because falcon_write_dword0() would zero the upper three. An id that is neither
// line gives an empty mask, and the register goes back as it was read.
static void falcon_i2c_write_bit(bit_basher* basher, unsigned int bit_id, unsigned long data) {
	falcon_private* priv = falcon_of_basher(basher);
	falcon_oword gpio;
	falcon_read_oword(priv, FALCON_GPIO_CTL, &gpio);
	uint32_t pull = bit_id == I2C_BIT_SCL ? FALCON_GPIO_SCL_PULL : bit_id == I2C_BIT_SDA ? FALCON_GPIO_SDA_PULL : 0;
	// A line goes low while its pull-down is on.
	gpio.dw[0] = data ? gpio.dw[0] & ~pull : gpio.dw[0] | pull;
	falcon_write_oword(priv, FALCON_GPIO_CTL, gpio);
}

// Samples the input bits, not the pull-down bits, so the result is the level on the wire,
// including a line that another device holds low. An id that is neither line returns -1.
static int falcon_i2c_read_bit(bit_basher* basher, unsigned int bit_id) {
	falcon_private* priv = falcon_of_basher(basher);
	uint32_t gpio = falcon_read_dword0(priv, FALCON_GPIO_CTL);
	if (bit_id == I2C_BIT_SCL)
		return (gpio & FALCON_GPIO_SCL_IN) ? 1 : 0;
	if (bit_id == I2C_BIT_SDA)
		return (gpio & FALCON_GPIO_SDA_IN) ? 1 : 0;
	return -1;
}

static const bit_basher_operations falcon_basher_operations = {
	.open = nullptr,
	.close = nullptr,
	.write = falcon_i2c_write_bit,
	.read = falcon_i2c_read_bit,
};

// The board's power monitor and its I/O expander.
static i2c_device falcon_monitor = {.dev_addr = 0x4e, .dev_addr_len = 1, .word_addr_len = 1};
// These two records are static and not per controller: boards driven by this file share the same
// bus addresses, and the bus itself is chosen by the priv passed to falcon_i2c_put() and
// falcon_i2c_get().
static i2c_device falcon_expander = {.dev_addr = 0x74, .dev_addr_len = 1, .word_addr_len = 1};

static int falcon_i2c_put(falcon_private* priv, i2c_device* device, unsigned reg, uint8_t value) {
	return priv->i2c.i2c.write(&priv->i2c.i2c, device, reg, &value, 1);
}

static int falcon_i2c_get(falcon_private* priv, i2c_device* device, unsigned reg, uint8_t* value) {
	return priv->i2c.i2c.read(&priv->i2c.i2c, device, reg, value, 1);
}

// ---- boards ------------------------------------------------------------------------------------

constexpr unsigned MONITOR_STATUS = 2, MONITOR_LIMIT_READ = 5, MONITOR_LIMIT_WRITE = 0x0b;
constexpr uint8_t MONITOR_PROBE = 0x5a;
constexpr unsigned EXPANDER_IN = 1, EXPANDER_OUT = 2, EXPANDER_POLARITY = 6, EXPANDER_CONFIG = 7;
constexpr uint8_t EXPANDER_OUTPUTS = 0xef, EXPANDER_IDLE = 0xff;
constexpr uint8_t EXPANDER_POWER_ON = 0xa1, EXPANDER_POWER_HOLD = 0xa0;
constexpr uint8_t EXPANDER_POWER_GOOD = 1u << 0;
// A try takes a little over a second, so with the second spent before the first one, power-up
// gives up after about 21 seconds.
constexpr unsigned FALCON_POWER_TRIES = 20;

// Power sequence for board type 1: check that the monitor answers, set up the expander, then
// switch the outputs on until the expander reports power good. It blocks for two seconds or more
// when it succeeds. Once the outputs have been configured, a failure sets them back to idle before
// returning.
static int falcon_board_power_up(falcon_private* priv) {
	falcon_xmac_write(priv, FALCON_XX_PWR_RST, 0x3136);
	udelay(10);

	// The monitor answers with what was written to its limit register.
	uint8_t v;
	int rc = falcon_i2c_put(priv, &falcon_monitor, MONITOR_LIMIT_WRITE, MONITOR_PROBE);
	if (rc == 0)
		rc = falcon_i2c_get(priv, &falcon_monitor, MONITOR_LIMIT_READ, &v);
	if (rc != 0)
		return rc;
	if (v != MONITOR_PROBE)
		return FALCON_EIO;
	// The value is not looked at; a failed transfer is what stops the sequence here. v is reused
	// for the expander's input below.
	rc = falcon_i2c_get(priv, &falcon_monitor, MONITOR_STATUS, &v);
	if (rc != 0)
		return rc;

	rc = falcon_i2c_put(priv, &falcon_expander, EXPANDER_POLARITY, 0);
	if (rc != 0)
		return rc;
	rc = falcon_i2c_put(priv, &falcon_expander, EXPANDER_CONFIG, EXPANDER_OUTPUTS);
	if (rc != 0) {
		// A write that reported failure may still have reached the expander, so the idle
		// configuration is sent anyway. Its own result is dropped to keep the first error.
		falcon_i2c_put(priv, &falcon_expander, EXPANDER_CONFIG, EXPANDER_IDLE);
		return rc;
	}
	rc = falcon_i2c_put(priv, &falcon_expander, EXPANDER_OUT, EXPANDER_IDLE);
	if (rc != 0)
		goto err;

	mdelay(1000);
	// This is what remains if the tries run out. A failed transfer overwrites it before leaving
	// the loop.
	rc = FALCON_ETIMEDOUT;
	for (unsigned i = 0; i < FALCON_POWER_TRIES; i++) {
		int step = falcon_i2c_put(priv, &falcon_expander, EXPANDER_OUT, EXPANDER_POWER_ON);
		mdelay(10);
		if (step == 0)
			step = falcon_i2c_put(priv, &falcon_expander, EXPANDER_OUT, EXPANDER_POWER_HOLD);
		mdelay(1000);
		if (step == 0)
			step = falcon_i2c_get(priv, &falcon_expander, EXPANDER_IN, &v);
		// The transfers of a try are chained on step, so past this test v holds a value read in
		// this same try.
		if (step != 0) {
			rc = step;
			break;
		}
		// Returns directly, since falling through to err would set the outputs back to idle.
		if (v & EXPANDER_POWER_GOOD)
			return 0;
	}
err:
	falcon_i2c_put(priv, &falcon_expander, EXPANDER_OUT, EXPANDER_IDLE);
	falcon_i2c_put(priv, &falcon_expander, EXPANDER_CONFIG, EXPANDER_IDLE);
	return rc;
}

// Puts the expander's outputs, configuration and polarity to idle, in that order. Results are
// dropped: fini cannot report them, and a later step is still tried after an earlier one failed.
static void falcon_board_power_down(falcon_private* priv) {
	uint8_t v;
	falcon_i2c_put(priv, &falcon_expander, EXPANDER_OUT, EXPANDER_IDLE);
	falcon_i2c_put(priv, &falcon_expander, EXPANDER_CONFIG, EXPANDER_IDLE);
	falcon_i2c_put(priv, &falcon_expander, EXPANDER_POLARITY, EXPANDER_IDLE);
	falcon_i2c_get(priv, &falcon_monitor, MONITOR_STATUS, &v);
}

// Board types 2 and 3 get these empty hooks, so board_op can be called without testing for null.
static int falcon_board_nop_init(falcon_private*) { return 0; }
static void falcon_board_nop_fini(falcon_private*) {}

static const falcon_board_operations falcon_board_powered = {
	.init = falcon_board_power_up,
	.fini = falcon_board_power_down,
};
static const falcon_board_operations falcon_board_nop = {
	.init = falcon_board_nop_init,
	.fini = falcon_board_nop_fini,
};

// ---- MDIO ------------------------------------------------------------------------------------

constexpr uint32_t FALCON_MD_STAT_BUSY = 1u << 0;
constexpr uint32_t FALCON_MD_STAT_ERR = 3u << 1;
constexpr uint32_t FALCON_MD_C45_READ = 2, FALCON_MD_C22_READ = 0x14;
constexpr uint32_t FALCON_MD_C45_WRITE = 1, FALCON_MD_C22_WRITE = 0x11, FALCON_MD_ABORT = 0x10;
constexpr unsigned FALCON_MD_PHY_SHIFT = 11, FALCON_MD_DEV_SHIFT = 6;
constexpr unsigned FALCON_MD_WAIT_TRIES = 1000;

// Waits for the MDIO master to go idle, about 10 ms at most. The error bits are looked at only
// once busy has cleared, and either of the two gives FALCON_EIO.
static int falcon_mdio_wait(falcon_private* priv) {
	for (unsigned i = 0; i < FALCON_MD_WAIT_TRIES; i++) {
		uint32_t stat = priv->regs.read32(FALCON_MD_STAT);
		if (!(stat & FALCON_MD_STAT_BUSY))
			return (stat & FALCON_MD_STAT_ERR) ? FALCON_EIO : 0;
		udelay(10);
	}
	return FALCON_ETIMEDOUT;
}

// Clause 45 names the MMD in the target and the register apart; clause 22 puts the
// register where the MMD would be.
static void falcon_mdio_address(falcon_private* priv, unsigned mmd, unsigned reg, bool write) {
	// With PHY address 1, clause 45 and MMD 3 the target is 1<<11 | 3<<6 = 0x8c0. Under clause 22,
	// register 4 gives 1<<11 | 4<<6 = 0x900 and mmd is ignored.
	uint32_t target = priv->phy_addr << FALCON_MD_PHY_SHIFT;
	if (priv->ten_g || write)
		falcon_write_dword0(priv, FALCON_MD_PHY_ADR, reg);
	target |= (priv->ten_g ? mmd : reg) << FALCON_MD_DEV_SHIFT;
	falcon_write_dword0(priv, FALCON_MD_ID, target);
}

// Ends a started cycle. After an error or a timeout it is aborted and given 10 us, so that the
// next access does not start on top of it.
static int falcon_mdio_finish(falcon_private* priv) {
	int rc = falcon_mdio_wait(priv);
	if (rc != 0) {
		falcon_write_dword0(priv, FALCON_MD_CS, FALCON_MD_ABORT);
		udelay(10);
	}
	return rc;
}

// Returns the register as 0 to 0xffff, or -1 for a failure of any kind, so callers must test the
// sign before they use the bits.
int falcon_mdio_read(falcon_private* priv, unsigned mmd, unsigned reg) {
	if (falcon_mdio_wait(priv) != 0)
		return -1;
	falcon_mdio_address(priv, mmd, reg, false);
	falcon_write_dword0(priv, FALCON_MD_CS, priv->ten_g ? FALCON_MD_C45_READ : FALCON_MD_C22_READ);
	if (falcon_mdio_finish(priv) != 0)
		return -1;
	return int(falcon_read_dword0(priv, FALCON_MD_RXD) & 0xffff);
}

// Failures are not reported. A caller that has to know must read something back, as
// falcon_mmd_reset() does.
void falcon_mdio_write(falcon_private* priv, unsigned mmd, unsigned reg, uint16_t value) {
	if (falcon_mdio_wait(priv) != 0)
		return;
	falcon_mdio_address(priv, mmd, reg, true);
	falcon_write_dword0(priv, FALCON_MD_TXD, value);
	falcon_write_dword0(priv, FALCON_MD_CS, priv->ten_g ? FALCON_MD_C45_WRITE : FALCON_MD_C22_WRITE);
	falcon_mdio_finish(priv);
}

// ---- PHYs --------------------------------------------------------------------------------------

constexpr unsigned MMD_PMAPMD = 1, MMD_PCS = 3, MMD_PHYXS = 4, MMD_DTEXS = 5;
constexpr unsigned MMD_CTRL1 = 0, MMD_DEVS_IN_PKG = 5, MMD_STATUS2 = 8;
constexpr uint16_t MMD_CTRL1_RESET = 0x8000;
constexpr unsigned MMD_STATUS2_PRESENT_SHIFT = 14;
constexpr unsigned MMD_STATUS2_PRESENT = 2;
constexpr unsigned FALCON_MMD_RESET_TRIES = 100;

// Checks that the PHY has the MMDs its falcon_phys row asks for, first in the device mask read
// through PHYXS, then by asking each one. A mask of 0x1a stands for MMDs 1, 3 and 4.
static int falcon_mmd_check(falcon_private* priv) {
	uint32_t mmds = priv->phy_op->mmds;
	int devs = falcon_mdio_read(priv, MMD_PHYXS, MMD_DEVS_IN_PKG);
	if (devs < 0 || (uint32_t(devs) & mmds) != mmds)
		return FALCON_EIO;
	for (unsigned mmd = 0; mmd < 32; mmd++) {
		if (!(mmds & (1u << mmd)))
			continue;
		int stat2 = falcon_mdio_read(priv, mmd, MMD_STATUS2);
		// The top two bits must be binary 10: 0x8000 >> 14 is 2, while 0xffff gives 3 and 0 gives
		// 0, and both of those fail.
		if (stat2 < 0 || unsigned(stat2 >> MMD_STATUS2_PRESENT_SHIFT) != MMD_STATUS2_PRESENT)
			return FALCON_EIO;
	}
	return 0;
}

static int falcon_mmd_reset(falcon_private* priv, unsigned mmd) {
	falcon_mdio_write(priv, mmd, MMD_CTRL1, MMD_CTRL1_RESET);
	for (unsigned i = 0; i < FALCON_MMD_RESET_TRIES; i++) {
		mdelay(10);
		// A failed read is -1, which has the reset bit set, so it counts as still resetting and
		// the loop goes on until its tries, about a second, are used up.
		if (!(falcon_mdio_read(priv, mmd, MMD_CTRL1) & MMD_CTRL1_RESET))
			return 0;
	}
	return FALCON_ETIMEDOUT;
}

// value = (value & ~clear) | set; a register that cannot be read is left alone.
static int falcon_mdio_modify(falcon_private* priv, unsigned mmd, unsigned reg, uint16_t clear, uint16_t set) {
	int v = falcon_mdio_read(priv, mmd, reg);
	if (v < 0)
		return FALCON_EIO;
	falcon_mdio_write(priv, mmd, reg, uint16_t((v & ~clear) | set));
	return 0;
}

// Up to `tries` reads of a register, `us` apart, until (value & mask) == want.
static int falcon_mdio_poll(falcon_private* priv, unsigned mmd, unsigned reg, uint16_t mask, uint16_t want,
			    unsigned tries, unsigned us) {
	for (unsigned i = 0; i < tries; i++) {
		int v = falcon_mdio_read(priv, mmd, reg);
		if (v >= 0 && (v & mask) == want)
			return 0;
		udelay(us);
	}
	return FALCON_ETIMEDOUT;
}

// Resets the PMA/PMD before checking the MMDs, then loads the TXPLL and RX_EQ registers on both
// sides. link_word is set first and so stays set when a later step fails.
static int falcon_phy_init_pma(falcon_private* priv) {
	constexpr unsigned TXPLL_A = 0xc041, TXPLL_B = 0xc042, RX_EQ_A = 0xc043, RX_EQ_B = 0xc044;
	constexpr unsigned PCS_TEST = 0xc004;
	constexpr uint16_t PCS_TEST_SELECT = 0x4000;
	priv->link_word = FALCON_LINK_10000FD;
	int rc = falcon_mmd_reset(priv, MMD_PMAPMD);
	if (rc == 0)
		rc = falcon_mmd_check(priv);
	if (rc != 0)
		return rc;
	falcon_mdio_write(priv, MMD_PHYXS, RX_EQ_A, 0);
	falcon_mdio_write(priv, MMD_PHYXS, RX_EQ_B, 0);
	falcon_mdio_write(priv, MMD_PHYXS, TXPLL_A, 0xc8c8);
	falcon_mdio_write(priv, MMD_PHYXS, TXPLL_B, 0xc8c8);
	falcon_mdio_write(priv, MMD_PMAPMD, RX_EQ_A, 0x1010);
	falcon_mdio_write(priv, MMD_PMAPMD, RX_EQ_B, 0x1010);
	falcon_mdio_write(priv, MMD_PMAPMD, TXPLL_A, 0x6060);
	falcon_mdio_write(priv, MMD_PMAPMD, TXPLL_B, 0x6060);
	rc = falcon_mdio_modify(priv, MMD_PCS, PCS_TEST, 0, PCS_TEST_SELECT);
	if (rc != 0)
		return rc;
	// The bit just set has to read back as zero within 50 tries for the set-up to count as
	// finished.
	return falcon_mdio_poll(priv, MMD_PCS, PCS_TEST, PCS_TEST_SELECT, 0, 50, 1);
}

// Configures nothing: it reads what the PHY has negotiated and turns that into link and link_word.
// With no link, or an unresolved one, link becomes 0, link_word keeps its old value and the caller
// gets FALCON_EIO.
static int falcon_phy_init_gigabit(falcon_private* priv) {
	constexpr unsigned BMSR = 1, ADVERTISE = 4, LPA = 5, CTRL1000 = 9, STAT1000 = 10, PHY_STATUS = 0x11;
	constexpr uint16_t BMSR_LSTATUS = 1u << 2, PHY_STATUS_RESOLVED = 1u << 10;
	constexpr uint32_t ABILITY_FIELD = 0x1e0 | FALCON_LINK_1000;
	constexpr uint32_t ORDER[] = {FALCON_LINK_1000FD, FALCON_LINK_1000HD, FALCON_LINK_100FD,
				      FALCON_LINK_100T4,  FALCON_LINK_100HD,  FALCON_LINK_10FD};
	falcon_mdio_read(priv, 0, BMSR); // the link bit latches low
	int bmsr = falcon_mdio_read(priv, 0, BMSR);
	int status = falcon_mdio_read(priv, 0, PHY_STATUS);
	if (bmsr < 0 || status < 0 || !(bmsr & BMSR_LSTATUS) || !(status & PHY_STATUS_RESOLVED)) {
		priv->link = 0;
		return FALCON_EIO;
	}
	priv->link = 1;
	int regs[4] = {falcon_mdio_read(priv, 0, ADVERTISE), falcon_mdio_read(priv, 0, CTRL1000),
		       falcon_mdio_read(priv, 0, LPA), falcon_mdio_read(priv, 0, STAT1000)};
	// A failed read counts as no abilities; left at -1 it would claim every one of them.
	for (int& r : regs)
		r = r < 0 ? 0 : r;
	// The shifts bring both sides' gigabit bits to the link word's places: our full-duplex bit
	// 0x200 << 8 and the partner's 0x800 << 6 both become 0x20000, FALCON_LINK_1000FD.
	uint32_t ours = uint32_t(regs[0]) | ((uint32_t(regs[1]) << 8) & FALCON_LINK_1000);
	uint32_t theirs = uint32_t(regs[2]) | ((uint32_t(regs[3]) << 6) & FALCON_LINK_1000);
	uint32_t common = ours & theirs;
	// 10 Mb/s half duplex is the result when nothing in ORDER is common to both sides.
	uint32_t best = FALCON_LINK_10HD;
	for (uint32_t ability : ORDER) {
		if (common & ability) {
			best = ability;
			break;
		}
	}
	// The chosen mode replaces the ability bits, and other common bits such as pause are kept. If
	// both sides come to 0x205e1, best is 0x20000 and the result is 0x401 | 0x20000 = 0x20401.
	priv->link_word = (common & ~ABILITY_FIELD) | best;
	return 0;
}

// Unlike the PMA set-up this one starts no reset. It waits up to about a second for the reset bits
// to clear, checks the MMDs, then starts the PCS boot and waits for its done bit.
static int falcon_phy_init_pcs(falcon_private* priv) {
	constexpr unsigned PCS_BOOT = 0xd807, PCS_BOOT_STATUS = 0xd000;
	constexpr uint16_t PCS_BOOT_START = 8, PCS_BOOT_DONE = 1u << 3;
	priv->link_word = FALCON_LINK_10000FD;
	unsigned pass = 0;
	for (; pass < 100; pass++) {
		bool settled = true;
		for (unsigned mmd = 0; mmd < 32 && settled; mmd++) {
			if (!(priv->phy_op->mmds & (1u << mmd)))
				continue;
			int v = falcon_mdio_read(priv, mmd, MMD_CTRL1);
			// One MMD that cannot be read or is still resetting ends the pass, and the next pass
			// starts again from MMD 0.
			settled = v >= 0 && !(v & MMD_CTRL1_RESET);
		}
		if (settled)
			break;
		mdelay(10);
	}
	if (pass == 100)
		return FALCON_ETIMEDOUT;
	int rc = falcon_mmd_check(priv);
	if (rc != 0)
		return rc;
	falcon_mdio_write(priv, MMD_PCS, PCS_BOOT, PCS_BOOT_START);
	mdelay(200);
	// The polling spans only about 100 us, so the 200 ms before it is the real allowance for the
	// boot.
	return falcon_mdio_poll(priv, MMD_PCS, PCS_BOOT_STATUS, PCS_BOOT_DONE, PCS_BOOT_DONE, 10, 10);
}

static int falcon_phy_init_phyxs(falcon_private* priv) {
	priv->link_word = FALCON_LINK_10000FD;
	return falcon_mmd_reset(priv, MMD_PHYXS);
}

static int falcon_phy_init_plain(falcon_private* priv) {
	priv->link_word = FALCON_LINK_10000FD;
	return 0;
}

static int falcon_phy_init_dtexs(falcon_private* priv) {
	constexpr unsigned CTRL = 0xd000, LANES[] = {0xd025, 0xd02d, 0xd035}, CLOCK = 0xd002;
	priv->link_word = FALCON_LINK_10000FD;
	int rc = falcon_mmd_reset(priv, MMD_DTEXS);
	if (rc != 0)
		return rc;
	falcon_mdio_modify(priv, MMD_DTEXS, CTRL, 0, 0x800);
	// Bits 9:8 of each lane register become binary 10, so 0x037f turns into 0x027f.
	for (unsigned reg : LANES)
		falcon_mdio_modify(priv, MMD_DTEXS, reg, 0x300, 0x200);
	falcon_mdio_modify(priv, MMD_DTEXS, CLOCK, 0xc, 4);
	return 0;
}

constexpr uint32_t FALCON_MMDS_10G = (1u << MMD_PMAPMD) | (1u << MMD_PCS) | (1u << MMD_PHYXS);
static_assert(FALCON_MMDS_10G == 0x1a);
// Indexed by phy_type - 1 from the stored board record, so the order of the rows is part of that
// format: append new ones at the end. falcon_probe_board() takes its upper limit from the array
// size.
static const falcon_phy_operations falcon_phys[] = {
	{.init = falcon_phy_init_pma, .mmds = FALCON_MMDS_10G},
	{.init = falcon_phy_init_gigabit, .mmds = 0},
	{.init = falcon_phy_init_pcs, .mmds = FALCON_MMDS_10G},
	{.init = falcon_phy_init_phyxs, .mmds = FALCON_MMDS_10G},
	{.init = falcon_phy_init_plain, .mmds = 0},
	{.init = falcon_phy_init_dtexs, .mmds = 1u << MMD_DTEXS},
};

// ---- discovery at probe ------------------------------------------------------------------------

static uint16_t falcon_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Finds the storage, reads the board record from it and selects the board and PHY operations,
// without calling them. priv->nvs must be null on entry, as that is how missing storage is
// detected.
int falcon_probe_board(falcon_private* priv) {
	priv->spi.rw = falcon_spi_rw;
	init_i2c_bit_basher(&priv->i2c, &falcon_basher_operations); // a stuck bus shows at power-up

	bool ee, sf;
	if (priv->revision >= 2 || priv->is_asic) {
		uint32_t stat = falcon_read_dword0(priv, FALCON_NIC_STAT);
		ee = stat & FALCON_STAT_EE_PRESENT, sf = stat & FALCON_STAT_SF_PRESENT;
	} else {
		uint32_t gpio = falcon_read_dword0(priv, FALCON_GPIO_CTL);
		ee = gpio & FALCON_GPIO_EE_PRESENT, sf = gpio & FALCON_GPIO_SF_PRESENT;
	}
	if (ee) {
		// The small kind is considered only when a flash is present too. Without one the EEPROM is
		// the configuration store, and the board record at 0x3a0 lies beyond 512 bytes.
		bool small = sf && (falcon_read_dword0(priv, FALCON_EE_VPD_CFG) & FALCON_EE_VPD_SMALL);
		falcon_init_storage(priv, &priv->eeprom, small ? FALCON_EEPROM_SMALL : FALCON_EEPROM_LARGE);
	}
	// Must follow the EEPROM's set-up: the later call sets priv->nvs, so the flash wins when both
	// are present.
	if (sf)
		falcon_init_storage(priv, &priv->flash, FALCON_FLASH);
	if (!priv->nvs)
		return FALCON_EIO;
	// Options live in the EEPROM even when the flash holds the configuration; with a flash alone
	// there is no option store.
	if (ee) {
		nvo_init(&priv->nvo, &priv->eeprom.nvs, FALCON_NVO_ADDRESS, FALCON_NVO_LEN, nullptr,
			 &priv->netdev->refcnt);
		priv->nvo_ready = true;
	}

	uint8_t board[FALCON_BOARD_LEN];
	int rc = nvs_read(priv->nvs, FALCON_NVS_MAC, priv->mac, ETH_ALEN);
	if (rc == 0)
		rc = nvs_read(priv->nvs, FALCON_NVS_BOARD, board, sizeof(board));
	if (rc != 0)
		return rc;
	// Both fields are little-endian, so the record starts with the bytes 1c fa, followed by the
	// version.
	if (falcon_le16(board) != FALCON_BOARD_MAGIC || falcon_le16(board + 2) < FALCON_BOARD_MIN_VERSION)
		return FALCON_EINVAL;
	priv->phy_addr = board[8];
	priv->phy_type = board[9];
	priv->board_type = board[15];
	if (priv->board_type == 1)
		priv->board_op = &falcon_board_powered;
	else if (priv->board_type == 2 || priv->board_type == 3)
		priv->board_op = &falcon_board_nop;
	else
		return FALCON_EINVAL;
	// The type comes from storage and becomes an array index below, so 0 and anything past the
	// table must be refused first.
	if (priv->phy_type < 1 || priv->phy_type > TARN_ARRAY_SIZE(falcon_phys))
		return FALCON_EINVAL;
	priv->phy_op = &falcon_phys[priv->phy_type - 1];
	if (!is_valid_ether_addr(priv->mac))
		return FALCON_EINVAL_MAC;
	return 0;
}

} // namespace tarn
