// The I2C EEPROM model (see eeprom_24cxx.h).
#include "tests/platform/models/eeprom_24cxx.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

eeprom_24cxx::eeprom_24cxx(size_t size) : mem(size, 0xff) {}

bool eeprom_24cxx::busy() const { return virtual_clock_usecs() < ready_at; }

// Parts above 256 bytes take the high address bits from the device address.
unsigned eeprom_24cxx::block_bits() const {
	if (word_bytes > 1)
		return 0;
	unsigned blocks = unsigned((mem.size() + 255) / 256);
	return blocks > 1 ? blocks - 1 : 0;
}

void eeprom_24cxx::drive(unsigned int line, bool level) {
	if (line == SCL) {
		if (level && !scl)
			scl = true, scl_rises();
		else if (!level && scl)
			scl = false, scl_falls();
		return;
	}
	if (line != SDA)
		return;
	bool before = sda();
	master_sda = level;
	if (scl && stuck_clocks == 0 && before != sda())
		sda() ? stop() : start();
}

bool eeprom_24cxx::sense(unsigned int line) { return line == SDA ? sda() : scl; }

void eeprom_24cxx::start() {
	starts++;
	pending.clear(); // a write not ended by a stop is not made
	state = ADDRESS;
	shift = 0, bits = 0;
	ack_clock = acking = false;
	sda_out = true;
}

void eeprom_24cxx::stop() {
	stops++;
	if (!pending.empty()) {
		for (auto& [at, value] : pending)
			store(at, value);
		pending.clear();
		commits++;
		ready_at = virtual_clock_usecs() + write_usecs;
	}
	state = IDLE;
	sda_out = true;
}

void eeprom_24cxx::scl_rises() {
	if (stuck_clocks) {
		stuck_clocks--;
		return;
	}
	if (state == IDLE)
		return;
	if (ack_clock) {
		if (state == READ_DATA)
			master_acked = !sda();
		return;
	}
	if (state != READ_DATA) {
		shift = uint8_t((shift << 1) | sda());
		bits++;
	}
}

void eeprom_24cxx::scl_falls() {
	if (stuck_clocks || state == IDLE)
		return;
	if (ack_clock) {
		// The ninth clock is over.
		ack_clock = acking = false;
		sda_out = true;
		bits = 0, shift = 0;
		if (state == READ_DATA && !read_next && !master_acked) {
			state = IDLE; // the master wants no more
			return;
		}
		if (read_next || state == READ_DATA) {
			read_next = false;
			state = READ_DATA;
			load_byte();
		}
		return;
	}
	if (state == READ_DATA) {
		if (bits < 8) {
			sda_out = (out >> (7 - bits)) & 1;
			bits++;
		} else {
			sda_out = true; // released for the master's acknowledge
			ack_clock = true;
		}
		return;
	}
	if (bits == 8) {
		byte_received();
		ack_clock = true;
		sda_out = !acking;
	}
}

void eeprom_24cxx::byte_received() {
	switch (state) {
	case ADDRESS: {
		address_bytes.push_back(shift);
		unsigned device = shift >> 1;
		if ((device & ~block_bits()) != device_address || busy()) {
			state = IDLE; // not ours, or still writing: no acknowledge
			return;
		}
		block = device & block_bits();
		acking = true;
		if (shift & 1) {
			read_next = true;
		} else {
			state = WORD;
			word = 0, word_seen = 0;
		}
		return;
	}
	case WORD:
		word = (word << 8) | shift;
		acking = true;
		if (++word_seen < word_bytes)
			return;
		pointer = uint32_t(word_bytes > 1 ? word : (block << 8) | word) % uint32_t(mem.size());
		state = WRITE_DATA;
		return;
	case WRITE_DATA: {
		uint32_t page = pointer - pointer % page_size;
		pending.emplace_back(pointer, shift);
		pointer = page + (pointer + 1) % page_size;
		acking = true;
		return;
	}
	default:
		return;
	}
}

// Presents the first bit of the next byte at once; the other seven follow on falling
// clock edges.
void eeprom_24cxx::load_byte() {
	out = fetch(pointer);
	pointer = (pointer + 1) % uint32_t(mem.size());
	sda_out = (out >> 7) & 1;
	bits = 1;
}

} // namespace tarn::test
