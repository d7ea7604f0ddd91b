#pragma once
// Intel gigabit controllers (8254x, 8257x, 8258x, I21x, I35x), and the descriptor
// rings the Intel 10 GbE drivers share with them.
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/nvs.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct io_buffer;

// ---- registers -------------------------------------------------------------------------

// The register block the first memory BAR decodes.
constexpr uint64_t INTEL_REGS_LEN = 0x20000;

constexpr uint32_t INTEL_CTRL = 0x0000;
constexpr uint32_t INTEL_CTRL_LRST = 1u << 3;
constexpr uint32_t INTEL_CTRL_ASDE = 1u << 5;
constexpr uint32_t INTEL_CTRL_SLU = 1u << 6;
constexpr uint32_t INTEL_CTRL_FRCSPD = 1u << 11;
constexpr uint32_t INTEL_CTRL_FRCDPLX = 1u << 12;
constexpr uint32_t INTEL_CTRL_RST = 1u << 26;
constexpr uint32_t INTEL_CTRL_PHY_RST = 1u << 31;

constexpr uint32_t INTEL_STATUS = 0x0008;
constexpr uint32_t INTEL_STATUS_LU = 1u << 1;

constexpr uint32_t INTEL_EERD = 0x0014;
constexpr uint32_t INTEL_EERD_START = 1u << 0;
constexpr uint32_t INTEL_EERD_DONE_SMALL = 1u << 4; // done bit of the 8-bit address layout
constexpr uint32_t INTEL_EERD_ADDR_SHIFT_SMALL = 8;
constexpr uint32_t INTEL_EERD_DONE_LARGE = 1u << 1; // done bit of the 14-bit address layout
constexpr uint32_t INTEL_EERD_ADDR_SHIFT_LARGE = 2;
constexpr uint32_t INTEL_EERD_DATA_SHIFT = 16;

constexpr uint32_t INTEL_ICR = 0x00c0;
constexpr uint32_t INTEL_IMS = 0x00d0;
constexpr uint32_t INTEL_IMC = 0x00d8;
constexpr uint32_t INTEL_IRQ_TXDW = 1u << 0;   // transmit descriptor written back
constexpr uint32_t INTEL_IRQ_TXQE = 1u << 1;   // transmit queue empty
constexpr uint32_t INTEL_IRQ_LSC = 1u << 2;    // link status change
constexpr uint32_t INTEL_IRQ_RXDMT0 = 1u << 4; // receive descriptors below threshold
constexpr uint32_t INTEL_IRQ_RXO = 1u << 6;    // receive overrun
constexpr uint32_t INTEL_IRQ_RXT0 = 1u << 7;   // receive timer
// Two more a PCI Express part (the 82574) raises in normal running: a received TCP
// acknowledgement, and "interrupt asserted" beside every other cause.
constexpr uint32_t INTEL_IRQ_RX_ACK = 1u << 17;
constexpr uint32_t INTEL_IRQ_ASSERTED = 1u << 31;
// Any cause beyond those a polled driver sees in normal running is counted as an error.
constexpr uint32_t INTEL_IRQ_UNEXPECTED = ~(INTEL_IRQ_TXDW | INTEL_IRQ_TXQE | INTEL_IRQ_LSC | INTEL_IRQ_RXDMT0 |
					    INTEL_IRQ_RXO | INTEL_IRQ_RXT0 | INTEL_IRQ_RX_ACK | INTEL_IRQ_ASSERTED);
constexpr uint32_t INTEL_IRQ_ENABLED = INTEL_IRQ_TXDW | INTEL_IRQ_LSC | INTEL_IRQ_RXT0;

constexpr uint32_t INTEL_RCTL = 0x0100;
constexpr uint32_t INTEL_RCTL_EN = 1u << 1;          // receiver enable
constexpr uint32_t INTEL_RCTL_UPE = 1u << 3;         // unicast promiscuous
constexpr uint32_t INTEL_RCTL_MPE = 1u << 4;         // multicast promiscuous
constexpr uint32_t INTEL_RCTL_BAM = 1u << 15;        // accept broadcast
constexpr uint32_t INTEL_RCTL_BSIZE_MASK = 3u << 16; // buffer size; 0 is 2048 bytes
constexpr uint32_t INTEL_RCTL_BSEX = 1u << 25;       // buffer size extension
constexpr uint32_t INTEL_RCTL_SECRC = 1u << 26;      // strip the CRC
// Open keeps what firmware set in RCTL but the buffer size, which it makes 2048 bytes.
constexpr uint32_t INTEL_RCTL_MASK = ~(INTEL_RCTL_BSIZE_MASK | INTEL_RCTL_BSEX);
// Unicast and multicast promiscuous: no filter is programmed, the stack chooses.
constexpr uint32_t INTEL_RCTL_VALUE =
	INTEL_RCTL_EN | INTEL_RCTL_UPE | INTEL_RCTL_MPE | INTEL_RCTL_BAM | INTEL_RCTL_SECRC;
constexpr uint32_t INTEL_TCTL = 0x0400;
constexpr uint32_t INTEL_TCTL_EN = 1u << 1;    // transmitter enable
constexpr uint32_t INTEL_TCTL_PSP = 1u << 3;   // pad short packets
constexpr unsigned INTEL_TCTL_CT_SHIFT = 4;    // collision threshold, 8 bits
constexpr unsigned INTEL_TCTL_COLD_SHIFT = 12; // collision distance, 10 bits
constexpr uint32_t INTEL_TCTL_MASK = ~((0xffu << INTEL_TCTL_CT_SHIFT) | (0x3ffu << INTEL_TCTL_COLD_SHIFT));
constexpr uint32_t INTEL_TCTL_VALUE =
	INTEL_TCTL_EN | INTEL_TCTL_PSP | (15u << INTEL_TCTL_CT_SHIFT) | (64u << INTEL_TCTL_COLD_SHIFT);
static_assert(INTEL_RCTL_MASK == 0xfdfcffff && INTEL_RCTL_VALUE == 0x0400801a);
static_assert(INTEL_TCTL_MASK == 0xffc0000f && INTEL_TCTL_VALUE == 0x000400fa);
static_assert(INTEL_IRQ_UNEXPECTED == 0x7ffdff28);

constexpr uint32_t INTEL_PBA = 0x1000;
constexpr uint32_t INTEL_PBS = 0x1008;
constexpr uint32_t INTEL_PBA_SPLIT = 8;
constexpr uint32_t INTEL_PBS_SPLIT = 0x10;

constexpr uint32_t INTEL_RAL0 = 0x5400;
constexpr uint32_t INTEL_RAH0 = 0x5404;
constexpr uint32_t INTEL_RAH0_AV = 1u << 31;
constexpr uint32_t INTEL_RAH_OFFSET = INTEL_RAH0 - INTEL_RAL0;

constexpr uint32_t INTEL_REG_5BBC = 0x5bbc;
constexpr uint32_t INTEL_REG_5BBC_BIT = 1u << 13;

// A descriptor ring's register group, from its base.
constexpr uint32_t INTEL_TD = 0x3800;
constexpr uint32_t INTEL_RD = 0x2800;
constexpr uint32_t INTEL_xDBAL = 0x00;
constexpr uint32_t INTEL_xDBAH = 0x04;
constexpr uint32_t INTEL_xDLEN = 0x08;
constexpr uint32_t INTEL_xDH = 0x10;
constexpr uint32_t INTEL_xDT = 0x18;
constexpr uint32_t INTEL_xDCTL = 0x28;
constexpr uint32_t INTEL_xDCTL_ENABLE = 1u << 25;

// Driver data flags of the PCI ids.
constexpr unsigned long INTEL_PBS_ERRATA = 0x01;     // set the packet buffer split at reset
constexpr unsigned long INTEL_ICR_UNRELIABLE = 0x02; // always treat the receive cause as set
constexpr unsigned long INTEL_NO_PHY_RST = 0x04;     // never reset the PHY at reset
constexpr unsigned long INTEL_NO_ASDE = 0x08;        // no automatic speed detection
constexpr unsigned long INTEL_SET_5BBC = 0x10;       // set bit 13 of 0x5bbc at open

// ---- descriptors -----------------------------------------------------------------------

constexpr unsigned INTEL_NUM_DESC = 16;
constexpr unsigned INTEL_RING_LEN = INTEL_NUM_DESC * 16;
constexpr unsigned INTEL_TX_FILL = INTEL_NUM_DESC - 1; // head == tail means empty
constexpr unsigned INTEL_RX_FILL = 8;
constexpr size_t INTEL_RX_MAX_LEN = 2048;

constexpr uint8_t INTEL_DESC_CMD_EOP = 0x01;
constexpr uint8_t INTEL_DESC_CMD_IFCS = 0x02;
constexpr uint8_t INTEL_DESC_CMD_RS = 0x08;
constexpr uint8_t INTEL_DESC_STATUS_DD = 0x01;
constexpr uint8_t INTEL_DESC_STATUS_EOP = 0x02;
constexpr uint8_t INTEL_DESC_ERR_CE = 0x01;
constexpr uint16_t INTEL_DESC_ADV_CMD = 0x2b30; // data, end of packet, FCS, status, extended
constexpr unsigned INTEL_DESC_ADV_PAYLEN_SHIFT = 14;

struct intel_descriptor {
	uint64_t address;
	uint16_t length;
	uint8_t b10; // transmit: checksum offset; receive: checksum low byte
	uint8_t b11; // transmit: command; receive: checksum high byte
	uint8_t status;
	uint8_t b13; // transmit: checksum start; receive: errors
	uint16_t special;
};
static_assert(sizeof(intel_descriptor) == 16);

// ---- records ---------------------------------------------------------------------------

struct intel_ring {
	intel_descriptor* desc;
	uint32_t prod; // free-running; index = counter % INTEL_NUM_DESC
	uint32_t cons;
	uint32_t reg; // register group base
	size_t len;   // descriptor block bytes
	void (*describe)(intel_descriptor* desc, uint64_t addr, size_t len);
};

struct intel_mailbox {
	uint32_t ctrl;
	uint32_t mem;
};

struct intel_nic {
	io_window regs;
	unsigned port;
	unsigned long flags;
	uint32_t force_icr; // ORed into every cause read
	nvs_device eeprom;
	uint32_t eerd_done;
	uint32_t eerd_addr_shift;
	intel_mailbox mbox;
	intel_ring tx;
	intel_ring rx;
	io_buffer* rx_iobuf[INTEL_NUM_DESC];
	bool rx_discard; // dropping the rest of a frame spread over several buffers
};

constexpr unsigned INTEL_OBJECT = error_object(driver_object::intel);
constexpr int INTEL_ENOMEM = make_error(ENOMEM, INTEL_OBJECT);
constexpr int INTEL_ENODEV = make_error(ENODEV, INTEL_OBJECT);
constexpr int INTEL_ENOENT = make_error(ENOENT, INTEL_OBJECT);
constexpr int INTEL_ETIMEDOUT = make_error(ETIMEDOUT, INTEL_OBJECT);
constexpr int INTEL_ENOBUFS = make_error(ENOBUFS, INTEL_OBJECT);
constexpr int INTEL_ENOTSUP = make_error(ENOTSUP, INTEL_OBJECT);
constexpr int INTEL_EIO = make_error(EIO, INTEL_OBJECT);
constexpr int INTEL_EINVAL_RX = make_error(EINVAL, INTEL_OBJECT, 1);     // bad received length
constexpr int INTEL_EINVAL_EEPROM = make_error(EINVAL, INTEL_OBJECT, 2); // outside one word

// ---- shared with the 10 GbE drivers ----------------------------------------------------

inline void intel_init_ring(intel_ring* ring, uint32_t reg, void (*describe)(intel_descriptor*, uint64_t, size_t)) {
	ring->len = INTEL_RING_LEN;
	ring->reg = reg;
	ring->describe = describe;
}
void intel_describe_tx(intel_descriptor* desc, uint64_t addr, size_t len);
void intel_describe_tx_adv(intel_descriptor* desc, uint64_t addr, size_t len);
void intel_describe_rx(intel_descriptor* desc, uint64_t addr, size_t len);
void intel_reset_ring(intel_nic* intel, uint32_t reg);
int intel_create_ring(intel_nic* intel, intel_ring* ring);
int intel_create_rings(intel_nic* intel);
void intel_destroy_rings(intel_nic* intel);
void intel_read_ra(intel_nic* intel, uint32_t ral, uint8_t* mac);
void intel_write_ra(intel_nic* intel, uint32_t ral, const uint8_t* mac);
void intel_destroy_ring(intel_nic* intel, intel_ring* ring);
void intel_refill_rx(intel_nic* intel);
void intel_empty_rx(intel_nic* intel);
int intel_transmit(net_device* netdev, io_buffer* iobuf);
void intel_poll_tx(net_device* netdev);
void intel_poll_rx(net_device* netdev);

} // namespace tarn
