#pragma once
// The split virtqueue in its legacy memory layout, driven from the guest side.
#include "drivers/bus/virtio/virtio_pci.h"

namespace tarn {

constexpr uint16_t VRING_DESC_F_NEXT = 1;
constexpr uint16_t VRING_DESC_F_WRITE = 2;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;
constexpr uint16_t VRING_USED_F_NO_NOTIFY = 1;
constexpr unsigned VRING_ALIGN = 4096;
// Largest ring Tarn lays out: the ring indexes are 16 bits.
constexpr unsigned VRING_MAX_NUM = 32768;

struct vring_desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
struct vring_avail {
	uint16_t flags;
	uint16_t idx;
	uint16_t ring[];
};
struct vring_used_elem {
	uint32_t id;
	uint32_t len;
};
struct vring_used {
	uint16_t flags;
	uint16_t idx;
	vring_used_elem ring[];
};

struct vring {
	unsigned num; // a power of two
	vring_desc* desc;
	vring_avail* avail;
	vring_used* used;
};

struct vring_virtqueue {
	unsigned char* queue; // the block holding rings and tokens
	struct vring vring;
	uint16_t free_head;
	uint16_t last_used_idx;
	void** vdata; // token of each chain, at its head's index
	unsigned queue_index;
	virtio_pci_region notification;
	unsigned num_free; // descriptors on the free chain
};

// One element of a buffer chain.
struct vring_list {
	uint64_t addr;
	uint32_t length;
};

// Bytes of descriptor table, available ring and used ring for `num` entries.
constexpr size_t vring_size(unsigned num) {
	return ((sizeof(vring_desc) * num + sizeof(uint16_t) * (2 + num) + VRING_ALIGN - 1) &
		~size_t(VRING_ALIGN - 1)) +
	       sizeof(uint16_t) * 2 + sizeof(vring_used_elem) * num;
}

void vring_init(struct vring* vr, unsigned num, unsigned char* queue);

// Chains `out` device-readable then `in` device-writable elements and places the head
// at available slot (index + added); not published until vring_kick. 0, EINVAL for an
// empty chain, or ENOBUFS (nothing changed) when the free chain is too short.
int vring_add_buf(vring_virtqueue* vq, const vring_list* list, unsigned out, unsigned in, void* token, unsigned added);
// Publishes `added` chains and notifies the device unless it asked not to be.
// A modern device (vdev) is notified through the queue's region, a legacy one through
// its registers (legacy).
void vring_kick(const io_window& legacy, virtio_pci_modern_device* vdev, vring_virtqueue* vq, unsigned added);

// A completion is pending.
bool vring_more_used(vring_virtqueue* vq);
// Takes the next completion. 0 with its token and the length the device wrote;
// EPROTO when the device named no outstanding chain (the entry is skipped, no token);
// ERANGE when it claims to have written more than the chain holds (token given back,
// chain freed, length 0). EAGAIN when nothing is pending.
int vring_get_buf(vring_virtqueue* vq, void** token, uint32_t* len);
void vring_detach(vring_virtqueue* vq, unsigned head);

} // namespace tarn
