// The ThunderX node model (see thunderx.h).
#include <string.h>
#include <map>
#include <vector>
#include "tests/platform/models/thunderx.h"
#include "efi/env.h"

namespace tarn::test {

namespace {

// Physical function: its view of queue set q at QS_BASE + (q << 21).
constexpr uint64_t QS_BASE = 0x20000000, QS_CFG = 0x10000, QS_CFG_ENABLE = 0x80000000;
// BGX, per LMAC at (i << 20).
constexpr uint64_t CMR_CONFIG = 0x000, CMR_RX_LMACS = 0x468, SPU_CONTROL1 = 0x10000, SPU_STATUS1 = 0x10008,
		   BR_PMD_CONTROL = 0x10068, SPU_INT = 0x10220;
// Virtual function.
constexpr uint64_t CQ_CFG = 0x10400, CQ_BASE = 0x10420, CQ_DOOR = 0x10438, CQ_STATUS = 0x10440, RQ_CFG = 0x10600,
		   SQ_CFG = 0x10800, SQ_BASE = 0x10820, SQ_DOOR = 0x10838, SQ_STATUS = 0x10840, RBDR_CFG = 0x10c00,
		   RBDR_BASE = 0x10c20, RBDR_DOOR = 0x10c38;
constexpr uint64_t CQ_RESET = 1ull << 41, CQ_ENABLE = 1ull << 42, SQ_RESET = 1u << 17, SQ_ENABLE = 1u << 19,
		   SQ_STOPPED = 1u << 21, RBDR_RESET = 1ull << 43, RBDR_ENABLE = 1ull << 44, RQ_ENABLE = 2;
constexpr unsigned CQ_ENTRIES = 256, CQ_ENTRY = 512, SQ_ENTRIES = 512, SQ_ENTRY = 32, RBDR_ENTRIES = 8192;
// Room receive_on assumes in each posted buffer, counting any pad before the frame.
constexpr size_t RX_BUF = 1536;

// The firmware callback carries no model pointer, so it finds its model here. The model built last
// owns the slot.
thunderx_model* current;

efi_status EFIAPI fake_get_config(efi_thunder_config_protocol*, uintptr_t node, uintptr_t bgx, uintptr_t lmac,
				  uintptr_t item, uintptr_t size, void* result) {
	thunderx_model* m = current;
	// Calls are logged before the checks, so refused requests can be examined too.
	m->board_calls.push_back({node, bgx, lmac, item, size});
	// The lmac test must stay ahead of the board_mac lookup, which has four entries. A zero
	// address counts as not configured.
	if (node != m->node || bgx != m->bgx_index || lmac >= 4 || item != 2 || size != 8 || !m->board_mac[lmac])
		return 0x800000000000000eull; // not found
	memcpy(result, &m->board_mac[lmac], 8);
	return 0;
}

// An Enhanced Allocation capability with one 64-bit entry per (BEI, base, size).
void add_ea(pci_function_model& fn, std::initializer_list<std::pair<unsigned, std::pair<uint64_t, uint64_t>>> entries) {
	// Four bytes of header and five 32-bit words per entry: two entries take 44 bytes.
	uint8_t cap = fn.add_capability(PCI_CAP_ID_EA, unsigned(4 + 20 * entries.size()));
	fn.set8(cap + 2, uint8_t(entries.size()));
	uint32_t e = cap + 4;
	for (auto& [bei, range] : entries) {
		// The capability holds the last offset, not the size, hence the minus one.
		uint64_t base = range.first, max = range.second - 1;
		// Bit 31 enables the entry, bits 4 to 7 are the BEI, and the low 4 says four more words
		// follow. BEI 9 gives 0x80000094.
		fn.set32(e, 0x80000000 | (bei << 4) | 4);
		// Bit 1 marks a 64-bit field, whose upper half follows in the words at 12 and 16.
		fn.set32(e + 4, uint32_t(base) | 2);
		fn.set32(e + 8, uint32_t(max) | 2);
		fn.set32(e + 12, uint32_t(base >> 32));
		fn.set32(e + 16, uint32_t(max >> 32));
		e += 20;
	}
}

} // namespace

// The node number is placed from bit 44 and the BGX index from bit 24 of the addresses: node 1,
// index 1 puts the BGX at 0x97e0e1000000. The virtual function window spans eight queue sets
// whatever vf_entry_size says, since that value only changes what the capability advertises.
thunderx_model::thunderx_model(unsigned type, unsigned lmacs, uint32_t n, unsigned index, bool training,
			       uint64_t vf_entry_size)
    : nic_chip(PCI_BUSDEVFN(0, 1, 0, 0)), node(n), bgx_index(index), pf_base((uint64_t(n) << 44) | 0x843000000000ull),
      vf_base((uint64_t(n) << 44) | 0x8430a0000000ull),
      bgx_base((uint64_t(n) << 44) | 0x87e0e0000000ull | (uint64_t(index) << 24)), pf_fn(PCI_BUSDEVFN(0, 1, 0, 0)),
      bgx_fn(PCI_BUSDEVFN(0, 1, 0x10 + index, 0)), pf(this, pf_base, PF_SIZE), vf(this, vf_base, VF_SIZE * QUEUE_SETS),
      bgx(this, bgx_base, BGX_SIZE) {
	pf_fn.set_ids(0x177d, 0xa01e, 0x020000);
	bgx_fn.set_ids(0x177d, 0xa026, 0x020000);
	add_ea(pf_fn, {{0, {pf_base, PF_SIZE}}, {9, {vf_base, vf_entry_size}}});
	add_ea(bgx_fn, {{0, {bgx_base, BGX_SIZE}}});
	bgx.regs[CMR_CONFIG] = uint64_t(type) << 8;
	bgx.regs[CMR_RX_LMACS] = lmacs;
	bgx.regs[BR_PMD_CONTROL] = training ? 2 : 0;
	protocol.get_config = fake_get_config;
	current = this;
	if (board_protocol)
		efi_thunder_config = &protocol;
	pf_fn.attach();
	bgx_fn.attach();
	pf.attach();
	vf.attach();
	bgx.attach();
}

thunderx_model::~thunderx_model() {
	bgx.detach();
	vf.detach();
	pf.detach();
	bgx_fn.detach();
	pf_fn.detach();
	// A newer model may have taken the firmware's place already.
	if (current == this) {
		efi_thunder_config = nullptr;
		current = nullptr;
	}
}

bool thunderx_model::queue_set_enabled(unsigned q) const {
	// Queue set 1 is looked up at 0x20210000. A register never written reads as zero, so queue
	// sets start disabled.
	return pf.get(QS_BASE + (uint64_t(q) << 21) + QS_CFG) & QS_CFG_ENABLE;
}

void thunderx_model::set_mac(const uint8_t* mac) {
	// The first byte ends up highest: 02:00:00:aa:bb:01 becomes 0x020000aabb01. Only LMAC 0 gets
	// the new address.
	uint64_t v = 0;
	for (unsigned i = 0; i < 6; i++)
		v = v << 8 | mac[i];
	board_mac[0] = v;
}

void thunderx_model::set_link_of(unsigned lmac, bool up) {
	// The interrupt latches on a change only, and stays until the driver writes the bit back.
	if (link[lmac] != up)
		bgx.regs[(uint64_t(lmac) << 20) + SPU_INT] = 1;
	link[lmac] = up;
}

bool thunderx_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive_on(0, frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		return receive_on(0, frame, 3);
	case RX_ERROR_STATUS:
		// A length of -1 keeps the true length, so the error code is the only thing wrong with
		// this completion.
		return receive_on(0, frame, -1, 1);
	default:
		return false;
	}
}

void thunderx_model::hold_tx(bool hold) {
	held = hold;
	// Doorbells rung during the hold only added to the counts, so each queue set is worked through
	// now.
	if (!hold)
		for (unsigned q = 0; q < QUEUE_SETS; q++)
			process_tx(q);
}

// ---- the queue sets ----------------------------------------------------------------------

bool thunderx_model::post_completion(unsigned q, const uint8_t* entry) {
	queue_set& s = qs[q];
	// cq_pending falls only through CQ_DOOR or a queue reset. Refusing at 256 keeps entries the
	// driver has not handed back from being overwritten.
	if (!s.cq_on || s.cq_pending >= CQ_ENTRIES)
		return false;
	// cq_tail runs on without wrapping and is reduced here: the 257th completion goes to slot 0.
	dma_write(s.cq_base + uint64_t(s.cq_tail % CQ_ENTRIES) * CQ_ENTRY, entry, CQ_ENTRY);
	s.cq_tail++;
	s.cq_pending++;
	return true;
}

void thunderx_model::process_tx(unsigned q) {
	queue_set& s = qs[q];
	// One frame takes two 16-byte subdescriptors, read together as a 32-byte entry. sq_head
	// therefore counts entries while sq_subdescs counts halves, and a lone half waits for its
	// partner.
	while (!held && s.sq_on && queue_set_enabled(q) && s.sq_subdescs >= 2) {
		uint8_t e[SQ_ENTRY];
		dma_read(s.sq_base + uint64_t(s.sq_head % SQ_ENTRIES) * SQ_ENTRY, e, sizeof(e));
		s.sq_head = (s.sq_head + 1) % SQ_ENTRIES;
		s.sq_subdescs -= 2;
		DEVICE_EXPECT(e[6] == 1 && e[7] == 0x14 && e[23] == 0x40, "thunderx: send entry %02x %02x %02x", e[6],
			      e[7], e[23]);
		uint32_t total = e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24;
		size_t len = e[16] | e[17] << 8;
		uint64_t addr = 0;
		for (int i = 7; i >= 0; i--)
			addr = addr << 8 | e[24 + i];
		// The driver must declare the padded size itself: 42 bytes of data need a total of 60,
		// while 1000 bytes need 1000.
		DEVICE_EXPECT(total == (len < 60 ? 60 : len), "thunderx: total %u for %zu bytes", total, len);
		bytes frame(len);
		if (len)
			dma_read(addr, frame.data(), len);
		frame.resize(total, 0); // the chip pads to the total
		sent.push_back(frame);
		uint8_t c[CQ_ENTRY] = {};
		c[7] = 0x80;
		// The result is not checked: the frame stays recorded as sent even if the completion queue
		// is off or full.
		post_completion(q, c);
	}
}

bool thunderx_model::receive_on(unsigned lmac, const bytes& frame, long length, uint8_t error) {
	// Each BGX takes four queue sets, wrapping at eight: LMAC 2 of BGX 1 uses set 6, and LMAC 0 of
	// BGX 2 is back at set 0.
	unsigned q = (lmac + 4 * bgx_index) % QUEUE_SETS;
	queue_set& s = qs[q];
	// These checks come before any memory access, so a refused frame uses up no buffer. Testing
	// for completion space here also means the post at the end has room.
	if (!link[lmac] || !s.rq_on || !s.rbdr_on || !s.cq_on || !queue_set_enabled(q) || !s.rbdr_avail ||
	    s.cq_pending >= CQ_ENTRIES)
		return false;
	uint64_t buf = 0;
	uint8_t b[8];
	dma_read(s.rbdr_base + uint64_t(s.rbdr_head % RBDR_ENTRIES) * 8, b, 8);
	for (int i = 7; i >= 0; i--)
		buf = buf << 8 | b[i];
	s.rbdr_head = (s.rbdr_head + 1) % RBDR_ENTRIES;
	s.rbdr_avail--;
	// Pad and frame together stay within 1536 bytes: with a pad of 2, a 1600-byte frame is cut to
	// 1534.
	size_t len = frame.size() + rx_pad > RX_BUF ? RX_BUF - rx_pad : frame.size();
	if (len)
		dma_write(buf + rx_pad, frame.data(), len);
	uint8_t c[CQ_ENTRY] = {};
	c[0] = error;
	c[7] = 0x20;
	// The pad sits in the top three bits, so it can be 0 to 7; a pad of 2 gives 0x40.
	c[9] = uint8_t(rx_pad << 5);
	uint16_t field = uint16_t(length >= 0 ? length : long(len));
	c[14] = uint8_t(field);
	c[15] = uint8_t(field >> 8);
	return post_completion(q, c);
}

// ---- registers -------------------------------------------------------------------------

uint64_t thunderx_model::pf_window::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx pf: %u-byte read at %#llx", width, (unsigned long long)off);
	return get(off);
}

void thunderx_model::pf_window::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx pf: %u-byte write at %#llx", width,
		      (unsigned long long)off);
	regs[off] = value;
}

uint64_t thunderx_model::bgx_window::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx bgx: %u-byte read at %#llx", width,
		      (unsigned long long)off);
	// Bits 20 and 21 pick the LMAC: offset 0x110008 is the link status of LMAC 1. That status
	// comes from link[], not from stored writes.
	unsigned lmac = unsigned(off >> 20) & 3;
	if ((off & 0xfffff) == SPU_STATUS1)
		return chip->link[lmac] ? 4 : 0;
	return get(off);
}

void thunderx_model::bgx_window::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx bgx: %u-byte write at %#llx", width,
		      (unsigned long long)off);
	if ((off & 0xfffff) == SPU_INT) {
		regs[off] &= ~value; // written back: cleared
		return;
	}
	// Bit 15 is counted as a reset, but link and queue state stay as they are.
	if ((off & 0xfffff) == SPU_CONTROL1 && (value & 0x8000))
		chip->reset_count++;
	regs[off] = value;
}

uint64_t thunderx_model::vf_window::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx vf: %u-byte read at %#llx", width, (unsigned long long)off);
	unsigned q = unsigned(off / VF_SIZE);
	queue_set& s = chip->qs[q];
	// These registers answer from the live queue state, so a reset or stopped queue shows at once.
	// status_override and rq_stuck replace the answer for tests of a misbehaving chip.
	switch (off % VF_SIZE) {
	case CQ_CFG:
		return s.cq_on ? CQ_ENABLE : 0;
	case CQ_STATUS:
		return s.status_override >= 0 ? uint64_t(s.status_override) : s.cq_pending;
	case RQ_CFG:
		return (s.rq_on || s.rq_stuck) ? RQ_ENABLE : 0;
	case SQ_STATUS:
		return s.sq_on ? 0 : SQ_STOPPED;
	default:
		return get(off);
	}
}

void thunderx_model::vf_window::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 8 && off % 8 == 0, "thunderx vf: %u-byte write at %#llx", width,
		      (unsigned long long)off);
	unsigned q = unsigned(off / VF_SIZE);
	queue_set& s = chip->qs[q];
	regs[off] = value;
	switch (off % VF_SIZE) {
	case CQ_CFG:
		// Reset wins over enable in the same write and discards unreturned completions. The base
		// address is kept.
		if (value & CQ_RESET)
			s.cq_tail = s.cq_pending = 0, s.cq_on = false;
		else
			s.cq_on = value & CQ_ENABLE;
		break;
	case CQ_BASE:
		s.cq_base = value;
		break;
	case CQ_DOOR:
		// Handing back more than is pending stops at zero: 5 returned with 3 pending subtracts 3,
		// where a plain subtraction would wrap.
		s.cq_pending -= unsigned(value <= s.cq_pending ? value : s.cq_pending);
		break;
	case RQ_CFG:
		s.rq_on = value & RQ_ENABLE;
		break;
	case SQ_CFG:
		if (value & SQ_RESET)
			s.sq_head = s.sq_subdescs = 0, s.sq_on = false;
		else
			s.sq_on = value & SQ_ENABLE;
		break;
	case SQ_BASE:
		s.sq_base = value;
		break;
	case SQ_DOOR:
		// Frames are taken during this write, so the entries must be in memory before the
		// doorbell. Enabling the queue later sends nothing by itself: work rung earlier waits for
		// another doorbell or the end of a hold.
		s.sq_subdescs += unsigned(value);
		chip->process_tx(q);
		break;
	case RBDR_CFG:
		if (value & RBDR_RESET)
			s.rbdr_head = s.rbdr_avail = 0, s.rbdr_on = false;
		else
			s.rbdr_on = value & RBDR_ENABLE;
		break;
	case RBDR_BASE:
		s.rbdr_base = value;
		break;
	case RBDR_DOOR:
		// Buffers add up over doorbells, and receive_on takes one per frame. More than 8192 would
		// mean a ring slot posted twice.
		s.rbdr_avail += unsigned(value);
		DEVICE_EXPECT(s.rbdr_avail <= RBDR_ENTRIES, "thunderx: %u receive buffers posted", s.rbdr_avail);
		break;
	default:
		break;
	}
}

} // namespace tarn::test
