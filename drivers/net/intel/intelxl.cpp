// Intel 40 GbE driver (X710, XL710, XXV710, X722): one physical function, one queue
// pair of its default VSI; everything beyond the rings is asked of the firmware over
// its admin queue. The admin queue, rings, transmit and poll serve the VF driver too.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "core/version.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/net/intel/intelxl.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t INTELXL_PFGEN_CTRL = 0x92400;
constexpr uint32_t INTELXL_PFGEN_CTRL_PFSWR = 1u << 0;
// A fixed wait: the reset bit is not read back to see whether the function has finished.
constexpr unsigned INTELXL_RESET_DELAY_MS = 100;

constexpr uint32_t INTELXL_PFGEN_PORTNUM = 0x1c0480;
constexpr uint32_t INTELXL_PFGEN_PORTNUM_MASK = 0x3;
constexpr uint32_t INTELXL_PFLAN_QALLOC = 0x1c0400;
constexpr uint32_t INTELXL_PFLAN_QALLOC_BASE_MASK = 0x7ff;
// Queue numbers are 11 bits wide; a firmware answer beyond them names no register.
constexpr uint32_t INTELXL_QUEUE_MAX = INTELXL_PFLAN_QALLOC_BASE_MASK + 1;

constexpr uint32_t INTELXL_PRTGL_SAL = 0x1e2120;
constexpr uint32_t INTELXL_PRTGL_SAH = 0x1e2140;
constexpr uint32_t INTELXL_PRTGL_SAH_MFS_SHIFT = 16;

constexpr uint32_t INTELXL_GLLAN_RCTL_0 = 0x12a500;
constexpr uint32_t INTELXL_GLLAN_RCTL_0_PXE_MODE = 1u << 0;

constexpr uint32_t INTELXL_QTX_ENA = 0x100000;
constexpr uint32_t INTELXL_QTX_CTL = 0x104000;
constexpr uint32_t INTELXL_QTX_CTL_PF_QUEUE = 0x2;
constexpr uint32_t INTELXL_QTX_CTL_PF_SHIFT = 2;
constexpr uint32_t INTELXL_QTX_TAIL = 0x108000;
constexpr uint32_t INTELXL_QTX_HEAD = 0xe4000;
constexpr uint32_t INTELXL_QRX_ENA = 0x120000;
constexpr uint32_t INTELXL_QRX_TAIL = 0x128000;
constexpr uint32_t INTELXL_QXX_ENA_REQ = 1u << 0;
constexpr uint32_t INTELXL_QXX_ENA_STAT = 1u << 2;

constexpr uint32_t INTELXL_GLLAN_TXPRE_QDIS = 0xe6500;
constexpr uint32_t INTELXL_GLLAN_TXPRE_QDIS_QUEUES = 128; // queues per register
constexpr uint32_t INTELXL_GLLAN_TXPRE_QDIS_SET = 1u << 30;
constexpr uint32_t INTELXL_GLLAN_TXPRE_QDIS_CLEAR = 1u << 31;

constexpr uint32_t INTELXL_QINT_RQCTL = 0x3a000;
constexpr uint32_t INTELXL_QINT_TQCTL = 0x3c000;
constexpr uint32_t INTELXL_QINT_CAUSE_ENA = 1u << 30;
constexpr uint32_t INTELXL_QINT_NEXTQ_SHIFT = 16;
constexpr uint32_t INTELXL_QINT_NEXTQ_END = 0x7ff;
constexpr uint32_t INTELXL_QINT_NEXTQ_TX = 1u << 27; // the next queue is a transmit queue
// The receive queue's entry names a transmit queue as its successor; probe adds that queue's
// number at bit 16. For queue 3 the full value is 0x48030000.
constexpr uint32_t INTELXL_QINT_RQCTL_VALUE = INTELXL_QINT_CAUSE_ENA | INTELXL_QINT_NEXTQ_TX;
constexpr uint32_t INTELXL_QINT_TQCTL_VALUE =
	INTELXL_QINT_CAUSE_ENA | (INTELXL_QINT_NEXTQ_END << INTELXL_QINT_NEXTQ_SHIFT);
static_assert(INTELXL_QINT_RQCTL_VALUE == 0x48000000 && INTELXL_QINT_TQCTL_VALUE == 0x47ff0000);
constexpr uint32_t INTELXL_PFINT_LNKLST0 = 0x38500;
constexpr uint32_t INTELXL_PFINT_ICR0_ENA = 0x38800;
constexpr uint32_t INTELXL_PFINT_ICR0_ENA_ADMINQ = 1u << 30;
constexpr uint32_t INTELXL_PFINT_DYN_CTL0 = 0x38480;
constexpr uint32_t INTELXL_INT_DYN_CTL_INTENA = 1u << 0;

// Queue contexts go in through the LAN context registers, 16 bytes at a time.
constexpr uint32_t INTELXL_PFCM_LANCTXDATA = 0x10c100;
constexpr uint32_t INTELXL_PFCM_LANCTXDATA_STRIDE = 0x80;
constexpr uint32_t INTELXL_PFCM_LANCTXCTL = 0x10c300;
constexpr uint32_t INTELXL_PFCM_LANCTXCTL_TYPE_RX = 0x0000;
constexpr uint32_t INTELXL_PFCM_LANCTXCTL_TYPE_TX = 0x8000;
constexpr uint32_t INTELXL_PFCM_LANCTXCTL_WRITE = 0x20000;
constexpr uint32_t INTELXL_PFCM_LANCTXCTL_SUB_SHIFT = 12;
constexpr uint32_t INTELXL_PFCM_LANCTXSTAT = 0x10c380;
constexpr uint32_t INTELXL_PFCM_LANCTXSTAT_DONE = 1u << 0;
constexpr size_t INTELXL_CTX_CHUNK = 16;
constexpr size_t INTELXL_CTX_RX_LEN = 32; // 24 bytes, sent as two chunks
constexpr size_t INTELXL_CTX_TX_LEN = 128;

constexpr uint32_t INTELXL_ADMIN_CMD_BASE = 0x80000;
constexpr uint32_t INTELXL_ADMIN_EVT_BASE = 0x80080;
// The command and event queues share these offsets and differ in their base. Offset 0x200 is
// register 0x80200 for commands and 0x80280 for events.
constexpr uint32_t intelxl_admin_regs[] = {0x000, 0x100, 0x200, 0x300, 0x400};

constexpr unsigned INTELXL_ADMIN_WAIT_MS = 100;
constexpr unsigned INTELXL_CTX_WAIT_MS = 100;
constexpr unsigned INTELXL_ENABLE_DELAY_US = 20;
constexpr unsigned INTELXL_DISABLE_WAIT_MS = 1000;
constexpr unsigned INTELXL_PRE_DISABLE_DELAY_US = 400;

// Command parameters.
constexpr uint16_t INTELXL_API_MAJOR_MAX = 1;
constexpr size_t INTELXL_DRIVER_NAME_LEN = 32;
constexpr uint8_t INTELXL_SHUTDOWN_UNLOADING = 1;
constexpr uint8_t INTELXL_CLEAR_PXE_MAGIC = 2;
constexpr size_t INTELXL_SWITCH_LEN = 32;
constexpr unsigned INTELXL_SWITCH_TYPE = 16; // element bytes in the response buffer
constexpr unsigned INTELXL_SWITCH_SEID = 18;
constexpr uint8_t INTELXL_SWITCH_TYPE_VSI = 19;
// A firmware that always says more elements follow is not followed for ever.
constexpr unsigned INTELXL_SWITCH_ROUNDS = 32;
constexpr size_t INTELXL_VSI_LEN = 128;
constexpr unsigned INTELXL_VSI_QUEUE = 30;
constexpr unsigned INTELXL_VSI_QSET = 96;
constexpr uint32_t INTELXL_PROMISC_UNICAST = 1u << 0;
constexpr uint32_t INTELXL_PROMISC_MULTICAST = 1u << 1;
constexpr uint32_t INTELXL_PROMISC_BROADCAST = 1u << 2;
constexpr uint32_t INTELXL_PROMISC_VLAN = 1u << 4;
constexpr uint32_t INTELXL_PROMISC_ALL =
	INTELXL_PROMISC_UNICAST | INTELXL_PROMISC_MULTICAST | INTELXL_PROMISC_BROADCAST | INTELXL_PROMISC_VLAN;
// 1 + 2 + 4 + 0x10 is 0x17, and the same bits again in the upper half tell the firmware which
// flags the command changes.
constexpr uint32_t INTELXL_PROMISC_VALUE = INTELXL_PROMISC_ALL | (INTELXL_PROMISC_ALL << 16); // flags, valid mask
static_assert(INTELXL_PROMISC_VALUE == 0x00170017);
constexpr uint8_t INTELXL_SETLINK_RESTART = 6;
constexpr uint8_t INTELXL_LINK_NOTIFY = 3;
constexpr uint8_t INTELXL_LINK_UP = 1u << 0; // response byte 20

constexpr uint64_t INTELXL_CTX_ADDR_SHIFT = 7;
// The assertion pins the ring at 32 descriptors: 32 is bit 5, and 5 + 57 = 62. Resizing the ring
// means changing the assertion too.
constexpr uint64_t INTELXL_CTX_RX_QLEN = uint64_t(INTELXL_RX_NUM_DESC) << 57;
static_assert(INTELXL_CTX_RX_QLEN == uint64_t(1) << 62);
constexpr uint8_t INTELXL_CTX_RX_DSIZE_32 = 1u << 4;
constexpr uint8_t INTELXL_CTX_RX_CRCSTRIP = 1u << 5;
constexpr uint16_t INTELXL_CTX_TX_NEW = 0x4000;
constexpr uint16_t INTELXL_CTX_TX_QLEN = 0x80;

// ---- admin queue -----------------------------------------------------------------------------

static void intelxl_admin_address(intelxl_admin_descriptor* desc, const void* buffer) {
	// The high half goes first: a buffer at 0x123456000 puts 0x1 in dword 2 and 0x23456000 in
	// dword 3.
	uint64_t addr = virt_to_bus(buffer);
	desc->params.dword[2] = uint32_t(addr >> 32);
	desc->params.dword[3] = uint32_t(addr);
}

// Puts one queue back to empty. The length register is written last, once head, tail and base are
// in place, because that write starts the queue; writing zero there is how the teardown code stops
// it.
static void intelxl_admin_reset_queue(intelxl_nic* intelxl, intelxl_admin* admin) {
	memset(admin->desc(0), 0, INTELXL_ADMIN_NUM_DESC * sizeof(intelxl_admin_descriptor));
	intelxl->regs.write32(admin->reg(INTELXL_ADMIN_HEAD), 0);
	intelxl->regs.write32(admin->reg(INTELXL_ADMIN_TAIL), 0);
	admin->index = 0;
	uint64_t addr = virt_to_bus(admin->desc(0));
	intelxl->regs.write32(admin->reg(INTELXL_ADMIN_BAL), uint32_t(addr));
	intelxl->regs.write32(admin->reg(INTELXL_ADMIN_BAH), uint32_t(addr >> 32));
	intelxl->regs.write32(admin->reg(INTELXL_ADMIN_LEN), INTELXL_ADMIN_LEN_VALUE);
}

// Gives an event slot back its buffer. The memset matters as much as the address: it clears the
// done flag of the previous event, which intelxl_poll_admin would otherwise take for a new one.
static void intelxl_admin_arm_event(intelxl_admin* event, unsigned slot) {
	intelxl_admin_descriptor* desc = event->desc(slot);
	memset(desc, 0, sizeof(*desc));
	desc->flags = INTELXL_ADMIN_FL_BUF;
	desc->len = INTELXL_ADMIN_BUFFER_SIZE;
	intelxl_admin_address(desc, event->buffer(slot));
}

// The firmware owns the event descriptors from the index up to the one before it.
static void intelxl_admin_event_tail(intelxl_nic* intelxl) {
	intelxl_admin* event = &intelxl->event;
	// One descriptor is held back so that a full queue does not look empty, with head equal to
	// tail. At index 0 the tail is the last slot; at index 1 it is slot 0. Adding the queue size
	// first keeps the subtraction from going below zero.
	intelxl->regs.write32(event->reg(INTELXL_ADMIN_TAIL),
			      (event->index + INTELXL_ADMIN_NUM_DESC - 1) % INTELXL_ADMIN_NUM_DESC);
}

// Starts both queues afresh, with both indices at 0, so descriptor pointers obtained earlier no
// longer name the current slot.
void intelxl_admin_reset(intelxl_nic* intelxl) {
	intelxl_admin_reset_queue(intelxl, &intelxl->event);
	intelxl_admin_reset_queue(intelxl, &intelxl->command);
	for (unsigned slot = 0; slot < INTELXL_ADMIN_NUM_DESC; slot++)
		intelxl_admin_arm_event(&intelxl->event, slot);
	// The armed descriptors must be in memory before the tail write lets the firmware use them.
	wmb();
	intelxl_admin_event_tail(intelxl);
}

// Returns the slot the next command will use, zeroed, without claiming it. Fill it in and then
// call intelxl_admin_command, which moves the index on; a second call before that wipes the same
// slot.
intelxl_admin_descriptor* intelxl_admin_command_descriptor(intelxl_nic* intelxl) {
	intelxl_admin* command = &intelxl->command;
	intelxl_admin_descriptor* desc = command->desc(command->index % INTELXL_ADMIN_NUM_DESC);
	memset(desc, 0, sizeof(*desc));
	return desc;
}

// Picks its slot from the same index as the descriptor call, so the two belong together as long as
// no command is issued between them.
uint8_t* intelxl_admin_command_buffer(intelxl_nic* intelxl) {
	intelxl_admin* command = &intelxl->command;
	uint8_t* buf = command->buffer(command->index % INTELXL_ADMIN_NUM_DESC);
	memset(buf, 0, INTELXL_ADMIN_BUFFER_SIZE);
	return buf;
}

// Sends the prepared command and waits for its answer, so one command is outstanding at a time.
// The firmware replies in the same descriptor and buffer, and callers read the results through the
// pointers they already hold; these stay good until the slot is prepared again.
int intelxl_admin_command(intelxl_nic* intelxl) {
	intelxl_admin* command = &intelxl->command;
	unsigned slot = command->index % INTELXL_ADMIN_NUM_DESC;
	intelxl_admin_descriptor* desc = command->desc(slot);
	command->index++;
	// The caller sets the buffer flag and the length; the address is filled in here from the slot
	// number.
	if (desc->flags & INTELXL_ADMIN_FL_BUF)
		intelxl_admin_address(desc, command->buffer(slot));
	// A caller may choose its own cookie. Otherwise the index just advanced serves, so the first
	// command after a reset carries 1 rather than 0.
	if (!desc->cookie && !desc->cookie_hi)
		desc->cookie = command->index;
	// The firmware writes its reply over the descriptor, so the values sent are kept aside for the
	// comparison.
	uint32_t cookie = desc->cookie, cookie_hi = desc->cookie_hi;
	// The descriptor and buffer have to be visible in memory before the tail write tells the
	// firmware to fetch them.
	wmb();
	intelxl->regs.write32(command->reg(INTELXL_ADMIN_TAIL), command->index % INTELXL_ADMIN_NUM_DESC);

	for (unsigned i = 0; i < INTELXL_ADMIN_WAIT_MS; i++) {
		rmb();
		// The descriptor was zeroed when it was prepared, so a done flag seen here was written
		// after that.
		if (desc->flags & INTELXL_ADMIN_FL_DD) {
			// A done descriptor with another cookie answers some other request, so its contents
			// are not used as this command's result.
			if (desc->cookie != cookie || desc->cookie_hi != cookie_hi)
				return INTELXL_EPROTO;
			// The firmware's own return code is folded into one error; a caller that wants the
			// detail can still read it from the descriptor.
			return desc->ret ? INTELXL_EIO_ADMIN : 0;
		}
		mdelay(1);
	}
	return INTELXL_ETIMEDOUT_ADMIN;
}

// The first command after the queues start, so it also shows whether the firmware answers at all
// before anything else is asked of it.
static int intelxl_admin_version(intelxl_nic* intelxl) {
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_VERSION;
	int rc = intelxl_admin_command(intelxl);
	if (rc != 0)
		return rc;
	// Response: API major at descriptor byte 28. A newer major may speak differently.
	if (desc->params.word[6] > INTELXL_API_MAJOR_MAX)
		return INTELXL_ENOTSUP;
	return 0;
}

static int intelxl_admin_driver(intelxl_nic* intelxl) {
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	uint8_t* buf = intelxl_admin_command_buffer(intelxl);
	desc->opcode = INTELXL_ADMIN_DRIVER;
	desc->flags = INTELXL_ADMIN_FL_OUT;
	desc->len = INTELXL_DRIVER_NAME_LEN;
	desc->params.byte[0] = product_major;
	desc->params.byte[1] = product_minor;
	// The name is cut to 31 characters and a terminator, which matches the length given in the
	// descriptor. An empty full name falls back to the short one.
	snprintf(reinterpret_cast<char*>(buf), INTELXL_DRIVER_NAME_LEN, "%s",
		 product_full_name[0] ? product_full_name : product_name);
	return intelxl_admin_command(intelxl);
}

static void intelxl_admin_shutdown(intelxl_nic* intelxl) {
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_SHUTDOWN;
	desc->params.byte[0] = INTELXL_SHUTDOWN_UNLOADING;
	// The result is dropped because the queues are torn down next whether or not the firmware
	// agreed.
	intelxl_admin_command(intelxl);
}

// Both queues are stopped through their length registers before their memory is given back, since
// the firmware reads and writes those blocks. Both blocks must be allocated; intelxl_admin_open
// handles the partial case itself.
static void intelxl_admin_free(intelxl_nic* intelxl) {
	intelxl->regs.write32(intelxl->command.reg(INTELXL_ADMIN_LEN), 0);
	intelxl->regs.write32(intelxl->event.reg(INTELXL_ADMIN_LEN), 0);
	free_memblock(intelxl->command.block, INTELXL_ADMIN_BLOCK_LEN);
	free_memblock(intelxl->event.block, INTELXL_ADMIN_BLOCK_LEN);
	intelxl->command.block = intelxl->event.block = nullptr;
}

int intelxl_admin_open(intelxl_nic* intelxl) {
	intelxl->event.block = static_cast<uint8_t*>(alloc_memblock(INTELXL_ADMIN_BLOCK_LEN, INTELXL_ADMIN_ALIGN, 0));
	intelxl->command.block = static_cast<uint8_t*>(alloc_memblock(INTELXL_ADMIN_BLOCK_LEN, INTELXL_ADMIN_ALIGN, 0));
	int rc = INTELXL_ENOMEM;
	// Both allocations are attempted before either is checked, so the error path may find one
	// block, the other, or neither.
	if (!intelxl->event.block || !intelxl->command.block)
		goto err;
	intelxl_admin_reset(intelxl);
	rc = intelxl_admin_version(intelxl);
	if (rc != 0)
		goto err;
	rc = intelxl_admin_driver(intelxl);
	if (rc != 0)
		goto err;
	return 0;

// No shutdown command is sent from here, as the queue may be what failed. The null checks cover a
// failed allocation, and clearing both pointers leaves nothing for a later close to free twice.
err:
	intelxl->regs.write32(intelxl->command.reg(INTELXL_ADMIN_LEN), 0);
	intelxl->regs.write32(intelxl->event.reg(INTELXL_ADMIN_LEN), 0);
	if (intelxl->command.block)
		free_memblock(intelxl->command.block, INTELXL_ADMIN_BLOCK_LEN);
	if (intelxl->event.block)
		free_memblock(intelxl->event.block, INTELXL_ADMIN_BLOCK_LEN);
	intelxl->command.block = intelxl->event.block = nullptr;
	return rc;
}

// The shutdown command travels over the command queue, so it has to go out before the queue is
// stopped and freed.
void intelxl_admin_close(intelxl_nic* intelxl) {
	intelxl_admin_shutdown(intelxl);
	intelxl_admin_free(intelxl);
}

// Asks for the link and turns on link-change events.
static void intelxl_admin_link(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_LINK;
	desc->params.byte[0] = INTELXL_LINK_NOTIFY;
	// A failed query leaves the last reported link state standing instead of reporting the link as
	// down.
	if (intelxl_admin_command(intelxl) != 0)
		return;
	// The parameters start at descriptor byte 16, so parameter byte 4 is response byte 20.
	if (desc->params.byte[4] & INTELXL_LINK_UP)
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// Handles finished events in order. A link event is only a prompt: the state itself is fetched by
// a new command on the other queue, so this loop's slot and index are not disturbed. Events with
// any other unknown opcode are dropped, and their slots are rearmed all the same.
void intelxl_poll_admin(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_admin* event = &intelxl->event;
	// At most one pass over the queue: a firmware cannot keep the poll here.
	for (unsigned n = 0; n < INTELXL_ADMIN_NUM_DESC; n++) {
		unsigned slot = event->index % INTELXL_ADMIN_NUM_DESC;
		intelxl_admin_descriptor* desc = event->desc(slot);
		rmb();
		if (!(desc->flags & INTELXL_ADMIN_FL_DD))
			break;
		if (desc->opcode == INTELXL_ADMIN_LINK)
			intelxl_admin_link(netdev);
		else if (desc->opcode == INTELXL_ADMIN_SEND_TO_VF)
			intelxlvf_admin_event(netdev, desc, event->buffer(slot));
		// Rearming wipes the descriptor, so it must follow the handlers, which still read the
		// descriptor and its buffer.
		intelxl_admin_arm_event(event, slot);
		// The index moves before the tail is computed from it, and the barrier puts the rearmed
		// descriptor in memory before the firmware is told of it.
		event->index++;
		wmb();
		intelxl_admin_event_tail(intelxl);
	}
}

// ---- MSI-X -----------------------------------------------------------------------------------

// Vector 0 aims at a word nobody watches: the device wants MSI-X on to run its
// queues, and the driver polls.
int intelxl_msix_enable(intelxl_nic* intelxl, pci_device* pci) {
	int rc = pci_msix_enable(pci, &intelxl->msix);
	if (rc != 0)
		return rc;
	// The vector gets its target address before it is unmasked, so an interrupt cannot be sent to
	// an address not yet set.
	pci_msix_map(&intelxl->msix, 0, virt_to_bus(&intelxl->msix_target), 0);
	pci_msix_unmask(&intelxl->msix, 0);
	return 0;
}

// The reverse of enabling: the vector is masked first, then MSI-X is turned off.
void intelxl_msix_disable(intelxl_nic* intelxl, pci_device* pci) {
	pci_msix_mask(&intelxl->msix, 0);
	pci_msix_disable(pci, &intelxl->msix);
}

// ---- rings -----------------------------------------------------------------------------------

int intelxl_alloc_ring(intelxl_nic* intelxl, intelxl_ring* ring) {
	ring->desc = static_cast<uint8_t*>(alloc_memblock(ring->len, INTELXL_RING_ALIGN, 0));
	if (!ring->desc)
		return INTELXL_ENOMEM;
	// A zeroed block shows no done flags, so the poll functions cannot mistake old memory for
	// finished work.
	memset(ring->desc, 0, ring->len);
	// The counters and the device's tail start together at 0. Both counters run on without
	// wrapping at the ring size; the slot is the counter modulo the number of descriptors, and
	// prod minus cons is the number in use.
	ring->prod = ring->cons = 0;
	intelxl->regs.write32(ring->tail_reg, 0);
	return 0;
}

void intelxl_free_ring(intelxl_nic*, intelxl_ring* ring) {
	free_memblock(ring->desc, ring->len);
	ring->desc = nullptr;
}

// Tops the ring up to INTELXL_RX_FILL buffers. It is called when the device opens and at the end
// of each poll.
void intelxl_refill_rx(intelxl_nic* intelxl) {
	intelxl_ring* rx = &intelxl->rx;
	unsigned refilled = 0;
	while (rx->prod - rx->cons < INTELXL_RX_FILL) {
		io_buffer* iobuf = alloc_iob(intelxl->mfs);
		// Running out of memory is not an error here: the ring stays shorter, and the next poll
		// tries again.
		if (!iobuf)
			break;
		unsigned slot = rx->prod % INTELXL_RX_NUM_DESC;
		auto* desc = reinterpret_cast<intelxl_rx_descriptor*>(rx->desc) + slot;
		desc->data.address = virt_to_bus(iobuf->data);
		// Both words are written on each refill because the slot may still hold what the device
		// wrote back for an earlier frame.
		desc->data.zero = 0;
		// The device returns no buffer pointer, so the slot number is what ties a finished
		// descriptor to its buffer in intelxl_poll_rx.
		intelxl->rx_iobuf[slot] = iobuf;
		rx->prod++;
		refilled++;
	}
	// One tail write covers the whole batch, and none is made if nothing was added. The barrier
	// orders the descriptors before it. With 32 descriptors, a prod of 33 writes tail 1.
	if (refilled) {
		wmb();
		intelxl->regs.write32(rx->tail_reg, rx->prod % INTELXL_RX_NUM_DESC);
	}
}

// For use once the receive queue has stopped. The loop takes each slot by reference, so the array
// itself is cleared and a later open starts with no buffers.
void intelxl_empty_rx(intelxl_nic* intelxl) {
	for (io_buffer*& iobuf : intelxl->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

int intelxl_transmit(net_device* netdev, io_buffer* iobuf) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_ring* tx = &intelxl->tx;
	// The counters are unsigned, so the difference stays right even after prod wraps past its
	// maximum. A full ring refuses the buffer without touching a descriptor.
	if (tx->prod - tx->cons >= INTELXL_TX_FILL)
		return INTELXL_ENOBUFS;
	auto* desc = reinterpret_cast<intelxl_tx_descriptor*>(tx->desc) + tx->prod % INTELXL_TX_NUM_DESC;
	desc->address = virt_to_bus(iobuf->data);
	// This is the word intelxl_poll_tx checks for completion, so writing it afresh also removes
	// the done mark left by the slot's previous use.
	desc->cmd = INTELXL_TX_CMD;
	desc->size = uint32_t(iob_len(iobuf)) << INTELXL_TX_SIZE_SHIFT;
	tx->prod++;
	// The device may fetch the descriptor as soon as the tail moves, so address, command and size
	// must be in memory by then.
	wmb();
	intelxl->regs.write32(tx->tail_reg, tx->prod % INTELXL_TX_NUM_DESC);
	return 0;
}

// Completes packets strictly in the order they were queued and stops at the first unfinished one,
// even if a later one is done. That order is needed because netdev_tx_complete_next is not told
// which packet finished.
static void intelxl_poll_tx(net_device* netdev) {
	intelxl_ring* tx = &netdev_priv<intelxl_nic>(netdev)->tx;
	while (tx->cons != tx->prod) {
		auto* desc = reinterpret_cast<intelxl_tx_descriptor*>(tx->desc) + tx->cons % INTELXL_TX_NUM_DESC;
		rmb();
		if (!(desc->cmd & INTELXL_TX_DONE))
			break;
		tx->cons++;
		netdev_tx_complete_next(netdev);
	}
}

static void intelxl_poll_rx(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_ring* rx = &intelxl->rx;
	while (rx->cons != rx->prod) {
		unsigned slot = rx->cons % INTELXL_RX_NUM_DESC;
		auto* desc = reinterpret_cast<intelxl_rx_descriptor*>(rx->desc) + slot;
		rmb();
		uint32_t status = desc->wb.status;
		if (!(status & INTELXL_RX_DONE))
			break;
		// The buffer leaves the slot before it is handed to the stack, so the ring keeps no second
		// pointer to it and intelxl_empty_rx cannot free it again.
		io_buffer* iobuf = intelxl->rx_iobuf[slot];
		intelxl->rx_iobuf[slot] = nullptr;
		rx->cons++;
		size_t len = (desc->wb.length >> INTELXL_RX_LEN_SHIFT) & INTELXL_RX_LEN_MASK;
		// A tag of 0 stands for an untagged frame; the tag field is read only if the status says
		// one was taken off.
		unsigned tag = (status & INTELXL_RX_TAG) ? (desc->wb.l2tag & INTELXL_RX_VLAN_MASK) : 0;
		// The length field reaches past the buffer the device was given.
		if (len > intelxl->mfs) {
			// The buffer holds mfs bytes, so a longer length is refused before iob_put would
			// extend the data past its end. The buffer goes along with the error, and the loop
			// carries on with the next slot.
			netdev_rx_err(netdev, iobuf, INTELXL_EINVAL_RX);
			continue;
		}
		iob_put(iobuf, len);
		// A frame with a receive error is still given its length and tag, so the error is counted
		// against the right VLAN device.
		if (status & INTELXL_RX_ERROR)
			netdev_rx_err_tagged(netdev, tag, iobuf, INTELXL_EIO_RX);
		else
			netdev_rx_tagged(netdev, tag, iobuf);
	}
}

// Serves both drivers, which differ here in the interrupt register kept in intr. The refill comes
// after the receive pass so that the slots it emptied are filled again at once.
void intelxl_poll(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl_poll_tx(netdev);
	intelxl_poll_rx(netdev);
	intelxl_poll_admin(netdev);
	intelxl_refill_rx(intelxl);
	intelxl->regs.write32(intelxl->intr, INTELXL_INT_DYN_CTL_INTENA);
}

// ---- queue contexts --------------------------------------------------------------------------

static int intelxl_context(intelxl_nic* intelxl, const uint8_t* ctx, size_t len, uint32_t type) {
	// Sends a context in 16-byte pieces, each as four data registers 0x80 apart, then a control
	// write that commits the piece. A 32-byte receive context takes two rounds and a 128-byte
	// transmit context eight; len must be a multiple of 16, as whole pieces are read.
	for (unsigned n = 0; n * INTELXL_CTX_CHUNK < len; n++) {
		for (unsigned i = 0; i < 4; i++) {
			uint32_t dword;
			memcpy(&dword, ctx + n * INTELXL_CTX_CHUNK + i * 4, 4);
			intelxl->regs.write32(INTELXL_PFCM_LANCTXDATA + i * INTELXL_PFCM_LANCTXDATA_STRIDE, dword);
		}
		// The context memory is indexed by the device-wide queue number, so base is added here.
		// The piece number sits at bit 12: the last transmit piece, 7, gives 0x7000, just below
		// the type bit 0x8000.
		intelxl->regs.write32(INTELXL_PFCM_LANCTXCTL, (intelxl->queue + intelxl->base) | type |
								      INTELXL_PFCM_LANCTXCTL_WRITE |
								      (n << INTELXL_PFCM_LANCTXCTL_SUB_SHIFT));
		unsigned i = 0;
		for (; i < INTELXL_CTX_WAIT_MS; i++) {
			// The data registers are reused for the next piece, so each commit must finish before
			// they are overwritten.
			if (intelxl->regs.read32(INTELXL_PFCM_LANCTXSTAT) & INTELXL_PFCM_LANCTXSTAT_DONE)
				break;
			mdelay(1);
		}
		if (i == INTELXL_CTX_WAIT_MS)
			return INTELXL_ETIMEDOUT_CONTEXT;
	}
	return 0;
}

// Copies byte by byte because context fields need not be aligned: the 64-bit ring address, for
// instance, sits at offset 4. The caller must keep offset plus size within the context.
template <typename T> static void intelxl_put(uint8_t* ctx, unsigned offset, T value) {
	memcpy(ctx + offset, &value, sizeof(value));
}

static int intelxl_context_rx(intelxl_nic* intelxl, uint64_t address) {
	uint8_t ctx[INTELXL_CTX_RX_LEN] = {};
	// The address is stored in units of 128 bytes, so the ring must be aligned to that or its low
	// bits are lost. The descriptor count shares the same 64 bits, above the address.
	intelxl_put<uint64_t>(ctx, 4, (address >> INTELXL_CTX_ADDR_SHIFT) | INTELXL_CTX_RX_QLEN);
	// The one size goes in twice at different scales: an mfs of 1536 would give 768 here and 384
	// at offset 22. It must be the size intelxl_refill_rx allocates, or the device could write
	// past a buffer.
	intelxl_put<uint16_t>(ctx, 12, uint16_t(intelxl->mfs >> 1));
	ctx[14] = INTELXL_CTX_RX_DSIZE_32 | INTELXL_CTX_RX_CRCSTRIP;
	intelxl_put<uint16_t>(ctx, 22, uint16_t(intelxl->mfs >> 2));
	return intelxl_context(intelxl, ctx, sizeof(ctx), INTELXL_PFCM_LANCTXCTL_TYPE_RX);
}

static int intelxl_context_tx(intelxl_nic* intelxl, uint64_t address) {
	uint8_t ctx[INTELXL_CTX_TX_LEN] = {};
	intelxl_put<uint16_t>(ctx, 2, INTELXL_CTX_TX_NEW);
	intelxl_put<uint64_t>(ctx, 4, address >> INTELXL_CTX_ADDR_SHIFT);
	intelxl_put<uint16_t>(ctx, 20, INTELXL_CTX_TX_QLEN);
	// The queue set handle comes from intelxl_fetch_vsi_params and starts four bits into this
	// field, so handle 0x12 is stored as 0x120.
	intelxl_put<uint16_t>(ctx, 122, uint16_t(intelxl->qset << 4));
	return intelxl_context(intelxl, ctx, sizeof(ctx), INTELXL_PFCM_LANCTXCTL_TYPE_TX);
}

// Allocates the ring, describes it to the device and turns the queue on, in that order, because
// the context carries the ring's bus address. It serves both directions; the ring's own context
// function makes the difference.
static int intelxl_enable_ring(intelxl_nic* intelxl, intelxl_ring* ring) {
	int rc = intelxl_alloc_ring(intelxl, ring);
	if (rc != 0)
		return rc;
	rc = ring->context(intelxl, virt_to_bus(ring->desc));
	if (rc != 0)
		goto err;
	intelxl->regs.write32(ring->enable_reg, INTELXL_QXX_ENA_REQ);
	udelay(INTELXL_ENABLE_DELAY_US);
	rc = INTELXL_EIO_ENABLE;
	// The request bit only asks; the status bit shows whether the queue really started, and it is
	// read once after the short delay.
	if (!(intelxl->regs.read32(ring->enable_reg) & INTELXL_QXX_ENA_STAT))
		goto err;
	return 0;

err:
	intelxl_free_ring(intelxl, ring);
	return rc;
}

// False when the queue keeps running: it may still write into its block, which is then
// never given back.
static bool intelxl_disable_ring(intelxl_nic* intelxl, intelxl_ring* ring) {
	// Writing zero withdraws the request, but the queue may still be finishing work, so the ring
	// is freed only after the status bit has cleared. The wait is up to 1000 rounds of a
	// millisecond.
	intelxl->regs.write32(ring->enable_reg, 0);
	for (unsigned i = 0; i < INTELXL_DISABLE_WAIT_MS; i++) {
		if (!(intelxl->regs.read32(ring->enable_reg) & INTELXL_QXX_ENA_STAT)) {
			intelxl_free_ring(intelxl, ring);
			return true;
		}
		mdelay(1);
	}
	// Forgetting the pointer keeps later code from freeing or reusing the block; the next open
	// allocates a new one.
	ring->desc = nullptr;
	return false;
}

// ---- reset, open and close -------------------------------------------------------------------

static void intelxl_reset(intelxl_nic* intelxl) {
	uint32_t ctrl = intelxl->regs.read32(INTELXL_PFGEN_CTRL);
	intelxl->regs.write32(INTELXL_PFGEN_CTRL, ctrl | INTELXL_PFGEN_CTRL_PFSWR);
	mdelay(INTELXL_RESET_DELAY_MS);
}

// These register arrays are indexed by the queue number within this function, without base. Queue
// 3 of INTELXL_QTX_ENA is 0x100000 + 12, or 0x10000c.
static uint32_t intelxl_queue_reg(intelxl_nic* intelxl, uint32_t array) { return array + 4 * intelxl->queue; }

// Unlike intelxl_queue_reg, this takes the device-wide number, base included. Each register covers
// 128 queues: number 300 falls in the third, at 0xe6508.
static void intelxl_pre_disable(intelxl_nic* intelxl, uint32_t how) {
	uint32_t queue = intelxl->base + intelxl->queue;
	intelxl->regs.write32(INTELXL_GLLAN_TXPRE_QDIS + 4 * (queue / INTELXL_GLLAN_TXPRE_QDIS_QUEUES), queue | how);
}

static int intelxl_open(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	// Set before the rings are enabled, because the receive context and the buffer allocations
	// both use it, and they must agree.
	intelxl->mfs = intelxl_mfs(netdev->mtu);
	const uint8_t* mac = netdev->ll_addr;
	// The address goes in lowest byte first: 52:54:00:12:34:56 becomes 0x12005452 here and 0x5634
	// in the low half of the next register, whose upper half holds the frame size.
	intelxl->regs.write32(INTELXL_PRTGL_SAL, mac[0] | (mac[1] << 8) | (mac[2] << 16) | (uint32_t(mac[3]) << 24));
	intelxl->regs.write32(INTELXL_PRTGL_SAH,
			      mac[4] | (mac[5] << 8) | (uint32_t(intelxl->mfs) << INTELXL_PRTGL_SAH_MFS_SHIFT));

	// Assigns the transmit queue to this PCI function before it is enabled; function 1 gives 6.
	intelxl->regs.write32(intelxl_queue_reg(intelxl, INTELXL_QTX_CTL),
			      (intelxl->pci_fn << INTELXL_QTX_CTL_PF_SHIFT) | INTELXL_QTX_CTL_PF_QUEUE);
	// Takes back the pre-disable notice that intelxl_close leaves set, so that the queue can be
	// enabled again.
	intelxl_pre_disable(intelxl, INTELXL_GLLAN_TXPRE_QDIS_CLEAR);
	intelxl->regs.write32(intelxl_queue_reg(intelxl, INTELXL_QTX_HEAD), 0);

	int rc = intelxl_enable_ring(intelxl, &intelxl->rx);
	if (rc != 0)
		return rc;
	rc = intelxl_enable_ring(intelxl, &intelxl->tx);
	if (rc != 0) {
		// No receive buffers have been posted yet, so there is just the ring itself to stop and
		// give back.
		intelxl_disable_ring(intelxl, &intelxl->rx);
		return rc;
	}
	// Buffers are posted once both queues run, so neither failure path above has any to free.
	intelxl_refill_rx(intelxl);

	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_SETLINK;
	desc->params.byte[0] = INTELXL_SETLINK_RESTART;
	// The outcome is not checked: open still succeeds, and the query that follows reports the link
	// as it is.
	intelxl_admin_command(intelxl);
	intelxl_admin_link(netdev);
	return 0;
}

static void intelxl_close(net_device* netdev) {
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	// The device is warned that the transmit queue is about to stop, and given 400 microseconds to
	// act on it, before the enable bit is cleared.
	intelxl_pre_disable(intelxl, INTELXL_GLLAN_TXPRE_QDIS_SET);
	udelay(INTELXL_PRE_DISABLE_DELAY_US);
	intelxl_disable_ring(intelxl, &intelxl->tx);
	// A receive queue that never stopped may still fill its buffers: they stay with it.
	if (intelxl_disable_ring(intelxl, &intelxl->rx))
		intelxl_empty_rx(intelxl);
	else
		memset(intelxl->rx_iobuf, 0, sizeof(intelxl->rx_iobuf));
}

static const net_device_operations intelxl_operations = {
	.open = intelxl_open,
	.close = intelxl_close,
	.transmit = intelxl_transmit,
	.poll = intelxl_poll,
	.irq = nullptr, // polled only
};

// ---- probe and remove ------------------------------------------------------------------------

static int intelxl_fetch_mac(intelxl_nic* intelxl, net_device* netdev) {
	// Reads the same register pair that intelxl_open writes: six address bytes, lowest first, with
	// the frame size above them.
	uint32_t sal = intelxl->regs.read32(INTELXL_PRTGL_SAL);
	uint32_t sah = intelxl->regs.read32(INTELXL_PRTGL_SAH);
	uint8_t mac[ETH_ALEN] = {uint8_t(sal),       uint8_t(sal >> 8), uint8_t(sal >> 16),
				 uint8_t(sal >> 24), uint8_t(sah),      uint8_t(sah >> 8)};
	if (!is_valid_ether_addr(mac))
		return INTELXL_ENOENT_MAC;
	memcpy(netdev->hw_addr, mac, ETH_ALEN);
	// The port's largest frame, less its FCS; one too small to hold a header is ignored.
	size_t mfs = sah >> INTELXL_PRTGL_SAH_MFS_SHIFT;
	// The limit is 14 + 4 = 18 bytes. A port value of 1518 gives a largest packet of 1514; for a
	// value of 18 or less max_pkt_len keeps what it had.
	if (mfs > ETH_HLEN + 4)
		netdev->max_pkt_len = mfs - 4;
	return 0;
}

static int intelxl_fetch_vsi(intelxl_nic* intelxl) {
	bool found = false;
	for (unsigned round = 0; round < INTELXL_SWITCH_ROUNDS; round++) {
		intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
		uint8_t* buf = intelxl_admin_command_buffer(intelxl);
		desc->opcode = INTELXL_ADMIN_SWITCH;
		desc->flags = INTELXL_ADMIN_FL_BUF;
		desc->len = INTELXL_SWITCH_LEN;
		int rc = intelxl_admin_command(intelxl);
		if (rc != 0)
			return rc;
		// If more than one VSI is reported, the last one replaces those before it.
		if (buf[INTELXL_SWITCH_TYPE] == INTELXL_SWITCH_TYPE_VSI) {
			uint16_t seid;
			memcpy(&seid, buf + INTELXL_SWITCH_SEID, 2);
			intelxl->vsi = seid;
			found = true;
		}
		if (!desc->params.word[0])
			break;
	}
	// Without a VSI the probe must stop, since the parameter and promiscuous commands both name
	// it.
	return found ? 0 : INTELXL_ENOENT_VSI;
}

// Needs vsi from intelxl_fetch_vsi and base from the probe. It supplies the queue number that the
// per-queue register addresses are computed from, and the queue set for the transmit context.
static int intelxl_fetch_vsi_params(intelxl_nic* intelxl) {
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	uint8_t* buf = intelxl_admin_command_buffer(intelxl);
	desc->opcode = INTELXL_ADMIN_VSI;
	desc->flags = INTELXL_ADMIN_FL_BUF;
	desc->len = INTELXL_VSI_LEN;
	desc->params.word[0] = uint16_t(intelxl->vsi);
	int rc = intelxl_admin_command(intelxl);
	if (rc != 0)
		return rc;
	uint16_t queue, qset;
	memcpy(&queue, buf + INTELXL_VSI_QUEUE, 2);
	memcpy(&qset, buf + INTELXL_VSI_QSET, 2);
	// The queue picks the registers written from here on.
	if (queue >= INTELXL_QUEUE_MAX || intelxl->base + queue >= INTELXL_QUEUE_MAX)
		return INTELXL_EPROTO_QUEUE;
	// Stored only after both limits have been checked. A base of 2040 with queue 10 would be
	// device-wide queue 2050, past the last one, 2047, and is refused although 10 alone is in
	// range.
	intelxl->queue = queue;
	intelxl->qset = qset;
	return 0;
}

// Accepts unicast, multicast, broadcast and VLAN frames alike on the VSI, leaving the choice to
// the stack.
static int intelxl_set_promisc(intelxl_nic* intelxl) {
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_PROMISC;
	desc->params.dword[0] = INTELXL_PROMISC_VALUE;
	desc->params.word[2] = uint16_t(intelxl->vsi);
	return intelxl_admin_command(intelxl);
}

// Outside PXE mode there is nothing to clear, and the command is skipped and success returned.
static int intelxl_clear_pxe(intelxl_nic* intelxl) {
	if (!(intelxl->regs.read32(INTELXL_GLLAN_RCTL_0) & INTELXL_GLLAN_RCTL_0_PXE_MODE))
		return 0;
	intelxl_admin_descriptor* desc = intelxl_admin_command_descriptor(intelxl);
	desc->opcode = INTELXL_ADMIN_CLEAR_PXE;
	desc->params.byte[0] = INTELXL_CLEAR_PXE_MAGIC;
	return intelxl_admin_command(intelxl);
}

static int intelxl_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(intelxl_nic));
	if (!netdev)
		return INTELXL_ENOMEM;
	netdev->op = &intelxl_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	intelxl->intr = INTELXL_PFINT_DYN_CTL0;
	// Each assignment also resets the members it does not name, so register addresses that depend
	// on the queue number have to be filled in further down, once that number is known.
	intelxl->command = {.base = INTELXL_ADMIN_CMD_BASE, .regs = intelxl_admin_regs};
	intelxl->event = {.base = INTELXL_ADMIN_EVT_BASE, .regs = intelxl_admin_regs};
	intelxl->tx = {.len = INTELXL_RING_LEN, .context = intelxl_context_tx};
	intelxl->rx = {.len = INTELXL_RING_LEN, .context = intelxl_context_rx};
	intelxl->pci_fn = PCI_FUNC(pci->busdevfn);

	adjust_pci_device(pci);
	int rc = INTELXL_ENODEV;
	intelxl->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!intelxl->regs.is_mmio())
		goto err_bar;
	intelxl_reset(intelxl);

	intelxl->port = intelxl->regs.read32(INTELXL_PFGEN_PORTNUM) & INTELXL_PFGEN_PORTNUM_MASK;
	// Read before the VSI parameters are fetched, because the range check there adds it to the
	// queue number.
	intelxl->base = intelxl->regs.read32(INTELXL_PFLAN_QALLOC) & INTELXL_PFLAN_QALLOC_BASE_MASK;
	rc = intelxl_fetch_mac(intelxl, netdev);
	if (rc != 0)
		goto err_reset;

	rc = intelxl_msix_enable(intelxl, pci);
	if (rc != 0)
		goto err_reset;
	// When this fails it has already freed its own memory, hence the jump past intelxl_admin_close
	// to the MSI-X step.
	rc = intelxl_admin_open(intelxl);
	if (rc != 0)
		goto err_admin;
	rc = intelxl_clear_pxe(intelxl);
	// Each step runs only if the one before succeeded, and the order matters: the VSI must be
	// known before its parameters are read or its filters set.
	if (rc == 0)
		rc = intelxl_fetch_vsi(intelxl);
	if (rc == 0)
		rc = intelxl_fetch_vsi_params(intelxl);
	if (rc == 0)
		rc = intelxl_set_promisc(intelxl);
	if (rc != 0)
		goto err_switch;

	// These can be computed only now that the firmware has named the queue. They must be in place
	// before registration, after which the device can be opened and the rings use them.
	intelxl->tx.enable_reg = intelxl_queue_reg(intelxl, INTELXL_QTX_ENA);
	intelxl->tx.tail_reg = intelxl_queue_reg(intelxl, INTELXL_QTX_TAIL);
	intelxl->rx.enable_reg = intelxl_queue_reg(intelxl, INTELXL_QRX_ENA);
	intelxl->rx.tail_reg = intelxl_queue_reg(intelxl, INTELXL_QRX_TAIL);
	intelxl->regs.write32(intelxl_queue_reg(intelxl, INTELXL_QINT_TQCTL), INTELXL_QINT_TQCTL_VALUE);
	// The interrupt causes form a linked list: LNKLST0 names the receive queue, this entry points
	// on to the transmit queue of the same number, and the transmit entry ends the list.
	intelxl->regs.write32(intelxl_queue_reg(intelxl, INTELXL_QINT_RQCTL),
			      INTELXL_QINT_RQCTL_VALUE | (intelxl->queue << INTELXL_QINT_NEXTQ_SHIFT));
	intelxl->regs.write32(INTELXL_PFINT_LNKLST0, intelxl->queue);
	intelxl->regs.write32(INTELXL_PFINT_ICR0_ENA, INTELXL_PFINT_ICR0_ENA_ADMINQ);

	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_switch;
	intelxl_admin_link(netdev);
	return 0;

// The labels undo the steps in reverse order, each falling through to the next. The admin queue
// goes first, as its shutdown command needs a working device.
err_switch:
	intelxl_admin_close(intelxl);
err_admin:
	intelxl_msix_disable(intelxl, pci);
err_reset:
	intelxl_reset(intelxl);
err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

// Unregistering comes first, while the admin queue, MSI-X and registers that closing the device
// relies on still work; the rest follows the order of the probe's error path.
static void intelxl_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	intelxl_nic* intelxl = netdev_priv<intelxl_nic>(netdev);
	unregister_netdev(netdev);
	intelxl_admin_close(intelxl);
	intelxl_msix_disable(intelxl, pci);
	intelxl_reset(intelxl);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// The probe does not look at which row matched. What differs between these controllers is read
// from registers or asked of the firmware.
static const pci_device_id intelxl_nics[] = {
	{"x710-sfp", 0x8086, 0x1572, 0},     {"xl710-qemu", 0x8086, 0x1574, 0}, {"xl710-kx-b", 0x8086, 0x1580, 0},
	{"xl710-kx-c", 0x8086, 0x1581, 0},   {"xl710-qda2", 0x8086, 0x1583, 0}, {"xl710-qda1", 0x8086, 0x1584, 0},
	{"x710-qsfp", 0x8086, 0x1585, 0},    {"x710-10gt", 0x8086, 0x1586, 0},  {"x710-kr2", 0x8086, 0x1587, 0},
	{"x710-kr2-a", 0x8086, 0x1588, 0},   {"x710-10gt4", 0x8086, 0x1589, 0}, {"xxv710", 0x8086, 0x158a, 0},
	{"xxv710-sfp28", 0x8086, 0x158b, 0}, {"x722-kx", 0x8086, 0x37ce, 0},    {"x722-qsfp", 0x8086, 0x37cf, 0},
	{"x722-sfp", 0x8086, 0x37d0, 0},     {"x722-1gt", 0x8086, 0x37d1, 0},   {"x722-10gt", 0x8086, 0x37d2, 0},
	{"x722-sfp-i", 0x8086, 0x37d3, 0},
};

PCI_DRIVER(PCI_ORDER_INTEL_40G)
intelxl_driver = {
	.ids = intelxl_nics,
	.id_count = TARN_ARRAY_SIZE(intelxl_nics),
	.probe = intelxl_probe,
	.remove = intelxl_remove,
};

} // namespace tarn
