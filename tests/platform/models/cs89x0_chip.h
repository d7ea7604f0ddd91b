#pragma once
// A Crystal CS8900/CS8920 at an ISA base: the PacketPage reached through its pointer
// and data ports, the serial EEPROM behind the EEPROM command and data registers, the
// line status of the twisted-pair port, and a test frame that comes back sent when the
// port it leaves by (AUI, or coax through the DC-DC converter) has a cable, and sent
// with its carrier lost when it has none.
#include <map>
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

struct cs89x0_chip : register_model {
	uint16_t chip_type, revision;
	uint16_t pointer;
	std::map<uint16_t, uint16_t> pp; // registers as last written
	std::vector<uint16_t> eeprom = std::vector<uint16_t>(64);
	bool eeprom_present = true;
	bool eeprom_stuck = false; // busy for ever
	bool tp_cable = false, aui_cable = false, bnc_cable = false;
	bool dc_dc_polarity = false;    // adapter configuration bit 7
	unsigned negotiation_reads = 3; // auto-negotiation status reads while busy
	bool full_duplex = true;
	unsigned resets = 0;
	std::vector<uint8_t> tx_frame; // the last frame written to the transmit port
	unsigned tx_expected = 0;

	cs89x0_chip(uint16_t base, uint16_t type, uint16_t rev)
	    : register_model(PORT, base, 0x10), chip_type(type), revision(rev), pointer(0) {
		attach();
	}
	~cs89x0_chip() override { detach(); }

	// The configuration words at EEPROM word 0x1c: MAC, ISA configuration, memory base,
	// auto-negotiation and adapter configuration, with the checksum word that makes the
	// sum 0 (off by one when `bad_sum`).
	void configure(const uint8_t (&mac)[6], uint16_t isa_cnf, uint16_t mem, uint16_t auto_neg, uint16_t adapter,
		       bool bad_sum = false) {
		uint16_t w[20] = {uint16_t(mac[0] | mac[1] << 8),
				  uint16_t(mac[2] | mac[3] << 8),
				  uint16_t(mac[4] | mac[5] << 8),
				  isa_cnf,
				  mem,
				  0,
				  0,
				  auto_neg,
				  adapter};
		uint16_t sum = 0;
		for (unsigned i = 0; i < 19; i++)
			sum = uint16_t(sum + w[i]);
		w[19] = uint16_t(-sum + (bad_sum ? 1 : 0));
		for (unsigned i = 0; i < 20; i++)
			eeprom[0x1c + i] = w[i];
		dc_dc_polarity = adapter & 0x0080;
	}
	uint16_t reg(uint16_t r) const {
		auto it = pp.find(r);
		return it == pp.end() ? 0 : it->second;
	}
	bool converter_on() const { return bool(reg(0x0114) & 0x8000) != dc_dc_polarity; }

	uint16_t pp_read(uint16_t r) {
		switch (r) {
		case 0x0000:
			return 0x630e;
		case 0x0002:
			return uint16_t(chip_type | (revision << 8));
		case 0x0042:
			return eeprom[reg(0x0040) & 0x3f];
		case 0x0128:
			return tx_event;
		case 0x0134:
			return (tp_cable && !(reg(0x0112) & 0x0100)) ? 0x0080 : 0;
		case 0x0136: {
			// The EEPROM stays busy for a couple of reads after each command.
			bool busy = eeprom_stuck || busy_reads;
			if (busy_reads)
				busy_reads--;
			return uint16_t((eeprom_present ? 0x0200 : 0) | (busy ? 0x0100 : 0) | 0x0080);
		}
		case 0x0138:
			return tx_expected ? 0x0100 : 0;
		case 0x013e:
			if (negotiation_reads) {
				negotiation_reads--;
				return 0x0080;
			}
			return full_duplex ? 0x8000 : 0;
		}
		return reg(r);
	}
	void pp_write(uint16_t r, uint16_t v) {
		if (r == 0x0114 && (v & 0x0040))
			resets++;
		if (r == 0x0040)
			busy_reads = 2;
		pp[r] = v;
	}

	uint64_t read(uint64_t off, unsigned width) override {
		switch (off) {
		case 0x0a:
			return pointer | 0x3000;
		case 0x0c: {
			uint16_t v = pp_read(pointer);
			return width == 1 ? (v & 0xff) : v;
		}
		case 0x0d:
			return pp_read(pointer) >> 8;
		}
		return width == 1 ? 0xff : 0xffff;
	}
	void write(uint64_t off, unsigned width, uint64_t value) override {
		auto v = uint16_t(value);
		switch (off) {
		case 0x00:
			if (tx_frame.size() < tx_expected) {
				tx_frame.push_back(uint8_t(v));
				tx_frame.push_back(uint8_t(v >> 8));
				if (tx_frame.size() >= tx_expected)
					transmitted();
			}
			return;
		case 0x04:
			return;
		case 0x06:
			tx_expected = v, tx_frame.clear(), tx_event = 0;
			return;
		case 0x0a:
			pointer = v;
			return;
		case 0x0c:
			if (width == 1)
				pp_write(pointer, uint16_t((reg(pointer) & 0xff00) | (v & 0xff)));
			else
				pp_write(pointer, v);
			return;
		case 0x0d:
			pp_write(pointer, uint16_t((reg(pointer) & 0x00ff) | (v << 8)));
			return;
		}
	}

private:
	unsigned busy_reads = 0;
	uint16_t tx_event = 0;
	void transmitted() {
		tx_expected = 0;
		uint16_t line = reg(0x0112);
		bool out_aui = line & 0x0100;
		bool sent = (line & 0x0080) && out_aui;
		bool carrier = converter_on() ? bnc_cable : aui_cable;
		// Onto a port without a cable the frame still leaves, but the carrier is lost.
		tx_event = sent ? (carrier ? 0x0100 : 0x0140) : 0x0040;
	}
};

} // namespace tarn::test
