// The DP8381x model (see dp8381x.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/dp8381x.h"
#include "tests/platform/models/rx_completion.h"

namespace tarn::test {

namespace {
constexpr unsigned CR = 0x00, CFG = 0x04, MEAR = 0x08, PTSCR = 0x0c, ISR = 0x10, TXDP = 0x20, RXDP = 0x30;
constexpr unsigned RFCR = 0x48, RFDR = 0x4c;
constexpr uint32_t CR_TXE = 0x01, CR_RXE = 0x04, CR_TXD = 0x10, CR_RXD = 0x20, CR_RST = 0x100;
constexpr uint32_t CFG_LNKSTS = 1u << 31, CFG_SPDSTS1000 = 1u << 30;
constexpr uint32_t MEAR_EEDI = 0x01, MEAR_EEDO = 0x02, MEAR_EECLK = 0x04, MEAR_EESEL = 0x08;
constexpr uint32_t ISR_RXDESC = 0x02, ISR_RXORN = 0x10000, ISR_TXDESC = 0x80;
constexpr uint32_t OWN = 1u << 31, INTR = 1u << 29, OK = 1u << 27, SIZE = 0xfff;
constexpr uint32_t RFCR_ACCEPT_ALL = 0xf0000000;
constexpr unsigned MAX_WALK = 16;

// Bit i moves to bit 15 - i, so 0x0001 becomes 0x8000. Applying it twice gives the value back.
uint16_t reversed(uint16_t v) {
	uint16_t r = 0;
	for (unsigned i = 0; i < 16; i++)
		if (v & (1u << i))
			r = static_cast<uint16_t>(r | (0x8000u >> i));
	return r;
}
} // namespace

dp8381x_model::dp8381x_model(uint32_t busdevfn, bool dp83820)
    : nic_chip(busdevfn), register_model(MMIO, BAR, 0x100), is83820(dp83820), fn(busdevfn) {
	fn.set_ids(0x100b, dp83820 ? 0x0022 : 0x0020, 0x020000);
	fn.set_bar(0, 0xc400 | 1u, 0x100);
	fn.set_bar(1, uint32_t(BAR), 0x1000);
	// reset() keeps only the link bits of CFG, which are still zero here, so set_link() has to
	// come after it.
	reset();
	chip_resets = 0; // power-on is no reset the driver asked for
	set_link(true);
	fn.attach();
	attach();
}

dp8381x_model::~dp8381x_model() {
	detach();
	fn.detach();
}

void dp8381x_model::reset() {
	chip_resets++;
	// The link bits describe the cable, not anything the driver set, so they survive a reset. The
	// EEPROM contents, the hold on transmission and the log of CFG writes are left alone too.
	uint32_t cfg = reg(CFG) & (CFG_LNKSTS | CFG_SPDSTS1000);
	memset(regs, 0, sizeof(regs));
	reg(CFG) = cfg;
	memset(filter, 0, sizeof(filter));
	txdp = rxdp = 0;
	tx_on = rx_on = false;
	// Clearing the registers already makes CR read as finished. Only a stuck reset puts the bit
	// back, so a driver polling it has to time out.
	if (reset_stuck)
		reg(CR) = CR_RST;
}

void dp8381x_model::set_word(unsigned index, uint16_t value) {
	eeprom.words[index] = is83820 ? value : reversed(value);
}

// The DP83815 keeps its address one bit up across words 6-9, the DP83820 in words
// 12, 11 and 10.
void dp8381x_model::set_mac(const uint8_t* mac) {
	uint16_t m[3];
	for (unsigned i = 0; i < 3; i++)
		m[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
	if (is83820) {
		for (unsigned i = 0; i < 3; i++)
			set_word(12 - i, m[i]);
		return;
	}
	// Each word takes 15 bits of one address word and the lowest bit of the next. With m[0] =
	// 0x0001 and m[1] = 0x0003, word 6 is 0x8000 and word 7 is 0x0000 | 0x8000. The top bit of
	// word 9 stays 0.
	set_word(6, uint16_t((m[0] & 1) << 15));
	for (unsigned i = 0; i < 3; i++)
		set_word(7 + i, uint16_t((m[i] >> 1) | (i < 2 ? (m[i + 1] & 1) << 15 : 0)));
}

// A change to `gigabit` shows in CFG only after the next call here.
void dp8381x_model::set_link(bool up) {
	link = up;
	uint32_t cfg = reg(CFG) & ~(CFG_LNKSTS | CFG_SPDSTS1000);
	if (up)
		cfg |= CFG_LNKSTS | (is83820 && gigabit ? CFG_SPDSTS1000 : 0);
	reg(CFG) = cfg;
}

uint64_t dp8381x_model::pointer(unsigned off) { return reg(off) | (is83820 ? uint64_t(reg(off + 4)) << 32 : 0); }

// The link is the descriptor's first field: 8 bytes on the DP83820, 4 on the DP83815.
uint64_t dp8381x_model::link_of(uint64_t desc) {
	if (is83820) {
		uint64_t v;
		dma_read(desc, &v, 8);
		return v;
	}
	return dma_read32(desc);
}

uint64_t dp8381x_model::buffer_of(uint64_t desc) {
	if (is83820) {
		uint64_t v;
		dma_read(desc + buffer_at(), &v, 8);
		return v;
	}
	return dma_read32(desc + buffer_at());
}

uint64_t dp8381x_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "dp8381x: %u-byte register read at %#x", width, unsigned(off));
	switch (off) {
	case ISR: {
		uint32_t v = reg(ISR);
		reg(ISR) = 0;
		return v;
	}
	case MEAR:
		// EEDO comes from the EEPROM's output pin at the time of the read, never from what the
		// driver last wrote to that bit.
		return (reg(MEAR) & ~MEAR_EEDO) | (eeprom.sense(eeprom_93cx6::DO) ? MEAR_EEDO : 0);
	case PTSCR:
		return reg(PTSCR) & ~0x04u; // the reload is done at once
	default:
		return reg(unsigned(off));
	}
}

void dp8381x_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "dp8381x: %u-byte register write at %#x", width, unsigned(off));
	auto v = uint32_t(value);
	switch (off) {
	case CR:
		if (v & CR_RST) {
			reset();
			return;
		}
		// Disables are handled before enables, so a write with both bits set leaves that side
		// running. The command itself is not stored in CR.
		if (v & CR_TXD)
			tx_on = false;
		if (v & CR_RXD)
			rx_on = false;
		if (v & CR_RXE)
			rx_on = true;
		if (v & CR_TXE) {
			tx_on = true;
			// Descriptors are looked at only here and when a hold is released, so the driver must
			// write TXE again after queueing more frames.
			run_tx();
		}
		return;
	case CFG:
		cfg_writes.push_back(v);
		// The link bits are read-only to the driver: the old ones are kept whatever it writes,
		// while cfg_writes records the raw value.
		reg(CFG) = (v & ~(CFG_LNKSTS | CFG_SPDSTS1000)) | (reg(CFG) & (CFG_LNKSTS | CFG_SPDSTS1000));
		return;
	case MEAR: {
		uint32_t changed = reg(MEAR) ^ v;
		reg(MEAR) = v;
		// Data and chip select are driven before the clock, so a single write that changes data
		// and raises the clock presents the new bit at the clock edge.
		if (changed & MEAR_EEDI)
			eeprom.drive(eeprom_93cx6::DI, v & MEAR_EEDI);
		if (changed & MEAR_EESEL)
			eeprom.drive(eeprom_93cx6::CS, v & MEAR_EESEL);
		if (changed & MEAR_EECLK)
			eeprom.drive(eeprom_93cx6::SK, v & MEAR_EECLK);
		return;
	}
	case RFDR:
		// RFCR's low bits pick the word: address 4 gives index 2. A station address therefore
		// fills words 0 to 2 through addresses 0, 2 and 4.
		filter[(reg(RFCR) & 0x3ff) / 2 % 8] = v & 0xffff;
		return;
	case TXDP:
		reg(TXDP) = v;
		txdp = pointer(TXDP);
		return;
	case TXDP + 4:
		reg(TXDP + 4) = v;
		txdp = pointer(TXDP);
		return;
	case RXDP:
		reg(RXDP) = v;
		rxdp = pointer(RXDP);
		return;
	case RXDP + 4:
		reg(RXDP + 4) = v;
		rxdp = pointer(RXDP);
		return;
	default:
		if (off < sizeof(regs))
			reg(unsigned(off)) = v;
	}
}

void dp8381x_model::hold_tx(bool hold) {
	tx_held = hold;
	run_tx();
}

void dp8381x_model::run_tx() {
	// At most MAX_WALK descriptors are sent per call. `txdp` stays on the first one not sent, so
	// the next call resumes there; a zero link ends the list.
	for (unsigned n = 0; tx_on && !tx_held && txdp && n < MAX_WALK; n++) {
		uint32_t cmdsts = dma_read32(txdp + status_at());
		if (!(cmdsts & OWN))
			return;
		bytes out(cmdsts & SIZE);
		dma_read(buffer_of(txdp), out.data(), out.size());
		sent.push_back(out);
		// Status is written back only after the frame has been copied, because clearing OWN
		// returns the buffer to the driver.
		dma_write32(txdp + status_at(), (cmdsts & ~OWN) | OK);
		if (cmdsts & INTR)
			reg(ISR) |= ISR_TXDESC;
		txdp = link_of(txdp);
	}
}

bool dp8381x_model::receive(const bytes& frame, bool ok, int status_len) {
	if (!rx_on || !rxdp)
		return false;
	// A frame for another station is filtered out unless everything is accepted.
	static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	bool mine = true;
	// Filter words hold the address low byte first, and the frame must have at least its six
	// destination bytes.
	for (unsigned i = 0; i < 3; i++)
		mine = mine && frame[2 * i] == uint8_t(filter[i]) && frame[2 * i + 1] == uint8_t(filter[i] >> 8);
	if ((reg(RFCR) & RFCR_ACCEPT_ALL) != RFCR_ACCEPT_ALL && !mine && memcmp(frame.data(), broadcast, 6) != 0)
		return false;
	uint32_t cmdsts = dma_read32(rxdp + status_at());
	// OWN still set means the driver has not taken the previous frame from this descriptor, so the
	// new one is dropped as an overrun.
	if (cmdsts & OWN) {
		reg(ISR) |= ISR_RXORN;
		return false;
	}
	bytes data(frame);
	data.insert(data.end(), {0x01, 0x02, 0x03, 0x04}); // the CRC
	// The copy never exceeds the buffer size the driver put in the descriptor. A 60-byte frame is
	// 64 with its CRC, and is cut to 32 if the size field says 32.
	size_t len = data.size() < (cmdsts & SIZE) ? data.size() : (cmdsts & SIZE);
	dma_write(buffer_of(rxdp), data.data(), len);
	// `status_len` alters only the reported length, cut to 12 bits, and not the bytes copied.
	uint32_t out = OWN | (ok ? OK : 0) | (status_len >= 0 ? uint32_t(status_len) & SIZE : uint32_t(len));
	dma_write32(rxdp + status_at(), out);
	if (cmdsts & INTR)
		reg(ISR) |= ISR_RXDESC;
	rxdp = link_of(rxdp);
	return true;
}

bool dp8381x_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	rx_completion c;
	// 0xfff is the largest length the descriptor's size field can report. If the helper gives no
	// completion for the fault, nothing is delivered and the result is false.
	return hostile_completion(fault, 0xfff, &c) && receive(frame, c.good, c.length);
}

} // namespace tarn::test
