#pragma once
// virtio network devices on PCI, legacy and modern, polled, without offloads.
#include "core/list.h"
#include "drivers/bus/virtio/virtio_pci.h"
#include "drivers/bus/virtio/virtio_ring.h"

namespace tarn {

// Feature bits of the network device.
constexpr unsigned VIRTIO_NET_F_MTU = 3;
constexpr unsigned VIRTIO_NET_F_MAC = 5;

// Device configuration: MAC at 0-5, MTU at 10-11 (in the legacy layout from 0x14).
constexpr unsigned VIRTIO_NET_CFG_MAC = 0;
constexpr unsigned VIRTIO_NET_CFG_MTU = 10;
constexpr unsigned VIRTIO_NET_CFG_LEN = 12;

// The header in front of every frame: 10 bytes, 12 with the buffer count of the
// modern interface.
constexpr unsigned VIRTIO_NET_HDR_LEN_LEGACY = 10;
constexpr unsigned VIRTIO_NET_HDR_LEN_MODERN = 12;

constexpr unsigned VIRTNET_RX_QUEUE = 0;
constexpr unsigned VIRTNET_TX_QUEUE = 1;
constexpr unsigned VIRTNET_QUEUE_COUNT = 2;
constexpr unsigned VIRTNET_NUM_RX_BUFS = 8;

struct virtnet_nic {
	io_window regs;          // legacy register block
	uint32_t virtio_version; // 0 legacy, 1 modern
	virtio_pci_modern_device vdev;
	vring_virtqueue* virtqueue; // receive, transmit; present while open
	list_head rx_iobufs;
	unsigned rx_num_iobufs;
	// One per queue, all zero: sent as is, or overwritten by the device and ignored.
	uint8_t empty_header[VIRTNET_QUEUE_COUNT][VIRTIO_NET_HDR_LEN_MODERN];
};

} // namespace tarn
