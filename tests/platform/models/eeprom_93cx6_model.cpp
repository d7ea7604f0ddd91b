// The 93Cx6 model (see eeprom_93cx6_model.h).
#include "tests/platform/models/eeprom_93cx6_model.h"

namespace tarn::test {

void eeprom_93cx6_model::drive(bool select, bool clock, bool data_in) {
	if (select && !selected_) {
		phase_ = START;
		count_ = opcode_ = address_ = 0;
		shift_ = 0;
		out_ = busy_ ? false : true;
	}
	if (!select && selected_) {
		// A write is committed when the part is deselected after its 16 data bits.
		if (pending_write_) {
			pending_write_ = false;
			words[pending_address_ % words.size()] = pending_value_;
			writes++;
			busy_ = busy_polls;
		}
		phase_ = IDLE;
		out_ = true;
	}
	selected_ = select;
	bool rise = select && clock && !clock_;
	clock_ = clock;
	if (rise)
		rising(data_in);
}

void eeprom_93cx6_model::rising(bool bit) {
	switch (phase_) {
	case START:
		// While programming the part only shows its status; leading zeros are no start.
		if (busy_) {
			if (--busy_ == 0)
				out_ = true;
			return;
		}
		if (bit)
			phase_ = OPCODE;
		return;
	case OPCODE:
		opcode_ = (opcode_ << 1) | bit;
		if (++count_ == 2) {
			phase_ = ADDRESS;
			count_ = 0;
		}
		return;
	case ADDRESS:
		address_ = (address_ << 1) | bit;
		if (++count_ == address_bits)
			end_of_address();
		return;
	case READ:
		out_ = (shift_ >> 15) & 1;
		shift_ = (shift_ << 1) & 0xffff;
		if (++count_ % 16 == 0) {
			address_ = (address_ + 1) % words.size();
			shift_ = words[address_];
		}
		return;
	case WRITE_DATA:
		shift_ = (shift_ << 1) | bit;
		if (++count_ == 16) {
			pending_write_ = write_enabled;
			pending_address_ = address_;
			pending_value_ = static_cast<uint16_t>(shift_);
			phase_ = DONE;
		}
		return;
	default:
		return;
	}
}

void eeprom_93cx6_model::end_of_address() {
	count_ = 0;
	unsigned top = address_ >> (address_bits - 2);
	switch (opcode_) {
	case 2: // read: the dummy zero, then the word
		address_ %= words.size();
		shift_ = words[address_];
		out_ = false;
		phase_ = READ;
		return;
	case 1:
		phase_ = WRITE_DATA;
		shift_ = 0;
		return;
	case 0:
		if (top == 3)
			write_enabled = true;
		else if (top == 0)
			write_enabled = false;
		phase_ = DONE;
		return;
	default: // erase: not used by the drivers here
		phase_ = DONE;
		return;
	}
}

} // namespace tarn::test
