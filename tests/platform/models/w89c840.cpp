// The W89C840 controller model (see w89c840.h).
#include <string.h>
#include "tests/platform/models/w89c840.h"
#include "drivers/bus/pci/pci.h"

namespace tarn::test {

namespace {
constexpr unsigned BUS_MODE = 0x00, TX_POLL = 0x04, RX_LIST = 0x0c, TX_LIST = 0x10, INTR_STATUS = 0x14, OP_MODE = 0x18,
		   SERIAL = 0x24, STATION = 0x40;
constexpr uint32_t EE_CS = 0x1, EE_SK = 0x2, EE_DI = 0x4, EE_DO = 0x8, EE_SELECT = 0x800;
constexpr uint32_t MDC = 0x10000, MDIO_OUT = 0x20000, MDIO_DRIVE = 0x40000, MDIO_IN = 0x80000;
constexpr uint32_t LEN_MASK = 0x7ff;
constexpr uint32_t INTR_TX = 1u << 0, INTR_RX = 1u << 6;
constexpr size_t CRC_LEN = 4;
} // namespace

w89c840_model::w89c840_model(uint16_t vendor, uint16_t device, uint32_t bdf)
    : nic_chip(bdf), register_model(PORT, IO_BASE, IO_SIZE), fn(bdf) {
	fn.set_ids(vendor, device, 0x020000);
	fn.set_bar(0, IO_BASE | 1, IO_SIZE);
	// All 64 words start as 0xffff before set_mac overwrites the first three, which must already
	// exist by then.
	eeprom.words.assign(64, 0xffff);
	set_mac(MAC);
	add_phy(1);
	fn.attach();
	attach();
}

w89c840_model::~w89c840_model() {
	detach();
	fn.detach();
}

mdio_phy& w89c840_model::add_phy(unsigned address) {
	// Each PHY has its own heap allocation, so the returned reference stays valid when more are
	// added.
	phys.push_back(std::make_unique<mdio_phy>(address));
	mdio_phy& p = *phys.back();
	p.regs[4] = 0x01e1;
	p.regs[5] = 0x45e1;
	return p;
}

// Packs the address low byte first: bytes 0x12, 0x34 become word 0x3412. Only the EEPROM changes;
// inject_rx filters on `station`, which the driver fills through the registers.
void w89c840_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 3; i++)
		eeprom.words[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

// Raises no interrupt, so a driver sees the change only by reading PHY register 5.
void w89c840_model::set_link(bool up) {
	for (auto& p : phys)
		p->regs[5] = up ? 0x45e1 : 0;
}

void w89c840_model::hold_tx(bool hold) {
	held = hold;
	if (!hold)
		transmit();
}

// Ring mode: the descriptor after this one, or the first after the end-of-ring bit.
uint64_t w89c840_model::next(uint64_t at, uint64_t base) { return (dma_read32(at + 4) & END_OF_RING) ? base : at + 16; }

// Runs from the current descriptor until one is not owned by the device. Each status is zeroed
// once its frame is taken, which clears OWN, so a full ring is sent once and the loop then stops.
void w89c840_model::transmit() {
	while ((op & OP_TX_START) && !held && tx_cur) {
		uint32_t status = dma_read32(tx_cur);
		if (!(status & OWN))
			return;
		uint32_t control = dma_read32(tx_cur + 4), addr = dma_read32(tx_cur + 8);
		DEVICE_EXPECT((control & 0x60000000) == 0x60000000, "w89c840: transmit not a whole frame");
		bytes f(control & LEN_MASK);
		dma_read(addr, f.data(), f.size());
		sent.push_back(f);
		tx_controls.push_back(control);
		tx_descs.push_back(tx_cur);
		dma_write32(tx_cur, 0);
		tx_cur = uint32_t(next(tx_cur, tx_base));
		intr_status |= INTR_TX;
	}
}

// A negative `status` builds the normal one from the frame: 60 bytes plus the CRC give 64 in the
// length field at bit 16. Any other value is written as it stands, which lets the fault paths
// report a length unrelated to the data.
bool w89c840_model::inject_rx(const bytes& frame, long status) {
	if (!(op & OP_RX_START) || !rx_cur)
		return false;
	// Group addresses (low bit of the first byte set) and frames too short to hold an address skip
	// the station match.
	if (frame.size() >= 6 && !(frame[0] & 1) && memcmp(frame.data(), station, 6) != 0)
		return false;
	if (!(dma_read32(rx_cur) & OWN))
		return false;
	uint32_t control = dma_read32(rx_cur + 4), addr = dma_read32(rx_cur + 8);
	bytes wire = frame;
	wire.resize(frame.size() + CRC_LEN, 0xcc);
	// The copy stops at the buffer size the driver gave, while the default status still reports
	// the full wire length.
	size_t n = wire.size() < (control & LEN_MASK) ? wire.size() : (control & LEN_MASK);
	dma_write(addr, wire.data(), n);
	dma_write32(rx_cur, status >= 0 ? uint32_t(status) : uint32_t(wire.size()) << 16 | RX_FIRST | RX_LAST);
	rx_cur = uint32_t(next(rx_cur, rx_base));
	intr_status |= INTR_RX;
	return true;
}

bool w89c840_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	return field == RX_LENGTH && inject_rx(frame, (value & LEN_MASK) << 16 | RX_FIRST | RX_LAST);
}

bool w89c840_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, LEN_MASK << 16 | RX_FIRST | RX_LAST);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 3u << 16 | RX_FIRST | RX_LAST);
	case RX_ERROR_STATUS:
		return inject_rx(frame, uint32_t(frame.size() + CRC_LEN) << 16 | RX_ERROR | RX_FIRST | RX_LAST);
	default:
		return false;
	}
}

uint64_t w89c840_model::read(uint64_t off, unsigned) {
	switch (off) {
	case BUS_MODE:
		return 0;
	case OP_MODE:
		return op;
	case INTR_STATUS:
		return intr_status;
	case SERIAL: {
		uint32_t v = serial & ~(EE_DO | MDIO_IN);
		if ((serial & EE_SELECT) && eeprom.sense(eeprom_93cx6::DO))
			v |= EE_DO;
		// The line idles high when the driver releases it, and any PHY sensing low pulls it down,
		// so all must agree on a one.
		bool level = !(serial & MDIO_DRIVE) || (serial & MDIO_OUT);
		for (auto& p : phys)
			level = level && p->sense(mdio_phy::MDIO);
		return level ? v | MDIO_IN : v;
	}
	default:
		return 0;
	}
}

void w89c840_model::write(uint64_t off, unsigned, uint64_t value) {
	uint32_t v = uint32_t(value);
	if (off >= STATION && off < STATION + 6) {
		station[off - STATION] = uint8_t(v);
		return;
	}
	switch (off) {
	case BUS_MODE:
		// Zeroed list pointers stop both directions until the driver writes the list addresses
		// again; the station address survives.
		if (v & 1) {
			reset_count++;
			op = intr_status = 0;
			rx_base = rx_cur = tx_base = tx_cur = 0;
		}
		break;
	case TX_POLL:
		transmit();
		break;
	case RX_LIST:
		rx_base = rx_cur = v;
		break;
	case TX_LIST:
		tx_base = tx_cur = v;
		break;
	case INTR_STATUS:
		// Writing ones clears: 0x41 pending and 0x40 written leaves 0x01.
		intr_status &= ~v;
		break;
	case OP_MODE:
		op = v;
		// Descriptors queued before the start bit was set go out here without a separate poll.
		transmit();
		break;
	case SERIAL:
		serial = v;
		if (v & EE_SELECT) {
			// Data and chip select are set before the clock, so a rising edge in the same write
			// samples the new values.
			eeprom.drive(eeprom_93cx6::DI, v & EE_DI);
			eeprom.drive(eeprom_93cx6::CS, v & EE_CS);
			eeprom.drive(eeprom_93cx6::SK, v & EE_SK);
		} else {
			eeprom.drive(eeprom_93cx6::CS, false);
		}
		for (auto& p : phys) {
			// Direction and data again come before the clock edge that shifts them.
			p->drive(mdio_phy::DRIVE, v & MDIO_DRIVE);
			p->drive(mdio_phy::MDIO, v & MDIO_OUT);
			p->drive(mdio_phy::MDC, v & MDC);
		}
		break;
	default:
		break;
	}
}

} // namespace tarn::test
