// The virtio network device model (see virtio_net.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/virtio_net.h"

namespace tarn::test {

namespace {

// Plays a virtio network device in the legacy or the modern register layout. Accesses through
// ports, the memory BAR or the configuration window reach the register handlers, which fill the
// queue records: index 0 receives, index 1 transmits. A notify of queue 1, or a call to hold_tx(),
// runs transmit(), which copies published chains into sent; inject_rx() fills buffers the driver
// posted on queue 0. Both finish in push_used(), which publishes the completion and latches the
// interrupt cause. A zero written to the status register wipes the queues, so the driver must set
// them up again before frames flow.
constexpr uint64_t F_MTU = 1ull << 3, F_MAC = 1ull << 5, F_STATUS = 1ull << 16;
constexpr uint64_t F_ANY_LAYOUT = 1ull << 27, F_VERSION_1 = 1ull << 32;

// The legacy layout: I/O ports from the first BAR.
constexpr uint64_t L_DEVICE_FEATURES = 0x00, L_DRIVER_FEATURES = 0x04, L_QUEUE_PFN = 0x08, L_QUEUE_SIZE = 0x0c,
		   L_QUEUE_SELECT = 0x0e, L_QUEUE_NOTIFY = 0x10, L_STATUS = 0x12, L_ISR = 0x13, L_CONFIG = 0x14;
constexpr unsigned L_PAGE_SHIFT = 12, L_RING_ALIGN = 4096;

// The modern capabilities: type, BAR, offset and length, the notify multiplier after
// them; the configuration-access capability's data window at the same place.
constexpr uint32_t CAP_TYPE = 3, CAP_BAR = 4, CAP_OFFSET = 8, CAP_LENGTH = 12, CAP_NOTIFY_MULT = 16, CAP_CFG_DATA = 16;
constexpr uint8_t CAP_COMMON = 1, CAP_NOTIFY = 2, CAP_ISR = 3, CAP_DEVICE = 4, CAP_PCI_CFG = 5;
constexpr uint8_t CAP_LEN = 16, CAP_LEN_LONG = 20; // the notify and access capabilities have a dword more

// The common configuration region.
constexpr uint64_t C_DFSELECT = 0x00, C_DF = 0x04, C_GFSELECT = 0x08, C_GF = 0x0c, C_NUMQ = 0x12, C_STATUS = 0x14,
		   C_Q_SELECT = 0x16, C_Q_SIZE = 0x18, C_Q_ENABLE = 0x1c, C_Q_NOTIFY_OFF = 0x1e, C_Q_DESC_LO = 0x20,
		   C_Q_DESC_HI = 0x24, C_Q_AVAIL_LO = 0x28, C_Q_AVAIL_HI = 0x2c, C_Q_USED_LO = 0x30, C_Q_USED_HI = 0x34,
		   C_LEN = 0x38;
constexpr uint64_t DEVICE_CFG_LEN = 0x0c;

// A split virtqueue as the device reads it: the descriptor table (address, length,
// flags, next), the driver's available ring (flags, index, heads) and the device's
// used ring (flags, index, head and length written).
struct desc_entry {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
struct avail_ring {
	uint16_t flags;
	uint16_t idx;
	// The array has no length of its own; the queue size bounds it, and free-running indexes are
	// reduced modulo that size.
	uint16_t ring[];
};
struct used_entry {
	// Holds the head index of the finished chain, which is how the driver finds the buffer it
	// posted.
	uint32_t id;
	uint32_t len;
};
struct used_ring {
	uint16_t flags;
	uint16_t idx;
	used_entry ring[];
};
// The driver lays out the same structures in host memory, so padding here would shift each later
// entry.
static_assert(sizeof(desc_entry) == 16 && sizeof(used_entry) == 8);
constexpr uint16_t DESC_F_NEXT = 1, DESC_F_WRITE = 2;
constexpr uint16_t USED_F_NO_NOTIFY = 1;

// Assembles a little-endian value: the bytes dc 05 read with width 2 give 0x05dc. The caller
// checks that width stays inside the buffer.
uint64_t bytes_read(const uint8_t* p, unsigned width) {
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= uint64_t(p[i]) << (8 * i);
	return v;
}

} // namespace

virtio_net_model::virtio_net_model(layout_type l, uint32_t busdevfn)
    : nic_chip(busdevfn), layout(l), fn(this, busdevfn),
      win(this, l == LEGACY ? register_model::PORT : register_model::MMIO, l == LEGACY ? LEGACY_PORT : MODERN_BAR,
	  l == LEGACY ? 0x20 : BAR_SIZE) {
	// Only the modern layouts offer F_VERSION_1, and accepting it lengthens the packet header (see
	// hdr_len).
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
		} caps[] = {{CAP_COMMON, COMMON, C_LEN},
			    {CAP_ISR, ISR, 1},
			    {CAP_DEVICE, DEVICE, DEVICE_CFG_LEN},
			    {CAP_NOTIFY, NOTIFY, 0x1000},
			    {CAP_PCI_CFG, 0, 0}};
		for (auto& c : caps) {
			bool longer = c.type == CAP_NOTIFY || c.type == CAP_PCI_CFG;
			uint8_t pos = fn.add_capability(PCI_CAP_ID_VNDR, longer ? CAP_LEN_LONG : CAP_LEN);
			fn.set8(pos + 2, longer ? CAP_LEN_LONG : CAP_LEN);
			fn.set8(pos + CAP_TYPE, c.type);
			// The access capability starts out naming BAR 0, so its data window does nothing until
			// the driver selects BAR 4.
			fn.set8(pos + CAP_BAR, c.type == CAP_PCI_CFG ? 0 : 4);
			fn.set32(pos + CAP_OFFSET, c.offset);
			fn.set32(pos + CAP_LENGTH, c.length);
			if (c.type == CAP_NOTIFY)
				fn.set32(pos + CAP_NOTIFY_MULT, NOTIFY_MULT);
			if (c.type == CAP_PCI_CFG)
				cfg_cap = pos;
		}
	}
	reset();
	reset_count = 0; // power-up
	fn.attach();
	// With MODERN_CFG_WINDOW the registers are not mapped, and the configuration handlers call win
	// directly instead.
	if (l != MODERN_CFG_WINDOW)
		win.attach();
}

virtio_net_model::~virtio_net_model() {
	win.detach();
	fn.detach();
}

// Goes by what the driver accepted, not what was offered. The longer header ends in a two-byte
// buffer count.
unsigned virtio_net_model::hdr_len() const { return (driver_features & F_VERSION_1) ? 12 : 10; }

// ---- configuration window ------------------------------------------------------------------

// The access window reaches the BAR the capability names (only BAR 4 has registers)
// at its offset, as wide as its length says.
int virtio_net_model::function::read(uint32_t off, unsigned width, uint32_t* value) {
	uint8_t cap = owner->cfg_cap;
	// The data window is the four bytes at cap + 16. With the capability at 0x70, offsets
	// 0x80-0x83 are redirected and other offsets are ordinary configuration space.
	if (cap && off >= cap + CAP_CFG_DATA && off < cap + CAP_CFG_DATA + 4u && get8(cap + CAP_BAR) == 4) {
		DEVICE_EXPECT(get32(cap + CAP_LENGTH) == uint32_t(width),
			      "virtio: a %u-byte read through a %u-byte window", width, get32(cap + CAP_LENGTH));
		*value = static_cast<uint32_t>(owner->win.read(get32(cap + CAP_OFFSET), width));
		return 0;
	}
	return pci_function_model::read(off, width, value);
}

int virtio_net_model::function::write(uint32_t off, unsigned width, uint32_t value) {
	uint8_t cap = owner->cfg_cap;
	if (cap && off >= cap + CAP_CFG_DATA && off < cap + CAP_CFG_DATA + 4u && get8(cap + CAP_BAR) == 4) {
		DEVICE_EXPECT(get32(cap + CAP_LENGTH) == uint32_t(width),
			      "virtio: a %u-byte write through a %u-byte window", width, get32(cap + CAP_LENGTH));
		owner->win.write(get32(cap + CAP_OFFSET), width, value);
		return 0;
	}
	return pci_function_model::write(off, width, value);
}

// ---- register windows ----------------------------------------------------------------------

uint64_t virtio_net_model::window::read(uint64_t off, unsigned width) {
	virtio_net_model* m = owner;
	if (m->layout == LEGACY)
		return m->legacy_read(off, width);
	if (off < COMMON + C_LEN)
		return m->common_read(off - COMMON, width);
	if (off == ISR)
		return m->read_isr();
	if (off >= DEVICE && off < DEVICE + DEVICE_CFG_LEN)
		return m->device_cfg_read(off - DEVICE, width);
	return 0;
}

void virtio_net_model::window::write(uint64_t off, unsigned width, uint64_t value) {
	virtio_net_model* m = owner;
	if (m->layout == LEGACY)
		return m->legacy_write(off, width, value);
	if (off < COMMON + C_LEN)
		return m->common_write(off - COMMON, width, value);
	// Value and offset must agree: queue 1 is notified by writing 1 at NOTIFY + NOTIFY_MULT. A
	// mismatch is ignored, as are writes to the ISR and device regions.
	if (off >= NOTIFY && off < NOTIFY + 0x1000 && width == 2) {
		// Each queue notifies at its own offset; the value names the queue.
		if (value < m->num_queues && off - NOTIFY == value * NOTIFY_MULT)
			m->notify(static_cast<unsigned>(value));
	}
}

// Reading acknowledges all causes at once, so the driver must act on each bit of the value it got.
uint8_t virtio_net_model::read_isr() {
	uint8_t v = isr;
	isr = 0;
	return v;
}

uint64_t virtio_net_model::device_cfg_read(uint64_t off, unsigned width) {
	uint8_t cfg[DEVICE_CFG_LEN] = {};
	memcpy(cfg, mac, 6);
	cfg[6] = link ? 1 : 0; // link up
	cfg[8] = 1;            // one queue pair
	cfg[10] = static_cast<uint8_t>(mtu), cfg[11] = static_cast<uint8_t>(mtu >> 8);
	// A read that would cross the 12-byte end returns 0 as a whole: two bytes at offset 10 give
	// the MTU, four bytes there give 0.
	return off + width <= sizeof(cfg) ? bytes_read(cfg + off, width) : 0;
}

uint64_t virtio_net_model::common_read(uint64_t off, unsigned width) {
	// Clamping keeps the reference inside the array for any selector; valid_q then makes the
	// per-queue registers read 0 for a queue that does not exist.
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	bool valid_q = queue_select < num_queues;
	switch (off) {
	case C_DFSELECT:
		return dfselect;
	case C_DF:
		// The 64 feature bits are read in halves: with dfselect 1, F_VERSION_1 appears as bit 0.
		return dfselect == 0 ? uint32_t(device_features) : dfselect == 1 ? uint32_t(device_features >> 32) : 0;
	case C_GFSELECT:
		return gfselect;
	case C_GF:
		return gfselect == 0 ? uint32_t(driver_features) : gfselect == 1 ? uint32_t(driver_features >> 32) : 0;
	case C_NUMQ:
		return num_queues;
	case C_STATUS:
		return status;
	case C_Q_SELECT:
		return queue_select;
	case C_Q_SIZE:
		return valid_q ? q.size : 0;
	case C_Q_ENABLE:
		return valid_q ? q.enable : 0;
	case C_Q_NOTIFY_OFF:
		// The notify offset is the queue number; times NOTIFY_MULT it gives the address
		// window::write checks.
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
	case C_DFSELECT:
		dfselect = v;
		break;
	case C_GFSELECT:
		gfselect = v;
		break;
	case C_GF:
		if (gfselect < 2) {
			// Only the selected half is replaced. Writing 1 with gfselect 1 sets bit 32,
			// F_VERSION_1, and leaves the low half alone.
			uint64_t mask = 0xffffffffull << (32 * gfselect);
			driver_features = (driver_features & ~mask) | (uint64_t(v) << (32 * gfselect));
		}
		break;
	case C_STATUS:
		set_status(static_cast<uint8_t>(v));
		break;
	case C_Q_SELECT:
		queue_select = static_cast<uint16_t>(v);
		break;
	case C_Q_SIZE:
		// The driver may choose a smaller ring; max_size stays as it was, so a reset can restore
		// the size.
		q.size = static_cast<uint16_t>(v);
		break;
	case C_Q_ENABLE:
		q.enable = static_cast<uint16_t>(v);
		break;
	case C_Q_DESC_LO:
		// Each half keeps the other, so the driver may write low and high in either order.
		q.desc = (q.desc & ~0xffffffffull) | v;
		break;
	case C_Q_DESC_HI:
		q.desc = (q.desc & 0xffffffffull) | (uint64_t(v) << 32);
		break;
	case C_Q_AVAIL_LO:
		q.avail = (q.avail & ~0xffffffffull) | v;
		break;
	case C_Q_AVAIL_HI:
		q.avail = (q.avail & 0xffffffffull) | (uint64_t(v) << 32);
		break;
	case C_Q_USED_LO:
		q.used = (q.used & ~0xffffffffull) | v;
		break;
	case C_Q_USED_HI:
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
	case L_DEVICE_FEATURES:
		return uint32_t(device_features);
	case L_DRIVER_FEATURES:
		return uint32_t(driver_features);
	case L_QUEUE_PFN:
		return valid_q ? q.pfn : 0;
	case L_QUEUE_SIZE:
		// Reports the maximum, since q.size stays 0 in this layout until a page frame is written.
		return valid_q ? q.max_size : 0;
	case L_QUEUE_SELECT:
		return queue_select;
	case L_STATUS:
		return status;
	case L_ISR:
		return read_isr();
	default:
		if (off >= L_CONFIG) {
			// Byte-wise access works here because the offset is passed on: port 0x1a is
			// configuration byte 6, the link state.
			return device_cfg_read(off - L_CONFIG, width);
		}
		return 0;
	}
}

void virtio_net_model::legacy_write(uint64_t off, unsigned, uint64_t value) {
	queue& q = queues[queue_select < 2 ? queue_select : 0];
	uint32_t v = static_cast<uint32_t>(value);
	switch (off) {
	case L_DRIVER_FEATURES:
		driver_features = v;
		break;
	case L_QUEUE_SELECT:
		queue_select = static_cast<uint16_t>(v);
		break;
	case L_QUEUE_PFN:
		if (queue_select >= num_queues)
			break;
		// The legacy layout: the descriptor table at the page, the available ring right
		// after it, the used ring at the next page boundary.
		q.pfn = v;
		q.size = v ? q.max_size : 0;
		q.desc = uint64_t(v) << L_PAGE_SHIFT;
		q.avail = q.desc + sizeof(desc_entry) * q.size;
		// With 256 entries and page 0x100, the table is at 0x100000, the available ring at
		// 0x101000 and ends at 0x101204, so the used ring starts at 0x102000.
		q.used = (q.avail + 4 + 2ull * q.size + L_RING_ALIGN - 1) & ~uint64_t(L_RING_ALIGN - 1);
		q.last_avail = 0;
		// Page 0 takes the queue away. Without this the rounding above would leave the used ring
		// at 4096.
		if (!v)
			q.desc = q.avail = q.used = 0;
		break;
	case L_QUEUE_NOTIFY:
		if (v < num_queues)
			notify(v);
		break;
	case L_STATUS:
		set_status(static_cast<uint8_t>(v));
		break;
	default:
		break;
	}
}

// Queues go back to their defaults except for max_size, which belongs to the device. Modern queues
// start at full size; legacy ones have size 0 until the page frame is written. The caller deals
// with status.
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
		// A stuck reset still wipes the queues but keeps the old status, so a driver polling for 0
		// never sees it.
		if (!reset_stuck)
			status = 0;
		return;
	}
	if (refuse_features)
		value &= static_cast<uint8_t>(~STATUS_FEATURES_OK);
	status = value;
}

// ---- rings -------------------------------------------------------------------------------

// The three parts of a queue, each of the size its queue size gives.
static desc_entry* ring_desc(const virtio_net_model::queue& q) {
	return static_cast<desc_entry*>(dma_at(q.desc, sizeof(desc_entry) * q.size));
}
static avail_ring* ring_avail(const virtio_net_model::queue& q) {
	return static_cast<avail_ring*>(dma_at(q.avail, 4 + 2 * q.size));
}
static used_ring* ring_used(const virtio_net_model::queue& q) {
	return static_cast<used_ring*>(dma_at(q.used, 4 + sizeof(used_entry) * q.size));
}

unsigned virtio_net_model::avail_pending(unsigned qi) const {
	const queue& q = queues[qi];
	if (!queue_ready(qi))
		return 0;
	// The cast keeps the difference right when the 16-bit index wraps: idx 2 with last_avail 65534
	// gives 4 pending.
	return static_cast<uint16_t>(ring_avail(q)->idx - q.last_avail);
}

uint16_t virtio_net_model::avail_flags(unsigned qi) const { return ring_avail(queues[qi])->flags; }

void virtio_net_model::set_no_notify(unsigned q, bool on) { ring_used(queues[q])->flags = on ? USED_F_NO_NOTIFY : 0; }

// Finishes one chain for either queue. A forced id or length is used once, by the next completion
// on whichever queue, and then returns to -1.
void virtio_net_model::push_used(unsigned qi, uint32_t id, uint32_t len) {
	queue& q = queues[qi];
	if (forced_used_id >= 0)
		id = static_cast<uint32_t>(forced_used_id), forced_used_id = -1;
	if (forced_used_len >= 0)
		len = static_cast<uint32_t>(forced_used_len), forced_used_len = -1;
	used_ring* used = ring_used(q);
	used->ring[used->idx % q.size] = {id, len};
	// The entry must be visible before the index moves, or a driver running in parallel could read
	// a stale slot.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	used->idx++;
	// The flag suppresses only the interrupt cause; the completion is published either way.
	if (!(ring_avail(q)->flags & AVAIL_F_NO_INTERRUPT))
		isr |= ISR_QUEUE;
}

void virtio_net_model::notify(unsigned qi) {
	queues[qi].notifies++;
	// A notify of the receive queue is just counted, as inject_rx() looks at the ring itself when
	// a frame arrives.
	if (qi == 1)
		transmit();
}

void virtio_net_model::transmit() {
	queue& q = queues[1];
	// Chains held back stay in the available ring and are picked up when hold_tx(false) calls
	// again.
	if (!queue_ready(1) || tx_held)
		return;
	// Transmit: take every published chain (a ring's worth at most).
	for (unsigned n = 0; n < q.size && avail_pending(1); n++) {
		unsigned head = ring_avail(q)->ring[q.last_avail % q.size];
		std::vector<uint8_t> data;
		unsigned i = head;
		// The bound ends the walk even if the next links form a loop, as a chain cannot have more
		// descriptors than the table.
		for (unsigned k = 0; k < q.size; k++) {
			desc_entry* d = &ring_desc(q)[i];
			auto p = static_cast<const uint8_t*>(dma_at(d->addr, d->len));
			data.insert(data.end(), p, p + d->len);
			if (!(d->flags & DESC_F_NEXT))
				break;
			i = d->next % q.size;
		}
		unsigned hdr = hdr_len();
		// The header is cut off before recording: 70 bytes with a 10-byte header leave a 60-byte
		// frame. A chain no longer than its header records an empty frame.
		sent.emplace_back(data.size() > hdr ? data.begin() + hdr : data.end(), data.end());
		q.last_avail++;
		// The length is 0 because the device wrote nothing into a transmit buffer.
		push_used(1, head, 0);
	}
}

bool virtio_net_model::inject_rx(const void* frame, size_t len) {
	queue& q = queues[0];
	// With no posted buffer the frame is dropped and the caller is told.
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
	// Spreads header and frame over the writable descriptors: 72 bytes into buffers of 12 and 1514
	// become 12 and 60. Descriptors without the write flag are skipped, and a chain that is too
	// short truncates the frame.
	for (unsigned k = 0; k < q.size && done < data.size(); k++) {
		desc_entry* d = &ring_desc(q)[i];
		if (d->flags & DESC_F_WRITE) {
			size_t n = d->len < data.size() - done ? d->len : data.size() - done;
			memcpy(dma_at(d->addr, n), data.data() + done, n);
			done += n;
		}
		if (!(d->flags & DESC_F_NEXT))
			break;
		i = d->next % q.size;
	}
	q.last_avail++;
	// The reported length counts the header and only the bytes that fitted.
	push_used(0, head, static_cast<uint32_t>(done));
	return true;
}

// ---- nic_chip ------------------------------------------------------------------------------

void virtio_net_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

void virtio_net_model::set_link(bool up) {
	link = up;
	// The interrupt is raised only for a driver that has finished its setup; the new state can be
	// read from the device configuration in any case.
	if (status & STATUS_DRIVER_OK)
		isr |= ISR_CONFIG;
}

// Sets the false value before injecting, so that push_used() puts it in the completion. The frame
// itself is delivered normally; only the id or length told to the driver is wrong.
bool virtio_net_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		forced_used_len = 100000;
		break;
	case RX_SHORTER_THAN_HEADER:
		// Less than either header length, 10 or 12.
		forced_used_len = 4;
		break;
	case RX_UNKNOWN_BUFFER:
		forced_used_id = queues[0].size; // the first id past the descriptor table
		break;
	default:
		return false;
	}
	return inject_rx(frame.data(), frame.size());
}

void virtio_net_model::hold_tx(bool hold) {
	tx_held = hold;
	// When holding, this returns at once; on release it sends what has piled up.
	transmit();
}

} // namespace tarn::test
