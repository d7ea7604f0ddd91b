// Tigon3 driver: one 512-entry ring each way plus the return ring, eight posted receive
// buffers, a status block the chip writes, polled.
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/net/tg3/tigon3.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// Moves frames between the network core and the chip through rings in host memory, without an
// interrupt handler. Probe identifies and registers the device, open allocates the rings and
// starts the chip, and close stops it before anything is freed. Transmit fills a descriptor and
// posts the producer index. Poll reads the indexes the chip writes to the status block, completes
// sent frames, hands up received ones and reposts buffers. Index and buffer state lives in
// tigon3_nic, and indexes from the chip are checked before they are used.
constexpr uint32_t TG3_TX_END = 0x0004; // last descriptor of the frame
constexpr uint32_t TG3_RX_ERRORS = 0xffff0000;
constexpr uint32_t TG3_RX_ODD_NIBBLE = 0x00100000; // flagged by the chip on good frames too
constexpr uint32_t TG3_CHIP_BUSY_MODES = 1u << 1;
constexpr size_t TG3_STD_RING_LEN = TG3_RING_SIZE * sizeof(tigon3_rx_desc);
constexpr size_t TG3_TX_RING_LEN = TG3_RING_SIZE * sizeof(tigon3_tx_desc);
// One pointer per transmit descriptor, so a ring index finds its io buffer directly.
constexpr size_t TG3_TX_IOBUF_LEN = TG3_RING_SIZE * sizeof(io_buffer*);

static unsigned tigon3_next(uint32_t i) { return (i + 1) % TG3_RING_SIZE; }
// Counts forward from one index to the other across the wrap. Unsigned subtraction works because
// the ring size divides 2^32: from 510 to 3 is 5.
static uint32_t tigon3_distance(uint32_t from, uint32_t to) { return (to - from) % TG3_RING_SIZE; }

// ---- rings -----------------------------------------------------------------------------------

static void tigon3_free_rings(tigon3_nic* tp) {
	if (tp->status_block)
		free_memblock(const_cast<uint32_t*>(tp->status_block), TG3_STATUS_LEN);
	tp->status_block = nullptr;
	tp->rx_return_prod = nullptr;
	if (tp->std_ring)
		free_memblock(tp->std_ring, TG3_STD_RING_LEN);
	tp->std_ring = nullptr;
	free(tp->tx_iobuf);
	tp->tx_iobuf = nullptr;
	if (tp->tx_ring)
		free_memblock(tp->tx_ring, TG3_TX_RING_LEN);
	tp->tx_ring = nullptr;
	if (tp->rx_return)
		free_memblock(tp->rx_return, TG3_STD_RING_LEN);
	tp->rx_return = nullptr;
}

// Aligned to 16 bytes. Zeroing matters for the status block, whose indexes and flags are read
// before the chip has to have written any.
static void* tigon3_alloc_zeroed(size_t len) {
	void* p = alloc_memblock(len, 16, 0);
	if (p)
		memset(p, 0, len);
	return p;
}

// All or nothing: on a failure whatever was already allocated is released and TG3_ENOMEM is
// returned. The bus addresses are filled in only once all the allocations have succeeded.
static int tigon3_alloc_rings(tigon3_nic* tp) {
	tp->status_block = static_cast<uint32_t*>(tigon3_alloc_zeroed(TG3_STATUS_LEN));
	if (!tp->status_block)
		goto err;
	tp->std_ring = static_cast<tigon3_rx_desc*>(tigon3_alloc_zeroed(TG3_STD_RING_LEN));
	if (!tp->std_ring)
		goto err;
	tp->tx_iobuf = static_cast<io_buffer**>(zalloc(TG3_TX_IOBUF_LEN));
	if (!tp->tx_iobuf)
		goto err;
	// Not zeroed: transmit writes the address, length and VLAN fields of a descriptor before it
	// posts that descriptor.
	tp->tx_ring = static_cast<tigon3_tx_desc*>(alloc_memblock(TG3_TX_RING_LEN, 16, 0));
	if (!tp->tx_ring)
		goto err;
	tp->rx_return = static_cast<tigon3_rx_desc*>(tigon3_alloc_zeroed(TG3_STD_RING_LEN));
	if (!tp->rx_return)
		goto err;
	// The chip's return-ring producer is the 16-bit value at byte 0x10, the start of status word
	// 4. The upper half of the same word is the transmit consumer that tigon3_poll_tx reads.
	tp->rx_return_prod =
		reinterpret_cast<volatile uint16_t*>(reinterpret_cast<volatile uint8_t*>(tp->status_block) + 0x10);
	// The chip is given bus addresses, while the driver keeps using the pointers.
	tp->status_bus = virt_to_bus(tp->status_block);
	tp->std_ring_bus = virt_to_bus(tp->std_ring);
	tp->tx_ring_bus = virt_to_bus(tp->tx_ring);
	tp->rx_return_bus = virt_to_bus(tp->rx_return);
	return 0;
err:
	tigon3_free_rings(tp);
	return TG3_ENOMEM;
}

// Tops the ring up to TG3_RX_POSTED buffers. Only the address is written here; the length and the
// opaque slot number that tigon3_poll_rx relies on are not set in this function.
static void tigon3_refill_rx(tigon3_nic* tp) {
	uint32_t i = tp->std_prod;
	while (tp->std_posted < TG3_RX_POSTED) {
		// Eight slots serve 512 descriptors: descriptors 3, 11 and 19 all use slot 3. As 512 is a
		// multiple of 8, the sequence runs on unbroken across the ring's wrap.
		io_buffer*& slot = tp->std_buffers[i % TG3_RX_POSTED];
		if (!slot) {
			slot = alloc_iob(TG3_RX_BUF_LEN);
			// Running out of memory is not an error: the buffers prepared so far are posted, and
			// the next poll tries again.
			if (!slot)
				break;
		}
		// Every posted descriptor names the buffer of its slot, also one a bogus
		// completion left in place, so that the chip never writes to a stale address.
		uint64_t bus = virt_to_bus(slot->data);
		tigon3_rx_desc* d = &tp->std_ring[i % TG3_RING_SIZE];
		d->addr_hi = uint32_t(bus >> 32);
		d->addr_lo = uint32_t(bus);
		i = tigon3_next(i);
		tp->std_posted++;
	}
	// The mailbox is written once for the whole batch, and not at all when nothing was added.
	if (i != tp->std_prod) {
		tp->std_prod = i;
		// The descriptors have to be visible in memory before the chip learns of the new index, or
		// it could fetch a stale address.
		wmb();
		tp->write_rx_mailbox(tp, TG3_MBOX_STD_PROD, i);
	}
}

// Only for a halted chip, which could otherwise still write into the buffers being freed. Clearing
// the slots makes a later refill allocate new ones.
static void tigon3_empty_rx(tigon3_nic* tp) {
	for (auto& iobuf : tp->std_buffers) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	tp->std_posted = 0;
}

// ---- open and close --------------------------------------------------------------------------

static int tigon3_open(net_device* netdev) {
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	tigon3_power_up(tp);
	tigon3_write_mac_registers(tp, false);
	if (tigon3_alloc_rings(tp) != 0)
		return TG3_ENOMEM;
	tp->std_posted = 0;
	int rc = tigon3_bring_up(tp, true);
	if (rc != 0) {
		// A failed open is never closed: halt the chip before its rings go.
		tigon3_shutdown_chip(tp);
		// No receive buffers need freeing here, as the refill below runs only after a successful
		// bring-up.
		tigon3_free_rings(tp);
		return rc;
	}
	tigon3_refill_rx(tp);
	return 0;
}

// Stops the chip first, then frees the receive buffers, then the rings; in another order the chip
// could write to memory already given back.
static void tigon3_close(net_device* netdev) {
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	tigon3_shutdown_chip(tp);
	tigon3_empty_rx(tp);
	tigon3_free_rings(tp);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int tigon3_transmit(net_device* netdev, io_buffer* iobuf) {
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	// One descriptor is always left unused, so at most 511 frames are queued. With all 512 in use
	// the two indexes would be equal, which already means an empty ring. A refused frame is
	// neither padded nor stored.
	if (tigon3_distance(tp->tx_cons, tp->tx_prod) == TG3_RING_SIZE - 1)
		return TG3_ENOBUFS;
	// Padding comes before the address and length are taken, as both go into the descriptor.
	iob_pad(iobuf, ETH_ZLEN);
	tp->tx_iobuf[tp->tx_prod] = iobuf;
	tigon3_tx_desc* d = &tp->tx_ring[tp->tx_prod];
	uint64_t bus = virt_to_bus(iobuf->data);
	d->addr_hi = uint32_t(bus >> 32);
	d->addr_lo = uint32_t(bus);
	// Length in the upper half, flags in the lower: a 60-byte frame gives 0x003c0004.
	d->len_flags = uint32_t(iob_len(iobuf)) << 16 | TG3_TX_END;
	d->vlan = 0;
	// Orders the descriptor before the index: once the mailbox is written the chip may fetch the
	// descriptor at any time.
	wmb();
	tp->tx_prod = tigon3_next(tp->tx_prod);
	tp->write_tx_mailbox(tp, tp->tx_mailbox, tp->tx_prod);
	mb();
	return 0;
}

// The chip's consumer index is believed only as far as frames were queued.
static void tigon3_poll_tx(tigon3_nic* tp) {
	// The upper half of status word 4 holds the index of the next descriptor the chip has yet to
	// finish.
	uint32_t hw = tp->status_block[4] >> 16 & 0xffff;
	uint32_t done = tigon3_distance(tp->tx_cons, hw % TG3_RING_SIZE);
	uint32_t queued = tigon3_distance(tp->tx_cons, tp->tx_prod);
	// With cons 510 and prod 2, four frames are queued. An index of 1 completes three of them:
	// 510, 511 and 0. An index of 5 would mean seven, so it is cut to the four queued, and an
	// index outside the ring likewise completes all that are queued.
	if (hw >= TG3_RING_SIZE || done > queued)
		done = queued;
	for (; done; done--) {
		io_buffer*& slot = tp->tx_iobuf[tp->tx_cons];
		netdev_tx_complete_err(tp->netdev, slot, 0);
		// Cleared so that the slot no longer points to a buffer handed back to the core.
		slot = nullptr;
		tp->tx_cons = tigon3_next(tp->tx_cons);
	}
}

// Walks the return ring from the driver's consumer index to the chip's producer index. Each entry
// names a buffer slot, and the buffer in it goes to the core either as a frame or as an error.
static void tigon3_poll_rx(tigon3_nic* tp) {
	uint32_t hw = *tp->rx_return_prod;
	if (hw >= TG3_RING_SIZE)
		return; // no index the ring has
	// The index is read before the descriptors it covers; without the barrier, an entry could be
	// read from before the chip filled it.
	rmb();
	uint32_t cons = tp->rx_return_cons;
	// Only as many completions as buffers were posted: a chip that runs ahead would
	// otherwise complete slots it never had.
	for (uint32_t n = tigon3_distance(cons, hw); n && tp->std_posted; n--) {
		tigon3_rx_desc* d = &tp->rx_return[cons];
		// The modulo keeps whatever value the chip returns inside the buffer array.
		unsigned slot = d->opaque % TG3_RX_POSTED;
		io_buffer* iobuf = tp->std_buffers[slot];
		uint32_t len = d->len & 0xffff;
		uint32_t err = d->err_vlan;
		// Advanced before the checks, so an entry that is rejected is still consumed and not met
		// again on the next poll.
		cons = tigon3_next(cons);
		// An empty slot means the completion repeats one already taken. It is counted as an error,
		// but std_posted stays as it is because no buffer left the driver.
		if (!iobuf) {
			netdev_rx_err(tp->netdev, nullptr, TG3_EINVAL_SLOT);
			continue;
		}
		// From here the buffer belongs to the core on each of the three paths below, and the
		// emptied slot is filled again by tigon3_refill_rx.
		tp->std_buffers[slot] = nullptr;
		tp->std_posted--;
		// The length counts the CRC, which may be cut; the frame is bounded by the length
		// the descriptor gave the chip, not the larger buffer behind it.
		if ((err & TG3_RX_ERRORS) && err != TG3_RX_ODD_NIBBLE) {
			netdev_rx_err(tp->netdev, iobuf, TG3_EINVAL_RX);
		} else if (len < TG3_CRC_LEN || len - TG3_CRC_LEN > TG3_RX_POSTED_LEN) {
			netdev_rx_err(tp->netdev, iobuf, TG3_EINVAL_LEN);
		} else {
			iob_put(iobuf, len - TG3_CRC_LEN);
			netdev_rx(tp->netdev, iobuf);
		}
	}
	// Tells the chip how far the return ring has been read, once per poll and only if something
	// was consumed.
	if (cons != tp->rx_return_cons) {
		tp->rx_return_cons = cons;
		tp->write_rx_mailbox(tp, tp->rx_return_mailbox, cons);
	}
}

// Used only while the device is open, since it reads the status block without a null check.
static void tigon3_poll(net_device* netdev) {
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	// The updated flag is cleared before the indexes are read. A status update that arrives during
	// the work then sets it again and is not lost; clearing it afterwards could wipe out news of
	// frames not yet seen.
	tp->status_block[0] = tp->status_block[0] & ~1u;
	mb();
	tigon3_link_event(tp);
	tigon3_poll_tx(tp);
	tigon3_poll_rx(tp);
	// Last, so that the slots emptied just above are posted again in the same poll.
	tigon3_refill_rx(tp);
}

static void tigon3_irq(net_device* netdev, int enable) {
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	if (enable)
		tigon3_irq_unmask(tp);
	else
		tigon3_irq_mask(tp);
}

// The core's only way into the open, close, transmit, poll and interrupt code, set on the device
// before it is registered.
static const net_device_operations tigon3_operations = {
	.open = tigon3_open,
	.close = tigon3_close,
	.transmit = tigon3_transmit,
	.poll = tigon3_poll,
	.irq = tigon3_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int tigon3_probe(pci_device* pci) {
	adjust_pci_device(pci);
	net_device* netdev = alloc_ethernet_netdev(sizeof(tigon3_nic));
	if (!netdev)
		return TG3_ENOMEM;
	netdev->op = &tigon3_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	tigon3_nic* tp = netdev_priv<tigon3_nic>(netdev);
	tp->netdev = netdev;
	tp->pci = pci;
	// Set before anything can stop the chip: stopping masks interrupts by the mailbox.
	tp->irq_mailbox = TG3_MBOX_IRQ;
	// Holds until the first unmask, which replaces it with a value derived from coalesce_base.
	tp->coalesce_kick = 8;
	tp->rx_return_mailbox = TG3_MBOX_RET_CONS;
	tp->tx_mailbox = TG3_MBOX_TX_PROD;
	// Tells the error path whether the device has to be unregistered as well; of the steps that
	// can fail, only the link setup comes after registration.
	bool registered = false;
	int rc;

	// Host control: byte-swapped non-frame data, indirect access on, interrupts masked.
	tp->rx_mode_word = tp->tx_mode_word = 0;
	pci_read_config_word(pci, TG3_CFG_SUBSYS_VENDOR, &tp->subsys_vendor);
	pci_read_config_word(pci, TG3_CFG_SUBSYS_DEVICE, &tp->subsys_device);
	// Set before identification, which merges the chip id into it and writes it to the chip to
	// open the register window.
	tp->host_ctrl = 0x0000009a;
	tp->mode_word = 0x00000034;

	// BAR 0 must be memory: an I/O BAR would make its port number an address.
	rc = TG3_ENOENT;
	if (!pci_bar_start(pci, PCI_BASE_ADDRESS_0) || (pci_bar(pci, PCI_BASE_ADDRESS_0) & PCI_BASE_ADDRESS_SPACE_IO))
		goto err;
	// Has to precede identification, which may write registers through this mapping.
	tp->regs = io_window::mmio(pci_bar_start(pci, PCI_BASE_ADDRESS_0), pci_bar_size(pci, PCI_BASE_ADDRESS_0));

	// Identify, choose buffer-manager values, find the address.
	rc = tigon3_identify_chip(tp);
	if (rc != 0)
		goto err;
	// Needs the level that identification stored.
	tigon3_choose_bufmgr_values(tp);
	rc = tigon3_find_mac_address(tp);
	if (rc != 0)
		goto err;

	// A chip the boot firmware left running is halted first.
	if ((tigon3_read_reg(tp, TG3_HOSTCC_MODE) & TG3_CHIP_BUSY_MODES) ||
	    (tigon3_read_reg(tp, TG3_WDMAC_MODE) & TG3_CHIP_BUSY_MODES)) {
		// The memory arbiter is switched on before the shutdown, with the same bit identification
		// uses. The shutdown also needs the mailbox methods, which exist only after
		// identification.
		tigon3_write_reg(tp, TG3_MEMARB_MODE, 2);
		tigon3_shutdown_chip(tp);
	}

	// Done before registration, because from then on the core may open the device.
	rc = tigon3_configure_dma(tp);
	if (rc != 0)
		goto err;

	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	registered = true;
	rc = tigon3_link_setup(tp, false);
	if (rc != 0)
		goto err;
	return 0;

err:
	tp->regs = io_window();
	if (registered)
		unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

// Unregisters before releasing, so the core has let go of the device by the time its memory goes.
static void tigon3_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Lists the vendor and device pairs the driver is offered. An entry says nothing about the
// generation: driver_data is zero throughout, and identification reads the chip itself. A new
// device may also need adding to the device lists in identification, which select where its chip
// id is found.
static const pci_device_id tigon3_nics[] = {
	{.name = "14e4-1644", .vendor = 0x14e4, .device = 0x1644, .driver_data = 0},
	{.name = "14e4-1645", .vendor = 0x14e4, .device = 0x1645, .driver_data = 0},
	{.name = "14e4-1646", .vendor = 0x14e4, .device = 0x1646, .driver_data = 0},
	{.name = "14e4-1647", .vendor = 0x14e4, .device = 0x1647, .driver_data = 0},
	{.name = "14e4-1648", .vendor = 0x14e4, .device = 0x1648, .driver_data = 0},
	{.name = "14e4-164d", .vendor = 0x14e4, .device = 0x164d, .driver_data = 0},
	{.name = "14e4-1653", .vendor = 0x14e4, .device = 0x1653, .driver_data = 0},
	{.name = "14e4-1654", .vendor = 0x14e4, .device = 0x1654, .driver_data = 0},
	{.name = "14e4-165d", .vendor = 0x14e4, .device = 0x165d, .driver_data = 0},
	{.name = "14e4-165e", .vendor = 0x14e4, .device = 0x165e, .driver_data = 0},
	{.name = "14e4-16a6", .vendor = 0x14e4, .device = 0x16a6, .driver_data = 0},
	{.name = "14e4-16a7", .vendor = 0x14e4, .device = 0x16a7, .driver_data = 0},
	{.name = "14e4-16a8", .vendor = 0x14e4, .device = 0x16a8, .driver_data = 0},
	{.name = "14e4-16c6", .vendor = 0x14e4, .device = 0x16c6, .driver_data = 0},
	{.name = "14e4-16c7", .vendor = 0x14e4, .device = 0x16c7, .driver_data = 0},
	{.name = "14e4-1696", .vendor = 0x14e4, .device = 0x1696, .driver_data = 0},
	{.name = "14e4-169c", .vendor = 0x14e4, .device = 0x169c, .driver_data = 0},
	{.name = "14e4-169d", .vendor = 0x14e4, .device = 0x169d, .driver_data = 0},
	{.name = "14e4-170d", .vendor = 0x14e4, .device = 0x170d, .driver_data = 0},
	{.name = "14e4-170e", .vendor = 0x14e4, .device = 0x170e, .driver_data = 0},
	{.name = "14e4-1649", .vendor = 0x14e4, .device = 0x1649, .driver_data = 0},
	{.name = "14e4-166e", .vendor = 0x14e4, .device = 0x166e, .driver_data = 0},
	{.name = "14e4-1659", .vendor = 0x14e4, .device = 0x1659, .driver_data = 0},
	{.name = "14e4-165a", .vendor = 0x14e4, .device = 0x165a, .driver_data = 0},
	{.name = "14e4-1677", .vendor = 0x14e4, .device = 0x1677, .driver_data = 0},
	{.name = "14e4-167d", .vendor = 0x14e4, .device = 0x167d, .driver_data = 0},
	{.name = "14e4-167e", .vendor = 0x14e4, .device = 0x167e, .driver_data = 0},
	{.name = "14e4-1600", .vendor = 0x14e4, .device = 0x1600, .driver_data = 0},
	{.name = "14e4-1601", .vendor = 0x14e4, .device = 0x1601, .driver_data = 0},
	{.name = "14e4-16f7", .vendor = 0x14e4, .device = 0x16f7, .driver_data = 0},
	{.name = "14e4-16fd", .vendor = 0x14e4, .device = 0x16fd, .driver_data = 0},
	{.name = "14e4-16fe", .vendor = 0x14e4, .device = 0x16fe, .driver_data = 0},
	{.name = "14e4-167a", .vendor = 0x14e4, .device = 0x167a, .driver_data = 0},
	{.name = "14e4-1672", .vendor = 0x14e4, .device = 0x1672, .driver_data = 0},
	{.name = "14e4-167b", .vendor = 0x14e4, .device = 0x167b, .driver_data = 0},
	{.name = "14e4-1673", .vendor = 0x14e4, .device = 0x1673, .driver_data = 0},
	{.name = "14e4-1674", .vendor = 0x14e4, .device = 0x1674, .driver_data = 0},
	{.name = "14e4-169a", .vendor = 0x14e4, .device = 0x169a, .driver_data = 0},
	{.name = "14e4-169b", .vendor = 0x14e4, .device = 0x169b, .driver_data = 0},
	{.name = "14e4-1693", .vendor = 0x14e4, .device = 0x1693, .driver_data = 0},
	{.name = "14e4-167f", .vendor = 0x14e4, .device = 0x167f, .driver_data = 0},
	{.name = "14e4-1668", .vendor = 0x14e4, .device = 0x1668, .driver_data = 0},
	{.name = "14e4-1669", .vendor = 0x14e4, .device = 0x1669, .driver_data = 0},
	{.name = "14e4-1678", .vendor = 0x14e4, .device = 0x1678, .driver_data = 0},
	{.name = "14e4-1679", .vendor = 0x14e4, .device = 0x1679, .driver_data = 0},
	{.name = "14e4-166a", .vendor = 0x14e4, .device = 0x166a, .driver_data = 0},
	{.name = "14e4-166b", .vendor = 0x14e4, .device = 0x166b, .driver_data = 0},
	{.name = "14e4-16dd", .vendor = 0x14e4, .device = 0x16dd, .driver_data = 0},
	{.name = "14e4-1712", .vendor = 0x14e4, .device = 0x1712, .driver_data = 0},
	{.name = "14e4-1713", .vendor = 0x14e4, .device = 0x1713, .driver_data = 0},
	{.name = "14e4-1698", .vendor = 0x14e4, .device = 0x1698, .driver_data = 0},
	{.name = "14e4-1684", .vendor = 0x14e4, .device = 0x1684, .driver_data = 0},
	{.name = "14e4-165b", .vendor = 0x14e4, .device = 0x165b, .driver_data = 0},
	{.name = "14e4-1681", .vendor = 0x14e4, .device = 0x1681, .driver_data = 0},
	{.name = "14e4-1682", .vendor = 0x14e4, .device = 0x1682, .driver_data = 0},
	{.name = "14e4-1680", .vendor = 0x14e4, .device = 0x1680, .driver_data = 0},
	{.name = "14e4-1688", .vendor = 0x14e4, .device = 0x1688, .driver_data = 0},
	{.name = "14e4-1689", .vendor = 0x14e4, .device = 0x1689, .driver_data = 0},
	{.name = "14e4-1699", .vendor = 0x14e4, .device = 0x1699, .driver_data = 0},
	{.name = "14e4-16a0", .vendor = 0x14e4, .device = 0x16a0, .driver_data = 0},
	{.name = "14e4-1692", .vendor = 0x14e4, .device = 0x1692, .driver_data = 0},
	{.name = "14e4-1690", .vendor = 0x14e4, .device = 0x1690, .driver_data = 0},
	{.name = "14e4-1694", .vendor = 0x14e4, .device = 0x1694, .driver_data = 0},
	{.name = "14e4-1691", .vendor = 0x14e4, .device = 0x1691, .driver_data = 0},
	{.name = "14e4-1655", .vendor = 0x14e4, .device = 0x1655, .driver_data = 0},
	{.name = "14e4-1656", .vendor = 0x14e4, .device = 0x1656, .driver_data = 0},
	{.name = "14e4-16b1", .vendor = 0x14e4, .device = 0x16b1, .driver_data = 0},
	{.name = "14e4-16b5", .vendor = 0x14e4, .device = 0x16b5, .driver_data = 0},
	{.name = "14e4-16b0", .vendor = 0x14e4, .device = 0x16b0, .driver_data = 0},
	{.name = "14e4-16b4", .vendor = 0x14e4, .device = 0x16b4, .driver_data = 0},
	{.name = "14e4-16b2", .vendor = 0x14e4, .device = 0x16b2, .driver_data = 0},
	{.name = "14e4-16b6", .vendor = 0x14e4, .device = 0x16b6, .driver_data = 0},
	{.name = "14e4-1657", .vendor = 0x14e4, .device = 0x1657, .driver_data = 0},
	{.name = "14e4-165f", .vendor = 0x14e4, .device = 0x165f, .driver_data = 0},
	{.name = "14e4-1686", .vendor = 0x14e4, .device = 0x1686, .driver_data = 0},
	{.name = "1148-4400", .vendor = 0x1148, .device = 0x4400, .driver_data = 0},
	{.name = "1148-4500", .vendor = 0x1148, .device = 0x4500, .driver_data = 0},
	{.name = "173b-03e8", .vendor = 0x173b, .device = 0x03e8, .driver_data = 0},
	{.name = "173b-03e9", .vendor = 0x173b, .device = 0x03e9, .driver_data = 0},
	{.name = "173b-03eb", .vendor = 0x173b, .device = 0x03eb, .driver_data = 0},
	{.name = "173b-03ea", .vendor = 0x173b, .device = 0x03ea, .driver_data = 0},
	{.name = "106b-1645", .vendor = 0x106b, .device = 0x1645, .driver_data = 0},
};
// Adding or removing an entry means changing this count too, which catches a row lost by accident
// at build time.
static_assert(TARN_ARRAY_SIZE(tigon3_nics) == 82);

// The macro's argument gives the driver its place in the PCI driver order; the entry ties the id
// table to probe and remove.
PCI_DRIVER(PCI_ORDER_TIGON3)
tigon3_driver = {
	.ids = tigon3_nics,
	.id_count = TARN_ARRAY_SIZE(tigon3_nics),
	.probe = tigon3_probe,
	.remove = tigon3_remove,
};

} // namespace tarn
