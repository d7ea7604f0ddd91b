// The three-wire EEPROM model (see eeprom_93cx6.h).
#include "tests/platform/models/eeprom_93cx6.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {
constexpr unsigned OP_EXTENDED = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3;
constexpr unsigned EXT_EWDS = 0, EXT_WRAL = 1, EXT_ERAL = 2, EXT_EWEN = 3;
} // namespace

eeprom_93cx6::eeprom_93cx6(unsigned int bits) : address_bits(bits), words(size_t(1) << bits, 0xffff) {}

bool eeprom_93cx6::busy() const { return virtual_clock_usecs() < ready_at; }

void eeprom_93cx6::drive(unsigned int line, bool level) {
	switch (line) {
	case CS:
		if (level && !cs) {
			phase = IDLE;
			status_shown = pending_status;
		} else if (!level && cs) {
			select_falls();
			status_shown = false;
		}
		cs = level;
		break;
	case SK:
		if (level && !sk && cs)
			rising_edge();
		sk = level;
		break;
	case DI:
		di = level;
		break;
	default:
		break;
	}
}

bool eeprom_93cx6::sense(unsigned int line) {
	if (line != DO || !cs)
		return true; // high impedance, pulled up
	if (phase == READ_DATA)
		return out;
	if (status_shown)
		return !busy();
	return true;
}

void eeprom_93cx6::rising_edge() {
	switch (phase) {
	case IDLE:
		// Leading zeros are not a start bit; the start bit ends the status display.
		// A busy part ignores the instruction and keeps showing its status.
		if (di && busy()) {
			phase = IGNORED;
		} else if (di) {
			status_shown = pending_status = false;
			phase = OPCODE, opcode = 0, count = 0;
		}
		break;
	case OPCODE:
		opcode = (opcode << 1) | di;
		if (++count == 2)
			phase = ADDRESS, address = 0, count = 0;
		break;
	case ADDRESS:
		address = (address << 1) | di;
		if (++count == address_bits)
			end_of_address();
		break;
	case READ_DATA:
		// Each rising edge shifts out the next bit, on into the next word.
		out = (words[address] >> (15 - count)) & 1;
		if (++count == 16)
			count = 0, address = (address + 1) & ((1u << address_bits) - 1);
		break;
	case WRITE_DATA:
		if (count < 16)
			data = (data << 1) | di, count++;
		break;
	case DONE:
	case IGNORED:
		break;
	}
}

void eeprom_93cx6::end_of_address() {
	unsigned ext = address >> (address_bits - 2);
	opcodes.push_back(opcode == OP_EXTENDED ? 0x10 | ext : opcode);
	count = 0;
	data = 0;
	switch (opcode) {
	case OP_READ:
		phase = READ_DATA;
		out = false; // the dummy zero bit
		break;
	case OP_WRITE:
		phase = WRITE_DATA;
		break;
	case OP_EXTENDED:
		phase = ext == EXT_WRAL ? WRITE_DATA : DONE;
		if (ext == EXT_EWEN)
			write_enabled = true;
		else if (ext == EXT_EWDS)
			write_enabled = false;
		break;
	default:
		phase = DONE;
		break;
	}
}

// Programming instructions take effect when chip select falls.
void eeprom_93cx6::select_falls() {
	if (phase != WRITE_DATA && phase != DONE)
		return;
	bool wral = opcode == OP_EXTENDED && (address >> (address_bits - 2)) == EXT_WRAL;
	bool eral = opcode == OP_EXTENDED && (address >> (address_bits - 2)) == EXT_ERAL;
	if (opcode == OP_WRITE || wral) {
		if (count == 16)
			program(address, uint16_t(data), wral);
	} else if (opcode == OP_ERASE || eral) {
		program(address, 0xffff, eral);
	}
	phase = IDLE;
}

void eeprom_93cx6::program(uint32_t word, uint16_t value, bool all) {
	if (!write_enabled) {
		refused++;
		return;
	}
	if (all)
		for (auto& w : words)
			w = value;
	else
		words[word] = value;
	programmed++;
	ready_at = never_ready ? ~0ULL : virtual_clock_usecs() + program_usecs;
	pending_status = true;
}

} // namespace tarn::test
