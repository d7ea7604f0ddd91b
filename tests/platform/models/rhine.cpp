// The Rhine model (see rhine.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/rhine.h"
#include "tests/platform/models/rx_completion.h"

namespace tarn::test {

namespace {
// Keeps one register file behind two windows, which split each access into bytes for reg_read and
// reg_write, so side effects hang on single byte offsets. Writing a ring register loads tx_at or
// rx_at; from there run_tx and receive follow the links between descriptors in host memory, taking
// only those whose OWN bit is set. Outcomes latch through raise in the two ISR bytes until the
// driver writes ones to them.
constexpr unsigned CR0 = 0x08, CR1 = 0x09, ISR0 = 0x0c, ISR1 = 0x0d, RXRING = 0x18, TXRING = 0x1c;
constexpr unsigned MIISR = 0x6d, MIICR = 0x70, MIIAD = 0x71, MIIDATA = 0x72, EECSR = 0x74, CFGA = 0x78, CFGD = 0x7b;
constexpr uint8_t CR0_STOP = 0x04, CR0_RXON = 0x08, CR0_TXON = 0x10, CR1_TDMD = 0x20, CR1_RESET = 0x80;
constexpr uint8_t ISR0_PRX = 0x01, ISR0_PTX = 0x02, ISR1_OVERFLOW = 0x10, ISR1_LINK = 0x40;
constexpr uint8_t MIISR_LINKFAIL = 0x02, MIISR_MIIERR = 0x08;
constexpr uint8_t MIICR_WCMD = 0x20, MIICR_RCMD = 0x40, MIICR_AUTOPOLL = 0x80, MIIAD_MDONE = 0x20;
constexpr uint32_t OWN = 1u << 31, OK_OR_ERR = 1u << 15;
constexpr unsigned MAX_WALK = 16;
} // namespace

rhine_model::rhine_model(uint32_t busdevfn, uint8_t revision)
    : nic_chip(busdevfn), fn(busdevfn), port(this, register_model::PORT, PORT_BASE),
      mmio(this, register_model::MMIO, BAR) {
	fn.set_ids(0x1106, 0x3065, 0x020000);
	fn.set8(PCI_REVISION, revision);
	fn.set_bar(0, PORT_BASE | 1u, 0x100);
	fn.set_bar(1, uint32_t(BAR), 0x100);
	phy[1] = 0x782d;
	phy[2] = 0x0101;
	phy[3] = 0x8f20;
	reset();
	chip_resets = 0; // power-on is no reset the driver asked for
	// The link cause this latches is left standing, so a driver finds it at its first ISR read.
	set_link(true);
	fn.attach();
	port.attach();
	mmio.attach();
}

rhine_model::~rhine_model() {
	mmio.detach();
	port.detach();
	fn.detach();
}

bool rhine_model::mmio_enabled() const {
	return fn.get8(PCI_REVISION) <= 0x1f ? (regs[CFGA] & 0x20) : (regs[CFGD] & 0x80);
}

uint32_t rhine_model::reg32(unsigned off) const {
	uint32_t v;
	memcpy(&v, regs + off, 4);
	return v;
}

// Keeps the station address but clears the ring positions, so nothing moves until the driver
// writes its ring registers again. set_link runs last because the memset wiped the link status; it
// also latches a link cause.
void rhine_model::reset() {
	chip_resets++;
	uint8_t mac[6], cfga = regs[CFGA], cfgd = regs[CFGD];
	memcpy(mac, regs, 6);
	memset(regs, 0, sizeof(regs));
	memcpy(regs, mac, 6);
	// The memory-access enable survives the reset; the reload brings it back anyway.
	regs[CFGA] = cfga, regs[CFGD] = cfgd;
	tx_at = rx_at = 0;
	regs[MIIAD] = MIIAD_MDONE;
	set_link(link);
}

void rhine_model::set_mac(const uint8_t* mac) { memcpy(regs, mac, 6); }

void rhine_model::set_link(bool up) {
	link = up;
	regs[MIISR] = uint8_t((up ? 0 : MIISR_LINKFAIL) | (mii_error ? MIISR_MIIERR : 0));
	raise(1, ISR1_LINK);
}

uint64_t rhine_model::window::read(uint64_t off, unsigned width) {
	// A closed memory window reads all ones, and its writes are dropped; the port window answers
	// regardless.
	if (kind == MMIO && !chip->mmio_enabled())
		return ~uint64_t(0);
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= uint64_t(chip->reg_read(unsigned(off) + i)) << (8 * i);
	return v;
}

void rhine_model::window::write(uint64_t off, unsigned width, uint64_t value) {
	if (kind == MMIO && !chip->mmio_enabled())
		return;
	// A wider write lands byte by byte from the bottom, as the chip latches it.
	for (unsigned i = 0; i < width; i++)
		chip->reg_write(unsigned(off) + i, uint8_t(value >> (8 * i)));
}

uint8_t rhine_model::reg_read(unsigned off) {
	switch (off) {
	case MIIAD:
		return regs[MIIAD];
	case MIIDATA:
	case MIIDATA + 1: {
		unsigned reg = regs[MIIAD] & 0x1f;
		// Only the low byte counts a PHY reset read, so a 16-bit read counts once. From 3, two
		// reads show bit 15 set; the third clears it before the high byte is fetched.
		if (reg == 0 && phy_reset_reads && off == MIIDATA && --phy_reset_reads == 0)
			phy[0] = uint16_t(phy[0] & ~0x8000);
		return uint8_t(phy[reg] >> (8 * (off - MIIDATA)));
	}
	default:
		return off < sizeof(regs) ? regs[off] : 0xff;
	}
}

void rhine_model::reg_write(unsigned off, uint8_t v) {
	switch (off) {
	case CR1:
		if (v & CR1_RESET) {
			reset();
			return;
		}
		// The transmit demand bit is never stored, so it reads back clear.
		regs[CR1] = uint8_t(v & ~CR1_TDMD);
		if (v & CR1_TDMD)
			run_tx();
		return;
	case CR0:
		// STOP wins over the other bits in the same write: both directions go off.
		regs[CR0] = (v & CR0_STOP) ? 0 : v;
		return;
	case ISR0:
	case ISR1:
		regs[off] = uint8_t(regs[off] & ~v);
		return;
	case EECSR:
		// The reload is over at once: the station address is already in place.
		if (v & 0x20)
			reloads++;
		regs[EECSR] = uint8_t(v & ~0x20);
		return;
	case MIICR:
		if (v & MIICR_RCMD) {
			// The data register shows the register read; the command clears.
		}
		// The command uses the address and data registers as they stand, so the driver must fill
		// both first.
		if (v & MIICR_WCMD) {
			unsigned reg = regs[MIIAD] & 0x1f;
			phy[reg] = uint16_t(regs[MIIDATA] | regs[MIIDATA + 1] << 8);
			if (reg == 0 && (phy[0] & 0x8000))
				phy_reset_reads = 3;
		}
		// The command bits drop at once, ending a driver's wait on its first poll; only
		// auto-polling stays set.
		regs[MIICR] = uint8_t(v & MIICR_AUTOPOLL);
		if ((v & MIICR_AUTOPOLL) && !autopoll_stuck)
			regs[MIIAD] = uint8_t(regs[MIIAD] & ~MIIAD_MDONE);
		return;
	case MIIAD:
		// MDONE belongs to the chip: a write changes the address bits but leaves it as it was.
		regs[MIIAD] = uint8_t((v & ~MIIAD_MDONE) | (regs[MIIAD] & MIIAD_MDONE));
		return;
	default:
		if (off < sizeof(regs))
			regs[off] = v;
		// The position loads on the top byte, because a wide write lands from the bottom and the
		// address is complete only then.
		if (off == TXRING + 3)
			tx_at = reg32(TXRING);
		if (off == RXRING + 3)
			rx_at = reg32(RXRING);
	}
}

void rhine_model::hold_tx(bool hold) {
	tx_held = hold;
	run_tx();
}

void rhine_model::run_tx() {
	// A ring of links has no end, so MAX_WALK bounds one call. An unowned descriptor stops the
	// walk with tx_at unmoved, and the next demand looks at it again.
	for (unsigned n = 0; !tx_held && tx_at && (regs[CR0] & CR0_TXON) && n < MAX_WALK; n++) {
		uint32_t des0 = dma_read32(tx_at);
		if (!(des0 & OWN))
			return;
		bytes out(dma_read32(tx_at + 4) & 0x7ff);
		dma_read(dma_read32(tx_at + 8), out.data(), out.size());
		if (!tx_fails)
			sent.push_back(out);
		// Writing the whole word clears OWN. In transmit, bit 15 reports an error; in receive it
		// marks a good frame.
		dma_write32(tx_at, tx_fails ? OK_OR_ERR : 0);
		raise(0, ISR0_PTX);
		tx_at = dma_read32(tx_at + 12);
	}
}

bool rhine_model::receive(const bytes& frame, bool ok, int len) {
	if (!rx_at || !(regs[CR0] & CR0_RXON))
		return false;
	uint32_t des0 = dma_read32(rx_at);
	if (!(des0 & OWN)) {
		raise(1, ISR1_OVERFLOW);
		return false;
	}
	bytes data(frame);
	data.insert(data.end(), {0x0a, 0x0b, 0x0c, 0x0d}); // the CRC
	size_t room = dma_read32(rx_at + 4) & 0x7ff;
	// The copy is cut to the buffer, while len alters only the reported length.
	size_t n = data.size() < room ? data.size() : room;
	dma_write(dma_read32(rx_at + 8), data.data(), n);
	uint32_t length = len >= 0 ? uint32_t(len) : uint32_t(n);
	// A 60-byte frame with its CRC is 64 long and, when good, reports 0x00408000, with OWN clear.
	dma_write32(rx_at, (length & 0x7ff) << 16 | (ok ? OK_OR_ERR : 0));
	raise(0, ISR0_PRX);
	rx_at = dma_read32(rx_at + 12);
	return true;
}

bool rhine_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	rx_completion c;
	// 0x7ff is the largest value the 11-bit length field can carry.
	return hostile_completion(fault, 0x7ff, &c) && receive(frame, c.good, c.length);
}

} // namespace tarn::test
