// The SiS 900 model (see sis900.h).
#include <string.h>
#include <memory>
#include <vector>
#include "tests/platform/models/sis900.h"
#include "crypto/crc32.h"

namespace tarn::test {

namespace {

constexpr uint32_t CR_TXE = 0x1, CR_TXD = 0x2, CR_RXE = 0x4, CR_RXD = 0x8, CR_RESET = 0x100, CR_ACCESS = 0x200,
		   CR_RELOAD = 0x400;
constexpr uint32_t CFG_EDB = 1u << 13;
constexpr uint32_t EEDI = 0x1, EEDO = 0x2, EECLK = 0x4, EECS = 0x8, MDIO = 0x10, MDDIR = 0x20, MDC = 0x40,
		   EE_GNT = 0x100, EE_DONE = 0x200, EE_REQ = 0x400;
constexpr uint32_t ISR_RESET_DONE = 0x03000000, ISR_TXOK = 0x40, ISR_RXOK = 0x1;
constexpr uint32_t RFCR_ENABLE = 0x80000000, RFCR_BROADCAST = 0x40000000, RFCR_MULTICAST = 0x20000000;
constexpr uint32_t OWN = 1u << 31, DSIZE = 0xfff;
constexpr uint32_t RX_CRC_ERROR = 0x00040000;
constexpr unsigned LIST_WALK_MAX = 64;

// The top byte is widened before the shift, since a byte of 0x80 or more moved up 24 places would
// not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

} // namespace

sis900_model::sis900_model(uint8_t revision)
    : nic_chip(PCI_BUSDEVFN(0, 0, 4, 0)), register_model(PORT, IO_BASE, IO_SIZE), fn(PCI_BUSDEVFN(0, 0, 4, 0)) {
	fn.set_ids(0x1039, 0x0900, 0x020000);
	fn.set8(PCI_REVISION, revision);
	fn.set_bar(0, IO_BASE | 1, IO_SIZE);
	// Blank words read as ones. This must come before set_mac, which indexes words 8 to 10 and
	// whose values would otherwise be overwritten.
	eeprom.words.assign(64, 0xffff);
	eeprom.words[0] = 0x0900; // a programmed part
	const uint8_t mac[6] = {0x00, 0x07, 0x95, 0x11, 0x22, 0x33};
	set_mac(mac);
	add_phy(1);
	fn.attach();
	attach();
}

sis900_model::~sis900_model() {
	detach();
	fn.detach();
}

// The PHY starts with link up: 0x782d already has both bits of 0x0024 that set_link toggles. The
// returned reference stays valid when more PHYs are added, because the vector holds pointers to
// them.
mdio_phy& sis900_model::add_phy(unsigned address, uint16_t id1, uint16_t id2) {
	auto p = std::make_unique<mdio_phy>(address, id1, id2);
	p->regs[1] = 0x782d;
	p->regs[0x12] = 0x0180 | 0x0040; // 100 Mb/s full duplex, link on
	phys.push_back(std::move(p));
	return *phys.back();
}

// Words are low byte first: 00:07:95:11:22:33 becomes 0x0700, 0x1195 and 0x3322. The receive
// filter does not change here; it takes the address from reload_mac on a reload, or from the
// driver's own writes.
void sis900_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 3; i++)
		eeprom.words[8 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
	memcpy(reload_mac, mac, 6);
}

// Register 1 bits 2 and 5 are link status and auto-negotiation complete. In register 0x12 the
// sense is reversed: bit 14 is set while the link is down.
void sis900_model::set_link(bool up) {
	for (auto& p : phys) {
		p->regs[1] = uint16_t(up ? p->regs[1] | 0x0024 : p->regs[1] & ~0x0024);
		p->regs[0x12] = uint16_t(up ? p->regs[0x12] & ~0x4000 : p->regs[0x12] | 0x4000);
	}
}

bool sis900_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	return field == RX_LENGTH && receive_frame(frame, OWN | (value & DSIZE), true);
}

bool sis900_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	uint32_t size = uint32_t(frame.size() + 4);
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Only the reported length is false; receive_frame still writes no more bytes than the
		// descriptor's size field allows.
		return receive_frame(frame, OWN | DSIZE, true);
	case RX_SHORTER_THAN_HEADER:
		return receive_frame(frame, OWN | 4, true);
	case RX_ERROR_STATUS:
		return receive_frame(frame, OWN | RX_CRC_ERROR | size, true);
	default:
		return false;
	}
}

void sis900_model::hold_tx(bool hold) {
	held = hold;
	if (!hold)
		process_tx();
}

// ---- registers -------------------------------------------------------------------------

uint64_t sis900_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4 && off % 4 == 0, "sis900: %u-byte read at %#llx", width, (unsigned long long)off);
	switch (off) {
	case 0x00:
		// The enable bits report the running state, so transmit enable drops by itself when the
		// list ends.
		return (cr & CR_ACCESS) | (tx_running ? CR_TXE : 0) | (rx_running ? CR_RXE : 0);
	case 0x04:
		return cfg | (edb_master ? CFG_EDB : 0);
	case 0x08:
		return mear_read();
	case 0x10: {
		uint32_t v = isr;
		isr = 0; // read to clear
		return v;
	}
	case 0x14:
		return ier;
	case 0x18:
		return imr;
	case 0x20:
		return txdp;
	case 0x24:
		return txcfg;
	case 0x30:
		return rxdp;
	case 0x34:
		return rxcfg;
	case 0x48:
		return rfcr;
	case 0x4c:
		return filter[(rfcr >> 16) & 0xf];
	default:
		DEVICE_EXPECT(false, "sis900: read of %#llx", (unsigned long long)off);
		return 0;
	}
}

void sis900_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4 && off % 4 == 0, "sis900: %u-byte write at %#llx", width, (unsigned long long)off);
	auto v = uint32_t(value);
	switch (off) {
	case 0x00:
		command(v);
		break;
	case 0x04:
		cfg = v & ~CFG_EDB;
		break;
	case 0x08:
		mear_write(v);
		break;
	case 0x14:
		ier = v;
		break;
	case 0x18:
		imr = v;
		break;
	case 0x20:
		DEVICE_EXPECT(!tx_running, "sis900: transmit descriptor moved while transmitting");
		txdp = v;
		break;
	case 0x24:
		txcfg = v;
		break;
	case 0x30:
		DEVICE_EXPECT(!rx_running, "sis900: receive descriptor moved while receiving");
		// The receive cursor loads here, while the transmit cursor loads from txdp when command
		// starts the transmitter. Disabling and re-enabling reception therefore continues at the
		// current descriptor.
		rxdp = v;
		rx_cur = v;
		break;
	case 0x34:
		rxcfg = v;
		break;
	case 0x48:
		rfcr = v;
		break;
	case 0x4c:
		DEVICE_EXPECT(!(rfcr & RFCR_ENABLE), "sis900: filter written while enabled");
		filter[(rfcr >> 16) & 0xf] = uint16_t(v);
		break;
	default:
		DEVICE_EXPECT(false, "sis900: write of %#llx", (unsigned long long)off);
	}
}

// A disable bit wins over the matching enable in the same write.
void sis900_model::command(uint32_t v) {
	// Reset returns early, so enable bits in the same write are ignored. Clearing rfcr makes
	// accepts refuse frames until the driver enables the filter again; descriptor pointers, masks
	// and filter words survive.
	if (v & CR_RESET) {
		reset_count++;
		tx_running = rx_running = false;
		isr |= ISR_RESET_DONE;
		rfcr = 0;
		cr &= CR_ACCESS; // a mode, not state
		return;
	}
	cr = (cr & ~CR_ACCESS) | (v & CR_ACCESS);
	if (v & CR_RELOAD) {
		reloads++;
		for (unsigned i = 0; i < 3; i++)
			filter[i] = uint16_t(reload_mac[2 * i] | reload_mac[2 * i + 1] << 8);
	}
	if (v & CR_TXD)
		tx_running = false;
	else if ((v & CR_TXE) && !tx_running) {
		// Starting from idle begins at txdp, not where the last walk stopped, so the driver must
		// point txdp at the next descriptor first. Unless transmission is held, the walk runs
		// inside this register write, so descriptors and buffers must be complete before it.
		tx_running = true;
		tx_cur = txdp;
		process_tx();
	}
	if (v & CR_RXD)
		rx_running = false;
	else if (v & CR_RXE)
		rx_running = true;
}

// ---- MEAR: the EEPROM's lines, the MII's, the EEPROM request ----------------------------

void sis900_model::mear_write(uint32_t v) {
	mear = v;
	if (v & EE_REQ)
		granted = grants_eeprom;
	if (v & EE_DONE)
		granted = false;
	// Data lines move before their clock, here and for the PHYs, so a write that changes both has
	// the new bit in place at the clock edge.
	eeprom.drive(eeprom_93cx6::CS, v & EECS);
	eeprom.drive(eeprom_93cx6::DI, v & EEDI);
	eeprom.drive(eeprom_93cx6::SK, v & EECLK);
	for (auto& p : phys) {
		p->drive(mdio_phy::DRIVE, v & MDDIR);
		p->drive(mdio_phy::MDIO, v & MDIO);
		p->drive(mdio_phy::MDC, v & MDC);
	}
}

uint32_t sis900_model::mear_read() {
	uint32_t v = mear & (EECS | EECLK | EEDI | MDDIR | MDC);
	if (eeprom.sense(eeprom_93cx6::DO))
		v |= EEDO;
	// Undriven, the line reads high; any PHY pulling it low wins.
	bool mdio = (mear & MDDIR) ? (mear & MDIO) : true;
	for (auto& p : phys)
		mdio = mdio && p->sense(mdio_phy::MDIO);
	if (mdio)
		v |= MDIO;
	if (granted)
		v |= EE_GNT;
	return v;
}

// ---- descriptors -----------------------------------------------------------------------

void sis900_model::process_tx() {
	for (unsigned n = 0; n < LIST_WALK_MAX && tx_running && !held; n++) {
		uint8_t d[12];
		dma_read(tx_cur, d, sizeof(d));
		uint32_t link = le32(d), cmdsts = le32(d + 4), buf = le32(d + 8);
		if (!(cmdsts & OWN)) {
			tx_running = false; // idle until enabled again
			return;
		}
		bytes frame(cmdsts & DSIZE);
		if (!frame.empty())
			dma_read(buf, frame.data(), frame.size());
		sent.push_back(frame);
		// The payload is copied first; clearing bit 31 then hands the descriptor back with its
		// length bits intact.
		dma_write32(tx_cur + 4, cmdsts & ~OWN);
		isr |= ISR_TXOK;
		if (!link) {
			tx_running = false;
			return;
		}
		tx_cur = link;
	}
}

bool sis900_model::accepts(const uint8_t* dest) const {
	if (!(rfcr & RFCR_ENABLE))
		return false;
	static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	// Broadcast also has the group bit set, so it is tested before multicast to obey its own
	// enable bit.
	if (memcmp(dest, broadcast, 6) == 0)
		return rfcr & RFCR_BROADCAST;
	if (dest[0] & 1)
		return rfcr & RFCR_MULTICAST;
	for (unsigned i = 0; i < 3; i++)
		if (filter[i] != uint16_t(dest[2 * i] | dest[2 * i + 1] << 8))
			return false;
	return true;
}

bool sis900_model::receive_frame(const bytes& frame, uint32_t status, bool override_status) {
	if (!rx_running || frame.size() < 6 || !accepts(frame.data()))
		return false;
	uint8_t d[12];
	dma_read(rx_cur, d, sizeof(d));
	uint32_t link = le32(d), cmdsts = le32(d + 4), buf = le32(d + 8);
	if (cmdsts & OWN)
		return false; // the host has not given it back: missed
	bytes data = frame;
	uint32_t fcs = ~crc32_le(0xffffffff, frame.data(), frame.size());
	for (unsigned i = 0; i < 4; i++)
		data.push_back(uint8_t(fcs >> (8 * i)));
	// The host's size field limits the copy. A 60-byte frame becomes 64 with its FCS; with room
	// for 1536 the status is 0x80000040, with room for 32 only 32 bytes are stored and reported.
	size_t room = cmdsts & DSIZE, len = data.size() < room ? data.size() : room;
	if (len)
		dma_write(buf, data.data(), len);
	// Status goes last, because bit 31 tells the host that the data is already in the buffer.
	dma_write32(rx_cur + 4, override_status ? status : OWN | uint32_t(len));
	isr |= ISR_RXOK;
	rx_cur = link;
	return true;
}

} // namespace tarn::test
