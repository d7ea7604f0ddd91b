// The Sundance controller model (see sundance.h).
#include <string.h>
#include "tests/platform/models/sundance.h"
#include "drivers/bus/pci/pci.h"

namespace tarn::test {

namespace {
constexpr unsigned TX_LIST = 0x04, RX_LIST = 0x10, ASIC = 0x30, EE_DATA = 0x34, EE_CTRL = 0x36, INT_STATUS = 0x4e,
		   MAC_CTRL1 = 0x52, STATION = 0x54, RX_MODE = 0x5c, MII = 0x5e;
constexpr uint32_t FRAG_LAST = 1u << 31, FRAG_LEN = 0x1fff, RX_LEN = 0x1fff;
constexpr uint16_t EE_READ = 0x200, EE_BUSY = 0x8000, RESET_ALL = 0x7f;
// Both values count register reads, not time. EE_CTRL answers busy to three reads after a command
// and is ready on the fourth. The ASIC read counts down before it tests, so a reset shows busy on
// one read and done on the second.
constexpr unsigned EE_BUSY_READS = 3, RESET_BUSY_READS = 2;
} // namespace

sundance_model::sundance_model(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t bdf)
    : nic_chip(bdf), register_model(PORT, IO_BASE, IO_SIZE), fn(bdf) {
	fn.set_ids(vendor, device, 0x020000);
	fn.set8(PCI_REVISION, revision);
	fn.set_bar(0, IO_BASE | 1, IO_SIZE);
	set_mac(MAC);
	add_phy(1);
	// Attaching waits until the IDs, BAR, address and PHY are in place, so no access reaches a
	// half-built model.
	fn.attach();
	attach();
}

sundance_model::~sundance_model() {
	detach();
	fn.detach();
}

mdio_phy& sundance_model::add_phy(unsigned address) {
	// Each PHY has its own allocation, so the returned reference stays valid when a later call
	// makes the vector grow.
	phys.push_back(std::make_unique<mdio_phy>(address));
	mdio_phy& p = *phys.back();
	p.regs[4] = 0x01e1;
	p.regs[5] = 0x45e1;
	return p;
}

void sundance_model::set_mac(const uint8_t* mac) {
	// Three little-endian words from EEPROM word 0x10: the default address 00:05:5d:31:42:53
	// becomes 0x0500, 0x315d, 0x5342. STATION is left alone, so the driver must copy the address
	// there before inject_rx can match it.
	for (unsigned i = 0; i < 3; i++)
		eeprom[0x10 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

void sundance_model::set_link(bool up) {
	for (auto& p : phys) {
		p->regs[1] = uint16_t(up ? p->regs[1] | 0x0004 : p->regs[1] & ~0x0004);
		p->regs[5] = up ? 0x45e1 : 0;
	}
}

void sundance_model::hold_tx(bool hold) {
	held = hold;
	if (!hold)
		transmit();
}

void sundance_model::reset() {
	reset_count++;
	// The EEPROM, the PHYs and the transmit hold outlive a reset. The list pointers and enables do
	// not, so the driver must program them again.
	reset_reads = RESET_BUSY_READS;
	memset(space, 0, sizeof(space));
	tx_on = rx_on = false;
	tx_list = rx_cur = 0;
	isr = 0;
}

// The chip follows the list from TX_LIST, sending each descriptor not yet done.
void sundance_model::transmit() {
	while (tx_on && !held && tx_list) {
		uint32_t status = dma_read32(tx_list + 4);
		// A done descriptor parks the chip: tx_list stays on it and a later call looks again. A
		// zero next pointer instead empties tx_list, and sending then needs a new TX_LIST write.
		if (status & TX_DONE)
			return;
		uint32_t addr = dma_read32(tx_list + 8), length = dma_read32(tx_list + 12);
		DEVICE_EXPECT(length & FRAG_LAST, "sundance: transmit fragment without its last bit");
		bytes f(length & FRAG_LEN);
		dma_read(addr, f.data(), f.size());
		sent.push_back(f);
		tx_lengths.push_back(length);
		dma_write32(tx_list + 4, status | TX_DONE);
		isr |= INT_TX;
		tx_list = dma_read32(tx_list);
	}
}

bool sundance_model::inject_rx(const bytes& frame, uint32_t status) {
	if (!rx_on || !rx_cur || !space[RX_MODE])
		return false;
	// Only unicast frames, with bit 0 of the first byte clear, are held against the station
	// address. Group frames pass whenever RX_MODE is nonzero.
	if (frame.size() >= 6 && !(frame[0] & 1) && memcmp(frame.data(), space + STATION, 6) != 0)
		return false;
	if (dma_read32(rx_cur + 4) & RX_DONE)
		return false; // the driver has not given this one back yet
	uint32_t addr = dma_read32(rx_cur + 8), length = dma_read32(rx_cur + 12);
	DEVICE_EXPECT(length & FRAG_LAST, "sundance: receive fragment without its last bit");
	// The copy stops at the posted fragment length, while the status keeps the length the caller
	// gave. That lets a test report more bytes than were written.
	size_t n = frame.size() < (length & FRAG_LEN) ? frame.size() : (length & FRAG_LEN);
	dma_write(addr, frame.data(), n);
	dma_write32(rx_cur + 4, RX_DONE | status);
	isr |= INT_RX;
	rx_cur = dma_read32(rx_cur);
	return true;
}

bool sundance_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	// The mask keeps the value out of the done and error bits, so 0x2000 is reported as length 0.
	return field == RX_LENGTH && inject_rx(frame, value & RX_LEN);
}

bool sundance_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, RX_LEN);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 3);
	case RX_ERROR_STATUS:
		return inject_rx(frame, uint32_t(frame.size()) | 0x4000); // frame alignment error
	default:
		return false;
	}
}

// Open-drain management line: the master's drive and every PHY's pull it low.
void sundance_model::mii_drive(uint8_t lines) {
	mii_lines = lines & 7;
	for (auto& p : phys) {
		p->drive(mdio_phy::DRIVE, lines & 4);
		p->drive(mdio_phy::MDIO, lines & 2);
		// The clock moves last, when direction and data already have their new levels.
		p->drive(mdio_phy::MDC, lines & 1);
	}
}

uint64_t sundance_model::read(uint64_t off, unsigned width) {
	if (off == ASIC) {
		if (reset_reads)
			reset_reads--;
		return reset_reads ? asic | ASIC_RESET_BUSY : asic;
	}
	if (off == EE_CTRL) {
		if (eeprom_stuck || ee_busy) {
			if (ee_busy)
				ee_busy--;
			return reg16(EE_CTRL) | EE_BUSY;
		}
		return reg16(EE_CTRL);
	}
	if (off == INT_STATUS)
		return isr;
	if (off == MII) {
		// The line idles high and any PHY can pull it low. The master's data bit counts only while
		// its drive bit (4) is set.
		bool level = true;
		for (auto& p : phys)
			level = level && p->sense(mdio_phy::MDIO);
		if (mii_lines & 4)
			level = level && (mii_lines & 2);
		return (mii_lines & 5) | (level ? 2 : 0);
	}
	uint64_t v = 0;
	for (unsigned i = 0; i < width && off + i < IO_SIZE; i++)
		v |= uint64_t(space[off + i]) << (8 * i);
	return v;
}

void sundance_model::write_byte(unsigned off, uint8_t v) {
	if (off < IO_SIZE)
		space[off] = v;
}

void sundance_model::write(uint64_t off, unsigned width, uint64_t value) {
	switch (off) {
	case TX_LIST:
		tx_list = uint32_t(value);
		transmit();
		return;
	case RX_LIST:
		rx_cur = uint32_t(value);
		break;
	case ASIC:
		if (width == 2 && (value & 0x200))
			isr |= INT_REQUESTED;
		return;
	case 0x32:
		if (width == 2 && (value & RESET_ALL) == RESET_ALL)
			reset();
		return;
	case EE_CTRL:
		// The upper byte is the command and the lower byte the word address: 0x0210 fetches word
		// 0x10. The data is in place at once, but the driver should wait out the busy reads.
		if ((value & 0xff00) == EE_READ) {
			ee_busy = EE_BUSY_READS;
			space[EE_DATA] = uint8_t(eeprom[value & 0xff]);
			space[EE_DATA + 1] = uint8_t(eeprom[value & 0xff] >> 8);
		}
		break;
	case INT_STATUS:
		// Ones clear: with 0x0404 pending, writing 0x0004 leaves 0x0400.
		isr = uint16_t(isr & ~value);
		return;
	case MAC_CTRL1:
		// Enables are tested after disables, so a write with both bits ends enabled, and one with
		// neither changes nothing. The closing transmit() starts a list whose address was written
		// before the enable.
		if (value & MAC1_TX_DISABLE)
			tx_on = false;
		if (value & MAC1_TX_ENABLE)
			tx_on = true;
		if (value & MAC1_RX_DISABLE)
			rx_on = false;
		if (value & MAC1_RX_ENABLE)
			rx_on = true;
		transmit();
		return;
	case MII:
		mii_drive(uint8_t(value));
		return;
	default:
		break;
	}
	for (unsigned i = 0; i < width; i++)
		write_byte(unsigned(off + i), uint8_t(value >> (8 * i)));
}

} // namespace tarn::test
