// AMD PCnet32 driver: polled, one frame per descriptor, 32-bit descriptors.
#include "drivers/net/pcnet32.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// Drives the Ethernet chip through two descriptor rings shared with it, where an ownership bit in
// each descriptor says whether chip or driver may touch that slot. Probe works out the register
// access width, chip version, MAC address and port options; open then builds the rings, points the
// chip at them through an init block and starts it. Frames sent go into the transmit ring at once,
// while completions and received frames are collected by polling. Register access goes through a
// table of 16-bit or 32-bit functions, so that table must be chosen before other code touches a
// CSR or BCR.
constexpr unsigned PCNET32_OBJECT = error_object(driver_object::pcnet32);
constexpr int PCNET32_ENOMEM = make_error(ENOMEM, PCNET32_OBJECT);
// The extra last argument tells apart failures that share one errno, such as a chip that answers
// in neither width and one whose version is unknown.
constexpr int PCNET32_ENODEV_ACCESS = make_error(ENODEV, PCNET32_OBJECT, 1);
constexpr int PCNET32_ENODEV_VERSION = make_error(ENODEV, PCNET32_OBJECT, 2);
constexpr int PCNET32_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, PCNET32_OBJECT);
constexpr int PCNET32_ENOTSUP = make_error(ENOTSUP, PCNET32_OBJECT);
constexpr int PCNET32_EINVAL_ERROR = make_error(EINVAL, PCNET32_OBJECT, 1);
constexpr int PCNET32_EINVAL_LENGTH = make_error(EINVAL, PCNET32_OBJECT, 2);
constexpr int PCNET32_EINVAL_FRAGMENT = make_error(EINVAL, PCNET32_OBJECT, 3);
constexpr int PCNET32_EINVAL_TX_LENGTH = make_error(EINVAL, PCNET32_OBJECT, 4);

// ---- register access -------------------------------------------------------------------------

static uint16_t pcnet32_wio_read_csr(const io_window& regs, uint32_t index) {
	regs.write16(PCNET32_WIO_RAP, static_cast<uint16_t>(index));
	return regs.read16(PCNET32_WIO_RDP);
}
static void pcnet32_wio_write_csr(const io_window& regs, uint32_t index, uint16_t value) {
	regs.write16(PCNET32_WIO_RAP, static_cast<uint16_t>(index));
	regs.write16(PCNET32_WIO_RDP, value);
}
static uint16_t pcnet32_wio_read_bcr(const io_window& regs, uint32_t index) {
	regs.write16(PCNET32_WIO_RAP, static_cast<uint16_t>(index));
	return regs.read16(PCNET32_WIO_BDP);
}
static void pcnet32_wio_write_bcr(const io_window& regs, uint32_t index, uint16_t value) {
	regs.write16(PCNET32_WIO_RAP, static_cast<uint16_t>(index));
	regs.write16(PCNET32_WIO_BDP, value);
}
static uint16_t pcnet32_wio_read_rap(const io_window& regs) { return regs.read16(PCNET32_WIO_RAP); }
static void pcnet32_wio_write_rap(const io_window& regs, uint32_t index) {
	regs.write16(PCNET32_WIO_RAP, static_cast<uint16_t>(index));
}
// The read itself triggers the reset; its value means nothing and is dropped.
static void pcnet32_wio_reset(const io_window& regs) { regs.read16(PCNET32_WIO_RESET); }

// In 32-bit mode every access is a dword; the registers keep 16 bits.
static uint16_t pcnet32_dwio_read_csr(const io_window& regs, uint32_t index) {
	regs.write32(PCNET32_DWIO_RAP, index & 0xffff);
	return static_cast<uint16_t>(regs.read32(PCNET32_DWIO_RDP));
}
static void pcnet32_dwio_write_csr(const io_window& regs, uint32_t index, uint16_t value) {
	regs.write32(PCNET32_DWIO_RAP, index & 0xffff);
	regs.write32(PCNET32_DWIO_RDP, value);
}
static uint16_t pcnet32_dwio_read_bcr(const io_window& regs, uint32_t index) {
	regs.write32(PCNET32_DWIO_RAP, index & 0xffff);
	return static_cast<uint16_t>(regs.read32(PCNET32_DWIO_BDP));
}
static void pcnet32_dwio_write_bcr(const io_window& regs, uint32_t index, uint16_t value) {
	regs.write32(PCNET32_DWIO_RAP, index & 0xffff);
	regs.write32(PCNET32_DWIO_BDP, value);
}
static uint16_t pcnet32_dwio_read_rap(const io_window& regs) {
	return static_cast<uint16_t>(regs.read32(PCNET32_DWIO_RAP));
}
static void pcnet32_dwio_write_rap(const io_window& regs, uint32_t index) {
	regs.write32(PCNET32_DWIO_RAP, index & 0xffff);
}
static void pcnet32_dwio_reset(const io_window& regs) { regs.read32(PCNET32_DWIO_RESET); }

const pcnet32_access pcnet32_access_16 = {
	.read_csr = pcnet32_wio_read_csr,
	.write_csr = pcnet32_wio_write_csr,
	.read_bcr = pcnet32_wio_read_bcr,
	.write_bcr = pcnet32_wio_write_bcr,
	.read_rap = pcnet32_wio_read_rap,
	.write_rap = pcnet32_wio_write_rap,
	.reset = pcnet32_wio_reset,
};
const pcnet32_access pcnet32_access_32 = {
	.read_csr = pcnet32_dwio_read_csr,
	.write_csr = pcnet32_dwio_write_csr,
	.read_bcr = pcnet32_dwio_read_bcr,
	.write_bcr = pcnet32_dwio_write_bcr,
	.read_rap = pcnet32_dwio_read_rap,
	.write_rap = pcnet32_dwio_write_rap,
	.reset = pcnet32_dwio_reset,
};

// These wrappers go through nic->access, so they must not be called before probe has set it to a
// table.
static uint16_t pcnet32_read_csr(pcnet32_nic* nic, uint32_t index) { return nic->access->read_csr(nic->regs, index); }
static void pcnet32_write_csr(pcnet32_nic* nic, uint32_t index, uint16_t value) {
	nic->access->write_csr(nic->regs, index, value);
}
static uint16_t pcnet32_read_bcr(pcnet32_nic* nic, uint32_t index) { return nic->access->read_bcr(nic->regs, index); }
static void pcnet32_write_bcr(pcnet32_nic* nic, uint32_t index, uint16_t value) {
	nic->access->write_bcr(nic->regs, index, value);
}
static void pcnet32_reset(pcnet32_nic* nic) { nic->access->reset(nic->regs); }

// Read, modify, write: bits already set stay set. With bits 0 the register's own value is written
// back unchanged, which the 79C978 case relies on.
static void pcnet32_or_bcr(pcnet32_nic* nic, uint32_t index, uint16_t bits) {
	pcnet32_write_bcr(nic, index, static_cast<uint16_t>(pcnet32_read_bcr(nic, index) | bits));
}

// A reset leaves the chip in 16-bit mode, stopped; whichever width then reads CSR 0 as
// stopped and keeps a RAP index is the width it answers in.
static const pcnet32_access* pcnet32_find_access(const io_window& regs) {
	regs.read16(PCNET32_WIO_RESET);
	// Index 0 selects CSR 0, which the next read compares with its known value after a reset.
	regs.write16(PCNET32_WIO_RAP, 0);
	if (regs.read16(PCNET32_WIO_RDP) == PCNET32_CSR0_AFTER_RESET) {
		// The second test writes an index and reads it back, so a chance match on CSR 0 alone does
		// not select this width.
		regs.write16(PCNET32_WIO_RAP, PCNET32_RAP_PROBE);
		if (regs.read16(PCNET32_WIO_RAP) == PCNET32_RAP_PROBE)
			return &pcnet32_access_16;
	}
	regs.read32(PCNET32_DWIO_RESET);
	regs.write32(PCNET32_DWIO_RAP, 0);
	if ((regs.read32(PCNET32_DWIO_RDP) & 0xffff) == PCNET32_CSR0_AFTER_RESET) {
		regs.write32(PCNET32_DWIO_RAP, PCNET32_RAP_PROBE);
		if ((regs.read32(PCNET32_DWIO_RAP) & 0xffff) == PCNET32_RAP_PROBE)
			return &pcnet32_access_32;
	}
	// Neither width answered; probe turns this into PCNET32_ENODEV_ACCESS and leaves without a
	// reset, as there is no table to do it through.
	return nullptr;
}

// Returns 0 on chips not marked as having MII, without touching a register. Otherwise it leaves
// its own address in the MII address register, so a caller that cares about the selected PHY must
// write it again afterwards.
uint16_t pcnet32_mdio_read(pcnet32_nic* nic, unsigned phy, unsigned reg) {
	if (!nic->mii)
		return 0;
	// The PHY number sits in bits 5 to 9 and the register number in bits 0 to 4: PHY 1, register 2
	// gives 0x20 | 0x02 = 0x22.
	uint16_t addr = static_cast<uint16_t>(((phy << 5) & 0x3e0) | (reg & 0x1f));
	pcnet32_write_bcr(nic, PCNET32_BCR_MII_ADDR, addr);
	return pcnet32_read_bcr(nic, PCNET32_BCR_MII_DATA);
}

// ---- chip identification ---------------------------------------------------------------------

static int pcnet32_identify(pcnet32_nic* nic) {
	uint32_t id = pcnet32_read_csr(nic, PCNET32_CSR_CHIP_ID_LOW) |
		      (uint32_t(pcnet32_read_csr(nic, PCNET32_CSR_CHIP_ID_HIGH)) << 16);
	// The low 12 bits must be 3 and the version is the 16 bits above them. Halves of 0x1003 and
	// 0x0262 join to 0x02621003, which passes the test and gives version 0x2621.
	if ((id & 0xfff) != 3)
		return PCNET32_ENODEV_VERSION;
	uint16_t version = static_cast<uint16_t>((id >> 12) & 0xffff);
	bool mii = false, fdx = true;
	switch (version) {
	case 0x2420: // 79C970
	case 0x2430: // 79C965
		// Clearing fdx makes the port setup leave the duplex register alone on these two chips.
		fdx = false;
		break;
	case 0x2621: // 79C970A
		break;
	case 0x2623: // 79C971
	case 0x2624: // 79C972
		// Bursts on, and a FIFO watermark that keeps transmissions from starving.
		pcnet32_or_bcr(nic, PCNET32_BCR_BURST, 0x0860);
		pcnet32_write_csr(nic, PCNET32_CSR_TEST, 0x0c00);
		mii = true;
		break;
	case 0x2625: // 79C973
	case 0x2627: // 79C975
	case 0x2628: // 79C976
		mii = true;
		break;
	case 0x2626: // 79C978: its PHY selection is written back for the chip to apply
		pcnet32_or_bcr(nic, PCNET32_BCR_PHY_SELECT, 0);
		break;
	default:
		return PCNET32_ENODEV_VERSION;
	}
	nic->chip_version = version;
	nic->mii = mii;
	nic->fdx = fdx;
	return 0;
}

// The CSR copy is what the chip was last given; the PROM is the board's. The PROM wins
// when the two disagree, provided it holds a usable address.
static int pcnet32_read_mac(pcnet32_nic* nic, uint8_t* mac) {
	uint8_t csr_addr[ETH_ALEN], prom_addr[ETH_ALEN];
	for (unsigned i = 0; i < 3; i++) {
		// Each CSR holds two address bytes, the low byte first: 0x1100 yields 0x00, then 0x11.
		uint16_t v = pcnet32_read_csr(nic, PCNET32_CSR_PADR + i);
		csr_addr[2 * i] = static_cast<uint8_t>(v);
		csr_addr[2 * i + 1] = static_cast<uint8_t>(v >> 8);
	}
	for (unsigned i = 0; i < ETH_ALEN; i++)
		prom_addr[i] = nic->regs.read8(PCNET32_PROM + i);
	const uint8_t* chosen = csr_addr;
	// The CSR copy is kept when it equals the PROM and is valid, or when the PROM address is
	// invalid. If neither is valid, the check below fails the probe and mac is left unwritten.
	if ((memcmp(csr_addr, prom_addr, ETH_ALEN) != 0 || !is_valid_ether_addr(csr_addr)) &&
	    is_valid_ether_addr(prom_addr))
		chosen = prom_addr;
	if (!is_valid_ether_addr(chosen))
		return PCNET32_EADDRNOTAVAIL;
	memcpy(mac, chosen, ETH_ALEN);
	return 0;
}

// Tries all 32 PHY addresses, and the last one that answers wins. It adds to nic->options, so it
// has to run after probe has given that field its starting value.
static void pcnet32_scan_phys(pcnet32_nic* nic) {
	// The address selected now is saved first, because each MDIO read overwrites it; if no PHY
	// answers, it is put back below.
	unsigned phy = (pcnet32_read_bcr(nic, PCNET32_BCR_MII_ADDR) >> 5) & 0x1f;
	unsigned found = 0;
	for (unsigned addr = 0; addr < 32; addr++) {
		// Registers 2 and 3 are the standard PHY identifiers; all ones in either means that nobody
		// drove the bus at this address.
		if (pcnet32_mdio_read(nic, addr, 2) == 0xffff || pcnet32_mdio_read(nic, addr, 3) == 0xffff)
			continue;
		// The 79C971/2 answer at address 31 for their own internal port.
		if (addr == 31 && (nic->chip_version == 0x2623 || nic->chip_version == 0x2624))
			continue;
		found++;
		phy = addr;
	}
	pcnet32_write_bcr(nic, PCNET32_BCR_MII_ADDR, static_cast<uint16_t>(phy << 5));
	// Only a board with more than one PHY gets the MII port forced in its options.
	if (found > 1)
		nic->options |= PCNET32_PORT_MII;
}

// ---- rings -----------------------------------------------------------------------------------

// Hands slot `i` to the chip with a fresh buffer; false when none can be had.
static bool pcnet32_arm_rx(pcnet32_nic* nic, unsigned i) {
	// Allocation comes first, so on failure the slot is untouched and still without a buffer, the
	// state in which pcnet32_refill_rx tries it again.
	io_buffer* iobuf = alloc_iob(PCNET32_RX_BUF_SIZE);
	if (!iobuf)
		return false;
	pcnet32_desc* desc = &nic->rx_ring[i];
	nic->rx_iob[i] = iobuf;
	// The chip takes the buffer length as a negative two's complement number.
	desc->length = static_cast<uint16_t>(-static_cast<int>(PCNET32_RX_BUF_SIZE));
	desc->misc = 0;
	desc->reserved = 0;
	desc->addr = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	// The barrier makes the address and length visible before the ownership bit. Once that is set
	// the chip may write to the buffer at any moment, and the driver must leave the descriptor
	// alone.
	mb();
	desc->status = PCNET32_DESC_OWN;
	return true;
}

// Fills each slot that has no buffer: the whole ring at open, and later those where an earlier
// allocation failed.
void pcnet32_refill_rx(pcnet32_nic* nic) {
	for (unsigned i = 0; i < PCNET32_RX_RING_SIZE; i++) {
		// A slot the chip has handed back but that still holds its buffer carries a frame not yet
		// passed up; re-arming it would lose the frame and leak the buffer.
		if ((nic->rx_ring[i].status & PCNET32_DESC_OWN) || nic->rx_iob[i])
			continue;
		// One failed allocation ends the pass; the remaining slots wait for the next poll.
		if (!pcnet32_arm_rx(nic, i))
			break;
	}
}

// Also copes with a half-finished open, where just one ring was allocated. Pointers are cleared so
// that a second call finds nothing to free. Transmit buffers are not released here.
static void pcnet32_free_rings(pcnet32_nic* nic) {
	for (unsigned i = 0; i < PCNET32_RX_RING_SIZE; i++) {
		free_iob(nic->rx_iob[i]);
		nic->rx_iob[i] = nullptr;
	}
	if (nic->rx_ring)
		free_memblock(nic->rx_ring, PCNET32_RX_RING_SIZE * sizeof(pcnet32_desc));
	if (nic->tx_ring)
		free_memblock(nic->tx_ring, PCNET32_TX_RING_SIZE * sizeof(pcnet32_desc));
	nic->rx_ring = nullptr;
	nic->tx_ring = nullptr;
}

// The ring is zeroed so that every descriptor starts out owned by the driver. The length given to
// free_memblock later must match the one computed here.
static pcnet32_desc* pcnet32_alloc_ring(unsigned count) {
	size_t len = count * sizeof(pcnet32_desc);
	auto* ring = static_cast<pcnet32_desc*>(alloc_memblock(len, PCNET32_RING_ALIGN, 0));
	if (ring)
		memset(ring, 0, len);
	return ring;
}

// ---- open and close --------------------------------------------------------------------------

static void pcnet32_setup_port(pcnet32_nic* nic) {
	uint16_t bcr2 = pcnet32_read_bcr(nic, PCNET32_BCR_MISC) & ~PCNET32_BCR2_ASEL;
	if (nic->options & PCNET32_PORT_ASEL)
		bcr2 |= PCNET32_BCR2_ASEL;
	pcnet32_write_bcr(nic, PCNET32_BCR_MISC, bcr2);

	if (nic->fdx) {
		uint16_t bcr9 = pcnet32_read_bcr(nic, PCNET32_BCR_DUPLEX) & ~0x0003;
		// Both duplex bits are set only when full duplex is the sole option; combined with
		// another, such as PCNET32_PORT_GPSI, it sets bit 0 alone.
		if (nic->options & PCNET32_PORT_FD)
			bcr9 |= (nic->options == PCNET32_PORT_FD) ? 0x0003 : 0x0001;
		if ((nic->options & PCNET32_PORT_ASEL) && nic->chip_version == 0x2627)
			bcr9 |= 0x0003;
		pcnet32_write_bcr(nic, PCNET32_BCR_DUPLEX, bcr9);
	}

	uint16_t csr124 = pcnet32_read_csr(nic, PCNET32_CSR_TEST_CONTROL) & ~PCNET32_CSR124_RPA;
	if ((nic->options & PCNET32_PORT_PORTSEL) == PCNET32_PORT_GPSI)
		csr124 |= PCNET32_CSR124_RPA;
	pcnet32_write_csr(nic, PCNET32_CSR_TEST_CONTROL, csr124);

	// This board's port is fixed at 100 Mbps, full duplex.
	uint16_t sub_vendor = 0, sub_device = 0;
	pci_config_read(nic->pdev, 0x2c | PCI_CONFIG_16, &sub_vendor);
	pci_config_read(nic->pdev, 0x2e | PCI_CONFIG_16, &sub_device);
	// Ignoring bit 1 matches the subsystem IDs 0x2701 and 0x2703. The new value stays in
	// nic->options, so the MII step below and the mode word built in open follow it.
	if (sub_vendor == 0x1259 && (sub_device & ~0x0002) == 0x2701)
		nic->options = PCNET32_PORT_FD | PCNET32_PORT_100;

	// A fixed port has its speed and duplex forced: both options together set 0x0010 | 0x0008 =
	// 0x0018 after the three bits of 0x0038 are cleared.
	if (nic->mii && !(nic->options & PCNET32_PORT_ASEL)) {
		uint16_t bcr32 = pcnet32_read_bcr(nic, PCNET32_BCR_MII_CONTROL) & ~0x0038;
		if (nic->options & PCNET32_PORT_FD)
			bcr32 |= 0x0010;
		if (nic->options & PCNET32_PORT_100)
			bcr32 |= 0x0008;
		pcnet32_write_bcr(nic, PCNET32_BCR_MII_CONTROL, bcr32);
	} else if ((nic->options & PCNET32_PORT_ASEL) && nic->chip_version != 0x2420 && nic->chip_version != 0x2621) {
		// Let the PHY autonegotiate.
		uint16_t bcr32 = (pcnet32_read_bcr(nic, PCNET32_BCR_MII_CONTROL) & 0xff47) | 0x0020;
		pcnet32_write_bcr(nic, PCNET32_BCR_MII_CONTROL, bcr32);
	}
}

static int pcnet32_open(net_device* netdev) {
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);

	nic->tx_ring = pcnet32_alloc_ring(PCNET32_TX_RING_SIZE);
	nic->rx_ring = pcnet32_alloc_ring(PCNET32_RX_RING_SIZE);
	// The chip starts at slot 0 of both rings after reading the init block, so the driver's
	// positions must start there too.
	nic->rx_curr = nic->tx_curr = nic->tx_tail = nic->tx_fill_count = 0;
	if (!nic->tx_ring || !nic->rx_ring) {
		pcnet32_free_rings(nic);
		pcnet32_reset(nic);
		return PCNET32_ENOMEM;
	}
	pcnet32_refill_rx(nic);
	pcnet32_reset(nic);

	// The software style decides how the chip reads the init block and descriptors, so the 32-bit
	// layout is selected before the init command below.
	pcnet32_write_bcr(nic, PCNET32_BCR_STYLE, PCNET32_BCR20_SSIZE32);
	pcnet32_setup_port(nic);
	uint16_t masks = pcnet32_read_csr(nic, PCNET32_CSR_MASKS);
	// Interrupt causes stay masked until pcnet32_irq enables them; polling works without them.
	pcnet32_write_csr(nic, PCNET32_CSR_MASKS, masks | PCNET32_CSR3_MASK_ALL);

	pcnet32_init_block* init = &nic->init;
	init->mode = static_cast<uint16_t>((nic->options & PCNET32_PORT_PORTSEL) << 7);
	// Ring sizes are given as powers of two, transmit in the top four bits and receive in bits 4
	// to 7. A 16-slot ring would be encoded as 4.
	init->tlen_rlen = (PCNET32_TX_RING_LOG2 << 12) | (PCNET32_RX_RING_LOG2 << 4);
	memcpy(init->phys_addr, netdev->hw_addr, ETH_ALEN);
	init->reserved = 0;
	// With every bit of the hash filter set, all multicast frames are accepted.
	init->filter[0] = init->filter[1] = 0xffffffff;
	init->rx_ring = static_cast<uint32_t>(virt_to_bus(nic->rx_ring));
	init->tx_ring = static_cast<uint32_t>(virt_to_bus(nic->tx_ring));
	// The chip fetches the block by itself after the init command, so all its fields must have
	// reached memory by then.
	mb();
	uint32_t init_addr = static_cast<uint32_t>(virt_to_bus(init));
	pcnet32_write_csr(nic, PCNET32_CSR_IADR_LOW, static_cast<uint16_t>(init_addr));
	pcnet32_write_csr(nic, PCNET32_CSR_IADR_HIGH, static_cast<uint16_t>(init_addr >> 16));

	pcnet32_write_csr(nic, PCNET32_CSR_FEATURES, PCNET32_CSR4_DEFAULT);
	pcnet32_write_csr(nic, PCNET32_CSR0, PCNET32_CSR0_INIT);
	// The chip is started whether or not it reported the block read.
	for (unsigned i = 0; i < PCNET32_INIT_WAIT_READS; i++) {
		// The loop ends when the chip reports the block read, or after a fixed number of tries
		// about a microsecond apart, so a silent chip cannot hang open.
		if (pcnet32_read_csr(nic, PCNET32_CSR0) & PCNET32_CSR0_IDON)
			break;
		udelay(1);
	}
	pcnet32_write_csr(nic, PCNET32_CSR0, PCNET32_CSR0_START);
	return 0;
}

static void pcnet32_close(net_device* netdev) {
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);
	// Stop the chip before its rings and buffers go back to the heap.
	pcnet32_reset(nic);
	pcnet32_write_csr(nic, PCNET32_CSR0, PCNET32_CSR0_STOP);
	// Undoes the 32-bit style that open selected.
	pcnet32_write_bcr(nic, PCNET32_BCR_STYLE, 0);
	pcnet32_free_rings(nic);
}

// ---- transmit and poll -----------------------------------------------------------------------

static void pcnet32_process_tx(pcnet32_nic* nic);

static int pcnet32_transmit(net_device* netdev, io_buffer* iobuf) {
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);
	// The ring fills between polls (a burst of acknowledgements does it): what the chip
	// has handed back since is free again.
	if (nic->tx_fill_count >= PCNET32_TX_RING_SIZE)
		pcnet32_process_tx(nic);
	// Still full after the reclaim: the frame is refused before its buffer is recorded, so the
	// driver keeps no reference to it. The length check below refuses in the same way.
	if (nic->tx_fill_count >= PCNET32_TX_RING_SIZE)
		return PCNET32_ENOTSUP;
	// The descriptor's byte count has 12 bits.
	if (iob_len(iobuf) > PCNET32_TX_MAX_LEN)
		return PCNET32_EINVAL_TX_LENGTH;
	uint32_t slot = nic->tx_curr;
	pcnet32_desc* desc = &nic->tx_ring[slot];
	nic->tx_iob[slot] = iobuf;
	// Negative two's complement again: a 60-byte frame is stored as 0xffc4.
	desc->length = static_cast<uint16_t>(-static_cast<int>(iob_len(iobuf)));
	desc->misc = 0;
	desc->addr = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	// Address and length must be in memory before the status write gives the descriptor to the
	// chip.
	mb();
	desc->status = PCNET32_TX_HANDOVER;
	uint16_t demand = PCNET32_CSR0_TXPOLL;
	// A CSR 0 write sets the interrupt enable to whatever the value holds, so leaving the bit out
	// would switch interrupts off.
	if (nic->irq_enabled)
		demand |= PCNET32_CSR0_INTEN;
	pcnet32_write_csr(nic, PCNET32_CSR0, demand);
	nic->tx_fill_count++;
	nic->tx_curr = (slot + 1) % PCNET32_TX_RING_SIZE;
	return 0;
}

static void pcnet32_process_tx(pcnet32_nic* nic) {
	// Counted by frames in flight: with the ring full, tail and head meet.
	while (nic->tx_fill_count > 0) {
		uint32_t slot = nic->tx_tail;
		pcnet32_desc* desc = &nic->tx_ring[slot];
		// Frames complete in ring order, so the first descriptor still owned by the chip ends the
		// walk.
		if (desc->status & PCNET32_DESC_OWN)
			break;
		netdev_tx_complete_err(nic->netdev, nic->tx_iob[slot], 0);
		nic->tx_iob[slot] = nullptr;
		memset(desc, 0, sizeof(*desc));
		nic->tx_fill_count--;
		nic->tx_tail = (slot + 1) % PCNET32_TX_RING_SIZE;
	}
}

// 0 or why the descriptor's frame cannot be passed up as its length says.
static int pcnet32_rx_check(const pcnet32_desc* desc, uint32_t* len) {
	if (desc->status & PCNET32_DESC_ERR)
		return PCNET32_EINVAL_ERROR;
	// Our buffers hold a whole frame; anything spanning descriptors was cut.
	constexpr uint16_t whole = PCNET32_DESC_STP | PCNET32_DESC_ENP;
	if ((desc->status & whole) != whole)
		return PCNET32_EINVAL_FRAGMENT;
	uint32_t mcnt = desc->misc & PCNET32_RX_MCNT_MASK;
	if (mcnt <= PCNET32_CRC_LEN || mcnt > PCNET32_RX_BUF_SIZE)
		return PCNET32_EINVAL_LENGTH;
	*len = mcnt - PCNET32_CRC_LEN;
	return 0;
}

static void pcnet32_process_rx(pcnet32_nic* nic) {
	// At most one trip around the ring per call: slots are re-armed as the loop goes, so steady
	// traffic could otherwise keep it here without end.
	for (unsigned n = 0; n < PCNET32_RX_RING_SIZE; n++) {
		uint32_t slot = nic->rx_curr;
		pcnet32_desc* desc = &nic->rx_ring[slot];
		io_buffer* iobuf = nic->rx_iob[slot];
		mb();
		// A slot whose re-arming failed has a zeroed descriptor that looks handed back; the
		// missing buffer is what marks it as empty.
		if ((desc->status & PCNET32_DESC_OWN) || !iobuf)
			break;
		uint32_t len = 0;
		int rc = pcnet32_rx_check(desc, &len);
		if (rc != 0) {
			// Either branch gives the buffer to the network layer, which is why the slot forgets
			// it below and needs a new one.
			netdev_rx_err(nic->netdev, iobuf, rc);
		} else {
			iob_put(iobuf, len);
			netdev_rx(nic->netdev, iobuf);
		}
		nic->rx_iob[slot] = nullptr;
		memset(desc, 0, sizeof(*desc));
		// Re-armed at once: a chip that finds its current descriptor not yet owned may
		// look ahead for one that is, and then fills the ring out of our order.
		pcnet32_arm_rx(nic, slot);
		nic->rx_curr = (slot + 1) % PCNET32_RX_RING_SIZE;
	}
}

static void pcnet32_poll(net_device* netdev) {
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);
	// Only the reported flags are written back: the command bits beside them (init,
	// start, transmit demand) would act again. The rings are walked whatever the status
	// said, since the descriptors' ownership is the truth.
	uint16_t status = pcnet32_read_csr(nic, PCNET32_CSR0);
	// Flags in CSR 0 are cleared by writing ones to them. That happens before the rings are
	// walked, so an event arriving during the walk raises its flag again.
	uint16_t ack = status & PCNET32_CSR0_ACK_MASK;
	if (nic->irq_enabled)
		ack |= PCNET32_CSR0_INTEN;
	// A demand the chip took while busy can be lost, and a full ring sends no new one:
	// ask again, in the same write, while frames wait.
	if (nic->tx_fill_count)
		ack |= PCNET32_CSR0_TXPOLL;
	pcnet32_write_csr(nic, PCNET32_CSR0, ack);
	pcnet32_process_tx(nic);
	pcnet32_process_rx(nic);
	// Gives slots left empty by a failed allocation another chance; without it reception would
	// stop at the first such slot.
	pcnet32_refill_rx(nic);
}

static void pcnet32_irq(net_device* netdev, int enable) {
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);
	if (!enable) {
		// Writing zero drops the interrupt enable and leaves the rest alone, since flags and
		// command bits act only on ones.
		pcnet32_write_csr(nic, PCNET32_CSR0, 0);
		nic->irq_enabled = 0;
		return;
	}
	uint16_t masks = pcnet32_read_csr(nic, PCNET32_CSR_MASKS);
	pcnet32_write_csr(nic, PCNET32_CSR_MASKS, masks & PCNET32_CSR3_RX_TX_UNMASK);
	pcnet32_write_csr(nic, PCNET32_CSR0, PCNET32_CSR0_INTEN);
	// Remembered because transmit and poll must repeat the enable bit in each of their own CSR 0
	// writes.
	nic->irq_enabled = 1;
}

static const net_device_operations pcnet32_operations = {
	.open = pcnet32_open,
	.close = pcnet32_close,
	.transmit = pcnet32_transmit,
	.poll = pcnet32_poll,
	.irq = pcnet32_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int pcnet32_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(pcnet32_nic));
	if (!netdev)
		return PCNET32_ENOMEM;
	netdev->op = &pcnet32_operations;
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	pcnet32_nic* nic = netdev_priv<pcnet32_nic>(netdev);
	nic->pdev = pci;
	nic->netdev = netdev;
	nic->irq_enabled = 0;
	nic->regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), PCNET32_IO_LEN);

	// Set beforehand for the jump below, as the access search returns a pointer and no error code.
	int rc = PCNET32_ENODEV_ACCESS;
	nic->access = pcnet32_find_access(nic->regs);
	if (!nic->access)
		goto err;
	rc = pcnet32_identify(nic);
	if (rc != 0)
		goto err_reset;
	adjust_pci_device(pci);
	rc = pcnet32_read_mac(nic, netdev->hw_addr);
	if (rc != 0)
		goto err_reset;
	nic->options = PCNET32_PORT_ASEL;
	// Boards whose address starts with 00:e0:75 get a fixed full-duplex GPSI port in place of
	// automatic selection.
	if (netdev->hw_addr[0] == 0x00 && netdev->hw_addr[1] == 0xe0 && netdev->hw_addr[2] == 0x75)
		nic->options = PCNET32_PORT_FD | PCNET32_PORT_GPSI;
	if (nic->mii)
		pcnet32_scan_phys(nic);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	// Nothing in the poll path looks at the link, so its state is reported once here, with no
	// error.
	netdev_link_err(netdev, 0);
	return 0;

// Failures after the access table is known also reset the chip. The plain err label skips that,
// because the reset would go through a null table.
err_reset:
	pcnet32_reset(nic);
err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void pcnet32_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	pcnet32_reset(netdev_priv<pcnet32_nic>(netdev));
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Three IDs cover all the supported versions; pcnet32_identify tells the chips apart by their ID
// registers and may still turn a matching device down.
static const pci_device_id pcnet32_nic_ids[] = {
	{"pcnet32", 0x1022, 0x2000, 0},
	{"pcnetfastiii", 0x1022, 0x2625, 0},
	{"amdhomepna", 0x1022, 0x2001, 0},
};

PCI_DRIVER(PCI_ORDER_PCNET32)
pcnet32_driver = {
	.ids = pcnet32_nic_ids,
	.id_count = TARN_ARRAY_SIZE(pcnet32_nic_ids),
	.probe = pcnet32_probe,
	.remove = pcnet32_remove,
};

} // namespace tarn
