// Intel 82576/I350 virtual-function driver: the VF's own eight-entry advanced
// descriptor rings, with its address and receive length set by the physical
// function's driver over the 82576-class mailbox. Polled; the link is taken as up.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/intel/vf_mbox.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t IGBVF_CTRL = 0x0000;
constexpr uint32_t IGBVF_CTRL_RST = 1u << 26;
constexpr uint32_t IGBVF_STATUS = 0x0008; // read to flush posted writes
constexpr uint32_t IGBVF_CTRL_EXT = 0x0018;
// Probe sets this bit once the reset handshake and address setup are done, in a read-modify-write
// that keeps the rest of the register.
constexpr uint32_t IGBVF_CTRL_EXT_DRV_LOAD = 1u << 28;

constexpr uint32_t IGBVF_TCTL = 0x0400;
constexpr uint32_t IGBVF_TCTL_EN = 1u << 1;
constexpr uint32_t IGBVF_TCTL_PSP = 1u << 3;        // pad short packets
constexpr uint32_t IGBVF_TCTL_CT_MASK = 0xffu << 4; // collision threshold
constexpr uint32_t IGBVF_TCTL_CT = 0x0fu << 4;
constexpr uint32_t IGBVF_TCTL_COLD_MASK = 0x3ffu << 12; // collision distance
constexpr uint32_t IGBVF_TCTL_COLD = 0x3fu << 12;
constexpr uint32_t IGBVF_TCTL_RTLC = 1u << 24; // retransmit on late collision
static_assert(~IGBVF_TCTL_COLD_MASK == 0xffc00fff && IGBVF_TCTL_COLD == 0x3f000);
static_assert(~IGBVF_TCTL_CT_MASK == 0xfffff00f &&
	      (IGBVF_TCTL_EN | IGBVF_TCTL_PSP | IGBVF_TCTL_CT | IGBVF_TCTL_RTLC) == 0x010000fa);

constexpr uint32_t IGBVF_EIMS = 0x1524;
constexpr uint32_t IGBVF_EIMC = 0x1528;
constexpr uint32_t IGBVF_EIAC = 0x152c; // auto-clear
constexpr uint32_t IGBVF_EIAM = 0x1530; // auto-mask
constexpr uint32_t IGBVF_EICR = 0x1580; // read to clear
// One mask serves auto-clear, auto-mask and enable in igbvf_irq, so the three registers agree on
// which causes they cover.
constexpr uint32_t IGBVF_EIRQ_ENABLED = 0x9d;
constexpr uint32_t IGBVF_EIRQ_ALL = 0xffffffff;

// Ring register groups: base low, high, length, head, tail, descriptor control.
constexpr uint32_t IGBVF_RD = 0x2800;
constexpr uint32_t IGBVF_TD = 0x3800;
constexpr uint32_t IGBVF_xDBAL = 0x00, IGBVF_xDBAH = 0x04, IGBVF_xDLEN = 0x08, IGBVF_xDH = 0x10, IGBVF_xDT = 0x18,
		   IGBVF_xDCTL = 0x28;
constexpr uint32_t IGBVF_xDCTL_ENABLE = 1u << 25;
constexpr uint32_t IGBVF_SRRCTL = IGBVF_RD + 0x0c;
// Counted in KiB, so 2 announces 2048 bytes. It has to agree with IGBVF_RX_BUF_LEN, because
// igbvf_fill_rx allocates buffers of that length and the chip writes up to the announced size.
constexpr uint32_t IGBVF_SRRCTL_BSIZE_2K = 2;          // packet buffer, KiB
constexpr uint32_t IGBVF_SRRCTL_ADV_ONEBUF = 1u << 25; // advanced one-buffer descriptors
// With this bit set, a frame that finds no free receive descriptor is dropped instead of holding
// up the traffic behind it.
constexpr uint32_t IGBVF_SRRCTL_DROP_EN = 1u << 31;
constexpr uint32_t IGBVF_SRRCTL_VALUE = IGBVF_SRRCTL_BSIZE_2K | IGBVF_SRRCTL_ADV_ONEBUF | IGBVF_SRRCTL_DROP_EN;
static_assert(IGBVF_SRRCTL_VALUE == 0x82000002);
// Receive thresholds: prefetch 16, host 8, write-back 1; kept: the bits above them.
constexpr uint32_t IGBVF_RXDCTL_MASK = 0xfff00000;
// Every threshold sits below bit 20, in the part the mask clears, so a field left by an earlier
// setup cannot mix with the new one. The enable bit is above it and is simply ORed in.
constexpr uint32_t IGBVF_RXDCTL_VALUE = IGBVF_xDCTL_ENABLE | (1u << 16) | (8u << 8) | 16u;
static_assert(IGBVF_RXDCTL_VALUE == 0x02010810);

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned IGBVF_NUM_DESC = 8;
// Eight descriptors of 16 bytes make 128 bytes, the value written to the ring length register.
constexpr unsigned IGBVF_RING_LEN = IGBVF_NUM_DESC * 16;
// Head equal to tail reads as an empty ring: one descriptor always stays unused.
constexpr unsigned IGBVF_FILL = IGBVF_NUM_DESC - 1;
// The buffer size the split control announces; the chip may fill all of it.
constexpr size_t IGBVF_RX_BUF_LEN = 2048;

// Data descriptor, end of packet, insert FCS, report status, extended.
constexpr uint32_t IGBVF_TXD_CMD = 0x2b300000;
// The payload length starts at bit 14 of the descriptor's last word. Status bits such as done lie
// below it, so a freshly written transmit descriptor has its done bit clear.
constexpr unsigned IGBVF_TXD_PAYLEN_SHIFT = 14;
constexpr uint32_t IGBVF_DESC_DD = 1u << 0;
// Tested against the same receive word that carries the done bit; a single set bit is enough to
// report the frame as bad.
constexpr uint32_t IGBVF_RXD_ERRORS = 0x97000000;

// Transmit: address, command-type-length, status; receive: packet address, header
// address, written back as status-errors and length.
struct igbvf_desc {
	uint64_t addr;
	// For transmit this is command plus length. For receive it is written back with status and
	// errors, so the done bit of a received frame is looked for here.
	uint32_t lo;
	// For transmit this carries the payload length and later the done bit. For receive its low 16
	// bits are the frame length after write-back.
	uint32_t hi;
};
static_assert(sizeof(igbvf_desc) == 16);

// ---- records ---------------------------------------------------------------------------------

constexpr uint32_t IGBVF_MIN_FRAME = 64;
constexpr uint32_t IGBVF_MAX_FRAME = 1518;
constexpr uint32_t IGBVF_MAX_RX_LEN = 1540; // what the PF is asked to let through
constexpr uint32_t IGBVF_MTA_REGS = 128;
constexpr uint32_t IGBVF_RAR_ENTRIES = 1;

// The MAC layer's own status: only its sign is looked at, and it never leaves the driver.
constexpr int IGBVF_ERR_MAC_INIT = -3;

struct igbvf_adapter;
struct igbvf_hw;

// check_for_link, get_link_up_info and update_mc_addr_list are slots this driver
// never fills: the link is taken as up and no multicast filter is programmed.
struct igbvf_mac_operations {
	// Probe stores this one slot by hand and calls it; the call then fills the whole table, itself
	// included.
	int (*init_params)(igbvf_hw* hw);
	int (*reset_hw)(igbvf_hw* hw);
	int (*init_hw)(igbvf_hw* hw);
	int (*check_for_link)(igbvf_hw* hw);
	int (*get_link_up_info)(igbvf_hw* hw, uint16_t* speed, uint16_t* duplex);
	void (*update_mc_addr_list)(igbvf_hw* hw, const uint8_t* list, uint32_t count);
	void (*rar_set)(igbvf_hw* hw, const uint8_t* addr, uint32_t index);
	int (*read_mac_addr)(igbvf_hw* hw);
};

struct igbvf_mac_info {
	igbvf_mac_operations ops;
	uint32_t mta_reg_count;
	uint32_t rar_entry_count;
	// The address in use, and the one igbvf_init_hw offers to the PF. It can differ from
	// perm_addr, which holds what the PF handed out in the last successful reset handshake.
	uint8_t addr[ETH_ALEN];
	uint8_t perm_addr[ETH_ALEN];
};

struct igbvf_hw {
	igbvf_adapter* back;
	io_window regs;
	uint64_t io_base;
	igbvf_mac_info mac;
	// Shares the register window with the rest of the driver, so vf_mbx_init_params has to run
	// after regs is mapped and before the first reset.
	vf_mbx_info mbx;
	uint16_t vendor_id;
	uint16_t device_id;
	uint8_t revision_id;
	uint16_t pci_cmd_word;
};

struct igbvf_adapter {
	net_device* netdev;
	pci_device* pdev;
	igbvf_hw hw;
	uint32_t min_frame_size;
	uint32_t max_frame_size;
	uint32_t max_rx_len;
	// Slot i belongs to descriptor i. A non-null slot is a buffer the driver has given to the chip
	// and not yet reported back to the stack.
	io_buffer* tx_buf[IGBVF_NUM_DESC];
	io_buffer* rx_buf[IGBVF_NUM_DESC];
	igbvf_desc* tx_ring;
	igbvf_desc* rx_ring;
	uint32_t tx_ring_size;
	uint32_t rx_ring_size;
	// Oldest unfinished slot, next free slot and number outstanding. The indices wrap at 8 and the
	// count stays at or below 7, with tx_use == (tx_clean + tx_in_use) % 8. With tx_clean 6 and 3
	// outstanding, tx_use is 1.
	unsigned tx_clean, tx_use, tx_in_use;
	// The same relation holds here: rx_fill == (rx_next + rx_in_use) % 8. The count is what tells
	// a full ring from an empty one.
	unsigned rx_next, rx_fill, rx_in_use; // next to complete, next to post, posted
	uint32_t txd_cmd;
};

constexpr unsigned IGBVF_OBJECT = error_object(driver_object::intel_gigabit_vf);
constexpr int IGBVF_ENOMEM = make_error(ENOMEM, IGBVF_OBJECT);
constexpr int IGBVF_EIO = make_error(EIO, IGBVF_OBJECT);
constexpr int IGBVF_ENOBUFS = make_error(ENOBUFS, IGBVF_OBJECT);
constexpr int IGBVF_EINVAL = make_error(EINVAL, IGBVF_OBJECT);        // the chip's receive error
constexpr int IGBVF_EINVAL_LEN = make_error(EINVAL, IGBVF_OBJECT, 1); // longer than the buffer

// ---- the MAC layer ---------------------------------------------------------------------------

// The reset handshake: the PF reports the function reset, then hands out the address.
static int igbvf_reset_hw(igbvf_hw* hw) {
	constexpr unsigned IGBVF_RST_POLLS = 200, IGBVF_RST_DELAY_US = 5, IGBVF_RST_REPLY_MS = 10;
	constexpr uint32_t IGBVF_MBX_TIMEOUT = 2000;
	// The reset bit is ORed into the current control value so that the other control bits survive.
	hw->regs.write32(IGBVF_CTRL, hw->regs.read32(IGBVF_CTRL) | IGBVF_CTRL_RST);
	unsigned polls = 0;
	// A zero result means the PF has signalled the reset. The 200th failed check returns before
	// its delay, so the wait is at most 199 delays of 5 us, about 1 ms.
	while (hw->mbx.ops.check_for_rst(&hw->mbx) != 0) {
		if (++polls == IGBVF_RST_POLLS)
			return VF_MBX_ERR;
		udelay(IGBVF_RST_DELAY_US);
	}
	// The mailbox timeout is set only now, ahead of the first posted message, which relies on it.
	hw->mbx.timeout = IGBVF_MBX_TIMEOUT;
	uint32_t msg[3] = {INTELVF_MSG_TYPE_RESET};
	int rc = hw->mbx.ops.write_posted(&hw->mbx, msg, 1);
	if (rc != 0)
		return rc;
	mdelay(IGBVF_RST_REPLY_MS);
	// One word went out but three come back: the header, then the words vf_msg_get_mac takes the
	// address from. The same array is reused, so the request is overwritten.
	rc = hw->mbx.ops.read_posted(&hw->mbx, msg, 3);
	if (rc != 0)
		return rc;
	// Only an exact acknowledgement of the reset message counts. On any other reply perm_addr
	// keeps its earlier value.
	if (msg[0] != (INTELVF_MSG_ACK | INTELVF_MSG_TYPE_RESET))
		return IGBVF_ERR_MAC_INIT;
	vf_msg_get_mac(msg, hw->mac.perm_addr);
	return 0;
}

// A refused address leaves the function on the one the PF assigned.
static void igbvf_rar_set(igbvf_hw* hw, const uint8_t* addr, uint32_t) {
	// The index argument is ignored, as the function has a single address entry. The request is
	// the message type followed by the address, three words in all.
	uint32_t msg[3] = {INTELVF_MSG_TYPE_SET_MAC};
	vf_msg_put_mac(msg, addr);
	if (hw->mbx.ops.write_posted(&hw->mbx, msg, 3) != 0)
		return;
	if (hw->mbx.ops.read_posted(&hw->mbx, msg, 3) != 0)
		return;
	// The PF may set the clear-to-send bit in a reply, so it is masked off before comparing. A
	// mailbox failure returns earlier and leaves mac.addr as it was; only an explicit refusal
	// falls back to perm_addr.
	if ((msg[0] & ~INTELVF_MSG_CTS) == (INTELVF_MSG_NACK | INTELVF_MSG_TYPE_SET_MAC))
		memcpy(hw->mac.addr, hw->mac.perm_addr, ETH_ALEN);
}

// Always returns 0. Whether the PF refused the address shows only in mac.addr, which igbvf_rar_set
// may have replaced.
static int igbvf_init_hw(igbvf_hw* hw) {
	hw->mac.ops.rar_set(hw, hw->mac.addr, 0);
	return 0;
}

// Meaningful only after igbvf_reset_hw has succeeded, since that is what fills perm_addr; probe
// calls it under that condition.
static int igbvf_read_mac_addr(igbvf_hw* hw) {
	memcpy(hw->mac.addr, hw->mac.perm_addr, ETH_ALEN);
	return 0;
}

static int igbvf_init_mac_params(igbvf_hw* hw) {
	hw->mac.mta_reg_count = IGBVF_MTA_REGS;
	hw->mac.rar_entry_count = IGBVF_RAR_ENTRIES;
	hw->mac.ops = {
		.init_params = igbvf_init_mac_params,
		.reset_hw = igbvf_reset_hw,
		.init_hw = igbvf_init_hw,
		.check_for_link = nullptr,
		.get_link_up_info = nullptr,
		.update_mc_addr_list = nullptr,
		.rar_set = igbvf_rar_set,
		.read_mac_addr = igbvf_read_mac_addr,
	};
	return 0;
}

// Handshake and address; a usable current address becomes the device's.
static void igbvf_reset(igbvf_adapter* adapter) {
	igbvf_hw* hw = &adapter->hw;
	hw->mac.ops.reset_hw(hw);
	// Runs after the handshake because it offers mac.addr to the PF and, if refused, falls back to
	// the perm_addr the handshake has just refreshed.
	hw->mac.ops.init_hw(hw);
	// An unusable address is not copied, so the device keeps the hw_addr it had.
	if (is_valid_ether_addr(hw->mac.addr))
		memcpy(adapter->netdev->hw_addr, hw->mac.addr, ETH_ALEN);
}

// ---- rings -----------------------------------------------------------------------------------

static void igbvf_write_ring(igbvf_adapter* adapter, uint32_t group, const igbvf_desc* ring, uint32_t len) {
	// The bus address is split over two registers: 0x123456780 gives low 0x23456780 and high 0x1.
	// Head and tail both end at 0, an empty ring, so the caller has to move the tail afterwards to
	// hand over descriptors. The queue or its engine is expected to be stopped while this runs.
	uint64_t base = virt_to_bus(ring);
	io_window& regs = adapter->hw.regs;
	regs.write32(group + IGBVF_xDBAL, static_cast<uint32_t>(base));
	regs.write32(group + IGBVF_xDBAH, static_cast<uint32_t>(base >> 32));
	regs.write32(group + IGBVF_xDLEN, len);
	regs.write32(group + IGBVF_xDH, 0);
	regs.write32(group + IGBVF_xDT, 0);
}

// Posts buffers until the ring holds all it can; true when any was posted.
static bool igbvf_fill_rx(igbvf_adapter* adapter) {
	bool posted = false;
	while (adapter->rx_in_use < IGBVF_FILL) {
		io_buffer* iobuf = alloc_iob(IGBVF_RX_BUF_LEN);
		// Running out of memory is not an error here: the ring stays short and the next poll tries
		// again. Only igbvf_open insists on a full ring.
		if (!iobuf)
			break;
		unsigned i = adapter->rx_fill;
		// Writing the whole descriptor also zeroes the words the chip writes back, so a done bit
		// from the previous lap cannot be mistaken for a new frame.
		adapter->rx_ring[i] = {.addr = virt_to_bus(iobuf->data), .lo = 0, .hi = 0};
		adapter->rx_buf[i] = iobuf;
		// From empty, seven passes take rx_fill from 0 to 7 and stop. After one frame is consumed
		// the next buffer goes into slot 7 and rx_fill wraps to 0. The caller writes this value to
		// the tail.
		adapter->rx_fill = (i + 1) % IGBVF_NUM_DESC;
		adapter->rx_in_use++;
		posted = true;
	}
	return posted;
}

// Frees the buffers still posted. Slots already passed to the stack were nulled by igbvf_poll_rx,
// so their buffers are not freed a second time.
static void igbvf_free_rx(igbvf_adapter* adapter) {
	for (auto& iobuf : adapter->rx_buf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	adapter->rx_in_use = 0;
}

// Also the error path of open. The chip must have stopped using the rings by then, because it
// reads and writes this memory directly.
static void igbvf_free_rings(igbvf_adapter* adapter) {
	free_memblock(adapter->tx_ring, adapter->tx_ring_size);
	free_memblock(adapter->rx_ring, adapter->rx_ring_size);
	adapter->tx_ring = adapter->rx_ring = nullptr;
	igbvf_free_rx(adapter);
	for (auto& iobuf : adapter->tx_buf)
		iobuf = nullptr; // the stack completes what was outstanding
}

static void igbvf_configure_tx(igbvf_adapter* adapter) {
	io_window& regs = adapter->hw.regs;
	// The transmitter is stopped, the write is flushed by the status read, and 10 ms are allowed
	// for it to settle before the ring registers change underneath it.
	regs.write32(IGBVF_TCTL, regs.read32(IGBVF_TCTL) & ~IGBVF_TCTL_EN);
	regs.read32(IGBVF_STATUS);
	mdelay(10);
	igbvf_write_ring(adapter, IGBVF_TD, adapter->tx_ring, adapter->tx_ring_size);
	// The software indices restart together with the head and tail registers just zeroed; if they
	// disagreed, the tail would point at the wrong slot.
	adapter->tx_clean = adapter->tx_use = adapter->tx_in_use = 0;
	for (int i = 0; i < 2; i++)
		regs.write32(IGBVF_TD + IGBVF_xDCTL, regs.read32(IGBVF_TD + IGBVF_xDCTL) | IGBVF_xDCTL_ENABLE);
	adapter->txd_cmd = IGBVF_TXD_CMD;
	// Collision distance goes in first with the transmitter still off. The following write sets
	// the threshold and turns it on, so it starts with both fields in place.
	regs.write32(IGBVF_TCTL, (regs.read32(IGBVF_TCTL) & ~IGBVF_TCTL_COLD_MASK) | IGBVF_TCTL_COLD);
	regs.write32(IGBVF_TCTL, (regs.read32(IGBVF_TCTL) & ~IGBVF_TCTL_CT_MASK) | IGBVF_TCTL_EN | IGBVF_TCTL_PSP |
					 IGBVF_TCTL_CT | IGBVF_TCTL_RTLC);
	regs.read32(IGBVF_STATUS);
	// This is a receive setting. It takes effect before igbvf_configure_rx enables the receive
	// queue, because open configures transmit first.
	regs.write32(IGBVF_SRRCTL, IGBVF_SRRCTL_VALUE);
}

static void igbvf_configure_rx(igbvf_adapter* adapter) {
	igbvf_hw* hw = &adapter->hw;
	io_window& regs = hw->regs;
	// Needs the ring already filled: the tail written at the end is rx_fill, 7 after a full fill.
	// The queue is disabled and given 10 ms before its base and length change.
	regs.write32(IGBVF_RD + IGBVF_xDCTL, regs.read32(IGBVF_RD + IGBVF_xDCTL) & ~IGBVF_xDCTL_ENABLE);
	mdelay(10);
	igbvf_write_ring(adapter, IGBVF_RD, adapter->rx_ring, adapter->rx_ring_size);
	// The PF programs the receive length limit; its answer changes nothing here.
	uint32_t msg[2] = {INTELVF_MSG_TYPE_SET_MTU, adapter->max_rx_len};
	hw->mbx.ops.write_posted(&hw->mbx, msg, 2);
	regs.write32(IGBVF_RD + IGBVF_xDCTL,
		     (regs.read32(IGBVF_RD + IGBVF_xDCTL) & IGBVF_RXDCTL_MASK) | IGBVF_RXDCTL_VALUE);
	// The descriptors must be visible in memory before the tail tells the chip to fetch them. The
	// tail comes after the queue is enabled, since igbvf_write_ring left it at 0.
	wmb();
	regs.write32(IGBVF_RD + IGBVF_xDT, adapter->rx_fill);
}

// ---- open and close --------------------------------------------------------------------------

static int igbvf_open(net_device* netdev) {
	igbvf_adapter* adapter = netdev_priv<igbvf_adapter>(netdev);
	// The address the stack has chosen goes into mac.addr first, because igbvf_reset offers that
	// field to the PF.
	memcpy(adapter->hw.mac.addr, netdev->ll_addr, ETH_ALEN);
	igbvf_reset(adapter);

	adapter->tx_ring = static_cast<igbvf_desc*>(alloc_memblock(adapter->tx_ring_size, adapter->tx_ring_size, 0));
	if (!adapter->tx_ring)
		return IGBVF_ENOMEM;
	// Zeroed so that no stale done bit is seen before the chip has written anything back.
	memset(adapter->tx_ring, 0, adapter->tx_ring_size);
	igbvf_configure_tx(adapter);

	adapter->rx_ring = static_cast<igbvf_desc*>(alloc_memblock(adapter->rx_ring_size, adapter->rx_ring_size, 0));
	if (!adapter->rx_ring)
		goto err_rx;
	memset(adapter->rx_ring, 0, adapter->rx_ring_size);
	adapter->rx_next = adapter->rx_fill = 0;
	igbvf_fill_rx(adapter);
	// A short ring fails the open, and the buffers that were posted are released with the rings.
	// Later shortages are tolerated by igbvf_poll.
	if (adapter->rx_in_use < IGBVF_FILL)
		goto err_rx;
	igbvf_configure_rx(adapter);
	return 0;

err_rx:
	igbvf_free_rings(adapter);
	return IGBVF_ENOMEM;
}

static void igbvf_close(net_device* netdev) {
	igbvf_adapter* adapter = netdev_priv<igbvf_adapter>(netdev);
	io_window& regs = adapter->hw.regs;
	// Interrupts are masked, then pending causes are cleared by reading them. Receive is stopped
	// and the function reset before the rings are freed, so that the chip does not write into
	// memory that has gone back to the allocator.
	regs.write32(IGBVF_EIMC, IGBVF_EIRQ_ALL);
	regs.read32(IGBVF_EICR);
	regs.write32(IGBVF_RD + IGBVF_xDCTL, regs.read32(IGBVF_RD + IGBVF_xDCTL) & ~IGBVF_xDCTL_ENABLE);
	mdelay(10);
	igbvf_reset(adapter);
	igbvf_free_rings(adapter);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int igbvf_transmit(net_device* netdev, io_buffer* iobuf) {
	igbvf_adapter* adapter = netdev_priv<igbvf_adapter>(netdev);
	// Refused before anything is stored, so the buffer stays with the caller. At seven outstanding
	// the ring is full; an eighth would bring the tail round to the head and read as empty.
	if (adapter->tx_in_use >= IGBVF_FILL)
		return IGBVF_ENOBUFS;
	unsigned i = adapter->tx_use;
	auto len = static_cast<uint32_t>(iob_len(iobuf));
	adapter->tx_buf[i] = iobuf;
	// A 60-byte frame gives lo 0x2b30003c and hi 60 << 14, which is 0xf0000. The length is ORed
	// into the low bits of the command word, so it must fit below the command bits.
	adapter->tx_ring[i] = {
		.addr = virt_to_bus(iobuf->data),
		.lo = adapter->txd_cmd | len,
		.hi = len << IGBVF_TXD_PAYLEN_SHIFT,
	};
	adapter->tx_in_use++;
	adapter->tx_use = (i + 1) % IGBVF_NUM_DESC;
	// Without the barrier the chip could see the new tail before the descriptor and fetch old
	// contents. The tail names the slot after the last one filled.
	wmb();
	adapter->hw.regs.write32(IGBVF_TD + IGBVF_xDT, adapter->tx_use);
	// Reading a register pushes the posted tail write out to the device now.
	adapter->hw.regs.read32(IGBVF_STATUS);
	return 0;
}

// Volatile because the chip writes the same memory. Clearing the words removes the done bit, so
// the slot is not taken as finished when the ring comes round again.
static void igbvf_clear_desc(volatile igbvf_desc* desc) {
	desc->addr = 0;
	desc->lo = 0;
	desc->hi = 0;
}

static void igbvf_poll_tx(igbvf_adapter* adapter) {
	while (adapter->tx_in_use) {
		volatile igbvf_desc* desc = &adapter->tx_ring[adapter->tx_clean];
		// Completion is taken strictly in order: the first unfinished descriptor ends the pass,
		// even if a later one is done.
		if (!(desc->hi & IGBVF_DESC_DD))
			break;
		// The buffer goes back to the stack here, and the slot is then nulled because the driver
		// no longer holds it.
		netdev_tx_complete(adapter->netdev, adapter->tx_buf[adapter->tx_clean]);
		adapter->tx_buf[adapter->tx_clean] = nullptr;
		igbvf_clear_desc(desc);
		adapter->tx_in_use--;
		adapter->tx_clean = (adapter->tx_clean + 1) % IGBVF_NUM_DESC;
	}
}

static void igbvf_poll_rx(igbvf_adapter* adapter) {
	while (adapter->rx_in_use) {
		unsigned i = adapter->rx_next;
		volatile igbvf_desc* desc = &adapter->rx_ring[i];
		// Read once and kept, since the descriptor is cleared before the error bits are tested.
		uint32_t status = desc->lo;
		if (!(status & IGBVF_DESC_DD))
			break;
		// Keeps the length and frame data from being read ahead of the done bit, when they could
		// still be old.
		rmb();
		io_buffer* iobuf = adapter->rx_buf[i];
		size_t len = desc->hi & 0xffff;
		// The slot is emptied and the counters advanced before the frame is judged, so good, bad
		// and overlong frames all free their descriptor for igbvf_fill_rx.
		adapter->rx_buf[i] = nullptr;
		igbvf_clear_desc(desc);
		adapter->rx_next = (i + 1) % IGBVF_NUM_DESC;
		adapter->rx_in_use--;
		// The length comes from the chip, so it is checked before iob_put extends the buffer by
		// it. An overlong frame is reported without being extended.
		if (len > iob_tailroom(iobuf)) {
			netdev_rx_err(adapter->netdev, iobuf, IGBVF_EINVAL_LEN);
			continue;
		}
		iob_put(iobuf, len);
		// The buffer has its length by now, so a frame with errors is reported at its received
		// size. Either call passes the buffer to the stack.
		if (status & IGBVF_RXD_ERRORS)
			netdev_rx_err(adapter->netdev, iobuf, IGBVF_EINVAL);
		else
			netdev_rx(adapter->netdev, iobuf);
	}
}

// Transmits are reaped on every poll, whether or not anything arrived.
static void igbvf_poll(net_device* netdev) {
	igbvf_adapter* adapter = netdev_priv<igbvf_adapter>(netdev);
	igbvf_poll_tx(adapter);
	igbvf_poll_rx(adapter);
	// Refilling follows receive so that slots just emptied are reposted in the same poll. The tail
	// is written once for the batch, after the barrier, and not at all when nothing was posted.
	if (igbvf_fill_rx(adapter)) {
		wmb();
		adapter->hw.regs.write32(IGBVF_RD + IGBVF_xDT, adapter->rx_fill);
	}
}

static void igbvf_irq(net_device* netdev, int enable) {
	io_window& regs = netdev_priv<igbvf_adapter>(netdev)->hw.regs;
	if (enable) {
		// Auto-clear and auto-mask are set up before the causes are enabled, so the first
		// interrupt already follows them.
		regs.write32(IGBVF_EIAC, IGBVF_EIRQ_ENABLED);
		regs.write32(IGBVF_EIAM, IGBVF_EIRQ_ENABLED);
		regs.write32(IGBVF_EIMS, IGBVF_EIRQ_ENABLED);
	} else {
		// Disabling masks every cause, not only those in IGBVF_EIRQ_ENABLED.
		regs.write32(IGBVF_EIMC, IGBVF_EIRQ_ALL);
	}
}

static const net_device_operations igbvf_operations = {
	.open = igbvf_open,
	.close = igbvf_close,
	.transmit = igbvf_transmit,
	.poll = igbvf_poll,
	.irq = igbvf_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int igbvf_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(igbvf_adapter));
	if (!netdev)
		return IGBVF_ENOMEM;
	netdev->op = &igbvf_operations;
	netdev->dev = &pci->dev;
	// Set before the first step that can fail, so every jump to err has the same state to undo.
	pci_set_drvdata(pci, netdev);
	igbvf_adapter* adapter = netdev_priv<igbvf_adapter>(netdev);
	igbvf_hw* hw = &adapter->hw;
	adapter->netdev = netdev;
	adapter->pdev = pci;
	hw->back = adapter;
	hw->vendor_id = pci->vendor;
	hw->device_id = pci->device;
	hw->io_base = pci->ioaddr;
	adapter->tx_ring_size = adapter->rx_ring_size = IGBVF_RING_LEN;
	adapter->min_frame_size = IGBVF_MIN_FRAME;
	adapter->max_frame_size = IGBVF_MAX_FRAME;
	adapter->max_rx_len = IGBVF_MAX_RX_LEN;

	adjust_pci_device(pci);
	int rc = IGBVF_EIO;
	hw->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// The driver needs memory-mapped registers; any other window ends the probe with IGBVF_EIO
	// before a register is touched.
	if (!hw->regs.is_mmio())
		goto err;
	pci_read_config_byte(pci, PCI_REVISION, &hw->revision_id);
	pci_read_config_word(pci, PCI_COMMAND, &hw->pci_cmd_word);

	hw->mac.ops.init_params = igbvf_init_mac_params;
	hw->mac.ops.init_params(hw);
	vf_mbx_init_params(&hw->mbx, hw->regs);
	// Interrupts are masked before the reset, as the driver is not yet ready to handle one.
	hw->regs.write32(IGBVF_EIMC, IGBVF_EIRQ_ALL);

	// Without the PF's address (no handshake, or none to give) the function makes one up.
	if (hw->mac.ops.reset_hw(hw) == 0)
		hw->mac.ops.read_mac_addr(hw);
	if (!is_valid_ether_addr(hw->mac.addr))
		ethernet_random_addr(hw->mac.addr);
	// This copy stands if the reset below ends with no usable address; otherwise igbvf_reset
	// overwrites it with the address in force.
	memcpy(netdev->hw_addr, hw->mac.addr, ETH_ALEN);
	// The first handshake only fetched an address. This second one also offers mac.addr, possibly
	// a random one, to the PF.
	igbvf_reset(adapter);
	hw->regs.write32(IGBVF_CTRL_EXT, hw->regs.read32(IGBVF_CTRL_EXT) | IGBVF_CTRL_EXT_DRV_LOAD);
	// No link state is read from the chip, so the device is marked up once, here.
	netdev_link_up(netdev);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	return 0;

err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void igbvf_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	// The device is withdrawn from the stack first, then the function is reset while its registers
	// and private data still exist, and the release comes last.
	unregister_netdev(netdev);
	igbvf_reset(netdev_priv<igbvf_adapter>(netdev));
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id igbvf_nics[] = {
	{"igbvf", 0x8086, 0x10ca, 0},
	{"i350vf", 0x8086, 0x1520, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_GIGABIT_VF)
igbvf_driver = {
	.ids = igbvf_nics,
	.id_count = TARN_ARRAY_SIZE(igbvf_nics),
	.probe = igbvf_probe,
	.remove = igbvf_remove,
};

} // namespace tarn
