// Split virtqueues. The device reads and writes these rings concurrently: descriptors
// and the ring entry are complete before the index moves, and everything the device
// hands back is checked before use.
#include "drivers/bus/virtio/virtio_ring.h"
#include "drivers/io.h"

namespace tarn {

constexpr unsigned VRING_OBJECT = error_object(driver_object::virtio_ring);
constexpr int VRING_EINVAL = make_error(EINVAL, VRING_OBJECT);
constexpr int VRING_ENOBUFS = make_error(ENOBUFS, VRING_OBJECT);
constexpr int VRING_EPROTO = make_error(EPROTO, VRING_OBJECT);
constexpr int VRING_ERANGE = make_error(ERANGE, VRING_OBJECT);
constexpr int VRING_EAGAIN = make_error(EAGAIN, VRING_OBJECT);

void vring_init(struct vring* vr, unsigned num, unsigned char* queue) {
	vr->num = num;
	vr->desc = reinterpret_cast<vring_desc*>(queue);
	vr->avail = reinterpret_cast<vring_avail*>(queue + num * sizeof(vring_desc));
	uintptr_t used = reinterpret_cast<uintptr_t>(&vr->avail->ring[num]);
	used = (used + VRING_ALIGN - 1) & ~uintptr_t(VRING_ALIGN - 1);
	vr->used = reinterpret_cast<vring_used*>(used);
	for (unsigned i = 0; i + 1 < num; i++)
		vr->desc[i].next = static_cast<uint16_t>(i + 1);
	vr->desc[num - 1].next = 0;
}

int vring_add_buf(vring_virtqueue* vq, const vring_list* list, unsigned out, unsigned in, void* token, unsigned added) {
	struct vring* vr = &vq->vring;
	unsigned count = out + in;
	if (count == 0)
		return VRING_EINVAL;
	// The network stack takes ENOBUFS as "no room": it completes the frame with it.
	if (count > vq->num_free)
		return VRING_ENOBUFS;

	unsigned head = vq->free_head;
	unsigned i = head, prev = head;
	for (unsigned n = 0; n < count; n++) {
		vring_desc* d = &vr->desc[i];
		d->addr = list[n].addr;
		d->len = list[n].length;
		d->flags = static_cast<uint16_t>(VRING_DESC_F_NEXT | (n >= out ? VRING_DESC_F_WRITE : 0));
		prev = i;
		i = d->next & (vr->num - 1);
	}
	vr->desc[prev].flags &= static_cast<uint16_t>(~VRING_DESC_F_NEXT);
	vq->free_head = static_cast<uint16_t>(i);
	vq->num_free -= count;
	vq->vdata[head] = token;

	unsigned slot = (vr->avail->idx + added) & (vr->num - 1);
	vr->avail->ring[slot] = static_cast<uint16_t>(head);
	mb();
	return 0;
}

void vring_kick(const io_window& legacy, virtio_pci_modern_device* vdev, vring_virtqueue* vq, unsigned added) {
	struct vring* vr = &vq->vring;
	mb();
	vr->avail->idx = static_cast<uint16_t>(vr->avail->idx + added);
	mb();
	if (vr->used->flags & VRING_USED_F_NO_NOTIFY)
		return;
	if (vdev)
		virtio_modern_notify(vdev, vq);
	else
		legacy.write16(VIRTIO_PCI_QUEUE_NOTIFY, static_cast<uint16_t>(vq->queue_index));
}

bool vring_more_used(vring_virtqueue* vq) {
	mb();
	return vq->last_used_idx != vq->vring.used->idx;
}

// Returns a chain to the free list and gives the bytes its device-writable part holds.
static uint64_t vring_detach_chain(vring_virtqueue* vq, unsigned head) {
	struct vring* vr = &vq->vring;
	uint64_t writable = 0;
	unsigned i = head, n = 1;
	// A chain never holds more descriptors than the ring; the bound keeps a corrupted
	// table from holding us.
	for (;; n++) {
		vring_desc* d = &vr->desc[i];
		if (d->flags & VRING_DESC_F_WRITE)
			writable += d->len;
		if (!(d->flags & VRING_DESC_F_NEXT) || n == vr->num)
			break;
		i = d->next & (vr->num - 1);
	}
	vr->desc[i].next = vq->free_head;
	mb();
	vq->free_head = static_cast<uint16_t>(head);
	vq->num_free += n;
	return writable;
}

void vring_detach(vring_virtqueue* vq, unsigned head) { vring_detach_chain(vq, head); }

int vring_get_buf(vring_virtqueue* vq, void** token, uint32_t* len) {
	struct vring* vr = &vq->vring;
	*token = nullptr;
	*len = 0;
	if (!vring_more_used(vq))
		return VRING_EAGAIN;
	unsigned slot = vq->last_used_idx & (vr->num - 1);
	mb();
	uint32_t id = vr->used->ring[slot].id;
	uint32_t written = vr->used->ring[slot].len;
	vq->last_used_idx++;
	// Only the head of a chain we posted and have not taken back is a valid id.
	if (id >= vr->num || !vq->vdata[id])
		return VRING_EPROTO;
	*token = vq->vdata[id];
	vq->vdata[id] = nullptr;
	uint64_t writable = vring_detach_chain(vq, id);
	if (written > writable)
		return VRING_ERANGE;
	*len = written;
	return 0;
}

} // namespace tarn
