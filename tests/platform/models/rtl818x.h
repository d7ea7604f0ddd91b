#pragma once
// A Realtek RTL8180/RTL8185 wireless controller in an I/O BAR, with its radio: a
// 93C46/93C56 EEPROM on the 0x50 lines, a self-clearing reset, an interrupt status
// that ones acknowledge, a transmitter that on a poll of 0xd9 sends the descriptors it
// owns in order (following each descriptor's link), a receiver that fills only the
// descriptors it owns, the baseband behind the PHY access register, and one of four
// radios: a serial-word radio (GRF5101, MAX2820, SA2400) whose words it logs, or an
// RTL8225 decoded from its pins. The radio's synthesiser settings give the channel it
// hears and sends on. Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/nic_chip.h"
#include "tests/platform/models/eeprom_93cx6.h"

namespace tarn::test {

struct rtl818x_model : nic_chip, register_model {
	enum radio_type { SA2400 = 3, MAX2820 = 4, GRF5101 = 5, RTL8225 = 9 };
	static constexpr uint16_t IO_BASE = 0xc100;
	static constexpr uint8_t MAC[6] = {0x00, 0xe0, 0x4c, 0x81, 0x85, 0x01};
	static constexpr uint16_t ISR_RX_OK = 0x0001, ISR_TX_OK = 0x0080;

	// A frame as it went on the air.
	struct air_frame {
		bytes frame;
		uint16_t rate;     // 100 kbit/s; 0 for a code the chip has no rate for
		int channel;       // the radio's channel when it went; 0 if not tuned
		uint32_t flags;    // descriptor word 0 as handed over
		uint16_t duration; // RTS/CTS duration
		uint16_t plcp;
	};
	// One register write a radio or the baseband took.
	struct reg_write {
		unsigned reg;
		uint32_t value;
		bool operator==(const reg_write&) const = default;
	};

	pci_function_model fn;
	eeprom_93cx6 eeprom{6};
	radio_type radio;
	uint32_t version; // transmit configuration bits 25-27
	uint8_t regs[256] = {};
	bool reset_stuck = false;
	bool hold_tx_ = false;
	bool tx_fails = false; // completions report not sent, with 3 retries
	bool gone = false;     // off the bus: the interrupt status reads all ones
	unsigned chip_resets = 0;

	// Serial radios: every 32-bit word, and the (register, data) it carried.
	std::vector<uint32_t> rf_words;
	std::vector<reg_write> rf_log; // also the RTL8225's register writes
	// The RTL8225: its 16 registers and the values registers 8 and 9 read as after
	// register 0 took 0x1b7 (0x588 and 0x700 on the second variant).
	uint16_t rf_regs[16] = {};
	uint16_t rf_id8 = 0x000, rf_id9 = 0x000;
	bool rf6_uncalibrated = false; // register 6 reads without bit 7
	std::vector<unsigned> rf_reads;
	// The baseband: OFDM (bank 0) and CCK (bank 1) registers.
	uint8_t phy[2][128] = {};
	std::vector<reg_write> phy_log; // reg | bank << 8
	int channel = 0;

	std::vector<air_frame> air;
	int air_fd = -1; // datagrams {channel, signal, rate LE} + frame, both ways

	rtl818x_model(uint32_t busdevfn, bool is_8185, radio_type r, uint16_t vendor = 0x10ec, uint16_t device = 0);
	~rtl818x_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// The EEPROM image: RF id, address, powers (CCK, and OFDM on the 8185).
	void fit_eeprom(unsigned address_bits);
	void program_eeprom(const uint8_t* mac, uint8_t rf_id, uint8_t cck_power = 10, uint8_t ofdm_power = 12);
	// Receives a frame on the current channel (its FCS added); false when the receiver
	// is off or owns no descriptor. `length` and `rate_code` replace what the chip would
	// report; `status` ORs error bits in.
	bool receive(const bytes& frame, int signal, uint16_t rate, long length = -1, int rate_code = -1,
		     uint32_t status = 0);
	// Takes the datagrams waiting on air_fd, each heard when sent on the tuned channel.
	void pump_air();
	void run_tx();

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return receive(frame, 40, 10); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field == RX_RATE)
			return receive(frame, 40, 10, -1, int(value));
		return field == RX_LENGTH && receive(frame, 40, 10, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	uint16_t isr() const { return static_cast<uint16_t>(regs[0x3e] | regs[0x3f] << 8); }
	// The status keeps each cause until a one is written back to it.
	// A chip off the bus asserts nothing; its causes wait for it to come back.
	uint32_t causes_standing() const override { return gone ? 0 : isr(); }
	uint32_t reg32(unsigned off) const;

private:
	uint32_t tx_desc = 0; // bus address of the next transmit descriptor
	unsigned rx_index = 0;
	uint32_t serial_low = 0;
	// RTL8225 pins.
	uint16_t pins = 0, pin_enable = 0, pin_input = 0;
	bool pin_selected = false;
	uint32_t shift = 0;
	unsigned shifted = 0;
	bool reading = false, turned = false;
	uint16_t read_value = 0;
	int read_bit = 0;
	uint32_t phy_readback_addr = 0;

	void reset();
	void raise(uint16_t bits);
	void serial_word(uint32_t word);
	void radio_write(unsigned reg, uint32_t data);
	void pin_write(uint16_t value);
	uint16_t radio_read(unsigned reg);
};

} // namespace tarn::test
