// virtio over PCI: region access, capability mapping, device status, features, queues.
#include "drivers/bus/virtio/virtio_pci.h"
#include "core/malloc.h"
#include "drivers/bus/virtio/virtio_ring.h"
#include "drivers/io.h"
#include "libc/string.h"

namespace tarn {

// Where one errno has two causes, the third argument keeps them apart: EINVAL and ENOENT each have
// a second code for a bad or a zero queue size.
constexpr unsigned VIRTIO_PCI_OBJECT = error_object(driver_object::virtio_pci);
constexpr int VIRTIO_PCI_EINVAL = make_error(EINVAL, VIRTIO_PCI_OBJECT);
constexpr int VIRTIO_PCI_EINVAL_SIZE = make_error(EINVAL, VIRTIO_PCI_OBJECT, 1);
constexpr int VIRTIO_PCI_ENOENT = make_error(ENOENT, VIRTIO_PCI_OBJECT);
constexpr int VIRTIO_PCI_ENOENT_SIZE = make_error(ENOENT, VIRTIO_PCI_OBJECT, 1);
constexpr int VIRTIO_PCI_EBUSY = make_error(EBUSY, VIRTIO_PCI_OBJECT);
constexpr int VIRTIO_PCI_ERANGE = make_error(ERANGE, VIRTIO_PCI_OBJECT);
constexpr int VIRTIO_PCI_ENOMEM = make_error(ENOMEM, VIRTIO_PCI_OBJECT);
constexpr int VIRTIO_PCI_ETIMEDOUT = make_error(ETIMEDOUT, VIRTIO_PCI_OBJECT);

// Queues are laid out at most this large, whatever the device offers.
constexpr unsigned VIRTIO_MAX_QUEUE_NUM = 256;
// The device clears its status promptly after a reset; give it a second.
constexpr unsigned VIRTIO_RESET_WAIT_MS = 1000;

// ---- region access ---------------------------------------------------------------------------

// Points the configuration window at (bar, base + offset) for an access of `width` bytes.
static void virtio_pci_select_window(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset,
				     unsigned width) {
	// The window is one shared piece of device state, so it is aimed again before every access,
	// and nothing may move it before the data register is used. The region's base is added here,
	// so callers pass offsets relative to the region.
	pci_device* pci = vdev->pci;
	uint32_t cap = vdev->cfg_cap_pos;
	pci_write_config_byte(pci, cap + VIRTIO_PCI_CAP_BAR, region->bar);
	pci_write_config_dword(pci, cap + VIRTIO_PCI_CAP_LENGTH, width);
	pci_write_config_dword(pci, cap + VIRTIO_PCI_CAP_OFFSET, static_cast<uint32_t>(region->base + offset));
}

// Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
// overflow. With a length of 2, offset 0 and width 2 pass, while offset 1 and width 2 fail because
// only one byte is left.
static bool virtio_pci_in_region(virtio_pci_region* region, uint64_t offset, unsigned width) {
	return offset < region->length && width <= region->length - offset;
}

// The common path of the sized readers. An access outside the region, or a region of unknown type,
// yields 0 without touching the device, so a caller sees the same value as from a register that
// holds 0.
static uint32_t virtio_pci_read(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset,
				unsigned width) {
	if (!virtio_pci_in_region(region, offset, width))
		return 0;
	const io_window& regs = region->window;
	switch (region->flags & VIRTIO_PCI_REGION_TYPE_MASK) {
	case VIRTIO_PCI_REGION_MEMORY:
	case VIRTIO_PCI_REGION_PORT:
		return width == 1 ? regs.read8(offset) : width == 2 ? regs.read16(offset) : regs.read32(offset);
	case VIRTIO_PCI_REGION_PCI_CONFIG: {
		virtio_pci_select_window(vdev, region, offset, width);
		uint32_t data = vdev->cfg_cap_pos + VIRTIO_PCI_CFG_DATA;
		// The configuration access has the same width as the length just written to the window,
		// which virtio requires of the data register.
		if (width == 1) {
			uint8_t v;
			pci_read_config_byte(vdev->pci, data, &v);
			return v;
		}
		if (width == 2) {
			uint16_t v;
			pci_read_config_word(vdev->pci, data, &v);
			return v;
		}
		uint32_t v;
		pci_read_config_dword(vdev->pci, data, &v);
		return v;
	}
	default:
		return 0;
	}
}

// Mirrors virtio_pci_read: a write outside the region or to an unknown region type is dropped, and
// the caller gets no sign of it.
static void virtio_pci_write(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint32_t value, uint64_t offset,
			     unsigned width) {
	if (!virtio_pci_in_region(region, offset, width))
		return;
	const io_window& regs = region->window;
	switch (region->flags & VIRTIO_PCI_REGION_TYPE_MASK) {
	case VIRTIO_PCI_REGION_MEMORY:
	case VIRTIO_PCI_REGION_PORT:
		if (width == 1)
			regs.write8(offset, static_cast<uint8_t>(value));
		else if (width == 2)
			regs.write16(offset, static_cast<uint16_t>(value));
		else
			regs.write32(offset, value);
		break;
	case VIRTIO_PCI_REGION_PCI_CONFIG: {
		virtio_pci_select_window(vdev, region, offset, width);
		uint32_t data = vdev->cfg_cap_pos + VIRTIO_PCI_CFG_DATA;
		// The raw configuration write takes its width as bits combined with the register number,
		// so one call serves all three widths.
		uint32_t w = width == 1 ? PCI_CONFIG_8 : width == 2 ? PCI_CONFIG_16 : PCI_CONFIG_32;
		pci_config_write(vdev->pci, data | w, value);
		break;
	}
	default:
		break;
	}
}

uint8_t virtio_pci_read8(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset) {
	return static_cast<uint8_t>(virtio_pci_read(vdev, region, offset, 1));
}
uint16_t virtio_pci_read16(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset) {
	return static_cast<uint16_t>(virtio_pci_read(vdev, region, offset, 2));
}
uint32_t virtio_pci_read32(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t offset) {
	return virtio_pci_read(vdev, region, offset, 4);
}
void virtio_pci_write8(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint8_t value, uint64_t offset) {
	virtio_pci_write(vdev, region, value, offset, 1);
}
void virtio_pci_write16(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint16_t value, uint64_t offset) {
	virtio_pci_write(vdev, region, value, offset, 2);
}
void virtio_pci_write32(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint32_t value, uint64_t offset) {
	virtio_pci_write(vdev, region, value, offset, 4);
}
// Goes out as two 32-bit writes, low half first, so the device briefly holds a mixed value. For
// 0x123456000, 0x23456000 goes to offset_lo and 0x1 to offset_hi. Queue addresses can be written
// this way because the queue is not enabled until later.
void virtio_pci_write64(virtio_pci_modern_device* vdev, virtio_pci_region* region, uint64_t value, uint64_t offset_lo,
			uint64_t offset_hi) {
	virtio_pci_write32(vdev, region, static_cast<uint32_t>(value), offset_lo);
	virtio_pci_write32(vdev, region, static_cast<uint32_t>(value >> 32), offset_hi);
}

// ---- capabilities ------------------------------------------------------------------------------

int virtio_pci_find_capability(pci_device* pci, uint8_t cfg_type) {
	// Every virtio structure is a vendor-specific capability, so the walk goes on until the type
	// matches. The first match wins, and an entry whose BAR number is above 5 is passed over,
	// since a function has only BARs 0 to 5. A result of 0 means none was found.
	for (int pos = pci_find_capability(pci, PCI_CAP_ID_VNDR); pos > 0;
	     pos = pci_find_next_capability(pci, pos, PCI_CAP_ID_VNDR)) {
		uint8_t type, bar;
		pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_CFG_TYPE, &type);
		pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_BAR, &bar);
		if (type == cfg_type && bar <= 5)
			return pos;
	}
	return 0;
}

// Describes part of a capability's structure as a region: it begins `start` bytes in, must offer
// at least `minlen` bytes and is cut to at most `size`. With offset 0x3000, length 0x1000, start
// 4, and minlen, align and size all 2, the region has base 0x3004 and length 2. On an error the
// region is left untouched.
int virtio_pci_map_capability(pci_device* pci, int cap, uint32_t minlen, uint32_t align, uint32_t start, uint32_t size,
			      virtio_pci_region* region) {
	uint8_t bar;
	uint32_t offset, length;
	pci_read_config_byte(pci, cap + VIRTIO_PCI_CAP_BAR, &bar);
	pci_read_config_dword(pci, cap + VIRTIO_PCI_CAP_OFFSET, &offset);
	pci_read_config_dword(pci, cap + VIRTIO_PCI_CAP_LENGTH, &length);
	// The values come from the device. `length <= start` is tested first because the unsigned
	// subtraction after it would otherwise wrap to a huge length and pass.
	if (bar > 5 || length <= start || length - start < minlen)
		return VIRTIO_PCI_EINVAL;
	// Summed in 64 bits so that an offset near 4 GiB cannot wrap to a small one. The limit below
	// also keeps the base within the 32-bit offset register of the configuration window.
	uint64_t first = uint64_t(offset) + start;
	if (first > 0xffffffff || first % align)
		return VIRTIO_PCI_EINVAL;
	uint32_t reg = PCI_BASE_ADDRESS_0 + 4 * bar;
	io_window bar_window = pci_bar_window(pci, reg);
	// An unassigned BAR has no window to take a length from, so its size is asked for separately
	// and the bounds check covers both cases.
	uint64_t bar_len = bar_window ? bar_window.len() : pci_bar_size(pci, reg);
	if (first + minlen > bar_len)
		return VIRTIO_PCI_EINVAL;

	region->length = length - start < size ? length - start : size;
	region->bar = bar;
	region->base = first;
	if (bar_window) {
		region->flags = bar_window.is_port() ? VIRTIO_PCI_REGION_PORT : VIRTIO_PCI_REGION_MEMORY;
		region->window = bar_window.sub(first, region->length);
	} else {
		// Firmware left the BAR unassigned: reach it through the configuration window.
		region->flags = VIRTIO_PCI_REGION_PCI_CONFIG;
		region->window = io_window();
	}
	return 0;
}

void virtio_pci_unmap_capability(virtio_pci_region*) {}

// ---- modern device ---------------------------------------------------------------------------

int virtio_modern_reset(virtio_pci_modern_device* vdev) {
	// Writing 0 to the status requests the reset, which is complete only once the status reads
	// back as 0. Programming the device before then could collide with a reset still under way,
	// hence the polling, one millisecond apart.
	virtio_pci_write8(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_STATUS);
	for (unsigned ms = 0; ms < VIRTIO_RESET_WAIT_MS; ms++) {
		if (virtio_modern_get_status(vdev) == 0)
			return 0;
		mdelay(1);
	}
	return VIRTIO_PCI_ETIMEDOUT;
}

// Reads the status first so that bits set earlier stay set: virtio lets a driver clear them only
// through a reset.
void virtio_modern_add_status(virtio_pci_modern_device* vdev, uint8_t bits) {
	uint8_t status = virtio_modern_get_status(vdev);
	virtio_pci_write8(vdev, &vdev->common, status | bits, VIRTIO_PCI_COMMON_STATUS);
}

// The 64 feature bits are seen through one 32-bit register, and the select register picks the
// half, so each select must come before its read. Feature bit 32 is therefore bit 0 of the second
// read.
uint64_t virtio_modern_get_features(virtio_pci_modern_device* vdev) {
	virtio_pci_write32(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_DFSELECT);
	uint32_t low = virtio_pci_read32(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF);
	virtio_pci_write32(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_DFSELECT);
	uint32_t high = virtio_pci_read32(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF);
	return (uint64_t(high) << 32) | low;
}

// Uses the driver's own select register, separate from the one for the device's features. Both
// halves are written, so bits absent from `features` are explicitly declined.
void virtio_modern_set_features(virtio_pci_modern_device* vdev, uint64_t features) {
	virtio_pci_write32(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_GFSELECT);
	virtio_pci_write32(vdev, &vdev->common, static_cast<uint32_t>(features), VIRTIO_PCI_COMMON_GF);
	virtio_pci_write32(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_GFSELECT);
	virtio_pci_write32(vdev, &vdev->common, static_cast<uint32_t>(features >> 32), VIRTIO_PCI_COMMON_GF);
}

// Clearing the lowest set bit leaves 0 only for a power of two: 256 & 255 is 0, but 6 & 5 is 4.
// Zero needs its own test because it would pass the second one.
static bool is_power_of_two(unsigned n) { return n && !(n & (n - 1)); }

// Sets up queues 0 to count - 1 in one pass and enables them in a second, so no queue goes live if
// any setup step fails. Nothing is freed here on an error: rings allocated so far stay in `vqs`.
int virtio_modern_find_queues(virtio_pci_modern_device* vdev, unsigned count, vring_virtqueue* vqs) {
	virtio_pci_region* common = &vdev->common;
	if (virtio_pci_read16(vdev, common, VIRTIO_PCI_COMMON_NUMQ) < count)
		return VIRTIO_PCI_ENOENT;
	uint32_t multiplier;
	pci_read_config_dword(vdev->pci, vdev->notify_cap_pos + VIRTIO_PCI_NOTIFY_CAP_MULT, &multiplier);

	for (unsigned i = 0; i < count; i++) {
		vring_virtqueue* vq = &vqs[i];
		// The queue registers below all refer to the selected queue, so this write must precede
		// them and the selection must not change within the pass.
		virtio_pci_write16(vdev, common, static_cast<uint16_t>(i), VIRTIO_PCI_COMMON_Q_SELECT);
		unsigned size = virtio_pci_read16(vdev, common, VIRTIO_PCI_COMMON_Q_SIZE);
		if (size == 0)
			return VIRTIO_PCI_ENOENT_SIZE;
		if (!is_power_of_two(size))
			return VIRTIO_PCI_EINVAL_SIZE;
		// The cap is itself a power of two, so the size stays valid: an offer of 1024 becomes 256.
		// The reduced size is written back below so that device and driver agree on where the ring
		// wraps.
		if (size > VIRTIO_MAX_QUEUE_NUM)
			size = VIRTIO_MAX_QUEUE_NUM;
		vq->queue_index = i;
		uint16_t notify_off = virtio_pci_read16(vdev, common, VIRTIO_PCI_COMMON_Q_NOFF);
		int rc = virtio_alloc_queue(vq, size);
		if (rc != 0)
			return rc;
		virtio_pci_write16(vdev, common, static_cast<uint16_t>(size), VIRTIO_PCI_COMMON_Q_SIZE);
		virtio_pci_write64(vdev, common, virt_to_bus(vq->vring.desc), VIRTIO_PCI_COMMON_Q_DESCLO,
				   VIRTIO_PCI_COMMON_Q_DESCHI);
		virtio_pci_write64(vdev, common, virt_to_bus(vq->vring.avail), VIRTIO_PCI_COMMON_Q_AVAILLO,
				   VIRTIO_PCI_COMMON_Q_AVAILHI);
		virtio_pci_write64(vdev, common, virt_to_bus(vq->vring.used), VIRTIO_PCI_COMMON_Q_USEDLO,
				   VIRTIO_PCI_COMMON_Q_USEDHI);
		// Each queue's doorbell lies at its notify offset times the device's multiplier: offset 3
		// with multiplier 4 gives byte 12. The 64-bit product lets an oversized result be refused
		// instead of truncated.
		uint64_t start = uint64_t(notify_off) * multiplier;
		if (start > 0xffffffff)
			return VIRTIO_PCI_EINVAL;
		rc = virtio_pci_map_capability(vdev->pci, vdev->notify_cap_pos, 2, 2, static_cast<uint32_t>(start), 2,
					       &vq->notification);
		if (rc != 0)
			return rc;
	}
	for (unsigned i = 0; i < count; i++) {
		virtio_pci_write16(vdev, common, static_cast<uint16_t>(i), VIRTIO_PCI_COMMON_Q_SELECT);
		virtio_pci_write16(vdev, common, 1, VIRTIO_PCI_COMMON_Q_ENABLE);
	}
	return 0;
}

// The region was mapped at this queue's own doorbell, so the offset is 0, and the value written is
// the queue's index.
void virtio_modern_notify(virtio_pci_modern_device* vdev, vring_virtqueue* vq) {
	virtio_pci_write16(vdev, &vq->notification, static_cast<uint16_t>(vq->queue_index), 0);
}

// ---- legacy device --------------------------------------------------------------------------

void virtio_legacy_reset(const io_window& regs) {
	regs.write8(VIRTIO_PCI_STATUS, 0);
	// The value is dropped because the read itself is what matters: it clears the interrupt status
	// of a legacy device.
	regs.read8(VIRTIO_PCI_ISR);
}

// Returns the ring size on success, unlike virtio_modern_find_queues, which returns 0; errors are
// negative.
int virtio_legacy_find_queue(const io_window& regs, unsigned index, vring_virtqueue* vq) {
	regs.write16(VIRTIO_PCI_QUEUE_SEL, static_cast<uint16_t>(index));
	unsigned num = regs.read16(VIRTIO_PCI_QUEUE_NUM);
	if (num == 0)
		return VIRTIO_PCI_ENOENT_SIZE;
	// The legacy layout cannot shrink a ring: only a size we can index is accepted.
	if (!is_power_of_two(num) || num > VRING_MAX_NUM)
		return VIRTIO_PCI_EINVAL_SIZE;
	// A page number already set means that the queue is in use, so it is refused before anything
	// is allocated.
	if (regs.read32(VIRTIO_PCI_QUEUE_PFN) != 0)
		return VIRTIO_PCI_EBUSY;
	vq->queue_index = index;
	int rc = virtio_alloc_queue(vq, num);
	if (rc != 0)
		return rc;
	// The device takes a 32-bit page number; a ring beyond its reach cannot be used.
	uint64_t pfn = virt_to_bus(vq->vring.desc) >> VIRTIO_PCI_QUEUE_ADDR_SHIFT;
	if (pfn > 0xffffffff) {
		// The device has not been told of this ring yet, so its memory can be released at once.
		virtio_free_queue(vq);
		return VIRTIO_PCI_ERANGE;
	}
	// This write hands the ring to the device, so it comes after the memory has been zeroed and
	// laid out.
	regs.write32(VIRTIO_PCI_QUEUE_PFN, static_cast<uint32_t>(pfn));
	return static_cast<int>(num);
}

// ---- queue memory ----------------------------------------------------------------------------

int virtio_alloc_queue(vring_virtqueue* vq, unsigned num) {
	// Room to start the rings on a page boundary, then one token per descriptor.
	size_t tokens_at = (vring_size(num) + alignof(void*) - 1) & ~(alignof(void*) - 1);
	// The allocation may start anywhere, and rounding up to the boundary skips at most VRING_ALIGN
	// - 1 bytes, which is the slack added here.
	size_t total = tokens_at + VRING_ALIGN - 1 + sizeof(void*) * num;
	// `queue` keeps the unaligned start because that is the pointer to free. Zeroed memory starts
	// the ring indices at 0, in step with last_used_idx below.
	vq->queue = static_cast<unsigned char*>(zalloc(total));
	if (!vq->queue)
		return VIRTIO_PCI_ENOMEM;
	uintptr_t rings = (reinterpret_cast<uintptr_t>(vq->queue) + VRING_ALIGN - 1) & ~uintptr_t(VRING_ALIGN - 1);
	vq->vdata = reinterpret_cast<void**>(rings + tokens_at);
	vring_init(&vq->vring, num, reinterpret_cast<unsigned char*>(rings));
	vq->free_head = 0;
	vq->last_used_idx = 0;
	vq->num_free = num;
	return 0;
}

// One free releases both the rings and the tokens, which share a block. The device must have
// stopped using the queue by then.
void virtio_free_queue(vring_virtqueue* vq) {
	free(vq->queue);
	vq->queue = nullptr;
	vq->vdata = nullptr;
}

} // namespace tarn
