// The IP1000A model (see ip1000a.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/ip1000a.h"

namespace tarn::test {

namespace {
constexpr unsigned DMACTRL = 0x00, TFDLIST = 0x10, RFDLIST = 0x1c, ASICCTRL = 0x30, EEDATA = 0x48, EECTRL = 0x4a;
constexpr unsigned INTSTATUS = 0x5e, TXSTATUS = 0x60, MACCTRL = 0x6c, PHYCTRL = 0x76;
constexpr uint32_t ASIC_RESET_BUSY = 1u << 26, ASIC_PHYSPEED1000 = 1u << 6;
constexpr uint32_t MAC_TX_ENABLE = 1u << 24, MAC_RX_ENABLE = 1u << 27;
constexpr uint16_t INT_TXCOMPLETE = 0x0004, INT_LINK = 0x0100, INT_RXDMA = 0x0400;
constexpr uint8_t PHY_MGMTCLK = 0x01, PHY_MGMTDATA = 0x02, PHY_MGMTDIR = 0x04, PHY_LINK1000 = 0xc0;
constexpr uint8_t DONE = 0x80;
constexpr unsigned MAX_WALK = 16;
} // namespace

ip1000a_model::ip1000a_model(uint32_t busdevfn, unsigned phy_address)
    : nic_chip(busdevfn), register_model(MMIO, BAR, 0x100), fn(busdevfn), phy(phy_address) {
	fn.set_ids(0x13f0, 0x1023, 0x020000);
	fn.set_bar(0, 0xc500 | 1u, 0x100);
	fn.set_bar(1, uint32_t(BAR), 0x200);
	// Words the test does not fill read as all ones; set_mac() replaces the address words.
	for (auto& w : eeprom)
		w = 0xffff;
	// The reset has to precede set_link(), since it clears the interrupt status in which the link
	// cause is then latched. Both windows are attached last, once the state behind them is
	// complete.
	reset();
	chip_resets = 0; // power-on is no reset the driver asked for
	set_link(true);
	fn.attach();
	attach();
}

ip1000a_model::~ip1000a_model() {
	detach();
	fn.detach();
}

uint32_t ip1000a_model::reg32(unsigned off) const {
	uint32_t v;
	memcpy(&v, regs + off, 4);
	return v;
}

void ip1000a_model::raise(uint16_t bits) {
	// Causes accumulate until the driver writes them back as ones, so a second event of the same
	// kind does not show separately.
	uint16_t v = uint16_t(int_status() | bits);
	regs[INTSTATUS] = uint8_t(v), regs[INTSTATUS + 1] = uint8_t(v >> 8);
}

void ip1000a_model::reset() {
	chip_resets++;
	// The link bits describe the cable side and outlive a chip reset; the rest of the register
	// file is zeroed.
	uint8_t phyctrl = regs[PHYCTRL] & PHY_LINK1000;
	memset(regs, 0, sizeof(regs));
	regs[PHYCTRL] = phyctrl;
	// Both list positions are forgotten, so nothing is sent or received until the driver writes
	// the list addresses again.
	tx_at = rx_at = 0;
	// Three reads of ASICCTRL report busy and the fourth shows the reset finished, unless
	// reset_stuck is set.
	reset_reads = 3;
}

void ip1000a_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 3; i++)
		eeprom[16 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

void ip1000a_model::set_link(bool up) {
	link = up;
	regs[PHYCTRL] = uint8_t((regs[PHYCTRL] & ~PHY_LINK1000) | (up ? PHY_LINK1000 : 0));
	raise(INT_LINK);
}

uint64_t ip1000a_model::read(uint64_t off, unsigned width) {
	switch (off) {
	case ASICCTRL: {
		// Busy is worked out on each read rather than stored, so a value the driver wrote there
		// cannot show up as a running reset.
		uint32_t v = reg32(ASICCTRL) & ~ASIC_RESET_BUSY;
		if (reset_stuck || reset_reads) {
			v |= ASIC_RESET_BUSY;
			// Guards the unsigned counter from wrapping when reset_stuck keeps this branch taken
			// after it reaches zero.
			if (reset_reads)
				reset_reads--;
		}
		return v | (gigabit_phy ? ASIC_PHYSPEED1000 : 0);
	}
	case TXSTATUS:
		tx_status_pops++;
		return 0;
	case PHYCTRL: {
		// The data bit comes from the line as the PHY model drives it, not from what the driver
		// last wrote.
		uint8_t v = uint8_t(regs[PHYCTRL] & ~PHY_MGMTDATA);
		return v | (phy.sense(mdio_phy::MDIO) ? PHY_MGMTDATA : 0);
	}
	default: {
		uint64_t v = 0;
		for (unsigned i = 0; i < width; i++)
			v |= uint64_t(regs[(off + i) & 0xff]) << (8 * i);
		return v;
	}
	}
}

void ip1000a_model::write(uint64_t off, unsigned width, uint64_t value) {
	switch (off) {
	case ASICCTRL:
		// Bits 16-23 equal to 0xf9 trigger the reset, and the value is not stored; other values
		// take the plain store below.
		if ((value & 0x00ff0000) == 0x00f90000) {
			reset();
			return;
		}
		break;
	case EECTRL:
		DEVICE_EXPECT(width == 2, "ip1000a: EEPROM control written with %u bytes", width);
		// The word is available at once in EEDATA. The five index bits cover exactly the 32 words:
		// 0x0210 fetches word 16, the first of the address.
		if (value & 0x0200) {
			uint16_t word = eeprom[value & 0x1f];
			regs[EEDATA] = uint8_t(word), regs[EEDATA + 1] = uint8_t(word >> 8);
		}
		return;
	case INTSTATUS: {
		// Ones clear and zeros keep: writing 0x0400 over 0x0500 leaves 0x0100 standing.
		uint16_t v = uint16_t(int_status() & ~value);
		regs[INTSTATUS] = uint8_t(v), regs[INTSTATUS + 1] = uint8_t(v >> 8);
		return;
	}
	case PHYCTRL: {
		// The management pins follow their bits: data and direction before the clock.
		uint8_t old = regs[PHYCTRL], v = uint8_t(value);
		// The driver controls the three management bits only; the link bits stay as set_link()
		// left them. Just the lines that changed are driven, so a repeated value makes no extra
		// clock edge.
		regs[PHYCTRL] = uint8_t((v & 0x07) | (old & PHY_LINK1000));
		uint8_t changed = uint8_t((old ^ v) & 0x07);
		if (changed & PHY_MGMTDIR)
			phy.drive(mdio_phy::DRIVE, v & PHY_MGMTDIR);
		if (changed & PHY_MGMTDATA)
			phy.drive(mdio_phy::MDIO, v & PHY_MGMTDATA);
		if (changed & PHY_MGMTCLK)
			phy.drive(mdio_phy::MDC, v & PHY_MGMTCLK);
		return;
	}
	default:
		break;
	}
	for (unsigned i = 0; i < width; i++)
		regs[(off + i) & 0xff] = uint8_t(value >> (8 * i));
	// Either half reloads the full address, so after one of two 32-bit writes it mixes new and
	// old. The walk starts from DMACTRL or hold_tx(), which should follow both.
	if (off == TFDLIST || off == TFDLIST + 4)
		tx_at = reg32(TFDLIST) | uint64_t(reg32(TFDLIST + 4)) << 32;
	if (off == RFDLIST || off == RFDLIST + 4)
		rx_at = reg32(RFDLIST) | uint64_t(reg32(RFDLIST + 4)) << 32;
	if (off == DMACTRL && (value & 0x1000))
		run_tx();
}

void ip1000a_model::hold_tx(bool hold) {
	tx_held = hold;
	run_tx();
}

void ip1000a_model::run_tx() {
	// Stops at a zero link or a done descriptor, where a later call resumes. MAX_WALK bounds one
	// call in case the driver's list keeps offering descriptors.
	for (unsigned n = 0; !tx_held && tx_at && (reg32(MACCTRL) & MAC_TX_ENABLE) && n < MAX_WALK; n++) {
		uint8_t control;
		dma_read(tx_at + 11, &control, 1);
		if (control & DONE)
			return;
		uint64_t frag;
		dma_read(tx_at + 16, &frag, 8);
		// The top 16 bits are the length and the low 48 the address: 0x003c000012345000 is 60
		// bytes at 0x12345000.
		bytes out(frag >> 48);
		dma_read(frag & ((uint64_t(1) << 48) - 1), out.data(), out.size());
		sent.push_back(out);
		control |= DONE;
		dma_write(tx_at + 11, &control, 1);
		raise(INT_TXCOMPLETE);
		dma_read(tx_at, &tx_at, 8);
	}
}

bool ip1000a_model::receive(const bytes& frame, int len, int flags) {
	if (!rx_at || !(reg32(MACCTRL) & MAC_RX_ENABLE))
		return false;
	uint8_t control;
	dma_read(rx_at + 11, &control, 1);
	if (control & DONE)
		return false; // not handed over yet
	uint64_t frag;
	dma_read(rx_at + 16, &frag, 8);
	size_t room = size_t(frag >> 48);
	// The copy is capped at the buffer's size whatever `len` says, so an overlong report touches
	// no memory beyond it.
	size_t n = frame.size() < room ? frame.size() : room;
	dma_write(frag & ((uint64_t(1) << 48) - 1), frame.data(), n);
	uint16_t length = uint16_t(len >= 0 ? unsigned(len) : n);
	uint8_t f = uint8_t(flags >= 0 ? unsigned(flags) : 0);
	dma_write(rx_at + 8, &length, 2);
	dma_write(rx_at + 10, &f, 1);
	// Done is written after data, length and flags, so a driver that sees it finds the rest in
	// place.
	control |= DONE;
	dma_write(rx_at + 11, &control, 1);
	raise(INT_RXDMA);
	dma_read(rx_at, &rx_at, 8);
	return true;
}

bool ip1000a_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive(frame, 0xffff, -1);
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, 0, -1);
	case RX_ERROR_STATUS:
		return receive(frame, -1, 0x04); // a CRC error
	default:
		return false;
	}
}

} // namespace tarn::test
