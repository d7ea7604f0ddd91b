// The RTL8180/RTL8185 model (see rtl818x.h).
#include "tests/platform/models/rtl818x.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

namespace {
// Models a wireless controller together with the radio behind it. Register writes reset the chip,
// clock the EEPROM, set PHY registers or pass words to the radio, whose decoded writes settle the
// current channel. run_tx walks linked descriptors and records each frame with its rate and
// channel, also sending it over air_fd when one is open. receive fills the next owned slot of the
// receive ring, either for a test or for pump_air, which drops frames from other channels. The
// command register must enable a direction before it moves anything.
constexpr unsigned REG_CMD = 0x37, REG_ISR = 0x3e, REG_TX_CONF = 0x40, REG_RX_CONF = 0x44, REG_EEPROM = 0x50;
constexpr unsigned REG_PHY = 0x7c, REG_PHY_READBACK = 0x7e, REG_PINS = 0x80, REG_PINS_ENABLE = 0x82;
constexpr unsigned REG_PINS_INPUT = 0x86, REG_TX_POLL = 0xd9, REG_RX_RING = 0xe4, REG_TX_RING = 0x24;
constexpr uint8_t CMD_RESET = 0x10, CMD_RX = 0x08, CMD_TX = 0x04;
constexpr uint32_t OWN = 1u << 31, EOR = 1u << 30;
constexpr uint16_t RATES[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};

// What each radio's synthesiser register holds for channels 1-14.
constexpr uint32_t MAX2820_SYNTH[14] = {0x0c, 0x11, 0x16, 0x1b, 0x20, 0x25, 0x2a,
					0x2f, 0x34, 0x39, 0x3e, 0x43, 0x48, 0x54};
constexpr uint32_t SA2400_SYNTH[14] = {0x0096c,  0x80970, 0x100974, 0x180978, 0x00980,  0x80984, 0x100988,
				       0x18098c, 0x00994, 0x80998,  0x10099c, 0x1809a0, 0x009a8, 0x009b4};
constexpr uint32_t RTL8225_SYNTH[14] = {0x085c, 0x08dc, 0x095c, 0x09dc, 0x0a5c, 0x0adc, 0x0b5c,
					0x0bdc, 0x0c5c, 0x0cdc, 0x0d5c, 0x0ddc, 0x0e5c, 0x0f72};

// Returns 0 for a value outside the table, which callers take as no change of channel. 0x11 in the
// MAX2820 table gives channel 2.
int channel_of(const uint32_t* synth, uint32_t value) {
	for (int i = 0; i < 14; i++) {
		if (synth[i] == value)
			return i + 1;
	}
	return 0;
}

// Reverses the order of four bits: 0x3 becomes 0xc. The GRF5101 decoding needs it.
uint32_t reverse4(uint32_t n) { return ((n & 1) << 3) | ((n & 2) << 1) | ((n & 4) >> 1) | ((n & 8) >> 3); }

uint32_t crc32(const bytes& data) {
	uint32_t crc = 0xffffffff;
	for (uint8_t b : data) {
		crc ^= b;
		// Subtracting the low bit from zero gives a mask of all ones or none, so the polynomial is
		// applied only when a one is shifted out.
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
	}
	return ~crc;
}
} // namespace

rtl818x_model::rtl818x_model(uint32_t busdevfn, bool is_8185, radio_type r, uint16_t vendor, uint16_t device)
    : nic_chip(busdevfn), register_model(PORT, IO_BASE, 0x100), fn(busdevfn), radio(r),
      version(is_8185 ? 0x08000000 : 0x04000000) {
	fn.set_ids(vendor, device ? device : (is_8185 ? 0x8185 : 0x8180), 0x028000);
	fn.set_bar(0, IO_BASE | 1u, 0x100);
	if (r == RTL8225 && is_8185) {
		rf_id8 = 0x588;
		rf_id9 = 0x700;
	}
	program_eeprom(MAC, uint8_t(r));
	reset();
	chip_resets = 0;
	fn.attach();
	attach();
}

rtl818x_model::~rtl818x_model() {
	detach();
	fn.detach();
}

// Carries the old words over as far as both parts reach, so programmed contents survive a change
// of size.
void rtl818x_model::fit_eeprom(unsigned address_bits) {
	std::vector<uint16_t> old = eeprom.words;
	eeprom = eeprom_93cx6(address_bits);
	for (size_t i = 0; i < old.size() && i < eeprom.words.size(); i++)
		eeprom.words[i] = old[i];
}

void rtl818x_model::program_eeprom(const uint8_t* mac, uint8_t rf_id, uint8_t cck_power, uint8_t ofdm_power) {
	auto& w = eeprom.words;
	w[6] = rf_id;
	for (unsigned i = 0; i < 3; i++)
		w[7 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
	w[0x0d] = 0x0b59;
	w[0x0e] = 0xa000;
	w[0x17] = 0x0600; // carrier-sense threshold 6
	w[0x19] = 0;
	// Each word holds the same power in both bytes, so seven words make fourteen equal entries.
	// The first run ends at 0x16, just short of the threshold in 0x17.
	for (unsigned k = 0; k < 7; k++) {
		w[0x10 + k] = uint16_t(cck_power | cck_power << 8);
		w[0x20 + k] = uint16_t(ofdm_power | ofdm_power << 8);
	}
}

// Rewrites the power words too, so custom levels must be programmed after this call.
void rtl818x_model::set_mac(const uint8_t* mac) { program_eeprom(mac, uint8_t(radio)); }

uint32_t rtl818x_model::reg32(unsigned off) const {
	// The top byte is widened before its shift, as 0x80 or more would otherwise move into the sign
	// bit of an int.
	return regs[off] | regs[off + 1] << 8 | regs[off + 2] << 16 | uint32_t(regs[off + 3]) << 24;
}

void rtl818x_model::reset() {
	chip_resets++;
	regs[REG_CMD] = reset_stuck ? CMD_RESET : 0;
	regs[REG_ISR] = regs[REG_ISR + 1] = 0;
	regs[0x3c] = regs[0x3d] = 0;
	// The ring registers survive a reset, so transmission starts again from the head the driver
	// last wrote.
	tx_desc = reg32(REG_TX_RING);
	rx_index = 0;
}

void rtl818x_model::raise(uint16_t bits) {
	uint16_t v = isr() | bits;
	regs[REG_ISR] = uint8_t(v);
	regs[REG_ISR + 1] = uint8_t(v >> 8);
}

uint64_t rtl818x_model::read(uint64_t off, unsigned width) {
	unsigned o = unsigned(off);
	// A removed card reads all ones; here the interrupt status shows it.
	if (o == REG_ISR && gone)
		return 0xffff;
	// The register shown is the one addressed by the last PHY write, with bit 8 choosing the bank.
	if (o == REG_PHY_READBACK && width == 1)
		return phy[(phy_readback_addr >> 8) & 1][phy_readback_addr & 0x7f];
	if (o == REG_PINS_INPUT && width == 2)
		return pin_input;
	if (o == REG_PINS && width == 2 && radio == RTL8225)
		return pins;
	if (o == REG_PINS_ENABLE && width == 2 && radio == RTL8225)
		return pin_enable;
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		unsigned p = o + i;
		uint8_t b = p < sizeof(regs) ? regs[p] : 0xff;
		// These bits come from the model's state, not from what was written: the EEPROM's data out
		// in programming mode, its size in the receive configuration, and the chip version in the
		// top byte of the transmit configuration.
		if (p == REG_EEPROM && (regs[p] & 0xc0) == 0x80)
			b = static_cast<uint8_t>((b & ~1u) | (eeprom.sense(eeprom_93cx6::DO) ? 1 : 0));
		else if (p == REG_RX_CONF)
			b = static_cast<uint8_t>((b & ~0x40u) | (eeprom.address_bits > 6 ? 0x40 : 0));
		else if (p == REG_TX_CONF + 3)
			b = static_cast<uint8_t>((b & ~0x0eu) | (version >> 24));
		v |= uint64_t(b) << (8 * i);
	}
	return v;
}

void rtl818x_model::write(uint64_t off, unsigned width, uint64_t value) {
	unsigned o = unsigned(off);
	if (o == REG_ISR) {
		uint16_t v = static_cast<uint16_t>(isr() & ~value);
		regs[REG_ISR] = uint8_t(v);
		regs[REG_ISR + 1] = uint8_t(v >> 8);
		return;
	}
	if (o == REG_CMD && width == 1) {
		if (value & CMD_RESET) {
			reset();
			return;
		}
		regs[REG_CMD] = static_cast<uint8_t>(value & (CMD_RX | CMD_TX));
		return;
	}
	if (o == REG_EEPROM && width == 1) {
		uint8_t old = regs[o], v = static_cast<uint8_t>(value);
		regs[o] = v;
		if ((v & 0xc0) == 0x80) {
			uint8_t changed = static_cast<uint8_t>(old ^ v);
			// Entering programming mode drives all the pins, since the EEPROM missed earlier
			// writes. Data and select go before the clock, so they are settled when its edge
			// arrives.
			if ((old & 0xc0) != 0x80)
				changed = 0x0f;
			if (changed & 0x02)
				eeprom.drive(eeprom_93cx6::DI, v & 0x02);
			if (changed & 0x08)
				eeprom.drive(eeprom_93cx6::CS, v & 0x08);
			if (changed & 0x04)
				eeprom.drive(eeprom_93cx6::SK, v & 0x04);
		}
		return;
	}
	if (o == REG_TX_POLL && width == 1) {
		if (value & 0x20)
			run_tx();
		return;
	}
	if (o == REG_PHY && width == 4) {
		uint32_t w = static_cast<uint32_t>(value);
		unsigned bank = (w >> 24) & 1, reg = w & 0x7f;
		uint8_t data = static_cast<uint8_t>(w >> 8);
		// Bit 7 asks for a write; without it the word only selects a register for reading back.
		// 0x01005a83 puts 0x5a in register 3 of bank 1.
		if (w & 0x80) {
			phy[bank][reg] = data;
			phy_log.push_back({reg | bank << 8, data});
		}
		phy_readback_addr = reg | bank << 8;
		return;
	}
	// Only the RTL8225 sees these two registers as pins. For the other radios they are halves of
	// one serial word: the low half waits here, and writing the high half sends it, so the low
	// half must come first.
	if (o == REG_PINS && width == 2) {
		if (radio == RTL8225)
			pin_write(static_cast<uint16_t>(value));
		else
			serial_low = static_cast<uint32_t>(value & 0xffff);
		return;
	}
	if (o == REG_PINS_ENABLE && width == 2) {
		if (radio == RTL8225)
			pin_enable = static_cast<uint16_t>(value);
		else
			serial_word(serial_low | static_cast<uint32_t>(value & 0xffff) << 16);
		return;
	}
	for (unsigned i = 0; i < width && o + i < sizeof(regs); i++)
		regs[o + i] = static_cast<uint8_t>(value >> (8 * i));
	// Writing a ring address restarts its walk at the head.
	if (o == REG_TX_RING && width == 4)
		tx_desc = static_cast<uint32_t>(value);
	if (o == REG_RX_RING && width == 4)
		rx_index = 0;
}

// ---- radios -------------------------------------------------------------------------------------------

void rtl818x_model::radio_write(unsigned reg, uint32_t data) {
	rf_log.push_back({reg, data});
	// A value that matches no channel leaves the current one alone, so intermediate tuning writes
	// do no harm.
	int ch = 0;
	switch (radio) {
	case MAX2820:
		if (reg == 3)
			ch = channel_of(MAX2820_SYNTH, data);
		break;
	case SA2400:
		if (reg == 0)
			ch = channel_of(SA2400_SYNTH, data);
		break;
	case GRF5101:
		// This radio takes the channel number less one, so 0 to 13 mean channels 1 to 14.
		if (reg == 0x0b && data < 14)
			ch = int(data) + 1;
		break;
	case RTL8225:
		rf_regs[reg & 0xf] = static_cast<uint16_t>(data);
		if (reg == 7)
			ch = channel_of(RTL8225_SYNTH, data);
		break;
	}
	if (ch)
		channel = ch;
}

void rtl818x_model::serial_word(uint32_t word) {
	rf_words.push_back(word);
	switch (radio) {
	case MAX2820:
		// The 12 data bits are split, the low four sitting in bits 24 to 27. 0x91000301 writes
		// 0x11 to register 3, which is channel 2.
		if ((word >> 28) == 0x9)
			radio_write((word >> 8) & 0xff, (word & 0xff) << 4 | ((word >> 24) & 0xf));
		break;
	case SA2400:
		if ((word >> 28) == 0xb)
			radio_write((word >> 24) & 0xf, word & 0xffffff);
		break;
	case GRF5101:
		// Register and data nibbles arrive bit-reversed and out of order. 0x9001aa00 decodes to
		// register 0x0b with data 5, which is channel 6.
		if ((word >> 28) == 0x9)
			radio_write(((word >> 16) & 1) | reverse4((word >> 12) & 0xf) << 1,
				    reverse4((word >> 24) & 0xf) << 12 | reverse4(word & 0xf) << 8 |
					    reverse4((word >> 4) & 0xf) << 4 | reverse4((word >> 8) & 0xf));
		break;
	case RTL8225:
		break;
	}
}

uint16_t rtl818x_model::radio_read(unsigned reg) {
	rf_reads.push_back(reg);
	reg &= 0xf;
	// Registers 8 and 9 show the identifiers only while register 0 holds 0x1b7; otherwise they
	// read back what was written.
	if ((reg == 8 || reg == 9) && rf_regs[0] == 0x1b7)
		return reg == 8 ? rf_id8 : rf_id9;
	uint16_t v = rf_regs[reg];
	if (reg == 6 && rf6_uncalibrated)
		v &= ~0x80;
	return v & 0xfff;
}

// The RTL8225 takes a bit on every clock edge while selected (select pin low); it
// answers a five-bit address once the host lets go of the data line, one bit per
// rising edge after the turn-around edge, on input bit 1.
void rtl818x_model::pin_write(uint16_t value) {
	constexpr uint16_t DATA = 1, CLOCK = 2, SELECT = 4;
	uint16_t old = pins;
	pins = value;
	// Select going low starts a fresh transfer, dropping what an earlier one left behind.
	if ((old & SELECT) && !(value & SELECT)) {
		pin_selected = true;
		shift = shifted = 0;
		reading = turned = false;
		return;
	}
	if (!(old & SELECT) && (value & SELECT)) {
		// A write counts only if exactly 16 bits came in. The last four are the register: 0x8dc7
		// writes 0x8dc to register 7, which is channel 2.
		if (pin_selected && !reading && shifted == 16)
			radio_write(shift & 0xf, (shift >> 4) & 0xfff);
		pin_selected = false;
		return;
	}
	if (!pin_selected || !((old ^ value) & CLOCK))
		return;
	bool rising = value & CLOCK;
	// The data pin's direction tells the phases apart: while the host drives it, bits shift in on
	// both clock edges.
	if (pin_enable & DATA) {
		shift = shift << 1 | (value & DATA);
		shifted++;
		return;
	}
	if (!reading) {
		reading = true;
		// The first edge after the host lets go fixes the answer; an address that is not five bits
		// long reads as 0.
		read_value = shifted == 5 ? radio_read(shift & 0x1f) : 0;
		read_bit = 11;
		turned = false;
	}
	if (!turned) {
		turned = true; // the turn-around edge carries nothing
		return;
	}
	// Twelve bits go out, bit 11 first, each on a rising edge. After the last one the input keeps
	// its level.
	if (rising && read_bit >= 0) {
		pin_input = static_cast<uint16_t>((read_value >> read_bit) & 1 ? 2 : 0);
		read_bit--;
	}
}

// ---- the rings ----------------------------------------------------------------------------------------

void rtl818x_model::hold_tx(bool hold) {
	hold_tx_ = hold;
	if (!hold)
		run_tx();
}

void rtl818x_model::run_tx() {
	if (hold_tx_ || !(regs[REG_CMD] & CMD_TX))
		return;
	bool sent_any = false;
	// A zero link ends the chain, and 64 bounds a circular one. A descriptor not owned stops the
	// walk, and tx_desc stays on it for the next poll.
	for (unsigned n = 0; n < 64 && tx_desc; n++) {
		uint32_t d[8];
		dma_read(tx_desc, d, sizeof(d));
		if (!(d[0] & OWN))
			break;
		size_t len = d[0] & 0xfff;
		air_frame f{};
		f.frame.resize(len);
		if (len)
			dma_read(d[2], f.frame.data(), len);
		unsigned code = (d[0] >> 24) & 0xf;
		// Rates count in units of 100 kb/s: code 3 gives 110, or 11 Mb/s. Codes 12 to 15 have no
		// entry and give 0.
		f.rate = code < 12 ? RATES[code] : 0;
		f.channel = channel;
		f.flags = d[0];
		f.duration = uint16_t(d[1]);
		f.plcp = uint16_t(d[1] >> 16);
		sent.push_back(f.frame);
		if (air_fd >= 0)
			sim80211_air_send(air_fd, {f.frame, 0, f.rate, channel});
		air.push_back(std::move(f));
		// Clears OWN and replaces the low half with the outcome. A failed frame is still recorded
		// as sent.
		uint32_t done = (d[0] & ~(OWN | 0xffffu)) | (tx_fails ? 3u : 0x8000u);
		dma_write32(tx_desc, done);
		tx_desc = d[4];
		sent_any = true;
	}
	if (sent_any)
		raise(ISR_TX_OK);
}

bool rtl818x_model::receive(const bytes& frame, int signal, uint16_t rate, long length, int rate_code,
			    uint32_t status) {
	if (!(regs[REG_CMD] & CMD_RX))
		return false;
	uint32_t ring = reg32(REG_RX_RING);
	uint32_t at = ring + 16 * rx_index;
	uint32_t d[4];
	dma_read(at, d, sizeof(d));
	// Unlike a delivery, a missing descriptor latches no cause; the caller learns of it only by
	// the false return.
	if (!(d[0] & OWN))
		return false;
	bytes data = frame;
	uint32_t fcs = crc32(frame);
	for (int i = 0; i < 4; i++)
		data.push_back(uint8_t(fcs >> (8 * i)));
	size_t room = d[0] & 0xfff;
	if (data.size() > room)
		return false; // the chip drops what does not fit
	dma_write(d[2], data.data(), data.size());
	// A rate outside the table reports code 0, while rate_code lets a test report any four-bit
	// code.
	int code = 0;
	for (int i = 0; i < 12; i++) {
		if (RATES[i] == rate)
			code = i;
	}
	if (rate_code >= 0)
		code = rate_code;
	uint32_t len = length >= 0 ? uint32_t(length) : uint32_t(data.size());
	uint32_t sig = uint32_t(signal < 0 ? 0 : signal > 127 ? 127 : signal);
	// The signal goes first, because the next write clears OWN and hands the descriptor to the
	// driver.
	dma_write32(at + 4, sig << 8);
	// A 100-byte frame at rate 110 is 104 long with its checksum and reports 0x00300068 when it
	// isn't the ring's last.
	dma_write32(at, (d[0] & EOR) | (len & 0xfff) | uint32_t(code & 0xf) << 20 | status);
	rx_index = (d[0] & EOR) ? 0 : rx_index + 1;
	raise(ISR_RX_OK);
	return true;
}

bool rtl818x_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// 4000 still fits the 12-bit length field, so the driver sees it whole, while the copy
		// stays at the frame's real size.
		return receive(frame, 40, 10, 4000);
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, 40, 10, 0);
	case RX_ERROR_STATUS:
		return receive(frame, 40, 10, -1, -1, 1u << 13);
	default:
		return false;
	}
}

void rtl818x_model::pump_air() {
	if (air_fd < 0)
		return;
	sim80211_frame f;
	for (int i = 0; i < 64 && sim80211_air_recv(air_fd, &f); i++) {
		// A frame on another channel is consumed and lost, and still counts towards the 64. One at
		// -60 dBm on this channel is received with signal 40.
		if (f.channel != channel)
			continue;
		// The chip's signal is a strength of 0-65; the access point speaks in dBm.
		int signal = f.signal + 100 < 0 ? 0 : f.signal + 100 > 65 ? 65 : f.signal + 100;
		receive(f.frame, signal, f.rate);
	}
}

} // namespace tarn::test
