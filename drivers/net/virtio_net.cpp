// virtio network driver: one receive and one transmit queue, polled by the stack.
#include "drivers/net/virtio_net.h"
#include "core/malloc.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// Drives virtio PCI network devices through the legacy or the modern register interface, chosen at
// probe. Open accepts features, allocates the two virtqueues and posts receive buffers; from then
// on poll completes finished transmits, passes received frames up and refills, while transmit
// queues one frame at a time. Every chain has two parts, a shared zero header and the frame data,
// and the io_buffer itself is the token the ring gives back. The virtqueue pointer is null while
// the device is closed, which poll, irq and close test. Posted receive buffers stay on rx_iobufs,
// so close can free those the device never returned.
constexpr unsigned VIRTNET_OBJECT = error_object(driver_object::virtio_net);
constexpr int VIRTNET_ENODEV = make_error(ENODEV, VIRTNET_OBJECT);
// The last argument tells apart failures that share EINVAL: missing capabilities, no MAC feature,
// a feature set the device refused, and a received length shorter than the header.
constexpr int VIRTNET_EINVAL_CAPS = make_error(EINVAL, VIRTNET_OBJECT, 1);
constexpr int VIRTNET_EINVAL_MAC = make_error(EINVAL, VIRTNET_OBJECT, 2);
constexpr int VIRTNET_EINVAL_FEATURES = make_error(EINVAL, VIRTNET_OBJECT, 3);
constexpr int VIRTNET_EINVAL_LENGTH = make_error(EINVAL, VIRTNET_OBJECT, 4);
constexpr int VIRTNET_ENOMEM = make_error(ENOMEM, VIRTNET_OBJECT);
constexpr int VIRTNET_ENOENT = make_error(ENOENT, VIRTNET_OBJECT);
constexpr int VIRTNET_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, VIRTNET_OBJECT);

// The last device id of the transitional (legacy-capable) range.
constexpr uint16_t VIRTIO_PCI_LEGACY_DEVICE_MAX = 0x103f;

static bool virtnet_modern(virtnet_nic* nic) { return nic->virtio_version != 0; }

// The same value sizes the header part of each chain and is subtracted from received lengths, so
// the two must agree. empty_header has room for the larger form and serves both.
static unsigned virtnet_hdr_len(virtnet_nic* nic) {
	return virtnet_modern(nic) ? VIRTIO_NET_HDR_LEN_MODERN : VIRTIO_NET_HDR_LEN_LEGACY;
}

// The count is that of chains added since the last kick. A legacy device has no vdev to offer, so
// null goes in its place and the regs window is what remains.
static void virtnet_kick(virtnet_nic* nic, vring_virtqueue* vq, unsigned added) {
	vring_kick(nic->regs, virtnet_modern(nic) ? &nic->vdev : nullptr, vq, added);
}

// ---- queues ----------------------------------------------------------------------------------

static void virtnet_free_virtqueues(virtnet_nic* nic) {
	// Both entries are released even when a legacy open failed after the first: the array came
	// from zalloc, so an entry that was not set up is still all zero.
	for (unsigned i = 0; i < VIRTNET_QUEUE_COUNT; i++)
		virtio_free_queue(&nic->virtqueue[i]);
	free(nic->virtqueue);
	// Null marks the device as closed for poll, irq and close.
	nic->virtqueue = nullptr;
}

// Keeps VIRTNET_NUM_RX_BUFS buffers posted; running out of memory is quiet, the next
// poll tries again. The device hears once of all the buffers one pass posts: each
// notification is a trap into the host, which then fills every posted buffer it has
// frames for, so one per buffer costs a trap per frame received.
static void virtnet_refill_rx_virtqueue(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	vring_virtqueue* vq = &nic->virtqueue[VIRTNET_RX_QUEUE];
	// With an MTU of 1500, max_pkt_len is 1514 and each buffer gets 1518 bytes.
	size_t len = netdev->max_pkt_len + 4;
	unsigned added = 0;
	while (nic->rx_num_iobufs < VIRTNET_NUM_RX_BUFS) {
		io_buffer* iobuf = alloc_iob(len);
		if (!iobuf)
			break;
		// Claims the full length now; the receive path later trims the buffer to what the device
		// reports.
		iob_put(iobuf, len);
		vring_list list[] = {
			{virt_to_bus(nic->empty_header[VIRTNET_RX_QUEUE]), virtnet_hdr_len(nic)},
			{virt_to_bus(iobuf->data), static_cast<uint32_t>(len)},
		};
		// No part is for the device to read, two are for it to write. The running count goes along
		// because earlier chains of this pass have not been kicked yet. A refused buffer is not on
		// the list, so it has to be freed here.
		if (vring_add_buf(vq, list, 0, 2, iobuf, added) != 0) {
			free_iob(iobuf);
			break;
		}
		list_add(&iobuf->list, &nic->rx_iobufs);
		nic->rx_num_iobufs++;
		added++;
	}
	if (added)
		virtnet_kick(nic, vq, added);
}

// Call this once the device is reset, or it could still write into a freed buffer. The safe
// iterator is needed because each entry is freed inside the loop.
static void virtnet_free_rx_iobufs(virtnet_nic* nic) {
	list_for_each_entry_safe(iobuf, &nic->rx_iobufs, io_buffer, list) {
		list_del(&iobuf->list);
		free_iob(iobuf);
	}
	nic->rx_num_iobufs = 0;
}

// ---- open and close --------------------------------------------------------------------------

static int virtnet_open_modern(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	virtio_pci_modern_device* vdev = &nic->vdev;

	// Each failure in this method sets FAILED in the device status, which tells the device that
	// the driver has given up on it.
	uint64_t features = virtio_modern_get_features(vdev);
	if (!(features & (1ull << VIRTIO_NET_F_MAC))) {
		virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
		return VIRTNET_EINVAL_MAC;
	}
	// Masking the offer with this set means a bit the device did not offer is not requested. The
	// constants are 64 bits wide because VIRTIO_F_VERSION_1 is bit 32.
	constexpr uint64_t wanted = (1ull << VIRTIO_NET_F_MTU) | (1ull << VIRTIO_NET_F_MAC) |
				    (1ull << VIRTIO_F_ANY_LAYOUT) | (1ull << VIRTIO_F_VERSION_1) |
				    (1ull << VIRTIO_F_IOMMU_PLATFORM);
	virtio_modern_set_features(vdev, features & wanted);
	// The device refuses the chosen set by leaving FEATURES_OK clear, so the status is read back
	// before any queue is set up.
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FEATURES_OK);
	if (!(virtio_modern_get_status(vdev) & VIRTIO_CONFIG_S_FEATURES_OK)) {
		virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
		return VIRTNET_EINVAL_FEATURES;
	}

	nic->virtqueue = static_cast<vring_virtqueue*>(zalloc(VIRTNET_QUEUE_COUNT * sizeof(vring_virtqueue)));
	if (!nic->virtqueue) {
		virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
		return VIRTNET_ENOMEM;
	}
	if (virtio_modern_find_queues(vdev, VIRTNET_QUEUE_COUNT, nic->virtqueue) != 0) {
		virtnet_free_virtqueues(nic);
		virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FAILED);
		return VIRTNET_ENOENT;
	}

	// Must come after the queues exist, as virtnet_irq returns early without them and the rings
	// would stay unmasked.
	netdev_irq(netdev, 0);
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER_OK);
	// The refill adds to this list and count, so both start fresh; it also ends in a kick, which
	// is why it follows DRIVER_OK.
	INIT_LIST_HEAD(&nic->rx_iobufs);
	nic->rx_num_iobufs = 0;
	virtnet_refill_rx_virtqueue(netdev);
	return 0;
}

static int virtnet_open_legacy(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	const io_window& regs = nic->regs;

	// The reset makes the device forget rings from an earlier open, whose memory has since been
	// freed.
	virtio_legacy_reset(regs);
	nic->virtqueue = static_cast<vring_virtqueue*>(zalloc(VIRTNET_QUEUE_COUNT * sizeof(vring_virtqueue)));
	if (!nic->virtqueue)
		return VIRTNET_ENOMEM;
	for (unsigned i = 0; i < VIRTNET_QUEUE_COUNT; i++) {
		if (virtio_legacy_find_queue(regs, i, &nic->virtqueue[i]) < 0) {
			virtnet_free_virtqueues(nic);
			return VIRTNET_ENOENT;
		}
	}

	INIT_LIST_HEAD(&nic->rx_iobufs);
	nic->rx_num_iobufs = 0;
	virtnet_refill_rx_virtqueue(netdev);
	netdev_irq(netdev, 0);

	// The legacy feature registers hold 32 bits, so 32-bit masks are enough. MAC and MTU are
	// accepted when offered, and no other bit.
	uint32_t features = regs.read32(VIRTIO_PCI_HOST_FEATURES);
	regs.write32(VIRTIO_PCI_GUEST_FEATURES, features & ((1u << VIRTIO_NET_F_MTU) | (1u << VIRTIO_NET_F_MAC)));
	regs.write8(VIRTIO_PCI_STATUS, VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK);
	return 0;
}

static int virtnet_open(net_device* netdev) {
	return virtnet_modern(netdev_priv<virtnet_nic>(netdev)) ? virtnet_open_modern(netdev)
								: virtnet_open_legacy(netdev);
}

// The reset comes first: the device has to let go of the rings and receive buffers before their
// memory is freed.
static void virtnet_close(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	if (virtnet_modern(nic))
		virtio_modern_reset(&nic->vdev);
	else
		virtio_legacy_reset(nic->regs);
	if (nic->virtqueue)
		virtnet_free_virtqueues(nic);
	virtnet_free_rx_iobufs(nic);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int virtnet_transmit(net_device* netdev, io_buffer* iobuf) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	vring_virtqueue* vq = &nic->virtqueue[VIRTNET_TX_QUEUE];
	// The device only reads this header, so all frames in flight can share it. The iobuf goes in
	// as the token and has to stay alive until virtnet_process_tx_packets gets it back.
	vring_list list[] = {
		{virt_to_bus(nic->empty_header[VIRTNET_TX_QUEUE]), virtnet_hdr_len(nic)},
		{virt_to_bus(iobuf->data), static_cast<uint32_t>(iob_len(iobuf))},
	};
	// A full ring fails the frame with ENOBUFS; the stack completes it.
	int rc = vring_add_buf(vq, list, 2, 0, iobuf, 0);
	if (rc != 0)
		return rc;
	virtnet_kick(nic, vq, 1);
	return 0;
}

static void virtnet_process_tx_packets(net_device* netdev) {
	vring_virtqueue* vq = &netdev_priv<virtnet_nic>(netdev)->virtqueue[VIRTNET_TX_QUEUE];
	// At most a ring's worth per poll, whatever the device claims.
	for (unsigned n = 0; n < vq->vring.num && vring_more_used(vq); n++) {
		void* token;
		uint32_t len;
		vring_get_buf(vq, &token, &len);
		// The frame has left whatever length the device reports for it.
		if (token)
			netdev_tx_complete_err(netdev, static_cast<io_buffer*>(token), 0);
	}
}

static void virtnet_process_rx_packets(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	vring_virtqueue* vq = &nic->virtqueue[VIRTNET_RX_QUEUE];
	unsigned hdr_len = virtnet_hdr_len(nic);
	for (unsigned n = 0; n < vq->vring.num && vring_more_used(vq); n++) {
		void* token;
		uint32_t len;
		// An entry can come back without a buffer, which is skipped, or with a buffer and an
		// error, in which case the buffer still has to reach the stack.
		int rc = vring_get_buf(vq, &token, &len);
		if (!token)
			continue;
		auto* iobuf = static_cast<io_buffer*>(token);
		// Off the list before the stack takes it, or close would free it a second time. The lower
		// count makes the next refill post a replacement.
		list_del(&iobuf->list);
		nic->rx_num_iobufs--;
		// Without this test the subtraction below would wrap for a length smaller than the header.
		if (rc == 0 && len < hdr_len)
			rc = VIRTNET_EINVAL_LENGTH;
		if (rc != 0) {
			netdev_rx_err(netdev, iobuf, rc);
			continue;
		}
		// The chain check bounds len by header plus buffer.
		iob_unput(iobuf, iob_len(iobuf) - (len - hdr_len));
		// With a 1518-byte buffer, a 12-byte header and a len of 72, the trim cuts 1458 bytes and
		// a 60-byte frame goes up.
		netdev_rx(netdev, iobuf);
	}
}

static void virtnet_poll(net_device* netdev) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	if (!nic->virtqueue)
		return;
	// Reading the ISR acknowledges it.
	if (virtnet_modern(nic))
		virtio_pci_read8(&nic->vdev, &nic->vdev.isr, 0);
	else
		nic->regs.read8(VIRTIO_PCI_ISR);
	virtnet_process_tx_packets(netdev);
	virtnet_process_rx_packets(netdev);
	// Last, because the receive pass is what lowers rx_num_iobufs and makes room in the ring.
	virtnet_refill_rx_virtqueue(netdev);
}

// Sets or clears a flag in each available ring, in memory the device reads. The flag is only a
// hint in virtio, so an interrupt may still arrive after it is set.
static void virtnet_irq(net_device* netdev, int enable) {
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	if (!nic->virtqueue)
		return;
	for (unsigned i = 0; i < VIRTNET_QUEUE_COUNT; i++) {
		vring_avail* avail = nic->virtqueue[i].vring.avail;
		if (enable)
			avail->flags &= static_cast<uint16_t>(~VRING_AVAIL_F_NO_INTERRUPT);
		else
			avail->flags |= VRING_AVAIL_F_NO_INTERRUPT;
	}
}

static const net_device_operations virtnet_operations = {
	.open = virtnet_open,
	.close = virtnet_close,
	.transmit = virtnet_transmit,
	.poll = virtnet_poll,
	.irq = virtnet_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static net_device* virtnet_alloc(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(virtnet_nic));
	if (!netdev)
		return nullptr;
	netdev->op = &virtnet_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	return netdev;
}

// The MTU leaves out the Ethernet header while max_pkt_len includes it: 1500 becomes 1514. The
// receive buffers are sized from this too.
static void virtnet_set_mtu(net_device* netdev, uint16_t mtu) { netdev->max_pkt_len = size_t(mtu) + ETH_HLEN; }

static void virtnet_unmap_regions(virtnet_nic* nic) {
	virtio_pci_unmap_capability(&nic->vdev.device);
	virtio_pci_unmap_capability(&nic->vdev.isr);
	virtio_pci_unmap_capability(&nic->vdev.common);
}

static int virtnet_probe_modern(pci_device* pci, int common_cap) {
	int isr_cap = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_ISR_CFG);
	int notify_cap = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_NOTIFY_CFG);
	int cfg_cap = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_PCI_CFG);
	// Position 0 means the capability is absent. The device configuration looked up next is
	// optional, so it is not part of this test.
	if (!isr_cap || !notify_cap || !cfg_cap)
		return VIRTNET_EINVAL_CAPS;
	int device_cap = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_DEVICE_CFG);

	net_device* netdev = virtnet_alloc(pci);
	if (!netdev)
		return VIRTNET_ENOMEM;
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	virtio_pci_modern_device* vdev = &nic->vdev;
	vdev->pci = pci;
	vdev->notify_cap_pos = static_cast<uint32_t>(notify_cap);
	vdev->cfg_cap_pos = static_cast<uint32_t>(cfg_cap);

	int rc = virtio_pci_map_capability(pci, common_cap, VIRTIO_PCI_COMMON_CFG_SIZE, 4, 0,
					   VIRTIO_PCI_COMMON_CFG_SIZE, &vdev->common);
	// Each mapping runs only if the one before succeeded, so a single test after the last covers
	// them all.
	if (rc == 0)
		rc = virtio_pci_map_capability(pci, isr_cap, 1, 1, 0, 1, &vdev->isr);
	if (rc == 0 && device_cap)
		rc = virtio_pci_map_capability(pci, device_cap, 0, 4, 0, 0x0c, &vdev->device);
	if (rc != 0)
		goto err_map;

	adjust_pci_device(pci);
	rc = virtio_modern_reset(vdev);
	if (rc != 0)
		goto err_reset;
	// ACKNOWLEDGE and then DRIVER follow the reset, the order virtio prescribes; the features are
	// looked at only afterwards.
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER);

	if (device_cap) {
		uint64_t features = virtio_modern_get_features(vdev);
		if (features & (1ull << VIRTIO_NET_F_MAC)) {
			for (unsigned i = 0; i < ETH_ALEN; i++)
				netdev->hw_addr[i] = virtio_pci_read8(vdev, &vdev->device, VIRTIO_NET_CFG_MAC + i);
		}
		if (features & (1ull << VIRTIO_NET_F_MTU)) {
			// The value is little-endian and read bytewise: 0xdc followed by 0x05 gives 0x05dc,
			// which is 1500.
			uint16_t mtu = static_cast<uint16_t>(
				virtio_pci_read8(vdev, &vdev->device, VIRTIO_NET_CFG_MTU) |
				(virtio_pci_read8(vdev, &vdev->device, VIRTIO_NET_CFG_MTU + 1) << 8));
			virtnet_set_mtu(netdev, mtu);
		}
	}
	// Without a device configuration or the MAC feature nothing above fills hw_addr, so a device
	// with no usable address is turned away here.
	if (!is_valid_ether_addr(netdev->hw_addr)) {
		rc = VIRTNET_EADDRNOTAVAIL;
		goto err_reset;
	}
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_reset;
	netdev_link_up(netdev);
	nic->virtio_version = 1;
	return 0;

err_reset:
	// The labels undo the setup in reverse and fall through. The reset works through the mapped
	// registers, so it has to precede the unmapping.
	virtio_modern_reset(vdev);
err_map:
	virtnet_unmap_regions(nic);
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static int virtnet_probe_legacy(pci_device* pci) {
	net_device* netdev = virtnet_alloc(pci);
	if (!netdev)
		return VIRTNET_ENOMEM;
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	// The window spans the legacy registers and the 12 bytes of network configuration behind them.
	nic->regs = io_window::port(static_cast<uint16_t>(pci->ioaddr), VIRTIO_PCI_CONFIG + VIRTIO_NET_CFG_LEN);
	const io_window& regs = nic->regs;
	adjust_pci_device(pci);
	virtio_legacy_reset(regs);

	uint32_t features = regs.read32(VIRTIO_PCI_HOST_FEATURES);
	if (features & (1u << VIRTIO_NET_F_MAC)) {
		for (unsigned i = 0; i < ETH_ALEN; i++)
			netdev->hw_addr[i] = regs.read8(VIRTIO_PCI_CONFIG + VIRTIO_NET_CFG_MAC + i);
	}
	if (features & (1u << VIRTIO_NET_F_MTU)) {
		uint16_t mtu = static_cast<uint16_t>(regs.read8(VIRTIO_PCI_CONFIG + VIRTIO_NET_CFG_MTU) |
						     (regs.read8(VIRTIO_PCI_CONFIG + VIRTIO_NET_CFG_MTU + 1) << 8));
		virtnet_set_mtu(netdev, mtu);
		netdev->mtu = mtu;
	}

	int rc = register_netdev(netdev);
	if (rc != 0) {
		virtio_legacy_reset(regs);
		netdev_release(netdev, pci, pci_set_drvdata);
		return rc;
	}
	netdev_link_up(netdev);
	return 0;
}

// The common configuration capability decides for the modern interface, whatever the device id.
// Device 0x1000 can therefore go either way, while 0x1041 lies above 0x103f and ends in ENODEV
// without the capability.
static int virtnet_probe(pci_device* pci) {
	int common_cap = virtio_pci_find_capability(pci, VIRTIO_PCI_CAP_COMMON_CFG);
	if (common_cap)
		return virtnet_probe_modern(pci, common_cap);
	if (pci->device <= VIRTIO_PCI_LEGACY_DEVICE_MAX)
		return virtnet_probe_legacy(pci);
	return VIRTNET_ENODEV;
}

static void virtnet_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	virtnet_nic* nic = netdev_priv<virtnet_nic>(netdev);
	if (virtnet_modern(nic))
		virtnet_unmap_regions(nic);
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id virtnet_nic_ids[] = {
	{"virtio-net", 0x1af4, 0x1000, 0},
	{"virtio-net", 0x1af4, 0x1041, 0},
};

PCI_DRIVER(PCI_ORDER_VIRTIO_NET)
virtnet_nic_driver = {
	.ids = virtnet_nic_ids,
	.id_count = TARN_ARRAY_SIZE(virtnet_nic_ids),
	.probe = virtnet_probe,
	.remove = virtnet_remove,
};

} // namespace tarn
