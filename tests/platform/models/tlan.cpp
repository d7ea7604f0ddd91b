// The ThunderLAN adapter model (see tlan.h).
#include <string.h>
#include <memory>
#include <vector>
#include "tests/platform/models/tlan.h"

namespace tarn::test {

namespace {

// Bits of the host command that command() acts on. The acknowledgement count is the low byte, so
// one command can take off at most 255 frames.
constexpr uint32_t HC_GO = 0x80000000, HC_ACK = 0x20000000, HC_RX_CHANNEL = 0x00080000, HC_RESET = 0x8000,
		   HC_INTS_OFF = 0x0800, HC_ACK_COUNT = 0xff;
constexpr uint8_t SIO_ECLOK = 0x40, SIO_ETXEN = 0x20, SIO_EDATA = 0x10, SIO_NMRST = 0x08, SIO_MCLK = 0x04,
		  SIO_MTXEN = 0x02, SIO_MDATA = 0x01;
// A list may be taken when both ready bits are set and frame complete is clear: 0x3000 passes,
// while 0x7000, a finished list that kept its ready bits, does not.
constexpr uint16_t CSTAT_FRM_CMP = 0x4000, CSTAT_READY = 0x3000, CSTAT_EOC = 0x0800;
constexpr uint32_t LAST_BUFFER = 0x80000000;
constexpr unsigned LIST_LEN = 88, BUFFERS = 10;
constexpr unsigned DIO_SIO = 0x01, DIO_REVISION = 0x0c, DIO_AREG0 = 0x10, DIO_SPACE = 0x50;
constexpr uint16_t INT_TX_EOF = 0x0004, INT_RX_EOF = 0x0006;
constexpr unsigned LIST_WALK_MAX = 64;

// The top byte is widened before its shift, since 0x80 or more moved up by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put16(uint64_t at, uint16_t v) {
	uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
	dma_write(at, b, 2);
}

} // namespace

tlan_model::tlan_model(uint16_t vendor, uint16_t device, unsigned offset, uint8_t rev)
    : nic_chip(PCI_BUSDEVFN(0, 0, 9, 0)), register_model(PORT, IO_BASE, IO_SIZE), fn(PCI_BUSDEVFN(0, 0, 9, 0)),
      revision(rev), mac_offset(offset) {
	fn.set_ids(vendor, device, 0x020000);
	fn.set_bar(0, IO_BASE | 1, IO_SIZE);
	const uint8_t mac[6] = {0x00, 0x80, 0x5f, 0x12, 0x34, 0x56};
	set_mac(mac);
	// mii_frames() reads the first entry of `phys`, so the internal PHY has to be added before any
	// other.
	add_phy(INTERNAL_PHY);
	adapter_reset();
	reset_count = 0; // power-up
	fn.attach();
	attach();
}

tlan_model::~tlan_model() {
	detach();
	fn.detach();
}

// `phys` holds pointers, so the returned reference stays good when later PHYs make the vector
// grow.
mdio_phy& tlan_model::add_phy(unsigned address) {
	auto p = std::make_unique<mdio_phy>(address, 0x4000, 0x5014);
	p->regs[1] = 0x782d; // 10/100 abilities, autonegotiation done, link
	p->regs[4] = 0x01e1;
	p->regs[5] = 0x45e1;
	phys.push_back(std::move(p));
	return *phys.back();
}

mdio_phy* tlan_model::phy_at(unsigned address) {
	for (auto& p : phys)
		if (p->address == address)
			return p.get();
	return nullptr;
}

void tlan_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 6; i++)
		eeprom.mem[(mac_offset + i) % 256] = mac[i];
}

void tlan_model::set_link(bool up) {
	for (auto& p : phys) {
		// 0x0024 is autonegotiation complete (0x0020) and link (0x0004): 0x782d becomes 0x7809
		// with the link down and returns to 0x782d with it up.
		p->regs[1] = uint16_t(up ? p->regs[1] | 0x0024 : p->regs[1] & ~0x0024);
		p->regs[5] = up ? 0x45e1 : 0;
	}
}

// Only the reported size is false; the bytes written still stop at the buffer's length. Faults not
// listed return false, with nothing delivered.
bool tlan_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive_frame(frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		return receive_frame(frame, 3);
	default:
		return false;
	}
}

void tlan_model::hold_tx(bool hold) {
	held = hold;
	// The transmit channel stayed running while held, so the walk resumes at tx_cur without a new
	// go.
	if (!hold)
		process_tx();
}

// ---- registers -------------------------------------------------------------------------

void tlan_model::adapter_reset() {
	// Clearing the register file also clears the station address, so unicast frames match again
	// only after the driver rewrites it. The channel parameter and DIO address survive, as does
	// `held`.
	reset_count++;
	memset(dio, 0, sizeof(dio));
	dio[DIO_REVISION] = revision;
	tx_running = rx_running = false;
	host_int = 0;
	rx_unacked = 0;
	host_cmd = 0;
	sio_write(0);
}

uint64_t tlan_model::read(uint64_t off, unsigned width) {
	if (off < 4) {
		DEVICE_EXPECT(off % width == 0, "tlan: %u-byte host command read at %llu", width,
			      (unsigned long long)off);
		uint64_t v = host_cmd >> (8 * off);
		return width == 4 ? uint32_t(v) : width == 2 ? uint16_t(v) : uint8_t(v);
	}
	if (off == 4 && width == 4)
		return ch_parm;
	if (off == 8 && width == 2)
		return dio_addr;
	if (off == 0x0a && width == 2)
		return host_int;
	DEVICE_EXPECT(off >= 0x0c && off + width <= 0x10 && off % width == 0, "tlan: %u-byte read at %#llx", width,
		      (unsigned long long)off);
	DEVICE_EXPECT(dio_addr < DIO_SPACE, "tlan: DIO read of %#x", dio_addr);
	// The DIO address picks a dword and the port offset the byte within it: address 0x02 read
	// through port 0x0d gives register 0x01, the serial I/O register.
	unsigned base = (dio_addr & 0xfc) + unsigned(off - 0x0c);
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		unsigned a = (base + i) & 0xff;
		v |= uint64_t(a == DIO_SIO ? sio_read() : dio[a]) << (8 * i);
	}
	return v;
}

void tlan_model::write(uint64_t off, unsigned width, uint64_t value) {
	if (off < 4) {
		DEVICE_EXPECT(off % width == 0, "tlan: %u-byte host command write at %llu", width,
			      (unsigned long long)off);
		// A narrow write replaces only its own bytes: two bytes at offset 2 give mask 0xffff0000.
		// The rest comes from host_cmd, which keeps no go or acknowledge bit, so a partial write
		// cannot repeat one.
		uint32_t mask = uint32_t(width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1) << (8 * off);
		command((host_cmd & ~mask) | (uint32_t(value << (8 * off)) & mask));
		return;
	}
	if (off == 4 && width == 4) {
		ch_parm = uint32_t(value);
		chan_writes++;
		return;
	}
	if (off == 8 && width == 2) {
		dio_addr = uint16_t(value);
		return;
	}
	if (off == 0x0a && width == 2) {
		// Any value clears the register, but rx_unacked is untouched, so causes_standing() still
		// reports a receive interrupt until the frames are acknowledged by count.
		host_int = 0; // written back: acknowledged
		return;
	}
	DEVICE_EXPECT(off >= 0x0c && off + width <= 0x10 && off % width == 0, "tlan: %u-byte write at %#llx", width,
		      (unsigned long long)off);
	DEVICE_EXPECT(dio_addr < DIO_SPACE, "tlan: DIO write of %#x", dio_addr);
	unsigned base = (dio_addr & 0xfc) + unsigned(off - 0x0c);
	for (unsigned i = 0; i < width; i++) {
		unsigned a = (base + i) & 0xff;
		uint8_t b = uint8_t(value >> (8 * i));
		if (a == DIO_SIO)
			sio_write(b);
		else if (a != DIO_REVISION)
			dio[a] = b;
	}
}

// Go starts the channel bit 19 names at the channel parameter; an acknowledgement on the
// receive channel takes its count of frames off; the reset bit resets the adapter; what
// is kept reads back (interrupts off).
void tlan_model::command(uint32_t v) {
	commands.push_back(v);
	// Reset wins over every other bit in the same command, though the command is already logged.
	if (v & HC_RESET) {
		adapter_reset();
		return;
	}
	host_cmd = v & HC_INTS_OFF;
	if ((v & HC_ACK) && (v & HC_RX_CHANNEL)) {
		unsigned n = v & HC_ACK_COUNT;
		// Clamped so that the count cannot wrap: with 3 outstanding, acknowledging 2 leaves 1 and
		// raises the interrupt again, and acknowledging 5 leaves 0.
		rx_unacked -= n < rx_unacked ? n : rx_unacked;
		if (rx_unacked)
			host_int = INT_RX_EOF; // fewer acknowledged than received: raised again
	}
	if (!(v & HC_GO))
		return;
	if (v & HC_RX_CHANNEL) {
		if (rx_running) {
			ignored_go++;
			return;
		}
		rx_running = true;
		// Nothing is read yet: receive_frame() looks at the list when a frame arrives, whereas a
		// transmit go walks its lists at once.
		rx_cur = ch_parm;
	} else {
		if (tx_running) {
			ignored_go++;
			return;
		}
		tx_running = true;
		tx_cur = ch_parm;
		process_tx();
	}
}

// ---- the serial I/O lines --------------------------------------------------------------

void tlan_model::sio_write(uint8_t v) {
	dio[DIO_SIO] = v;
	// The data line is low only when the host drives a 0; otherwise it is released high. Data is
	// set before the clock, so a rising edge finds the new bit in place.
	eeprom.drive(eeprom_24cxx::SDA, !(v & SIO_ETXEN) || (v & SIO_EDATA));
	eeprom.drive(eeprom_24cxx::SCL, v & SIO_ECLOK);
	if (!(v & SIO_NMRST))
		return; // the PHYs are held in reset
	for (auto& p : phys) {
		p->drive(mdio_phy::DRIVE, v & SIO_MTXEN);
		p->drive(mdio_phy::MDIO, v & SIO_MDATA);
		p->drive(mdio_phy::MDC, v & SIO_MCLK);
	}
}

uint8_t tlan_model::sio_read() {
	uint8_t v = dio[DIO_SIO] & ~(SIO_EDATA | SIO_MDATA);
	// Each data bit reads as the level on a shared line: high only if neither the host nor a
	// device pulls it low. PHYs held in reset have no say.
	bool sda = (dio[DIO_SIO] & SIO_ETXEN) ? (dio[DIO_SIO] & SIO_EDATA) : true;
	if (sda && (eeprom_absent || eeprom.sense(eeprom_24cxx::SDA)))
		v |= SIO_EDATA;
	bool mdio = (v & SIO_MTXEN) ? (dio[DIO_SIO] & SIO_MDATA) : true;
	if (dio[DIO_SIO] & SIO_NMRST)
		for (auto& p : phys)
			mdio = mdio && p->sense(mdio_phy::MDIO);
	if (mdio)
		v |= SIO_MDATA;
	return v;
}

// ---- the channels ----------------------------------------------------------------------

bool tlan_model::list_ready(uint64_t at) {
	uint8_t b[2];
	dma_read(at + 4, b, 2);
	return (le16(b) & (CSTAT_FRM_CMP | CSTAT_READY)) == CSTAT_READY;
}

void tlan_model::process_tx() {
	for (unsigned n = 0; n < LIST_WALK_MAX && tx_running && !held; n++) {
		uint8_t l[LIST_LEN];
		dma_read(tx_cur, l, sizeof(l));
		uint16_t cstat = le16(l + 4);
		if ((cstat & (CSTAT_FRM_CMP | CSTAT_READY)) != CSTAT_READY) {
			// The channel is idle from here, so lists made ready later need a new go.
			tx_running = false; // nothing ready here
			return;
		}
		bytes frame;
		for (unsigned i = 0; i < BUFFERS; i++) {
			// Each buffer entry is a count and then an address, 8 bytes in all; the tenth starts
			// at 80 and ends exactly at the list's 88 bytes.
			uint32_t count = le32(l + 8 + 8 * i), address = le32(l + 12 + 8 * i);
			if (!count)
				break;
			size_t len = count & 0xffff, at = frame.size();
			frame.resize(at + len);
			if (len)
				dma_read(address, frame.data() + at, len);
			if (count & LAST_BUFFER)
				break;
		}
		// The list's frame size must equal the sum of its buffers, for example 14 + 46 = 60.
		DEVICE_EXPECT(frame.size() == le16(l + 6), "tlan: frame size %u for %zu bytes", le16(l + 6),
			      frame.size());
		sent.push_back(frame);
		uint32_t forward = dma_read32(tx_cur);
		bool eoc = forward == 0;
		// A status of 0x3000 becomes 0x7000, or 0x7800 on the last list of the chain.
		put16(tx_cur + 4, uint16_t(cstat | CSTAT_FRM_CMP | (eoc ? CSTAT_EOC : 0)));
		host_int = INT_TX_EOF;
		if (eoc) {
			tx_running = false;
			return;
		}
		tx_cur = forward;
	}
}

// Group addresses, broadcast included, all pass; a unicast destination must equal the address in
// the DIO registers.
bool tlan_model::accepts(const uint8_t* dest) const { return (dest[0] & 1) || memcmp(dest, dio + DIO_AREG0, 6) == 0; }

bool tlan_model::receive_frame(const bytes& frame, long frame_size) {
	if (!rx_running || frame.size() < 6 || !accepts(frame.data()))
		return false;
	uint8_t l[LIST_LEN];
	dma_read(rx_cur, l, sizeof(l));
	uint16_t cstat = le16(l + 4);
	if ((cstat & (CSTAT_FRM_CMP | CSTAT_READY)) != CSTAT_READY)
		return false; // missed
	uint32_t count = le32(l + 8), address = le32(l + 12);
	// Only the first buffer is used, and a longer frame is cut: 1514 bytes into 1500 stores and,
	// without an override, reports 1500.
	size_t room = count & 0xffff, len = frame.size() < room ? frame.size() : room;
	if (len)
		dma_write(address, frame.data(), len);
	put16(rx_cur + 6, uint16_t(frame_size >= 0 ? frame_size : long(len)));
	uint32_t forward = le32(l);
	// The next list must be ready now, or the channel stops here and drops frames until the driver
	// issues another receive go.
	bool eoc = forward == 0 || !list_ready(forward);
	put16(rx_cur + 4, uint16_t(cstat | CSTAT_FRM_CMP | (eoc ? CSTAT_EOC : 0)));
	host_int = INT_RX_EOF;
	rx_unacked++;
	if (eoc)
		rx_running = false;
	else
		rx_cur = forward;
	return true;
}

} // namespace tarn::test
