#pragma once
// virtio devices on PCI: the legacy layout (a block of I/O ports in the first I/O BAR)
// and the modern one (common, notify, ISR and device regions named by vendor-specific
// capabilities, in a memory or I/O BAR or only through the configuration window).
#include "drivers/bus/pci/pci.h"

namespace tarn {

struct vring_virtqueue;

// ---- legacy I/O-port layout ------------------------------------------------------------

constexpr uint16_t VIRTIO_PCI_HOST_FEATURES = 0x00;  // 32 bits
constexpr uint16_t VIRTIO_PCI_GUEST_FEATURES = 0x04; // 32 bits
constexpr uint16_t VIRTIO_PCI_QUEUE_PFN = 0x08;      // 32 bits, 4096-byte page number
constexpr uint16_t VIRTIO_PCI_QUEUE_NUM = 0x0c;      // 16 bits
constexpr uint16_t VIRTIO_PCI_QUEUE_SEL = 0x0e;      // 16 bits
constexpr uint16_t VIRTIO_PCI_QUEUE_NOTIFY = 0x10;   // 16 bits
constexpr uint16_t VIRTIO_PCI_STATUS = 0x12;         // 8 bits
constexpr uint16_t VIRTIO_PCI_ISR = 0x13;            // 8 bits, cleared by reading
constexpr uint16_t VIRTIO_PCI_CONFIG = 0x14;         // device-specific configuration
constexpr unsigned VIRTIO_PCI_QUEUE_ADDR_SHIFT = 12;

// Device status bits.
constexpr uint8_t VIRTIO_CONFIG_S_ACKNOWLEDGE = 0x01;
constexpr uint8_t VIRTIO_CONFIG_S_DRIVER = 0x02;
constexpr uint8_t VIRTIO_CONFIG_S_DRIVER_OK = 0x04;
constexpr uint8_t VIRTIO_CONFIG_S_FEATURES_OK = 0x08;
constexpr uint8_t VIRTIO_CONFIG_S_FAILED = 0x80;

// Feature bits of every device.
constexpr unsigned VIRTIO_F_ANY_LAYOUT = 27;
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VIRTIO_F_IOMMU_PLATFORM = 33;

// ---- modern capability layout ------------------------------------------------------------

// Vendor-specific capability fields.
constexpr uint32_t VIRTIO_PCI_CAP_CFG_TYPE = 3;     // byte
constexpr uint32_t VIRTIO_PCI_CAP_BAR = 4;          // byte
constexpr uint32_t VIRTIO_PCI_CAP_OFFSET = 8;       // dword
constexpr uint32_t VIRTIO_PCI_CAP_LENGTH = 12;      // dword
constexpr uint32_t VIRTIO_PCI_NOTIFY_CAP_MULT = 16; // dword, notify capability
constexpr uint32_t VIRTIO_PCI_CFG_DATA = 16;        // bytes 16-19, configuration-access capability
constexpr uint8_t VIRTIO_PCI_CAP_COMMON_CFG = 1;
constexpr uint8_t VIRTIO_PCI_CAP_NOTIFY_CFG = 2;
constexpr uint8_t VIRTIO_PCI_CAP_ISR_CFG = 3;
constexpr uint8_t VIRTIO_PCI_CAP_DEVICE_CFG = 4;
constexpr uint8_t VIRTIO_PCI_CAP_PCI_CFG = 5;

// Common configuration region.
constexpr uint32_t VIRTIO_PCI_COMMON_DFSELECT = 0x00;
constexpr uint32_t VIRTIO_PCI_COMMON_DF = 0x04;
constexpr uint32_t VIRTIO_PCI_COMMON_GFSELECT = 0x08;
constexpr uint32_t VIRTIO_PCI_COMMON_GF = 0x0c;
constexpr uint32_t VIRTIO_PCI_COMMON_NUMQ = 0x12;
constexpr uint32_t VIRTIO_PCI_COMMON_STATUS = 0x14;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_SELECT = 0x16;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_SIZE = 0x18;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_ENABLE = 0x1c;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_NOFF = 0x1e;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_DESCLO = 0x20;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_DESCHI = 0x24;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_AVAILLO = 0x28;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_AVAILHI = 0x2c;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_USEDLO = 0x30;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_USEDHI = 0x34;
constexpr uint32_t VIRTIO_PCI_COMMON_CFG_SIZE = 0x38;

// How a region is reached (virtio_pci_region::flags).
constexpr uint32_t VIRTIO_PCI_REGION_TYPE_MASK = 0x3;
constexpr uint32_t VIRTIO_PCI_REGION_NONE = 0;
constexpr uint32_t VIRTIO_PCI_REGION_MEMORY = 1;
constexpr uint32_t VIRTIO_PCI_REGION_PORT = 2;
constexpr uint32_t VIRTIO_PCI_REGION_PCI_CONFIG = 3;

struct virtio_pci_region {
	io_window window; // the region's registers, when its BAR is assigned
	uint64_t base;    // offset of the region within its BAR
	uint64_t length;
	uint8_t bar;
	uint32_t flags;
};

struct virtio_pci_modern_device {
	pci_device* pci;
	uint32_t cfg_cap_pos; // the configuration-access capability
	virtio_pci_region common;
	virtio_pci_region isr;
	virtio_pci_region device;
	uint32_t notify_cap_pos;
};

// Region access; an access beyond the region's length reads 0 and writes nothing.
uint8_t virtio_pci_read8(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset);
uint16_t virtio_pci_read16(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset);
uint32_t virtio_pci_read32(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset);
void virtio_pci_write8(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint8_t value, uint64_t offset);
void virtio_pci_write16(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint16_t value, uint64_t offset);
void virtio_pci_write32(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint32_t value, uint64_t offset);
void virtio_pci_write64(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t value, uint64_t offset_lo,
			uint64_t offset_hi);

int virtio_pci_find_capability(pci_device* pci, uint8_t cfg_type);
int virtio_pci_map_capability(pci_device* pci, int cap, uint32_t minlen, uint32_t align, uint32_t start, uint32_t size,
			      virtio_pci_region* region);
void virtio_pci_unmap_capability(virtio_pci_region* region);

// ---- device operations ----------------------------------------------------------------------

int virtio_modern_reset(virtio_pci_modern_device* vdev);
void virtio_modern_add_status(virtio_pci_modern_device* vdev, uint8_t bits);
inline uint8_t virtio_modern_get_status(virtio_pci_modern_device* vdev) {
	return virtio_pci_read8(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS);
}
uint64_t virtio_modern_get_features(virtio_pci_modern_device* vdev);
void virtio_modern_set_features(virtio_pci_modern_device* vdev, uint64_t features);
int virtio_modern_find_queues(virtio_pci_modern_device* vdev, unsigned count, vring_virtqueue* vqs);
void virtio_modern_notify(virtio_pci_modern_device* vdev, vring_virtqueue* vq);

void virtio_legacy_reset(const io_window& regs);
// The queue's size, or a negative error.
int virtio_legacy_find_queue(const io_window& regs, unsigned index, vring_virtqueue* vq);

int virtio_alloc_queue(vring_virtqueue* vq, unsigned num);
void virtio_free_queue(vring_virtqueue* vq);

} // namespace tarn
