/*
 * Simulates a network board at register level so a driver can be run against it. On ISA,
 * id_write() and id_shift() take the board from waiting, through contention on the shared ID bus,
 * to active; until then register reads give all ones. Once it decodes, read() and write() act on
 * the selected window, and a write to offset 0x0e goes to command(), which picks windows, enables
 * or resets each direction and acknowledges causes. Transmit bytes gather in tx_byte() and leave
 * as whole frames through tx_drain(). Received frames enter rx_fifo through queue() and leave by
 * rx_byte() and the discard command.
 */
#include "tests/platform/models/etherlink3.h"
#include <string.h>
#include "drivers/bus/pci/pci.h"

namespace tarn::test {

namespace {
// The ID sequence every board watches the ID port for.
struct id_sequence_table {
	uint8_t v[255];
	// Each byte is the previous one shifted left, XORed with 0xcf when a 1 falls out of the top.
	// From 0xff this gives 0xff, 0x31, 0x62, 0xc4, 0x47 and so on.
	id_sequence_table() {
		uint8_t x = 0xff;
		for (unsigned i = 0; i < 255; i++) {
			v[i] = x;
			bool carry = x & 0x80;
			x = uint8_t(x << 1);
			if (carry)
				x ^= 0xcf;
		}
	}
};
const id_sequence_table id_sequence;
} // namespace

etherlink3_board::etherlink3_board(uint16_t b, const uint8_t (&mac)[6], uint32_t busdevfn, uint16_t device)
    : register_model(PORT, b, 0x10), nic_chip(busdevfn), base(b), on_isa(busdevfn == ON_ISA) {
	set_mac(mac);
	eeprom[3] = 0x9150;
	eeprom[7] = 0x6d50;
	eeprom[8] = uint16_t((b - 0x200) >> 4) & 0x1f; // transceiver 0: TP
	// Only a PCI board gets a configuration-space function; ISA and slot boards are reached by
	// their port range alone.
	if (busdevfn != ON_ISA && busdevfn != IN_SLOT) {
		fn = std::make_unique<pci_function_model>(busdevfn);
		fn->set_ids(0x10b7, device, 0x020000);
		fn->set_bar(0, b | PCI_BASE_ADDRESS_SPACE_IO, 0x20);
		fn->attach();
		available = 0x08;
	}
	attach();
}

void etherlink3_board::set_mac(const uint8_t* m) {
	// The high byte of each word comes first, so a MAC starting 00:60 gives word 0 = 0x0060. Words
	// 10-12 hold the same copy. `station` is untouched: receive() matches what the driver writes
	// there through window 2.
	for (unsigned i = 0; i < 3; i++)
		eeprom[i] = eeprom[10 + i] = uint16_t(m[2 * i] << 8 | m[2 * i + 1]);
}

void etherlink3_board::power_on() {
	window = 0;
	config_ctrl = 0;
	media = 0;
	filter = 0;
	rx_enabled = tx_enabled = coax = false;
	latched = 0;
	tx_bytes.clear();
	tx_queue.clear();
	tx_status.clear();
	rx_fifo.clear();
	// An ISA board loses its activation here, so decoding() turns false and the driver must repeat
	// the whole ID sequence before the registers answer again.
	if (on_isa) {
		id_state = ID_WAIT;
		seq_pos = 0;
		tag = 0;
	}
}

// ---- the ID port -----------------------------------------------------------------------

void etherlink3_board::id_write(uint8_t v) {
	if (id_state == ACTIVE)
		return;
	if (id_state == ID_WAIT) {
		// A wrong byte restarts the match, but if it equals the first byte of the sequence it
		// already counts as position 1.
		if (v == id_sequence.v[seq_pos])
			seq_pos++;
		else
			seq_pos = v == id_sequence.v[0] ? 1 : 0;
		if (seq_pos == 255) {
			id_state = ID_COMMAND;
			contending = true;
			shift_bits = 0;
		}
		return;
	}
	if (v == 0x00) {
		id_state = ID_WAIT;
		seq_pos = 0;
	} else if ((v & 0xc0) == 0x80) {
		// Loading a word makes id_drives() true for the next 16 reads of the ID port, top bit
		// first.
		if (contending)
			shift = eeprom[v & 0x3f], shift_bits = 16;
	} else if ((v & 0xf8) == 0xd0) {
		if (contending)
			tag = v & 7;
	} else if ((v & 0xf8) == 0xd8) {
		// Boards with the named tag rejoin and the others drop out. Tags are 0 after power-on, so
		// 0xd8 brings back every board not yet tagged.
		contending = tag == (v & 7u);
	} else if ((v & 0xe0) == 0xe0 && contending) {
		// The low five bits encode the base: 0xf0 means 0x200 + (0x10 << 4) = 0x300. A different
		// base is counted, yet the board still activates at its own.
		if (0x200 + ((v & 0x1f) << 4) != base)
			activation_mismatches++;
		id_state = ACTIVE;
	}
}

// Boards drive their bit; a board that drives 0 while another drives 1 leaves.
void etherlink3_board::id_shift(unsigned bus_bit) {
	if (!id_drives())
		return;
	// The bus carries the OR of the driven bits, so a mismatch can only be a 0 against another
	// board's 1.
	if (id_bit() != bus_bit)
		contending = false;
	shift = uint16_t(shift << 1);
	shift_bits--;
}

uint64_t t509_id_bus::read(uint64_t off, unsigned) {
	touched.push_back(uint16_t(base + off));
	if (base + off != port)
		return others;
	bool driven = false;
	unsigned bit = 0;
	// The bus bit must be complete before any board shifts, because id_shift() compares against it
	// and then moves on to the next bit.
	for (etherlink3_board* b : boards)
		if (b->id_drives())
			driven = true, bit |= b->id_bit();
	if (!driven)
		return 0xff;
	for (etherlink3_board* b : boards)
		b->id_shift(bit);
	return bit;
}

void t509_id_bus::write(uint64_t off, unsigned, uint64_t value) {
	touched.push_back(uint16_t(base + off));
	if (base + off != port)
		return;
	for (etherlink3_board* b : boards)
		b->id_write(uint8_t(value));
}

// ---- registers -------------------------------------------------------------------------

uint64_t etherlink3_board::read(uint64_t off, unsigned width) {
	if (!decoding()) {
		stray++;
		return ~0ull;
	}
	// Command and status sit at 0x0e in every window, so this test precedes the window switch.
	// With cmd_busy at 2, two status reads show 0x1000 and the third does not.
	if (off == 0x0e) {
		uint16_t s = uint16_t(window << 13 | status_causes());
		if (cmd_busy || busy_forever) {
			s |= 0x1000;
			if (cmd_busy)
				cmd_busy--;
		}
		return s;
	}
	switch (window) {
	case 0:
		switch (off) {
		case 0x04:
			return present | config_ctrl;
		case 0x06:
			return eeprom[8];
		case 0x08:
			return resource_config;
		case 0x0a:
			return eeprom_stuck ? 0x8000 : 0;
		case 0x0c:
			return eeprom_data;
		}
		break;
	case 1:
		if (off == 0x00) {
			uint64_t v = rx_byte();
			if (width == 2)
				v |= uint64_t(rx_byte()) << 8;
			return v;
		}
		if (off == 0x08)
			return rx_status();
		// Reading shows the newest status without removing it; a write to the same offset pops it.
		if (off == 0x0b)
			return tx_status.empty() ? 0 : tx_status.back();
		if (off == 0x0c)
			return FIFO_BYTES - fifo_used();
		break;
	case 3:
		if (off == 0x00 && width == 4)
			return internal_config;
		if (off == 0x08)
			return available;
		break;
	case 4:
		if (off == 0x0a)
			return media;
		break;
	}
	return 0;
}

void etherlink3_board::write(uint64_t off, unsigned width, uint64_t value) {
	if (!decoding()) {
		stray++;
		return;
	}
	if (off == 0x0e) {
		command(uint16_t(value));
		return;
	}
	switch (window) {
	case 0:
		// Writing 0x0a latches the addressed EEPROM word for a later read of 0x0c. While
		// eeprom_stuck is set nothing is latched and the busy bit stays up.
		if (off == 0x04)
			config_ctrl = uint16_t(value & 1);
		else if (off == 0x08)
			resource_config = uint16_t(value);
		else if (off == 0x0a && !eeprom_stuck)
			eeprom_data = eeprom[value & 0x3f];
		break;
	case 1:
		if (off == 0x00) {
			tx_byte(uint8_t(value));
			if (width == 2)
				tx_byte(uint8_t(value >> 8));
		} else if (off == 0x0b && !tx_status.empty()) {
			tx_status.pop_back();
		}
		break;
	case 2:
		// Bytes go in lowest first, and the bound at 6 keeps a wide write from running past the
		// address.
		for (unsigned i = 0; i < width && off + i < 6; i++)
			station[off + i] = uint8_t(value >> (8 * i));
		break;
	case 3:
		if (off == 0x00 && width == 4)
			internal_config = uint32_t(value);
		break;
	case 4:
		if (off == 0x0a)
			media = uint16_t(value);
		break;
	}
}

void etherlink3_board::command(uint16_t value) {
	commands.push_back(value);
	// The top five bits select the command and the low eleven are its argument: 0x0801 is command
	// 1 with argument 1, selecting window 1.
	uint16_t arg = value & 0x7ff;
	switch (value >> 11) {
	case 0x00:
		reset_count++, power_on(), cmd_busy = 2;
		break;
	case 0x01:
		window = arg & 7;
		break;
	case 0x02:
		coax = true;
		break;
	case 0x03:
		rx_enabled = false;
		break;
	case 0x04:
		rx_enabled = true;
		break;
	case 0x05:
		reset_count++, rx_enabled = false, rx_fifo.clear(), cmd_busy = 2;
		break;
	case 0x08:
		// Discard drops the front frame whether or not it was read to its end.
		if (!rx_fifo.empty())
			rx_fifo.pop_front();
		cmd_busy = 1;
		break;
	case 0x09:
		tx_enabled = true, tx_drain();
		break;
	case 0x0a:
		tx_enabled = false;
		break;
	case 0x0b:
		reset_count++, tx_enabled = false, tx_bytes.clear(), tx_queue.clear(), tx_status.clear();
		cmd_busy = 2;
		break;
	case 0x0d:
		// Only latched bits can be acknowledged. Bits 0x0010 and 0x0004 are worked out afresh from
		// rx_fifo and tx_status, so they stand until those are emptied.
		latched &= uint16_t(~arg);
		break;
	case 0x10:
		filter = arg & 7;
		break;
	case 0x17:
		coax = false;
		break;
	}
}

uint16_t etherlink3_board::status_causes() const {
	return uint16_t(latched | (rx_fifo.empty() ? 0 : 0x0010) | (tx_status.empty() ? 0 : 0x0004));
}

// ---- transmit --------------------------------------------------------------------------

unsigned etherlink3_board::fifo_used() const {
	unsigned used = unsigned(tx_bytes.size());
	// A queued frame costs its 4-byte preamble plus its length rounded up to a dword: 61 bytes
	// take 4 + 64 = 68.
	for (const bytes& f : tx_queue)
		used += 4 + unsigned((f.size() + 3) & ~size_t(3));
	return used;
}

void etherlink3_board::tx_byte(uint8_t b) {
	tx_bytes.push_back(b);
	if (tx_bytes.size() < 4)
		return;
	// The first two bytes carry the length, low byte first. For 61 the frame is complete at byte
	// 68, and 3 pad bytes are recorded and left out of the queued frame.
	size_t len = (tx_bytes[0] | tx_bytes[1] << 8) & 0x7ff;
	size_t padded = (len + 3) & ~size_t(3);
	if (tx_bytes.size() < 4 + padded)
		return;
	if (len > 1514)
		tx_faults++;
	pads.push_back(unsigned(padded - len));
	tx_queue.emplace_back(tx_bytes.begin() + 4, tx_bytes.begin() + 4 + ptrdiff_t(len));
	tx_bytes.clear();
	tx_drain();
}

void etherlink3_board::tx_drain() {
	while (tx_enabled && !tx_held && !tx_queue.empty()) {
		// The injected error applies to one frame, which is dropped rather than sent. Clearing
		// tx_enabled also ends this loop, so later frames stay queued.
		if (next_tx_error) {
			tx_status.push_back(uint8_t(0x80 | next_tx_error));
			latched |= 0x0001;
			next_tx_error = 0;
			tx_enabled = false; // an error stops the transmitter until it is reset
		} else {
			sent.push_back(tx_queue.front());
		}
		tx_queue.pop_front();
	}
}

void etherlink3_board::hold_tx(bool hold) {
	tx_held = hold;
	tx_drain();
}

// ---- receive ---------------------------------------------------------------------------

bool etherlink3_board::queue(const bytes& frame, bool error, size_t arrived) {
	if (!rx_enabled)
		return false;
	size_t used = 0;
	// Whole frames count against the space, including bytes already read or still to arrive.
	for (const rx_entry& e : rx_fifo)
		used += e.data.size();
	if (used + frame.size() > FIFO_BYTES)
		return false;
	rx_fifo.push_back(rx_entry{frame, 0, arrived, error});
	latched |= 0x0001;
	return true;
}

bool etherlink3_board::receive(const bytes& frame) {
	if (frame.size() < 6)
		return false;
	bool bcast = memcmp(frame.data(), "\xff\xff\xff\xff\xff\xff", 6) == 0;
	// Filter bit 0 admits the station address, bit 1 multicast and bit 2 broadcast. Broadcast also
	// has the group bit set, so it is excluded from the multicast test.
	bool accept = (bcast && (filter & 4)) || (!bcast && (frame[0] & 1) && (filter & 2)) ||
		      (memcmp(frame.data(), station, 6) == 0 && (filter & 1));
	if (!accept)
		return false;
	return queue(frame, false, rx_chunk ? rx_chunk : frame.size());
}

bool etherlink3_board::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER: {
		// The source frame must fit in these 2047 bytes, since it is copied over the filler.
		bytes big(0x7ff, 0x5a); // the count field's largest value
		memcpy(big.data(), frame.data(), frame.size());
		return queue(big, false, big.size());
	}
	case RX_SHORTER_THAN_HEADER:
		return queue(bytes(frame.begin(), frame.begin() + 3), false, 3);
	case RX_ERROR_STATUS:
		return queue(frame, true, frame.size());
	default:
		return false;
	}
}

uint16_t etherlink3_board::rx_status() {
	if (rx_fifo.empty())
		return 0x8000;
	rx_entry& e = rx_fifo.front();
	bool complete = e.arrived >= e.data.size();
	// The count is what has arrived but not been read. A 100-byte frame with rx_chunk 40, left
	// unread, reports 0x8028, 0x8050, then 0x0064.
	uint16_t s = uint16_t(e.arrived - e.read) & 0x7ff;
	if (!complete)
		s |= 0x8000;
	if (e.error)
		s |= 0x4000;
	// The rest keeps arriving while the driver looks.
	if (!complete && rx_chunk)
		e.arrived = std::min(e.data.size(), e.arrived + rx_chunk);
	return s;
}

uint8_t etherlink3_board::rx_byte() {
	if (rx_fifo.empty() || rx_fifo.front().read >= rx_fifo.front().arrived) {
		rx_overreads++;
		return 0;
	}
	rx_entry& e = rx_fifo.front();
	return e.data[e.read++];
}

} // namespace tarn::test
