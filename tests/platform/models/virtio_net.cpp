// The virtio network device model (see virtio_net.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/virtio_net.h"

namespace tarn::test {

constexpr uint64_t F_MTU = 1ull << 3, F_MAC = 1ull << 5, F_STATUS = 1ull << 16;
constexpr uint64_t F_ANY_LAYOUT = 1ull << 27, F_VERSION_1 = 1ull << 32;

static uint64_t bytes_read(const uint8_t* p, unsigned width) {
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= uint64_t(p[i]) << (8 * i);
	return v;
}

virtio_net_model::virtio_net_model(layout_type l, uint32_t busdevfn)
    : nic_chip(busdevfn), layout(l), fn(this, busdevfn),
      win(this, l == LEGACY ? register_model::PORT : register_model::MMIO, l == LEGACY ? LEGACY_PORT : MODERN_BAR,
	  l == LEGACY ? 0x20 : BAR_SIZE) {
	device_features = F_MAC | F_MTU | F_STATUS | F_ANY_LAYOUT | (l == LEGACY ? 0 : F_VERSION_1);
	if (l == LEGACY) {
		fn.set_ids(0x1af4, 0x1000, 0x020000);
		fn.set_bar(0, LEGACY_PORT | 1, 0x20);
	} else {
		fn.set_ids(0x1af4, 0x1041, 0x020000);
		// A 64-bit memory BAR 4; unassigned when only the window is to reach it.
		fn.set_bar(4, (l == MODERN ? uint32_t(MODERN_BAR) : 0) | 0xc, BAR_SIZE);
		struct {
			uint8_t type;
			uint32_t offset, length;
		} caps[] = {{1, COMMON, 0x38}, {3, ISR, 1}, {4, DEVICE, 0x0c}, {2, NOTIFY, 0x1000}, {5, 0, 0}};
		for (auto& c : caps) {
			uint8_t pos = fn.add_capability(PCI_CAP_ID_VNDR, c.type == 2 || c.type == 5 ? 20 : 16);
			fn.set8(pos + 2, c.type == 2 || c.type == 5 ? 20 : 16);
			fn.set8(pos + VIRTIO_PCI_CAP_CFG_TYPE, c.type);
			fn.set8(pos + VIRTIO_PCI_CAP_BAR, c.type == 5 ? 0 : 4);
			fn.set32(pos + VIRTIO_PCI_CAP_OFFSET, c.offset);
			fn.set32(pos + VIRTIO_PCI_CAP_LENGTH, c.length);
			if (c.type == 2)
				fn.set32(pos + VIRTIO_PCI_NOTIFY_CAP_MULT, NOTIFY_MULT);
			if (c.type == 5)
				cfg_cap = pos;
		}
	}
	reset();
	reset_count = 0; // power-up
	fn.attach();
	if (l != MODERN_CFG_WINDOW)
		win.attach();
}

virtio_net_model::~virtio_net_model() {
	win.detach();
	fn.detach();
}

unsigned virtio_net_model::hdr_len() const { return (driver_features & F_VERSION_1) ? 12 : 10; }

// ---- configuration window ------------------------------------------------------------------

int virtio_net_model::function::read(uint32_t off, unsigned width, uint32_t* value) {
	uint8_t cap = owner->cfg_cap;
	if (cap && off >= cap + VIRTIO_PCI_CFG_DATA && off < cap + VIRTIO_PCI_CFG_DATA + 4u && get8(cap + 4) == 4) {
		*value = static_cast<uint32_t>(owner->win.read(get32(cap + VIRTIO_PCI_CAP_OFFSET), width));
		return 0;
	}
	return pci_function_model::read(off, width, value);
}

int virtio_net_model::function::write(uint32_t off, unsigned width, uint32_t value) {
	uint8_t cap = owner->cfg_cap;
	if (cap && off >= cap + VIRTIO_PCI_CFG_DATA && off < cap + VIRTIO_PCI_CFG_DATA + 4u && get8(cap + 4) == 4) {
		owner->win.write(get32(cap + VIRTIO_PCI_CAP_OFFSET), width, value);
		return 0;
	}
	return pci_function_model::write(off, width, value);
}

// ---- register windows ----------------------------------------------------------------------

uint64_t virtio_net_model::window::read(uint64_t off, unsigned width) {
	virtio_net_model* m = owner;
	if (m->layout == LEGACY)
		return m->legacy_read(off, width);
	if (off < COMMON + 0x38)
		return m->common_read(off - COMMON, width);
	if (off == ISR) {
		uint8_t v = m->isr;
		m->isr = 0;
		return v;
	}
	if (off >= DEVICE && off < DEVICE + 0x0c)
		return m->device_cfg_read(off - DEVICE, width);
	return 0;
}

void virtio_net_model::window::write(uint64_t off, unsigned width, uint64_t value) {
	virtio_net_model* m = owner;
	if (m->layout == LEGACY)
		return m->legacy_write(off, width, value);
	if (off < COMMON + 0x38)
		return m->common_write(off - COMMON, width, value);
	if (off >= NOTIFY && off < NOTIFY + 0x1000 && width == 2) {
		// Each queue notifies at its own offset; the value names the queue.
		if (value < m->num_queues && off - NOTIFY == value * NOTIFY_MULT)
			m->notify(static_cast<unsigned>(value));
	}
}

uint64_t virtio_net_model::device_cfg_read(uint64_t off, unsigned width) {
	uint8_t cfg[12] = {};
	memcpy(cfg, mac, 6);
	cfg[6] = 1; // link up
	cfg[8] = 1; // one queue pair
	cfg[10] = static_cast<uint8_t>(mtu), cfg[11] = static_cast<uint8_t>(mtu >> 8);
	return off + width <= sizeof(cfg) ? bytes_read(cfg + off, width) : 0;
}

uint64_t virtio_net_model::common_read(uint64_t off, unsigned width) {
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	bool valid_q = queue_select < num_queues;
	switch (off) {
	case VIRTIO_PCI_COMMON_DFSELECT:
		return dfselect;
	case VIRTIO_PCI_COMMON_DF:
		return dfselect == 0 ? uint32_t(device_features) : dfselect == 1 ? uint32_t(device_features >> 32) : 0;
	case VIRTIO_PCI_COMMON_GFSELECT:
		return gfselect;
	case VIRTIO_PCI_COMMON_GF:
		return gfselect == 0 ? uint32_t(driver_features) : gfselect == 1 ? uint32_t(driver_features >> 32) : 0;
	case VIRTIO_PCI_COMMON_NUMQ:
		return num_queues;
	case VIRTIO_PCI_COMMON_STATUS:
		return status;
	case VIRTIO_PCI_COMMON_Q_SELECT:
		return queue_select;
	case VIRTIO_PCI_COMMON_Q_SIZE:
		return valid_q ? q.size : 0;
	case VIRTIO_PCI_COMMON_Q_ENABLE:
		return valid_q ? q.enable : 0;
	case VIRTIO_PCI_COMMON_Q_NOFF:
		return valid_q ? queue_select : 0;
	default:
		(void)width;
		return 0;
	}
}

void virtio_net_model::common_write(uint64_t off, unsigned, uint64_t value) {
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	uint32_t v = static_cast<uint32_t>(value);
	switch (off) {
	case VIRTIO_PCI_COMMON_DFSELECT:
		dfselect = v;
		break;
	case VIRTIO_PCI_COMMON_GFSELECT:
		gfselect = v;
		break;
	case VIRTIO_PCI_COMMON_GF:
		if (gfselect < 2) {
			uint64_t mask = 0xffffffffull << (32 * gfselect);
			driver_features = (driver_features & ~mask) | (uint64_t(v) << (32 * gfselect));
		}
		break;
	case VIRTIO_PCI_COMMON_STATUS:
		set_status(static_cast<uint8_t>(v));
		break;
	case VIRTIO_PCI_COMMON_Q_SELECT:
		queue_select = static_cast<uint16_t>(v);
		break;
	case VIRTIO_PCI_COMMON_Q_SIZE:
		q.size = static_cast<uint16_t>(v);
		break;
	case VIRTIO_PCI_COMMON_Q_ENABLE:
		q.enable = static_cast<uint16_t>(v);
		break;
	case VIRTIO_PCI_COMMON_Q_DESCLO:
		q.desc = (q.desc & ~0xffffffffull) | v;
		break;
	case VIRTIO_PCI_COMMON_Q_DESCHI:
		q.desc = (q.desc & 0xffffffffull) | (uint64_t(v) << 32);
		break;
	case VIRTIO_PCI_COMMON_Q_AVAILLO:
		q.avail = (q.avail & ~0xffffffffull) | v;
		break;
	case VIRTIO_PCI_COMMON_Q_AVAILHI:
		q.avail = (q.avail & 0xffffffffull) | (uint64_t(v) << 32);
		break;
	case VIRTIO_PCI_COMMON_Q_USEDLO:
		q.used = (q.used & ~0xffffffffull) | v;
		break;
	case VIRTIO_PCI_COMMON_Q_USEDHI:
		q.used = (q.used & 0xffffffffull) | (uint64_t(v) << 32);
		break;
	default:
		break;
	}
}

uint64_t virtio_net_model::legacy_read(uint64_t off, unsigned width) {
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	bool valid_q = queue_select < num_queues;
	switch (off) {
	case VIRTIO_PCI_HOST_FEATURES:
		return uint32_t(device_features);
	case VIRTIO_PCI_GUEST_FEATURES:
		return uint32_t(driver_features);
	case VIRTIO_PCI_QUEUE_PFN:
		return valid_q ? q.pfn : 0;
	case VIRTIO_PCI_QUEUE_NUM:
		return valid_q ? q.max_size : 0;
	case VIRTIO_PCI_QUEUE_SEL:
		return queue_select;
	case VIRTIO_PCI_STATUS:
		return status;
	case VIRTIO_PCI_ISR: {
		uint8_t v = isr;
		isr = 0;
		return v;
	}
	default:
		if (off >= VIRTIO_PCI_CONFIG) {
			// Legacy configuration: MAC, status, queue pairs, MTU.
			uint8_t cfg[12] = {};
			memcpy(cfg, mac, 6);
			cfg[6] = 1, cfg[8] = 1;
			cfg[10] = static_cast<uint8_t>(mtu), cfg[11] = static_cast<uint8_t>(mtu >> 8);
			uint64_t c = off - VIRTIO_PCI_CONFIG;
			return c + width <= sizeof(cfg) ? bytes_read(cfg + c, width) : 0;
		}
		return 0;
	}
}

void virtio_net_model::legacy_write(uint64_t off, unsigned, uint64_t value) {
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	uint32_t v = static_cast<uint32_t>(value);
	switch (off) {
	case VIRTIO_PCI_GUEST_FEATURES:
		driver_features = v;
		break;
	case VIRTIO_PCI_QUEUE_SEL:
		queue_select = static_cast<uint16_t>(v);
		break;
	case VIRTIO_PCI_QUEUE_PFN:
		if (queue_select >= num_queues)
			break;
		q.pfn = v;
		q.size = v ? q.max_size : 0;
		q.desc = uint64_t(v) << 12;
		q.avail = q.desc + 16ull * q.size;
		q.used = (q.avail + 4 + 2ull * q.size + 4095) & ~4095ull;
		q.last_avail = 0;
		if (!v)
			q.desc = q.avail = q.used = 0;
		break;
	case VIRTIO_PCI_QUEUE_NOTIFY:
		if (v < num_queues)
			notify(v);
		break;
	case VIRTIO_PCI_STATUS:
		set_status(static_cast<uint8_t>(v));
		break;
	default:
		break;
	}
}

void virtio_net_model::reset() {
	reset_count++;
	for (queue& q : queues) {
		uint16_t max = q.max_size;
		q = queue{};
		q.max_size = max;
		if (layout != LEGACY)
			q.size = max;
	}
	driver_features = 0;
	isr = 0;
}

void virtio_net_model::set_status(uint8_t value) {
	if (value == 0) {
		reset();
		if (!reset_stuck)
			status = 0;
		return;
	}
	if (refuse_features)
		value &= static_cast<uint8_t>(~VIRTIO_CONFIG_S_FEATURES_OK);
	status = value;
}

// ---- rings -------------------------------------------------------------------------------

// The three parts of a queue, each of the size its queue size gives.
static vring_desc* ring_desc(const virtio_net_model::queue& q) {
	return static_cast<vring_desc*>(dma_at(q.desc, sizeof(vring_desc) * q.size));
}
static vring_avail* ring_avail(const virtio_net_model::queue& q) {
	return static_cast<vring_avail*>(dma_at(q.avail, 4 + 2 * q.size));
}
static vring_used* ring_used(const virtio_net_model::queue& q) {
	return static_cast<vring_used*>(dma_at(q.used, 4 + sizeof(vring_used_elem) * q.size));
}

unsigned virtio_net_model::avail_pending(unsigned qi) const {
	const queue& q = queues[qi];
	if (!queue_ready(qi))
		return 0;
	return static_cast<uint16_t>(ring_avail(q)->idx - q.last_avail);
}

uint16_t virtio_net_model::avail_flags(unsigned qi) const { return ring_avail(queues[qi])->flags; }

void virtio_net_model::set_no_notify(unsigned q, bool on) {
	ring_used(queues[q])->flags = on ? VRING_USED_F_NO_NOTIFY : 0;
}

void virtio_net_model::push_used(unsigned qi, uint32_t id, uint32_t len) {
	queue& q = queues[qi];
	if (forced_used_id >= 0)
		id = static_cast<uint32_t>(forced_used_id), forced_used_id = -1;
	if (forced_used_len >= 0)
		len = static_cast<uint32_t>(forced_used_len), forced_used_len = -1;
	vring_used* used = ring_used(q);
	used->ring[used->idx % q.size] = {id, len};
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	used->idx++;
	isr |= 1;
}

void virtio_net_model::notify(unsigned qi) {
	queues[qi].notifies++;
	if (qi == 1)
		transmit();
}

void virtio_net_model::transmit() {
	queue& q = queues[1];
	if (!queue_ready(1) || tx_held)
		return;
	// Transmit: take every published chain (a ring's worth at most).
	for (unsigned n = 0; n < q.size && avail_pending(1); n++) {
		unsigned head = ring_avail(q)->ring[q.last_avail % q.size];
		std::vector<uint8_t> data;
		unsigned i = head;
		for (unsigned k = 0; k < q.size; k++) {
			vring_desc* d = &ring_desc(q)[i];
			auto p = static_cast<const uint8_t*>(dma_at(d->addr, d->len));
			data.insert(data.end(), p, p + d->len);
			if (!(d->flags & VRING_DESC_F_NEXT))
				break;
			i = d->next % q.size;
		}
		unsigned hdr = hdr_len();
		sent.emplace_back(data.size() > hdr ? data.begin() + hdr : data.end(), data.end());
		q.last_avail++;
		push_used(1, head, 0);
	}
}

bool virtio_net_model::inject_rx(const void* frame, size_t len) {
	queue& q = queues[0];
	if (!avail_pending(0))
		return false;
	unsigned head = ring_avail(q)->ring[q.last_avail % q.size];
	std::vector<uint8_t> data(hdr_len(), 0);
	if (hdr_len() == 12)
		data[10] = 1; // one buffer
	auto f = static_cast<const uint8_t*>(frame);
	data.insert(data.end(), f, f + len);
	size_t done = 0;
	unsigned i = head;
	for (unsigned k = 0; k < q.size && done < data.size(); k++) {
		vring_desc* d = &ring_desc(q)[i];
		if (d->flags & VRING_DESC_F_WRITE) {
			size_t n = d->len < data.size() - done ? d->len : data.size() - done;
			memcpy(dma_at(d->addr, n), data.data() + done, n);
			done += n;
		}
		if (!(d->flags & VRING_DESC_F_NEXT))
			break;
		i = d->next % q.size;
	}
	q.last_avail++;
	push_used(0, head, static_cast<uint32_t>(done));
	return true;
}

// ---- nic_chip ------------------------------------------------------------------------------

void virtio_net_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

bool virtio_net_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		forced_used_len = 100000;
		break;
	case RX_SHORTER_THAN_HEADER:
		forced_used_len = 4;
		break;
	case RX_UNKNOWN_BUFFER:
		forced_used_id = 9999;
		break;
	default:
		return false;
	}
	return inject_rx(frame.data(), frame.size());
}

void virtio_net_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
