// The Myricom 10 GbE model (see myri10ge.h).
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/myri10ge.h"

namespace tarn::test {

namespace {
// The driver's register writes land in `mem` as big-endian words, and certain offsets also trigger
// work. The last word of the command window runs command(), which answers by DMA to an address
// carried in the command itself. The last word of a transmit entry queues it for send(), and the
// low address word of a receive entry posts it for write_rx(). Both paths finish in write_irq(),
// which writes the interrupt block to host memory, and a write to DEASSERT withdraws it. The
// completion queue, the interrupt block and eight receive entries must be in place before command
// 14. The PCI capability is a separate path to the strings and the EEPROM.
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
void put_be32(uint8_t* p, uint32_t v) {
	v = be32(v);
	memcpy(p, &v, 4);
}
constexpr uint32_t STRING_BASE = 0x4000;
} // namespace

// ---- the PCI function and its vendor-specific capability -------------------------------------

myri10ge_model::function::function(uint32_t busdevfn, myri10ge_model* owner)
    : pci_function_model(busdevfn), chip(owner) {
	set_ids(0x14c1, 0x0008, 0x020000);
	set_bar(0, uint32_t(BAR), BAR_SIZE);
	vs = add_capability(0x09, 0x1c);
}

// Packs four characters with the first in the top byte, so the leading "SN=3" reads as 0x534e3d33.
// Bytes past the end read as zero, and an address below the base wraps to a huge offset and does
// the same.
uint32_t myri10ge_model::string_word(uint32_t at) const {
	uint32_t w = 0;
	for (unsigned i = 0; i < 4; i++) {
		uint32_t o = at - STRING_BASE + i;
		w = (w << 8) | (o < strings.size() ? uint8_t(strings[o]) : 0);
	}
	return w;
}

int myri10ge_model::function::read(uint32_t off, unsigned width, uint32_t* value) {
	myri10ge_model& m = *chip;
	if (off < vs || off >= vs + 0x1cu)
		return pci_function_model::read(off, width, value);
	uint32_t r = off - vs;
	if (r == 0x08 && width == 4) {
		// The four bytes before the address, the last in the low byte.
		uint32_t w = 0;
		for (unsigned i = 4; i > 0; i--) {
			// Near the start of the EEPROM the subtraction wraps: address 2 with i at 4 gives
			// 0xfffffffe, which fails the size test and reads 0xff. Address 4 returns bytes 0 to
			// 3.
			uint32_t a = m.ee_addr - i;
			w = (w << 8) | (a < m.eeprom.size() ? m.eeprom[a] : 0xff);
		}
		*value = w;
	} else if (r == 0x08 && width == 1) {
		// The count drops before it is tested, so the default of 2 gives one busy answer (0x00)
		// and then 0xff.
		if (m.busy && !m.eeprom_stuck)
			m.busy--;
		*value = m.busy || m.eeprom_stuck ? 0x00 : 0xff;
	} else if (r == 0x14 && width == 4) {
		*value = m.mode == 3         ? m.string_word(m.string_addr)
			 : m.string_sel == 3 ? uint32_t(m.strings.size())
					     : 0;
	} else if (r == 0x18 && width == 4) {
		*value = m.string_sel == 3 ? STRING_BASE : 0;
	} else
		return pci_function_model::read(off, width, value);
	return 0;
}

int myri10ge_model::function::write(uint32_t off, unsigned width, uint32_t v) {
	myri10ge_model& m = *chip;
	if (off < vs || off >= vs + 0x1cu)
		return pci_function_model::write(off, width, v);
	uint32_t r = off - vs;
	switch (r) {
	// The EEPROM address arrives as three single-byte writes at offsets 5, 6 and 7; each replaces
	// its own byte and keeps the other two.
	case 5:
		m.ee_addr = (m.ee_addr & ~0xffu) | (v & 0xff);
		break;
	case 6:
		m.ee_addr = (m.ee_addr & ~0xff00u) | ((v & 0xff) << 8);
		break;
	case 7:
		m.ee_addr = (m.ee_addr & ~0xff0000u) | ((v & 0xff) << 16);
		break;
	case 0x0c:
		DEVICE_EXPECT(width == 4 && (v & 0xff) == 0xff, "myri10ge: EEPROM write set-up %#x", v);
		m.busy = m.eeprom_busy_reads;
		break;
	case 0x10:
		m.mode = uint8_t(v);
		break;
	case 0x14:
		// ee_write advances after each byte, so a run of consecutive bytes needs its address set
		// once.
		if (m.mode == 0x0b && width == 1) {
			DEVICE_EXPECT(m.ee_write < m.eeprom.size(), "myri10ge: EEPROM write at %#x", m.ee_write);
			if (m.ee_write < m.eeprom.size())
				m.eeprom[m.ee_write] = uint8_t(v);
			m.ee_write++;
		}
		break;
	case 0x18:
		// What this register means depends on mode and width: an EEPROM write address in mode
		// 0x0b, the low byte of a string address in mode 3, otherwise the selector that the reads
		// at 0x14 and 0x18 test.
		if (m.mode == 0x0b && width == 4)
			m.ee_write = v;
		else if (m.mode == 3 && width == 1)
			m.string_addr = STRING_BASE | (v & 0xff);
		else
			m.string_sel = v;
		break;
	default:
		return pci_function_model::write(off, width, v);
	}
	return 0;
}

// ---- the controller --------------------------------------------------------------------------

myri10ge_model::myri10ge_model(uint32_t busdevfn)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn, this) {
	const uint8_t mac[6] = {0x00, 0x60, 0xdd, 0x47, 0x87, 0x2e};
	set_mac(mac);
	eeprom = eeprom_image(0x2000, 0x1000, 0x200, 0, 0);
	fn.attach();
	attach();
}

myri10ge_model::~myri10ge_model() {
	detach();
	fn.detach();
}

// Builds a zeroed image with four big-endian header words, the last at offset 24, so `size` must
// be at least 28. The word at `pointer` is written when the pointer is nonzero and the word fits.
std::vector<uint8_t> myri10ge_model::eeprom_image(uint32_t size, uint32_t reserved, uint32_t options, uint32_t pointer,
						  uint32_t at_pointer) {
	std::vector<uint8_t> e(size, 0);
	put_be32(e.data() + 8, size);
	put_be32(e.data() + 12, reserved);
	put_be32(e.data() + 20, options);
	put_be32(e.data() + 24, pointer);
	if (pointer && pointer + 4 <= size)
		put_be32(e.data() + pointer, at_pointer);
	return e;
}

void myri10ge_model::set_mac(const uint8_t* m) {
	char text[64];
	::snprintf(text, sizeof(text), "MAC=%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	// The explicit lengths keep the NULs that separate the strings: 10 covers nine characters and
	// the terminator, 18 includes a NUL at both ends. The total of 49 bytes is then padded to 52,
	// a whole number of words.
	strings = std::string("SN=310912", 10) + text + std::string("\0PC=10G-PCIE-8A-C\0", 18);
	while (strings.size() % 4)
		strings.push_back('\0');
}

// Does nothing until command 31 has given the block's address. Bit 0 of valid is set here, while
// send() adds bit 1 beforehand; both, and stats, stay set until the deassert write.
void myri10ge_model::write_irq(bool stats_updated) {
	if (!irq_data)
		return;
	valid |= 1;
	if (stats_updated)
		stats = 1;
	uint8_t block[64] = {};
	put_be32(block + 24, send_done + done_ahead);
	put_be32(block + 28, link_word);
	block[62] = stats;
	block[63] = valid;
	dma_write(irq_data, block, sizeof(block));
}

// Answers each held command with zero data and a zero result. Those commands were never carried
// out, because command() returned before its switch.
void myri10ge_model::answer_stalled() {
	uint8_t r[8] = {};
	for (uint64_t response : stalled)
		dma_write(response, r, sizeof(r));
	stalled.clear();
}

void myri10ge_model::set_link(bool up_now) {
	link = up_now;
	link_word = up_now ? 1 : 0;
	write_irq(true);
}

void myri10ge_model::send(uint32_t slot) {
	// Entries are 16 bytes, so slot 3 starts at TX_RING + 0x30. The first two words are the buffer
	// address, high half first.
	uint32_t e = TX_RING + 16 * slot;
	uint64_t addr = (uint64_t(be32(mem[e])) << 32) | be32(mem[e + 4]);
	uint32_t word2 = be32(mem[e + 8]), word3 = be32(mem[e + 12]);
	uint16_t len = uint16_t(word2);
	DEVICE_EXPECT((word3 & 0xff) == 0x13 && ((word3 >> 16) & 0xff) == 1, "myri10ge: transmit flags %#x", word3);
	DEVICE_EXPECT(len >= 60 && len <= 1514, "myri10ge: transmit length %u", len);
	bytes frame(std::min<uint16_t>(len, 1514));
	dma_read(addr, frame.data(), frame.size());
	sent.push_back(frame);
	send_done++;
	valid |= 2;
	write_irq(false);
}

void myri10ge_model::hold_tx(bool hold) {
	tx_held = hold;
	// Sends the queued slots oldest first. write() also calls this with false to send an entry as
	// soon as it is complete.
	while (!tx_held && !tx_pending.empty()) {
		send(tx_pending.front());
		tx_pending.pop_front();
	}
}

// `len` is what the completion reports, while the frame's own size decides what is copied, so a
// test can make the two disagree.
bool myri10ge_model::write_rx(const bytes& frame, uint16_t len) {
	if (!up || !link || posted.empty() || !cq || frame.size() > mtu)
		return false;
	// The queue has 32 four-byte entries, the 128 bytes command 3 checks; completion 33 (rx_done
	// 32) reuses entry 0. The driver must zero an entry's length before its turn comes again.
	uint64_t entry = cq + 4 * (rx_done % 32);
	uint8_t old[4];
	dma_read(entry, old, 4);
	if (old[2] || old[3])
		return false; // the driver has not taken the completion there yet
	uint32_t e = RX_RING + 8 * posted.front();
	// The buffer is taken only after the refusals above, so a refused frame leaves it posted.
	posted.pop_front();
	uint64_t addr = (uint64_t(be32(mem[e])) << 32) | be32(mem[e + 4]);
	dma_write(addr, frame.data(), frame.size());
	uint8_t c[4] = {0x12, 0x34, uint8_t(len >> 8), uint8_t(len)};
	dma_write(entry, c, 4);
	rx_done++;
	write_irq(false);
	return true;
}

bool myri10ge_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (fault == RX_LONGER_THAN_BUFFER)
		return write_rx(frame, 1600);
	if (fault == RX_SHORTER_THAN_HEADER)
		return write_rx(frame, 10);
	return false;
}

void myri10ge_model::command() {
	uint32_t w[16];
	for (unsigned i = 0; i < 16; i++)
		w[i] = be32(mem[WINDOW + 4 * i]);
	uint32_t cmd = w[0], d0 = w[1], d1 = w[2], d2 = w[3];
	uint64_t response = (uint64_t(w[4]) << 32) | w[5];
	commands.push_back(cmd);
	if (silent)
		return;
	// Once one command is held, every later one is held too, whatever its number, until
	// answer_stalled() empties the list.
	if ((stall_at && cmd == stall_at) || !stalled.empty()) {
		stalled.push_back(response);
		return;
	}
	uint32_t data = 0, result = 0;
	switch (cmd) {
	// Reset drops the queues and counters but keeps ring memory, mtu, the station address and the
	// link word.
	case 1:
		reset_count++;
		up = false;
		cq = irq_data = 0;
		posted.clear();
		tx_pending.clear();
		tx_seen = send_done = rx_done = 0;
		valid = stats = 0;
		break;
	case 3:
		cq = (uint64_t(d1) << 32) | d0;
		DEVICE_EXPECT(dma_mapped(cq, 128), "myri10ge: completion queue outside memory");
		break;
	case 4:
		big_buffer = d0;
		break;
	case 5:
		small_buffer = d0;
		break;
	case 6:
		data = TX_RING;
		break;
	case 7:
		data = RX_RING;
		break;
	case 9:
		data = CLAIM;
		break;
	case 10:
		data = DEASSERT;
		break;
	case 11:
		data = tx_ring_bytes;
		break;
	case 12:
		data = rx_ring_bytes;
		break;
	case 13:
		DEVICE_EXPECT(d0 == 0x80000080, "myri10ge: completion queue size %#x", d0);
		break;
	case 14:
		DEVICE_EXPECT(cq && irq_data && posted.size() == 8, "myri10ge: up before the queues are set");
		up = true;
		write_irq(true); // the link as it is now
		break;
	case 16:
		mtu = d0;
		break;
	case 17:
		data = COAL;
		break;
	case 22:
		// The first four octets come from d0, top byte first, and the last two from the low half
		// of d1: 00:60:dd:47:87:2e arrives as 0x0060dd47 and 0x872e.
		for (unsigned i = 0; i < 4; i++)
			station[i] = uint8_t(d0 >> (24 - 8 * i));
		station[4] = uint8_t(d1 >> 8), station[5] = uint8_t(d1);
		break;
	case 24:
	case 26:
		break;
	case 31:
		irq_data = (uint64_t(d1) << 32) | d0;
		DEVICE_EXPECT(d2 == 64 && dma_mapped(irq_data, 64), "myri10ge: interrupt data outside memory");
		break;
	default:
		result = 1; // unknown command
	}
	// Overrides and failures change the answer alone: the case above has already taken effect,
	// even when the driver is told the command failed.
	auto o = answer_override.find(cmd);
	if (o != answer_override.end())
		data = o->second;
	if (failing.count(cmd))
		result = 5;
	uint8_t r[8];
	put_be32(r, data);
	put_be32(r + 4, result);
	dma_write(response, r, sizeof(r));
}

uint64_t myri10ge_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "myri10ge: %u-byte read of %#x", width, unsigned(off));
	return mem[uint32_t(off)];
}

void myri10ge_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "myri10ge: %u-byte write of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	auto v = uint32_t(value);
	// Stored before the triggers below, because command() and send() read the triggering word back
	// from mem.
	mem[o] = v;
	if (o == WINDOW + 60) {
		command();
	} else if (o == DEASSERT) {
		// The write deasserts the line; the firmware then clears the valid byte it wrote
		// (a stuck one leaves it).
		deasserts++;
		valid = 0;
		// With valid_stuck the model's own state still clears, and just the copy in host memory
		// keeps its old value.
		if (irq_data && !valid_stuck) {
			uint8_t zero = 0;
			dma_write(irq_data + 63, &zero, 1);
		}
		stats = 0;
	} else if (o == CLAIM) {
		DEVICE_EXPECT(be32(v) == 3, "myri10ge: claim %#x", be32(v));
		claims++;
	} else if (o == CLAIM + 4) {
		claims_after++;
	} else if (o >= TX_RING && o < TX_RING + tx_ring_bytes && (o - TX_RING) % 16 == 12) {
		uint32_t slot = (o - TX_RING) / 16;
		// Entries must be completed in ring order: with the default 256 entries, the 257th must be
		// slot 0 again.
		DEVICE_EXPECT(slot == tx_seen % (tx_ring_bytes / 16), "myri10ge: transmit entry %u out of order", slot);
		tx_seen++;
		tx_pending.push_back(slot);
		if (!tx_held)
			hold_tx(false);
	} else if (o >= RX_RING && o < RX_RING + rx_ring_bytes && (o - RX_RING) % 8 == 4) {
		posted.push_back((o - RX_RING) / 8);
	}
}

} // namespace tarn::test
