// Tigon3 reset and hardware initialisation: the boot-firmware handshake, stopping the
// internal blocks, the core reset with its PCI restore, the bring-up of one ring each
// way, and the DMA configuration with its probe-time test.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/net/tg3/tigon3.h"
#include "libc/string.h"
#include "net/netdevice.h"

namespace tarn {

// Stops, resets and restarts the chip, and picks its DMA control word. Shutdown and bring-up share
// one path: pause the management firmware, leave TG3_MAGIC in the firmware mailbox, then run the
// core reset, which polls that mailbox for TG3_MAGIC_DONE. The reset clears registers, so the nic
// structure keeps copies of several mode words, and these are changed before the register is
// written. Bring-up then programs rings and mailboxes before starting the blocks that use them.
// tigon3_configure_dma has to run before bring-up, because bring-up writes the dma_control it
// leaves behind.
constexpr uint32_t TG3_BLOCK_ENABLE = 1u << 1; // the run bit of every internal block
constexpr uint32_t TG3_FW_CTRL = 0x6810;
constexpr uint32_t TG3_FW_CTRL_EVENT = 1u << 14;
constexpr uint32_t TG3_FW_CMD_PAUSE = 2;
constexpr uint32_t TG3_VCPU_STATUS = 0x5100;
constexpr uint32_t TG3_VCPU_INIT_DONE = 1u << 26;
constexpr uint32_t TG3_MISC_CORE_RESET = 1;
// Chip memory addresses of the first ring control block of each kind; further blocks follow every
// 16 bytes.
constexpr uint32_t TG3_SEND_RING_BLOCK = 0x100, TG3_SEND_RING_CHIP = 0x4000;
constexpr uint32_t TG3_RETURN_RING_BLOCK = 0x200;
// The entry count sits in the upper half of the word: 0x0200 is 512. TG3_RING_DISABLED goes into
// the same word of a block.
constexpr uint32_t TG3_RING_512 = 0x02000000;
constexpr uint32_t TG3_RING_DISABLED = 2;
constexpr uint32_t TG3_STD_RING_HI = 0x2450, TG3_STD_RING_LO = 0x2454, TG3_STD_RING_LEN = 0x2458,
		   TG3_STD_RING_NIC = 0x245c;
constexpr uint32_t TG3_DMA_BOUNDARY_MASK = 0x3800, TG3_DMA_BOUNDARY_FIX = 0x800;
constexpr size_t TG3_DMA_TEST_LEN = 8192;
// The eight descriptor words end at 0x201f, below the data buffer at 0x2100.
constexpr uint32_t TG3_DMA_TEST_DESC = 0x2000, TG3_DMA_TEST_CHIP_BUF = 0x2100;

// Clearing comes before setting, so a whole field can be replaced: set 0x82 with clear 0xff leaves
// exactly 0x82 in the low byte. The write is not waited for.
static void tigon3_set_reg_bits(tigon3_nic* tp, uint32_t reg, uint32_t set, uint32_t clear = 0) {
	tigon3_write_reg(tp, reg, (tigon3_read_reg(tp, reg) & ~clear) | set);
}

// The null check lets the chip be stopped while no status block exists.
static void tigon3_clear_status_block(tigon3_nic* tp) {
	if (tp->status_block)
		memset(const_cast<uint32_t*>(tp->status_block), 0, TG3_STATUS_LEN);
}

// ---- stopping --------------------------------------------------------------------------------

static void tigon3_wait_fw_event(tigon3_nic* tp) {
	// Waits at least 2.5 ms (250 polls of 10 us) before giving up. A timeout is not reported, so
	// firmware that never clears the bit delays the caller but does not stop it.
	for (unsigned i = 0; i < 250; i++) {
		if (!(tigon3_read_reg(tp, TG3_FW_CTRL) & TG3_FW_CTRL_EVENT))
			return;
		udelay(10);
	}
}

// Management firmware is told to pause before the chip goes away under it.
void tigon3_pause_firmware(tigon3_nic* tp) {
	if (!tigon3_has(tp, TG3_MGMT_FW) || tigon3_has(tp, TG3_MGMT_FW_MAC))
		return;
	// An earlier event has to be consumed first, or this command could overwrite one the firmware
	// has not read yet.
	tigon3_wait_fw_event(tp);
	tigon3_sram_write(tp, TG3_SRAM_FW_CMD, TG3_FW_CMD_PAUSE);
	// The command word is already in chip memory when the event bit announces it; the second wait
	// gives the firmware time to take it before the caller resets the chip.
	tigon3_write_reg_wait(tp, TG3_FW_CTRL, tigon3_read_reg(tp, TG3_FW_CTRL) | TG3_FW_CTRL_EVENT, 0);
	tigon3_wait_fw_event(tp);
}

// Clears a block's run bit and polls for at least 100 ms until it reads back clear. Blocks skipped
// by the level test count as stopped. Three of them, 0x3400, 0x3800 and 0x6400, are also started
// only at level 0 in tigon3_bring_up, so the two lists must stay in step.
static int tigon3_disable_block(tigon3_nic* tp, uint32_t reg) {
	// Later chips have no such blocks, or must not have them touched.
	if (tp->level >= 1 &&
	    (reg == 0x3400 || reg == 0x3800 || reg == TG3_MEMARB_MODE || reg == TG3_BUFMGR_MODE || reg == 0x6400))
		return 0;
	tigon3_write_reg_wait(tp, reg, tigon3_read_reg(tp, reg) & ~TG3_BLOCK_ENABLE, 0);
	for (unsigned i = 0; i < 1000; i++) {
		if (!(tigon3_read_reg(tp, reg) & TG3_BLOCK_ENABLE))
			return 0;
		udelay(100);
	}
	return TG3_ENODEV;
}

// Stops everything in order and carries on after a failure, so one stuck block does not leave the
// others running. The error codes are ORed together, which may not give a valid code, so the
// return reduces any non-zero mix to TG3_ENODEV.
static int tigon3_stop_all_blocks(tigon3_nic* tp) {
	int rc = 0;
	tigon3_irq_mask(tp);
	// The saved word changes along with the register, so a later write of rx_mode_word does not
	// switch the receiver back on.
	tp->rx_mode_word &= ~TG3_BLOCK_ENABLE;
	tigon3_write_reg(tp, TG3_MAC_RX_MODE, tp->rx_mode_word);
	udelay(10);

	// Receive side first, then send side, each block in turn.
	static const uint32_t first[] = {0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000, 0x1400,
					 0x1800, 0x0c00, 0x4800, 0x1000, 0x6400, 0x1c00};
	for (uint32_t reg : first)
		rc |= tigon3_disable_block(tp, reg);

	// Bit 21 goes off after the first group of blocks and before the transmit MAC. Bring-up sets
	// it again as part of 0xe04800.
	tp->mac_mode_word &= ~(1u << 21);
	tigon3_write_reg(tp, TG3_MAC_MODE, tp->mac_mode_word);
	udelay(40);
	tp->tx_mode_word &= ~TG3_BLOCK_ENABLE;
	tigon3_write_reg(tp, TG3_MAC_TX_MODE, tp->tx_mode_word);
	bool stopped = false;
	for (unsigned i = 0; i < 1000 && !stopped; i++) {
		stopped = !(tigon3_read_reg(tp, TG3_MAC_TX_MODE) & TG3_BLOCK_ENABLE);
		if (!stopped)
			udelay(100);
	}
	if (!stopped)
		rc = TG3_ENODEV;

	static const uint32_t second[] = {TG3_HOSTCC_MODE, TG3_WDMAC_MODE, 0x3800};
	for (uint32_t reg : second)
		rc |= tigon3_disable_block(tp, reg);
	// All ones puts the queues into reset and zero releases them. Both writes come before the
	// buffer manager and memory arbiter are stopped.
	tigon3_write_reg(tp, TG3_FTQ_RESET, 0xffffffff);
	tigon3_write_reg(tp, TG3_FTQ_RESET, 0);
	rc |= tigon3_disable_block(tp, TG3_BUFMGR_MODE);
	rc |= tigon3_disable_block(tp, TG3_MEMARB_MODE);

	tigon3_clear_status_block(tp);
	return rc ? TG3_ENODEV : 0;
}

// ---- core reset ------------------------------------------------------------------------------

static int tigon3_core_reset(tigon3_nic* tp) {
	pci_device* pci = tp->pci;
	uint32_t asic = tigon3_asic(tp);
	bool pcie = tigon3_has(tp, TG3_PCIE);

	// Save what the reset clears.
	pci_read_config_word(pci, PCI_COMMAND, &tp->pci_command);
	if (asic == 0x6 && tp->level >= 3)
		tigon3_write_reg(tp, 0x6894, 0);
	if (tp->status_block) {
		tp->status_block[0] = 0;
		tp->status_block[1] = 0;
	}
	// Orders the zeroed status words before the register writes that lead to the reset.
	mb();
	if (asic == 0x57780)
		tigon3_set_reg_bits(tp, 0x7d54, 0x80, 0x8);

	// The reset word.
	uint32_t reset = TG3_MISC_CORE_RESET;
	if (pcie) {
		if (asic != 0x5785 && tp->level < 4 && tigon3_read_reg(tp, 0x7e2c) == 0x60)
			tigon3_write_reg(tp, 0x7e2c, 0x20);
		// The bit is written once by itself and then again within the reset word, so the reset
		// write does not drop it. A PCI Express chip at level 1 without TG3_CLOCK_UNIT ends up
		// with 1 | 0x20000000 | 0x04000000 = 0x24000001.
		if (tp->chip_id != 0x4000) {
			tigon3_write_reg(tp, TG3_GRC_MISC_CFG, 0x20000000);
			reset |= 0x20000000;
		}
	}
	if (asic == 0xc) {
		tigon3_set_reg_bits(tp, TG3_VCPU_STATUS, 1u << 27);
		tigon3_set_reg_bits(tp, 0x6890, 0, 1u << 22);
	}
	if (tp->level >= 1 && !tigon3_has(tp, TG3_CLOCK_UNIT))
		reset |= 0x04000000;

	// Reset; the configuration read flushes it on the bus.
	tigon3_write_reg(tp, TG3_GRC_MISC_CFG, reset);
	// From here until the memory arbiter is enabled only configuration space is used, because the
	// reset has cleared the command register that was saved above.
	udelay(120);
	uint32_t flush;
	pci_read_config_dword(pci, PCI_COMMAND, &flush);
	udelay(120);

	// PCI Express device control back to what this driver wants.
	if (pcie && tp->bus_cap) {
		// This chip needs a further half second (5000 times 100 us) before its configuration space
		// is changed.
		if (tp->chip_id == 0x4000) {
			for (unsigned i = 0; i < 5000; i++)
				udelay(100);
			uint32_t c4;
			pci_read_config_dword(pci, TG3_CFG_C4, &c4);
			pci_write_config_dword(pci, TG3_CFG_C4, c4 | (1u << 15));
		}
		uint16_t devctl;
		pci_read_config_word(pci, tp->bus_cap + TG3_PCIE_DEVCTL, &devctl);
		// In the PCI Express device control register, bit 4 enables relaxed ordering and bit 11
		// enables no-snoop; both go off. Clearing 0xe0 as well sets the maximum payload to 128
		// bytes.
		devctl &= uint16_t(~((1u << 4) | (1u << 11)));
		if (!tigon3_has(tp, TG3_CLOCK_UNIT))
			devctl &= uint16_t(~0xe0u);
		pci_write_config_word(pci, tp->bus_cap + TG3_PCIE_DEVCTL, devctl);
		// The four error bits of the device status register are cleared by writing ones, which
		// drops errors latched during the reset.
		pci_write_config_word(pci, tp->bus_cap + TG3_PCIE_DEVSTA, 0x000f);
	}

	// PCI state the reset lost.
	pci_write_config_dword(pci, TG3_CFG_HOST_CTRL, tp->host_ctrl);
	pci_write_config_dword(pci, TG3_CFG_PCI_STATE,
			       (tp->chip_id == 0x2000 && tigon3_has(tp, TG3_PCIX)) ? 0x2060 : 0x60);
	// Puts back the command word read at the top of this function, and with it the memory decoding
	// that the register writes below depend on.
	pci_write_config_word(pci, PCI_COMMAND, tp->pci_command);
	if (asic != 0x5785) {
		pci_write_config_byte(pci, TG3_CFG_CACHE_LINE, tp->cache_line);
		pci_write_config_byte(pci, PCI_LATENCY_TIMER, tp->latency);
	}
	if (tigon3_has(tp, TG3_PCIX) && tp->bus_cap) {
		uint16_t cmd;
		pci_read_config_word(pci, tp->bus_cap + TG3_PCIX_CMD, &cmd);
		// Bit 1 of the PCI-X command register enables relaxed ordering; it is turned off here.
		pci_write_config_word(pci, tp->bus_cap + TG3_PCIX_CMD, uint16_t(cmd & ~2u));
	}

	// Memory arbiter, mode word, clocks.
	tigon3_write_reg(tp, TG3_MEMARB_MODE, 2);
	if (tp->chip_id == 0x4003) {
		tigon3_pause_firmware(tp);
		tigon3_write_reg(tp, 0x5000, 0x400);
	}
	tigon3_write_reg(tp, TG3_GRC_MODE, tp->mode_word);
	if (tp->chip_id == 0x3000)
		tigon3_set_reg_bits(tp, TG3_CFG_C4, 1u << 15);
	if ((tp->nic_sram_cfg & (1u << 12)) && asic == 0x3) {
		tp->clock_control |= tp->chip_id == 0x3000 ? 0x600000 : 0x400000;
		tigon3_write_reg(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control);
	}

	// MAC port mode for the serdes kinds.
	if (tp->phy_quirks & TG3_PHY_TBI) {
		tp->mac_mode_word |= 0xc;
		tigon3_write_reg(tp, TG3_MAC_MODE, tp->mac_mode_word);
	} else if (tp->phy_quirks & TG3_PHY_MII_SERDES) {
		tp->mac_mode_word |= 0x8;
		tigon3_write_reg(tp, TG3_MAC_MODE, tp->mac_mode_word);
	} else {
		// Only the register is zeroed here; mac_mode_word keeps its value until bring-up assigns a
		// new one.
		tigon3_write_reg(tp, TG3_MAC_MODE, 0);
	}
	udelay(40);

	// The boot firmware's answer.
	if (asic == 0xc) {
		bool done = false;
		// Allows at least 20 ms. Unlike the mailbox wait in the other branch, a timeout here fails
		// the reset and skips the settings below.
		for (unsigned i = 0; i < 200 && !done; i++) {
			done = tigon3_read_reg(tp, TG3_VCPU_STATUS) & TG3_VCPU_INIT_DONE;
			if (!done)
				udelay(100);
		}
		if (!done)
			return TG3_ENODEV;
	} else {
		// A board without boot firmware never answers: that is not an error.
		for (unsigned i = 0; i < 100000; i++) {
			uint32_t v;
			tigon3_sram_read(tp, TG3_SRAM_FW_MBOX, &v);
			if (v == TG3_MAGIC_DONE)
				break;
			udelay(10);
		}
		if (tp->chip_id == 0x57785000)
			mdelay(10);
	}

	if (pcie && tp->chip_id != 0x4000 && asic != 0x5785 && tp->level < 4)
		tigon3_set_reg_bits(tp, 0x7c00, 1u << 25);
	if (asic == 0x5720)
		tigon3_set_reg_bits(tp, 0x3624, 0, 1u << 31);
	if (tigon3_has(tp, TG3_CLOCK_UNIT)) {
		tigon3_write_reg(tp, 0x3614, 0);
		tigon3_set_reg_bits(tp, 0x3628, 1u << 13);
	}
	return 0;
}

// The signature must be in the mailbox before the reset, since the reset waits for the firmware's
// answer to it. The MAC registers are written again even if the reset failed, and the reset's
// result is what the caller gets.
int tigon3_shutdown_chip(tigon3_nic* tp) {
	tigon3_pause_firmware(tp);
	tigon3_sram_write(tp, TG3_SRAM_FW_MBOX, TG3_MAGIC);
	tigon3_stop_all_blocks(tp);
	int rc = tigon3_core_reset(tp);
	tigon3_write_mac_registers(tp, false);
	return rc;
}

// ---- bring-up --------------------------------------------------------------------------------

static void tigon3_write_ring_block(tigon3_nic* tp, uint32_t sram, uint64_t host, uint32_t chip) {
	tigon3_sram_write(tp, sram, uint32_t(host >> 32));
	tigon3_sram_write(tp, sram + 4, uint32_t(host));
	tigon3_sram_write(tp, sram + 8, TG3_RING_512);
	if (tp->level == 0)
		tigon3_sram_write(tp, sram + 12, chip);
}

// Returns the shared rings and the driver's indexes to their starting state. The rings must be
// allocated, as there is no null check. In the standard ring only length, type and opaque are
// written; the buffer addresses are not touched.
static void tigon3_reset_rings(tigon3_nic* tp) {
	tigon3_clear_status_block(tp);
	tp->tx_prod = tp->tx_cons = 0;
	memset(tp->tx_ring, 0, TG3_RING_SIZE * sizeof(tigon3_tx_desc));
	tp->rx_return_cons = 0;
	memset(tp->rx_return, 0, TG3_RING_SIZE * sizeof(tigon3_rx_desc));
	tp->std_prod = 0;
	for (uint32_t i = 0; i < TG3_RING_SIZE; i++) {
		tp->std_ring[i].len = TG3_RX_POSTED_LEN;
		tp->std_ring[i].type_flags = TG3_STD_TYPE;
		// The slot number is merged into the opaque value, so a descriptor can be traced back to
		// its place in the ring.
		tp->std_ring[i].opaque = TG3_OPAQUE_STD | i;
	}
}

// Locks a register of the power unit against the chip's own changes while it is set.
static void tigon3_with_mode(tigon3_nic* tp, uint32_t mode_bits, uint32_t reg, uint32_t set, uint32_t clear) {
	uint32_t saved = tigon3_read_reg(tp, TG3_GRC_MODE);
	// The mask clears bits 31, 29 and 22, so only the bits given in mode_bits are set among them.
	// The callers pass bit 22 or bit 29, and the saved word is put back afterwards.
	tigon3_write_reg(tp, TG3_GRC_MODE, (saved & 0x5fbfffff) | mode_bits);
	tigon3_set_reg_bits(tp, reg, set, clear);
	tigon3_write_reg(tp, TG3_GRC_MODE, saved);
}

// Builds the read DMA mode word without writing it; bring-up writes it once the write DMA engine
// is on. Every base value includes the run bit.
static uint32_t tigon3_read_dma_mode(tigon3_nic* tp) {
	uint32_t asic = tigon3_asic(tp);
	uint32_t mode = asic == 0x5717 ? 0x010003fe : 0x3fe;
	if (asic == 0x5784 || asic == 0x5785 || asic == 0x57780)
		mode |= 0x3800;
	if (asic == 0x3 && tp->chip_id != 0x3000 && !(tigon3_read_reg(tp, TG3_CFG_PCI_STATE) & TG3_PCI_STATE_BIT3) &&
	    !tigon3_has(tp, TG3_FAST_PCI_BUS))
		mode |= 0x30000;
	if (tigon3_has(tp, TG3_PCIE))
		mode |= 0x30000;
	// This chip keeps bit 29 as the register currently holds it, so the word must be computed
	// before TG3_RDMAC_MODE is overwritten.
	if (asic == 0x5720)
		mode |= tigon3_read_reg(tp, TG3_RDMAC_MODE) & (1u << 29);
	return mode;
}

// Brings the chip from any state to running. On an error it returns at once and leaves the chip as
// it stands at that point, with no undo. All rings must be allocated and dma_control chosen
// beforehand.
int tigon3_bring_up(tigon3_nic* tp, bool reset_phy) {
	uint32_t asic = tigon3_asic(tp);
	bool tbi = tp->phy_quirks & TG3_PHY_TBI;
	int rc;

	// Clocks, firmware handshake, core reset.
	tigon3_clock_setup(tp);
	tigon3_write_reg(tp, TG3_CFG_MEM_BASE, 0);
	tigon3_pause_firmware(tp);
	// Must come before the core reset, which polls this mailbox for the reply.
	tigon3_sram_write(tp, TG3_SRAM_FW_MBOX, TG3_MAGIC);
	if (reset_phy)
		tigon3_phy_reinit(tp);
	rc = tigon3_core_reset(tp);
	if (rc != 0)
		return rc;

	// Power-unit settings of the chips that have one.
	if (asic == 0x57780) {
		tigon3_set_reg_bits(tp, TG3_CPMU_EEE, 0x0100ff00);
		tigon3_set_reg_bits(tp, 0x7e70, 0xc, 0x1f);
		tigon3_write_reg(tp, 0x110, 0xffffffff);
		tigon3_set_reg_bits(tp, 0x7d54, 0x80, 0x8);
	}
	if (tigon3_has(tp, TG3_L1_THRESH))
		tigon3_with_mode(tp, 0x400000, 0x7c04, 1u << 12, 0);
	if (asic == 0x57785) {
		if (tp->chip_id == 0x57785000) {
			tigon3_with_mode(tp, 0x400000, 0x7c14, 1u << 31, 0);
			tigon3_with_mode(tp, 0x20000000, 0x7c0c, 0x2c, 0xff);
		}
		tigon3_set_reg_bits(tp, 0x3604, 0x130000, 0x001f0000);
	}

	// Clock control and PCI workarounds.
	if (!tigon3_has(tp, TG3_CLOCK_UNIT)) {
		if (!tigon3_has(tp, TG3_PCIE))
			tp->clock_control |= 1u << 31;
		tigon3_write_reg_wait(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control, 0);
	}
	if (tp->chip_id == 0x2000 && tigon3_has(tp, TG3_PCIX))
		tigon3_set_reg_bits(tp, TG3_CFG_PCI_STATE, TG3_PCI_STATE_RETRY_SAME);
	if (tigon3_chip_rev(tp) == 0x21)
		tigon3_set_reg_bits(tp, 0x64, 0x34000000);

	tigon3_reset_rings(tp);

	// DMA read/write control.
	if (tp->level >= 4) {
		uint32_t v = tigon3_read_reg(tp, TG3_CFG_DMA_CONTROL);
		// Bit 0 is cleared and then comes from dma_control, which tigon3_configure_dma sets to 1
		// at these levels. Chip 0x57785000 also loses bits 7 to 9, and bit 7 is not set again for
		// it.
		v &= tp->chip_id == 0x57785000 ? ~0x381u : ~1u;
		v |= tp->dma_control;
		if (asic != 0x57785 && asic != 0x5717)
			v |= 0x80;
		tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, v);
	} else if (asic != 0x5784 && asic != 0x5761) {
		tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, tp->dma_control);
	}

	// Mode word: host-based send rings, no checksum pseudo-header work.
	tp->mode_word = (tp->mode_word & 0xdf6dffff) | 0x00920000;
	tigon3_write_reg(tp, TG3_GRC_MODE, tp->mode_word | 0x04010000);
	// Only the low byte changes. Bit 0 is the core reset bit and is clear in 0x82, so this write
	// does not reset the chip again.
	tigon3_set_reg_bits(tp, TG3_GRC_MISC_CFG, 0x82, 0xff);

	// Buffer manager: pools, watermarks, start.
	if (tp->level == 0) {
		tigon3_write_reg(tp, 0x4408, 0x8000);
		tigon3_write_reg(tp, 0x440c, asic == 0x2 ? 0x10000 : 0x18000);
		tigon3_write_reg(tp, 0x442c, 0x2000);
		tigon3_write_reg(tp, 0x4430, 0x2000);
	}
	static const uint32_t bufmgr_regs[5] = {0x4410, 0x4414, 0x4418, 0x4434, 0x4438};
	for (unsigned i = 0; i < 5; i++)
		tigon3_write_reg(tp, bufmgr_regs[i], tp->bufmgr[i]);
	// The value 6 includes the run bit, which the loop below reads back for at least 20 ms. If it
	// never shows as set, bring-up fails here.
	uint32_t bufmgr = 6;
	if (asic == 0x5719)
		bufmgr |= 1u << 31;
	if (asic == 0x5717 || tp->chip_id == 0x05720000 || tp->chip_id == 0x05719000)
		bufmgr |= 0x10;
	tigon3_write_reg(tp, TG3_BUFMGR_MODE, bufmgr);
	bool started = false;
	for (unsigned i = 0; i < 2000 && !started; i++) {
		started = tigon3_read_reg(tp, TG3_BUFMGR_MODE) & TG3_BLOCK_ENABLE;
		if (!started)
			udelay(10);
	}
	if (!started)
		return TG3_ENODEV;
	if (tp->chip_id == 0xc001)
		tigon3_set_reg_bits(tp, 0xc20, 2, 3);

	// Receive flow thresholds.
	tigon3_write_reg(tp, 0x2c18, 2);
	if (tp->level >= 4)
		tigon3_write_reg(tp, 0x2d00, 0x20);

	// The standard receive ring.
	tigon3_write_reg(tp, TG3_STD_RING_HI, uint32_t(tp->std_ring_bus >> 32));
	tigon3_write_reg(tp, TG3_STD_RING_LO, uint32_t(tp->std_ring_bus));
	if (tp->level < 5)
		tigon3_write_reg(tp, TG3_STD_RING_NIC, 0x6000);
	if (tp->level == 0)
		tigon3_write_reg(tp, 0x2468, 2);
	// Both values hold 512 entries in the upper half; level 4 and above add 0x1800 in the lower
	// half.
	tigon3_write_reg(tp, TG3_STD_RING_LEN, tp->level >= 4 ? 0x02001800 : 0x02000000);
	tp->std_prod = 0;
	tp->write_rx_mailbox(tp, TG3_MBOX_STD_PROD, 0);
	tp->write_rx_mailbox(tp, 0x274, 0);

	// Every other send and return ring disabled.
	uint32_t send_end = 0, ret_start = 0x210, ret_end = 0;
	if (tp->level == 0)
		send_end = 0x1f0, ret_end = 0x2f0;
	else if (tp->level == 5)
		send_end = 0x130, ret_end = 0x300;
	if (asic == 0x57785)
		send_end = 0x110;
	if (asic == 0xa || asic == 0x57785)
		ret_end = 0x230;
	for (uint32_t b = 0x110; send_end && b <= send_end; b += 0x10)
		tigon3_sram_write(tp, b + 8, TG3_RING_DISABLED);
	for (uint32_t b = ret_start; ret_end && b <= ret_end; b += 0x10)
		tigon3_sram_write(tp, b + 8, TG3_RING_DISABLED);

	// Mailboxes to zero.
	tp->write_irq_mailbox(tp, TG3_MBOX_IRQ, 1);
	tp->tx_prod = tp->tx_cons = 0;
	tigon3_write_mailbox(tp, TG3_MBOX_TX_PROD, 0);
	tp->write_rx_mailbox(tp, TG3_MBOX_RET_CONS, 0);
	if (tp->level == 0)
		for (uint32_t m = 0x384; m <= 0x3fc; m += 8)
			tp->write_tx_mailbox(tp, m, 0);

	// Status block and the two host rings.
	tigon3_clear_status_block(tp);
	tigon3_write_reg(tp, TG3_HOSTCC_STATUS_HI, uint32_t(tp->status_bus >> 32));
	tigon3_write_reg(tp, TG3_HOSTCC_STATUS_LO, uint32_t(tp->status_bus));
	tigon3_write_ring_block(tp, TG3_SEND_RING_BLOCK, tp->tx_ring_bus, TG3_SEND_RING_CHIP);
	tigon3_write_ring_block(tp, TG3_RETURN_RING_BLOCK, tp->rx_return_bus, 0);
	tigon3_write_mac_registers(tp, false);

	// MTU, slot time, receive lists.
	tigon3_write_reg(tp, 0x43c, 0x5f2);
	uint32_t lengths = 0x2620;
	if (asic == 0x5720)
		lengths |= tigon3_read_reg(tp, TG3_MAC_TX_LENGTHS) & 0xffff0000;
	tigon3_write_reg(tp, TG3_MAC_TX_LENGTHS, lengths);
	tigon3_write_reg(tp, 0x500, 8);
	tigon3_write_reg(tp, 0x2010, 0x181);

	uint32_t rdmac = tigon3_read_dma_mode(tp);
	if (asic == 0x5761 || asic == 0x57780 || asic == 0x5784 || asic == 0x5785 || tp->level >= 4) {
		uint32_t v = tigon3_read_reg(tp, 0x4900);
		if (asic == 0x5719 || asic == 0x5720)
			v = (v & 0x10000f) | 0x280c0c00;
		tigon3_write_reg(tp, 0x4900, v | (1u << 2));
	}
	if (asic == 0x5719 || asic == 0x5720)
		tigon3_set_reg_bits(tp, 0x4910, 0xf0000);

	if (tp->level >= 2)
		tigon3_set_reg_bits(tp, 0x2018, 0, 1u << 18);
	else
		tigon3_write_reg(tp, 0x2018, 0xffffff);
	tigon3_write_reg(tp, 0x2014, 1);
	tigon3_write_reg(tp, 0xc0c, 0xffffff);
	tigon3_write_reg(tp, 0xc08, 3);

	// Host coalescing: stop it, set its timers, start it on our status block.
	tigon3_write_reg(tp, TG3_HOSTCC_MODE, 0);
	// Waits at least 20 ms for the block to stop, then goes on whether or not it did.
	for (unsigned i = 0; i < 2000 && (tigon3_read_reg(tp, TG3_HOSTCC_MODE) & TG3_BLOCK_ENABLE); i++)
		udelay(10);
	static const uint32_t coalesce[][2] = {{0x3c08, 0}, {0x3c0c, 0x96}, {0x3c10, 1},
					       {0x3c14, 5}, {0x3c20, 1},    {0x3c24, 0}};
	for (const auto& c : coalesce)
		tigon3_write_reg(tp, c[0], c[1]);
	if (tp->level == 0) {
		tigon3_write_reg(tp, 0x3c18, 0x19);
		tigon3_write_reg(tp, 0x3c1c, 0x19);
		tigon3_write_reg(tp, TG3_HOSTCC_STATS_TICKS, netdev_link_ok(tp->netdev) ? 1000000 : 0);
		tigon3_write_reg(tp, 0x3c44, 0xb00);
		// Zeroes 532 words with a 40 us pause after each, about 21 ms in total. The range begins
		// above the ring control blocks at 0x100 to 0x2ff, so the rings set up earlier survive.
		for (uint32_t a = 0x300; a < 0xb50; a += 4) {
			tigon3_sram_write(tp, a, 0);
			udelay(40);
		}
	}
	tigon3_write_reg(tp, TG3_HOSTCC_MODE, tp->coalesce_base | 2);

	// Receive BD completion, receive list placement.
	tigon3_write_reg(tp, 0x3000, 6);
	tigon3_write_reg(tp, 0x2000, 2);
	if (tp->level == 0)
		tigon3_write_reg(tp, 0x3400, 6);

	if (tp->phy_quirks & TG3_PHY_MII_SERDES) {
		tp->phy_quirks &= ~TG3_PHY_PARALLEL;
		// The value 1 lacks the run bit, so the receiver stays off until rx_mode_word is written
		// further down.
		tigon3_write_reg_wait(tp, TG3_MAC_RX_MODE, 1, 0);
		udelay(10);
	}

	// MAC mode: statistics and both DMA engines' attention bits.
	tp->mac_mode_word = (tigon3_has(tp, TG3_MGMT_FW_MAC) ? 0x18000000 : 0) | 0xe04800;
	if (tp->level == 0 && !tbi && asic != 0x7)
		tp->mac_mode_word |= 0x400;
	tigon3_write_reg_wait(tp, TG3_MAC_MODE, tp->mac_mode_word | 0x9000, 0);
	udelay(40);

	// Local control: keep the GPIOs the board drives.
	if (!tigon3_has(tp, TG3_NO_GPIO_KEEP)) {
		uint32_t mask = asic == 0x6 ? 0x1f8c0 : asic == 0xa ? 0x1f810 : 0x1f800;
		// Bits inside the mask come from the chip and the rest from the saved word. The
		// write-protect bits 0x9000 lie inside all three masks, so they must be set after this
		// merge or the chip's values would replace them.
		tp->local_ctrl = (tp->local_ctrl & ~mask) | (tigon3_read_reg(tp, TG3_GRC_LOCAL_CTRL) & mask);
		if (tigon3_has(tp, TG3_WRITE_PROTECT))
			tp->local_ctrl |= 0x9000;
	}
	tigon3_write_reg_wait(tp, TG3_GRC_LOCAL_CTRL, tp->local_ctrl, 0);
	udelay(100);

	if (tp->level == 0) {
		tigon3_write_reg_wait(tp, 0x6400, 2, 0);
		udelay(40);
	}

	// Write DMA, PCI-X burst settings, read DMA.
	uint32_t wdmac = tp->level >= 3 ? 0x200003fe : 0x3fe;
	if (asic == 0x5785)
		wdmac |= 0xc0000000;
	tigon3_write_reg_wait(tp, TG3_WDMAC_MODE, wdmac, 0);
	udelay(40);
	if (tigon3_has(tp, TG3_PCIX) && tp->bus_cap) {
		uint16_t cmd;
		// In the PCI-X command register, 0x8 in bits 2 and 3 selects reads of up to 2048 bytes.
		// Chip 0x2 also has bits 4 to 6 cleared, which limits it to one outstanding split
		// transaction.
		pci_read_config_word(tp->pci, tp->bus_cap + TG3_PCIX_CMD, &cmd);
		if (asic == 0x1)
			cmd = uint16_t((cmd & ~0xcu) | 0x8);
		else if (asic == 0x2)
			cmd = uint16_t((cmd & ~0x7cu) | 0x8);
		pci_write_config_word(tp->pci, tp->bus_cap + TG3_PCIX_CMD, cmd);
	}
	tigon3_write_reg_wait(tp, TG3_RDMAC_MODE, rdmac, 0);
	udelay(40);

	// The remaining blocks, in the order they depend on each other.
	tigon3_write_reg(tp, 0x2800, 6);
	if (tp->level == 0)
		tigon3_write_reg(tp, 0x3800, 2);
	tigon3_write_reg(tp, 0x1000, asic == 0x5761 ? 0x12 : 2);
	tigon3_write_reg(tp, 0x1c00, 6);
	tigon3_write_reg(tp, 0x2c00, 6);
	tigon3_write_reg(tp, 0x2400, tp->level == 5 ? 0x10012 : 0x12);
	tigon3_write_reg(tp, 0x0c00, 2);
	tigon3_write_reg(tp, 0x1800, 6);
	tigon3_write_reg(tp, 0x1400, 6);

	// Transmit and receive MACs.
	tp->tx_mode_word = (tp->level >= 3 || asic == 0xc) ? 0x102 : 2;
	if (asic == 0x5720)
		tp->tx_mode_word |= tigon3_read_reg(tp, TG3_MAC_TX_MODE) & 0x00c00000;
	tigon3_write_reg_wait(tp, TG3_MAC_TX_MODE, tp->tx_mode_word, 0);
	udelay(100);
	tp->rx_mode_word = 2;
	tigon3_write_reg_wait(tp, TG3_MAC_RX_MODE, tp->rx_mode_word, 0);
	udelay(10);

	tigon3_write_reg(tp, TG3_MAC_LED, tp->led_word);
	tigon3_write_reg(tp, 0x450, 1);
	if (tbi) {
		// Writing 1 turns the run bit off for a moment; the write of rx_mode_word below starts the
		// receiver again.
		tigon3_write_reg_wait(tp, TG3_MAC_RX_MODE, 1, 0);
		udelay(10);
	}
	tigon3_write_reg(tp, TG3_MAC_RX_MODE, tp->rx_mode_word);
	udelay(10);

	// Serdes settings.
	if (tbi) {
		if (asic == 0x2 && !(tp->phy_quirks & TG3_PHY_CFG2_B18))
			tigon3_set_reg_bits(tp, TG3_SERDES_CFG, 0x880, 0xfff);
		if (tp->chip_id == 0x1001)
			tigon3_write_reg(tp, TG3_SERDES_CFG, 0x616000);
	}
	tigon3_write_reg_wait(tp, 0x504, asic == 0x57785 ? 1 : 2, 0);
	if (asic == 0x2 && tbi)
		tp->flags |= TG3_SERDES_HW_NEG;
	if ((tp->phy_quirks & TG3_PHY_MII_SERDES) && asic == 0x9) {
		tigon3_set_reg_bits(tp, TG3_SG_DIG_CTRL, 1u << 10);
		tp->local_ctrl = (tp->local_ctrl & ~0x20u) | 0x10;
		tigon3_write_reg(tp, TG3_GRC_LOCAL_CTRL, tp->local_ctrl);
	}

	// The link.
	rc = tigon3_link_setup(tp, false);
	if (rc != 0)
		return rc;
	if (!(tp->phy_quirks & (TG3_PHY_TBI | TG3_PHY_ASIC_C))) {
		uint32_t v;
		tigon3_mdio_read(tp, TG3_PHY_TEST1, &v);
		tigon3_mdio_write(tp, TG3_PHY_TEST1, v | 0x8000);
		tigon3_mdio_read(tp, TG3_PHY_EXT_STATUS, &v);
	}

	// Receive filtering: every multicast group, unicast to us and broadcast.
	for (uint32_t r = 0x470; r <= 0x47c; r += 4)
		tigon3_write_reg(tp, r, 0xffffffff);
	// Bit 8 off, bit 10 on: a word of 2 becomes 0x402. The register is written only if the word
	// really changes.
	uint32_t rx = (tp->rx_mode_word & ~(1u << 8)) | (1u << 10);
	if (rx != tp->rx_mode_word) {
		tp->rx_mode_word = rx;
		tigon3_write_reg(tp, TG3_MAC_RX_MODE, rx);
		udelay(10);
	}

	// Receive rules: the first two classify, the rest are cleared.
	tigon3_write_reg(tp, 0x480, 0x42000000);
	tigon3_write_reg(tp, 0x484, 0x7fffffff);
	tigon3_write_reg(tp, 0x488, 0x06000004);
	tigon3_write_reg(tp, 0x48c, 0x7fffffff);
	unsigned rules = tp->level >= 1 ? 8 : 16;
	if (tigon3_has(tp, TG3_MGMT_FW))
		rules -= 4; // the management firmware keeps the last four
	// Clears from the highest rule down to rule 4; rules 2 and 3 are not written here. With 8
	// rules it covers 7 to 4, with 16 less the firmware's four it covers 11 to 4, and with 8 less
	// four the loop does not run.
	for (unsigned i = rules; i-- > 4;) {
		tigon3_write_reg(tp, 0x480 + 8 * i, 0);
		tigon3_write_reg(tp, 0x484 + 8 * i, 0);
	}
	return 0;
}

// ---- DMA configuration -----------------------------------------------------------------------

static int tigon3_dma_transfer_test(tigon3_nic* tp, uint64_t bus, size_t size, bool to_device) {
	// The first two registers are the completion queues polled at the end; zeroing them keeps an
	// earlier completion from being taken for this one.
	static const uint32_t zero[] = {0x5cd8, 0x5d08, 0x4804, 0x4c04, TG3_BUFMGR_MODE, TG3_FTQ_RESET};
	for (uint32_t reg : zero)
		tigon3_write_reg(tp, reg, 0);
	uint32_t desc[8] = {
		uint32_t(bus >> 32),
		uint32_t(bus),
		TG3_DMA_TEST_CHIP_BUF,
		uint32_t(size) | (to_device ? 0x0d02u : 0x1007u) << 16,
		5,
		0,
		0,
		0,
	};
	tigon3_write_reg_wait(tp, to_device ? TG3_RDMAC_MODE : TG3_WDMAC_MODE, 2, 0);
	udelay(40);
	for (unsigned i = 0; i < 8; i++)
		tigon3_sram_write(tp, TG3_DMA_TEST_DESC + 4 * i, desc[i]);
	// Queueing the descriptor's address starts the transfer, so the engine must be on and all
	// eight words written by now.
	tigon3_write_reg(tp, to_device ? 0x5c28 : 0x5c78, TG3_DMA_TEST_DESC);
	uint32_t done = to_device ? 0x5cd8 : 0x5d08;
	// Completion shows as the descriptor's own address in the low 16 bits. The wait is at least 4
	// ms.
	for (unsigned i = 0; i < 40; i++) {
		if ((tigon3_read_reg(tp, done) & 0xffff) == TG3_DMA_TEST_DESC)
			return 0;
		udelay(100);
	}
	return TG3_ENODEV_DMA;
}

// Picks the control word by bus type first, then by chip. Plain PCI with chip 0x7 gives 0x763f000f
// | 0xc00000 = 0x76ff000f; PCI-X with chip 0x1 at clock value 6 gives 0x769c4000.
static uint32_t tigon3_choose_dma_control(tigon3_nic* tp) {
	uint32_t asic = tigon3_asic(tp);
	uint32_t dma = 0x76000000;
	if (tigon3_has(tp, TG3_PCIE)) {
		dma = 0x76180000;
	} else if (!tigon3_has(tp, TG3_PCIX)) {
		dma = (asic == 0x3 || asic == 0x4) ? 0x763f0000 : 0x763f000f;
	} else if (asic == 0x1 || asic == 0x2) {
		uint32_t clk = tigon3_read_reg(tp, TG3_CFG_CLOCK_CTRL) & 0x1f;
		if (clk == 6 || clk == 7)
			dma |= 0x4000;
		dma |= asic == 0x1 ? 0x980000 | 0x40000 : 0x980000 | 0x70000;
	} else if (asic == 0x8) {
		dma = 0x76144000;
	} else if (asic == 0x9) {
		dma = 0x76148000;
	} else {
		dma = 0x761b000f;
	}
	if (asic == 0x1 || asic == 0x2)
		dma &= ~0xfu;
	if (asic == 0x7 || asic == 0x0)
		dma |= 0xc00000;
	return dma;
}

// Two early chips corrupt DMA at some write boundaries: move data both ways and check.
static int tigon3_dma_test(tigon3_nic* tp, uint32_t* buf) {
	uint64_t bus = virt_to_bus(buf);
	int rc = 0;
	// The first pass runs with no write boundary, so a mismatch can show itself.
	tp->dma_control &= ~TG3_DMA_BOUNDARY_MASK;
	tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, tp->dma_control);
	for (;;) {
		for (uint32_t i = 0; i < TG3_DMA_TEST_LEN / 4; i++)
			buf[i] = i;
		rc = tigon3_dma_transfer_test(tp, bus, TG3_DMA_TEST_LEN, true);
		if (rc != 0)
			break;
		// Wiping the buffer between the two directions means a match can only come from data the
		// chip sent back.
		memset(buf, 0, TG3_DMA_TEST_LEN);
		rc = tigon3_dma_transfer_test(tp, bus, TG3_DMA_TEST_LEN, false);
		if (rc != 0)
			break;
		bool match = true;
		for (uint32_t i = 0; i < TG3_DMA_TEST_LEN / 4 && match; i++)
			match = buf[i] == i;
		if (match)
			break;
		// A mismatch with the boundary already set is final. The loop therefore makes at most two
		// passes: one without the boundary and one with it.
		if ((tp->dma_control & TG3_DMA_BOUNDARY_MASK) == TG3_DMA_BOUNDARY_FIX) {
			rc = TG3_ENODEV_DMA;
			break;
		}
		tp->dma_control = (tp->dma_control & ~TG3_DMA_BOUNDARY_MASK) | TG3_DMA_BOUNDARY_FIX;
		tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, tp->dma_control);
	}
	// The boundary is set on the way out even if the first pass matched or a transfer timed out,
	// so 0x76ff000f always leaves as 0x76ff080f. The return value tells only how the test went.
	if ((tp->dma_control & TG3_DMA_BOUNDARY_MASK) != TG3_DMA_BOUNDARY_FIX) {
		tp->dma_control = (tp->dma_control & ~TG3_DMA_BOUNDARY_MASK) | TG3_DMA_BOUNDARY_FIX;
		tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, tp->dma_control);
	}
	return rc;
}

// Settles dma_control for the later bring-up. If the buffer cannot be allocated it returns before
// touching dma_control.
int tigon3_configure_dma(tigon3_nic* tp) {
	auto* buf = static_cast<uint32_t*>(alloc_memblock(TG3_DMA_TEST_LEN, 16, 0));
	if (!buf)
		return TG3_ENOMEM;
	int rc = 0;
	uint32_t asic = tigon3_asic(tp);
	if (tp->level >= 4) {
		// Only stored here; bring-up merges it into the current register value at these levels.
		tp->dma_control = 1;
	} else {
		tp->dma_control = tigon3_choose_dma_control(tp);
		tigon3_write_reg(tp, TG3_CFG_DMA_CONTROL, tp->dma_control);
		// Only these two chips move test data; for the others the chosen word is used as it is and
		// the result is 0.
		if (asic == 0x7 || asic == 0x0)
			rc = tigon3_dma_test(tp, buf);
	}
	// The test buffer goes back on every path, the newest chips' included.
	free_memblock(buf, TG3_DMA_TEST_LEN);
	return rc;
}

} // namespace tarn
