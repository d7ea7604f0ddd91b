// The 21x4x controller model (see tulip.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/tulip.h"
#include "crypto/crc32.h"

namespace tarn::test {

namespace {

// Descriptor words and bits.
constexpr uint32_t DESC_OWN = 1u << 31;
constexpr uint32_t RX_FL_SHIFT = 16, RX_ES = 1u << 15, RX_FS = 1u << 9, RX_LS = 1u << 8, RX_CE = 1u << 1;
constexpr uint32_t TX_LS = 1u << 30, TX_FS = 1u << 29, TX_SET = 1u << 27;
constexpr uint32_t END_OF_RING = 1u << 25, CHAINED = 1u << 24;
constexpr uint32_t SIZE1_MASK = 0x7ff, SIZE2_SHIFT = 11;
constexpr unsigned SETUP_FRAME_LEN = 192;
constexpr unsigned LIST_WALK_MAX = 256; // descriptors one walk may visit

// CSR0 and CSR5 bits.
constexpr uint32_t CSR0_SWR = 1u << 0, CSR0_DSL_SHIFT = 2, CSR0_DSL_MASK = 0x1f;
constexpr uint32_t CSR5_TI = 1u << 0, CSR5_TU = 1u << 2, CSR5_RI = 1u << 6, CSR5_RU = 1u << 7;

// CSR9: serial ROM lines, the address ROM stream, MII management lines.
constexpr uint32_t SROM_CS = 1u << 0, SROM_SK = 1u << 1, SROM_DI = 1u << 2, SROM_DO_SHIFT = 3;
constexpr uint32_t SROM_SELECT = 1u << 11, NO_SROM = 1u << 15;
constexpr uint32_t ROM_NOT_READY = 1u << 31;
constexpr uint32_t MDC = 1u << 16, MDO_SHIFT = 17, MII_READ_MODE = 1u << 18, MDI_SHIFT = 19;
constexpr unsigned SROM_READ = 2, SROM_ADDR_BITS = 6;

// Configuration dword 0x40 on the 21143: bit 31 puts it to sleep.
constexpr uint32_t CFDD = 0x40, CFDD_SLEEP = 1u << 31;

// MII registers: control, status, advertisement, link partner.
constexpr unsigned BMCR = 0, BMSR = 1, ANAR = 4, ANLPAR = 5;
constexpr uint16_t BMCR_RESET = 0x8000, BMSR_LINK = 0x0004;

uint16_t device_id(tulip_model::chip_type chip) {
	static const uint16_t ids[] = {0x0002, 0x0014, 0x0009, 0x0019};
	return ids[chip];
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

} // namespace

tulip_model::tulip_model(chip_type c, uint8_t revision, uint32_t bdf, uint32_t space)
    : nic_chip(bdf), register_model(PORT, IO_BASE, space), chip(c), fn(bdf) {
	fn.set_ids(0x1011, device_id(c), 0x020000);
	fn.set8(PCI_REVISION, revision);
	fn.set_bar(0, IO_BASE | 1, space);
	fn.set_bar(1, 0xfe100000, CSR_SPACE); // the same CSRs in memory space, unused by the driver

	// A board's SROM: id block, format 3, one controller, its address, the media table.
	const uint8_t mac[6] = {0x00, 0x00, 0xf8, 0x21, 0x40, uint8_t(c)};
	set_srom_bytes(0, {0x11, 0x10, 0x00, 0x50});
	set_srom_bytes(18, {0x03, 0x01});
	set_srom_bytes(26, {0x00, SROM_LEAF, 0x00});
	set_mac(mac);
	memcpy(address_rom, mac, 6);
	if (c == DS21140) {
		// Autosense, CSR12 direction 0x1f, one MII leaf: PHY 0 of the board, a one-byte
		// general-purpose sequence, no reset sequence, then its media words.
		set_srom_bytes(SROM_LEAF, {0x00, 0x08, 0x1f, 0x01, 0x8d, 0x01, 0x00, 0x01, 0x00, 0x00, 0xe0, 0x01, 0xe0,
					   0x01, 0x00, 0x50, 0x00, 0x18});
		add_phy(1);
	} else if (c == DS21143) {
		// Autosense, two leaves: SIA 10BASE-T with its CSR15 control and data, and
		// symbol-mode 100BASE-TX.
		set_srom_bytes(SROM_LEAF, {0x00, 0x08, 0x02, 0x86, 0x02, 0x00, 0x0f, 0x08, 0x08, 0x00, 0x88, 0x04, 0x03,
					   0x0f, 0x08, 0x08, 0x00, 0x6d, 0x00});
	}
	software_reset();
	reset_count = 0; // power-up, not a reset the driver asked for
	fn.attach();
	attach();
}

tulip_model::~tulip_model() {
	detach();
	fn.detach();
}

void tulip_model::set_srom_byte(unsigned i, uint8_t b) {
	uint16_t& w = srom[(i / 2) % 64];
	unsigned shift = 8 * (i & 1);
	w = uint16_t((w & ~(0xff << shift)) | (b << shift));
}

void tulip_model::set_srom_bytes(unsigned at, std::initializer_list<uint8_t> bytes) {
	for (uint8_t b : bytes)
		set_srom_byte(at++, b);
}

tulip_model::phy& tulip_model::add_phy(unsigned address) {
	phy& p = phys[address % 32];
	p = phy{};
	p.present = true;
	p.reg[BMCR] = 0x2100; // 100 Mbit/s full duplex, autonegotiation off
	p.reg[BMSR] = 0x7809 | 0x0020 | BMSR_LINK;
	p.reg[ANAR] = 0x0061;
	p.reg[ANLPAR] = 0x45e1;
	return p;
}

bool tulip_model::asleep() const { return chip == DS21143 && (fn.get32(CFDD) & CFDD_SLEEP); }

// ---- nic_chip --------------------------------------------------------------------------

void tulip_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 6; i++)
		set_srom_byte(20 + i, mac[i]);
	memcpy(address_rom, mac, 6);
}

void tulip_model::set_link(bool up) {
	for (phy& p : phys) {
		p.reg[BMSR] = uint16_t(up ? p.reg[BMSR] | BMSR_LINK : p.reg[BMSR] & ~BMSR_LINK);
		p.reg[ANLPAR] = up ? 0x45e1 : 0;
	}
}

bool tulip_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	return field == RX_LENGTH && receive_frame(frame, RX_FS | RX_LS | (value & 0x3fff) << RX_FL_SHIFT, true);
}

bool tulip_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	uint32_t fl = uint32_t(frame.size() + 4) << RX_FL_SHIFT;
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive_frame(frame, RX_FS | RX_LS | (0x3fffu << RX_FL_SHIFT), true);
	case RX_SHORTER_THAN_HEADER:
		return receive_frame(frame, RX_FS | RX_LS | (4u << RX_FL_SHIFT), true);
	case RX_ERROR_STATUS:
		return receive_frame(frame, RX_FS | RX_LS | RX_ES | RX_CE | fl, true);
	default:
		return false;
	}
}

void tulip_model::hold_tx(bool hold) {
	held = hold;
	if (!hold)
		process_tx();
}

// ---- registers -------------------------------------------------------------------------

void tulip_model::software_reset() {
	reset_count++;
	memset(csr, 0, sizeof(csr));
	rx_running = tx_running = false;
	rx_base = tx_base = rx_cur = tx_cur = 0;
	tx_frame.clear();
	missed = 0;
}

uint64_t tulip_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4 || width == 2, "tulip: %u-byte read of %#llx", width, (unsigned long long)off);
	DEVICE_EXPECT(off % 8 == 0, "tulip: read between CSRs at %#llx", (unsigned long long)off);
	if (asleep())
		return ~uint64_t(0);
	unsigned n = unsigned(off / 8) % 16;
	uint32_t v = csr[n];
	switch (n) {
	case 5:
		v |= (rx_running ? 3u << 17 : 0) | (tx_running ? 6u << 20 : 0);
		break;
	case 8:
		v = missed;
		missed = 0;
		break;
	case 9:
		v = csr9_read();
		break;
	default:
		break;
	}
	return width == 2 ? v & 0xffff : v;
}

void tulip_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4 || width == 2, "tulip: %u-byte write of %#llx", width, (unsigned long long)off);
	DEVICE_EXPECT(off % 8 == 0, "tulip: write between CSRs at %#llx", (unsigned long long)off);
	if (asleep())
		return;
	unsigned n = unsigned(off / 8) % 16;
	auto v = uint32_t(value);
	if (width == 2)
		v = (csr[n] & 0xffff0000) | (v & 0xffff);
	writes[n].push_back(v);
	switch (n) {
	case 0:
		if (v & CSR0_SWR)
			software_reset();
		else
			csr[0] = v;
		break;
	case 1:
		if (tx_running)
			process_tx();
		break;
	case 2:
		break; // receive poll demand: this chip looks at its list on every frame
	case 3:
		DEVICE_EXPECT(!rx_running, "tulip: receive list moved while receiving");
		rx_base = rx_cur = v;
		break;
	case 4:
		DEVICE_EXPECT(!tx_running, "tulip: transmit list moved while transmitting");
		tx_base = tx_cur = v;
		break;
	case 5:
		csr[5] &= ~(v & 0x1ffff); // status bits clear where ones are written
		break;
	case 6:
		csr6_write(v);
		break;
	case 8:
		break;
	case 9:
		csr9_write(v);
		break;
	default:
		csr[n] = v;
	}
}

void tulip_model::csr6_write(uint32_t v) {
	csr[6] = v;
	rx_running = v & CSR6_SR;
	bool start_tx = (v & CSR6_ST) && !tx_running;
	tx_running = v & CSR6_ST;
	if (start_tx)
		process_tx();
}

// ---- CSR9: serial ROM, address ROM, MII management -------------------------------------

uint32_t tulip_model::csr9_read() {
	if (chip == DC21040 || srom_absent) {
		// One read in two finds the next address byte ready.
		uint32_t v = srom_absent ? NO_SROM : 0;
		if (rom_busy) {
			rom_busy = false;
			return v | ROM_NOT_READY;
		}
		rom_busy = true;
		return v | address_rom[rom_ptr++ % sizeof(address_rom)];
	}
	unsigned mdio = (csr9_lines & MII_READ_MODE) ? mii_out : (csr9_lines >> MDO_SHIFT) & 1;
	return (csr9_lines & ~(1u << SROM_DO_SHIFT)) | (ee_out << SROM_DO_SHIFT) | (mdio << MDI_SHIFT);
}

void tulip_model::csr9_write(uint32_t v) {
	uint32_t before = csr9_lines;
	csr9_lines = v;
	if (chip == DC21040 || srom_absent) {
		rom_ptr = 0; // any write restarts the address stream
		rom_busy = true;
		return;
	}
	if ((v & SROM_SELECT) && (v & SROM_CS)) {
		if (!(before & SROM_CS) || !(before & SROM_SELECT))
			ee_state = EE_START;
		if ((v & SROM_SK) && !(before & SROM_SK))
			srom_clock(v);
	} else {
		ee_state = EE_IDLE;
		ee_out = 0;
	}
	if ((v & MDC) && !(before & MDC))
		mii_clock((v & MII_READ_MODE) ? mii_out : (v >> MDO_SHIFT) & 1);
}

// A rising edge of the serial ROM clock: latch the input, or shift out the next bit.
void tulip_model::srom_clock(uint32_t lines) {
	unsigned di = (lines & SROM_DI) ? 1 : 0;
	switch (ee_state) {
	case EE_START:
		if (di)
			ee_state = EE_OPCODE, ee_bits = 0, ee_cmd = 0;
		break;
	case EE_OPCODE:
		ee_cmd = ee_cmd << 1 | di;
		if (++ee_bits == 2)
			ee_state = EE_ADDRESS, ee_bits = 0, ee_addr = 0;
		break;
	case EE_ADDRESS:
		ee_addr = ee_addr << 1 | di;
		if (++ee_bits < SROM_ADDR_BITS)
			break;
		if (ee_cmd != SROM_READ) {
			ee_state = EE_IGNORE;
			break;
		}
		ee_state = EE_DATA, ee_bits = 0;
		ee_word = srom[ee_addr % 64];
		ee_out = 0; // the dummy zero before the data
		break;
	case EE_DATA:
		ee_out = (ee_word >> (15 - ee_bits)) & 1;
		if (++ee_bits == 16) {
			// Reading on runs into the next word.
			ee_bits = 0;
			ee_addr = (ee_addr + 1) % 64;
			ee_word = srom[ee_addr];
		}
		break;
	default:
		break;
	}
}

// A rising edge of the management clock with `line` on MDIO: a PHY latches what the
// station drives and changes what it drives itself just after the edge.
void tulip_model::mii_clock(unsigned line) {
	switch (mii_state) {
	case MII_PREAMBLE:
		if (line) {
			mii_ones++;
		} else {
			mii_state = mii_ones >= 32 ? MII_ST : MII_PREAMBLE;
			mii_ones = 0;
		}
		break;
	case MII_ST:
		mii_state = line ? MII_OP : MII_PREAMBLE;
		mii_bits = mii_op = 0;
		break;
	case MII_OP:
		mii_op = mii_op << 1 | line;
		if (++mii_bits == 2)
			mii_state = MII_PHYAD, mii_bits = mii_phy = 0;
		break;
	case MII_PHYAD:
		mii_phy = mii_phy << 1 | line;
		if (++mii_bits == 5)
			mii_state = MII_REGAD, mii_bits = mii_reg = 0;
		break;
	case MII_REGAD:
		mii_reg = mii_reg << 1 | line;
		if (++mii_bits < 5)
			break;
		mii_bits = 0;
		if (mii_op == 2) {
			mii_state = MII_READ;
			mii_data = phys[mii_phy].present ? phys[mii_phy].reg[mii_reg] : 0xffff;
		} else {
			mii_state = mii_op == 1 ? MII_TA : MII_PREAMBLE;
		}
		mii_out = 1; // the first turnaround bit: nobody drives
		break;
	case MII_READ:
		// The second turnaround bit low, then the register, most significant bit first.
		mii_bits++;
		if (!phys[mii_phy].present)
			mii_out = 1;
		else if (mii_bits == 1)
			mii_out = 0;
		else if (mii_bits <= 17)
			mii_out = (mii_data >> (17 - mii_bits)) & 1;
		if (mii_bits >= 18) {
			mii_out = 1;
			mii_state = MII_PREAMBLE;
			mii_ones = 0;
		}
		break;
	case MII_TA:
		if (++mii_bits == 2)
			mii_state = MII_DATA, mii_bits = mii_data = 0;
		break;
	case MII_DATA:
		mii_data = mii_data << 1 | line;
		if (++mii_bits == 16) {
			mii_write(mii_phy, mii_reg, uint16_t(mii_data));
			mii_state = MII_PREAMBLE;
			mii_ones = 0;
		}
		break;
	}
}

void tulip_model::mii_write(unsigned phy_addr, unsigned reg, uint16_t value) {
	phy& p = phys[phy_addr];
	if (!p.present) {
		stray_mii_writes++;
		return;
	}
	p.writes.emplace_back(reg, value);
	if (reg == BMCR && (value & BMCR_RESET)) {
		uint16_t bmsr = p.reg[BMSR];
		p = add_phy(phy_addr);
		p.reg[BMSR] = bmsr;
		p.writes.emplace_back(reg, value);
		return;
	}
	if (reg != BMSR && reg != 2 && reg != 3 && reg != ANLPAR)
		p.reg[reg] = value;
}

// ---- the descriptor lists --------------------------------------------------------------

uint64_t tulip_model::next_descriptor(uint64_t at, uint32_t control, uint32_t buffer2, uint64_t base) const {
	if (control & END_OF_RING)
		return base;
	if (control & CHAINED)
		return buffer2;
	return at + 16 + 4 * ((csr[0] >> CSR0_DSL_SHIFT) & CSR0_DSL_MASK);
}

void tulip_model::process_tx() {
	for (unsigned n = 0; n < LIST_WALK_MAX && tx_running && !held; n++) {
		uint8_t d[16];
		dma_read(tx_cur, d, sizeof(d));
		uint32_t status = le32(d), control = le32(d + 4), buffer1 = le32(d + 8), buffer2 = le32(d + 12);
		if (!(status & DESC_OWN)) {
			csr[5] |= CSR5_TU;
			return;
		}
		unsigned size1 = control & SIZE1_MASK, size2 = (control >> SIZE2_SHIFT) & SIZE1_MASK;
		if (control & TX_SET) {
			load_setup_frame(buffer1, size1);
		} else {
			if (control & TX_FS)
				tx_frame.clear();
			size_t at = tx_frame.size();
			tx_frame.resize(at + size1);
			if (size1)
				dma_read(buffer1, tx_frame.data() + at, size1);
			if (size2 && !(control & CHAINED)) {
				at = tx_frame.size();
				tx_frame.resize(at + size2);
				dma_read(buffer2, tx_frame.data() + at, size2);
			}
			if (control & TX_LS) {
				sent.push_back(tx_frame);
				tx_frame.clear();
			}
		}
		dma_write32(tx_cur, 0); // released, no errors
		csr[5] |= CSR5_TI;
		tx_cur = next_descriptor(tx_cur, control, buffer2, tx_base);
	}
}

// Perfect filtering: sixteen addresses, each in the low halves of three longwords.
void tulip_model::load_setup_frame(uint64_t buffer, unsigned len) {
	DEVICE_EXPECT(len == SETUP_FRAME_LEN, "tulip: setup frame of %u bytes", len);
	uint8_t f[SETUP_FRAME_LEN];
	dma_read(buffer, f, sizeof(f));
	for (unsigned slot = 0; slot < 16; slot++) {
		for (unsigned i = 0; i < 3; i++) {
			filter[slot][2 * i] = f[12 * slot + 4 * i];
			filter[slot][2 * i + 1] = f[12 * slot + 4 * i + 1];
		}
	}
	setup_frames++;
}

bool tulip_model::accepts(const uint8_t* dest) const {
	if ((csr[6] & CSR6_PR) || ((dest[0] & 1) && (csr[6] & CSR6_PM)))
		return true;
	if (!setup_frames)
		return false;
	for (const auto& slot : filter) {
		if (memcmp(slot, dest, 6) == 0)
			return true;
	}
	return false;
}

// The frame and its FCS over as many descriptors as it needs; the last one carries the
// length. `status_override` replaces what a sound chip writes in the last descriptor.
bool tulip_model::receive_frame(const bytes& frame, uint32_t status_override, bool override_status) {
	if (asleep() || !rx_running || frame.size() < 6 || !accepts(frame.data()))
		return false;
	bytes data = frame;
	uint32_t fcs = ~crc32_le(0xffffffff, frame.data(), frame.size());
	for (unsigned i = 0; i < 4; i++)
		data.push_back(uint8_t(fcs >> (8 * i)));
	size_t done = 0;
	for (unsigned n = 0; n < LIST_WALK_MAX; n++) {
		uint8_t d[16];
		dma_read(rx_cur, d, sizeof(d));
		uint32_t status = le32(d), control = le32(d + 4), buffer1 = le32(d + 8), buffer2 = le32(d + 12);
		if (!(status & DESC_OWN)) {
			csr[5] |= CSR5_RU;
			missed += done == 0;
			return false;
		}
		bool first = done == 0;
		size_t size1 = control & SIZE1_MASK, size2 = (control >> SIZE2_SHIFT) & SIZE1_MASK;
		size_t take = data.size() - done < size1 ? data.size() - done : size1;
		if (take)
			dma_write(buffer1, data.data() + done, take);
		done += take;
		if (done < data.size() && size2 && !(control & CHAINED)) {
			take = data.size() - done < size2 ? data.size() - done : size2;
			dma_write(buffer2, data.data() + done, take);
			done += take;
		}
		bool last = done == data.size();
		uint32_t written = (first ? RX_FS : 0) | (last ? RX_LS | uint32_t(data.size()) << RX_FL_SHIFT : 0);
		if (last && override_status)
			written = status_override;
		dma_write32(rx_cur, written);
		rx_cur = next_descriptor(rx_cur, control, buffer2, rx_base);
		if (last) {
			csr[5] |= CSR5_RI;
			return true;
		}
	}
	return false;
}

} // namespace tarn::test
