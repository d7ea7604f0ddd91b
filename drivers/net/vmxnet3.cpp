// vmxnet3 driver: every ring and the driver-shared area live in one device-visible
// block allocated at open; completions are reaped in poll.
#include "drivers/net/vmxnet3.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// Drives a vmxnet3 device through two register windows and one shared memory block: pt takes the
// producer doorbells, vd the commands and addresses, and the block holds the rings and queue
// descriptions. Open fills the block and activates the device; transmit and refill write
// descriptors and ring doorbells; poll handles events, reaps both completion rings and refills.
// The counters run freely, each giving a slot and a generation bit that changes from lap to lap,
// by which either side recognises new entries. A buffer stays recorded in tx_iobuf or rx_iobuf
// until its completion or a stop takes it out.
constexpr unsigned VMXNET3_OBJECT = error_object(driver_object::vmxnet3);
constexpr int VMXNET3_ENOMEM = make_error(ENOMEM, VMXNET3_OBJECT);
constexpr int VMXNET3_ENODEV = make_error(ENODEV, VMXNET3_OBJECT);
constexpr int VMXNET3_ENOTSUP = make_error(ENOTSUP, VMXNET3_OBJECT);
constexpr int VMXNET3_EIO = make_error(EIO, VMXNET3_OBJECT);
// Shares EIO with a failed activation at open; the extra argument marks a failed reset at probe.
constexpr int VMXNET3_EIO_RESET = make_error(EIO, VMXNET3_OBJECT, 1);
constexpr int VMXNET3_ENOBUFS = make_error(ENOBUFS, VMXNET3_OBJECT);
constexpr int VMXNET3_ERANGE = make_error(ERANGE, VMXNET3_OBJECT);
constexpr int VMXNET3_EPIPE = make_error(EPIPE, VMXNET3_OBJECT);
constexpr int VMXNET3_ENOTTY = make_error(ENOTTY, VMXNET3_OBJECT);
constexpr int VMXNET3_EINVAL_INDEX = make_error(EINVAL, VMXNET3_OBJECT, 1);
constexpr int VMXNET3_EINVAL_LEN = make_error(EINVAL, VMXNET3_OBJECT, 2);
constexpr int VMXNET3_ECANCELED = make_error(ECANCELED, VMXNET3_OBJECT);

static_assert(VMXNET3_NUM_TX_DESC == 32 && VMXNET3_NUM_RX_DESC == 32, "slot and generation assume 32");
// The event word is read from the block on each poll, so it has to lie inside the allocation.
static_assert(VMXNET3_DMA_SHARED + VMXNET3_SH_ECR + 4 <= VMXNET3_DMA_SIZE);

// ---- the device-visible block ------------------------------------------------------------

// The device writes the block behind the compiler's back: every access is volatile.
static volatile uint32_t* vmxnet3_word(vmxnet3_nic* nic, uint32_t off) {
	return reinterpret_cast<volatile uint32_t*>(nic->dma + off);
}
static uint32_t vmxnet3_get32(vmxnet3_nic* nic, uint32_t off) { return *vmxnet3_word(nic, off); }
static void vmxnet3_set32(vmxnet3_nic* nic, uint32_t off, uint32_t v) { *vmxnet3_word(nic, off) = v; }
// The halves are separate stores and the device could see one without the other. Callers therefore
// write addresses before the generation bit or the activation that makes them count.
static void vmxnet3_set64(vmxnet3_nic* nic, uint32_t off, uint64_t v) {
	vmxnet3_set32(nic, off, static_cast<uint32_t>(v));
	vmxnet3_set32(nic, off + 4, static_cast<uint32_t>(v >> 32));
}
static void vmxnet3_set8(vmxnet3_nic* nic, uint32_t off, uint8_t v) {
	*reinterpret_cast<volatile uint8_t*>(nic->dma + off) = v;
}
static uint64_t vmxnet3_bus(vmxnet3_nic* nic, uint32_t off) { return virt_to_bus(nic->dma + off); }
// Serves descriptor and completion rings alike and accepts a running count. With 16-byte entries,
// count 33 and dword 2 give slot 1 and the offset ring + 24.
static uint32_t vmxnet3_desc(uint32_t ring, uint32_t count, unsigned dword) {
	return ring + vmxnet3_slot(count) * VMXNET3_DESC_SIZE + dword * 4;
}

// The descriptor ring and its completion ring get the same number of entries.
static void vmxnet3_describe_queue(vmxnet3_nic* nic, uint32_t qd, uint32_t ring, uint32_t comp, uint32_t size) {
	vmxnet3_set64(nic, qd + VMXNET3_QD_RING, vmxnet3_bus(nic, ring));
	vmxnet3_set64(nic, qd + VMXNET3_QD_COMP_RING, vmxnet3_bus(nic, comp));
	vmxnet3_set32(nic, qd + VMXNET3_QD_RING_SIZE, size);
	vmxnet3_set32(nic, qd + VMXNET3_QD_COMP_SIZE, size);
}

// Has to be complete before VMXNET3_CMD_ACTIVATE_DEV, and leans on the block having been zeroed
// for the fields it does not set.
static void vmxnet3_describe(vmxnet3_nic* nic) {
	vmxnet3_describe_queue(nic, VMXNET3_DMA_TXQ, VMXNET3_DMA_TX_RING, VMXNET3_DMA_TX_COMP, VMXNET3_NUM_TX_DESC);
	vmxnet3_describe_queue(nic, VMXNET3_DMA_RXQ, VMXNET3_DMA_RX_RING, VMXNET3_DMA_RX_COMP, VMXNET3_NUM_RX_DESC);
	constexpr uint32_t sh = VMXNET3_DMA_SHARED;
	vmxnet3_set32(nic, sh + VMXNET3_SH_MAGIC, VMXNET3_SHARED_MAGIC);
	vmxnet3_set32(nic, sh + VMXNET3_SH_VERSION, VMXNET3_DRIVER_VERSION);
	vmxnet3_set32(nic, sh + VMXNET3_SH_GOS, 0);
	vmxnet3_set32(nic, sh + VMXNET3_SH_DEV_REV, 1);
	vmxnet3_set32(nic, sh + VMXNET3_SH_UPT_VER, 1);
	vmxnet3_set64(nic, sh + VMXNET3_SH_UPT_FEATURES, 0);
	// One address and one length cover both queue descriptions, so the receive one must directly
	// follow the transmit one in the block.
	vmxnet3_set64(nic, sh + VMXNET3_SH_QUEUE_DESC, vmxnet3_bus(nic, VMXNET3_DMA_TXQ));
	vmxnet3_set32(nic, sh + VMXNET3_SH_QUEUE_DESC_LEN, 2 * VMXNET3_QD_LEN);
	vmxnet3_set32(nic, sh + VMXNET3_SH_MTU, VMXNET3_MTU);
	vmxnet3_set8(nic, sh + VMXNET3_SH_NUM_TXQ, 1);
	vmxnet3_set8(nic, sh + VMXNET3_SH_NUM_RXQ, 1);
	vmxnet3_set8(nic, sh + VMXNET3_SH_NUM_INTRS, 1);
	vmxnet3_set32(nic, sh + VMXNET3_SH_INTR_CTRL, VMXNET3_INTR_CTRL_DISABLE_ALL);
	vmxnet3_set32(nic, sh + VMXNET3_SH_RX_MODE, VMXNET3_RX_MODE_UCAST_BCAST_ALLMULTI);
}

// ---- registers and commands --------------------------------------------------------------

static uint32_t vmxnet3_command(vmxnet3_nic* nic, uint32_t command) {
	// The answer comes back in the register the command was written to, so no other command may
	// come between the write and the read.
	nic->vd.write32(VMXNET3_VD_CMD, command);
	return nic->vd.read32(VMXNET3_VD_CMD);
}

static void vmxnet3_check_link(net_device* netdev) {
	// Bit 0 of the answer is the link state; a link error of 0 stands for a link that is up.
	if (vmxnet3_command(netdev_priv<vmxnet3_nic>(netdev), VMXNET3_CMD_GET_LINK) & 1)
		netdev_link_err(netdev, 0);
	else
		netdev_link_down(netdev);
}

// ---- receive ring --------------------------------------------------------------------------

static void vmxnet3_refill_rx(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	uint32_t start = nic->rx_prod;
	while (nic->rx_fill < VMXNET3_RX_FILL) {
		unsigned slot = vmxnet3_slot(nic->rx_prod);
		// A slot still holding a buffer the device never gave back is not reused.
		if (nic->rx_iobuf[slot])
			break;
		// The extra bytes are reserved at the front below, which leaves exactly VMXNET3_MTU bytes,
		// the size the descriptor states.
		io_buffer* iobuf = alloc_iob(VMXNET3_MTU + VMXNET3_RX_ALIGN);
		if (!iobuf)
			break;
		// Taken before the increment, since slot, generation and descriptor offset must all belong
		// to the same count.
		bool gen = vmxnet3_gen(nic->rx_prod);
		uint32_t count = nic->rx_prod++;
		nic->rx_fill++;
		nic->rx_iobuf[slot] = iobuf;
		iob_reserve(iobuf, VMXNET3_RX_ALIGN);
		vmxnet3_set64(nic, vmxnet3_desc(VMXNET3_DMA_RX_RING, count, 0), virt_to_bus(iobuf->data));
		vmxnet3_set32(nic, vmxnet3_desc(VMXNET3_DMA_RX_RING, count, 3), 0);
		// Dword 2 carries the generation bit and hands the descriptor over. Without the barrier
		// the device could see that bit first and use the address left from the previous lap.
		mb();
		vmxnet3_set32(nic, vmxnet3_desc(VMXNET3_DMA_RX_RING, count, 2),
			      VMXNET3_MTU | (gen ? VMXNET3_RXD_GEN : 0));
	}
	// One doorbell covers the whole pass, and none is rung when nothing was posted. The register
	// takes a slot and not the running count: a count of 40 is written as 8.
	if (nic->rx_prod != start) {
		mb();
		nic->pt.write32(VMXNET3_PT_RXPROD, vmxnet3_slot(nic->rx_prod));
	}
}

// Hands every recorded buffer back: transmits complete, receive buffers are dropped.
static void vmxnet3_cancel_buffers(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	// The loop variable is a reference, so assigning null empties the array slot itself and no
	// buffer can be handed back twice.
	for (io_buffer*& iobuf : nic->tx_iobuf) {
		if (iobuf)
			netdev_tx_complete_err(netdev, iobuf, VMXNET3_ECANCELED);
		iobuf = nullptr;
	}
	for (io_buffer*& iobuf : nic->rx_iobuf) {
		if (iobuf)
			netdev_rx_err(netdev, iobuf, VMXNET3_ECANCELED);
		iobuf = nullptr;
	}
	nic->rx_fill = 0;
}

// ---- open and close ------------------------------------------------------------------------

// Stops the device before its block goes, so nothing is written to freed memory.
static void vmxnet3_stop(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	// Open also comes here when activation fails; no buffer is recorded at that point, so the
	// cancel step finds nothing to do.
	vmxnet3_command(nic, VMXNET3_CMD_QUIESCE_DEV);
	vmxnet3_command(nic, VMXNET3_CMD_RESET_DEV);
	vmxnet3_cancel_buffers(netdev);
	free_memblock(nic->dma, VMXNET3_DMA_SIZE);
	// Null tells poll and close that the device is not open.
	nic->dma = nullptr;
}

static int vmxnet3_open(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	nic->dma = static_cast<uint8_t*>(alloc_memblock(VMXNET3_DMA_SIZE, VMXNET3_DMA_ALIGN, 0));
	if (!nic->dma)
		return VMXNET3_ENOMEM;
	// More than tidiness: a completion counts as new when its generation bit fits the current lap,
	// so leftover memory contents could pass for finished work.
	memset(nic->dma, 0, VMXNET3_DMA_SIZE);
	vmxnet3_describe(nic);
	// The counters restart together with the zeroed block, because laps and generation bits have
	// to agree. The buffer slots are already empty, from the memset in probe or from the last
	// stop.
	nic->tx_prod = nic->tx_cons = 0;
	nic->rx_prod = nic->rx_fill = nic->rx_cons = 0;

	const uint8_t* mac = netdev->ll_addr;
	// The address 02:11:22:33:44:55 is written as 0x33221102 and 0x5544. The fourth byte is
	// widened to unsigned first, as shifting it by 24 could otherwise reach the sign bit of an
	// int.
	nic->vd.write32(VMXNET3_VD_MACL, mac[0] | (mac[1] << 8) | (mac[2] << 16) | (uint32_t(mac[3]) << 24));
	nic->vd.write32(VMXNET3_VD_MACH, mac[4] | (mac[5] << 8));

	// The shared area leads the device to the queue descriptions and through them to the rings, so
	// this one address must be in place before activation.
	uint64_t shared = vmxnet3_bus(nic, VMXNET3_DMA_SHARED);
	nic->vd.write32(VMXNET3_VD_DSAL, static_cast<uint32_t>(shared));
	nic->vd.write32(VMXNET3_VD_DSAH, static_cast<uint32_t>(shared >> 32));
	if (vmxnet3_command(nic, VMXNET3_CMD_ACTIVATE_DEV) != 0) {
		vmxnet3_stop(netdev);
		return VMXNET3_EIO;
	}
	// Buffers are posted only to an active device, which is then told of them through the
	// doorbell.
	vmxnet3_refill_rx(netdev);
	return 0;
}

static void vmxnet3_close(net_device* netdev) {
	if (netdev_priv<vmxnet3_nic>(netdev)->dma)
		vmxnet3_stop(netdev);
}

// ---- transmit and poll ---------------------------------------------------------------------

static int vmxnet3_transmit(net_device* netdev, io_buffer* iobuf) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	unsigned slot = vmxnet3_slot(nic->tx_prod);
	// Counted from the buffers held, not producer minus consumer: a completion the device
	// made up moves the consumer without freeing anything.
	unsigned outstanding = 0;
	for (io_buffer* held : nic->tx_iobuf)
		outstanding += held != nullptr;
	// The slot needs its own test: the count can be below the limit while the very next slot is
	// still held, and writing there would lose that buffer.
	if (outstanding >= VMXNET3_TX_FILL || nic->tx_iobuf[slot])
		return VMXNET3_ENOBUFS;
	// The length field is 14 bits and the device reads 0 as the largest length.
	size_t len = iob_len(iobuf);
	// All refusals come before tx_prod moves, so a refused frame leaves the ring as it was.
	if (len == 0 || len > VMXNET3_LEN_MASK)
		return VMXNET3_ERANGE;
	bool gen = vmxnet3_gen(nic->tx_prod);
	uint32_t count = nic->tx_prod++;
	nic->tx_iobuf[slot] = iobuf;
	vmxnet3_set64(nic, vmxnet3_desc(VMXNET3_DMA_TX_RING, count, 0), virt_to_bus(iobuf->data));
	// Each frame is a single descriptor, marked as the end of its packet and asking for a
	// completion; without one the slot would not be freed.
	vmxnet3_set32(nic, vmxnet3_desc(VMXNET3_DMA_TX_RING, count, 3), VMXNET3_TXD_EOP_CQ);
	mb();
	vmxnet3_set32(nic, vmxnet3_desc(VMXNET3_DMA_TX_RING, count, 2),
		      static_cast<uint32_t>(len) | (gen ? VMXNET3_TXD_GEN : 0));
	// The finished descriptor has to be visible before the doorbell sends the device to look for
	// it.
	mb();
	nic->pt.write32(VMXNET3_PT_TXPROD, vmxnet3_slot(nic->tx_prod));
	return 0;
}

static void vmxnet3_poll_events(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	uint32_t ecr = vmxnet3_get32(nic, VMXNET3_DMA_SHARED + VMXNET3_SH_ECR);
	// The word lives in memory, so a poll with no events costs no register access.
	if (!ecr)
		return;
	// Writing back the value just read acknowledges these events and no others.
	nic->vd.write32(VMXNET3_VD_ECR, ecr);
	if (ecr & VMXNET3_ECR_LINK)
		vmxnet3_check_link(netdev);
	if (ecr & (VMXNET3_ECR_TQERR | VMXNET3_ECR_RQERR)) {
		// Only the command itself matters here, its answer is dropped. The errors carry a null
		// buffer because they belong to a queue and not to one frame.
		vmxnet3_command(nic, VMXNET3_CMD_GET_QUEUE_STATUS);
		if (ecr & VMXNET3_ECR_TQERR)
			netdev_tx_err(netdev, nullptr, VMXNET3_EPIPE);
		if (ecr & VMXNET3_ECR_RQERR)
			netdev_rx_err(netdev, nullptr, VMXNET3_EPIPE);
	}
	// An event bit this driver does not know is counted as a receive error and not passed over
	// silently.
	if (ecr & ~(VMXNET3_ECR_LINK | VMXNET3_ECR_TQERR | VMXNET3_ECR_RQERR))
		netdev_rx_err(netdev, nullptr, VMXNET3_ENODEV);
}

// Takes the next completion of ring `comp` when the device has written it, and the
// buffer it names out of `iobufs`. An index outside the ring or a slot with no buffer
// gives a null buffer and the error to count; the completion is consumed either way.
template <size_t N>
static bool vmxnet3_reap(vmxnet3_nic* nic, uint32_t comp, uint32_t* cons, io_buffer* (&iobufs)[N], io_buffer** iobuf,
			 int* rc) {
	uint32_t count = *cons;
	// Both sides are reduced with ! because the masked word is a bit value and not 1. In the
	// zeroed block the bit is clear, which does not fit the first lap, so nothing is taken until
	// the device writes. After 32 completions the expected value flips, and entries left from the
	// lap before no longer match.
	if (!(vmxnet3_get32(nic, vmxnet3_desc(comp, count, 3)) & VMXNET3_COMP_GEN) != !vmxnet3_gen(count))
		return false;
	// Nothing else of the completion is read before its generation bit.
	rmb();
	(*cons)++;
	uint32_t index = vmxnet3_get32(nic, vmxnet3_desc(comp, count, 0)) & VMXNET3_COMP_INDEX_MASK;
	*iobuf = nullptr;
	// N comes from the array passed in, so the bound fits whichever ring is being reaped.
	if (index >= N) {
		*rc = VMXNET3_EINVAL_INDEX;
		return true;
	}
	*iobuf = iobufs[index];
	// Emptying the slot frees it for reuse. A repeated completion for the same index then finds
	// null and reports ENOTTY, where it would otherwise give the buffer out twice.
	iobufs[index] = nullptr;
	*rc = *iobuf ? 0 : VMXNET3_ENOTTY;
	return true;
}

static void vmxnet3_poll_tx(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	// At most a ring's worth per poll, whatever the device writes.
	for (unsigned n = 0; n < VMXNET3_NUM_TX_DESC; n++) {
		io_buffer* iobuf;
		int rc;
		if (!vmxnet3_reap(nic, VMXNET3_DMA_TX_COMP, &nic->tx_cons, nic->tx_iobuf, &iobuf, &rc))
			break;
		if (iobuf)
			netdev_tx_complete(netdev, iobuf);
		else
			netdev_tx_err(netdev, nullptr, rc);
	}
}

static void vmxnet3_poll_rx(net_device* netdev) {
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	for (unsigned n = 0; n < VMXNET3_NUM_RX_DESC; n++) {
		// Saved because vmxnet3_reap advances rx_cons, while the length below is read from the
		// same completion.
		uint32_t count = nic->rx_cons;
		io_buffer* iobuf;
		int rc;
		if (!vmxnet3_reap(nic, VMXNET3_DMA_RX_COMP, &nic->rx_cons, nic->rx_iobuf, &iobuf, &rc))
			break;
		if (!iobuf) {
			netdev_rx_err(netdev, nullptr, rc);
			continue;
		}
		// Lowered only when a buffer really left the ring, good frame or not, so the refill
		// replaces exactly those.
		nic->rx_fill--;
		// A length beyond the posted buffer is the device's fault: the frame is dropped.
		uint32_t len = vmxnet3_get32(nic, vmxnet3_desc(VMXNET3_DMA_RX_COMP, count, 2)) & VMXNET3_LEN_MASK;
		if (len > VMXNET3_MTU) {
			netdev_rx_err(netdev, iobuf, VMXNET3_EINVAL_LEN);
			continue;
		}
		// The buffer was posted empty; this makes its length that of the received frame.
		iob_put(iobuf, len);
		netdev_rx(netdev, iobuf);
	}
}

static void vmxnet3_poll(net_device* netdev) {
	if (!netdev_priv<vmxnet3_nic>(netdev)->dma)
		return;
	vmxnet3_poll_events(netdev);
	vmxnet3_poll_tx(netdev);
	vmxnet3_poll_rx(netdev);
	// After the receive pass, which empties slots and lowers rx_fill.
	vmxnet3_refill_rx(netdev);
}

// Interrupts stay disabled in the shared area; the stack polls.
static void vmxnet3_irq(net_device*, int) {}

static const net_device_operations vmxnet3_operations = {
	.open = vmxnet3_open,
	.close = vmxnet3_close,
	.transmit = vmxnet3_transmit,
	.poll = vmxnet3_poll,
	.irq = vmxnet3_irq,
};

// ---- probe and remove ----------------------------------------------------------------------

static int vmxnet3_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(vmxnet3_nic));
	if (!netdev)
		return VMXNET3_ENOMEM;
	netdev->op = &vmxnet3_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	vmxnet3_nic* nic = netdev_priv<vmxnet3_nic>(netdev);
	// Gives the state the other methods rely on: a null dma means closed, and null buffer slots
	// mean free.
	memset(nic, 0, sizeof(*nic));
	adjust_pci_device(pci);

	int rc;
	// Declared ahead of the first goto, since C++ forbids jumping past an initialised variable
	// into its scope. The braces around lo and hi serve the same end.
	uint32_t revisions, versions, reset;
	nic->pt = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	// Base address registers lie 4 bytes apart in configuration space, so this is the second one.
	nic->vd = pci_bar_window(pci, PCI_BASE_ADDRESS_0 + 4);
	if (!nic->pt || !nic->vd) {
		rc = VMXNET3_ENODEV;
		goto err;
	}

	// Revision 1 and UPT version 1 are all this driver speaks.
	revisions = nic->vd.read32(VMXNET3_VD_VRRS);
	versions = nic->vd.read32(VMXNET3_VD_UVRS);
	if (!(revisions & 1) || !(versions & 1)) {
		rc = VMXNET3_ENOTSUP;
		goto err;
	}
	// The registers report supported versions as bits, bit 0 for version 1; writing 1 selects that
	// version.
	nic->vd.write32(VMXNET3_VD_VRRS, 1);
	nic->vd.write32(VMXNET3_VD_UVRS, 1);

	// The device answers with its own status word, not an error number.
	reset = vmxnet3_command(nic, VMXNET3_CMD_RESET_DEV);
	if (reset != 0) {
		rc = VMXNET3_EIO_RESET;
		goto err;
	}
	{
		// The first four address bytes come in lo, lowest byte first, and the last two in hi, the
		// same layout open writes back.
		uint32_t lo = vmxnet3_command(nic, VMXNET3_CMD_GET_PERM_MAC_LO);
		uint32_t hi = vmxnet3_command(nic, VMXNET3_CMD_GET_PERM_MAC_HI);
		const uint8_t mac[ETH_ALEN] = {uint8_t(lo),       uint8_t(lo >> 8), uint8_t(lo >> 16),
					       uint8_t(lo >> 24), uint8_t(hi),      uint8_t(hi >> 8)};
		memcpy(netdev->hw_addr, mac, ETH_ALEN);
	}
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// Sets the starting link state; later changes arrive as events in vmxnet3_poll_events.
	vmxnet3_check_link(netdev);
	return 0;

err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void vmxnet3_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	// Unregistered first, so that the stack has let go of the interface before it is released.
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id vmxnet3_nics[] = {
	{"vmxnet3", 0x15ad, 0x07b0, 0},
};

PCI_DRIVER(PCI_ORDER_VMXNET3)
vmxnet3_driver = {
	.ids = vmxnet3_nics,
	.id_count = TARN_ARRAY_SIZE(vmxnet3_nics),
	.probe = vmxnet3_probe,
	.remove = vmxnet3_remove,
};

} // namespace tarn
