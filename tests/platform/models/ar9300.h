#pragma once
// The AR9300 family on top of the AR9xxx model core: OTP memory behind its status
// register, the AR9300 synthesiser and RF bus, a transmit engine that walks the 23-word
// descriptors (refusing any whose checksum is wrong) and writes one 9-word entry per
// frame into the status ring between 0x830 and 0x834, and a receiver that writes its
// 48-byte status at the head of each buffer it fills. Also the builder of the stored
// EEPROM image: blocks laid downward in EEPROM or OTP.
//
// Include host headers (<vector>, <map>) before this one.
#include <map>
#include <set>
#include <vector>
#include "tests/platform/models/ar9xxx.h"

namespace tarn::test {

extern const ar9xxx_chip AR9XXX_AR9300, AR9XXX_AR9485, AR9XXX_AR9340;

struct ar9300_model : ar9xxx_model {
	static constexpr unsigned TXS_BYTES = 36, RXS_BYTES = 48;

	std::vector<uint8_t> otp = std::vector<uint8_t>(0x800, 0);
	bool otp_stuck = false;                  // the OTP status never reads valid
	std::map<uint32_t, uint32_t> stuck_ones; // register -> bits that always read 1
	uint32_t otp_latch = 0;

	// Transmit status ring and the descriptors walked.
	uint32_t ring_start = 0, ring_end = 0, ring_head = 0;
	uint32_t tx_last[QUEUES] = {};      // the last descriptor sent on each queue
	unsigned bad_checksums = 0;         // descriptors refused for their checksum
	unsigned ring_overruns = 0;         // entries the driver had not consumed when written
	std::vector<uint32_t> sent_lengths; // frame lengths from the descriptors
	// While set, the chip is slow to finish what it writes back: a transmit status entry
	// and a receive status head get everything but their done bit, which land_done()
	// writes later, with the interrupt each raises.
	bool done_late = false;
	std::vector<uint32_t> late_tx, late_rx; // entries and heads waiting for their done bit

	ar9300_model(uint32_t busdevfn, const ar9xxx_chip& chip = AR9XXX_AR9300);
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// The conformance suite's view: the address in an EEPROM patch block over template 2,
	// frames heard at 1 Mbit/s, hostile statuses as the family writes them.
	void set_mac(const uint8_t* mac) override;
	bool receive(const bytes& frame) override { return hear(frame, -40, 0x1b); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && hear(frame, -40, 0x1b, 0, long(value));
	}
	void hold_tx(bool hold) override;

	// A frame heard on the air into the next buffer the chip owns (status head not done).
	bool hear(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, uint32_t errors = 0,
		  long len_field = -1);
	void send_queue(unsigned q);
	void land_done();
	void pump();

	// ---- stored image ----
	// A block: header, data, checksum (a wrong one when `bad_sum`).
	static std::vector<uint8_t> block(unsigned code, unsigned ref, const std::vector<uint8_t>& data,
					  bool bad_sum = false);
	// A patch list of {offset increment, bytes} entries.
	static std::vector<uint8_t> patches(const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& entries);
	// Lays bytes downward from `addr` into the EEPROM or the OTP; returns the address below.
	int put_eeprom(int addr, const std::vector<uint8_t>& bytes);
	int put_otp(int addr, const std::vector<uint8_t>& bytes);
	void erase_eeprom(uint16_t value = 0xffff) { std::fill(eeprom.begin(), eeprom.end(), value); }
};

} // namespace tarn::test
