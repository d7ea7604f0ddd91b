// The Realtek model (see realtek.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/realtek.h"
#include "tests/platform/models/rx_completion.h"

namespace tarn::test {

namespace {
// Answers register reads and writes for three kinds of network controller and moves frames by DMA
// between host memory and the test. Driver writes land in regs or, at special offsets, act at
// once: they reset the chip, clock the EEPROM, reach the PHY or start the transmitter. Frames sent
// by the driver collect in sent, and frames offered through receive go to the ring buffer or the
// next owned descriptor. The command register's RE and TE bits gate the two directions, and raise
// latches each outcome in the ISR until the driver acknowledges it.
constexpr uint64_t BAR = 0xfeb40000;
constexpr uint16_t IO_PORT = 0xc300;
// TSAD and TNPDS share offset 0x20: four 32-bit slot addresses for the ring-buffer kind, one
// 64-bit descriptor ring base for the others.
constexpr unsigned REG_TSD = 0x10, REG_TSAD = 0x20, REG_TNPDS = 0x20, REG_RBSTART = 0x30, REG_CR = 0x37;
constexpr unsigned REG_CAPR = 0x38, REG_CBR = 0x3a, REG_ISR = 0x3e, REG_RCR = 0x44, REG_9346CR = 0x50;
constexpr unsigned REG_MSR = 0x58, REG_PHYAR = 0x60, REG_PHYSTATUS = 0x6c, REG_TPPOLL_C = 0xd9;
constexpr unsigned REG_RMS = 0xda, REG_CPCR = 0xe0, REG_RDSAR = 0xe4;
constexpr uint8_t CR_RST = 0x10, CR_RE = 0x08, CR_TE = 0x04, CR_BUFE = 0x01;
// RXOVW and RDU are the same bit: a full ring for the ring-buffer kind, no owned descriptor for
// the others.
constexpr uint16_t ISR_ROK = 0x01, ISR_TOK = 0x04, ISR_RXOVW = 0x10, ISR_LINK = 0x20, ISR_RDU = 0x10;
constexpr uint32_t TSD_OWN = 0x2000, TSD_TOK = 0x8000;
constexpr uint16_t DESC_OWN = 0x8000, DESC_EOR = 0x4000, DESC_BAD = 0x0020;
constexpr uint32_t RING = 8192, RING_SLACK = 16 + 1536;
constexpr uint32_t RCR_WRAP = 0x80, RCR_9356SEL = 0x40;
} // namespace

realtek_model::realtek_model(kind_type k, uint32_t busdevfn, uint16_t vendor, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, 0x100), kind(k), fn(busdevfn), has_eeprom(k != PHY_REGISTER) {
	fn.set_ids(vendor, device, 0x020000);
	fn.set_bar(0, IO_PORT | 1u, 0x100);
	fn.set_bar(1, uint32_t(BAR), 0x100);
	reset();
	chip_resets = 0; // power-on is no reset the driver asked for
	set_link(true);
	// set_link has just latched a link cause, so the ISR is cleared for the driver to start with
	// none standing.
	regs[REG_ISR] = 0;
	fn.attach();
	attach();
}

realtek_model::~realtek_model() {
	detach();
	fn.detach();
}

// Replaces the whole part, so a test programs the address again afterwards. program_eeprom writes
// up to word 9, which needs at least ten words.
void realtek_model::fit_eeprom(unsigned words, unsigned address_bits) {
	eeprom = eeprom_93cx6(address_bits);
	eeprom.words.resize(words, 0xffff);
}

// The address sits low byte first in words 7 to 9: bytes 52 54 (hex) become word 0x5452. With id
// false, word 0 holds zero in place of the identifier.
void realtek_model::program_eeprom(const uint8_t* mac, bool id) {
	eeprom.words[0] = id ? 0x8129 : 0x0000;
	for (unsigned i = 0; i < 3; i++)
		eeprom.words[7 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

void realtek_model::set_mac(const uint8_t* mac) {
	memcpy(regs, mac, 6);
	if (has_eeprom)
		program_eeprom(mac);
}

// The limit passed is the largest length to report for this kind. c.good is inverted because
// receive takes a bad flag.
bool realtek_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	rx_completion c;
	return hostile_completion(fault, kind == RING_BUFFER ? 0xfff0 : 0x3fff, &c) &&
	       receive(frame, !c.good, c.length);
}

// Calling run_tx is right both ways: it returns at once while held, and on release it sends what
// has gathered.
void realtek_model::hold_tx(bool hold) {
	hold_tx_ = hold;
	run_tx();
}

uint32_t realtek_model::reg32(unsigned off) const {
	uint32_t v;
	memcpy(&v, regs + off, 4);
	return v;
}
void realtek_model::set_reg32(unsigned off, uint32_t v) { memcpy(regs + off, &v, 4); }
void realtek_model::raise(uint16_t bits) {
	uint16_t v = static_cast<uint16_t>(isr() | bits);
	regs[REG_ISR] = uint8_t(v);
	regs[REG_ISR + 1] = uint8_t(v >> 8);
}

void realtek_model::reset() {
	chip_resets++;
	regs[REG_CR] = 0;
	regs[REG_ISR] = regs[REG_ISR + 1] = 0;
	// CAPR starts at 0xfff0 because the read offset is CAPR plus 16: 0xfff0 + 16 is 0 modulo 8192,
	// equal to rx_write, so the ring is empty.
	regs[REG_CAPR] = 0xf0;
	regs[REG_CAPR + 1] = 0xff;
	// OWN set marks a transmit slot as free for the driver, so all four start free.
	for (unsigned n = 0; n < 4; n++)
		set_reg32(REG_TSD + 4 * n, TSD_OWN);
	rx_write = tx_next = tx_pending = 0;
	tx_index = rx_index = 0;
}

void realtek_model::set_link(bool up) {
	link = up;
	// The two registers have opposite sense: the MSR bit is set when the link is down, the PHY
	// status bit when it is up.
	regs[REG_MSR] = up ? 0 : 0x04;
	regs[REG_PHYSTATUS] = up ? 0x02 : 0;
	raise(ISR_LINK);
}

bool realtek_model::ring_empty() const {
	uint16_t capr = static_cast<uint16_t>(regs[REG_CAPR] | regs[REG_CAPR + 1] << 8);
	// Equal offsets mean empty, so receive must never let rx_write catch up with the driver's read
	// offset.
	return ((capr + 16u) % RING) == rx_write;
}

uint64_t realtek_model::read(uint64_t off, unsigned width) {
	if (off == REG_PHYAR && width == 4 && kind == PHY_REGISTER) {
		uint32_t v = reg32(REG_PHYAR);
		return v;
	}
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		unsigned o = unsigned(off) + i;
		uint8_t b = regs[o];
		// BUFE is worked out from the ring at each read and never stored, so it can't go stale.
		if (o == REG_CR) {
			b = static_cast<uint8_t>(b & ~CR_BUFE);
			if (kind == RING_BUFFER && ring_empty())
				b |= CR_BUFE;
		} else if (o == REG_9346CR && has_eeprom && (regs[o] & 0xc0) == 0x80) {
			b = static_cast<uint8_t>((b & ~1u) | (eeprom.sense(eeprom_93cx6::DO) ? 1 : 0));
		} else if (o == REG_RCR) {
			b = static_cast<uint8_t>((b & ~RCR_9356SEL) |
						 (has_eeprom && eeprom.words.size() > 64 ? RCR_9356SEL : 0));
		} else if ((o == REG_CPCR || o == REG_CPCR + 1) && kind == RING_BUFFER) {
			b = cpcr_floats ? 0xff : 0;
		} else if ((o == REG_RMS || o == REG_RMS + 1) && kind != PHY_REGISTER) {
			b = 0;
		}
		v |= uint64_t(b) << (8 * i);
	}
	return v;
}

// Offsets with side effects are handled first and return; whatever is left is stored bytewise near
// the end.
void realtek_model::write(uint64_t off, unsigned width, uint64_t value) {
	unsigned o = unsigned(off);
	if (o == REG_ISR) {
		// Ones acknowledge.
		uint16_t v = static_cast<uint16_t>(isr() & ~value);
		regs[REG_ISR] = uint8_t(v);
		regs[REG_ISR + 1] = uint8_t(v >> 8);
		return;
	}
	if (o == REG_CR && width == 1) {
		if (value & CR_RST) {
			// reset clears the command register, so a driver polling RST sees it finish on its
			// first read. The stuck case must therefore set the bit again afterwards.
			reset();
			if (reset_stuck)
				regs[REG_CR] = CR_RST;
			return;
		}
		// A disabled transmitter starts again at slot 0, a disabled receiver at the
		// start of its ring (or its first descriptor).
		if (!(value & CR_TE))
			tx_next = tx_pending = tx_index = 0;
		if (!(value & CR_RE)) {
			rx_write = rx_index = 0;
			regs[REG_CAPR] = 0xf0;
			regs[REG_CAPR + 1] = 0xff;
		}
		regs[REG_CR] = static_cast<uint8_t>(value & (CR_RE | CR_TE));
		return;
	}
	if (o == REG_9346CR && width == 1) {
		// In programming mode the low bits are the EEPROM's pins; data in settles before
		// the clock edge that samples it.
		uint8_t old = regs[o], v = static_cast<uint8_t>(value);
		regs[o] = v;
		if (has_eeprom && (v & 0xc0) == 0x80) {
			uint8_t changed = static_cast<uint8_t>(old ^ v);
			// On entry to programming mode each pin counts as changed, since writes made outside
			// that mode never reached the EEPROM.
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
	if (kind == PHY_REGISTER && o == REG_PHYAR && width == 4) {
		uint32_t v = static_cast<uint32_t>(value);
		unsigned reg = (v >> 16) & 0x1f;
		// Bit 31 tells a write from a read and flips when the access is done. Writing 0x00010000
		// with phy[1] at 0x796d leaves 0x8001796d to be read; a write leaves bit 31 clear.
		if (v & 0x80000000) {
			phy[reg] = static_cast<uint16_t>(v);
			if (reg == 0 && (v & 0x8000))
				phy_reset_left = phy_reset_reads;
			set_reg32(REG_PHYAR, v & 0x7fffffff);
		} else {
			// The count drops before the value is taken: with phy_reset_reads at 3, two reads show
			// bit 15 set and the third shows it clear. At 0 the countdown is never armed and the
			// bit stays.
			if (reg == 0 && phy_reset_left && --phy_reset_left == 0)
				phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
			set_reg32(REG_PHYAR, 0x80000000 | (reg << 16) | phy[reg]);
		}
		return;
	}
	if ((o == REG_RMS && kind != PHY_REGISTER) || (o == REG_CPCR && kind == RING_BUFFER))
		return;
	if (o == REG_TPPOLL_C && kind == DESCRIPTOR && width == 1) {
		if (value & 0x40)
			tx_ring();
		return;
	}
	// Offset 0x38 is CAPR on the ring-buffer kind but the transmit poll here.
	if (o == REG_CAPR && kind == PHY_REGISTER && width == 1) {
		if (value & 0x40)
			tx_ring();
		return;
	}
	for (unsigned i = 0; i < width; i++)
		regs[o + i] = static_cast<uint8_t>(value >> (8 * i));
	if (kind == RING_BUFFER && o >= REG_TSD && o < REG_TSD + 16 && width == 4) {
		// Writing a slot's status hands it to the transmitter.
		set_reg32(o, static_cast<uint32_t>(value) & ~(TSD_OWN | TSD_TOK));
		tx_pending++;
		run_tx();
	}
}

void realtek_model::run_tx() {
	if (hold_tx_ || !(regs[REG_CR] & CR_TE))
		return;
	if (kind != RING_BUFFER) {
		tx_ring();
		return;
	}
	while (tx_pending) {
		unsigned n = tx_next;
		uint32_t tsd = reg32(REG_TSD + 4 * n);
		bytes out(tsd & 0x1fff);
		dma_read(reg32(REG_TSAD + 4 * n), out.data(), out.size());
		sent.push_back(out);
		// OWN is given back only after the frame was copied out, as the driver may then reuse the
		// buffer.
		set_reg32(REG_TSD + 4 * n, tsd | TSD_OWN | TSD_TOK);
		tx_next = (tx_next + 1) % 4;
		tx_pending--;
		raise(ISR_TOK);
	}
}

void realtek_model::tx_ring() {
	if (hold_tx_ || !(regs[REG_CR] & CR_TE))
		return;
	uint64_t base = reg32(REG_TNPDS) | uint64_t(reg32(REG_TNPDS + 4)) << 32;
	// Clearing OWN normally ends the walk at the first descriptor already sent. The guard bounds
	// it when the ring lacks an end mark; more than 64 frames need another poll.
	for (unsigned guard = 0; guard < 64; guard++) {
		uint64_t d = base + 16 * tx_index;
		uint16_t len, flags;
		uint64_t addr;
		dma_read(d, &len, 2);
		dma_read(d + 2, &flags, 2);
		dma_read(d + 8, &addr, 8);
		if (!(flags & DESC_OWN))
			break;
		bytes out(len);
		dma_read(addr, out.data(), len);
		sent.push_back(out);
		flags = static_cast<uint16_t>(flags & ~DESC_OWN);
		dma_write(d + 2, &flags, 2);
		tx_index = (flags & DESC_EOR) ? 0 : tx_index + 1;
		raise(ISR_TOK);
	}
}

bool realtek_model::receive(const bytes& frame, bool bad, int length) {
	if (!(regs[REG_CR] & CR_RE))
		return false;
	bytes data(frame);
	data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef}); // the CRC
	uint16_t len = static_cast<uint16_t>(data.size());
	if (kind == RING_BUFFER) {
		uint16_t capr = static_cast<uint16_t>(regs[REG_CAPR] | regs[REG_CAPR + 1] << 8);
		uint32_t read = (capr + 16u) % RING;
		uint32_t used = (rx_write + RING - read) % RING;
		// Counts the header, the data and four bytes for rounding up. A 64-byte frame needs 72:
		// with 8100 used it fits, with 8120 it reaches 8192 and is dropped.
		if (used + 4 + len + 4 >= RING) {
			raise(ISR_RXOVW);
			return false;
		}
		receive_raw(bad ? 0x0004 : 0x0001, length >= 0 ? uint16_t(length) : len, data);
		return true;
	}
	uint64_t base = reg32(REG_RDSAR) | uint64_t(reg32(REG_RDSAR + 4)) << 32;
	uint64_t d = base + 16 * rx_index;
	uint16_t size, flags;
	uint64_t addr;
	dma_read(d, &size, 2);
	dma_read(d + 2, &flags, 2);
	dma_read(d + 8, &addr, 8);
	// rx_index stays put, so the next frame tries this same descriptor again.
	if (!(flags & DESC_OWN)) {
		raise(ISR_RDU);
		return false;
	}
	// The copy is cut to the buffer's size before any length override, so a false length changes
	// only the report, not the bytes written.
	if (len > size)
		len = size;
	dma_write(addr, data.data(), len);
	if (length >= 0)
		len = uint16_t(length);
	uint16_t out_flags = static_cast<uint16_t>((flags & DESC_EOR) | 0x3000 | (bad ? DESC_BAD : 0));
	// Length goes first: the flags write clears OWN and hands the descriptor back.
	dma_write(d, &len, 2);
	dma_write(d + 2, &out_flags, 2);
	rx_index = (flags & DESC_EOR) ? 0 : rx_index + 1;
	raise(ISR_ROK);
	return true;
}

void realtek_model::receive_raw(uint16_t status, uint16_t length, const bytes& data) {
	uint32_t start = reg32(REG_RBSTART);
	bool wrap = reg32(REG_RCR) & RCR_WRAP;
	uint8_t header[4] = {uint8_t(status), uint8_t(status >> 8), uint8_t(length), uint8_t(length >> 8)};
	dma_write(start + rx_write, header, 4);
	// With the wrap bit set the frame runs on past the ring into the slack behind it.
	for (size_t i = 0; i < data.size(); i++) {
		uint32_t pos = rx_write + 4 + uint32_t(i);
		if (!wrap || pos >= RING + RING_SLACK)
			pos %= RING;
		dma_write(start + pos, &data[i], 1);
	}
	// Advances by the reported length, rounded up to four bytes and wrapped: from 8180 a length of
	// 64 gives 8251, then 8248, then 56. Rounding also keeps the next header from straddling the
	// ring's end.
	rx_write = (rx_write + 4 + length + 3) & ~3u & (RING - 1);
	regs[REG_CBR] = uint8_t(rx_write);
	regs[REG_CBR + 1] = uint8_t(rx_write >> 8);
	raise(ISR_ROK);
}

} // namespace tarn::test
