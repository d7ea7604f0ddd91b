// The Velocity model (see velocity.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/velocity.h"
#include "tests/platform/models/rx_completion.h"

namespace tarn::test {

namespace {
// Emulates the controller over one 256-byte register array: plain offsets only store bytes, while
// a few trigger work in write(), such as a reset, an MII command or a transmit run. Tests act from
// the other side through receive(), set_link() and hold_tx(). Both ring paths need the base, size
// and enable bits the driver stored in the array, then follow the OWN bit of each descriptor in
// host memory. Completions latch bits in ISR, which stand until the driver writes ones there or
// resets the chip.
constexpr unsigned CR0_SET = 0x08, CR1_SET = 0x09, CR3_SET = 0x0b, CR0_CLR = 0x0c, CR1_CLR = 0x0d, CR3_CLR = 0x0f;
constexpr unsigned ISR = 0x24, TXQCSR = 0x30, RXRING = 0x38, TXRING = 0x40, RXSIZE = 0x50;
constexpr unsigned TXSIZE = 0x52, RXCOMMIT = 0x5e, MIISR = 0x6d, PHYSR = 0x6e, MIICR = 0x70, MIIADR = 0x71;
constexpr unsigned MIIDATA = 0x72, EECSR = 0x93;
constexpr uint8_t CR0_RXON = 0x04, CR0_TXON = 0x08, CR1_RESET = 0x80, MIISR_IDLE = 0x80, PHYSR_LINK = 0x40;
constexpr uint8_t MIICR_AUTOPOLL = 0x80, MIICR_RCMD = 0x40, MIICR_WCMD = 0x20;
constexpr uint32_t OWN = 1u << 31, RX_GOOD = 1u << 15, TX_ERROR = 1u << 15;
constexpr uint16_t ISR_RX = 0x0001, ISR_TX = 0x0008, ISR_LINK = 0x8000;
} // namespace

velocity_model::velocity_model(uint32_t busdevfn) : nic_chip(busdevfn), register_model(MMIO, BAR, 0x100), fn(busdevfn) {
	fn.set_ids(0x1106, 0x3119, 0x020000);
	fn.set_bar(0, 0xc700 | 1u, 0x100);
	fn.set_bar(1, uint32_t(BAR), 0x100);
	phy[1] = 0x796d;
	reset();
	chip_resets = 0; // power-on is no reset the driver asked for
	set_link(true);
	fn.attach();
	attach();
}

velocity_model::~velocity_model() {
	detach();
	fn.detach();
}

uint32_t velocity_model::reg32(unsigned off) const {
	uint32_t v;
	memcpy(&v, regs + off, 4);
	return v;
}

// The station address in bytes 0-5 survives, but ring bases and enable bits are lost, so the
// driver must program them again. set_link() latches the link cause, so 0x8000 stands in ISR after
// a reset.
void velocity_model::reset() {
	chip_resets++;
	uint8_t mac[6];
	memcpy(mac, regs, 6);
	memset(regs, 0, sizeof(regs));
	memcpy(regs, mac, 6);
	regs[MIISR] = MIISR_IDLE;
	rx_index = tx_index = rx_avail = 0;
	set_link(link);
}

void velocity_model::set_mac(const uint8_t* mac) { memcpy(regs, mac, 6); }

void velocity_model::set_link(bool up) {
	link = up;
	regs[PHYSR] = up ? PHYSR_LINK : 0;
	regs[ISR + 1] |= ISR_LINK >> 8;
}

uint64_t velocity_model::read(uint64_t off, unsigned width) {
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		unsigned o = unsigned(off) + i;
		uint8_t b = regs[o & 0xff];
		// A clear register reads back its set partner four bytes below: 0x0c returns 0x08.
		if (o == CR0_CLR || o == CR1_CLR || o == CR3_CLR)
			b = regs[o - 4];
		v |= uint64_t(b) << (8 * i);
	}
	return v;
}

void velocity_model::mii_command(uint8_t v) {
	mii_accesses++;
	if (polling())
		polling_accesses++;
	// write() updates MIICR only after this call, so polling() still tells the state before the
	// command.
	DEVICE_EXPECT(!polling(), "velocity: MII command %#x while the controller polls the PHY", v);
	if (mii_stuck) {
		// The command bit stays set, so a driver waiting for it to clear runs into its timeout.
		regs[MIICR] = uint8_t(regs[MIICR] | (v & (MIICR_RCMD | MIICR_WCMD)));
		return;
	}
	unsigned reg = regs[MIIADR] & 0x1f;
	if (v & MIICR_WCMD) {
		phy[reg] = reg16(MIIDATA);
		if (reg == 0 && (phy[0] & 0x8000))
			phy_reset_reads = 3;
	} else {
		// After a PHY reset, two reads of register 0 still show bit 15 and the third shows it
		// clear.
		if (reg == 0 && phy_reset_reads && --phy_reset_reads == 0)
			phy[0] = uint16_t(phy[0] & ~0x8000);
		regs[MIIDATA] = uint8_t(phy[reg]), regs[MIIDATA + 1] = uint8_t(phy[reg] >> 8);
	}
}

void velocity_model::write(uint64_t off, unsigned width, uint64_t value) {
	unsigned o = unsigned(off);
	uint8_t v = uint8_t(value);
	switch (o) {
	case CR0_SET:
	case CR3_SET:
		regs[o] |= v;
		return;
	case CR1_SET:
		if (v & CR1_RESET) {
			// Returning without storing the bit makes the reset look finished at once.
			reset();
			return;
		}
		regs[o] |= v;
		return;
	case CR0_CLR:
	case CR1_CLR:
	case CR3_CLR:
		regs[o - 4] = uint8_t(regs[o - 4] & ~v);
		return;
	case ISR:
		regs[ISR] = uint8_t(regs[ISR] & ~value);
		regs[ISR + 1] = uint8_t(regs[ISR + 1] & ~(value >> 8));
		return;
	case EECSR:
		regs[EECSR] = uint8_t(v & ~0x20); // the reload is over at once
		return;
	case MIICR:
		miicr_writes.push_back(v);
		if (v & (MIICR_RCMD | MIICR_WCMD))
			mii_command(v);
		// The new command bits are not stored, so a command reads as done; only bits left by a
		// stuck one are kept.
		regs[MIICR] = uint8_t((regs[MIICR] & (MIICR_RCMD | MIICR_WCMD)) | (v & MIICR_AUTOPOLL));
		regs[MIISR] = (v & MIICR_AUTOPOLL) ? 0 : MIISR_IDLE;
		return;
	case RXCOMMIT:
		DEVICE_EXPECT(width == 2, "velocity: receive commit written with %u bytes", width);
		rx_avail += unsigned(value & 0xffff);
		// The count names descriptors newly handed over: beyond the ring it would give the
		// controller descriptors the driver still holds.
		DEVICE_EXPECT(rx_avail <= reg16(RXSIZE) + 1u, "velocity: %u receive descriptors announced, ring of %u",
			      rx_avail, reg16(RXSIZE) + 1u);
		return;
	default:
		break;
	}
	// The bytes must be stored first, as the actions below read them back from the array.
	for (unsigned i = 0; i < width; i++)
		regs[(o + i) & 0xff] = uint8_t(value >> (8 * i));
	if (o == TXQCSR && (v & 0x04))
		run_tx();
	if (o == RXRING)
		rx_index = 0, rx_avail = 0;
	if (o == TXRING)
		tx_index = 0;
}

void velocity_model::hold_tx(bool hold) {
	tx_held = hold;
	run_tx();
}

void velocity_model::run_tx() {
	// TXSIZE holds the count minus one: 63 means 64 descriptors. One run handles at most one
	// ring's worth.
	unsigned count = reg16(TXSIZE) + 1u;
	for (unsigned n = 0; !tx_held && reg32(TXRING) && (regs[CR0_SET] & CR0_TXON) && n < count; n++) {
		uint64_t d = reg32(TXRING) + 64ull * tx_index;
		uint32_t status = dma_read32(d);
		if (!(status & OWN))
			return;
		bytes out((dma_read32(d + 12) >> 16) & 0x1fff);
		dma_read(dma_read32(d + 8), out.data(), out.size());
		if (!tx_fails)
			sent.push_back(out);
		// A failed frame is not recorded in sent, yet its descriptor still goes back to the
		// driver, with the error bit.
		dma_write32(d, (status & ~OWN) | (tx_fails ? TX_ERROR : 0));
		regs[ISR] |= ISR_TX;
		tx_index = (tx_index + 1) % count;
	}
}

bool velocity_model::receive(const bytes& frame, bool good, int len) {
	if (!reg32(RXRING) || !(regs[CR0_SET] & CR0_RXON) || !rx_avail)
		return false;
	uint64_t d = reg32(RXRING) + 16ull * rx_index;
	uint32_t status = dma_read32(d);
	if (!(status & OWN))
		return false;
	bytes data(frame);
	data.insert(data.end(), {0x11, 0x22, 0x33, 0x44}); // the CRC
	size_t room = (dma_read32(d + 12) >> 16) & 0x3fff;
	size_t n = data.size() < room ? data.size() : room;
	dma_write(dma_read32(d + 8), data.data(), n);
	// A given len changes only the reported length, not the bytes written. By default a 60-byte
	// frame plus CRC reports 64, making the status 0x00408000.
	uint32_t length = len >= 0 ? uint32_t(len) : uint32_t(n);
	dma_write32(d, (length & 0x1fff) << 16 | (good ? RX_GOOD : 0x04));
	regs[ISR] |= ISR_RX;
	rx_avail--;
	rx_index = (rx_index + 1) % (reg16(RXSIZE) + 1u);
	return true;
}

bool velocity_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	rx_completion c;
	return hostile_completion(fault, 0x1fff, &c) && receive(frame, c.good, c.length);
}

} // namespace tarn::test
