#include "tests/platform/models/eepro_card.h"
#include <string.h>

namespace tarn::test {

eepro_card::eepro_card(uint16_t base, bool ten, const uint8_t (&mac)[6], bool bnc)
    : register_model(PORT, base, 0x10), nic_chip(~0u), ten_isa(ten) {
	set_mac(mac);
	eeprom[5] = bnc ? 0x0001 : 0x0000;
	config[1] = 0x03, config[3] = 0xc5;
	attach();
}

void eepro_card::set_mac(const uint8_t* mac) {
	// The station address, last word first, each word high byte first.
	for (unsigned i = 0; i < 3; i++)
		eeprom[4 - i] = uint16_t(mac[2 * i] << 8 | mac[2 * i + 1]);
}

bool eepro_card::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive_with(frame, 0x2000, 0x3fff);
	case RX_ERROR_STATUS:
		return receive_with(frame, 0x2001); // a CRC error
	default:
		return false;
	}
}

void eepro_card::hold_tx(bool hold) {
	tx_held = hold;
	if (hold)
		return;
	for (uint16_t at : tx_pending)
		send_block(at);
	tx_pending.clear();
}

// ---- EEPROM: start bit, 2-bit opcode, 6-bit address; a read answers a 0 then the
// word, most significant bit first, each bit after a rising clock edge. --------------

uint8_t eepro_card::ee_read() const { return uint8_t((ee_lines & 0x17) | (ee_out ? 0x08 : 0)); }

void eepro_card::ee_write(uint8_t v) {
	bool rising = (v & 0x01) && !(ee_lines & 0x01);
	ee_lines = v;
	if (!(v & 0x02)) {
		ee_bits = 0, ee_cmd = 0, ee_out_bits = 0, ee_out = true;
		return;
	}
	if (!rising)
		return;
	if (ee_bits < 9) {
		// Leading zeros before the start bit are ignored.
		if (ee_bits == 0 && !(v & 0x04))
			return;
		ee_cmd = (ee_cmd << 1) | ((v & 0x04) ? 1 : 0);
		if (++ee_bits == 9 && (ee_cmd >> 6) == 0x6) {
			ee_data = eeprom[ee_cmd & 0x3f];
			ee_out = false; // the dummy 0
			ee_out_bits = 16;
		}
		return;
	}
	if (ee_out_bits) {
		ee_out = (ee_data >> (--ee_out_bits)) & 1;
		return;
	}
	ee_out = true;
}

// ---- registers -------------------------------------------------------------------------

uint64_t eepro_card::read(uint64_t off, unsigned width) {
	if (off == 0x0e && width == 2) {
		uint16_t v = uint16_t(mem[host & 0x7fff] | (mem[(host + 1) & 0x7fff] << 8));
		step_host();
		return v;
	}
	if (width == 2) // the 16-bit registers of bank 0
		return read(off, 1) | (read(off + 1, 1) << 8);
	if (off == 0)
		return bank;
	switch (bank) {
	case 0:
		switch (off) {
		case 0x01:
			return int_mask;
		case 0x02: {
			uint8_t v = uint8_t(0x24 | (id_counter << 6));
			if (id_counts)
				id_counter = uint8_t((id_counter + 1) & 3);
			return v;
		}
		case 0x04:
			return uint8_t(rcv_bar);
		case 0x05:
			return uint8_t(rcv_bar >> 8);
		case 0x06:
			return uint8_t(rcv_stop);
		case 0x07:
			return uint8_t(rcv_stop >> 8);
		case 0x0a:
			return uint8_t(xmt_bar);
		case 0x0b:
			return uint8_t(xmt_bar >> 8);
		case 0x0c:
			return uint8_t(host);
		case 0x0d:
			return uint8_t(host >> 8);
		}
		return 0;
	case 1:
		switch (off) {
		case 0x08:
			return rcv_lower;
		case 0x09:
			return rcv_upper;
		case 0x0a:
			return ten_isa ? xmt_upper : xmt_lower;
		case 0x0b:
			return ten_isa ? xmt_lower : xmt_upper;
		}
		return 0;
	default:
		if (off >= 1 && off <= 3)
			return config[off];
		if (off >= 4 && off <= 9)
			return station[off - 4];
		if (off == (ten_isa ? 0x0b : 0x0a))
			return ee_read();
		return 0xff; // the other variant's EEPROM register: no lines behind it
	}
}

void eepro_card::write(uint64_t off, unsigned width, uint64_t value) {
	if (off == 0x0e && width == 2) {
		mem[host & 0x7fff] = uint8_t(value);
		mem[(host + 1) & 0x7fff] = uint8_t(value >> 8);
		step_host();
		return;
	}
	if (width == 2) {
		write(off, 1, value & 0xff);
		write(off + 1, 1, (value >> 8) & 0xff);
		return;
	}
	auto v = uint8_t(value);
	if (off == 0)
		return command(v);
	switch (bank) {
	case 0:
		switch (off) {
		case 0x01:
			int_mask = v;
			break;
		case 0x04:
			rcv_bar = uint16_t((rcv_bar & 0xff00) | v);
			break;
		case 0x05:
			rcv_bar = uint16_t((rcv_bar & 0x00ff) | (v << 8));
			break;
		case 0x06:
			rcv_stop = uint16_t((rcv_stop & 0xff00) | v);
			break;
		case 0x07:
			rcv_stop = uint16_t((rcv_stop & 0x00ff) | (v << 8));
			break;
		case 0x0a:
			xmt_bar = uint16_t((xmt_bar & 0xff00) | v);
			break;
		case 0x0b:
			xmt_bar = uint16_t((xmt_bar & 0x00ff) | (v << 8));
			break;
		case 0x0c:
			host = uint16_t((host & 0xff00) | v);
			break;
		case 0x0d:
			host = uint16_t((host & 0x00ff) | (v << 8));
			break;
		}
		return;
	case 1:
		switch (off) {
		case 0x01:
			break; // status
		case 0x08:
			rcv_lower = v;
			break;
		case 0x09:
			rcv_upper = v;
			break;
		case 0x0a:
			(ten_isa ? xmt_upper : xmt_lower) = v;
			break;
		case 0x0b:
			(ten_isa ? xmt_lower : xmt_upper) = v;
			break;
		}
		return;
	default:
		if (off >= 1 && off <= 3)
			config[off] = v;
		else if (off >= 4 && off <= 9)
			station[off - 4] = v;
		else if (off == (ten_isa ? 0x0b : 0x0a))
			ee_write(v);
	}
}

// The host address follows the receive ring round its end, as the card's own writes do.
void eepro_card::step_host() {
	bool in_ring = host >= rcv_area_start() && host <= rcv_area_end();
	host = uint16_t(host + 2);
	if (in_ring && host > rcv_area_end())
		host = uint16_t(rcv_area_start());
}

void eepro_card::command(uint8_t v) {
	bank = uint8_t(v & 0xc0);
	bank >>= 6;
	switch (v & 0x1f) {
	case 0x04:
		transmit();
		break;
	case 0x08:
		receiving = true, rx_write = rcv_bar;
		break;
	case 0x0b:
		receiving = false;
		break;
	case 0x0e:
		full_resets++, receiving = false;
		break;
	case 0x1e:
		selective_resets++, receiving = false;
		break;
	}
}

void eepro_card::transmit() {
	tx_blocks.push_back(xmt_bar);
	if (tx_held)
		tx_pending.push_back(xmt_bar);
	else
		send_block(xmt_bar);
}

void eepro_card::send_block(uint16_t at) {
	auto word = [&](unsigned a) { return unsigned(mem[a & 0x7fff] | (mem[(a + 1) & 0x7fff] << 8)); };
	unsigned count = word(at + 6);
	if (word(at) != 0x0004 || at + 8 + count > sizeof(mem))
		return;
	sent.emplace_back(mem + at + 8, mem + at + 8 + count);
	mem[at + 2] = 0x80, mem[at + 3] = 0x20; // done, sent
}

unsigned eepro_card::ring(unsigned addr) const {
	unsigned lo = rcv_area_start(), size = rcv_area_end() + 1 - lo;
	return addr > rcv_area_end() && addr - lo < 2 * size ? addr - size : addr;
}

bool eepro_card::receive_with(const bytes& frame, uint16_t status, int count, int next) {
	if (!receiving)
		return false;
	unsigned size_area = rcv_area_end() + 1 - rcv_area_start();
	unsigned size = unsigned(frame.size());
	unsigned need = (8 + size + 1) & ~1u;
	// Free space runs from where the card writes up to and including the receive stop;
	// an entry always leaves room for the empty event word after it.
	unsigned room = (unsigned(rcv_stop) + 1 + size_area - rx_write) % size_area;
	if (room == 0)
		room = size_area;
	// A stop outside the area is one the card never meets: it writes on round the ring,
	// over frames not yet read.
	if (rcv_stop < rcv_area_start() || rcv_stop > rcv_area_end())
		room = ~0u;
	if (need + 2 > room)
		return false;
	unsigned at = rx_write;
	unsigned next_at = ring(at + need);
	auto put = [&](unsigned a, uint8_t b) { mem[ring(a)] = b; };
	auto put16 = [&](unsigned a, unsigned v) { put(a, uint8_t(v)), put(a + 1, uint8_t(v >> 8)); };
	put16(at, 0x0008);
	put16(at + 2, status);
	put16(at + 4, next >= 0 ? unsigned(next) : next_at);
	put16(at + 6, count >= 0 ? unsigned(count) : size);
	for (unsigned i = 0; i < size; i++)
		put(at + 8 + i, frame[i]);
	put16(next_at, 0);
	rx_write = next_at;
	return true;
}

} // namespace tarn::test
