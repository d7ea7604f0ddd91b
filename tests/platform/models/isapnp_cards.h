#pragma once
// ISA Plug and Play cards on one bus, as the cards behave: each recognises the
// initiation key written to the ADDRESS port, takes part in isolation by driving
// 0x55/0xaa for the 1 bits of its serial identifier (and drops out when another card
// drove while its own bit was 0), takes a card select number, and answers its
// configuration registers and resource data on the read port it was told.
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

struct isapnp_card {
	enum state_type { WAIT_FOR_KEY, SLEEP, ISOLATION, CONFIG };
	struct logical_device {
		uint16_t ioaddr = 0;
		uint8_t irq = 0;
		uint8_t active = 0;
	};

	uint8_t serial[9] = {};         // vendor id, serial number, checksum
	std::vector<uint8_t> resources; // after the serial identifier; read past it gives `fill`
	uint8_t fill = 0xff;
	std::vector<logical_device> logdevs;

	state_type state = WAIT_FOR_KEY;
	uint8_t csn = 0;
	unsigned resource_pos = 0;
	unsigned selected = 0;
	unsigned resource_reads = 0;

	// A card with vendor id bytes `vendor`, serial number `number` and a correct checksum
	// (or a wrong one when `bad_checksum`).
	isapnp_card(const uint8_t (&vendor)[4], uint32_t number, bool bad_checksum = false);
	uint8_t next_resource_byte();
};

// The resource data of logical devices with the given 4-byte ids (little-endian bytes
// as the card keeps them), with a few other items around them, ending in the end item.
std::vector<uint8_t> isapnp_resources(const std::vector<std::vector<uint8_t>>& ldids, bool end = true);

struct isapnp_bus_model {
	std::vector<isapnp_card*> cards;
	uint8_t address = 0;
	unsigned key_pos = 0;
	unsigned isolation_reads = 0;
	std::vector<uint16_t> read_ports_set; // every read port a card was told, in order
	uint16_t read_port = 0;
	unsigned wrong_width = 0; // accesses that were not bytes

	struct port_window : register_model {
		isapnp_bus_model* bus;
		int which; // 0 ADDRESS, 1 WRITE_DATA, 2 the read port
		port_window(isapnp_bus_model* b, int w, uint64_t base)
		    : register_model(PORT, base, 1), bus(b), which(w) {}
		uint64_t read(uint64_t, unsigned width) override;
		void write(uint64_t, unsigned width, uint64_t value) override;
	};
	port_window address_port{this, 0, 0x279};
	port_window write_data_port{this, 1, 0xa79};
	port_window read_data_port{this, 2, 0};

	isapnp_bus_model() {
		address_port.attach();
		write_data_port.attach();
	}
	void add(isapnp_card* card) { cards.push_back(card); }

	void write_address(uint8_t value);
	void write_data(uint8_t value);
	uint8_t read_data();
};

} // namespace tarn::test
