// The nForce/MCP Ethernet model (see nforce.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/nforce.h"

namespace tarn::test {

namespace {
constexpr uint32_t IRQ_RX = 0x2, IRQ_TX = 0x10, IRQ_LINK = 0x40;
constexpr uint32_t RX_STATUS = 0x098, TX_STATUS = 0x088, SETUP5 = 0x130, MAC_RESET = 0x034;
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_ANRESTART = 0x0200;
constexpr unsigned RX_COUNT = 16, TX_COUNT = 32;
// The host must post receive buffers of exactly this size; inject_rx checks it in the low 16 bits
// of the flags word.
constexpr uint32_t RX_BUF_LEN = 1578;
} // namespace

nforce_model::nforce_model(uint32_t busdevfn, uint16_t device, bool natural)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn), natural_mac(natural) {
	fn.set_ids(0x10de, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	phy[2] = 0x0022, phy[3] = 0x1610;
	phy[0] = 0x1000;
	set_mac(MAC);
	fn.attach();
	attach();
}

nforce_model::~nforce_model() {
	detach();
	fn.detach();
}

// `ring` is the offset of the register holding the ring's base, not an address. Index 3 gives that
// base plus 24; word 0 is the buffer address, word 1 the ownership bit, flags and length.
uint32_t* nforce_model::desc(uint32_t ring, unsigned index) {
	return static_cast<uint32_t*>(dma_at(reg(ring) + 8ull * index, 8));
}

void nforce_model::link_event() {
	reg(IRQ_STATUS) |= IRQ_LINK;
	reg(MII_STATUS) |= 0x8;
}

// Sends until a descriptor lacks OWN, or after one lap of the ring. Each condition is tested here,
// so callers may call it whenever something changes, even with the transmitter stopped.
void nforce_model::transmit() {
	for (unsigned n = 0; n < TX_COUNT && !tx_held && (reg(TX_CTRL) & 1) && reg(TX_RING); n++) {
		uint32_t* d = desc(TX_RING, tx_idx);
		if (!(d[1] & OWN))
			return;
		DEVICE_EXPECT(d[1] & (1u << 16), "nforce: transmit without the last-fragment bit");
		// The field holds the length minus one: 59 means a 60-byte frame, and 0 still means one
		// byte.
		uint32_t len = (d[1] & 0x3fff) + 1;
		auto* p = static_cast<const uint8_t*>(dma_at(d[0], len));
		sent.emplace_back(p, p + len);
		tx_flags.push_back(d[1]);
		d[1] &= ~OWN;
		reg(IRQ_STATUS) |= IRQ_TX;
		tx_idx = (tx_idx + 1) % TX_COUNT;
	}
}

bool nforce_model::inject_rx(const bytes& frame, long len, uint32_t extra) {
	if (!(reg(RX_CTRL) & 1) || !reg(RX_RING))
		return false; // a stopped receiver touches no memory
	uint32_t* d = desc(RX_RING, rx_idx);
	if (!(d[1] & OWN))
		return false;
	DEVICE_EXPECT((d[1] & 0xffff) == RX_BUF_LEN, "nforce: receive buffer %u", d[1] & 0xffff);
	// Only `n` bytes are ever copied, whatever `len` reports: a 60-byte frame with `len` 0xffff
	// writes 60 bytes and claims 65535.
	size_t n = frame.size() < RX_BUF_LEN ? frame.size() : RX_BUF_LEN;
	memcpy(dma_at(d[0], n), frame.data(), n);
	// Replacing the whole word drops OWN, which hands the descriptor back to the host.
	d[1] = (len >= 0 ? uint32_t(len) : uint32_t(n)) | extra;
	reg(IRQ_STATUS) |= IRQ_RX;
	rx_idx = (rx_idx + 1) % RX_COUNT;
	return true;
}

void nforce_model::mii(uint32_t v) {
	if (v == 0x8000)
		return; // releases a stuck access
	// Bits 5 to 9 pick the PHY, bits 0 to 4 the register, and 0x400 means write: 0x420 writes
	// register 0 of PHY 1.
	unsigned addr = (v >> 5) & 0x1f, r = v & 0x1f;
	if (v & 0x400) {
		if (addr != phy_addr)
			return;
		uint16_t value = uint16_t(reg(MII_DATA));
		if (r == 0) {
			if (value & BMCR_RESET)
				reset_count++;
			if ((value & (BMCR_RESET | BMCR_ANRESTART)) && link)
				link_event(); // the negotiation ends with the link it finds
			// Both bits clear themselves, so a host reading register 0 back finds the operation
			// finished.
			value &= uint16_t(~(BMCR_RESET | BMCR_ANRESTART));
		}
		phy[r] = value;
		return;
	}
	// Recorded before the address is compared, so probes of empty addresses count too; those read
	// 0xffff.
	phy_reads_at.push_back(addr);
	uint16_t data = 0xffff;
	if (addr == phy_addr) {
		switch (r) {
		case 1:
			data = uint16_t(0x7809 | (link ? 0x24 : 0));
			break;
		case 5:
			data = link ? partner : 0;
			break;
		case 6:
			data = 1;
			break;
		default:
			data = phy[r];
		}
	}
	reg(MII_DATA) = data;
}

uint64_t nforce_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4 && off < BAR_SIZE, "nforce: %u-byte read at %#llx", width, (unsigned long long)off);
	switch (off) {
	case SETUP5:
		return 1u << 31;
	case TX_STATUS:
		return 0;
	case RX_STATUS:
		return 0;
	case MII_CTRL:
		return reg(MII_CTRL) & ~0x8000u; // every access completes at once
	default:
		return off < BAR_SIZE ? reg(uint32_t(off)) : 0;
	}
}

void nforce_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4 && off < BAR_SIZE, "nforce: %u-byte write at %#llx", width, (unsigned long long)off);
	if (off >= BAR_SIZE)
		return;
	auto v = uint32_t(value);
	switch (off) {
	case IRQ_STATUS:
		reg(IRQ_STATUS) &= ~v;
		return;
	case MII_STATUS:
		reg(MII_STATUS) &= ~v;
		return;
	case MII_CTRL:
		reg(MII_CTRL) = v;
		mii(v);
		return;
	case MAC_RESET:
		if (v) {
			// The reset loses the address and the register that says how it is stored.
			reset_count++;
			reg(MAC_A) = reg(MAC_B) = reg(TX_POLL) = 0;
		}
		break;
	case TXRX_CTRL:
		// The rewind comes before the test of bit 0, so a write with both bits set sends from
		// descriptor 0.
		if (v & 0x10) {
			reset_count++;
			rx_idx = tx_idx = 0;
		}
		reg(TXRX_CTRL) = v;
		if (v & 1)
			transmit();
		return;
	case TX_CTRL:
		reg(TX_CTRL) = v;
		transmit();
		return;
	case TX_RING:
		tx_idx = 0;
		break;
	case RX_RING:
		rx_idx = 0;
		break;
	}
	reg(uint32_t(off)) = v;
}

// With natural order off, 00:04:4b:5a:69:78 is stored last byte first: MAC_A is 0x4b5a6978 and
// MAC_B 0x0004. In natural order they are 0x5a4b0400 and 0x7869.
void nforce_model::set_mac(const uint8_t* mac) {
	uint8_t m[6];
	for (unsigned i = 0; i < 6; i++)
		m[i] = natural_mac ? mac[i] : mac[5 - i];
	reg(MAC_A) = uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
	reg(MAC_B) = uint32_t(m[4]) | uint32_t(m[5]) << 8;
}

void nforce_model::set_link(bool up) {
	link = up;
	link_event();
}

bool nforce_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 0);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, (1u << 30) | (1u << 16));
	default:
		return false;
	}
}

// Releasing the hold sends what was queued meanwhile; setting it makes transmit() stop before its
// first descriptor.
void nforce_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
