// NetXen NX 10 GbE adapters, one net device per PCI function. The chip's register space
// is reached through a sliding window in BAR 0; the adapter's firmware is brought up (or
// found up) by a register handshake, and creates the receive and transmit contexts the
// rings live in on signed commands. Per-port firmware settings appear as "clp".
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- register windows ------------------------------------------------------------------------

constexpr uint32_t NX_BAR_128M = 128 * 1024 * 1024;
constexpr uint32_t NX_BAR_32M = 32 * 1024 * 1024;
constexpr uint32_t NX_BAR_2M = 2 * 1024 * 1024;
// No window function can produce this value: the two wide maps yield 0 or 0x2000000, and the 2 MiB
// map leaves the low 16 bits clear. With it in current_window, the first register access programs
// the window, whatever the chip was left set to.
constexpr uint32_t NX_WINDOW_NONE = ~uint32_t(0);

constexpr uint32_t NX_WIDE_OFFSET_MASK = 0x1ffffff;
constexpr uint32_t NX_WIDE_WINDOW_MASK = 0x2000000;
constexpr uint32_t NX_128M_BASE = 0x6000000;
constexpr uint32_t NX_128M_WINDOW_REG = 0x6110210;
constexpr uint32_t NX_32M_WINDOW_REG = 0x110210;
constexpr uint32_t NX_2M_OFFSET_MASK = 0xffff;
constexpr uint32_t NX_2M_BASE = 0x1e0000;
constexpr uint32_t NX_2M_WINDOW_MASK = 0xf0000;
constexpr uint32_t NX_2M_WINDOW_REG = 0x130060;

// The 2 MiB map's chip blocks (address bits 20 and up) and their window bases.
struct nx_block {
	uint32_t block;
	uint32_t base;
};
static const nx_block nx_2m_blocks[] = {
	{0x01, 0x773}, {0x22, 0x416}, {0x33, 0x421}, {0x02, 0x295}, {0x11, 0x340},
	{0x12, 0x341}, {0x13, 0x342}, {0x14, 0x343}, {0x0f, 0x34b},
};

// ---- chip registers --------------------------------------------------------------------------

constexpr uint32_t NX_CRB_BASE = 0x2202000; // offsets the firmware answers with start here
constexpr uint32_t NX_FW_CMD = 0x2202218;
constexpr uint32_t NX_FW_CMD_BUSY = 1u << 31;
constexpr uint32_t NX_FW_ARG1 = 0x220221c;
constexpr uint32_t NX_FW_ARG2 = 0x2202220;
constexpr uint32_t NX_FW_ARG3 = 0x2202224;
constexpr uint32_t NX_FW_SIGNATURE = 0x2202228;
constexpr uint32_t NX_FW_SIGNATURE_BASE = 0xcafe0100;
constexpr uint32_t NX_FW_OK = 1, NX_FW_EIO = 2, NX_FW_ETIMEDOUT = 3;
constexpr uint32_t NX_CMD_CREATE_RX = 7, NX_CMD_DESTROY_RX = 8, NX_CMD_CREATE_TX = 9, NX_CMD_DESTROY_TX = 10;

constexpr uint32_t NX_SETTINGS_CMD = 0x22020c0;
constexpr uint32_t NX_SETTINGS_DATA_HI = 0x22020c4; // bytes 4-7
constexpr uint32_t NX_SETTINGS_DATA_LO = 0x22020c8; // bytes 0-3
constexpr uint32_t NX_SETTINGS_CTRL = 0x22020cc;
constexpr uint32_t NX_SETTINGS_CTRL_START = 1;
constexpr uint32_t NX_SETTINGS_CTRL_READY = 1u << 1;
constexpr unsigned NX_SETTINGS_LAST_SHIFT = 7, NX_SETTINGS_PORT_SHIFT = 8, NX_SETTINGS_LEN_SHIFT = 16,
		   NX_SETTINGS_OFFSET_SHIFT = 24;

constexpr uint32_t NX_PORT_MASK_REG = 0x22020fc;
constexpr uint32_t NX_PEG_TUNE = 0x2202198;
constexpr uint32_t NX_MAC_BASE = 0x22021c0;
constexpr uint32_t NX_MAC_STRIDE = 12;
constexpr uint32_t NX_COLD_BOOT = 0x22021fc;
constexpr uint32_t NX_COLD_BOOT_MAGIC = 0x55555555;
constexpr uint32_t NX_REG_223C = 0x220223c;
constexpr uint32_t NX_REG_2240 = 0x2202240;
constexpr uint32_t NX_CMDPEG_STATE = 0x2202250;
constexpr uint32_t NX_CMDPEG_READY = 0xff01;
// Written by the driver once the firmware reports ready. The register's address does not depend on
// the port, so a later handshake, for instance by another function of the adapter, reads this
// value and takes the warm path instead of starting the firmware again.
constexpr uint32_t NX_CMDPEG_ACK = 0xf00f;
constexpr uint32_t NX_LINK = 0x2202298;
constexpr uint32_t NX_REG_22FC = 0x22022fc;
constexpr uint32_t NX_RCVPEG_STATE = 0x220233c;
constexpr uint32_t NX_RCVPEG_READY = 0xff01;
constexpr uint32_t NX_BOOT_CHECK = 0x3300008;
constexpr uint32_t NX_BOOT_CHECK_OK = 0x0080000f;
constexpr uint32_t NX_BOOT_START = 0x330005c;
constexpr uint32_t NX_BOOT_START_VALUE = 0x31;
// Registers the warm path reads and writes back, in this order.
static const uint32_t nx_warm_registers[] = {0x1100030, 0x1200030, 0x1300030, 0x1400030, 0xf00030};

constexpr uint32_t NX_IRQ_VECTOR = 0x110100;
constexpr unsigned NX_IRQ_VECTOR_PORT_SHIFT = 7;
constexpr uint32_t NX_IRQ_STATE = 0x11206c;
constexpr unsigned NX_IRQ_STATE_SHIFT = 8;
constexpr uint32_t NX_IRQ_STATE_MASK = 0x3;
constexpr uint32_t NX_IRQ_STATE_ASSERTED = 2;
constexpr uint32_t NX_IRQ_MASK_VALUE = 0xfbff;
// Indexed by nx->port, which is the PCI function number 0 to 7. The addresses are not evenly
// spaced (0x110118 is followed by 0x110160), hence a table and not a stride.
static const uint32_t nx_irq_status_regs[8] = {0x110118, 0x110160, 0x110164, 0x110168,
					       0x110360, 0x110364, 0x110368, 0x11036c};
static const uint32_t nx_irq_mask_regs[8] = {0x110128, 0x110170, 0x110174, 0x110178,
					     0x110370, 0x110374, 0x110378, 0x11037c};

constexpr uint32_t NX_PCI_REG_C8 = 0xc8;
constexpr uint32_t NX_PCI_REG_C8_VALUE = 0x000f1000;

constexpr unsigned NX_HANDSHAKE_POLLS = 50;
constexpr unsigned NX_FW_CMD_POLLS = 2000;
constexpr unsigned NX_SETTINGS_POLLS = 500;
constexpr unsigned long NX_LINK_POLLS = 4096;

// ---- rings -----------------------------------------------------------------------------------

constexpr unsigned NX_RX_COUNT = 32;
// Half of the 32 ring entries, so the producer index cannot catch up with entries still posted. A
// handle is also the index of the buffer in rx_iobufs.
constexpr unsigned NX_RX_FILL = 16; // buffers, by handle
constexpr unsigned NX_TX_COUNT = 8;
constexpr size_t NX_RX_BUF_LEN = 1546;
// Layout of the one DMA block: 32 receive descriptors of 16 bytes fill 0x000 to 0x1ff, 32 status
// entries 0x200 to 0x3ff, 8 commands of 64 bytes 0x400 to 0x5ff. Eight bytes at 0x600 hold the
// consumer word, which gives the length 1544. Changing a ring count means moving the offsets
// behind it.
constexpr size_t NX_RXDESC_OFFSET = 0x000;
constexpr size_t NX_STATUS_OFFSET = 0x200;
constexpr size_t NX_CMD_OFFSET = 0x400;
constexpr size_t NX_CONSUMER_OFFSET = 0x600;
constexpr size_t NX_DMA_LEN = 1544;
constexpr size_t NX_DMA_ALIGN = 16;

struct nx_rxdesc {
	uint64_t handle_len;
	uint64_t addr;
};
struct nx_status {
	uint64_t word0;
	uint64_t word1;
};
struct nx_cmd {
	uint64_t word[8];
};
static_assert(sizeof(nx_rxdesc) == 16 && sizeof(nx_status) == 16 && sizeof(nx_cmd) == 64);

// Fields of the first status word. For example 0x0d0000005003c000 has owner 1 (bits 56-57), opcode
// 3 (bits 58-63), offset 0, handle 5 and length 60.
constexpr unsigned NX_STATUS_OWNER_SHIFT = 56;
constexpr uint64_t NX_STATUS_OWNER_MASK = 0x3;
constexpr unsigned NX_STATUS_OPCODE_SHIFT = 58;
constexpr uint64_t NX_STATUS_OPCODE_MASK = 0x3f;
constexpr uint64_t NX_OPCODE_RX = 3, NX_OPCODE_RX_LRO = 4;
constexpr unsigned NX_STATUS_LEN_SHIFT = 12;
constexpr uint64_t NX_STATUS_LEN_MASK = 0xffff;
constexpr unsigned NX_STATUS_HANDLE_SHIFT = 28;
constexpr uint64_t NX_STATUS_HANDLE_MASK = 0xfff;
constexpr unsigned NX_STATUS_OFFSET_SHIFT = 48;
constexpr uint64_t NX_STATUS_OFFSET_MASK = 0x1f;

constexpr uint64_t NX_TX_OPCODE = (uint64_t(1) << 32) | 0x800000;
constexpr unsigned NX_TX_LEN_SHIFT = 40;
constexpr uint64_t NX_FILTER_OPCODE = 0x0a000000;
constexpr uint64_t NX_FILTER_ADD = 1, NX_FILTER_DELETE = 2;

// Context requests: the firmware writes its answer into the same block.
constexpr size_t NX_RX_REQ_LEN = 400;
// Size of the request part alone, as told to the firmware. The answer begins right behind it at
// the same offset, 0xe0, so the block allocated is longer than this.
constexpr uint32_t NX_RX_REQ_SIZE = 0xe0;
constexpr size_t NX_RX_RESP = 0xe0;
constexpr size_t NX_RX_RESP_ID = 0xf4;
constexpr size_t NX_RX_RESP_PRODUCER = 0x178;
constexpr size_t NX_RX_RESP_STATUS_CONSUMER = 0x180;
constexpr size_t NX_RX_RESP_IRQ_MASK = 0x184;
constexpr size_t NX_TX_REQ_LEN = 352;
constexpr uint32_t NX_TX_REQ_SIZE = 0xd0;
constexpr size_t NX_TX_RESP = 0xd0;
constexpr size_t NX_TX_RESP_ID = 0xd4;
constexpr size_t NX_TX_RESP_PRODUCER = 0xd8;

constexpr unsigned NX_OBJECT = error_object(driver_object::netxen);
constexpr int NX_ENOMEM = make_error(ENOMEM, NX_OBJECT);
constexpr int NX_EINVAL = make_error(EINVAL, NX_OBJECT);
constexpr int NX_EINVAL_RX = make_error(EINVAL, NX_OBJECT, 1); // a receive entry no buffer can hold
constexpr int NX_EIO = make_error(EIO, NX_OBJECT);
constexpr int NX_ETIMEDOUT = make_error(ETIMEDOUT, NX_OBJECT);
constexpr int NX_EPROTO = make_error(EPROTO, NX_OBJECT);
constexpr int NX_ENOTSUP = make_error(ENOTSUP, NX_OBJECT);
constexpr int NX_ENOBUFS = make_error(ENOBUFS, NX_OBJECT);
constexpr int NX_ECANCELED = make_error(ECANCELED, NX_OBJECT);

struct nx_nic;
using nx_window_fn = uint32_t (*)(nx_nic* nx, uint32_t reg);

struct nx_nic {
	io_window bar0;
	// Last value written to the window register. It is right only while nx_set_window is the one
	// place that moves the window.
	uint32_t current_window;
	nx_window_fn window_access;
	uint32_t port;

	uint16_t rx_context_id;
	uint32_t rxdesc_producer_reg;
	uint32_t status_consumer_reg;
	uint32_t status_irq_mask_reg;
	uint32_t irq_enabled;
	uint32_t rxdesc_producer;
	uint32_t rxdesc_consumer;
	uint32_t status_consumer;
	// Buffers posted to the chip, by handle. A null entry means the handle is free, which is what
	// nx_refill_rx looks for.
	io_buffer* rx_iobufs[NX_RX_FILL];

	uint16_t tx_context_id;
	uint32_t cmd_producer_reg;
	uint32_t cmd_producer;
	uint32_t cmd_consumer;
	// Buffer belonging to each command slot, null for slots that carry a filter command and so
	// have nothing to complete.
	io_buffer* tx_iobufs[NX_TX_COUNT];

	// Block shared with the firmware: receive descriptors, status ring, command ring and consumer
	// word. Null while the device is closed after an open.
	uint8_t* dma;
	uint32_t link_state;
	unsigned long link_countdown;
	settings clp;
};

// ---- window functions ------------------------------------------------------------------------

// Moves the window only when it must: each move is a register write and read-back.
static void nx_set_window(nx_nic* nx, uint32_t window_reg, uint32_t value) {
	if (nx->current_window == value)
		return;
	// The read-back forces the posted write out to the chip. Without it the access that follows
	// could still land in the old window. The cached value changes only after both.
	nx->bar0.write32(window_reg, value);
	nx->bar0.read32(window_reg);
	nx->current_window = value;
}

// Bit 25 of the address selects the window and the low 25 bits are the offset. Register 0x2202218
// sets the window to 0x2000000 and becomes BAR offset 0x202218 + 0x6000000 = 0x6202218.
static uint32_t nx_window_128m(nx_nic* nx, uint32_t reg) {
	nx_set_window(nx, NX_128M_WINDOW_REG, reg & NX_WIDE_WINDOW_MASK);
	return (reg & NX_WIDE_OFFSET_MASK) + NX_128M_BASE;
}

static uint32_t nx_window_32m(nx_nic* nx, uint32_t reg) {
	nx_set_window(nx, NX_32M_WINDOW_REG, reg & NX_WIDE_WINDOW_MASK);
	return reg & NX_WIDE_OFFSET_MASK;
}

// Address bits 20 and up choose the table row, bits 16-19 go into the window value, and the low 16
// bits are the offset within the 64 KiB window. Register 0x11206c is block 0x01, so the window
// becomes 0x77310000 and the BAR offset 0x1e206c. A register in a new block needs a row in
// nx_2m_blocks.
static uint32_t nx_window_2m(nx_nic* nx, uint32_t reg) {
	for (const nx_block& b : nx_2m_blocks) {
		if (b.block == reg >> 20) {
			nx_set_window(nx, NX_2M_WINDOW_REG, (b.base << 20) | (reg & NX_2M_WINDOW_MASK));
			return (reg & NX_2M_OFFSET_MASK) + NX_2M_BASE;
		}
	}
	return 0;
}

// The window function runs while the argument is evaluated, so the window is in place before the
// access itself. The offset it returns must not be kept: the next access may move the window.
static uint32_t nx_readl(nx_nic* nx, uint32_t reg) { return nx->bar0.read32(nx->window_access(nx, reg)); }
static void nx_writel(nx_nic* nx, uint32_t reg, uint32_t value) { nx->bar0.write32(nx->window_access(nx, reg), value); }

// ---- firmware --------------------------------------------------------------------------------

static int nx_handshake(nx_nic* nx) {
	// Warm path: the firmware was already acknowledged by an earlier handshake, so nothing is
	// started again and just the registers in nx_warm_registers are read and written back.
	if (nx_readl(nx, NX_CMDPEG_STATE) == NX_CMDPEG_ACK) {
		for (uint32_t reg : nx_warm_registers)
			nx_writel(nx, reg, nx_readl(nx, reg));
	} else {
		// While the cold-boot marker is still present the boot check must hold its good value, or
		// starting the firmware is refused. The marker is cleared next, so the check is not
		// repeated on a later attempt.
		if (nx_readl(nx, NX_COLD_BOOT) == NX_COLD_BOOT_MAGIC && nx_readl(nx, NX_BOOT_CHECK) != NX_BOOT_CHECK_OK)
			return NX_EIO;
		nx_writel(nx, NX_COLD_BOOT, 0);
		nx_writel(nx, NX_PEG_TUNE, 5);
		nx_writel(nx, NX_REG_2240, 0);
		nx_writel(nx, NX_REG_223C, 0);
		nx_writel(nx, NX_REG_22FC, 0);
		nx_writel(nx, NX_BOOT_START, NX_BOOT_START_VALUE);
		unsigned i = 0;
		// At most 50 reads with a second between them, so a firmware that does not come up costs
		// about 49 seconds before the probe fails.
		while (nx_readl(nx, NX_CMDPEG_STATE) != NX_CMDPEG_READY) {
			if (++i >= NX_HANDSHAKE_POLLS)
				return NX_ETIMEDOUT;
			mdelay(1000);
		}
		nx_writel(nx, NX_CMDPEG_STATE, NX_CMDPEG_ACK);
	}
	// Both paths end here: the receive side has its own ready state and must report it too, since
	// the contexts are created by the same firmware. It is read twice, a second apart.
	for (unsigned i = 0; i < 2; i++) {
		if (nx_readl(nx, NX_RCVPEG_STATE) == NX_RCVPEG_READY)
			return 0;
		mdelay(1000);
	}
	return NX_ETIMEDOUT;
}

// Runs one firmware command and waits for its answer, about two seconds at most. The answer
// replaces the command in the same register, so one command can be outstanding at a time. The
// signature carries the port: port 2 signs with 0xcafe0102.
static int nx_fw_cmd(nx_nic* nx, uint32_t cmd, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
	nx_writel(nx, NX_FW_SIGNATURE, NX_FW_SIGNATURE_BASE | nx->port);
	nx_writel(nx, NX_FW_ARG1, arg1);
	nx_writel(nx, NX_FW_ARG2, arg2);
	nx_writel(nx, NX_FW_ARG3, arg3);
	// Must come last: the busy bit hands the command over, and the signature and arguments have to
	// be in their registers by then. The firmware clears the bit when it has put its result there.
	nx_writel(nx, NX_FW_CMD, cmd | NX_FW_CMD_BUSY);
	for (unsigned i = 0; i < NX_FW_CMD_POLLS; i++) {
		mdelay(1);
		uint32_t rsp = nx_readl(nx, NX_FW_CMD);
		if (rsp & NX_FW_CMD_BUSY)
			continue;
		switch (rsp) {
		case NX_FW_OK:
			return 0;
		case NX_FW_EIO:
			return NX_EIO;
		case NX_FW_ETIMEDOUT:
			return NX_ETIMEDOUT;
		default:
			// An answer outside the three known codes is reported as a protocol error, not taken
			// for success.
			return NX_EPROTO;
		}
	}
	return NX_ETIMEDOUT;
}

template <typename T> static void nx_put(uint8_t* block, size_t offset, T value) {
	memcpy(block + offset, &value, sizeof(T));
}
template <typename T> static T nx_get(const uint8_t* block, size_t offset) {
	T value;
	memcpy(&value, block + offset, sizeof(T));
	return value;
}

// The firmware gets the block's bus address in two halves, high first: 0x123456780 is passed as
// 0x1 and 0x23456780. The block has to stay allocated until the command returns, because the
// answer is written into it.
static int nx_context_cmd(nx_nic* nx, uint32_t cmd, uint8_t* req, uint32_t size) {
	uint64_t bus = virt_to_bus(req);
	return nx_fw_cmd(nx, cmd, uint32_t(bus >> 32), uint32_t(bus), size);
}

static int nx_create_rx_context(nx_nic* nx) {
	auto* req = static_cast<uint8_t*>(alloc_memblock(NX_RX_REQ_LEN, NX_DMA_ALIGN, 0));
	if (!req)
		return NX_ENOMEM;
	memset(req, 0, NX_RX_REQ_LEN);
	nx_put<uint64_t>(req, 0x00, virt_to_bus(req + NX_RX_RESP));
	nx_put<uint32_t>(req, 0x08, 5);
	nx_put<uint64_t>(req, 0x18, 1);
	nx_put<uint32_t>(req, 0x24, 0x18);
	nx_put<uint16_t>(req, 0x28, 1);
	nx_put<uint16_t>(req, 0x2a, 1);
	// The ring addresses come from nx->dma, so nx_open must have allocated and cleared the block
	// before. The buffer length is given here once for the whole ring, and the descriptors posted
	// later do not repeat it.
	nx_put<uint64_t>(req, 0xb0, virt_to_bus(nx->dma + NX_RXDESC_OFFSET));
	nx_put<uint64_t>(req, 0xb8, NX_RX_BUF_LEN);
	nx_put<uint64_t>(req, 0xc0, NX_RX_COUNT);
	nx_put<uint64_t>(req, 0xc8, virt_to_bus(nx->dma + NX_STATUS_OFFSET));
	nx_put<uint32_t>(req, 0xd0, NX_RX_COUNT);
	int rc = nx_context_cmd(nx, NX_CMD_CREATE_RX, req, NX_RX_REQ_SIZE);
	if (rc == 0) {
		// The answer gives register offsets relative to NX_CRB_BASE, which are made absolute here
		// so that nx_writel can take them directly. They are stored on success alone; a failed
		// command leaves the old values.
		nx->rx_context_id = static_cast<uint16_t>(nx_get<uint32_t>(req, NX_RX_RESP_ID));
		nx->rxdesc_producer_reg = NX_CRB_BASE + nx_get<uint32_t>(req, NX_RX_RESP_PRODUCER);
		nx->status_consumer_reg = NX_CRB_BASE + nx_get<uint32_t>(req, NX_RX_RESP_STATUS_CONSUMER);
		nx->status_irq_mask_reg = NX_CRB_BASE + nx_get<uint32_t>(req, NX_RX_RESP_IRQ_MASK);
	}
	free_memblock(req, NX_RX_REQ_LEN);
	return rc;
}

static int nx_create_tx_context(nx_nic* nx) {
	auto* req = static_cast<uint8_t*>(alloc_memblock(NX_TX_REQ_LEN, NX_DMA_ALIGN, 0));
	if (!req)
		return NX_ENOMEM;
	memset(req, 0, NX_TX_REQ_LEN);
	nx_put<uint64_t>(req, 0x00, virt_to_bus(req + NX_TX_RESP));
	nx_put<uint64_t>(req, 0x08, virt_to_bus(nx->dma + NX_CONSUMER_OFFSET));
	nx_put<uint32_t>(req, 0x18, 5);
	nx_put<uint32_t>(req, 0x28, 1);
	nx_put<uint64_t>(req, 0x38, virt_to_bus(nx->dma + NX_CMD_OFFSET));
	nx_put<uint32_t>(req, 0x40, NX_TX_COUNT);
	int rc = nx_context_cmd(nx, NX_CMD_CREATE_TX, req, NX_TX_REQ_SIZE);
	if (rc == 0) {
		nx->tx_context_id = static_cast<uint16_t>(nx_get<uint32_t>(req, NX_TX_RESP_ID));
		nx->cmd_producer_reg = NX_CRB_BASE + nx_get<uint32_t>(req, NX_TX_RESP_PRODUCER);
	}
	free_memblock(req, NX_TX_REQ_LEN);
	return rc;
}

// The id and registers are cleared only once the firmware confirms. The result matters to
// nx_release_rings, which frees memory according to it.
static int nx_destroy_rx_context(nx_nic* nx) {
	int rc = nx_fw_cmd(nx, NX_CMD_DESTROY_RX, nx->rx_context_id, 0, 0);
	if (rc == 0) {
		nx->rx_context_id = 0;
		nx->rxdesc_producer_reg = nx->status_consumer_reg = nx->status_irq_mask_reg = 0;
	}
	return rc;
}

static int nx_destroy_tx_context(nx_nic* nx) {
	int rc = nx_fw_cmd(nx, NX_CMD_DESTROY_TX, nx->tx_context_id, 0, 0);
	if (rc == 0) {
		nx->tx_context_id = 0;
		nx->cmd_producer_reg = 0;
	}
	return rc;
}

// ---- command ring ----------------------------------------------------------------------------

static nx_cmd* nx_cmd_ring(nx_nic* nx) { return reinterpret_cast<nx_cmd*>(nx->dma + NX_CMD_OFFSET); }

// One slot stays empty so that equal indices mean an empty ring, which leaves 7 commands in flight
// out of 8. With the consumer at 0, the ring is full at producer 7.
static bool nx_cmd_full(const nx_nic* nx) { return (nx->cmd_producer + 1) % NX_TX_COUNT == nx->cmd_consumer; }

// The caller must have checked nx_cmd_full and set tx_iobufs for the current producer slot,
// because this moves the producer on.
static void nx_post_cmd(nx_nic* nx, const nx_cmd& cmd) {
	nx_cmd_ring(nx)[nx->cmd_producer] = cmd;
	nx->cmd_producer = (nx->cmd_producer + 1) % NX_TX_COUNT;
	// The command must be in memory before the producer write tells the chip to fetch it.
	mb();
	nx_writel(nx, nx->cmd_producer_reg, nx->cmd_producer);
}

// Adds or removes a station address through the command ring, so the transmit context must exist.
// The address goes into bits 16 to 63 with its first byte lowest: adding 52:54:00:12:34:56 gives
// word 2 = 0x5634120054520001.
static int nx_filter(nx_nic* nx, uint64_t op, const uint8_t* mac) {
	if (nx_cmd_full(nx))
		return NX_ENOBUFS;
	nx_cmd cmd = {};
	cmd.word[0] = NX_FILTER_OPCODE;
	cmd.word[1] = uint64_t(nx->port) << 16 | 1;
	cmd.word[2] = op;
	for (unsigned k = 0; k < ETH_ALEN; k++)
		cmd.word[2] |= uint64_t(mac[k]) << (16 + 8 * k);
	nx->tx_iobufs[nx->cmd_producer] = nullptr;
	nx_post_cmd(nx, cmd);
	return 0;
}

// ---- receive ring ----------------------------------------------------------------------------

static void nx_refill_rx(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	auto* ring = reinterpret_cast<nx_rxdesc*>(nx->dma + NX_RXDESC_OFFSET);
	for (unsigned handle = 0; handle < NX_RX_FILL; handle++) {
		if (nx->rx_iobufs[handle])
			continue;
		// On failure the handles left null are tried again by the next nx_poll, so a shortage
		// shrinks the ring for a while but does not stop reception by itself.
		io_buffer* iobuf = alloc_iob(NX_RX_BUF_LEN);
		if (!iobuf) {
			netdev_rx_err(netdev, nullptr, NX_ENOMEM);
			return;
		}
		nx->rx_iobufs[handle] = iobuf;
		// The handle, not the ring position, identifies the buffer in the status entry. Handles
		// are reused in whatever order they fall free, so the two drift apart.
		ring[nx->rxdesc_producer] = {.handle_len = handle, .addr = virt_to_bus(iobuf->data)};
		nx->rxdesc_producer = (nx->rxdesc_producer + 1) % NX_RX_COUNT;
		mb();
		nx_writel(nx, nx->rxdesc_producer_reg, nx->rxdesc_producer);
	}
}

static void nx_empty_rx(nx_nic* nx) {
	for (auto& iobuf : nx->rx_iobufs) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

// Destroys the contexts (the transmit one too when `tx`). A context the firmware keeps
// goes on writing the status ring, consumer word and posted buffers: those stay its own.
static void nx_release_rings(nx_nic* nx, bool tx) {
	// With `tx` false no transmit context exists yet, and it counts as not kept. nx_open uses that
	// form when creating the transmit context failed.
	bool tx_kept = tx && nx_destroy_tx_context(nx) != 0;
	bool rx_kept = nx_destroy_rx_context(nx) != 0;
	if (rx_kept) {
		// Forgetting the pointers without freeing them is deliberate: the firmware may still write
		// to these buffers.
		for (auto& iobuf : nx->rx_iobufs)
			iobuf = nullptr;
	} else {
		nx_empty_rx(nx);
	}
	// Both rings share the block, so one surviving context is enough to keep all of it allocated.
	// The pointer is dropped either way, and the next nx_open allocates a new block.
	if (!tx_kept && !rx_kept)
		free_memblock(nx->dma, NX_DMA_LEN);
	nx->dma = nullptr;
}

// ---- open and close --------------------------------------------------------------------------

static int nx_open(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	nx->dma = static_cast<uint8_t*>(alloc_memblock(NX_DMA_LEN, NX_DMA_ALIGN, 0));
	if (!nx->dma)
		return NX_ENOMEM;
	memset(nx->dma, 0, NX_DMA_LEN);
	nx->rxdesc_producer = nx->rxdesc_consumer = nx->status_consumer = 0;
	nx->cmd_producer = nx->cmd_consumer = 0;

	// The receive context goes first and supplies the producer register nx_refill_rx writes. The
	// transmit context supplies the one nx_filter needs. The error labels undo just what exists at
	// each point.
	int rc = nx_create_rx_context(nx);
	if (rc != 0)
		goto err_rx;
	rc = nx_create_tx_context(nx);
	if (rc != 0)
		goto err_tx;
	nx_refill_rx(netdev);
	rc = nx_filter(nx, NX_FILTER_ADD, netdev->ll_broadcast);
	if (rc != 0)
		goto err_filter;
	rc = nx_filter(nx, NX_FILTER_ADD, netdev->ll_addr);
	if (rc != 0) {
		nx_filter(nx, NX_FILTER_DELETE, netdev->ll_broadcast);
		goto err_filter;
	}
	return 0;

err_filter:
	nx_release_rings(nx, true);
	return rc;
err_tx:
	nx_release_rings(nx, false);
	return rc;
err_rx:
	free_memblock(nx->dma, NX_DMA_LEN);
	nx->dma = nullptr;
	return rc;
}

static void nx_close(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	// The filters have to be removed before the rings are released, since the commands use the DMA
	// block and the producer register, and the release drops both.
	nx_filter(nx, NX_FILTER_DELETE, netdev->ll_addr);
	nx_filter(nx, NX_FILTER_DELETE, netdev->ll_broadcast);
	nx_release_rings(nx, true);
	// Packets that were still in flight are reported as cancelled, so that the network layer gets
	// each of them back. Filter slots are null and skipped.
	for (auto& iobuf : nx->tx_iobufs) {
		if (iobuf)
			netdev_tx_complete_err(netdev, iobuf, NX_ECANCELED);
		iobuf = nullptr;
	}
}

// ---- transmit and poll -----------------------------------------------------------------------

static int nx_transmit(net_device* netdev, io_buffer* iobuf) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	if (nx_cmd_full(nx))
		return NX_ENOBUFS;
	uint64_t len = iob_len(iobuf);
	nx_cmd cmd = {};
	// A 60-byte packet gives 0x3c0100800000: the length from bit 40 up, and below it the opcode
	// with a buffer count of one.
	cmd.word[0] = len << NX_TX_LEN_SHIFT | NX_TX_OPCODE;
	// The port is given twice, in bits 32-35 and 36-39: port 3 gives 0x3300000000.
	cmd.word[2] = uint64_t(nx->port) << 36 | uint64_t(nx->port) << 32;
	cmd.word[4] = virt_to_bus(iobuf->data);
	cmd.word[5] = len;
	nx->tx_iobufs[nx->cmd_producer] = iobuf;
	nx_post_cmd(nx, cmd);
	return 0;
}

static void nx_poll_link(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	// The link register is read once in 4097 polls, to spare a register access on each call.
	if (nx->link_countdown) {
		nx->link_countdown--;
		return;
	}
	uint32_t link = nx_readl(nx, NX_LINK);
	if (link != nx->link_state) {
		nx->link_state = link;
		// Each port has four bits: port 2 takes bits 8-11, so 0x120 reads as 1 and reports link
		// up. The comparison above covers the whole register, so a change on another port may
		// report this port's state again. Values other than 1 and 2 report nothing.
		uint32_t state = (link >> (4 * nx->port)) & 0xf;
		if (state == 1)
			netdev_link_up(netdev);
		else if (state == 2)
			netdev_link_down(netdev);
	}
	nx->link_countdown = NX_LINK_POLLS;
}

// In interrupt mode only a raised and asserted vector is acted on (and acknowledged).
static bool nx_irq_pending(nx_nic* nx) {
	if (!(nx_readl(nx, NX_IRQ_VECTOR) & (1u << (nx->port + NX_IRQ_VECTOR_PORT_SHIFT))))
		return false;
	if (((nx_readl(nx, NX_IRQ_STATE) >> NX_IRQ_STATE_SHIFT) & NX_IRQ_STATE_MASK) != NX_IRQ_STATE_ASSERTED)
		return false;
	// Acknowledged before the rings are polled, so an event that arrives during the poll can raise
	// the vector again. The read-back pushes the write out to the chip.
	nx_writel(nx, nx_irq_status_regs[nx->port], ~uint32_t(0));
	nx_readl(nx, NX_IRQ_VECTOR);
	return true;
}

static void nx_poll_tx(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	// The firmware writes this word by DMA, so it is read once through volatile and then checked.
	// Distances are taken modulo 8, which holds across the wrap: with consumer 6 and producer 1, a
	// word of 0 is 2 ahead of at most 3 and completes slots 6 and 7, while 3 would be 5 ahead and
	// is ignored.
	uint32_t consumer = *reinterpret_cast<volatile uint32_t*>(nx->dma + NX_CONSUMER_OFFSET);
	// A word outside the ring, or past what was posted, completes nothing: it would
	// never meet the index, or complete slots still in flight.
	if (consumer >= NX_TX_COUNT ||
	    (consumer - nx->cmd_consumer) % NX_TX_COUNT > (nx->cmd_producer - nx->cmd_consumer) % NX_TX_COUNT)
		return;
	while (nx->cmd_consumer != consumer) {
		io_buffer* iobuf = nx->tx_iobufs[nx->cmd_consumer];
		nx->tx_iobufs[nx->cmd_consumer] = nullptr;
		if (iobuf)
			netdev_tx_complete_err(netdev, iobuf, 0);
		nx->cmd_consumer = (nx->cmd_consumer + 1) % NX_TX_COUNT;
	}
}

static void nx_poll_rx(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	auto* ring = reinterpret_cast<volatile nx_status*>(nx->dma + NX_STATUS_OFFSET);
	for (;;) {
		volatile nx_status* entry = &ring[nx->status_consumer];
		uint64_t word = entry->word0;
		if (!((word >> NX_STATUS_OWNER_SHIFT) & NX_STATUS_OWNER_MASK))
			return;
		// Keeps later reads of the packet data from moving ahead of the owner check.
		rmb();
		uint64_t opcode = (word >> NX_STATUS_OPCODE_SHIFT) & NX_STATUS_OPCODE_MASK;
		if (opcode == NX_OPCODE_RX || opcode == NX_OPCODE_RX_LRO) {
			// A zero length leaves the entry and the index as they are, so the next poll reads the
			// same entry again.
			size_t len = (word >> NX_STATUS_LEN_SHIFT) & NX_STATUS_LEN_MASK;
			if (!len)
				return;
			size_t handle = (word >> NX_STATUS_HANDLE_SHIFT) & NX_STATUS_HANDLE_MASK;
			size_t offset = (word >> NX_STATUS_OFFSET_SHIFT) & NX_STATUS_OFFSET_MASK;
			// The handle field is 12 bits wide and can name up to 4095, so it is checked against
			// the 16 buffers before indexing. A null slot is a handle with nothing posted.
			io_buffer* iobuf = handle < NX_RX_FILL ? nx->rx_iobufs[handle] : nullptr;
			if (!iobuf) {
				// No buffer of ours: the entry names nothing to hand up.
				netdev_rx_err(netdev, nullptr, NX_EINVAL_RX);
			} else {
				nx->rx_iobufs[handle] = nullptr;
				nx->rxdesc_consumer = (nx->rxdesc_consumer + 1) % NX_RX_COUNT;
				// The frame may start up to 31 bytes into the buffer, so the end is what is
				// compared: offset 2 and length 1514 end at 1516, within 1546. The buffer leaves
				// the driver on both branches, and nx_refill_rx replaces it.
				if (len < ETH_HLEN || offset + len > NX_RX_BUF_LEN) {
					netdev_rx_err(netdev, iobuf, NX_EINVAL_RX);
				} else {
					// First extends the data over offset and frame together, then cuts the offset
					// from the front, which leaves exactly `len` bytes.
					iob_put(iobuf, offset + len);
					iob_pull(iobuf, offset);
					netdev_rx(netdev, iobuf);
				}
			}
		}
		// Entries with other opcodes are retired here too. Clearing the owner bits is what marks
		// the entry empty; otherwise it would look new when the index comes round again.
		entry->word0 = 0;
		entry->word1 = 0;
		nx->status_consumer = (nx->status_consumer + 1) % NX_RX_COUNT;
		// The cleared entry must be visible before the consumer write gives it back to the
		// firmware.
		mb();
		nx_writel(nx, nx->status_consumer_reg, nx->status_consumer);
	}
}

static void nx_poll(net_device* netdev) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	// Link polling stands before the interrupt check, so link changes are noticed even when no
	// interrupt is pending.
	nx_poll_link(netdev);
	if (nx->irq_enabled && !nx_irq_pending(nx))
		return;
	nx_poll_tx(netdev);
	nx_poll_rx(netdev);
	nx_refill_rx(netdev);
}

static void nx_irq(net_device* netdev, int enable) {
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	// This register number comes from the receive context, so the call makes sense only while one
	// exists. The port mask below gets the same value for enabling and disabling; this write is
	// the switch.
	nx_writel(nx, nx->status_irq_mask_reg, enable ? 1 : 0);
	nx_writel(nx, nx_irq_mask_regs[nx->port], NX_IRQ_MASK_VALUE);
	nx->irq_enabled = enable ? 1 : 0;
}

static const net_device_operations nx_operations = {
	.open = nx_open,
	.close = nx_close,
	.transmit = nx_transmit,
	.poll = nx_poll,
	.irq = nx_irq,
};

// ---- the "clp" settings ----------------------------------------------------------------------

constexpr size_t NX_SETTINGS_MAX = 255;
constexpr size_t NX_SETTINGS_CHUNK = 8;
constexpr unsigned NX_MAC_TAG = 1;
static const settings_scope nx_settings_scope = {};

static nx_nic* nx_of_settings(settings* block) { return container_of(block, nx_nic, clp); }

static int nx_settings_wait(nx_nic* nx) {
	for (unsigned i = 0; i < NX_SETTINGS_POLLS; i++) {
		if (nx_readl(nx, NX_SETTINGS_CTRL) & NX_SETTINGS_CTRL_READY)
			return 0;
		mdelay(1);
	}
	return NX_ETIMEDOUT;
}

static uint32_t nx_be32(const uint8_t* p) {
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
static void nx_put_be32(uint8_t* p, uint32_t v) {
	p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// One eight-byte piece of a setting at `offset`; the setting's total length or an error.
static int nx_settings_access(nx_nic* nx, unsigned tag, const uint8_t* in, uint8_t* out, size_t offset, size_t len) {
	// The length field of the command is 8 bits wide. nx_settings_fetch cuts its length to fit
	// beforehand, while a longer store ends here with an error.
	if (len > NX_SETTINGS_MAX)
		return NX_EINVAL;
	int rc = nx_settings_wait(nx);
	if (rc != 0)
		return rc;
	// Command layout: tag in the low bits, last-piece flag at bit 7, port from bit 8, length from
	// 16, piece number from 24. Storing 6 bytes under tag 1 on port 1 gives 0x60181.
	uint32_t cmd = tag | nx->port << NX_SETTINGS_PORT_SHIFT |
		       uint32_t(offset / NX_SETTINGS_CHUNK) << NX_SETTINGS_OFFSET_SHIFT;
	uint8_t buf[NX_SETTINGS_CHUNK] = {};
	if (in) {
		// A short piece sits at the end of the eight bytes. The address 52:54:00:12:34:56 fills
		// buf[2] to buf[7], so the low register gets 0x00005254 and the high one 0x00123456.
		size_t chunk = len - offset < NX_SETTINGS_CHUNK ? len - offset : NX_SETTINGS_CHUNK;
		memcpy(buf + NX_SETTINGS_CHUNK - chunk, in + offset, chunk);
		nx_writel(nx, NX_SETTINGS_DATA_LO, nx_be32(buf));
		nx_writel(nx, NX_SETTINGS_DATA_HI, nx_be32(buf + 4));
		bool last = len - offset <= NX_SETTINGS_CHUNK;
		cmd |= uint32_t(last) << NX_SETTINGS_LAST_SHIFT | uint32_t(len) << NX_SETTINGS_LEN_SHIFT;
	}
	nx_writel(nx, NX_SETTINGS_CMD, cmd);
	mb();
	nx_writel(nx, NX_SETTINGS_CTRL, NX_SETTINGS_CTRL_START);
	rc = nx_settings_wait(nx);
	if (rc != 0)
		return rc;
	// Bits 8-15 report an error and bits 16-23 the setting's total length, which may exceed what
	// the caller asked for.
	uint32_t ctrl = nx_readl(nx, NX_SETTINGS_CTRL);
	if ((ctrl >> 8) & 0xff)
		return NX_EIO;
	size_t total = (ctrl >> 16) & 0xff;
	if (out) {
		nx_put_be32(buf, nx_readl(nx, NX_SETTINGS_DATA_LO));
		nx_put_be32(buf + 4, nx_readl(nx, NX_SETTINGS_DATA_HI));
		// A total that shrank below this piece leaves nothing of it to copy.
		size_t avail = total > offset ? total - offset : 0;
		if (avail > NX_SETTINGS_CHUNK)
			avail = NX_SETTINGS_CHUNK;
		// Pieces come back aligned to the end as well. For a 12-byte setting, the piece at offset
		// 8 has 4 valid bytes, taken from buf + 4. The copy is also limited to the room left in
		// the caller's buffer.
		size_t copy = len - offset < avail ? len - offset : avail;
		memcpy(out + offset, buf + NX_SETTINGS_CHUNK - avail, copy);
	}
	return static_cast<int>(total);
}

static unsigned nx_settings_tag(settings* block, const setting* s) {
	// The MAC setting is recognised by comparison and gets the fixed tag 1. Others must belong to
	// this block's own scope and carry their tag themselves. Zero means the setting is not handled
	// here.
	if (setting_compare(s, &mac_setting) == 0)
		return NX_MAC_TAG;
	if (s->scope == block->default_scope)
		return static_cast<unsigned>(s->tag);
	return 0;
}

static int nx_settings_applies(settings* block, const setting* s) { return nx_settings_tag(block, s) != 0; }

static int nx_settings_fetch(settings* block, setting* s, void* data, size_t len) {
	nx_nic* nx = nx_of_settings(block);
	unsigned tag = nx_settings_tag(block, s);
	if (len > NX_SETTINGS_MAX)
		len = NX_SETTINGS_MAX;
	size_t offset = 0;
	int total;
	do {
		// Reading uses the tag plus one, where storing uses the tag itself: the MAC address is
		// stored under 1 and read under 2. The loop runs at least once, so a zero length still
		// yields the size.
		total = nx_settings_access(nx, tag + 1, nullptr, static_cast<uint8_t*>(data), offset, len);
		if (total < 0)
			return total;
		offset += NX_SETTINGS_CHUNK;
	} while (offset < size_t(total) && offset < len);
	return total;
}

static int nx_settings_store(settings* block, const setting* s, const void* data, size_t len) {
	nx_nic* nx = nx_of_settings(block);
	unsigned tag = nx_settings_tag(block, s);
	for (size_t offset = 0; offset < len; offset += NX_SETTINGS_CHUNK) {
		int rc = nx_settings_access(nx, tag, static_cast<const uint8_t*>(data), nullptr, offset, len);
		if (rc < 0)
			return rc;
	}
	return 0;
}

static const settings_operations nx_settings_operations = {
	.redirect = nullptr,
	.applies = nx_settings_applies,
	.store = nx_settings_store,
	.fetch = nx_settings_fetch,
	.clear = nullptr,
};

// ---- probe and remove ------------------------------------------------------------------------

// Function 0 sets a configuration register of every function of the device.
static void nx_setup_functions(pci_device* pci) {
	for (uint32_t fn = 0; fn < 8; fn++) {
		pci_device other = {};
		// Replaces the low three bits, the function number, so one function can address its
		// siblings' configuration space. The temporary device has just this field set.
		other.busdevfn = (pci->busdevfn & ~uint32_t(7)) | fn;
		uint32_t value;
		pci_read_config_dword(&other, NX_PCI_REG_C8, &value);
		pci_read_config_dword(&other, NX_PCI_REG_C8, &value);
		pci_write_config_dword(&other, NX_PCI_REG_C8, NX_PCI_REG_C8_VALUE);
	}
}

static void nx_read_mac(nx_nic* nx, uint8_t* mac) {
	uint8_t buf[NX_MAC_STRIDE];
	for (uint32_t i = 0; i < NX_MAC_STRIDE / 4; i++) {
		// Two ports share a 12-byte block. Port 3 reads three words from 0x22021cc and uses the
		// second six bytes. Bytes are stored last first, so mac[0] comes from buf[11].
		uint32_t v = nx_readl(nx, NX_MAC_BASE + (nx->port / 2) * NX_MAC_STRIDE + 4 * i);
		for (unsigned b = 0; b < 4; b++)
			buf[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
	}
	const uint8_t* src = buf + (nx->port % 2) * ETH_ALEN;
	for (unsigned k = 0; k < ETH_ALEN; k++)
		mac[k] = src[ETH_ALEN - 1 - k];
}

static int nx_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(nx_nic));
	if (!netdev)
		return NX_ENOMEM;
	netdev->op = &nx_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	nx_nic* nx = netdev_priv<nx_nic>(netdev);
	settings_init(&nx->clp, &nx_settings_operations, &netdev->refcnt, &nx_settings_scope);
	nx->port = PCI_FUNC(pci->busdevfn);

	adjust_pci_device(pci);
	int rc = NX_EINVAL;
	nx->bar0 = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!nx->bar0.is_mmio())
		goto err;
	// The BAR's size tells which register map the chip uses, so it must match exactly; another
	// size fails with EINVAL because no window function would fit.
	switch (pci_bar_size(pci, PCI_BASE_ADDRESS_0)) {
	case NX_BAR_128M:
		nx->window_access = nx_window_128m;
		break;
	case NX_BAR_32M:
		nx->window_access = nx_window_32m;
		break;
	case NX_BAR_2M:
		nx->window_access = nx_window_2m;
		break;
	default:
		goto err;
	}
	// Must precede the first nx_readl or nx_writel, which compare against it.
	nx->current_window = NX_WINDOW_NONE;
	if (nx->port == 0)
		nx_setup_functions(pci);
	rc = nx_handshake(nx);
	if (rc != 0)
		goto err;
	nx_read_mac(nx, netdev->hw_addr);
	rc = NX_ENOTSUP;
	// Checked after the handshake. A port whose bit is clear is refused with ENOTSUP before it is
	// registered.
	if (!(nx_readl(nx, NX_PORT_MASK_REG) & (1u << nx->port)))
		goto err;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// The block hangs below the network device's own settings, so the device is registered first,
	// and unregistered again if this step fails.
	rc = settings_register(&nx->clp, netdev_settings(netdev), "clp");
	if (rc != 0)
		goto err_settings;
	return 0;

err_settings:
	unregister_netdev(netdev);
err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void nx_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	// Reverse order of nx_probe: the child settings block goes before the device whose settings it
	// hangs under.
	settings_unregister(&netdev_priv<nx_nic>(netdev)->clp);
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id nx_ids[] = {
	{.name = "nx", .vendor = 0x4040, .device = 0x0100, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_NETXEN)
nx_driver = {
	.ids = nx_ids,
	.id_count = TARN_ARRAY_SIZE(nx_ids),
	.probe = nx_probe,
	.remove = nx_remove,
};

} // namespace tarn
