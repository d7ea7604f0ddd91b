#pragma once
// AMD PCnet32 family (79C97x) over I/O ports: a 16-entry transmit ring and a 32-entry
// receive ring of 16-byte descriptors, described to the chip by an initialisation block.
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct io_buffer;
struct net_device;
struct pci_device;

// Port offsets from the I/O base. The address PROM is the first six bytes.
constexpr uint32_t PCNET32_IO_LEN = 0x20;
constexpr uint16_t PCNET32_PROM = 0x00;
constexpr uint16_t PCNET32_WIO_RDP = 0x10;
constexpr uint16_t PCNET32_WIO_RAP = 0x12;
constexpr uint16_t PCNET32_WIO_RESET = 0x14;
constexpr uint16_t PCNET32_WIO_BDP = 0x16;
constexpr uint16_t PCNET32_DWIO_RDP = 0x10;
constexpr uint16_t PCNET32_DWIO_RAP = 0x14;
constexpr uint16_t PCNET32_DWIO_RESET = 0x18;
constexpr uint16_t PCNET32_DWIO_BDP = 0x1c;

// Control and status registers.
constexpr uint32_t PCNET32_CSR0 = 0;
constexpr uint16_t PCNET32_CSR0_INIT = 0x0001;
constexpr uint16_t PCNET32_CSR0_START = 0x0002;
constexpr uint16_t PCNET32_CSR0_STOP = 0x0004;
constexpr uint16_t PCNET32_CSR0_TXPOLL = 0x0008;
constexpr uint16_t PCNET32_CSR0_INTEN = 0x0040;
constexpr uint16_t PCNET32_CSR0_IDON = 0x0100;
constexpr uint16_t PCNET32_CSR0_TINT = 0x0200;
constexpr uint16_t PCNET32_CSR0_RINT = 0x0400;
constexpr uint16_t PCNET32_CSR0_MERR = 0x0800;
constexpr uint16_t PCNET32_CSR0_MISS = 0x1000;
constexpr uint16_t PCNET32_CSR0_CERR = 0x2000;
constexpr uint16_t PCNET32_CSR0_BABL = 0x4000;
// The flags a written 1 clears; the low bits beside them are commands.
constexpr uint16_t PCNET32_CSR0_ACK_MASK = PCNET32_CSR0_BABL | PCNET32_CSR0_CERR | PCNET32_CSR0_MISS |
					   PCNET32_CSR0_MERR | PCNET32_CSR0_RINT | PCNET32_CSR0_TINT |
					   PCNET32_CSR0_IDON;
constexpr uint32_t PCNET32_CSR_IADR_LOW = 1;
constexpr uint32_t PCNET32_CSR_IADR_HIGH = 2;
constexpr uint32_t PCNET32_CSR_MASKS = 3;
constexpr uint16_t PCNET32_CSR3_IDONM = 0x0100;
constexpr uint16_t PCNET32_CSR3_TINTM = 0x0200;
constexpr uint16_t PCNET32_CSR3_RINTM = 0x0400;
constexpr uint16_t PCNET32_CSR3_MERRM = 0x1000;
constexpr uint16_t PCNET32_CSR3_BABLM = 0x4000;
// Polled: every interrupt source the driver does not use stays masked.
constexpr uint16_t PCNET32_CSR3_MASK_ALL =
	PCNET32_CSR3_BABLM | PCNET32_CSR3_MERRM | PCNET32_CSR3_RINTM | PCNET32_CSR3_TINTM | PCNET32_CSR3_IDONM;
constexpr uint16_t PCNET32_CSR3_RX_TX_UNMASK = static_cast<uint16_t>(~(PCNET32_CSR3_RINTM | PCNET32_CSR3_TINTM));
constexpr uint32_t PCNET32_CSR_FEATURES = 4;
constexpr uint16_t PCNET32_CSR4_JABM = 0x0001;     // jabber interrupt masked
constexpr uint16_t PCNET32_CSR4_TXSTRTM = 0x0004;  // transmit-start interrupt masked
constexpr uint16_t PCNET32_CSR4_RCVCCOM = 0x0010;  // collision-counter overflow masked
constexpr uint16_t PCNET32_CSR4_MFCOM = 0x0100;    // missed-frame-counter overflow masked
constexpr uint16_t PCNET32_CSR4_APAD_XMT = 0x0800; // short frames padded by the chip
constexpr uint16_t PCNET32_CSR4_DEFAULT =
	PCNET32_CSR4_APAD_XMT | PCNET32_CSR4_MFCOM | PCNET32_CSR4_RCVCCOM | PCNET32_CSR4_TXSTRTM | PCNET32_CSR4_JABM;
static_assert(PCNET32_CSR0_ACK_MASK == 0x7f00 && PCNET32_CSR3_MASK_ALL == 0x5700);
static_assert(PCNET32_CSR3_RX_TX_UNMASK == 0xf9ff && PCNET32_CSR4_DEFAULT == 0x0915);
constexpr uint32_t PCNET32_CSR_PADR = 12; // 12-14: station address
constexpr uint32_t PCNET32_CSR_TEST = 80;
constexpr uint32_t PCNET32_CSR_CHIP_ID_LOW = 88;
constexpr uint32_t PCNET32_CSR_CHIP_ID_HIGH = 89;
constexpr uint32_t PCNET32_CSR_TEST_CONTROL = 124;
constexpr uint16_t PCNET32_CSR124_RPA = 0x0010;

// Bus configuration registers.
constexpr uint32_t PCNET32_BCR_MISC = 2;
constexpr uint16_t PCNET32_BCR2_ASEL = 0x0002;
constexpr uint32_t PCNET32_BCR_DUPLEX = 9;
constexpr uint32_t PCNET32_BCR_BURST = 18;
constexpr uint32_t PCNET32_BCR_STYLE = 20;
constexpr uint16_t PCNET32_BCR20_SSIZE32 = 2;
constexpr uint32_t PCNET32_BCR_MII_CONTROL = 32;
constexpr uint32_t PCNET32_BCR_MII_ADDR = 33;
constexpr uint32_t PCNET32_BCR_MII_DATA = 34;
constexpr uint32_t PCNET32_BCR_PHY_SELECT = 49;

// The value CSR 0 reads right after a reset: stopped.
constexpr uint16_t PCNET32_CSR0_AFTER_RESET = PCNET32_CSR0_STOP;
// RAP holds a 7-bit index; this one reads back unchanged on a chip that decodes it.
constexpr uint16_t PCNET32_RAP_PROBE = 88;

// port options
constexpr uint32_t PCNET32_PORT_AUI = 0x00;
constexpr uint32_t PCNET32_PORT_10BT = 0x01;
constexpr uint32_t PCNET32_PORT_GPSI = 0x02;
constexpr uint32_t PCNET32_PORT_MII = 0x03;
constexpr uint32_t PCNET32_PORT_PORTSEL = 0x03;
constexpr uint32_t PCNET32_PORT_ASEL = 0x04;
constexpr uint32_t PCNET32_PORT_100 = 0x40;
constexpr uint32_t PCNET32_PORT_FD = 0x80;

constexpr unsigned PCNET32_TX_RING_SIZE = 16;
constexpr unsigned PCNET32_RX_RING_SIZE = 32;
constexpr unsigned PCNET32_TX_RING_LOG2 = 4;
constexpr unsigned PCNET32_RX_RING_LOG2 = 5;
constexpr size_t PCNET32_RX_BUF_SIZE = 1536;
constexpr size_t PCNET32_RING_ALIGN = 16;
constexpr unsigned PCNET32_CRC_LEN = 4;
constexpr unsigned PCNET32_INIT_WAIT_READS = 100;

// Descriptor status (the upper half of the second dword).
constexpr uint16_t PCNET32_DESC_OWN = 0x8000;
constexpr uint16_t PCNET32_DESC_ERR = 0x4000;
constexpr uint16_t PCNET32_DESC_STP = 0x0200;
constexpr uint16_t PCNET32_DESC_ENP = 0x0100;
constexpr uint16_t PCNET32_TX_HANDOVER = PCNET32_DESC_OWN | PCNET32_DESC_STP | PCNET32_DESC_ENP;
constexpr uint32_t PCNET32_RX_MCNT_MASK = 0x0fff;
constexpr size_t PCNET32_TX_MAX_LEN = 0x0fff;

// One descriptor in the 32-bit software style; little-endian like the host.
struct pcnet32_desc {
	uint32_t addr;
	uint16_t length; // minus the buffer size or frame length
	uint16_t status;
	uint32_t misc; // receive: message length with the CRC in bits 0-11
	uint32_t reserved;
};
static_assert(sizeof(pcnet32_desc) == 16);

// What the chip reads at initialisation.
struct alignas(4) pcnet32_init_block {
	uint16_t mode;
	uint16_t tlen_rlen;
	uint8_t phys_addr[6];
	uint16_t reserved;
	uint32_t filter[2];
	uint32_t rx_ring;
	uint32_t tx_ring;
};
static_assert(sizeof(pcnet32_init_block) == 28);

// Index-register access, in one of the chip's two I/O widths.
struct pcnet32_access {
	uint16_t (*read_csr)(const io_window& regs, uint32_t index);
	void (*write_csr)(const io_window& regs, uint32_t index, uint16_t value);
	uint16_t (*read_bcr)(const io_window& regs, uint32_t index);
	void (*write_bcr)(const io_window& regs, uint32_t index, uint16_t value);
	uint16_t (*read_rap)(const io_window& regs);
	void (*write_rap)(const io_window& regs, uint32_t index);
	void (*reset)(const io_window& regs);
};
extern const pcnet32_access pcnet32_access_16;
extern const pcnet32_access pcnet32_access_32;

struct pcnet32_nic {
	pcnet32_init_block init; // first: its address is handed to the chip
	pci_device* pdev;
	net_device* netdev;
	io_window regs;
	io_buffer* rx_iob[PCNET32_RX_RING_SIZE];
	io_buffer* tx_iob[PCNET32_TX_RING_SIZE];
	pcnet32_desc* rx_ring;
	pcnet32_desc* tx_ring;
	uint32_t rx_curr;
	uint32_t tx_curr;
	uint32_t tx_tail;
	uint32_t tx_fill_count;
	const pcnet32_access* access;
	uint32_t options;
	bool mii;
	bool fdx;
	uint16_t chip_version;
	uint8_t irq_enabled;
};

uint16_t pcnet32_mdio_read(pcnet32_nic* nic, unsigned phy, unsigned reg);
void pcnet32_refill_rx(pcnet32_nic* nic);

} // namespace tarn
