#pragma once
// An EtherExpress Pro/10 (or the 10 ISA variant) at an ISA base: three register banks
// behind the command register, 32 KiB of card memory reached through the host-address
// register and the data port, a receive ring the card fills between its limits up to
// the receive stop (one outside the ring stops it nowhere), transmit blocks it sends
// from the transmit base, and a serial EEPROM of 16-bit words on four lines of bank 2.
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/models/delay_port.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct eepro_card : register_model, nic_chip {
	bool ten_isa; // the EtherExpress 10 ISA: EEPROM lines at bank 2 offset 0x0b
	uint16_t eeprom[64] = {};
	uint8_t mem[0x8000] = {};
	uint8_t bank = 0;
	uint8_t id_counter = 0;
	bool id_counts = true; // a card whose counter does not move is no Pro/10
	uint8_t int_mask = 0, config[4] = {}, station[6] = {};
	uint8_t rcv_lower = 0, rcv_upper = 0, xmt_lower = 0, xmt_upper = 0;
	uint16_t rcv_bar = 0, rcv_stop = 0, xmt_bar = 0, host = 0;
	bool receiving = false;
	unsigned rx_write = 0; // where the card stores the next frame
	unsigned selective_resets = 0, full_resets = 0;
	std::vector<uint16_t> tx_blocks; // each transmit's block address
	bool tx_held = false;
	std::vector<uint16_t> tx_pending; // blocks held back

	eepro_card(uint16_t base, bool ten, const uint8_t (&mac)[6], bool bnc = false);
	~eepro_card() override { detach(); }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

	// A frame from the wire with its status word; false when the card has no room
	// before the receive stop or is not receiving.
	bool receive_with(const bytes& frame, uint16_t status, int count = -1, int next = -1);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {} // the card reports no link
	bool receive(const bytes& frame) override { return receive_with(frame, 0x2000); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive_with(frame, 0x2000, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return selective_resets; }
	// No cause is modelled: the card reports each event in its own memory (a frame's
	// event word, a block's status word), and the driver masks every source and never
	// reads the status register.
	uint32_t causes_standing() const override { return 0; }

	unsigned rcv_area_start() const { return unsigned(rcv_lower) << 8; }
	unsigned rcv_area_end() const { return (unsigned(rcv_upper) << 8) | 0xff; }

private:
	delay_port delay{0x80};
	// EEPROM lines.
	uint8_t ee_lines = 0;
	unsigned ee_bits = 0, ee_cmd = 0, ee_out_bits = 0;
	uint16_t ee_data = 0;
	bool ee_out = true;
	uint8_t ee_read() const;
	void ee_write(uint8_t v);
	void command(uint8_t v);
	void transmit();
	void send_block(uint16_t at);
	void step_host();
	unsigned ring(unsigned addr) const;
};

} // namespace tarn::test
