// The AR9xxx model: what the chip does with each register the driver touches.
#include <string.h>
#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/models/ar9xxx_eeprom_images.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

// Plays the chip's side of the register and DMA protocol for driver tests, with read and write as
// the driver's way in. A Q_TXE write runs walk_tx inside the register write, so sent frames,
// status words and interrupt causes are normally there when it returns. Received frames arrive
// through pump_air or a test's call to inject_rx, which asks rx_owned for a free descriptor.
// Causes collect in isr and its two secondaries until the driver clears them or a MAC reset drops
// them. Delays the driver polls for are counted in reads, not in time.
const ar9xxx_chip AR9XXX_AR5416 = {
	.device = 0x0023, .macversion = 0x0D, .macrev = 2, .long_srev = false, .pcie = false, .analog_rev = 0xC0};
const ar9xxx_chip AR9XXX_AR9280 = {
	.device = 0x002a, .macversion = 0x80, .macrev = 2, .long_srev = true, .pcie = true, .analog_rev = 0xC0};
const ar9xxx_chip AR9XXX_AR9285 = {
	.device = 0x002b, .macversion = 0xC0, .macrev = 2, .long_srev = true, .pcie = true, .analog_rev = 0xC0};
const ar9xxx_chip AR9XXX_AR9287 = {
	.device = 0x002e, .macversion = 0x180, .macrev = 3, .long_srev = true, .pcie = true, .analog_rev = 0xC0};

namespace {

// Registers.
constexpr uint32_t CR = 0x0008, RXDP = 0x000C, ISR = 0x0080, ISR_RAC = 0x00C0, ISR_S0_S = 0x00C4, ISR_S1_S = 0x00C8,
		   QTXDP = 0x0800, Q_TXE = 0x0840, Q_TXD = 0x0880, QSTS = 0x0A00, SREV = 0x4020, SYNC_CAUSE = 0x4028,
		   ASYNC_CAUSE = 0x4038, GPIO_IN = 0x4048, RTC_RC = 0x7000, RTC_RESET = 0x7040, RTC_STATUS = 0x7044,
		   RTC_FORCE_WAKE = 0x704C, DIAG_SW = 0x8048, OBS_BUS_1 = 0x806C, STA_ID0 = 0x8000,
		   PHY_CHIP_ID = 0x9818, PHY_SYNTH = 0x9874, PHY_RFBUS_REQ = 0x997C, PHY_RFBUS_GRANT = 0x9C20,
		   PHY_RADIO_ID = 0x9C00, PHY_AGC = 0x9860, PHY_CCA0 = 0x9864, PHY_IQ = 0x9920, PHY_AGC_AR9300 = 0xA2C4;
// The busy bits lie above bit 15, so no 16-bit EEPROM word can look busy.
constexpr uint32_t EEPROM_BASE = 0x2000, EEPROM_BUSY = 0x50000;
// Bits 5 and 25; either one is enough to refuse a frame.
constexpr uint32_t DIAG_RX_ABORT = 0x2000020;
// Bits that the chip clears itself when the work they start is done.
const std::map<uint32_t, uint32_t> SELF_CLEARING = {
	{PHY_AGC, 0x3}, {PHY_AGC_AR9300, 0x3}, {PHY_IQ, 0x10000}, {0x980C, 0x10000}};

uint32_t bitrev8(uint32_t v) {
	uint32_t r = 0;
	for (unsigned i = 0; i < 8; i++, v >>= 1)
		r = (r << 1) | (v & 1);
	return r;
}

struct rate_row {
	uint8_t code;
	uint16_t rate;
};
// Rates are in units of 100 kbit/s. The order matters: 20, 55 and 110 each have two codes and
// code_of returns the first, so 20 gives 0x1A and not 0x1E.
const rate_row RATES[] = {{0x1B, 10},  {0x1A, 20},  {0x19, 55},  {0x18, 110}, {0x1E, 20},
			  {0x1D, 55},  {0x1C, 110}, {0x0B, 60},  {0x0F, 90},  {0x0A, 120},
			  {0x0E, 180}, {0x09, 240}, {0x0D, 360}, {0x08, 480}, {0x0C, 540}};

} // namespace

uint16_t ar9xxx_model::rate_of(uint8_t code) {
	for (auto& r : RATES)
		if (r.code == code)
			return r.rate;
	return 0;
}

// A rate missing from the table gives 0, which no row uses as a code, so a caller can tell and put
// its own default in.
uint8_t ar9xxx_model::code_of(uint16_t rate) {
	for (auto& r : RATES)
		if (r.rate == rate)
			return r.code;
	return 0;
}

ar9xxx_model::ar9xxx_model(uint32_t busdevfn, const ar9xxx_chip& c)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn), chip(c) {
	fn.set_ids(0x168c, c.device, 0x028000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	attach();
	fn.attach();
}

ar9xxx_model::~ar9xxx_model() {
	fn.detach();
	detach();
}

bool ar9xxx_model::wrote(uint32_t r) const {
	for (auto& w : writes)
		if (w.first == r)
			return true;
	return false;
}

// 2437 gives channel 6 and 5180 gives 36; 2484 does not fit the 5 MHz steps and has its own case.
// An untuned chip gives 0, which matches no air frame that names a channel.
unsigned ar9xxx_model::channel() const {
	if (freq == 2484)
		return 14;
	if (freq >= 2412 && freq < 2484)
		return (freq - 2407) / 5;
	return freq >= 5000 ? (freq - 5000) / 5 : 0;
}

uint32_t ar9xxx_model::srev() const {
	// An AR9280 reads as 0x802FF, with 0xFF in the low byte marking the long form; an AR5416 has
	// the short form and reads as 0xD2.
	if (chip.long_srev)
		return (chip.macversion << 12) | uint32_t(chip.macrev & 0xF) << 8 | (chip.pcie ? 0 : 0x2000) | 0xFF;
	return (chip.macversion & 0xF) << 4 | (chip.macrev & 0x7);
}

uint32_t ar9xxx_model::eeprom_status_reg() const {
	// 0x300 has to be tested first, as it would also pass the 0x1C0 comparison below.
	if (chip.macversion == 0x300)
		return 0x40C8;
	return chip.macversion >= 0x1C0 ? 0x4084 : 0x407C;
}

// A MAC reset stops every DMA engine and forgets pending causes.
void ar9xxx_model::mac_reset() {
	rx_enabled = false;
	for (unsigned q = 0; q < QUEUES; q++)
		tx_running[q] = false;
	// The latched copies go too, so ISR_S0_S and ISR_S1_S cannot return causes from before the
	// reset. rxdp and txdp keep their values.
	isr = isr_s0 = isr_s1 = isr_s0_shadow = isr_s1_shadow = 0;
}

// The AR9002 channel word: band bit 29 (2 GHz), fractional bit 28, reference 26-27.
void ar9xxx_model::tune(uint32_t word) {
	synth_word = word;
	uint32_t code = word & 0x3FFFFFF;
	bool band2 = word & (1u << 29), frac = word & (1u << 28);
	unsigned ref = (word >> 26) & 3;
	// The band is tested first, so bit 28 has no effect at 2 GHz. The last form multiplies by 60
	// over a divider of 24, 12, 6 or 3: 259 with reference 3 gives 259 * 60 / 3 = 5180.
	if (band2)
		freq = uint16_t((uint64_t(code) * 15 + 0x8000) >> 16);
	else if (frac)
		freq = uint16_t((uint64_t(code) * 15 + 0x4000) >> 15);
	else if ((24 >> ref) != 0)
		freq = uint16_t(((code >> 17) & 0x1FF) * 60 / (24u >> ref));
}

uint64_t ar9xxx_model::read(uint64_t off, unsigned) {
	uint32_t r = uint32_t(off);
	reads[r]++;
	if (r >= EEPROM_BASE && r < EEPROM_BASE + 4 * 0x800) {
		// An EEPROM read takes two steps: this one picks the word (0x2014 is word 5) and restarts
		// the busy count, then the driver polls the status register for the value.
		eeprom_word = (r - EEPROM_BASE) / 4;
		eeprom_busy_left = eeprom_busy_polls;
		return 0;
	}
	// One register carries both status and data, and its offset depends on the chip, so it is
	// matched before the switch. A word in eeprom_fail stays busy for good.
	if (r == eeprom_status_reg()) {
		if (eeprom_stuck || eeprom_fail.count(eeprom_word))
			return EEPROM_BUSY;
		if (eeprom_busy_left) {
			eeprom_busy_left--;
			return EEPROM_BUSY;
		}
		return eeprom_word < eeprom.size() ? eeprom[eeprom_word] : 0xFFFF;
	}
	auto sc = SELF_CLEARING.find(r);
	if (sc != SELF_CLEARING.end()) {
		uint32_t v = reg(r);
		// With cal_busy_reads at 2, two reads still show the bits; the third clears them in regs
		// and returns them clear.
		if (v & sc->second) {
			if (cal_busy[r])
				cal_busy[r]--;
			else
				regs[r] = v &= ~sc->second;
		}
		return v;
	}
	switch (r) {
	case CR:
		return rx_enabled ? 0x4 : 0;
	case RXDP:
		return rxdp;
	case ISR:
		return isr;
	case ISR_RAC: {
		// Reading the primary status clears it and latches the secondary ones.
		uint32_t v = isr;
		// Copy before clearing: the driver reads the secondaries after this, and causes raised in
		// between must wait for the next read of ISR_RAC.
		isr_s0_shadow = isr_s0, isr_s1_shadow = isr_s1;
		isr = isr_s0 = isr_s1 = 0;
		return v;
	}
	case ISR_S0_S:
		return isr_s0_shadow;
	case ISR_S1_S:
		return isr_s1_shadow;
	case Q_TXE: {
		uint32_t v = 0;
		for (unsigned q = 0; q < QUEUES; q++)
			v |= tx_running[q] ? 1u << q : 0;
		return v;
	}
	case SREV:
		return srev();
	case SYNC_CAUSE:
		return sync_cause;
	case ASYNC_CAUSE:
		return (isr && awake()) ? 0x2 : 0;
	case GPIO_IN:
		return gpio_in;
	case RTC_RC: {
		uint32_t v = rtc_rc;
		// A write sets the count to 1, so one read still shows the reset bits and the next shows
		// 0.
		if (rtc_rc && !rtc_rc_stuck) {
			if (rtc_rc_left)
				rtc_rc_left--;
			else
				v = rtc_rc = 0;
		}
		return v;
	}
	case RTC_STATUS:
		// State 1 is held in reset, 8 coming up, 2 on and 4 asleep. With a settling count of 3,
		// the third read is the first to report 2; under rtc_never_on the count runs out and the
		// state stays 8.
		if (rtc_settle_left && --rtc_settle_left == 0 && !rtc_never_on)
			rtc_state = 2;
		return rtc_state;
	case OBS_BUS_1:
		return 0; // the receive state machine is idle
	case STA_ID0:
		return reg(r) & ~stuck_bits_8000;
	case PHY_CHIP_ID:
		return 0x41;
	case PHY_RADIO_ID: {
		// The nibbles are swapped on top of the bit reversal: 0xC0 reverses to 0x03 and reads as
		// 0x30000000.
		uint32_t x = bitrev8(chip.analog_rev);
		return ((x & 0xF0) << 20) | ((x & 0x0F) << 28);
	}
	case PHY_RFBUS_GRANT:
		return (!rf_bus_deny && (reg(PHY_RFBUS_REQ) & 1)) ? 1 : 0;
	case PHY_CCA0:
		// The noise floor is a nine-bit two's complement field at bit 20: -100 goes in as 0x19C.
		return (reg(r) & ~0x1FF00000u) | (uint32_t(noise_floor) & 0x1FF) << 20;
	case 0xA864:
		return (reg(r) & ~0x1FF00000u) | (uint32_t(noise_floor) & 0x1FF) << 20;
	default:
		break;
	}
	if (r >= QSTS && r < QSTS + 4 * QUEUES)
		return tx_running[(r - QSTS) / 4] ? 1 : 0;
	if (r >= QTXDP && r < QTXDP + 4 * QUEUES)
		return txdp[(r - QTXDP) / 4];
	return reg(r);
}

void ar9xxx_model::write(uint64_t off, unsigned, uint64_t value) {
	uint32_t r = uint32_t(off), v = uint32_t(value);
	writes.emplace_back(r, v);
	if (SELF_CLEARING.count(r)) {
		regs[r] = v;
		cal_busy[r] = cal_busy_reads;
		return;
	}
	if (r >= QTXDP && r < QTXDP + 4 * QUEUES) {
		unsigned q = (r - QTXDP) / 4;
		// The head may change only once the queue has finished or Q_TXD has stopped it.
		DEVICE_EXPECT(!tx_running[q], "TXDP %u written while the queue runs", q);
		txdp[q] = v;
		return;
	}
	switch (r) {
	case CR:
		// The stop bit wins when both are written together.
		if (v & 0x20)
			rx_enabled = false;
		else if (v & 0x4)
			rx_enabled = true;
		return;
	case RXDP:
		rxdp = v;
		return;
	case Q_TXE:
		for (unsigned q = 0; q < QUEUES; q++)
			if (v & (1u << q)) {
				// Set first, because walk_tx ignores a queue that is not running; the walk clears
				// it at the end of the list.
				tx_running[q] = true;
				walk_tx(q);
			}
		return;
	case Q_TXD:
		for (unsigned q = 0; q < QUEUES; q++)
			if (v & (1u << q))
				tx_running[q] = false;
		regs[r] = v;
		return;
	case RTC_RC:
		// A stuck reset keeps its bits whatever is written after it.
		rtc_rc = rtc_rc_stuck ? rtc_rc | (v & 3) : v & 3;
		rtc_rc_left = 1;
		// Writing 3 counts as a cold reset and 1 as a warm one; without bit 0 nothing is reset.
		if (v & 1) {
			v & 2 ? cold_resets++ : warm_resets++;
			mac_reset();
		}
		return;
	case RTC_RESET:
		// A power-on reset takes two writes, bit 0 clear and then set. Setting it on a chip not
		// held in reset leaves the state alone.
		if (!(v & 1)) {
			rtc_state = 1;
			mac_reset();
		} else if (rtc_state == 1) {
			// Coming out of reset the clock takes a few reads to report "on".
			power_on_resets++;
			rtc_state = 8;
			rtc_settle_left = rtc_settle_reads;
		}
		regs[r] = v;
		return;
	case RTC_FORCE_WAKE:
		// Wake and sleep act only from the matching state, so repeating a wake write does not
		// restart the settling count.
		if ((v & 1) && rtc_state == 4) {
			rtc_state = 8;
			rtc_settle_left = rtc_settle_reads;
		} else if (!(v & 1) && rtc_state == 2) {
			rtc_state = 4;
		}
		regs[r] = v;
		return;
	case ISR:
	case SYNC_CAUSE:
		(r == ISR ? isr : sync_cause) &= ~v; // writing ones clears them
		return;
	case PHY_SYNTH:
		tune(v);
		break;
	default:
		break;
	}
	regs[r] = v;
}

void ar9xxx_model::walk_tx(unsigned q) {
	// A held or sleeping chip returns with tx_running still set, so QSTS keeps reporting the queue
	// as busy.
	if (tx_held || !tx_running[q] || !awake())
		return;
	uint32_t addr = txdp[q];
	for (unsigned guard = 0; addr && guard < 256; guard++) {
		uint32_t d[TXD_WORDS];
		dma_read(addr, d, sizeof(d));
		if (d[23] & 1) {
			// Sent already: follow a link the driver has added since.
			if (!d[0])
				break;
			addr = txdp[q] = d[0];
			continue;
		}
		// The air takes the frame length of control 0, less the FCS the chip adds, out
		// of the buffer control 1 gives.
		unsigned buf_len = d[3] & 0xFFF, frame_len = d[2] & 0xFFF;
		std::vector<uint8_t> frame(frame_len > 4 ? frame_len - 4 : 0);
		if (!frame.empty() && buf_len)
			dma_read(d[1], frame.data(), std::min<size_t>(frame.size(), buf_len));
		uint8_t code = uint8_t(d[5]);
		sent.push_back(frame);
		sent_rates.push_back(code);
		if (air_fd >= 0)
			sim80211_air_send(air_fd, {frame, 0, rate_of(code), int(channel())});
		// Status 1: retries (and excessive retries); status 9: done, sequence number.
		uint32_t s1 = (tx_long_retries & 0xF) << 8 | (tx_fail ? 0x2 : 0);
		dma_write32(addr + 4 * 15, s1);
		// Written after status 1, because the done bit in this word hands the descriptor back.
		dma_write32(addr + 4 * 23, 1 | uint32_t(sent.size() & 0xFFF) << 1);
		isr |= 0x40 | 0x80;
		// Each queue has a bit in both halves: queue 1 sets 0x20002.
		isr_s0 |= 1u << q | 1u << (16 + q);
		// The head stays on the last descriptor sent, so the next enable finds its done bit and
		// follows a link added since.
		txdp[q] = addr;
		if (!d[0])
			break;
		addr = d[0];
	}
	isr |= 0x400; // the end of the list
	isr_s1 |= 1u << (16 + q);
	tx_running[q] = false;
}

// The next receive descriptor the chip owns (its final status word not done), or 0.
uint32_t ar9xxx_model::rx_owned() {
	// Looks at the current descriptor and at most one more. rxdp moves only when an owned one is
	// found, so a failed search can be repeated once the driver has linked more.
	uint32_t addr = rxdp;
	for (unsigned step = 0; step < 2 && addr; step++) {
		uint32_t d[13];
		dma_read(addr, d, sizeof(d));
		if (!(d[12] & 1))
			return rxdp = addr;
		// Not ours: move on only if the driver has linked a fresh descriptor after it.
		if (!d[0] || d[0] == addr)
			break;
		addr = d[0];
	}
	return 0;
}

bool ar9xxx_model::inject_rx(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, long len_field,
			     uint32_t status8, uint32_t status1) {
	// rx_owned comes last because it may move rxdp, which must not happen while the receiver is
	// off or asleep.
	if (!rx_enabled || !rxdp || !awake() || (reg(DIAG_SW) & DIAG_RX_ABORT) || !rx_owned()) {
		rx_dropped++;
		isr |= 0x10; // receive end of list
		return false;
	}
	std::vector<uint8_t> data = frame;
	data.insert(data.end(), {0, 0, 0, 0}); // the FCS, which the stack strips unchecked
	size_t done = 0;
	// A frame longer than one buffer goes on in the next, "more" set on all but the last.
	for (;;) {
		uint32_t addr = rxdp, d[13];
		dma_read(addr, d, sizeof(d));
		unsigned size = d[3] & 0xFFF;
		// With 2048-byte buffers, a 4000-byte frame and its FCS become 2048 bytes marked "more"
		// and then 1956.
		size_t n = data.size() - done < size ? data.size() - done : size;
		if (n)
			dma_write(d[1], data.data() + done, n);
		done += n;
		bool more = done < data.size();
		// A forced length, like the caller's status bits, goes to the last descriptor alone.
		uint32_t len = len_field >= 0 && !more ? uint32_t(len_field) : uint32_t(n);
		uint32_t s[9] = {};
		s[0] = uint32_t(uint8_t(rssi)) | uint32_t(uint8_t(rssi)) << 8 | 0x80u << 16 | uint32_t(rate_code) << 24;
		s[1] = (len & 0xFFF) | (more ? 0x1000 : status1);
		s[2] = tsf++;
		s[3] = 0; // antenna 0
		s[4] = uint32_t(uint8_t(rssi)) | uint32_t(uint8_t(rssi)) << 8 | 0x80u << 16 |
		       uint32_t(uint8_t(rssi)) << 24;
		s[8] = 1 | (more ? 0 : status8);
		if (!(s[8] & 0x3C))
			s[8] |= 2; // frame OK unless an error was asked for
		// Ascending order leaves descriptor word 12, which holds the done bit, until the rest is
		// in place.
		for (unsigned i = 0; i < 9; i++)
			dma_write32(addr + 4 * (4 + i), s[i]);
		if (d[0] && d[0] != addr)
			rxdp = d[0];
		if (!more)
			break;
		// The parts already written keep their "more" mark, and the call still raises the receive
		// cause and returns true.
		if (rxdp == addr || !rx_owned()) {
			rx_dropped++; // the rest is lost: no descriptor to carry it
			isr |= 0x10;
			break;
		}
	}
	isr |= 0x1;
	return true;
}

void ar9xxx_model::set_mac(const uint8_t* mac) {
	// Replaces the whole image, so earlier changes to eeprom are lost; words past the image read
	// 0xFFFF.
	eeprom = ar9xxx_image_for(chip.macversion, mac).words();
	eeprom.resize(0x800, 0xFFFF);
}

bool ar9xxx_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Only the reported length is false; the buffer gets the frame's real bytes.
		return inject_rx(frame, -40, 0x0B, 3000);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, -40, 0x0B, 0);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -40, 0x0B, -1, 0x4); // a CRC error
	case RX_PARTIAL: {
		// Longer than any buffer: the chip spreads it over two descriptors.
		bytes big = frame;
		big.resize(4000, 0xEE);
		return inject_rx(big, -40, 0x0B);
	}
	default:
		return false;
	}
}

void ar9xxx_model::hold_tx(bool hold) {
	tx_held = hold;
	if (hold)
		return;
	// A queue that had already finished is walked again too, but its done bit keeps the last frame
	// from being sent twice.
	for (unsigned q = 0; q < QUEUES; q++)
		if (txdp[q]) {
			tx_running[q] = true;
			walk_tx(q);
		}
}

void ar9xxx_model::pump_air() {
	if (air_fd < 0)
		return;
	sim80211_frame f;
	for (int i = 0; i < 64 && sim80211_air_recv(air_fd, &f); i++) {
		// Frames for other channels are still taken off the socket and count toward the 64 of one
		// call.
		if (f.channel && unsigned(f.channel) != channel())
			continue;
		uint8_t code = code_of(f.rate);
		inject_rx(f.frame, int8_t(f.signal), code ? code : 0x1B);
	}
}

} // namespace tarn::test
