/*
 * Gathers what the Tigon3 units agree on: register and chip-memory offsets, ring layouts, error
 * codes and one record, tigon3_nic, that is handed to the functions declared at the end. The
 * record keeps cached copies of mode registers, such as mac_mode_word, which are changed first and
 * then written whole, so a bit set in the register alone is lost at the next change. The cfg_
 * fields feed a link setup call, which leaves its outcome in link_speed, link_duplex and
 * serdes_link.
 */
#pragma once
// Tigon3 gigabit controllers: the state the driver, chip, PHY, reset and serdes units
// share. Registers are reached through the PCI configuration window (the memory BAR
// carries only the mailboxes of one chip family and a probe-time test).
#include "core/errno.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"

namespace tarn {

struct net_device;
struct io_buffer;

// ---- configuration space ---------------------------------------------------------------------

constexpr uint32_t TG3_CFG_SUBSYS_VENDOR = 0x2c;
constexpr uint32_t TG3_CFG_SUBSYS_DEVICE = 0x2e;
constexpr uint32_t TG3_CFG_CACHE_LINE = 0x0c;
constexpr uint32_t TG3_CFG_DMA_CONTROL = 0x6c;
constexpr uint32_t TG3_CFG_HOST_CTRL = 0x68;
constexpr uint32_t TG3_HOST_CTRL_MASK_IRQ = 1u << 1;
constexpr uint32_t TG3_HOST_CTRL_TAGGED_STATUS = 0x200;
constexpr uint32_t TG3_CFG_PCI_STATE = 0x70;
constexpr uint32_t TG3_PCI_STATE_CONV_PCI = 1u << 2; // the bus runs conventional PCI, not PCI-X
constexpr uint32_t TG3_PCI_STATE_BIT3 = 1u << 3;
constexpr uint32_t TG3_PCI_STATE_RETRY_SAME = 1u << 13;
constexpr uint32_t TG3_CFG_CLOCK_CTRL = 0x74;
constexpr uint32_t TG3_CFG_REG_BASE = 0x78;
constexpr uint32_t TG3_CFG_MEM_BASE = 0x7c;
constexpr uint32_t TG3_CFG_REG_DATA = 0x80;
constexpr uint32_t TG3_CFG_MEM_DATA = 0x84;
constexpr uint32_t TG3_CFG_STD_PROD_MBOX = 0x9c;
constexpr uint32_t TG3_CFG_RET_CONS_MBOX = 0xa4;
constexpr uint32_t TG3_CFG_CHIP_ID_F4 = 0xf4;
constexpr uint32_t TG3_CFG_CHIP_ID_FC = 0xfc;
constexpr uint32_t TG3_CFG_CHIP_ID_BC = 0xbc;
constexpr uint32_t TG3_CFG_C4 = 0xc4;
constexpr uint8_t TG3_CAP_PM = 0x01;
constexpr uint8_t TG3_CAP_PCIX = 0x07;
constexpr uint8_t TG3_CAP_PCIE = 0x10;
constexpr uint32_t TG3_PM_CTRL = 4; // power-management control/status, from the capability
constexpr uint32_t TG3_PCIE_DEVCTL = 8;
constexpr uint32_t TG3_PCIE_DEVSTA = 0x0a;
constexpr uint32_t TG3_PCIE_LNKCTL = 0x10;
constexpr uint16_t TG3_PCIE_LNKCTL_CLKREQ = 1u << 8;
constexpr uint32_t TG3_PCIX_CMD = 2;

// ---- chip registers (through the window) -----------------------------------------------------

constexpr uint32_t TG3_MAC_MODE = 0x400;
constexpr uint32_t TG3_MAC_STATUS = 0x404;
constexpr uint32_t TG3_MAC_EVENT = 0x408;
constexpr uint32_t TG3_MAC_LED = 0x40c;
constexpr uint32_t TG3_MAC_ADDR = 0x410;
constexpr uint32_t TG3_MAC_TX_BACKOFF = 0x438;
constexpr uint32_t TG3_MAC_TX_AUTONEG = 0x444;
constexpr uint32_t TG3_MAC_RX_AUTONEG = 0x448;
constexpr uint32_t TG3_MAC_MI_COM = 0x44c;
constexpr uint32_t TG3_MAC_MI_MODE = 0x454;
constexpr uint32_t TG3_MAC_TX_MODE = 0x45c;
constexpr uint32_t TG3_MAC_TX_LENGTHS = 0x464;
constexpr uint32_t TG3_MAC_RX_MODE = 0x468;
constexpr uint32_t TG3_MAC_EXTADDR = 0x530;
constexpr uint32_t TG3_SERDES_CFG = 0x590;
constexpr uint32_t TG3_SG_DIG_CTRL = 0x5b0;
constexpr uint32_t TG3_SG_DIG_STATUS = 0x5b4;
constexpr uint32_t TG3_HOSTCC_MODE = 0x3c00;
constexpr uint32_t TG3_HOSTCC_STATS_TICKS = 0x3c28;
constexpr uint32_t TG3_HOSTCC_STATUS_HI = 0x3c38;
constexpr uint32_t TG3_HOSTCC_STATUS_LO = 0x3c3c;
constexpr uint32_t TG3_MEMARB_MODE = 0x4000;
constexpr uint32_t TG3_BUFMGR_MODE = 0x4400;
constexpr uint32_t TG3_RDMAC_MODE = 0x4800;
constexpr uint32_t TG3_WDMAC_MODE = 0x4c00;
constexpr uint32_t TG3_FTQ_RESET = 0x5c00;
// The offsets below are added to this, so the transmit producer would be at 0x5600 + 0x304 =
// 0x5904 in register space.
constexpr uint32_t TG3_MBOX_BASE = 0x5600; // mailboxes in register space
constexpr uint32_t TG3_GRC_MODE = 0x6800;
constexpr uint32_t TG3_GRC_MISC_CFG = 0x6804;
constexpr uint32_t TG3_GRC_LOCAL_CTRL = 0x6808;
constexpr uint32_t TG3_EEPROM_ADDR = 0x6838;
constexpr uint32_t TG3_EEPROM_DATA = 0x683c;
constexpr uint32_t TG3_CPMU_EEE = 0x7d28;

// Mailbox offsets (added to the mailbox base).
constexpr uint32_t TG3_MBOX_IRQ = 0x204;
constexpr uint32_t TG3_MBOX_STD_PROD = 0x26c;
constexpr uint32_t TG3_MBOX_RET_CONS = 0x284;
constexpr uint32_t TG3_MBOX_TX_PROD = 0x304;

// ---- chip memory -----------------------------------------------------------------------------

constexpr uint32_t TG3_SRAM_FW_MBOX = 0x0b50;
constexpr uint32_t TG3_SRAM_SIGNATURE = 0x0b54;
constexpr uint32_t TG3_SRAM_CFG = 0x0b58;
constexpr uint32_t TG3_SRAM_VERSION = 0x0b5c;
constexpr uint32_t TG3_SRAM_PHY_ID = 0x0b74;
constexpr uint32_t TG3_SRAM_FW_CMD = 0x0b78;
constexpr uint32_t TG3_SRAM_MAC_HI = 0x0c14;
constexpr uint32_t TG3_SRAM_MAC_LO = 0x0c18;
constexpr uint32_t TG3_SRAM_CFG2 = 0x0d38;
constexpr uint32_t TG3_SRAM_CFG4 = 0x0d60;
constexpr uint32_t TG3_MAGIC = 0x4b657654;      // the block is valid; also the driver's pre-reset word
// The bitwise complement of TG3_MAGIC, so the driver's own word left unchanged cannot be taken for
// the answer.
constexpr uint32_t TG3_MAGIC_DONE = 0xb49a89ab; // the boot firmware's answer after a reset
constexpr uint16_t TG3_MAC_SIGNATURE = 0x484b;

// ---- rings -----------------------------------------------------------------------------------

constexpr unsigned TG3_RING_SIZE = 512;
constexpr unsigned TG3_RX_POSTED = 8;
constexpr size_t TG3_RX_BUF_LEN = 1602;
constexpr uint32_t TG3_RX_POSTED_LEN = 0x600;
constexpr size_t TG3_CRC_LEN = 4;
constexpr size_t TG3_STATUS_LEN = 80;
constexpr uint32_t TG3_STD_TYPE = 0x00000004;
// Descriptor 5 would carry 0x00010005; the index of a 512-entry ring fits in nine bits and leaves
// bit 16 alone.
constexpr uint32_t TG3_OPAQUE_STD = 0x00010000; // plus the descriptor's index

// PHY registers the bring-up touches as well.
constexpr uint32_t TG3_PHY_EXT_STATUS = 0x14;
constexpr uint32_t TG3_PHY_TEST1 = 0x1e;

// Layout shared with the chip, so field order and size are fixed. Addresses are split with the
// high half first, and 512 descriptors take 16384 bytes.
struct tigon3_rx_desc {
	uint32_t addr_hi, addr_lo, len, type_flags, csum, err_vlan, reserved, opaque;
};
static_assert(sizeof(tigon3_rx_desc) == 32);
// Half the size of a receive descriptor, so 512 of them take 8192 bytes; the bus address again
// comes high half first.
struct tigon3_tx_desc {
	uint32_t addr_hi, addr_lo, len_flags, vlan;
};
static_assert(sizeof(tigon3_tx_desc) == 16);

// ---- flags -----------------------------------------------------------------------------------

enum tigon3_flag : uint32_t {
	// These belong to tigon3_nic::flags and are tested through tigon3_has. The PHY bits below
	// belong to phy_quirks and reuse the same values: TG3_L1_THRESH and TG3_PHY_TBI are both 0x10,
	// and mixing them up would compile.
	TG3_PCIE = 1u << 0,
	TG3_PCIX = 1u << 1,
	TG3_PCI_STATE_B3 = 1u << 2,
	TG3_LINK_CTL_CLOCK = 1u << 3,
	TG3_L1_THRESH = 1u << 4,
	TG3_MGMT_FW = 1u << 5,
	TG3_MGMT_FW_MAC = 1u << 6,
	TG3_CLOCK_UNIT = 1u << 7,
	TG3_WRITE_PROTECT = 1u << 8,
	TG3_NO_GPIO_KEEP = 1u << 9,
	TG3_FAST_PCI_BUS = 1u << 10,
	TG3_STATUS_TAGGING = 1u << 11,
	TG3_PAUSE_NEGOTIATED = 1u << 12,
	// Selects the chip's own negotiation in tigon3_tbi_link_setup; without it the driver runs the
	// arbitration itself.
	TG3_SERDES_HW_NEG = 1u << 13,
};

// PHY flag bits (phy_quirks).
constexpr uint32_t TG3_PHY_ASIC7_COPPER = 0x4;
constexpr uint32_t TG3_PHY_TBI = 0x10;
constexpr uint32_t TG3_PHY_MII_SERDES = 0x20;
constexpr uint32_t TG3_PHY_ASIC_C = 0x40;
constexpr uint32_t TG3_PHY_10_100 = 0x80;
constexpr uint32_t TG3_PHY_CFG2_B10 = 0x100;
constexpr uint32_t TG3_PHY_CFG2_B17 = 0x200;
constexpr uint32_t TG3_PHY_NO_WIRESPEED = 0x400;
constexpr uint32_t TG3_PHY_JITTER = 0x800;
constexpr uint32_t TG3_PHY_JITTER_ADJ = 0x1000;
constexpr uint32_t TG3_PHY_ADC = 0x2000;
constexpr uint32_t TG3_PHY_5704_A0 = 0x4000;
constexpr uint32_t TG3_PHY_BER = 0x8000;
constexpr uint32_t TG3_PHY_CFG2_B18 = 0x10000;
// Changed at run time by the serdes code: set while a ten-bit link rests on parallel detection,
// and cleared when negotiation starts again.
constexpr uint32_t TG3_PHY_PARALLEL = 0x20000;
constexpr uint32_t TG3_PHY_EEE = 0x40000;
// A mask of two bits: a test against zero asks for either kind of serdes, a test for equality
// would ask for both.
constexpr uint32_t TG3_PHY_SERDES = TG3_PHY_TBI | TG3_PHY_MII_SERDES;

// ---- errors ----------------------------------------------------------------------------------

constexpr unsigned TG3_OBJECT = error_object(driver_object::tigon3);
constexpr int TG3_ENOMEM = make_error(ENOMEM, TG3_OBJECT);
constexpr int TG3_ENOENT = make_error(ENOENT, TG3_OBJECT);
constexpr int TG3_ENODEV = make_error(ENODEV, TG3_OBJECT);
// The last argument tells apart failures that share an errno, so a value has to be unique within
// ENODEV here and within EINVAL below.
constexpr int TG3_ENODEV_PHY = make_error(ENODEV, TG3_OBJECT, 1); // PHY neither read nor listed
constexpr int TG3_ENODEV_DMA = make_error(ENODEV, TG3_OBJECT, 2); // DMA test failed
constexpr int TG3_EIO = make_error(EIO, TG3_OBJECT);
constexpr int TG3_EBUSY = make_error(EBUSY, TG3_OBJECT);
constexpr int TG3_ENOBUFS = make_error(ENOBUFS, TG3_OBJECT);
constexpr int TG3_EINVAL_RX = make_error(EINVAL, TG3_OBJECT);      // receive error bits
constexpr int TG3_EINVAL_MAC = make_error(EINVAL, TG3_OBJECT, 1);  // no valid station address
constexpr int TG3_EINVAL_LEN = make_error(EINVAL, TG3_OBJECT, 2);  // receive length the buffer cannot hold
constexpr int TG3_EINVAL_SLOT = make_error(EINVAL, TG3_OBJECT, 3); // completion for an empty slot

// ---- the device ------------------------------------------------------------------------------

struct tigon3_nic;
using tigon3_mailbox_write = void (*)(tigon3_nic* tp, uint32_t offset, uint32_t value);

struct tigon3_nic {
	tigon3_mailbox_write write_irq_mailbox, write_tx_mailbox, write_rx_mailbox;
	io_window regs;
	net_device* netdev;
	pci_device* pci;
	// The chip writes this memory as well, hence volatile. It may be null, which the link code
	// checks before it touches word 0.
	volatile uint32_t* status_block;
	uint32_t irq_mailbox, coalesce_kick, rx_return_mailbox;
	uint32_t rx_return_cons;
	volatile uint16_t* rx_return_prod;
	uint32_t std_prod, std_posted;
	tigon3_rx_desc* std_ring;
	io_buffer* std_buffers[TG3_RX_POSTED];
	tigon3_rx_desc* rx_return;
	uint32_t tx_prod, tx_cons, tx_mailbox;
	tigon3_tx_desc* tx_ring;
	io_buffer** tx_iobuf;
	uint64_t status_bus, rx_return_bus, tx_ring_bus, std_ring_bus;

	// The chip.
	uint32_t flags;
	uint8_t level; // generation ladder, 0-5
	uint32_t phy_quirks;
	// The low 12 bits are the stepping and the rest is the ASIC number: 0x5719001 splits into
	// 0x5719 and 0x001. It has to be filled in before tigon3_asic or tigon3_chip_rev is used.
	uint32_t chip_id;
	uint32_t chip_rev_id; // upper half of configuration 0x68 as read at probe
	uint32_t host_ctrl, mode_word, local_ctrl, dma_control, coalesce_base;
	uint32_t rx_mode_word, tx_mode_word, mac_mode_word, mdio_mode_word;
	uint32_t clock_control, led_word;
	uint8_t power_cap, bus_cap;
	uint16_t pci_command;
	uint8_t cache_line, latency;
	uint16_t subsys_vendor, subsys_device;
	uint32_t nic_sram_cfg;
	uint32_t phy_ident;
	uint8_t mdio_address;
	uint32_t otp_phy_cfg;
	uint32_t bufmgr[5];

	// The link.
	uint32_t adv_mask;
	uint16_t cfg_speed;
	uint8_t cfg_duplex, cfg_autoneg, cfg_flowctrl, pause_state;
	// The serdes code stores 0xffff here and 0xff in link_duplex for no link; otherwise this is
	// Mb/s, and link_duplex is 1 for full or 0 for half.
	uint16_t link_speed;
	uint8_t link_duplex;
	// serdes_link is the last state reported, 0 or 1, and filters repeats. serdes_countdown counts
	// link checks, not time: how long hardware negotiation may stay unfinished, or a parallel link
	// be kept.
	uint32_t serdes_link, serdes_countdown;
};

inline uint32_t tigon3_asic(const tigon3_nic* tp) { return tp->chip_id >> 12; }
// Keeps four bits more than tigon3_asic: 0x5719001 gives 0x57190.
inline uint32_t tigon3_chip_rev(const tigon3_nic* tp) { return tp->chip_id >> 8; }
// With several bits in flag the answer is yes if one of them is set.
inline bool tigon3_has(const tigon3_nic* tp, uint32_t flag) { return tp->flags & flag; }

// Flow-control bits of cfg_flowctrl and pause_state.
constexpr uint8_t TG3_FLOW_TX = 1u << 0;
constexpr uint8_t TG3_FLOW_RX = 1u << 1;

// chip.cpp
uint32_t tigon3_read_reg(tigon3_nic* tp, uint32_t offset);
void tigon3_write_reg(tigon3_nic* tp, uint32_t offset, uint32_t value);
void tigon3_write_reg_wait(tigon3_nic* tp, uint32_t offset, uint32_t value, unsigned usecs);
void tigon3_sram_read(tigon3_nic* tp, uint32_t address, uint32_t* value);
void tigon3_sram_write(tigon3_nic* tp, uint32_t address, uint32_t value);
void tigon3_write_mailbox(tigon3_nic* tp, uint32_t offset, uint32_t value);
int tigon3_eeprom_read(tigon3_nic* tp, uint32_t offset, uint32_t* value);
void tigon3_irq_unmask(tigon3_nic* tp);
void tigon3_irq_mask(tigon3_nic* tp);
void tigon3_write_mac_registers(tigon3_nic* tp, bool skip_slot_1);
void tigon3_power_up(tigon3_nic* tp);
void tigon3_clock_setup(tigon3_nic* tp);
int tigon3_identify_chip(tigon3_nic* tp);
void tigon3_choose_bufmgr_values(tigon3_nic* tp);
int tigon3_find_mac_address(tigon3_nic* tp);

// phy.cpp
int tigon3_mdio_read(tigon3_nic* tp, uint32_t reg, uint32_t* value);
int tigon3_mdio_write(tigon3_nic* tp, uint32_t reg, uint32_t value);
// The serdes code passes both words in 1000BASE-X layout, and 0 for both when a ten-bit link comes
// up without negotiation.
void tigon3_resolve_pause(tigon3_nic* tp, uint32_t local, uint32_t remote);
int tigon3_identify_phy(tigon3_nic* tp);
int tigon3_phy_reinit(tigon3_nic* tp);
int tigon3_link_setup(tigon3_nic* tp, bool force_reset);
void tigon3_link_event(tigon3_nic* tp);
void tigon3_choose_phy_address(tigon3_nic* tp);
uint32_t tigon3_otp_phy_word(tigon3_nic* tp);
void tigon3_mdio_autopoll(tigon3_nic* tp, bool on);
void tigon3_report_link(tigon3_nic* tp, bool up);

// reset.cpp
int tigon3_shutdown_chip(tigon3_nic* tp);
int tigon3_bring_up(tigon3_nic* tp, bool reset_phy);
int tigon3_configure_dma(tigon3_nic* tp);
void tigon3_pause_firmware(tigon3_nic* tp);

// serdes.cpp
int tigon3_tbi_link_setup(tigon3_nic* tp);
// A failed MDIO read makes the result nonzero. A call that starts negotiation returns before the
// outcome is known, so a later call is needed to see the link.
int tigon3_mii_serdes_link_setup(tigon3_nic* tp, bool force_reset);

} // namespace tarn
