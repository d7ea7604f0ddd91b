#pragma once
// Solarflare Falcon: what the controller core (falcon.cpp) and the board half
// (falcon_board.cpp: storage, I2C power control, MDIO, PHYs) share.
#include "core/errno.h"
#include "drivers/bus/i2c.h"
#include "drivers/bus/nvo.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/spi.h"
#include "drivers/io.h"
#include "net/if_ether.h"

namespace tarn {

struct io_buffer;
struct net_device;

// ---- registers both halves reach ----------------------------------------------------------

constexpr uint32_t FALCON_SPI_CMD = 0x0100;
constexpr uint32_t FALCON_SPI_ADR = 0x0110;
constexpr uint32_t FALCON_SPI_DATA = 0x0120;
constexpr uint32_t FALCON_NIC_STAT = 0x0200; // board status
constexpr uint32_t FALCON_GPIO_CTL = 0x0210;
constexpr uint32_t FALCON_EE_VPD_CFG = 0x0140; // storage configuration
constexpr uint32_t FALCON_MD_TXD = 0x0c00;
constexpr uint32_t FALCON_MD_RXD = 0x0c10;
constexpr uint32_t FALCON_MD_CS = 0x0c20;
constexpr uint32_t FALCON_MD_PHY_ADR = 0x0c30;
constexpr uint32_t FALCON_MD_ID = 0x0c40;
constexpr uint32_t FALCON_MD_STAT = 0x0c50;

// 10G MAC registers (dword0 of the register at 0x1200 + 16 n) the board half uses.
constexpr unsigned FALCON_XX_PWR_RST = 0x10; // XGXS reset and power control

// ---- link word ----------------------------------------------------------------------------

constexpr uint32_t FALCON_LINK_10HD = 0x20;
constexpr uint32_t FALCON_LINK_10FD = 0x40;
constexpr uint32_t FALCON_LINK_100HD = 0x80;
constexpr uint32_t FALCON_LINK_100FD = 0x100;
constexpr uint32_t FALCON_LINK_100T4 = 0x200;
constexpr uint32_t FALCON_LINK_PAUSE = 0x400;
constexpr uint32_t FALCON_LINK_1000HD = 0x10000;
constexpr uint32_t FALCON_LINK_1000FD = 0x20000;
constexpr uint32_t FALCON_LINK_10000FD = 0x40000;
constexpr uint32_t FALCON_LINK_FD = FALCON_LINK_10FD | FALCON_LINK_100FD | FALCON_LINK_1000FD | FALCON_LINK_10000FD;
constexpr uint32_t FALCON_LINK_1000 = FALCON_LINK_1000HD | FALCON_LINK_1000FD;
constexpr uint32_t FALCON_LINK_10000 = 0xc0000;
constexpr uint32_t FALCON_LINK_100 = FALCON_LINK_100HD | FALCON_LINK_100FD | FALCON_LINK_100T4;
static_assert(FALCON_LINK_FD == 0x60140 && FALCON_LINK_1000 == 0x30000 && FALCON_LINK_100 == 0x380);

// ---- rings --------------------------------------------------------------------------------

constexpr unsigned FALCON_RING_ENTRIES = 512;
constexpr size_t FALCON_RING_BYTES = 4096;
constexpr unsigned FALCON_RX_FILL = 15;  // receive buffers posted at most
constexpr unsigned FALCON_RX_SLOTS = 16; // rx_iob indexed by counter mod 16
constexpr unsigned FALCON_TX_FILL = FALCON_RING_ENTRIES - 1;

struct falcon_ring {
	uint32_t* ring; // 512 descriptors or events of two dwords
	unsigned id;    // its buffer-table index
};

// ---- the private area ---------------------------------------------------------------------

struct falcon_private;

struct falcon_board_operations {
	int (*init)(falcon_private* priv);
	void (*fini)(falcon_private* priv);
};

struct falcon_mac_operations {
	int (*init)(falcon_private* priv);
};

struct falcon_phy_operations {
	int (*init)(falcon_private* priv);
	uint32_t mmds; // MMD i is bit i
};

struct falcon_private {
	net_device* netdev;
	uint32_t revision;
	uint32_t is_asic;
	i2c_bit_basher i2c;
	spi_bus spi;
	spi_device flash;
	spi_device eeprom;
	nvs_device* nvs; // the configuration store: the flash, else the EEPROM
	nvo_block nvo;
	bool nvo_ready;      // the option store was set up (the EEPROM is present)
	bool nvo_registered; // and registered under the device's settings
	const falcon_board_operations* board_op;
	const falcon_mac_operations* mac_op;
	const falcon_phy_operations* phy_op;
	uint32_t phy_addr;
	uint32_t phy_type;
	uint32_t ten_g;
	uint32_t board_type;
	io_window regs;
	uint32_t buffer_index; // next free buffer-table entry
	struct {
		falcon_ring q;
		io_buffer* iob[FALCON_RX_SLOTS];
		uint32_t write, read;
	} rx;
	struct {
		falcon_ring q;
		io_buffer* iob[FALCON_RING_ENTRIES];
		uint32_t write, read;
	} tx;
	struct {
		falcon_ring q;
		uint32_t read; // index of the next event, mod 512
	} ev;
	uint8_t mac[ETH_ALEN];
	uint32_t link_word;
	uint32_t link;
	uint8_t int_block[16]; // written by the controller, never read
};

// ---- register access ------------------------------------------------------------------------

struct falcon_oword {
	uint32_t dw[4];
};

void falcon_read_oword(falcon_private* priv, uint32_t offset, falcon_oword* value);
void falcon_write_oword(falcon_private* priv, uint32_t offset, const falcon_oword& value);
// dword0 of the register; the rest of it is written as zeros.
uint32_t falcon_read_dword0(falcon_private* priv, uint32_t offset);
void falcon_write_dword0(falcon_private* priv, uint32_t offset, uint32_t value);
void falcon_xmac_write(falcon_private* priv, unsigned n, uint32_t value);
uint32_t falcon_xmac_read(falcon_private* priv, unsigned n);

// ---- the board half -------------------------------------------------------------------------

// Storage, option store, MAC address and board description, with the board and PHY
// operations they select; run by the probe once revision, is_asic and ten_g are known.
int falcon_probe_board(falcon_private* priv);
int falcon_mdio_read(falcon_private* priv, unsigned mmd, unsigned reg);
void falcon_mdio_write(falcon_private* priv, unsigned mmd, unsigned reg, uint16_t value);

// ---- errors -------------------------------------------------------------------------------

constexpr unsigned FALCON_OBJECT = error_object(driver_object::falcon);
constexpr int FALCON_ENOMEM = make_error(ENOMEM, FALCON_OBJECT);
constexpr int FALCON_ETIMEDOUT = make_error(ETIMEDOUT, FALCON_OBJECT);
constexpr int FALCON_ENOBUFS = make_error(ENOBUFS, FALCON_OBJECT);
constexpr int FALCON_EAGAIN = make_error(EAGAIN, FALCON_OBJECT);
constexpr int FALCON_EINVAL = make_error(EINVAL, FALCON_OBJECT);
constexpr int FALCON_EIO = make_error(EIO, FALCON_OBJECT);
constexpr int FALCON_ENODEV = make_error(ENODEV, FALCON_OBJECT);             // no register BAR
constexpr int FALCON_EINVAL_RX_LEN = make_error(EINVAL, FALCON_OBJECT, 1);   // a receive length no frame has
constexpr int FALCON_EINVAL_RX_EMPTY = make_error(EINVAL, FALCON_OBJECT, 2); // a receive event with no buffer posted
constexpr int FALCON_EINVAL_TX_INDEX = make_error(EINVAL, FALCON_OBJECT, 3); // a completion beyond what was sent
constexpr int FALCON_EINVAL_SPI_LEN = make_error(EINVAL, FALCON_OBJECT, 4);  // more than the data register holds
constexpr int FALCON_ECANCELED = make_error(ECANCELED, FALCON_OBJECT);       // unsent at close
static_assert(FALCON_ENOMEM == -0x31244089 && FALCON_ETIMEDOUT == -0x4c244092 && FALCON_ENOBUFS == -0x2a244089);
static_assert(FALCON_EAGAIN == -0x06244086 && FALCON_EINVAL == -0x1c244082 && FALCON_EIO == -0x1d244098);

} // namespace tarn
