#pragma once
// A register-level model of the AR5212 family (and its AR5210/AR5211 forebears) for host
// tests: identification registers, an EEPROM behind its status and data registers, the
// bits the chip clears itself, a synthesiser that tunes to what it is programmed with,
// one transmit queue that walks its descriptors only once enabled, a receive list it
// fills only where it owns the descriptor, and an air side speaking the simulated
// radio's datagrams {channel u8, signal s8, rate u16 LE} + frame.
//
// Include host headers (<vector>, <map>) before this one.
#include <map>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct ar5212_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfea00000;
	static constexpr uint32_t BAR_SIZE = 0x10000;
	static constexpr uint8_t MAC[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};

	pci_function_model fn;
	unsigned version;
	uint32_t srev = 0x56, phy_rev = 0x41;
	uint16_t radio5 = 0x56, radio2 = 0x56; // radio revisions the probe register answers
	std::map<uint32_t, uint32_t> regs;
	std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x400, 0);
	std::map<uint32_t, int> eeprom_fault; // word -> 1 failure bit, 2 never done
	uint32_t eeprom_word_5210 = 0;        // the word the AR5210's last window read named
	uint32_t stuck_bits_9820 = 0;         // bits of the self-test register that read 0

	// DMA state
	bool rx_enabled = false;
	uint32_t rxdp = 0, txdp = 0, tx_last = 0;
	bool tx_held = false, tx_running = false;
	bool tx_stuck = false; // the queue's status reports frames pending whatever is done
	bool rx_stuck = false; // the receiver stays on after it is told to stop
	// Interrupt causes: the primary status and the five secondary ones (per-queue bits),
	// and the copies of the secondaries that a read of the primary's read-and-clear
	// register latches.
	uint32_t isr = 0, sisr[5] = {}, sisr_latched[5] = {};
	unsigned chip_resets = 0;
	uint16_t freq = 0;                                   // what the synthesiser is tuned to
	std::vector<uint16_t> sent_rates;                    // beside nic_chip::sent
	std::vector<std::pair<uint32_t, uint32_t>> sent_ctl; // control words 2 and 3 of each
	std::vector<std::pair<uint32_t, uint32_t>> writes;   // every register write, in order
	int air_fd = -1;

	explicit ar5212_model(uint32_t busdevfn, unsigned version = 2, uint16_t device = 0x0013);
	~ar5212_model() override;
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame, 20, 0x1b); }
	// Receive errors the chip can report, in its own terms; each version writes those
	// it has into its status words (the AR5212 has no FIFO error, the older chips no
	// MIC error).
	enum rx_error : unsigned { CRC = 1u << 0, FIFO = 1u << 1, DECRYPT = 1u << 2, PHY = 1u << 3, MIC = 1u << 4 };
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, 20, 0x1b, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// The primary status holds its causes until the driver reads the read-and-clear copy
	// (the AR5210: its status register) or writes ones to them.
	uint32_t causes_standing() const override { return isr; }
	// A frame heard on the air into the next descriptor the chip owns; `len_field` (when
	// not -1) replaces the length the chip would write, `errors` are rx_error bits.
	bool inject_rx(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, long len_field = -1,
		       unsigned errors = 0);
	void walk_tx();
	// Frames from the air socket for the channel the synthesiser is on.
	void pump_air();
	unsigned channel() const;
	uint32_t reg(uint32_t r) const {
		auto it = regs.find(r);
		return it == regs.end() ? 0 : it->second;
	}
	bool wrote(uint32_t r) const;
};

} // namespace tarn::test
