// The ExaNIC adapter model (see exanic.h).
#include <string.h>
#include <deque>
#include <vector>
#include "tests/platform/models/exanic.h"

namespace tarn::test {

namespace {
constexpr uint32_t FEEDBACK_HI = 0x14, FEEDBACK_LO = 0x18, CAPS = 0x38, GPIO = 0x12c, REG_138 = 0x138;
constexpr uint32_t PORT_BASE = 0x200, PORT_STRIDE = 64;
constexpr uint32_t P_ENABLE = 0x00, P_SPEED = 0x04, P_STATUS = 0x08, P_RX_START = 0x10, P_RX_HI = 0x14, P_RX_LO = 0x18,
		   P_DOORBELL = 0x20, P_TX_OFFSET = 0x24, P_TX_SIZE = 0x28, P_REG_34 = 0x34;
// Marks a low address half as valid when the high half is 0; address_of() strips it from the
// result.
constexpr uint32_t ADDR_32BIT = 1;
struct pin_set {
	uint32_t scl_out, sda_out, sda_in;
};
// Both sets share one clock output and differ in their data lines.
constexpr pin_set PINS[2] = {{1u << 7, 1u << 4, 1u << 12}, {1u << 7, 1u << 5, 1u << 13}};
constexpr size_t FCS = 4;
// A slot of 2048 bytes less the 10 bytes that precede the frame in it.
constexpr int MAX_FRAME = 2038;

// A 64-bit address from its two halves; a high half of 0 needs the low half marked.
uint64_t address_of(uint32_t hi, uint32_t lo, const char* what) {
	DEVICE_EXPECT(hi || (lo & ADDR_32BIT), "exanic: %s low half %#x unmarked", what, lo);
	return uint64_t(hi) << 32 | (lo & ~ADDR_32BIT);
}
} // namespace

uint64_t exanic_model::tx_bar::read(uint64_t off, unsigned width) {
	uint64_t v = 0;
	// `v` starts at zero, so a narrow read comes back zero-extended.
	memcpy(&v, &mem[off], width);
	return v;
}

void exanic_model::tx_bar::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(off % width == 0, "exanic: unaligned %u-byte write at %#llx", width, (unsigned long long)off);
	memcpy(&mem[off], &value, width);
}

exanic_model::exanic_model(uint32_t busdevfn, unsigned ports, uint16_t vendor, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR0, BAR0_SIZE), fn(busdevfn) {
	fn.set_ids(vendor, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR0), BAR0_SIZE);
	fn.set_bar(2, uint32_t(BAR2), BAR2_SIZE);
	for (unsigned i = 0; i < PORTS; i++) {
		// Ports get regions 64 KB apart, of which the first `ports` use 8 slots (16 KB). The rest
		// have size 0, so no doorbell value can pass their range check.
		port[i].tx_offset = i * 0x10000;
		port[i].tx_size = i < ports ? 8 * SLOT : 0;
	}
	set_mac(MAC);
	fn.attach();
	attach();
}

exanic_model::~exanic_model() {
	detach();
	fn.detach();
}

uint64_t exanic_model::feedback_base() const { return address_of(feedback_hi, feedback_lo, "feedback"); }

void exanic_model::set_mac(const uint8_t* mac) { memcpy(eeprom.mem.data(), mac, 6); }

void exanic_model::set_link(bool up) {
	// Only port 0's link follows the test; the other ports keep their initial status.
	port[0].status = up ? port[0].status | STATUS_LINK : port[0].status & ~STATUS_LINK;
}

// The lines are open drain: an output bit set pulls its line low.
void exanic_model::drive_pins() {
	// A value above 1 means no EEPROM is wired, and it would also index past PINS.
	if (eeprom_pins > 1)
		return;
	const pin_set& pins = PINS[eeprom_pins];
	eeprom.drive(eeprom_24cxx::SCL, !(gpio & pins.scl_out));
	eeprom.drive(eeprom_24cxx::SDA, !(gpio & pins.sda_out));
}

uint64_t exanic_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "exanic: %u-byte read", width);
	// Port blocks are 64 bytes apart: offset 0x248 is 0x48 into the area, so port 1, register
	// 0x08.
	if (off >= PORT_BASE && off < PORT_BASE + PORTS * PORT_STRIDE) {
		port_state& p = port[(off - PORT_BASE) / PORT_STRIDE];
		switch ((off - PORT_BASE) % PORT_STRIDE) {
		case P_ENABLE:
			return p.enable;
		case P_SPEED:
			return p.speed;
		case P_STATUS:
			return p.status;
		case P_TX_OFFSET:
			return p.tx_offset;
		case P_TX_SIZE:
			return p.tx_size;
		default:
			return 0;
		}
	}
	switch (off) {
	case CAPS:
		return caps;
	case GPIO: {
		// The data input bits are computed from the line levels, not echoed from the last write.
		uint32_t v = gpio & ~(PINS[0].sda_in | PINS[1].sda_in);
		for (unsigned i = 0; i < 2; i++) {
			// A line with nothing on it floats high, unless the adapter itself pulls it.
			bool high = !(gpio & PINS[i].sda_out);
			// On the wired pair the EEPROM can hold the line low too, so its model decides the
			// level.
			if (i == eeprom_pins)
				high = eeprom.sense(eeprom_24cxx::SDA);
			if (high)
				v |= PINS[i].sda_in;
		}
		return v;
	}
	case FEEDBACK_HI:
		return feedback_hi;
	case FEEDBACK_LO:
		return feedback_lo;
	default:
		return 0;
	}
}

void exanic_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "exanic: %u-byte write", width);
	auto v = uint32_t(value);
	if (off >= PORT_BASE && off < PORT_BASE + PORTS * PORT_STRIDE) {
		unsigned i = unsigned((off - PORT_BASE) / PORT_STRIDE);
		port_state& p = port[i];
		switch ((off - PORT_BASE) % PORT_STRIDE) {
		case P_ENABLE:
			p.enable = v;
			break;
		case P_SPEED:
			p.speed = v;
			p.speed_writes.push_back(v);
			break;
		case P_RX_START:
			// The chunk writer starts over at the ring's first chunk, lap 0.
			p.rx_start = v;
			p.rx_pos = 0;
			break;
		case P_RX_HI:
			p.rx_hi = v;
			break;
		case P_RX_LO:
			p.rx_lo = v;
			break;
		case P_DOORBELL:
			// A held doorbell keeps the port in the top byte and the slot offset in the low 24
			// bits, enough for the 1 MB BAR: port 1 at 0x10800 becomes 0x01010800. The slot is
			// read on release, so its contents must stay put until then.
			if (tx_held)
				doorbells.push_back(i << 24 | (v & 0xffffff));
			else
				doorbell(i, v);
			break;
		case P_REG_34:
			p.reg34 = v;
			break;
		default:
			DEVICE_EXPECT(false, "exanic: write of %#x to port %u register %#llx", v, i,
				      (unsigned long long)((off - PORT_BASE) % PORT_STRIDE));
		}
		return;
	}
	switch (off) {
	case FEEDBACK_HI:
		feedback_hi = v;
		break;
	case FEEDBACK_LO:
		feedback_lo = v;
		break;
	case GPIO:
		// drive_pins() works from `gpio`, so the new value is stored first.
		gpio = v;
		drive_pins();
		break;
	case REG_138:
		reg138 = v;
		break;
	default:
		DEVICE_EXPECT(false, "exanic: write of %#x to %#llx", v, (unsigned long long)off);
	}
}

// The adapter reads the slot the doorbell names, sends its frame, and reports the
// slot's sequence number in the port's feedback word.
void exanic_model::doorbell(unsigned i, uint32_t value) {
	port_state& p = port[i];
	// A disabled port drops the doorbell without sending a frame or writing feedback.
	if (!p.enable)
		return;
	// The lower bound is tested first because the subtraction is unsigned. Port 1 starts at
	// 0x10000, so 0x10800 names its second slot.
	DEVICE_EXPECT(value >= p.tx_offset && value - p.tx_offset < p.tx_size && (value - p.tx_offset) % SLOT == 0,
		      "exanic: doorbell %#x outside port %u's slots", value, i);
	// Repeats the range check as a plain return, so the slot reads below stay inside the port's
	// region.
	if (!(value >= p.tx_offset && value - p.tx_offset < p.tx_size))
		return;
	// The slot header holds little-endian words: sequence number, feedback slot and length,
	// followed by two type bytes.
	uint16_t seq = txb.get16(value), fb_slot = txb.get16(value + 2), len = txb.get16(value + 4);
	DEVICE_EXPECT(txb.mem[value + 6] == 1 && txb.mem[value + 7] == 0, "exanic: slot type %u/%u", txb.mem[value + 6],
		      txb.mem[value + 7]);
	// The length also counts the two bytes between the header and the frame, so a 60-byte frame is
	// given as 62.
	DEVICE_EXPECT(len >= 2 && len - 2 <= MAX_FRAME, "exanic: slot length %u", len);
	DEVICE_EXPECT(fb_slot < 2048, "exanic: feedback slot %u", fb_slot);
	if (len < 2 || len - 2 > MAX_FRAME || fb_slot >= 2048)
		return;
	const uint8_t* frame = &txb.mem[value + 10];
	sent.emplace_back(frame, frame + len - 2);
	p.sent.emplace_back(frame, frame + len - 2);
	uint8_t le[2] = {uint8_t(seq), uint8_t(seq >> 8)};
	// Feedback words are two bytes each: slot 3 is at base + 6. The frame has been copied by now,
	// so the host may reuse the slot once it sees the number.
	dma_write(feedback_base() + fb_slot * 2u, le, 2);
}

void exanic_model::hold_tx(bool hold) {
	tx_held = hold;
	// Held doorbells run in the order they were rung, each removed before it is processed.
	while (!tx_held && !doorbells.empty()) {
		uint32_t d = doorbells.front();
		doorbells.pop_front();
		doorbell(d >> 24, d & 0xffffff);
	}
}

bool exanic_model::write_chunk(unsigned i, const uint8_t* data, size_t len, uint8_t length_byte, uint32_t flags) {
	port_state& p = port[i];
	// Both address halves at zero mean the host has not set up a ring.
	if (!p.enable || !(p.rx_hi || p.rx_lo))
		return false;
	uint64_t ring = address_of(p.rx_hi, p.rx_lo, "receive ring");
	// rx_pos counts on without wrapping: 16385 is index 1 on lap 1. The lap goes into the
	// trailer's top byte, which is how a host tells a new chunk from an old one; it repeats after
	// 256 laps.
	uint64_t index = p.rx_pos % CHUNKS, lap = p.rx_pos / CHUNKS;
	auto* chunk = static_cast<uint8_t*>(dma_at(ring + index * CHUNK, CHUNK));
	// Bytes between `len` and the trailer at 0x7c keep whatever the ring held before. `len` must
	// not exceed 120 or the data would run into the trailer.
	memcpy(chunk, data, len);
	uint32_t trailer = (flags & 0xf) | uint32_t(length_byte) << 8 | uint32_t(lap & 0xff) << 24;
	memcpy(chunk + 0x7c, &trailer, 4);
	p.rx_pos++;
	return true;
}

bool exanic_model::receive_on(unsigned i, const bytes& frame, uint32_t flags) {
	bytes wire = frame;
	wire.insert(wire.end(), FCS, 0xcc);
	// Chunks before the last carry length 0 and no flags. A 60-byte frame with its FCS is one
	// chunk of length 64; a 236-byte one makes 240, so two chunks with lengths 0 and 120.
	for (size_t at = 0; at < wire.size(); at += CHUNK_DATA) {
		size_t n = wire.size() - at < CHUNK_DATA ? wire.size() - at : CHUNK_DATA;
		bool last = at + n == wire.size();
		// A frame that ends on a full chunk reports its end with the length 120.
		if (!write_chunk(i, wire.data() + at, n, last ? uint8_t(n) : 0, last ? flags : 0))
			return false;
	}
	return true;
}

bool exanic_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	bytes wire = frame;
	// The total includes the FCS, which receive_on() appends: 64 resizes the frame to 60. Totals
	// below 4 have no room for it and use the single raw chunk below.
	if (field == RX_LENGTH && value >= FCS) {
		wire.resize(value - FCS, 0x77);
		return receive_on(0, wire);
	}
	wire.insert(wire.end(), FCS, 0xcc);
	// The data is capped at a chunk's 120 bytes while the length byte keeps the requested value,
	// so 200 claims more than the chunk can hold.
	size_t n = value < CHUNK_DATA ? value : CHUNK_DATA;
	wire.resize(n < wire.size() ? n : wire.size());
	return (field == RX_LENGTH || field == RX_PART_LEN) && value <= 0xff &&
	       write_chunk(0, wire.data(), wire.size(), uint8_t(value), 0);
}

bool exanic_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER: {
		bytes big = frame;
		big.resize(1600, 0x77);
		return receive_on(0, big);
	}
	case RX_SHORTER_THAN_HEADER: {
		// Two bytes end the frame: not even its FCS.
		return write_chunk(0, frame.data(), 2, 2, 0);
	}
	case RX_ERROR_STATUS:
		return receive_on(0, frame, 0x3);
	default:
		return false;
	}
}

} // namespace tarn::test
