// Neterion X3100 10 GbE: the first virtual path of the function as one net device.
// Transmit descriptors go out through a 128-entry FIFO, received frames are copied out
// of the ring's shared buffers, and the link is found in the alarm registers.
#include "core/console.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "drivers/net/x3100/hw.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// Binds the X3100 hardware layer to the net device interface. Probe builds the hldev and the
// netdev, which point at each other, and the callbacks reach the hardware through them. No traffic
// moves before x3100_open: transmit refuses and poll returns at once while is_open is false.
// Transmit only queues a buffer; its completion, received frames and link changes are picked up by
// x3100_poll. The two share the FIFO through sw_index for filling and hw_index for reaping, and
// close turns both off before it resets the vpath.
constexpr uint16_t X3100_DEVICE_TITAN1 = 0x5733;
constexpr uint16_t X3100_DEVICE_TITAN1A = 0x5833;
constexpr uint8_t X3100_REVISION_1 = 1;
constexpr uint32_t X3100_FW_MAJOR = 1, X3100_FW_MINOR = 6, X3100_FW_BUILD = 0;
constexpr size_t X3100_CRC_LEN = 4;

constexpr uint64_t X3100_ALARM_LINK = uint64_t(1) << 61;
// General-interrupt bits that make x3100_alarms give up. The clear bits are 60, 56, 48 and 44, so
// only those four may accompany a link alarm.
constexpr uint64_t X3100_GENERAL_INT_OTHER = 0xeefeefffffffffff;
constexpr uint64_t X3100_GENERAL_INT_ALARM = uint64_t(1) << 44;
constexpr uint64_t X3100_LINK_STATUS_ALARM = uint64_t(1) << 60;
// Each mask covers a pair of alarm bits, 60 and 56 here and 52 and 48 below. The higher bit alone
// means down, the lower alone means up, and both or neither matches no case.
constexpr uint64_t X3100_LINK_DOWN_MASK0 = 0x1100000000000000, X3100_LINK_DOWN_BITS0 = 0x1000000000000000;
constexpr uint64_t X3100_LINK_DOWN_MASK1 = 0x0011000000000000, X3100_LINK_DOWN_BITS1 = 0x0010000000000000;
constexpr uint64_t X3100_LINK_UP_BITS0 = 0x0100000000000000, X3100_LINK_UP_BITS1 = 0x0001000000000000;
constexpr uint32_t X3100_CM_CLOSE_QUIESCE = 0x0e74;

constexpr uint32_t X3100_RXD_DOORBELL_START = 16;
constexpr uint32_t X3100_RXD_DOORBELL_REV1_MASK = 0x1fff;
// Counted in 8-byte words: a 32-byte descriptor is 4 words, so the doorbell is normally rung once
// per four descriptors.
constexpr uint32_t X3100_DOORBELL_THRESHOLD = 16;

constexpr unsigned X3100_OBJECT = error_object(driver_object::x3100);
constexpr int X3100_ENODEV = make_error(ENODEV, X3100_OBJECT);
constexpr int X3100_EACCES = make_error(EACCES, X3100_OBJECT);
constexpr int X3100_EINVAL = make_error(EINVAL, X3100_OBJECT);
constexpr int X3100_EINVAL_RX = make_error(EINVAL, X3100_OBJECT, 1); // a received length no buffer holds
constexpr int X3100_EPERM = make_error(EPERM, X3100_OBJECT);
constexpr int X3100_EIO = make_error(EIO, X3100_OBJECT);
constexpr int X3100_ENETDOWN = make_error(ENETDOWN, X3100_OBJECT);
constexpr int X3100_ENOBUFS = make_error(ENOBUFS, X3100_OBJECT);
constexpr int X3100_ENOMEM = make_error(ENOMEM, X3100_OBJECT);

// Driver state kept in the netdev's private area. It borrows hldev, which probe and remove free
// separately, after the netdev is put.
struct x3100_vdev {
	net_device* netdev;
	pci_device* pci;
	x3100_hldev* hldev;
	bool revision_1;
	bool is_open;
	unsigned vpath;
	uint8_t memo_query;
	uint8_t mac[ETH_ALEN];
	uint32_t mtu;
};

// ---- transmit --------------------------------------------------------------------------------

static int x3100_transmit(net_device* netdev, io_buffer* iobuf) {
	x3100_vdev* vdev = netdev_priv<x3100_vdev>(netdev);
	if (!vdev->is_open)
		return X3100_EIO;
	if (!netdev_link_ok(netdev))
		return X3100_ENETDOWN;
	x3100_hldev* hldev = vdev->hldev;
	x3100_fifo* fifo = &hldev->fifo;
	x3100_txd* txd = &fifo->descs[fifo->sw_index];
	// A slot the adapter finished but poll has not reaped still holds its buffer.
	if ((txd->control0 & X3100_TXD_OWN) || fifo->iobufs[fifo->sw_index])
		return X3100_ENOBUFS;
	txd->control0 = iob_len(iobuf) | X3100_TXD_GATHER;
	txd->control1 = uint64_t(fifo->interrupt) << X3100_TXD_INT_SHIFT | X3100_TXD_INT_TYPE;
	txd->buffer = virt_to_bus(iobuf->data);
	txd->host_control = reinterpret_cast<uintptr_t>(iobuf);
	fifo->iobufs[fifo->sw_index] = iobuf;
	// The adapter may take the descriptor as soon as it sees OWN, so the other fields must reach
	// memory first. Setting OWN any earlier could send from a half-written descriptor.
	wmb();
	txd->control0 |= X3100_TXD_OWN;
	const io_window& bar0 = hldev->blocks.bar0;
	// The doorbell is two 64-bit writes, a zero word and then the descriptor's bus address 8 bytes
	// on. The barriers keep them in that order, and after the OWN bit.
	bar0.write64(fifo->doorbell, 0);
	wmb();
	bar0.write64(fifo->doorbell + 8, virt_to_bus(txd));
	wmb();
	fifo->sw_index = (fifo->sw_index + 1) % X3100_FIFO_COUNT;
	return 0;
}

// Completes at most one descriptor per call, the oldest one queued. A null iobuf means that the
// slot is empty, which is how an idle FIFO is told from a finished descriptor, since OWN is clear
// in both.
static void x3100_poll_tx(net_device* netdev) {
	x3100_fifo* fifo = &netdev_priv<x3100_vdev>(netdev)->hldev->fifo;
	x3100_txd* txd = &fifo->descs[fifo->hw_index];
	io_buffer* iobuf = fifo->iobufs[fifo->hw_index];
	if ((txd->control0 & X3100_TXD_OWN) || !iobuf)
		return;
	rmb();
	netdev_tx_complete_err(netdev, iobuf, (txd->control0 & X3100_TXD_T_CODE_MASK) ? X3100_EINVAL : 0);
	// Emptying the slot is what lets x3100_transmit use it again, so it comes after the completion
	// has taken the buffer and the transfer code has been read.
	fifo->iobufs[fifo->hw_index] = nullptr;
	*txd = x3100_txd{};
	fifo->hw_index = (fifo->hw_index + 1) % X3100_FIFO_COUNT;
}

// ---- receive ---------------------------------------------------------------------------------

static void x3100_rx_doorbell(x3100_vdev* vdev) {
	x3100_ring* ring = &vdev->hldev->ring;
	// The old values are kept because crossing the end of the block recomputes both counts from
	// them.
	uint32_t pending = ring->doorbell_pending, position = ring->block_position;
	ring->doorbell_pending += 4;
	ring->block_position += 4;
	// Crossing the block's end passes its link words too.
	if (ring->block_position > 507) {
		// The 127 descriptors fill words 0 to 507 of the 512 in the block. From position 504,
		// adding 4 gives 508, so the position returns to 0 and pending grows by 8: 4 for the
		// descriptor and 4 for the words after it.
		ring->doorbell_pending = pending + 8;
		ring->block_position = position - 504;
	}
	if (ring->doorbell_pending >= X3100_DOORBELL_THRESHOLD) {
		// The recycled descriptor must be visible in memory before the adapter is told about it.
		// The value written is the number of words added since the last ring, not an index, hence
		// the reset to zero.
		mb();
		vdev->hldev->vpath.regs.write64(X3100_VP_RXD_DOORBELL, ring->doorbell_pending);
		ring->doorbell_pending = 0;
	}
}

// Handles up to X3100_RX_BUDGET descriptors in ring order and stops at the first that holds no
// buffer or is still the adapter's. Bad frames are reported and recycled like good ones, so an
// error does not stall the ring.
static void x3100_rx_poll(net_device* netdev) {
	x3100_vdev* vdev = netdev_priv<x3100_vdev>(netdev);
	x3100_ring* ring = &vdev->hldev->ring;
	// With an MTU of 1500 this is 1526 bytes, the longest frame accepted below, FCS included.
	size_t room = vdev->mtu + X3100_FRAME_EXTRA;
	for (unsigned n = 0; n < X3100_RX_BUDGET; n++) {
		unsigned i = ring->index;
		int b = ring->buffer_of[i];
		if (b < 0)
			return;
		x3100_rxd* rxd = x3100_hw_rxd(ring, i);
		uint64_t control0 = rxd->control0;
		bool t_code = control0 & X3100_RXD_T_CODE_MASK;
		// A nonzero transfer code counts as finished even with OWN still set, so the descriptor is
		// taken as an error rather than waited on.
		if ((control0 & X3100_RXD_OWN) && !t_code)
			return;
		// Keeps the length and the frame data from being read before the ownership check above.
		rmb();
		size_t wire = (rxd->control1 >> X3100_RXD_SIZE_SHIFT) & X3100_RXD_SIZE_MASK;
		if (t_code) {
			netdev_rx_err(netdev, nullptr, X3100_EINVAL);
		} else if (wire < ETH_HLEN + X3100_CRC_LEN || wire > room) {
			// The length counts the FCS and came from the adapter: it must fit the buffer.
			netdev_rx_err(netdev, nullptr, X3100_EINVAL_RX);
		} else {
			// A 1518-byte wire length becomes a 1514-byte frame once the 4-byte FCS is dropped.
			// The minimum of 18 checked above keeps this subtraction from wrapping.
			size_t len = wire - X3100_CRC_LEN;
			io_buffer* iobuf = alloc_iob(len);
			// Without memory only this frame is lost; the ring's own buffer is still recycled.
			if (!iobuf) {
				netdev_rx_err(netdev, nullptr, X3100_ENOMEM);
			} else {
				memcpy(iob_put(iobuf, len), ring->iobufs[b]->data, len);
				netdev_rx(netdev, iobuf);
			}
		}
		// Must follow the copy, because recycling hands the buffer to a later descriptor where the
		// adapter can overwrite it.
		x3100_hw_ring_recycle(ring, i);
		x3100_rx_doorbell(vdev);
		ring->index = static_cast<uint16_t>((i + 1) % X3100_RING_COUNT);
	}
}

// ---- alarms ----------------------------------------------------------------------------------

static void x3100_alarms(net_device* netdev) {
	x3100_hldev* hldev = netdev_priv<x3100_vdev>(netdev)->hldev;
	const io_window& common = hldev->blocks.common;
	uint64_t status = common.read64(X3100_CM_INT_STATUS);
	if (!status)
		return;
	// Reads from a PCI device that has gone away return all ones. A second register must agree
	// before the status is dismissed.
	if (status == ~uint64_t(0) && common.read64(X3100_CM_INT_STATUS_ALT) == ~uint64_t(0))
		return; // the adapter is not answering
	// Moves the open mask from bit 63 - n to bit 60 - n, where the status word has vpath n: vpath
	// 0 tests bit 60 and vpath 16 tests bit 44.
	if (status & ((hldev->open_mask >> 47) << 44))
		x3100_hw_write_tim_masks(hldev);
	if (!(status & X3100_ALARM_LINK))
		return;
	const io_window& vp = hldev->vpath.regs;
	uint64_t general = vp.read64(X3100_VP_GENERAL_INT);
	if (general == ~uint64_t(0) || (general & X3100_GENERAL_INT_OTHER) || !(general & X3100_GENERAL_INT_ALARM))
		return;
	if (!(vp.read64(X3100_VP_LINK_STATUS) & X3100_LINK_STATUS_ALARM))
		return;
	uint64_t r = vp.read64(X3100_VP_ALARM_STATUS);
	// Either pair is enough to report a change. If one pair says down and the other up, both
	// blocks run and the link ends up.
	if ((r & X3100_LINK_DOWN_MASK0) == X3100_LINK_DOWN_BITS0 ||
	    (r & X3100_LINK_DOWN_MASK1) == X3100_LINK_DOWN_BITS1) {
		vp.write64(X3100_VP_ALARM_SET, X3100_LINK_DOWN_BITS0);
		netdev_link_down(netdev);
	}
	if ((r & X3100_LINK_DOWN_MASK0) == X3100_LINK_UP_BITS0 || (r & X3100_LINK_DOWN_MASK1) == X3100_LINK_UP_BITS1) {
		vp.write64(X3100_VP_ALARM_SET, X3100_LINK_UP_BITS0);
		netdev_link_up(netdev);
	}
	vp.write64(X3100_VP_ALARM_STATUS, ~uint64_t(0));
}

static void x3100_poll(net_device* netdev) {
	if (!netdev_priv<x3100_vdev>(netdev)->is_open)
		return;
	x3100_alarms(netdev);
	x3100_poll_tx(netdev);
	x3100_rx_poll(netdev);
}

// ---- open and close --------------------------------------------------------------------------

static int x3100_open(net_device* netdev) {
	x3100_vdev* vdev = netdev_priv<x3100_vdev>(netdev);
	x3100_hldev* hldev = vdev->hldev;
	netdev_link_down(netdev);
	if (x3100_hw_vpath_open(hldev, netdev) != X3100_OK)
		return X3100_EPERM;
	// Same layout as vpath_mask, with vpath n at bit 63 - n; x3100_alarms depends on it to
	// recognise this vpath's status bit.
	hldev->open_mask |= uint64_t(1) << (63 - vdev->vpath);
	vdev->mtu = X3100_MTU;
	// A failure here undoes the mask bit and the vpath open, leaving is_open false so that close
	// has nothing to do.
	if (x3100_hw_set_mtu(hldev, vdev->mtu) != X3100_OK) {
		hldev->open_mask &= ~(uint64_t(1) << (63 - vdev->vpath));
		x3100_hw_vpath_close(hldev);
		return X3100_EPERM;
	}
	// Set only once the vpath and frame length are ready, and before interrupts are enabled, so
	// that a poll they trigger is not turned away.
	vdev->is_open = true;
	mb();
	if (hldev->link_state == X3100_LINK_UP)
		netdev_link_up(netdev);
	x3100_hw_device_intr_enable(hldev);
	// Vpath 0 is the top bit of this 32-bit register; vpath 3 would write 0x10000000.
	hldev->blocks.common.write32(X3100_CM_VPATH_OPEN, 0x80000000u >> vdev->vpath);
	mb();
	const io_window& vp = hldev->vpath.regs;
	if (vdev->revision_1)
		vp.write64(X3100_VP_RXD_DOORBELL, vp.read64(X3100_VP_RXD_DOORBELL_REV1) & X3100_RXD_DOORBELL_REV1_MASK);
	else
		vp.write64(X3100_VP_RXD_DOORBELL, X3100_RXD_DOORBELL_START);
	return 0;
}

static void x3100_close(net_device* netdev) {
	x3100_vdev* vdev = netdev_priv<x3100_vdev>(netdev);
	x3100_hldev* hldev = vdev->hldev;
	if (!vdev->is_open)
		return;
	// Cleared first, so transmit and poll refuse work while the vpath is taken down. A second
	// close returns at the check above.
	vdev->is_open = false;
	x3100_hw_clear_mtu(hldev);
	netdev_link_down(netdev);
	x3100_hw_device_intr_disable(hldev);
	switch (vdev->memo_query) {
	case 1:
	case 5:
	case 8:
	case 9:
		hldev->blocks.common.write32(X3100_CM_CLOSE_QUIESCE, X3100_INT_MASK_NONE);
		break;
	default:
		break;
	}
	// The wait runs only if the reset was accepted. If either fails, the adapter may still be
	// using the rings, so x3100_hw_vpath_close is told not to free them.
	bool quiesced = x3100_hw_vpath_reset(hldev) == X3100_OK && x3100_hw_vpath_reset_wait(hldev) == X3100_OK;
	// Buffers still in the FIFO go back to the stack, which cancels them.
	for (auto& iobuf : hldev->fifo.iobufs)
		iobuf = nullptr;
	if (hldev->vpath.open)
		x3100_hw_vpath_close(hldev, quiesced);
}

static void x3100_irq(net_device* netdev, int enable) {
	// Writes the mask for the whole adapter, not one vpath; any nonzero enable unmasks.
	netdev_priv<x3100_vdev>(netdev)->hldev->blocks.common.write32(X3100_CM_INT_MASK, enable ? X3100_INT_MASK_NONE
												: X3100_INT_MASK_ALL);
}

static const net_device_operations x3100_operations = {
	.open = x3100_open,
	.close = x3100_close,
	.transmit = x3100_transmit,
	.poll = x3100_poll,
	.irq = x3100_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int x3100_probe(pci_device* pci) {
	uint8_t revision = 0;
	pci_read_config_byte(pci, PCI_REVISION, &revision);
	bool revision_1 = (pci->device == X3100_DEVICE_TITAN1 || pci->device == X3100_DEVICE_TITAN1A) &&
			  revision == X3100_REVISION_1;
	io_window bar0 = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	adjust_pci_device(pci);

	// Declared ahead of the first goto because C++ forbids jumping over an initialised variable
	// into its scope.
	int rc = X3100_ENODEV;
	x3100_hldev* hldev = nullptr;
	net_device* netdev = nullptr;
	x3100_device_info device_info;
	x3100_device_info* info = &device_info;
	if (!bar0.is_mmio())
		goto err_warn;
	// Returned for every failure from here on except the firmware version check, which sets its
	// own code.
	rc = X3100_EINVAL;
	if (x3100_hw_device_info(pci, bar0, info) != X3100_OK)
		goto err_warn;
	if (info->host_type != 0)
		goto err_quiet;
	if (!info->vpath_mask)
		goto err_warn;
	// The major version must match exactly and the minor is a minimum: 1.6 and 1.9 pass, 1.5 and
	// 2.0 do not. The build number is not compared.
	if (info->fw_major != X3100_FW_MAJOR || info->fw_minor < X3100_FW_MINOR) {
		printf("%s: Adapter's current firmware version: %d.%d.%d\n", "vxge", int(info->fw_major),
		       int(info->fw_minor), int(info->fw_build));
		printf("%s: Upgrade firmware to version %d.%d.%d\n", "vxge", int(X3100_FW_MAJOR), int(X3100_FW_MINOR),
		       int(X3100_FW_BUILD));
		rc = X3100_EACCES;
		goto err_warn;
	}
	if (x3100_hw_device_init(&hldev, bar0, pci, revision_1) != X3100_OK)
		goto err_warn;
	hldev->info = *info;
	hldev->first_vpath = x3100_first_vpath(info->vpath_mask);
	// One blocked vpath among those assigned rejects the device, even if it is not the first one,
	// which the driver uses.
	for (unsigned n = 0; n < X3100_MAX_VPATHS; n++) {
		if ((info->vpath_mask & (uint64_t(1) << (63 - n))) && x3100_hw_vpath_mgmt_blocked(hldev, n))
			goto err_free;
	}
	uint8_t memo;
	if (x3100_hw_memo_query(hldev, &memo) != X3100_OK)
		goto err_free;
	hldev->info.memo_query = memo;
	pci_set_drvdata(pci, hldev);

	netdev = alloc_ethernet_netdev(sizeof(x3100_vdev));
	if (!netdev)
		goto err_free;
	netdev->dev = &pci->dev;
	netdev->op = &x3100_operations;
	memcpy(netdev->hw_addr, info->mac_addrs[hldev->first_vpath], ETH_ALEN);
	{
		// The braces end vdev's scope before the error labels, so the gotos above do not jump past
		// its initialisation.
		x3100_vdev* vdev = netdev_priv<x3100_vdev>(netdev);
		*vdev = x3100_vdev{.netdev = netdev,
				   .pci = pci,
				   .hldev = hldev,
				   .revision_1 = revision_1,
				   .is_open = false,
				   .vpath = hldev->first_vpath,
				   .memo_query = memo,
				   .mac = {},
				   .mtu = X3100_MTU};
		memcpy(vdev->mac, netdev->hw_addr, ETH_ALEN);
		hldev->netdev = netdev;
		hldev->priv = vdev;
	}
	if (register_netdev(netdev) != 0) {
		// The netdev goes before hldev, since its private data points there.
		netdev_nullify(netdev);
		netdev_put(netdev);
		goto err_free;
	}
	// Ends each string within its array even if the text filled it completely.
	hldev->info.serial_number[sizeof(hldev->info.serial_number) - 1] = 0;
	hldev->info.part_number[sizeof(hldev->info.part_number) - 1] = 0;
	hldev->info.product_desc[sizeof(hldev->info.product_desc) - 1] = 0;
	return 0;

err_free:
	x3100_hw_device_free(hldev);
err_warn:
	printf("%s: WARNING!! Driver loading failed!!\n", "vxge");
err_quiet:
	pci_set_drvdata(pci, nullptr);
	return rc;
}

static void x3100_remove(pci_device* pci) {
	x3100_hldev* hldev = pci_priv<x3100_hldev>(pci);
	if (!hldev)
		return;
	net_device* netdev = hldev->netdev;
	// The netdev's callbacks reach the hardware through hldev, so it is unregistered first and
	// hldev is freed last.
	unregister_netdev(netdev);
	netdev_nullify(netdev);
	netdev_put(netdev);
	x3100_hw_device_free(hldev);
	pci_set_drvdata(pci, nullptr);
}

static const pci_device_id x3100_ids[] = {
	{.name = "vxge-x3100", .vendor = 0x17d5, .device = 0x5833, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_X3100)
x3100_driver = {
	.ids = x3100_ids,
	.id_count = TARN_ARRAY_SIZE(x3100_ids),
	.probe = x3100_probe,
	.remove = x3100_remove,
};

} // namespace tarn
