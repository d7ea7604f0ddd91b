// Yukon-2 controllers: one or two ports per PCI function, 128-element transmit and
// receive lists read through prefetch units, one 512-element status ring for both
// ports, polled. Every list, the status ring and every buffer lie below 4 GiB: the chip
// is given only their low address halves. PHY and link handling is yukon2_phy.cpp.
#include "drivers/net/yukon/yukon2.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "drivers/net/yukon/yukon_ports.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers of this side ------------------------------------------------------------------

constexpr uint32_t YUKON2_LED = 0x07;
constexpr uint8_t YUKON2_LED_ON = 0xa6;
constexpr uint32_t YUKON2_HW_ERROR = 0x10;
constexpr uint32_t YUKON2_HW_ERROR_PCI_EXPRESS = 1u << 25;
constexpr uint32_t YUKON2_HW_ERROR_MASK = 0x14;
// The low half 0x3f3f enables six error bits for each port, and bits 25 to 29 carry the bus and
// timer errors. The second mask differs only in bit 25 (0x2e against 0x2c in the top byte), so it
// silences PCI Express errors and nothing else.
constexpr uint32_t YUKON2_ERROR_MASK = 0x2e003f3f;
constexpr uint32_t YUKON2_ERROR_MASK_NO_PCIE = 0x2c003f3f;
constexpr uint32_t YUKON2_HW_STATUS = 0x28;
constexpr uint32_t YUKON2_MEDIA = 0x119;
constexpr uint8_t YUKON2_MEDIA_FIBRE[3] = {'L', 'P', 'S'};
constexpr uint32_t YUKON2_CONFIG = 0x11a;
constexpr uint32_t YUKON2_CHIP_ID = 0x11b;
constexpr uint32_t YUKON2_PHY_POWER = 0x11d;
constexpr uint8_t YUKON2_PHY_POWER_SECOND_OFF = 0x80;
constexpr uint8_t YUKON2_PHY_POWER_XL_ON = 0x77;
constexpr uint32_t YUKON2_OPTIONS = 0x11e;
constexpr uint8_t YUKON2_OPTIONS_DUAL = 0x03;
constexpr uint32_t YUKON2_TEST = 0x120;
constexpr uint32_t YUKON2_IRQ_MOD_CONTROL = 0x138;
constexpr uint32_t YUKON2_GPIO = 0x15c;
constexpr uint32_t YUKON2_GPIO_EXTRA = 0x2000;
constexpr uint32_t YUKON2_TX_ARBITER = 0x210;
constexpr uint8_t YUKON2_TX_ARBITER_OFF = 0x54;
constexpr uint32_t YUKON2_TX_ARBITER_TIMER = 0x200;
constexpr uint32_t YUKON2_TX_ARBITER_LIMIT = 0x208;
constexpr uint32_t YUKON2_RAM_CONTROL = 0x1a0; // + 0x40 x port
constexpr uint32_t YUKON2_RAM_TIMEOUT = 0x190; // 0x190-0x19b, + 0x40 x port
constexpr uint32_t YUKON2_RAM_PORT_STRIDE = 0x40;
constexpr uint32_t YUKON2_RX_FIFO = 0xc48;
constexpr uint32_t YUKON2_RX_FIFO_FLUSH = 0xc4c;
constexpr uint32_t YUKON2_RX_FIFO_THRESHOLD = 0xc50;
constexpr uint32_t YUKON2_RX_FIFO_UPPER = 0xc54;
constexpr uint32_t YUKON2_RX_FIFO_PAUSE = 0xc58;
constexpr uint32_t YUKON2_RX_FIFO_PAUSE_LOW = 0xc5a;
constexpr uint32_t YUKON2_TX_FIFO_END = 0xd40;
constexpr uint32_t YUKON2_TX_FIFO = 0xd48;
constexpr uint32_t YUKON2_PHY_CONTROL = 0xf10;
constexpr uint32_t YUKON2_MAC_CONTROL_EXTRA = 0xe68;
constexpr uint32_t YUKON2_TIMER_CONTROL = 0xe18;
constexpr uint32_t YUKON2_POLL_CONTROL = 0xe08;
constexpr uint32_t YUKON2_PCI_STATUS = 0x1c06; // the configuration space through the chip
// Bits 15 to 12 and bit 8 of the PCI status register. These are error flags that clear when a 1 is
// written to them, which is why the code ORs this value in instead of masking it out.
constexpr uint16_t YUKON2_PCI_STATUS_CLEAR = 0xf100;
constexpr uint32_t YUKON2_PCI_OUR_REG_1 = 0x1c40;
constexpr uint32_t YUKON2_PCI_OUR_REG_3 = 0x1c80;
constexpr uint32_t YUKON2_PCI_OUR_REG_4 = 0x1c84;
constexpr uint32_t YUKON2_PCI_OUR_REG_5 = 0x1c88;
constexpr uint32_t YUKON2_PCI_CFG_REG_1 = 0x1c94;
constexpr uint32_t YUKON2_PCIE_ERROR = 0x1d04;
// Indexed by port. A set bit means the PHY is powered down: yukon2_open clears it and yukon2_close
// sets it again.
constexpr uint32_t YUKON2_PHY_POWER_BIT[2] = {0x04000000, 0x08000000};
constexpr uint32_t YUKON2_PHY_COMA_BIT[2] = {0x10000000, 0x20000000};
constexpr uint32_t YUKON2_RAM_BUFFER = 0x11c;
constexpr uint32_t YUKON2_RAM_BUFFER_ENABLE[2] = {0xa28, 0xb28};

// Status unit.
constexpr uint32_t YUKON2_ST_CONTROL = 0xe80;
constexpr uint32_t YUKON2_ST_LAST = 0xe84;
constexpr uint32_t YUKON2_ST_ADDR_LO = 0xe88;
constexpr uint32_t YUKON2_ST_ADDR_HI = 0xe8c;
constexpr uint32_t YUKON2_ST_TX_THRESHOLD = 0xe98;
constexpr uint32_t YUKON2_ST_PUT = 0xe9c;
constexpr uint32_t YUKON2_ST_FIFO_WM = 0xeac;
constexpr uint32_t YUKON2_ST_FIFO_ISR_WM = 0xead;
constexpr uint32_t YUKON2_ST_TX_TIMER = 0xec0;
constexpr uint32_t YUKON2_ST_TX_TIMER_CONTROL = 0xec8;
constexpr uint32_t YUKON2_ST_LEVEL_TIMER = 0xeb0;
constexpr uint32_t YUKON2_ST_LEVEL_TIMER_CONTROL = 0xeb8;
constexpr uint32_t YUKON2_ST_ISR_TIMER = 0xed0;
constexpr uint32_t YUKON2_ST_ISR_TIMER_CONTROL = 0xed8;
constexpr uint32_t YUKON2_ST_RESET_SET = 1, YUKON2_ST_RESET_CLEAR = 2, YUKON2_ST_ON = 8;
constexpr uint32_t YUKON2_ST_IRQ_CLEAR = 0x10;
constexpr uint8_t YUKON2_TIMER_START = 4, YUKON2_TIMER_STOP = 2;

// Queues: receive at 0x80 x port, transmit at 0x280 + 0x100 x port.
constexpr uint32_t YUKON2_RXQ[2] = {0x000, 0x080};
constexpr uint32_t YUKON2_TXQ[2] = {0x280, 0x380};
// This and the Q, PF and RAM offsets below are added to a queue base from YUKON2_RXQ or
// YUKON2_TXQ. For port 1, the receive command register is 0x434 + 0x080 = 0x4b4 and the transmit
// one is 0x434 + 0x380 = 0x7b4.
constexpr uint32_t YUKON2_Q_COMMAND = 0x434;
constexpr uint32_t YUKON2_Q_CMD_CLEAR_RESET = 0x16, YUKON2_Q_CMD_CONFIGURE = 0xd28, YUKON2_Q_CMD_ON = 0x80;
constexpr uint32_t YUKON2_Q_CMD_STOP = 0x200, YUKON2_Q_CMD_OFF = 0x11, YUKON2_Q_CMD_CHECK = 0x400;
constexpr uint32_t YUKON2_Q_CMD_CSUM = 0x1000, YUKON2_Q_CMD_CLEAR_ERROR = 0x800;
constexpr uint32_t YUKON2_Q_TEST = 0x438;
constexpr uint32_t YUKON2_Q_WATERMARK = 0x440;
constexpr uint32_t YUKON2_Q_WATERMARK_HIGH = 0x442;
constexpr uint32_t YUKON2_Q_DONE = 0x460;
constexpr uint32_t YUKON2_PF_CONTROL = 0x450;
constexpr uint32_t YUKON2_PF_LAST = 0x454;
constexpr uint32_t YUKON2_PF_ADDR_LO = 0x458;
constexpr uint32_t YUKON2_PF_ADDR_HI = 0x45c;
constexpr uint32_t YUKON2_PF_PUT = 0x464;
constexpr uint32_t YUKON2_PF_RESET_SET = 1, YUKON2_PF_RESET_CLEAR = 2, YUKON2_PF_ON = 8;
constexpr uint32_t YUKON2_RAM_START = 0x800, YUKON2_RAM_END = 0x804, YUKON2_RAM_WRITE = 0x808, YUKON2_RAM_READ = 0x80c,
		   YUKON2_RAM_UPPER = 0x810, YUKON2_RAM_LOWER = 0x814, YUKON2_RAM_PAUSE_UPPER = 0x818,
		   YUKON2_RAM_PAUSE_LOWER = 0x81c, YUKON2_RAM_Q_CONTROL = 0x828, YUKON2_RAM_FILL_A = 0x846,
		   YUKON2_RAM_FILL_B = 0x84a;
constexpr uint8_t YUKON2_RAM_RESET_CLEAR = 2, YUKON2_RAM_STORE_FORWARD = 0x20, YUKON2_RAM_ENABLE = 8;
constexpr uint32_t YUKON2_RAM_RESET_SET = 1, YUKON2_RAM_STOP = 4, YUKON2_RAM_DISABLE = 5;

// MAC registers used here.
constexpr unsigned GM_TX_CONTROL = 0x08, GM_TX_FLOW = 0x10, GM_TX_PARAM = 0x14, GM_SERIAL_MODE = 0x18,
		   GM_STATION_1 = 0x1c, GM_STATION_2 = 0x28, GM_IRQ_RX = 0x44, GM_IRQ_TX = 0x48, GM_PHY_ADDR = 0x88;
constexpr unsigned GM_IRQ_MASKS[3] = {0x50, 0x54, 0x58};
constexpr unsigned GM_STATIONS[2] = {GM_STATION_2, GM_STATION_1}; // written in this order
constexpr uint16_t GM_PHY_ADDR_CLEAR_MIB = 0x20;
constexpr unsigned GM_MIB_FIRST = 0x100, GM_MIB_LAST = 0x25c, GM_MIB_STRIDE = 4;
constexpr uint16_t GM_RX_CONTROL_MULTICAST = 0x8000;

// ---- list and status elements -----------------------------------------------------------------

constexpr uint8_t OP_OWN = 0x80;
constexpr uint8_t OP_PACKET = 0xc1;
constexpr uint8_t OP_ADDR64 = 0xa1;
constexpr uint8_t OP_CSUM_START = 0x92;
constexpr uint8_t OP_RX_STATUS = 0x60;
constexpr uint8_t OP_TX_INDEX = 0x68;
constexpr uint8_t LE_LAST = 0x80;
constexpr uint32_t LE_CSUM_START_RX = 0x000e000e;
constexpr uint32_t RX_STATUS_ERRORS = 0x187b;
constexpr uint32_t RX_STATUS_FIFO_OVERFLOW = 0x1;
constexpr uint32_t RX_STATUS_OK = 0x100;
constexpr uint16_t RX_DATA_SIZE = 1520;
constexpr size_t RX_ALIGN_PAD = 2;
constexpr size_t LIST_LEN = YUKON2_LIST_SIZE * sizeof(yukon2_le);
constexpr size_t STATUS_LEN = YUKON2_STATUS_SIZE * sizeof(yukon2_le);
constexpr uint64_t YUKON2_DMA_LIMIT = uint64_t(1) << 32;
// The second port of a first-revision XL may need a few resets before its PHY answers.
constexpr unsigned YUKON2_PHY_RESET_TRIES = 100;
// Bounds the wait in yukon2_close, so a receive RAM that never drains cannot hang the close.
constexpr unsigned YUKON2_RAM_DRAIN_TRIES = 0xffff;

// Interrupt source bits.
constexpr uint32_t ISR_HW_ERROR = 1u << 31, ISR_HANDLED = 0x80000d0d;
constexpr uint32_t ERR_TIMER = 1u << 29, ERR_PCI_STATUS = 3u << 26, ERR_PCIE = 1u << 25;
constexpr uint32_t ISR_MAC[2] = {1u << 3, 1u << 11}, ISR_PHY[2] = {1u << 4, 1u << 12};
constexpr uint32_t ISR_RX_CHECK[2] = {1u << 2, 1u << 10}, ISR_TX_CHECK[2] = {1u << 0, 1u << 8};

// What differs by chip id: the initial yukon2_hw flags, to which probe and open add more, and the
// clock from which yukon2_setup derives its timer values.
struct yukon2_chip {
	uint8_t id;
	uint8_t flags;
	uint16_t clock_mhz;
};
constexpr yukon2_chip YUKON2_CHIPS[] = {
	{YUKON2_XL, 0x0c, 156}, {YUKON2_EC_U, 0x8c, 125}, {YUKON2_EX, 0xac, 125},   {YUKON2_EC, 0x04, 125},
	{YUKON2_FE, 0x00, 100}, {YUKON2_FE_P, 0xe8, 50},  {YUKON2_SUPR, 0xec, 125}, {YUKON2_UL_2, 0x84, 125},
};

// Default advertisements (bits as in yukon_port.advertising).
constexpr uint16_t ADV_FIBRE = 0x470, ADV_GIGABIT = 0xff, ADV_FAST = 0xcf;
constexpr uint32_t FLOW_DEFAULT = 3;

// True when all len bytes from p lie below 4 GiB. The length is compared with the room left, not
// added to the address, so a huge len cannot wrap around: at bus address 0xfffffff0 the room is
// 16, so 16 bytes pass and 17 fail.
static bool yukon2_reachable(const void* p, size_t len) {
	uint64_t bus = virt_to_bus(p);
	return bus < YUKON2_DMA_LIMIT && len <= YUKON2_DMA_LIMIT - bus;
}

// ---- lists -----------------------------------------------------------------------------------------

static void yukon2_post(yukon2_le* le, uint32_t addr, uint16_t length, uint8_t ctrl, uint8_t opcode) {
	le->addr = addr;
	le->length = length;
	le->ctrl = ctrl;
	// The opcode carries the ownership bit, so it must become visible last. Without the barrier
	// the chip could take an element whose address or length is still that of its previous use.
	wmb();
	le->opcode = opcode;
}

// A receive buffer the chip can reach, its data moved in 2 bytes where no packet memory
// does it (so the IP header is aligned).
static io_buffer* yukon2_rx_alloc(yukon2_port* yp) {
	// The pad is allocated in both cases, so rx_data_size bytes still fit after the data start has
	// been moved.
	io_buffer* iob = alloc_iob(yp->rx_data_size + RX_ALIGN_PAD);
	if (!iob)
		return nullptr;
	if (!(yp->hw->flags & YUKON2_RAM))
		iob_reserve(iob, RX_ALIGN_PAD);
	// Checked after the reserve, since iob->data is the address the chip will get. A buffer out of
	// reach counts as no buffer: callers see the same nullptr as for exhausted memory.
	if (!yukon2_reachable(iob->data, yp->rx_data_size)) {
		free_iob(iob);
		return nullptr;
	}
	return iob;
}

// Appends one buffer at the tail of the receive list. The chip is not told here: the caller must
// write rx_put to the prefetch unit afterwards, so that a whole group of buffers costs one
// register write.
static void yukon2_rx_post(yukon2_port* yp, const yukon2_rx_entry* e) {
	yukon2_post(&yp->rx_le[yp->rx_put], e->addr, yp->rx_data_size, 0, OP_PACKET);
	yp->rx_put = (yp->rx_put + 1) % YUKON2_LIST_SIZE;
}

// The chip must have stopped using the lists before this runs. Frames still in tx_ring are not
// released here, so yukon2_close completes them first. The cleared pointers also mark the port
// closed: yukon2_open_port tests rx_ring, yukon2_close tests tx_le and yukon2_tx_complete tests
// tx_ring.
static void yukon2_free_lists(yukon2_port* yp) {
	if (yp->rx_ring) {
		for (unsigned i = 0; i < YUKON2_RX_BUFS; i++)
			free_iob(yp->rx_ring[i].iob);
	}
	free(yp->rx_ring);
	free(yp->tx_ring);
	free_memblock(yp->rx_le, LIST_LEN);
	free_memblock(yp->tx_le, LIST_LEN);
	yp->rx_ring = nullptr;
	yp->tx_ring = nullptr;
	yp->rx_le = yp->tx_le = nullptr;
}

// Resets the prefetch unit of queue q, then gives it the list address and last index before
// switching it on. The upper address half is 0 because the lists are allocated below 4 GiB. The
// final read pushes the posted writes out to the chip.
static void yukon2_prefetch_init(yukon2_hw* hw, uint32_t q, uint32_t addr) {
	hw->regs.write32(YUKON2_PF_CONTROL + q, YUKON2_PF_RESET_SET);
	hw->regs.write32(YUKON2_PF_CONTROL + q, YUKON2_PF_RESET_CLEAR);
	hw->regs.write32(YUKON2_PF_ADDR_HI + q, 0);
	hw->regs.write32(YUKON2_PF_ADDR_LO + q, addr);
	hw->regs.write16(YUKON2_PF_LAST + q, YUKON2_LIST_SIZE - 1);
	hw->regs.write32(YUKON2_PF_CONTROL + q, YUKON2_PF_ON);
	hw->regs.read32(YUKON2_PF_CONTROL + q);
}

// Gives queue q a slice of packet memory. The registers count in units of 8 bytes, hence 128 per
// KiB: a slice of 19 KiB starting at 29 KiB runs from 3712 to 3712 + 2432 - 1 = 6143. Read and
// write pointers both start at the slice's beginning, which makes it empty.
static void yukon2_ram_set(yukon2_hw* hw, uint32_t q, uint32_t start_kib, uint32_t size_kib) {
	uint32_t s = start_kib * 128, l = size_kib * 128;
	hw->regs.write8(YUKON2_RAM_Q_CONTROL + q, YUKON2_RAM_RESET_CLEAR);
	hw->regs.write32(YUKON2_RAM_START + q, s);
	hw->regs.write32(YUKON2_RAM_END + q, s + l - 1);
	hw->regs.write32(YUKON2_RAM_WRITE + q, s);
	hw->regs.write32(YUKON2_RAM_READ + q, s);
	// Only receive queues get fill thresholds, all relative to the slice length: pause between one
	// half and three quarters, and an upper limit 256 units (2 KiB) short of full. Transmit queues
	// use store and forward instead.
	if (q == YUKON2_RXQ[0] || q == YUKON2_RXQ[1]) {
		hw->regs.write32(YUKON2_RAM_PAUSE_UPPER + q, l - l / 4);
		hw->regs.write32(YUKON2_RAM_PAUSE_LOWER + q, l / 2);
		hw->regs.write32(YUKON2_RAM_UPPER + q, l - 256);
		hw->regs.write32(YUKON2_RAM_LOWER + q, l / 4);
	} else {
		hw->regs.write8(YUKON2_RAM_Q_CONTROL + q, YUKON2_RAM_STORE_FORWARD);
	}
	hw->regs.write8(YUKON2_RAM_Q_CONTROL + q, YUKON2_RAM_ENABLE);
	hw->regs.read8(YUKON2_RAM_Q_CONTROL + q);
}

// ---- transmit completion ---------------------------------------------------------------------------

// Completes what the chip reports done, never past what was handed to it, and forgets
// each completed entry so that a repeated report completes nothing twice.
static void yukon2_tx_complete(yukon2_port* yp, unsigned done, int rc) {
	if (!yp->tx_ring)
		return;
	// The reported value is the index of the first element not yet done. With tx_cons 1, tx_prod 4
	// and a report of 3, elements 1 and 2 complete and element 3 stays pending.
	done %= YUKON2_LIST_SIZE;
	while (yp->tx_cons != done && yp->tx_cons != yp->tx_prod) {
		unsigned i = yp->tx_cons;
		yukon2_le* le = &yp->tx_le[i];
		io_buffer* iob = yp->tx_ring[i].iob;
		// The address element posted by yukon2_open has neither LE_LAST nor a buffer, so it is
		// stepped over without a completion. An rc of 0 reports success, and yukon2_close passes
		// its cancel code here.
		if ((le->ctrl & LE_LAST) && iob)
			netdev_tx_complete_err(yp->netdev, iob, rc);
		yp->tx_ring[i].iob = nullptr;
		le->ctrl = 0;
		yp->tx_cons = (yp->tx_cons + 1) % YUKON2_LIST_SIZE;
	}
	mb();
}

// ---- open and close --------------------------------------------------------------------------------

static void yukon2_status_batch(yukon2_hw* hw); // poll's, also run by close

// Allocates the lists, brings up PHY and MAC, sets up FIFOs, packet memory and queues, fills the
// receive list, and only then announces it to the chip and unmasks the port's interrupts. All
// failures leave through err, which stops the prefetch units and frees whatever was allocated.
static int yukon2_open(net_device* netdev) {
	yukon2_port* yp = netdev_priv<yukon2_port>(netdev);
	yukon2_hw* hw = yp->hw;
	io_window& r = hw->regs;
	unsigned port = yp->port;
	uint32_t rxq = YUKON2_RXQ[port], txq = YUKON2_TXQ[port];
	bool pcie = pci_find_capability(hw->pdev, PCI_CAP_ID_EXP) != 0;
	int rc = YUKON2_ENOMEM;

	netdev_link_down(netdev);
	yp->tx_le = static_cast<yukon2_le*>(dma_alloc(LIST_LEN, 4096, YUKON2_DMA_LIMIT));
	yp->rx_le = static_cast<yukon2_le*>(dma_alloc(LIST_LEN, 4096, YUKON2_DMA_LIMIT));
	// Zeroed, so that yukon2_free_lists finds null and not garbage in the entries a failed open
	// never filled.
	yp->tx_ring = static_cast<yukon2_tx_entry*>(zalloc(YUKON2_LIST_SIZE * sizeof(yukon2_tx_entry)));
	yp->rx_ring = static_cast<yukon2_rx_entry*>(zalloc(YUKON2_RX_BUFS * sizeof(yukon2_rx_entry)));
	if (!yp->tx_le || !yp->rx_le || !yp->tx_ring || !yp->rx_ring)
		goto err;
	memset(yp->tx_le, 0, LIST_LEN);
	memset(yp->rx_le, 0, LIST_LEN);
	yp->tx_le_dma = uint32_t(virt_to_bus(yp->tx_le));
	yp->rx_le_dma = uint32_t(virt_to_bus(yp->rx_le));
	// The address element below occupies slot 0, so the producer starts at 1 while the consumer
	// starts at 0. The chip learns of this element with the first transmitted frame, whose put
	// index covers both.
	yp->tx_cons = 0;
	yp->tx_prod = 1;
	// Every frame's upper address half is the 0 of this first element.
	yukon2_post(&yp->tx_le[0], 0, 0, 0, OP_ADDR64);

	r.write8(yukon2_port_reg(YUKON2_GPHY_CONTROL, port), 1);
	r.write8(yukon2_port_reg(YUKON2_GPHY_CONTROL, port), 2);
	r.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, port), 2);

	// On this revision the second port's MAC needs the first port's MAC out of reset, hence the
	// write to the register without a port offset. yukon2_close respects the same dependency.
	if (yukon2_is(hw, YUKON2_XL, 0) && port == 1) {
		r.write8(YUKON2_GMAC_CONTROL, 2);
		unsigned tries = 0;
		for (;; tries++) {
			if (tries == YUKON2_PHY_RESET_TRIES) {
				rc = YUKON2_ETIMEDOUT;
				goto err;
			}
			r.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, 1), 1);
			r.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, 1), 2);
			// Registers 2 and 3 are the standard PHY identifier registers. Reading the expected
			// identifier shows that the PHY answers at all; otherwise the port's MAC is reset and
			// the test repeated, up to YUKON2_PHY_RESET_TRIES times.
			if (yukon2_phy_read(hw, 1, 2) == 0x0141 && yukon2_phy_read(hw, 1, 3) == 0x0c91 &&
			    yukon2_phy_read(hw, 1, 0x12) == 0)
				break;
		}
	}
	r.read16(yukon2_port_reg(YUKON2_GMAC_IRQ, port));
	r.write8(yukon2_port_reg(YUKON2_GMAC_LINK, port), 8);

	// Writes to the chip's view of its PCI configuration space are enabled just around the update,
	// here and in the other places that use this pair.
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_ON);
	{
		uint32_t our = r.read32(YUKON2_PCI_OUR_REG_1) & ~YUKON2_PHY_POWER_BIT[port];
		if (hw->chip_id == YUKON2_XL && hw->chip_rev > 1)
			our |= YUKON2_PHY_COMA_BIT[port];
		r.write32(YUKON2_PCI_OUR_REG_1, our);
	}
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_OFF);

	// Bit 12 of PHY register 0 is the standard enable bit for autonegotiation.
	if (hw->chip_id == YUKON2_FE)
		yukon2_phy_write(hw, port, 0, 0x1000);
	else if (hw->flags & YUKON2_EXTRA_SETUP)
		r.write8(yukon2_port_reg(YUKON2_GPHY_CONTROL, port), 2);
	yukon2_phy_init(hw, port);

	{
		// Clears the statistics counters: with the clear bit set, each of the 88 registers from
		// 0x100 to 0x25c is read once, then the saved value goes back so that later reads no
		// longer clear.
		uint16_t v = yukon2_read16(hw, port, GM_PHY_ADDR);
		yukon2_write16(hw, port, GM_PHY_ADDR, v | GM_PHY_ADDR_CLEAR_MIB);
		for (unsigned reg = GM_MIB_FIRST; reg <= GM_MIB_LAST; reg += GM_MIB_STRIDE)
			yukon2_read16(hw, port, reg);
		yukon2_write16(hw, port, GM_PHY_ADDR, v);
	}
	yukon2_write16(hw, port, GM_TX_CONTROL, 0x1000);
	yukon2_write16(hw, port, YUKON2_GM_RX_CONTROL, 0xe000);
	yukon2_write16(hw, port, GM_TX_FLOW, 0xffff);
	yukon2_write16(hw, port, GM_TX_PARAM, 0xd7c4);
	yukon2_write16(hw, port, GM_SERIAL_MODE, 0x221e);
	// Both station address registers get the current link-layer address as three little-endian
	// words, 4 apart. For 00:11:22:33:44:55 these are 0x1100, 0x3322 and 0x5544.
	for (unsigned station : GM_STATIONS) {
		const uint8_t* mac = netdev->ll_addr;
		for (unsigned i = 0; i < 3; i++)
			yukon2_write16(hw, port, station + 4 * i, uint16_t(mac[2 * i] | mac[2 * i + 1] << 8));
	}
	for (unsigned reg : GM_IRQ_MASKS)
		yukon2_write16(hw, port, reg, 0);

	r.write8(yukon2_port_reg(YUKON2_RX_FIFO, port), 2);
	r.write32(yukon2_port_reg(YUKON2_RX_FIFO, port),
		  hw->chip_id == YUKON2_EX || hw->chip_id == YUKON2_FE_P ? 0x00080088 : 0x88);
	r.write16(yukon2_port_reg(YUKON2_RX_FIFO_FLUSH, port), hw->chip_id == YUKON2_XL ? 0 : 0x187b);
	r.write16(yukon2_port_reg(YUKON2_RX_FIFO_THRESHOLD, port), yukon2_is(hw, YUKON2_FE_P, 0) ? 0x178 : 0x0b);
	r.write8(yukon2_port_reg(YUKON2_TX_FIFO, port), 2);
	r.write16(yukon2_port_reg(YUKON2_TX_FIFO, port), 8);
	if (!(hw->flags & YUKON2_RAM)) {
		r.write8(yukon2_port_reg(YUKON2_RX_FIFO_PAUSE_LOW, port), 0x60);
		r.write8(yukon2_port_reg(YUKON2_RX_FIFO_PAUSE, port), 0x80);
		bool late = hw->chip_id == YUKON2_FE_P || hw->chip_id == YUKON2_SUPR ||
			    (hw->chip_id == YUKON2_EX && hw->chip_rev != 1);
		r.write32(yukon2_port_reg(YUKON2_TX_FIFO, port), late ? 0x40400000 : 0x40000000);
	}
	if (yukon2_is(hw, YUKON2_FE_P, 0)) {
		uint32_t end = yukon2_port_reg(YUKON2_TX_FIFO_END, port);
		r.write16(end, r.read16(end) & ~3);
	}

	{
		// The register counts in 4 KiB steps, and zero means there is no packet memory. YUKON2_RAM
		// must be set before the receive buffers are allocated below, because yukon2_rx_alloc
		// decides by it whether to shift the data by 2 bytes.
		uint32_t size = r.read8(YUKON2_RAM_BUFFER) * 4u;
		if (size) {
			hw->flags |= YUKON2_RAM;
			// From 16 KiB up, receive gets 8 KiB plus two thirds of what exceeds 16, rounded down,
			// and transmit the rest. For 48 KiB that is 8 + 64 / 3 = 29 for receive and 19 for
			// transmit. Smaller memories are halved.
			uint32_t rx_share = size < 16 ? size / 2 : 8 + 2 * (size - 16) / 3;
			yukon2_ram_set(hw, rxq, 0, rx_share);
			yukon2_ram_set(hw, txq, rx_share, size - rx_share);
			r.write8(YUKON2_RAM_BUFFER_ENABLE[port], 1);
		}
	}

	r.write32(YUKON2_Q_COMMAND + txq, YUKON2_Q_CMD_CLEAR_RESET);
	r.write32(YUKON2_Q_COMMAND + txq, YUKON2_Q_CMD_CONFIGURE);
	r.write32(YUKON2_Q_COMMAND + txq, YUKON2_Q_CMD_ON);
	r.write32(YUKON2_Q_WATERMARK + txq, 0x600);
	if (yukon2_is(hw, YUKON2_EX, 2))
		r.write32(YUKON2_Q_TEST + txq, 0x80000000);
	if (yukon2_is(hw, YUKON2_EC_U, 1))
		r.write16(YUKON2_Q_WATERMARK_HIGH + txq, 0x1a0);
	yukon2_prefetch_init(hw, txq, yp->tx_le_dma);

	// Reset together with the queue, since the prefetch unit starts again at element 0.
	yp->rx_next = 0;
	yp->rx_put = 0;
	r.write32(YUKON2_Q_COMMAND + rxq, YUKON2_Q_CMD_CLEAR_RESET);
	r.write32(YUKON2_Q_COMMAND + rxq, YUKON2_Q_CMD_CONFIGURE);
	r.write32(YUKON2_Q_COMMAND + rxq, YUKON2_Q_CMD_ON);
	r.write32(YUKON2_Q_WATERMARK + rxq, pcie ? 0x80 : 0x600);
	if (hw->chip_id == YUKON2_EC_U && (hw->chip_rev == 2 || hw->chip_rev == 3))
		r.write32(YUKON2_Q_TEST + rxq, 0x01000000);
	yukon2_prefetch_init(hw, rxq, yp->rx_le_dma);

	// This element must come before the buffers. It takes list slot 0, so rx_ring[0] lands in slot
	// 1: positions in rx_ring and in the list are not the same, and rx_next and rx_put wrap at
	// different sizes.
	if (!(hw->flags & YUKON2_NO_CSUM_START)) {
		yukon2_post(&yp->rx_le[yp->rx_put], LE_CSUM_START_RX, 0, 0, OP_CSUM_START);
		yp->rx_put = (yp->rx_put + 1) % YUKON2_LIST_SIZE;
		r.write32(YUKON2_Q_COMMAND + rxq, YUKON2_Q_CMD_CSUM);
	}

	// Set before the loop because yukon2_rx_alloc and yukon2_rx_post both take the buffer size
	// from here.
	yp->rx_data_size = RX_DATA_SIZE;
	for (unsigned i = 0; i < YUKON2_RX_BUFS; i++) {
		yukon2_rx_entry* e = &yp->rx_ring[i];
		e->iob = yukon2_rx_alloc(yp);
		// A single missing buffer fails the whole open. yukon2_receive relies on each ring entry
		// holding a buffer.
		if (!e->iob) {
			rc = YUKON2_ENOMEM;
			goto err;
		}
		e->addr = uint32_t(virt_to_bus(e->iob->data));
		yukon2_rx_post(yp, e);
	}

	r.write16(yukon2_port_reg(YUKON2_RX_FIFO_UPPER, port), 0x17a);
	r.write32(yukon2_port_reg(YUKON2_RX_FIFO, port), 0x08000000);
	// The elements must be in memory before the put index tells the chip to fetch them.
	mb();
	r.write16(YUKON2_PF_PUT + rxq, yp->rx_put);
	r.write32(YUKON2_INTR_MASK, r.read32(YUKON2_INTR_MASK) | YUKON2_INTR_PORT[port]);

	{
		// Setting all hash bits means no multicast address is filtered out by its hash, so the
		// driver needs no list of groups.
		uint16_t rx = yukon2_read16(hw, port, YUKON2_GM_RX_CONTROL);
		for (unsigned reg : YUKON2_GM_HASH)
			yukon2_write16(hw, port, reg, 0xffff);
		yukon2_write16(hw, port, YUKON2_GM_RX_CONTROL, rx | GM_RX_CONTROL_MULTICAST);
	}
	return 0;

err:
	// The prefetch units may already know the lists: they stop before the lists go.
	r.write32(YUKON2_PF_CONTROL + txq, YUKON2_PF_RESET_SET);
	r.write32(YUKON2_PF_CONTROL + rxq, YUKON2_PF_RESET_SET);
	yukon2_free_lists(yp);
	return rc;
}

// Stops transmit, then receive, then powers down the PHY, and only after that touches the buffers
// and lists. Freeing memory any earlier would let the chip read or write memory that already
// belongs to someone else.
static void yukon2_close(net_device* netdev) {
	yukon2_port* yp = netdev_priv<yukon2_port>(netdev);
	yukon2_hw* hw = yp->hw;
	io_window& r = hw->regs;
	unsigned port = yp->port;
	uint32_t rxq = YUKON2_RXQ[port], txq = YUKON2_TXQ[port];
	// A port that never opened, or whose open failed, has no lists and needs no closing.
	if (!yp->tx_le)
		return;

	// The mask register is shared by both ports, so only this port's bits are removed.
	r.write32(YUKON2_INTR_MASK, r.read32(YUKON2_INTR_MASK) & ~YUKON2_INTR_PORT[port]);
	yukon2_mac_reset(hw, port);

	r.write32(YUKON2_Q_COMMAND + txq, YUKON2_Q_CMD_STOP);
	r.read32(YUKON2_Q_COMMAND + txq);
	r.write32(YUKON2_RAM_Q_CONTROL + txq, YUKON2_RAM_DISABLE);
	yukon2_write16(hw, port, YUKON2_GM_GP_CONTROL,
		       yukon2_read16(hw, port, YUKON2_GM_GP_CONTROL) & ~YUKON2_GM_TX_RX);
	r.write8(yukon2_port_reg(YUKON2_GPHY_CONTROL, port), 1);
	// On this XL revision, resetting port 0's MAC would also disturb port 1, which yukon2_open
	// brings up only with port 0's MAC out of reset. The reset is therefore skipped when a second
	// port exists.
	if (!(yukon2_is(hw, YUKON2_XL, 0) && port == 0 && hw->dev[1]))
		r.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, port), 1);

	r.write8(yukon2_port_reg(YUKON2_TX_ARBITER, port), YUKON2_TX_ARBITER_OFF);
	r.write32(yukon2_port_reg(YUKON2_TX_ARBITER_TIMER, port), 0);
	r.write32(yukon2_port_reg(YUKON2_TX_ARBITER_LIMIT, port), 0);
	r.write32(YUKON2_Q_COMMAND + txq, YUKON2_Q_CMD_OFF);
	r.write32(YUKON2_PF_CONTROL + txq, YUKON2_PF_RESET_SET);
	r.write32(YUKON2_RAM_Q_CONTROL + txq, YUKON2_RAM_RESET_SET);

	// Stops the receive RAM and waits until its two fill levels agree, meaning nothing is on the
	// way any more, before the queue and its prefetch unit go off. If they never agree, the close
	// continues after the last try.
	r.write8(YUKON2_RAM_Q_CONTROL + rxq, YUKON2_RAM_STOP);
	for (unsigned i = 0; i < YUKON2_RAM_DRAIN_TRIES; i++) {
		if (r.read8(YUKON2_RAM_FILL_A + rxq) == r.read8(YUKON2_RAM_FILL_B + rxq))
			break;
	}
	r.write32(YUKON2_Q_COMMAND + rxq, YUKON2_Q_CMD_OFF);
	r.write32(YUKON2_PF_CONTROL + rxq, YUKON2_PF_RESET_SET);
	mb();

	r.write8(yukon2_port_reg(YUKON2_RX_FIFO, port), 1);
	r.write8(yukon2_port_reg(YUKON2_TX_FIFO, port), 1);
	r.write8(yukon2_port_reg(YUKON2_GPHY_CONTROL, port), 2);
	r.write8(yukon2_port_reg(YUKON2_GMAC_CONTROL, port), 2);

	yukon2_phy_power_down(hw, port);
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_ON);
	r.write32(YUKON2_PCI_OUR_REG_1, r.read32(YUKON2_PCI_OUR_REG_1) | YUKON2_PHY_POWER_BIT[port]);
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_OFF);
	r.write16(YUKON2_POWER, 1);

	// Frames never sent were not sent: they fail as cancelled.
	yukon2_tx_complete(yp, yp->tx_prod, YUKON2_ECANCELED);
	memset(yp->rx_le, 0, LIST_LEN);
	yukon2_free_lists(yp);
	// What the chip reported for this port before it stopped would be taken for news of
	// the next open: it goes now, with the port already closed.
	yukon2_status_batch(hw);
}

// ---- transmit and poll -----------------------------------------------------------------------------

static int yukon2_transmit(net_device* netdev, io_buffer* iob) {
	yukon2_port* yp = netdev_priv<yukon2_port>(netdev);
	size_t len = iob_len(iob);
	// One slot always stays free, because equal indexes mean an empty list. With tx_cons 5 and
	// tx_prod 4 the sum is (4 - 5 + 128) % 128 = 127, which is full. The unsigned wraparound of 4
	// - 5 is undone by adding the list size.
	if ((yp->tx_prod - yp->tx_cons + YUKON2_LIST_SIZE) % YUKON2_LIST_SIZE == YUKON2_LIST_SIZE - 1)
		return YUKON2_EBUSY;
	// The chip is given only the low half of the address.
	if (!yukon2_reachable(iob->data, len) || len > 0xffff)
		return YUKON2_ENOTSUP;
	unsigned i = yp->tx_prod;
	// From here on the ring holds the buffer until yukon2_tx_complete hands it back. The error
	// returns above leave the ring untouched, so the buffer stays with the caller.
	yp->tx_ring[i].iob = iob;
	yukon2_post(&yp->tx_le[i], uint32_t(virt_to_bus(iob->data)), uint16_t(len), LE_LAST, OP_PACKET);
	yp->tx_prod = (yp->tx_prod + 1) % YUKON2_LIST_SIZE;
	// The element must be visible in memory before the chip is told of the new put index.
	mb();
	yp->hw->regs.write16(YUKON2_PF_PUT + YUKON2_TXQ[yp->port], yp->tx_prod);
	return 0;
}

// Handles one receive status element. The chip fills buffers in the order they were posted, so the
// element belongs to the entry at rx_next, which then goes back to the tail of the list whether
// the frame was good or not. That keeps ring and list in the same order.
static void yukon2_receive(yukon2_port* yp, uint16_t length, uint32_t status) {
	yukon2_hw* hw = yp->hw;
	net_device* netdev = yp->netdev;
	// The frame length appears twice, in the element and in bits 16 to 30 of the status, and both
	// must agree. A status of 0x05ee0100 with length 1518 passes: 0x05ee is 1518, the OK bit 0x100
	// is set and no bit of 0x187b is.
	uint16_t f = (status >> 16) & 0x7fff;
	yukon2_rx_entry* e = &yp->rx_ring[yp->rx_next];
	yp->rx_next = (yp->rx_next + 1) % YUKON2_RX_BUFS;
	bool good = false;
	int rc = 0;

	if (length > yp->rx_data_size) {
		// No buffer of ours holds that much, whatever the status says.
		rc = YUKON2_EINVAL_RX;
	} else if (yukon2_is(hw, YUKON2_FE_P, 0) && length == f) {
		// On this revision matching lengths are enough, and the error bits are not looked at.
		good = true;
	} else if (status & RX_STATUS_ERRORS) {
		rc = (status & RX_STATUS_FIFO_OVERFLOW) ? YUKON2_EBUSY_RX : YUKON2_EIO;
	} else if (!(status & RX_STATUS_OK)) {
		// No frame.
	} else if (length != f) {
		rc = YUKON2_EINVAL;
	} else {
		good = true;
	}
	bool reported = rc != 0;
	if (reported)
		netdev_rx_err(netdev, nullptr, rc);

	bool passed = false;
	if (good) {
		// The replacement is obtained before the full buffer is given away. If there is none, the
		// frame is dropped and its old buffer is posted again, so the ring never gets a hole.
		io_buffer* fresh = yukon2_rx_alloc(yp);
		if (fresh) {
			io_buffer* iob = e->iob;
			e->iob = fresh;
			e->addr = uint32_t(virt_to_bus(fresh->data));
			// Cannot overrun the buffer, since lengths above rx_data_size were turned down first.
			iob_put(iob, length);
			netdev_rx(netdev, iob);
			passed = true;
		}
	}
	yukon2_rx_post(yp, e);
	// A frame dropped for its status was counted above: each drop counts once.
	if (!passed && (good || !reported))
		netdev_rx_err(netdev, nullptr, YUKON2_ENOMEM);
}

// Acknowledges one port's hardware errors. Only the low six bits count, so the caller shifts port
// 1's bits down first; bits above them are ignored.
static void yukon2_port_error(yukon2_hw* hw, unsigned port, uint32_t bits) {
	io_window& r = hw->regs;
	uint32_t ram = YUKON2_RAM_CONTROL + YUKON2_RAM_PORT_STRIDE * port;
	if (bits & 0x20)
		r.write16(ram, 0x200);
	if (bits & 0x10)
		r.write16(ram, 0x100);
	if (bits & 0x08)
		r.write8(yukon2_port_reg(YUKON2_TX_FIFO, port), 0x10);
	if (bits & 0x04)
		r.write32(YUKON2_Q_COMMAND + YUKON2_RXQ[port], YUKON2_Q_CMD_CLEAR_ERROR);
	if (bits & 0x01)
		r.write32(YUKON2_Q_COMMAND + YUKON2_TXQ[port], YUKON2_Q_CMD_CLEAR_ERROR);
}

// Acknowledges the MAC interrupt causes of one port. The values read from the two cause registers
// are dropped: the access itself is the purpose.
static void yukon2_mac_intr(yukon2_hw* hw, unsigned port) {
	uint8_t i = hw->regs.read8(yukon2_port_reg(YUKON2_GMAC_IRQ, port));
	if (i & 0x10)
		yukon2_read16(hw, port, GM_IRQ_TX);
	if (i & 0x20)
		yukon2_read16(hw, port, GM_IRQ_RX);
	if (i & 0x02)
		hw->regs.write8(yukon2_port_reg(YUKON2_RX_FIFO, port), 0x20);
	if (i & 0x08)
		hw->regs.write8(yukon2_port_reg(YUKON2_TX_FIFO, port), 0x40);
}

// Acknowledges the sources in ISR_HANDLED. Nothing here completes or receives frames; that is left
// to yukon2_status_batch.
static void yukon2_chip_events(yukon2_hw* hw, uint32_t s) {
	io_window& r = hw->regs;
	if (s & ISR_HW_ERROR) {
		uint32_t e = r.read32(YUKON2_HW_ERROR) & r.read32(YUKON2_HW_ERROR_MASK);
		if (e & ERR_TIMER)
			r.write8(YUKON2_TIMER_CONTROL, 1);
		if (e & ERR_PCI_STATUS) {
			r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_ON);
			r.write16(YUKON2_PCI_STATUS, r.read16(YUKON2_PCI_STATUS) | YUKON2_PCI_STATUS_CLEAR);
			r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_OFF);
		}
		if (e & ERR_PCIE) {
			r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_ON);
			r.read32(YUKON2_PCIE_ERROR);
			r.write32(YUKON2_PCIE_ERROR, 0xffffffff);
			r.read32(YUKON2_PCIE_ERROR);
			r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_OFF);
		}
		// Port 0's errors sit in bits 0 to 5 and port 1's in bits 8 to 13. A value of 0x0400 thus
		// becomes 0x04 for port 1 and clears the error of its receive queue.
		if (e & 0x3f)
			yukon2_port_error(hw, 0, e);
		if (e & 0x3f00)
			yukon2_port_error(hw, 1, e >> 8);
	}
	for (unsigned p = 0; p < 2; p++) {
		if (s & ISR_MAC[p])
			yukon2_mac_intr(hw, p);
	}
	for (unsigned q = 0; q < 2; q++) {
		// Pairs each check bit with the queue it belongs to, receive first and then transmit, so
		// that one loop serves both.
		const uint32_t checks[2][2] = {{ISR_RX_CHECK[q], YUKON2_RXQ[q]}, {ISR_TX_CHECK[q], YUKON2_TXQ[q]}};
		for (const auto& c : checks) {
			if (s & c[0]) {
				r.read16(YUKON2_Q_DONE + c[1]);
				r.write32(YUKON2_Q_COMMAND + c[1], YUKON2_Q_CMD_CHECK);
			}
		}
	}
}

// The port a status element names, when it is there and open.
static yukon2_port* yukon2_open_port(yukon2_hw* hw, unsigned port) {
	// The second device can be absent even on a two-port chip, because probe carries on when its
	// allocation fails.
	if (port >= hw->ports || !hw->dev[port])
		return nullptr;
	yukon2_port* yp = netdev_priv<yukon2_port>(hw->dev[port]);
	// rx_ring is the mark of an open port: yukon2_free_lists sets it to null. Elements for a
	// closed port are dropped by the callers, which prevents work on freed lists.
	return yp->rx_ring ? yp : nullptr;
}

// One batch of status elements, up to the put index read once: a put index that runs
// ahead of the elements written so far is taken up again at the next poll.
static void yukon2_status_batch(yukon2_hw* hw) {
	io_window& r = hw->regs;
	uint16_t put = r.read16(YUKON2_ST_PUT) % YUKON2_STATUS_SIZE;
	if (put == hw->st_idx)
		return;
	// Remembers which ports took frames, so the receive put index is written once per batch and
	// not once per frame.
	bool received[2] = {false, false};
	mb();
	while (hw->st_idx != put) {
		yukon2_le* le = &hw->st_le[hw->st_idx];
		uint8_t opcode = le->opcode;
		// The put index can be ahead of the memory contents. st_idx is not advanced in that case,
		// so the next call resumes at this very element.
		if (!(opcode & OP_OWN))
			break;
		// The other fields may only be read after the ownership bit has been seen, or they could
		// be left over from an older element.
		rmb();
		hw->st_idx = (hw->st_idx + 1) % YUKON2_STATUS_SIZE;
		uint16_t length = le->length;
		uint32_t status = le->addr;
		unsigned port = le->ctrl & 1;
		// Gives up the element. Without this, the old ownership bit would make it look new when
		// the ring comes round again.
		le->opcode = 0;
		switch (opcode & ~OP_OWN) {
		case OP_RX_STATUS:
			if (yukon2_port* yp = yukon2_open_port(hw, port)) {
				received[port] = true;
				yukon2_receive(yp, length, status);
			}
			break;
		case OP_TX_INDEX:
			// One element reports for both ports: port 0's index is in the low 12 bits of the
			// status, and port 1's is in the top 8 bits with 4 more from the length. A status of
			// 0x2a000015 with length 0 means 21 for port 0 and 42 for port 1.
			if (yukon2_port* yp = yukon2_open_port(hw, 0))
				yukon2_tx_complete(yp, status & 0xfff, 0);
			if (yukon2_port* yp = yukon2_open_port(hw, 1))
				yukon2_tx_complete(yp, ((length << 8) & 0xf00) | (status >> 24), 0);
			break;
		default:
			break;
		}
	}
	// Done after the elements have been consumed. When the put index had not moved at all, the
	// function has already returned and this write is skipped.
	r.write32(YUKON2_ST_CONTROL, YUKON2_ST_IRQ_CLEAR);
	for (unsigned p = 0; p < 2; p++) {
		// The device pointer needs no test: received is set only when yukon2_open_port found the
		// port.
		if (received[p]) {
			yukon2_port* yp = netdev_priv<yukon2_port>(hw->dev[p]);
			mb();
			r.write16(YUKON2_PF_PUT + YUKON2_RXQ[p], yp->rx_put);
		}
	}
}

// Serves the whole chip whichever port's device is polled, since interrupt sources and status ring
// are shared. Frames and completions still go to the device they belong to.
static void yukon2_poll(net_device* netdev) {
	yukon2_hw* hw = netdev_priv<yukon2_port>(netdev)->hw;
	io_window& r = hw->regs;

	uint32_t s = r.read32(YUKON2_INTR_SOURCE);
	if (s & ISR_HANDLED)
		yukon2_chip_events(hw, s);
	// The PHY interrupt of a port that is not open is ignored.
	for (unsigned p = 0; p < 2; p++) {
		if ((s & ISR_PHY[p]) && yukon2_open_port(hw, p))
			yukon2_phy_intr(hw, p);
	}

	yukon2_status_batch(hw);
	// A running transmit timer is stopped and started again, so that its period begins anew after
	// this batch.
	if (r.read8(YUKON2_ST_TX_TIMER_CONTROL) == YUKON2_TIMER_START) {
		r.write8(YUKON2_ST_TX_TIMER_CONTROL, YUKON2_TIMER_STOP);
		r.write8(YUKON2_ST_TX_TIMER_CONTROL, YUKON2_TIMER_START);
	}
	r.read32(YUKON2_HW_STATUS);
}

// Changes only this port's bits in the shared mask, so the other port and the chip-wide sources
// keep their state.
static void yukon2_irq(net_device* netdev, int enable) {
	yukon2_port* yp = netdev_priv<yukon2_port>(netdev);
	io_window& r = yp->hw->regs;
	uint32_t mask = r.read32(YUKON2_INTR_MASK);
	mask = enable ? mask | YUKON2_INTR_PORT[yp->port] : mask & ~YUKON2_INTR_PORT[yp->port];
	r.write32(YUKON2_INTR_MASK, mask);
}

static const net_device_operations yukon2_operations = {
	.open = yukon2_open,
	.close = yukon2_close,
	.transmit = yukon2_transmit,
	.poll = yukon2_poll,
	.irq = yukon2_irq,
};

// ---- probe and remove ------------------------------------------------------------------------------

static const yukon2_chip* yukon2_find_chip(uint8_t id) {
	for (const yukon2_chip& c : YUKON2_CHIPS) {
		if (c.id == id)
			return &c;
	}
	return nullptr;
}

// Resets the chip and programs all that both ports share: error mask, power, timers, RAM arbiters
// and status unit. Needs chip_id, chip_rev, flags, ports and the status ring to be filled in
// already. The ports' own queues wait for yukon2_open.
static void yukon2_setup(yukon2_hw* hw, const yukon2_chip* chip) {
	io_window& r = hw->regs;
	bool pcie = pci_find_capability(hw->pdev, PCI_CAP_ID_EXP) != 0;
	bool xl_late = hw->chip_id == YUKON2_XL && hw->chip_rev > 1;

	if (hw->chip_id == YUKON2_EX)
		r.write16(YUKON2_MAC_CONTROL_EXTRA, r.read16(YUKON2_MAC_CONTROL_EXTRA) & 0xfcfc);
	else
		r.write8(YUKON2_MAC_CONTROL_EXTRA, 8);
	r.write16(YUKON2_CONTROL, 0x1000);
	r.write8(YUKON2_CONTROL, YUKON2_CONTROL_RESET_SET);
	r.write8(YUKON2_CONTROL, 2);
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_ON);
	r.write16(YUKON2_PCI_STATUS, r.read16(YUKON2_PCI_STATUS) | YUKON2_PCI_STATUS_CLEAR);
	r.write8(YUKON2_CONTROL, 8);

	uint32_t error_mask = YUKON2_ERROR_MASK;
	if (pcie)
		r.write32(YUKON2_PCIE_ERROR, 0xffffffff);
	// The recorded errors were just cleared. If the PCI Express bit is still set after that, or
	// the device has no such capability, its interrupt is left masked, as it could never be
	// acknowledged for good.
	if (!pcie || (r.read32(YUKON2_HW_ERROR) & YUKON2_HW_ERROR_PCI_EXPRESS))
		error_mask = YUKON2_ERROR_MASK_NO_PCIE;

	r.write8(YUKON2_LED, YUKON2_LED_ON);
	r.write32(YUKON2_TEST, 1);
	// The polarity is reversed on later XL revisions: they take 0x77 where the other chips take 0.
	// yukon2_remove writes the opposite value for each.
	r.write8(YUKON2_PHY_POWER, xl_late ? YUKON2_PHY_POWER_XL_ON : 0);
	if (hw->flags & YUKON2_EXTRA_SETUP) {
		r.write32(YUKON2_PCI_OUR_REG_3, 0);
		r.write32(YUKON2_PCI_OUR_REG_4, r.read32(YUKON2_PCI_OUR_REG_4) & 0xf000);
		r.write32(YUKON2_PCI_OUR_REG_5, r.read32(YUKON2_PCI_OUR_REG_5) & 0x18000000);
		r.write32(YUKON2_PCI_CFG_REG_1, 0);
		r.write32(YUKON2_GPIO, r.read32(YUKON2_GPIO) | YUKON2_GPIO_EXTRA);
		r.read32(YUKON2_GPIO);
	}
	r.write8(YUKON2_CONFIG_WRITE, YUKON2_CONFIG_WRITE_OFF);
	for (unsigned p = 0; p < hw->ports; p++) {
		r.write8(yukon2_port_reg(YUKON2_PHY_CONTROL, p), 1);
		r.write8(yukon2_port_reg(YUKON2_PHY_CONTROL, p), 2);
		if (hw->chip_id == YUKON2_EX || hw->chip_id == YUKON2_SUPR)
			r.write16(yukon2_port_reg(YUKON2_GMAC_CONTROL, p), 0x2a00);
	}

	r.write32(0x168, 1);
	r.write8(YUKON2_IRQ_MOD_CONTROL, 2);
	r.write8(YUKON2_IRQ_MOD_CONTROL, 1);
	r.write8(YUKON2_POWER, 2);
	r.write32(YUKON2_POLL_CONTROL, 1);
	r.write8(YUKON2_TIMER_CONTROL, 2);
	r.write8(YUKON2_TIMER_CONTROL, 1);
	for (unsigned p = 0; p < hw->ports; p++)
		r.write8(yukon2_port_reg(YUKON2_TX_ARBITER, p), 2);
	for (unsigned p = 0; p < hw->ports; p++) {
		r.write8(YUKON2_RAM_CONTROL + YUKON2_RAM_PORT_STRIDE * p, 2);
		for (unsigned i = 0; i < 12; i++)
			r.write8(YUKON2_RAM_TIMEOUT + YUKON2_RAM_PORT_STRIDE * p + i, 0x24);
	}
	r.write32(YUKON2_HW_ERROR_MASK, error_mask);
	for (unsigned p = 0; p < hw->ports; p++)
		yukon2_mac_reset(hw, p);

	// The ring must hold no ownership bits and st_idx must be 0 before the status unit is switched
	// on, because a freshly reset unit starts writing at element 0.
	memset(hw->st_le, 0, STATUS_LEN);
	hw->st_idx = 0;
	r.write32(YUKON2_ST_CONTROL, YUKON2_ST_RESET_SET);
	r.write32(YUKON2_ST_CONTROL, YUKON2_ST_RESET_CLEAR);
	r.write32(YUKON2_ST_ADDR_LO, hw->st_dma);
	r.write32(YUKON2_ST_ADDR_HI, 0);
	r.write16(YUKON2_ST_LAST, YUKON2_STATUS_SIZE - 1);
	r.write16(YUKON2_ST_TX_THRESHOLD, 10);
	r.write8(YUKON2_ST_FIFO_WM, 0x10);
	r.write8(YUKON2_ST_FIFO_ISR_WM, yukon2_is(hw, YUKON2_XL, 0) ? 4 : 0x10);
	// A clock in MHz is the number of ticks per microsecond, so the factors are microseconds: at
	// 125 MHz the three timers get 125000, 2500 and 12500 ticks for 1000, 20 and 100 microseconds.
	r.write32(YUKON2_ST_TX_TIMER, chip->clock_mhz * 1000u);
	r.write32(YUKON2_ST_ISR_TIMER, chip->clock_mhz * 20u);
	r.write32(YUKON2_ST_LEVEL_TIMER, chip->clock_mhz * 100u);
	r.write32(YUKON2_ST_CONTROL, YUKON2_ST_ON);
	r.write8(YUKON2_ST_TX_TIMER_CONTROL, YUKON2_TIMER_START);
	r.write8(YUKON2_ST_LEVEL_TIMER_CONTROL, YUKON2_TIMER_START);
	r.write8(YUKON2_ST_ISR_TIMER_CONTROL, YUKON2_TIMER_START);
}

// Creates and links one port's device without registering it. hw->flags must be final by now,
// because the default advertisement is chosen from them, with fibre taking precedence over
// gigabit. On failure hw->dev[port] stays null.
static net_device* yukon2_alloc_port(yukon2_hw* hw, unsigned port) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(yukon2_port));
	if (!netdev)
		return nullptr;
	netdev->dev = &hw->pdev->dev;
	yukon2_port* yp = netdev_priv<yukon2_port>(netdev);
	yp->hw = hw;
	yp->netdev = netdev;
	yp->port = port;
	yp->speed = 0xffff;
	yp->autoneg = 1;
	yp->duplex = 0xff;
	yp->flow_control = FLOW_DEFAULT;
	yp->advertising = (hw->flags & YUKON2_FIBRE)     ? ADV_FIBRE
			  : (hw->flags & YUKON2_GIGABIT) ? ADV_GIGABIT
							 : ADV_FAST;
	netdev->op = &yukon2_operations;
	hw->dev[port] = netdev;
	// The chip keeps one address per port, 8 bytes apart, of which the first 6 are used.
	// yukon2_open programs ll_addr into the MAC, not this copy.
	for (unsigned i = 0; i < ETH_ALEN; i++)
		netdev->hw_addr[i] = hw->regs.read8(YUKON2_MAC_ADDR + 8 * port + i);
	return netdev;
}

// Identifies the chip, sets up the shared state and registers the ports. Failures before the
// status ring exists leave through err_free, later ones through err_reset, which resets the chip
// before its ring is freed.
static int yukon2_probe(pci_device* pci) {
	adjust_pci_device(pci);
	yukon2_hw* hw = static_cast<yukon2_hw*>(zalloc(sizeof(yukon2_hw)));
	if (!hw)
		return YUKON2_ENOMEM;
	hw->pdev = pci;
	int rc = YUKON2_ENOMEM;
	const yukon2_chip* chip;
	// Nothing is written until BAR 0 is known to be memory.
	hw->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!hw->regs.is_mmio())
		goto err_free;
	hw->st_le = static_cast<yukon2_le*>(dma_alloc(STATUS_LEN, 4096, YUKON2_DMA_LIMIT));
	if (!hw->st_le)
		goto err_free;
	hw->st_dma = uint32_t(virt_to_bus(hw->st_le));
	memset(hw->st_le, 0, STATUS_LEN);

	// The chip has to be out of reset before its identification registers are read.
	hw->regs.write32(YUKON2_PCI_OUR_REG_3, 0);
	hw->regs.write8(YUKON2_CONTROL, 2);
	hw->chip_id = hw->regs.read8(YUKON2_CHIP_ID);
	// The revision is the upper half of the byte: 0x30 gives revision 3.
	hw->chip_rev = hw->regs.read8(YUKON2_CONFIG) >> 4;
	chip = yukon2_find_chip(hw->chip_id);
	rc = YUKON2_EOPNOTSUPP;
	if (!chip || yukon2_is(hw, YUKON2_EC, 0))
		goto err_reset;
	hw->flags = chip->flags;
	// The media code is one of the letters in YUKON2_MEDIA_FIBRE on fibre boards, and any other
	// value leaves the flags as the chip table gave them.
	hw->pmd_type = hw->regs.read8(YUKON2_MEDIA);
	for (uint8_t m : YUKON2_MEDIA_FIBRE) {
		if (hw->pmd_type == m)
			hw->flags |= YUKON2_FIBRE;
	}
	// A second port counts only if both option bits are set and its power-off bit is clear.
	hw->ports = (hw->regs.read8(YUKON2_OPTIONS) & YUKON2_OPTIONS_DUAL) == YUKON2_OPTIONS_DUAL &&
				    !(hw->regs.read8(YUKON2_PHY_POWER) & YUKON2_PHY_POWER_SECOND_OFF)
			    ? 2
			    : 1;
	yukon2_setup(hw, chip);

	rc = YUKON2_ENOMEM;
	if (!yukon2_alloc_port(hw, 0))
		goto err_reset;
	rc = yukon_register_port(hw, 0);
	if (rc != 0)
		goto err_reset;
	// Enables only the top two, chip-wide bits. The bits of a port are added when it is opened.
	hw->regs.write32(YUKON2_INTR_MASK, 0xc0000000);
	// The second port is optional: if it cannot be set up, probe still succeeds and the first port
	// works alone.
	if (hw->ports == 2 && yukon2_alloc_port(hw, 1))
		yukon_register_port(hw, 1);
	pci_set_drvdata(pci, hw);
	return 0;

err_reset:
	hw->regs.write8(YUKON2_CONTROL, YUKON2_CONTROL_RESET_SET);
	free_memblock(hw->st_le, STATUS_LEN);
err_free:
	free(hw);
	// Leaves no pointer to the freed state behind; yukon2_remove returns at once when it finds
	// null.
	pci_set_drvdata(pci, nullptr);
	return rc;
}

// Undoes probe. A failed probe leaves null driver data, so there is then nothing to do.
static void yukon2_remove(pci_device* pci) {
	yukon2_hw* hw = pci_priv<yukon2_hw>(pci);
	if (!hw)
		return;
	io_window& r = hw->regs;
	// The ports go down first, while registers and status ring still exist, because yukon2_close
	// uses both.
	yukon_each_port_down(hw, unregister_netdev);
	r.write32(YUKON2_INTR_MASK, 0);
	r.write8(YUKON2_PHY_POWER, hw->chip_id == YUKON2_XL && hw->chip_rev > 1 ? 0 : YUKON2_PHY_POWER_XL_ON);
	if (r.read32(YUKON2_CONTROL) & (1u << 16))
		r.write8(YUKON2_LED, 0xa9);
	r.write16(YUKON2_POWER, 1);
	// The chip is held in reset before the status ring is freed, and the read pushes the reset
	// out, so it cannot write into the memory afterwards.
	r.write8(YUKON2_CONTROL, YUKON2_CONTROL_RESET_SET);
	r.read8(YUKON2_CONTROL);
	free_memblock(hw->st_le, STATUS_LEN);
	// The port structures point back to hw and are reached through hw->dev, so hw itself is freed
	// last.
	yukon_each_port_down(hw, yukon_drop_port);
	free(hw);
	pci_set_drvdata(pci, nullptr);
}

// The entries differ only in name and ids, and driver_data is 0 throughout: which chip variant is
// present is decided by the chip id register in probe, not by the PCI device id.
static const pci_device_id yukon2_nics[] = {
	{.name = "sk9sxx", .vendor = 0x1148, .device = 0x9000, .driver_data = 0},
	{.name = "sk9exx", .vendor = 0x1148, .device = 0x9e00, .driver_data = 0},
	{.name = "dge560t", .vendor = 0x1186, .device = 0x4b00, .driver_data = 0},
	{.name = "dge550sx", .vendor = 0x1186, .device = 0x4001, .driver_data = 0},
	{.name = "dge560sx", .vendor = 0x1186, .device = 0x4b02, .driver_data = 0},
	{.name = "dge550t", .vendor = 0x1186, .device = 0x4b03, .driver_data = 0},
	{.name = "m88e8021", .vendor = 0x11ab, .device = 0x4340, .driver_data = 0},
	{.name = "m88e8022", .vendor = 0x11ab, .device = 0x4341, .driver_data = 0},
	{.name = "m88e8061", .vendor = 0x11ab, .device = 0x4342, .driver_data = 0},
	{.name = "m88e8062", .vendor = 0x11ab, .device = 0x4343, .driver_data = 0},
	{.name = "m88e8021b", .vendor = 0x11ab, .device = 0x4344, .driver_data = 0},
	{.name = "m88e8022b", .vendor = 0x11ab, .device = 0x4345, .driver_data = 0},
	{.name = "m88e8061b", .vendor = 0x11ab, .device = 0x4346, .driver_data = 0},
	{.name = "m88e8062b", .vendor = 0x11ab, .device = 0x4347, .driver_data = 0},
	{.name = "m88e8035", .vendor = 0x11ab, .device = 0x4350, .driver_data = 0},
	{.name = "m88e8036", .vendor = 0x11ab, .device = 0x4351, .driver_data = 0},
	{.name = "m88e8038", .vendor = 0x11ab, .device = 0x4352, .driver_data = 0},
	{.name = "m88e8039", .vendor = 0x11ab, .device = 0x4353, .driver_data = 0},
	{.name = "m88e8040", .vendor = 0x11ab, .device = 0x4354, .driver_data = 0},
	{.name = "m88e8040t", .vendor = 0x11ab, .device = 0x4355, .driver_data = 0},
	{.name = "m88ec033", .vendor = 0x11ab, .device = 0x4356, .driver_data = 0},
	{.name = "m88e8042", .vendor = 0x11ab, .device = 0x4357, .driver_data = 0},
	{.name = "m88e8048", .vendor = 0x11ab, .device = 0x435a, .driver_data = 0},
	{.name = "m88e8052", .vendor = 0x11ab, .device = 0x4360, .driver_data = 0},
	{.name = "m88e8050", .vendor = 0x11ab, .device = 0x4361, .driver_data = 0},
	{.name = "m88e8053", .vendor = 0x11ab, .device = 0x4362, .driver_data = 0},
	{.name = "m88e8055", .vendor = 0x11ab, .device = 0x4363, .driver_data = 0},
	{.name = "m88e8056", .vendor = 0x11ab, .device = 0x4364, .driver_data = 0},
	{.name = "m88e8070", .vendor = 0x11ab, .device = 0x4365, .driver_data = 0},
	{.name = "m88ec036", .vendor = 0x11ab, .device = 0x4366, .driver_data = 0},
	{.name = "m88ec032", .vendor = 0x11ab, .device = 0x4367, .driver_data = 0},
	{.name = "m88ec034", .vendor = 0x11ab, .device = 0x4368, .driver_data = 0},
	{.name = "m88ec042", .vendor = 0x11ab, .device = 0x4369, .driver_data = 0},
	{.name = "m88e8058", .vendor = 0x11ab, .device = 0x436a, .driver_data = 0},
	{.name = "m88e8071", .vendor = 0x11ab, .device = 0x436b, .driver_data = 0},
	{.name = "m88e8072", .vendor = 0x11ab, .device = 0x436c, .driver_data = 0},
	{.name = "m88e8055b", .vendor = 0x11ab, .device = 0x436d, .driver_data = 0},
	{.name = "m88e8075", .vendor = 0x11ab, .device = 0x4370, .driver_data = 0},
	{.name = "m88e8057", .vendor = 0x11ab, .device = 0x4380, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_YUKON2)
yukon2_driver = {
	.ids = yukon2_nics,
	.id_count = TARN_ARRAY_SIZE(yukon2_nics),
	.probe = yukon2_probe,
	.remove = yukon2_remove,
};

} // namespace tarn
