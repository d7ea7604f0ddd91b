// The Atheros L1E/L2E model (see atl1e.h).
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/atl1e.h"

namespace tarn::test {

namespace {
// Register accesses land in read and write: plain registers live in the regs byte array, and the
// ones with side effects have their own cases. A write to TPD_PROD or MAC_CTRL runs transmit,
// which copies frames from host memory into sent. Tests feed inject_rx and inject_overrun, which
// write a record into the current page and let finish_record publish the new offset. Receiving
// needs the enable bit in MAC_CTRL and a page marked valid through VALID0.
constexpr uint32_t SPI_CTRL = 0x58, DEVICE_CTRL = 0x60, TWSI = 0x218, IDLE = 0x1410, MDIO = 0x1414, PHY_STATUS = 0x1418,
		   STA0 = 0x1488, STA1 = 0x148c, FIFO_LEN = 0x1524, LOAD_PTR = 0x1534, PAGE0 = 0x1544,
		   TPD_ADDR = 0x154c, TPD_COUNT = 0x155c, TPD_PROD = 0x15f0, VALID0 = 0x15f4, WO0 = 0x1820,
		   TX_CMB = 0x1840;
constexpr uint32_t INT_PHY = 1u << 12, INT_RX = 1u << 16, INT_TX = 1u << 17;
constexpr uint32_t RECORD_HEADER = 16, FCS = 4;
// Header plus length, rounded up to 32 bytes so the next header starts aligned: 64 + 16 + 31 =
// 111, masked to 96.
uint32_t stride_of(uint32_t len) { return (len + RECORD_HEADER + 31) & ~31u; }
} // namespace

atl1e_model::atl1e_model(uint32_t busdevfn, uint16_t device, uint8_t revision, bool gigabit)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1969, device, 0x020000);
	fn.set8(0x08, revision);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	put(PHY_STATUS, gigabit ? 1u << 17 : 0);
	put(DEVICE_CTRL, (2u << 12) | (1u << 5)); // read request 512, payload 256
	put(FIFO_LEN, 0x2000);
	phy[2] = 0x004d, phy[3] = 0xd023;
	set_mac(MAC);
	fn.attach();
	attach();
}

atl1e_model::~atl1e_model() {
	detach();
	fn.detach();
}

uint32_t atl1e_model::get(uint32_t off, unsigned width) const {
	uint32_t v = 0;
	memcpy(&v, &regs[off], width);
	return v;
}
void atl1e_model::put(uint32_t off, uint32_t v, unsigned width) { memcpy(&regs[off], &v, width); }

// The master reset stops the MAC and the queues and forgets their pointers; the PHY,
// the station address and the configuration space stay.
void atl1e_model::reset() {
	reset_count++;
	put(MAC_CTRL, 0);
	put(ISR, 0);
	put(TPD_CONS, 0, 2);
	tx_cons = 0;
	// With both pages invalid, frames are refused until the driver writes VALID0 or VALID0 + 1
	// again. The sequence number survives here and restarts with LOAD_PTR.
	valid[0] = valid[1] = false;
	wo[0] = wo[1] = 0;
	cur_page = 0;
}

uint16_t atl1e_model::phy_read(unsigned reg) {
	switch (reg) {
	case 1:
		return uint16_t(0x7949 | (link ? 4 : 0));
	case 0x11:
		return link ? physr_up : 0;
	case 0x13: {
		uint16_t v = phy_pending;
		phy_pending = 0;
		return v;
	}
	default:
		return phy[reg];
	}
}

void atl1e_model::phy_write(unsigned reg, uint16_t v) {
	phy_writes.emplace_back(reg, v);
	phy[reg] = v;
	if (reg == 0 && (v & 0x8000)) {
		// Drops bits 15 and 9, so a written 0x9200 reads back as 0x1000.
		phy[0] = uint16_t(v & ~0x8200);
		// The negotiation restarted by the reset ends with the link it finds.
		if (link)
			phy_pending |= 0x0400;
	}
}

void atl1e_model::transmit() {
	uint32_t count = get(TPD_COUNT), prod = get(TPD_PROD);
	DEVICE_EXPECT(prod < count || count == 0, "atl1e: producer %u of %u", prod, count);
	// The count on n limits this to one lap, so a producer outside the ring cannot keep it
	// spinning. With 4 slots, tx_cons 3 and prod 1, slots 3 and 0 are sent.
	for (unsigned n = 0; !tx_held && tx_enabled() && count && tx_cons != prod && n < count; n++) {
		uint8_t* d = static_cast<uint8_t*>(dma_at(get(TPD_ADDR) + 16ull * tx_cons, 16));
		uint64_t addr;
		uint32_t len, flags;
		memcpy(&addr, d, 8);
		memcpy(&len, d + 8, 4);
		memcpy(&flags, d + 12, 4);
		DEVICE_EXPECT(flags == 1 && (len & ~0x3fffu) == 0, "atl1e: descriptor %#x %#x", len, flags);
		auto* p = static_cast<const uint8_t*>(dma_at(addr, len));
		sent.emplace_back(p, p + len);
		tx_cons = (tx_cons + 1) % count;
		// The consumer index goes to the register and to the host address in TX_CMB, so both views
		// agree before the cause is raised.
		put(TPD_CONS, tx_cons, 2);
		dma_write32(get(TX_CMB), tx_cons);
		put(ISR, get(ISR) | INT_TX);
	}
}

void atl1e_model::finish_record(uint32_t stride) {
	// Keeps the filled page's number, since cur_page may flip below.
	unsigned p = cur_page;
	wo[p] += stride;
	dma_write32(get(WO0 + 4 * p), wo[p]);
	// The full page is closed until the driver validates it again. Two strides of 4096 reach 8192,
	// and the other page takes over from offset 0.
	if (wo[p] >= PAGE_SIZE) {
		valid[p] = false;
		cur_page ^= 1;
		wo[cur_page] = 0;
	}
	put(ISR, get(ISR) | INT_RX);
}

bool atl1e_model::inject_rx(const bytes& frame, long len, uint8_t flags, uint8_t errors, uint16_t seq_skip) {
	if (!rx_enabled() || !valid[cur_page])
		return false; // a stopped receiver, or no page handed back yet
	uint32_t real_len = uint32_t(frame.size() + FCS);
	uint32_t field = len >= 0 ? uint32_t(len) : real_len;
	// A short length field also cuts the data. For a 60-byte frame real_len is 64: a field of 30
	// copies 26 bytes, 4 copies none, and 100 still copies 60.
	uint32_t data_len = field < real_len ? (field > FCS ? field - FCS : 0) : uint32_t(frame.size());
	record_offset = wo[cur_page];
	last_page = cur_page;
	uint64_t at = get(PAGE0 + 4 * cur_page) + record_offset;
	uint8_t header[RECORD_HEADER] = {};
	seq = uint16_t(seq + seq_skip);
	header[0] = uint8_t(seq), header[1] = uint8_t(seq >> 8);
	header[6] = uint8_t(field), header[7] = uint8_t((field >> 8) & 0x3f);
	header[9] = flags, header[10] = errors;
	dma_write(at, header, sizeof(header));
	dma_write(at + RECORD_HEADER, frame.data(), data_len);
	if (data_len == frame.size()) {
		const uint8_t fcs[FCS] = {0xcc, 0xcc, 0xcc, 0xcc};
		dma_write(at + RECORD_HEADER + data_len, fcs, FCS);
	}
	seq++;
	// A length field above the real one does not stretch the stride, so the next record still
	// follows the bytes written.
	finish_record(stride_of(field < real_len ? field : real_len));
	return true;
}

bool atl1e_model::inject_overrun() {
	if (!rx_enabled() || !valid[cur_page])
		return false;
	record_offset = wo[cur_page];
	// Bytes 6 and 7 hold 0x3fff, or 16383, which is more than an 8192-byte page.
	uint8_t header[RECORD_HEADER] = {uint8_t(seq), uint8_t(seq >> 8), 0, 0, 0, 0, 0xff, 0x3f};
	dma_write(get(PAGE0 + 4 * cur_page) + record_offset, header, sizeof(header));
	seq++;
	finish_record(PAGE_SIZE - record_offset);
	return true;
}

// The ISR's causes clear where ones are written (bit 31 holds interrupts off and is
// no cause); the PHY's cause stands until its own status register is read.
uint32_t atl1e_model::causes_standing() const {
	return (get(ISR) | ((phy_pending & phy[0x12]) ? INT_PHY : 0)) & 0x7fffffff;
}

uint64_t atl1e_model::read(uint64_t off, unsigned width) {
	if (off >= regs.size())
		return 0;
	auto o = uint32_t(off);
	switch (o) {
	case SPI_CTRL:
		return eeprom ? 0x6c00 : 0;
	case IDLE:
		return 0;
	case ISR:
		return causes_standing();
	case TWSI: {
		// Returned as it was before the bit drops: the driver sees the load running once and
		// finished on the next read.
		uint32_t v = get(TWSI);
		if (v & (1u << 11)) {
			// The load takes one look to finish.
			put(TWSI, v & ~(1u << 11));
			put(STA0, uint32_t(eeprom_mac[2]) << 24 | uint32_t(eeprom_mac[3]) << 16 |
					  uint32_t(eeprom_mac[4]) << 8 | eeprom_mac[5]);
			put(STA1, uint32_t(eeprom_mac[0]) << 8 | eeprom_mac[1]);
		}
		return v;
	}
	default:
		return get(o, width);
	}
}

void atl1e_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(off < regs.size(), "atl1e: write at %#llx", (unsigned long long)off);
	if (off >= regs.size())
		return;
	auto o = uint32_t(off);
	auto v = uint32_t(value);
	written.push_back(o);
	switch (o) {
	case MASTER:
		put(MASTER, v & ~1u);
		if (v & 1)
			reset();
		return;
	case MDIO: {
		unsigned reg = (v >> 16) & 0x1f;
		// Bit 23 starts the access and bit 21 makes it a read. The start bit is cleared before
		// storing, so the first poll finds it done.
		if (v & (1u << 23)) {
			if (v & (1u << 21))
				v = (v & 0xffff0000) | phy_read(reg);
			else
				phy_write(reg, uint16_t(v));
			v &= ~(1u << 23);
		}
		put(MDIO, v);
		return;
	}
	case ISR:
		put(ISR, get(ISR) & ~(v & 0x7fffffff));
		return;
	case LOAD_PTR:
		tx_cons = 0;
		put(TPD_CONS, 0, 2);
		cur_page = 0;
		wo[0] = wo[1] = 0;
		seq = 0;
		return;
	case VALID0:
	case VALID0 + 1:
		if (v & 1)
			valid[o - VALID0] = true;
		return;
	case TPD_PROD:
		put(o, v);
		transmit();
		return;
	case MAC_CTRL:
		put(o, v);
		// Descriptors queued while the transmitter was off go out once it is enabled.
		transmit();
		return;
	}
	put(o, v, width);
}

void atl1e_model::set_mac(const uint8_t* mac) {
	memcpy(eeprom_mac, mac, 6);
	// For 00:1f:c6:ab:cd:ef, STA0 becomes 0xc6abcdef and STA1 0x001f.
	put(STA0, uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5]);
	put(STA1, uint32_t(mac[0]) << 8 | mac[1]);
}

void atl1e_model::set_link(bool up) {
	link = up;
	phy_pending |= 0x0400;
}

bool atl1e_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_overrun();
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 4);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, 0x02, 0x01);
	default:
		return false;
	}
}

void atl1e_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
