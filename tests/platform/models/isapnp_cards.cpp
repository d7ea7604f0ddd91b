/*
 * Plays the card side of ISA Plug and Play for a driver under test. Port windows pass writes to
 * write_address() and write_data() and reads to read_data(), which share the card list, the
 * latched register address and the key and isolation counters. A card moves from waiting for the
 * key to sleep, then by a wake to isolation or configuration. The driver has to send the key, wake
 * with 0, set the read port while cards are in isolation, read all identifier bits and assign a
 * number before a new card's configuration registers answer.
 */
#include "tests/platform/models/isapnp_cards.h"

namespace tarn::test {

// The new top bit is bit 0 xor bit 1, so 0x6a becomes 0xb5 and then 0xda.
static uint8_t lfsr_next(uint8_t b) { return static_cast<uint8_t>((b >> 1) | (((b ^ (b >> 1)) & 1) << 7)); }

isapnp_card::isapnp_card(const uint8_t (&vendor)[4], uint32_t number, bool bad_checksum) {
	for (unsigned i = 0; i < 4; i++) {
		serial[i] = vendor[i];
		serial[4 + i] = static_cast<uint8_t>(number >> (8 * i));
	}
	// The checksum the card's LFSR produces over the 64 identifier bits.
	uint8_t c = 0x6a;
	// Bits go in least significant first, the order in which read_data() presents them during
	// isolation.
	for (unsigned i = 0; i < 64; i++) {
		unsigned bit = (serial[i / 8] >> (i % 8)) & 1;
		c = static_cast<uint8_t>((c >> 1) | (((c ^ (c >> 1) ^ bit) & 1) << 7));
	}
	// Flipping one bit is enough to make the checksum differ from the computed one.
	serial[8] = bad_checksum ? static_cast<uint8_t>(c ^ 0x01) : c;
}

uint8_t isapnp_card::next_resource_byte() {
	resource_reads++;
	// One position runs through the nine identifier bytes, then the resources, then `fill`. A wake
	// that matches the card rewinds it.
	unsigned pos = resource_pos++;
	if (pos < 9)
		return serial[pos];
	pos -= 9;
	return pos < resources.size() ? resources[pos] : fill;
}

std::vector<uint8_t> isapnp_resources(const std::vector<std::vector<uint8_t>>& ldids, bool end) {
	// Version item, then an ANSI identifier string (a large item).
	std::vector<uint8_t> r = {0x0a, 0x10, 0x10, 0x82, 0x05, 0x00, 'T', 'a', 'r', 'n', '!'};
	// An id should have four bytes, since the item announces five and the flags byte is the fifth.
	for (const auto& id : ldids) {
		r.push_back(0x15); // logical device id, 5 bytes: the id and a flags byte
		r.insert(r.end(), id.begin(), id.end());
		r.push_back(0x00);
		r.insert(r.end(), {0x22, 0x20, 0x00});                               // IRQ 5
		r.insert(r.end(), {0x47, 0x01, 0x00, 0x03, 0x00, 0x03, 0x10, 0x20}); // I/O port
		r.insert(r.end(), {0x1c, 0x41, 0xd0, 0x80, 0x28});                   // compatible id
	}
	// Without the end item a reader runs on into the card's fill bytes.
	if (end)
		r.insert(r.end(), {0x79, 0x00});
	return r;
}

uint64_t isapnp_bus_model::port_window::read(uint64_t, unsigned width) {
	// Accesses of another width are counted for the test but still served.
	bus->wrong_width += width != 1;
	return which == 2 ? bus->read_data() : 0xff;
}

void isapnp_bus_model::port_window::write(uint64_t, unsigned width, uint64_t value) {
	bus->wrong_width += width != 1;
	if (which == 0)
		bus->write_address(uint8_t(value));
	else if (which == 1)
		bus->write_data(uint8_t(value));
}

void isapnp_bus_model::write_address(uint8_t value) {
	address = value;
	if (value == 0x01)
		isolation_reads = 0;
	// Cards waiting for the key follow the writes with their LFSR; a wrong byte
	// starts them over.
	uint8_t expect = 0x6a;
	// The expected byte is rebuilt from the start value: position 0 expects 0x6a, position 1
	// expects 0xb5.
	for (unsigned i = 0; i < key_pos; i++)
		expect = lfsr_next(expect);
	if (value == expect) {
		if (++key_pos == 32) {
			key_pos = 0;
			for (isapnp_card* c : cards)
				if (c->state == isapnp_card::WAIT_FOR_KEY)
					c->state = isapnp_card::SLEEP;
		}
	} else {
		// A wrong byte that is itself 0x6a already counts as the first of a new key.
		key_pos = value == 0x6a ? 1 : 0;
	}
}

void isapnp_bus_model::write_data(uint8_t value) {
	for (isapnp_card* c : cards) {
		if (c->state == isapnp_card::WAIT_FOR_KEY)
			continue;
		switch (address) {
		case 0x00: // set read port
			if (c->state == isapnp_card::ISOLATION) {
				// The value holds bits 2-9 of the port and the low two are ones: 0x80 selects
				// 0x203.
				uint16_t port = static_cast<uint16_t>((value << 2) | 3);
				if (port != read_port) {
					// Detached before the base changes, so the window is not registered under an
					// address it no longer has.
					read_data_port.detach();
					read_data_port.base = port;
					read_data_port.attach();
					read_port = port;
				}
				// Several cards may hear the same write; comparing with the last entry records it
				// once.
				if (read_ports_set.empty() || read_ports_set.back() != port)
					read_ports_set.push_back(port);
			}
			break;
		case 0x02:
			if (value & 0x04)
				c->csn = 0;
			if (value & 0x02)
				c->state = isapnp_card::WAIT_FOR_KEY;
			break;
		case 0x03: // wake
			// Cards without a number match 0 and enter isolation together, while a numbered card
			// goes straight to configuration. Active cards that do not match go to sleep.
			if (c->csn == value) {
				c->state = value ? isapnp_card::CONFIG : isapnp_card::ISOLATION;
				c->resource_pos = 0;
				isolation_reads = 0;
			} else if (c->state == isapnp_card::ISOLATION || c->state == isapnp_card::CONFIG) {
				c->state = isapnp_card::SLEEP;
			}
			break;
		case 0x06: // the card that won isolation takes its number
			// 144 is two reads for each of the 72 identifier bits, so a number is not taken before
			// isolation has run to its end.
			if (c->state == isapnp_card::ISOLATION && isolation_reads >= 144) {
				c->csn = value;
				c->state = isapnp_card::CONFIG;
			}
			break;
		case 0x07:
			if (c->state == isapnp_card::CONFIG)
				c->selected = value;
			break;
		default:
			if (c->state != isapnp_card::CONFIG || c->selected >= c->logdevs.size())
				break;
			auto& ld = c->logdevs[c->selected];
			// The I/O base arrives as two byte writes, and each keeps the other half.
			if (address == 0x30)
				ld.active = value;
			else if (address == 0x60)
				ld.ioaddr = static_cast<uint16_t>((ld.ioaddr & 0x00ff) | (value << 8));
			else if (address == 0x61)
				ld.ioaddr = static_cast<uint16_t>((ld.ioaddr & 0xff00) | value);
			else if (address == 0x70)
				ld.irq = value;
		}
	}
}

uint8_t isapnp_bus_model::read_data() {
	if (address == 0x01) {
		// Two reads per identifier bit; cards with a 0 bit that see another card drive
		// leave isolation after the second read.
		unsigned bit = isolation_reads / 2;
		bool second = isolation_reads % 2;
		isolation_reads++;
		if (bit >= 72)
			return 0xff;
		std::vector<isapnp_card*> ones, zeros;
		for (isapnp_card* c : cards) {
			if (c->state != isapnp_card::ISOLATION)
				continue;
			((c->serial[bit / 8] >> (bit % 8)) & 1 ? ones : zeros).push_back(c);
		}
		// With no 1 bit among the cards nobody drives the bus, so it reads 0xff and no card drops
		// out.
		if (ones.empty())
			return 0xff;
		if (second)
			for (isapnp_card* c : zeros)
				c->state = isapnp_card::SLEEP;
		return second ? 0xaa : 0x55;
	}
	// The first card in configuration answers; unique numbers and the wake leave one such card at
	// a time.
	for (isapnp_card* c : cards) {
		if (c->state != isapnp_card::CONFIG)
			continue;
		switch (address) {
		case 0x04:
			return c->next_resource_byte();
		case 0x05:
			return 0x01;
		case 0x06:
			return c->csn;
		case 0x07:
			return static_cast<uint8_t>(c->selected);
		}
		if (c->selected >= c->logdevs.size())
			return 0x00;
		auto& ld = c->logdevs[c->selected];
		switch (address) {
		case 0x30:
			return ld.active;
		case 0x60:
			return static_cast<uint8_t>(ld.ioaddr >> 8);
		case 0x61:
			return static_cast<uint8_t>(ld.ioaddr);
		case 0x70:
			return ld.irq;
		}
		return 0x00;
	}
	return 0xff;
}

} // namespace tarn::test
