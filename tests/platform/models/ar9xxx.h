#pragma once
// A register-level model of the AR9xxx 802.11n chips (AR5416 to AR9287; the AR9300
// family model builds on it) for host tests: the version register in either format, the
// EEPROM behind its busy bits, the real-time-clock block with its self-clearing reset
// bits and power states, calibration bits that clear when the work is done, the RF-bus
// grant, a synthesiser that tunes to its channel word, an AR5416-format DMA engine (ten
// transmit queues walked only once enabled, a receive list filled only where the chip
// owns the descriptor) and an air side speaking the simulated radio's datagrams
// {channel u8, signal s8, rate u16 LE} + frame.
//
// Include host headers (<vector>, <map>) before this one.
#include <map>
#include <set>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct ar9xxx_chip {
	uint16_t device;     // PCI device id
	uint32_t macversion; // as the driver decodes it
	uint16_t macrev;
	bool long_srev; // the version register's long format
	bool pcie;
	uint8_t analog_rev; // what the RF revision readback names
};
// The chips the tests run, by name.
extern const ar9xxx_chip AR9XXX_AR5416, AR9XXX_AR9280, AR9XXX_AR9285, AR9XXX_AR9287;

struct ar9xxx_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe800000;
	static constexpr uint32_t BAR_SIZE = 0x20000;
	static constexpr unsigned QUEUES = 10;
	static constexpr uint32_t TXD_WORDS = 24, RXD_WORDS = 24;

	pci_function_model fn;
	ar9xxx_chip chip;
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> writes; // every register write, in order
	std::map<uint32_t, unsigned> reads;                // reads of each register

	// EEPROM: 16-bit words; a read of 0x2000 + 4n starts word n, the status register
	// stays busy (0x50000) for `eeprom_busy_polls` reads, then gives the word.
	std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x800, 0xffff);
	unsigned eeprom_busy_polls = 2;
	bool eeprom_stuck = false;      // busy for ever
	std::set<uint32_t> eeprom_fail; // words whose access never completes
	uint32_t eeprom_word = 0;
	unsigned eeprom_busy_left = 0;

	// Real-time clock: 0x7044 states 1 shutdown, 2 on, 4 sleep, 8 waking.
	uint32_t rtc_state = 1;
	unsigned rtc_settle_reads = 2, rtc_settle_left = 0;
	uint32_t rtc_rc = 0; // 0x7000 reset bits, clearing themselves
	unsigned rtc_rc_left = 0;
	bool rtc_rc_stuck = false, rtc_never_on = false;
	unsigned warm_resets = 0, cold_resets = 0, power_on_resets = 0;

	// Baseband.
	bool rf_bus_deny = false;
	uint16_t freq = 0;       // what the synthesiser is tuned to
	uint32_t synth_word = 0; // the last channel word written to 0x9874
	int16_t noise_floor = -100;
	unsigned cal_busy_reads = 1;           // reads a calibration bit stays set
	std::map<uint32_t, unsigned> cal_busy; // register -> reads left
	uint32_t stuck_bits_8000 = 0;          // bits of the self-test register that read 0
	uint32_t gpio_in = 0;

	// DMA and interrupts.
	bool rx_enabled = false;
	uint32_t rxdp = 0;
	uint32_t txdp[QUEUES] = {};
	bool tx_running[QUEUES] = {};
	bool tx_held = false;         // the queues accept work but send nothing
	unsigned tx_long_retries = 0; // retries written into each status
	bool tx_fail = false;         // report excessive retries
	uint32_t isr = 0, isr_s0 = 0, isr_s1 = 0, isr_s0_shadow = 0, isr_s1_shadow = 0;
	uint32_t sync_cause = 0;
	uint32_t tsf = 0;
	std::vector<uint8_t> sent_rates; // rate code of series 0, beside nic_chip::sent
	unsigned rx_dropped = 0;         // frames heard with no descriptor to put them in
	int air_fd = -1;

	explicit ar9xxx_model(uint32_t busdevfn, const ar9xxx_chip& chip);
	~ar9xxx_model() override;
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// The shared conformance suite's view: the address lives in the EEPROM image of the
	// chip's layout; hostile completions are a length past the buffer, a zero length, a
	// CRC error and a frame that goes on in the next descriptor.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame, -40, 0x0B); }
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, -40, 0x0B, long(value));
	}
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return warm_resets + cold_resets + power_on_resets; }
	// The MAC's primary status, which a read of its read-and-clear copy or ones written
	// to it clear, beside the host interface's synchronous causes, which ones written
	// clear.
	uint32_t causes_standing() const override { return isr | sync_cause; }

	// A frame heard on the air into the next receive descriptors the chip owns, with the
	// FCS appended (a frame longer than a buffer goes on in the next, "more" set before);
	// `len_field` (when not -1) replaces the length the chip writes in the last and
	// `status8` and `status1` bits are added to its final and second status words.
	bool inject_rx(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, long len_field = -1,
		       uint32_t status8 = 0, uint32_t status1 = 0);
	void walk_tx(unsigned q);
	void pump_air();
	unsigned channel() const;
	uint32_t reg(uint32_t r) const {
		auto it = regs.find(r);
		return it == regs.end() ? 0 : it->second;
	}
	bool wrote(uint32_t r) const;
	// Frame rate codes the chip knows, in 100 kbit/s (0 for none).
	static uint16_t rate_of(uint8_t code);
	static uint8_t code_of(uint16_t rate);

protected:
	uint32_t rx_owned();
	uint32_t srev() const;
	uint32_t eeprom_status_reg() const;
	void mac_reset();
	void tune(uint32_t word);
	bool awake() const { return rtc_state == 2; }
};

} // namespace tarn::test
