// The JMicron JMC250/JMC260 model (see jme.h).
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/jme.h"

namespace tarn::test {

namespace {
// Emulates the network chip at register level, acting inside the store that triggers it instead of
// on a clock. write() decodes a store into ring state and may call transmit() at once, while
// read() rebuilds the bits that depend on that state. Frames cross host memory through
// descriptors: bit 7 of byte 3 marks one the chip may use, and the model clears it when done.
// transmit() appends to `sent`, inject_rx() fills receive buffers, and both latch their events in
// IEVE until ones are written back.
constexpr uint32_t SWRST = 1u << 30, SMI_REQ = 1u << 4, SMI_WRITE = 1u << 5;
constexpr uint32_t SMB_EEPROM = 1u << 5, SMB_BUSY = 1u << 16, SMB_GO = 0x30000;
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_ANRESTART = 0x0200;
constexpr size_t RX_BUF_LEN = 1526;
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | uint32_t(get16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
} // namespace

jme_model::jme_model(uint32_t busdevfn, uint16_t device, uint8_t revision)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x197b, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	fn.set8(0x59, 0x20); // maximum read request 512 bytes
	reg(CHIPMODE) = uint32_t(revision) << 8;
	phy[2] = 0x001b, phy[3] = 0x0001;
	set_mac(MAC);
	fn.attach();
	attach();
}

jme_model::~jme_model() {
	detach();
	fn.detach();
}

uint8_t* jme_model::desc(const ring& r, uint32_t index) {
	return static_cast<uint8_t*>(dma_at(r.base + 16ull * index, 16));
}

// The soft reset stops both engines; the station address and the PHY stay.
void jme_model::soft_reset() {
	// Ring base, count and current index also survive, so an engine enabled again without
	// reprogramming resumes at its old position.
	reset_count++;
	tx.enabled = rx.enabled = rx.started = false;
	reg(TXCS) = 0;
	reg(RXCS) = 0;
	reg(IEVE) = 0;
}

void jme_model::transmit() {
	// One pass of the ring at most. The bound also keeps a count of 0 out of the loop, where the
	// modulo would divide by zero.
	for (unsigned n = 0; tx.enabled && !tx_held && n < tx.count; n++) {
		uint8_t* d = desc(tx, tx.cur);
		// tx.cur stays on the first descriptor not handed over, so a later kick resumes there.
		if (!(d[3] & OWN))
			return;
		uint16_t len = get16(d + 4), pkt = get16(d + 8);
		DEVICE_EXPECT(len == pkt, "jme: data length %u, packet size %u", len, pkt);
		auto* p = static_cast<const uint8_t*>(dma_at(get32(d + 12), len));
		sent.emplace_back(p, p + len);
		d[3] = 0;
		reg(IEVE) |= EV_TX0;
		tx.cur = (tx.cur + 1) % tx.count;
	}
}

bool jme_model::inject_rx(const bytes& frame, unsigned parts, long size, uint8_t errors, int used) {
	if (!rx.enabled || !rx.started)
		return false; // a stopped engine touches no memory
	// All descriptors are checked before one is written, so a frame that lacks room for its last
	// part leaves the ring and rx.cur untouched.
	for (unsigned i = 0; i < parts; i++) {
		if (!(desc(rx, (rx.cur + i) % rx.count)[3] & OWN)) {
			rx.started = false;
			reg(IEVE) |= EV_RX0_EMPTY;
			return false;
		}
	}
	size_t at = 0;
	for (unsigned i = 0; i < parts; i++) {
		uint8_t* d = desc(rx, rx.cur);
		size_t room = get16(d + 4);
		DEVICE_EXPECT(room == RX_BUF_LEN, "jme: receive buffer length %zu", room);
		uint64_t addr = uint64_t(get32(d + 8)) << 32 | get32(d + 12);
		// Equal shares, with the remainder in the last part: 101 bytes over 2 parts go as 50 and
		// 51. A share larger than the buffer is cut to fit, though the size reported below is not.
		size_t len = i + 1 == parts ? frame.size() - at : frame.size() / parts;
		len = len < room ? len : room;
		memcpy(dma_at(addr, len), frame.data() + at, len);
		at += len;
		// The frame size replaces the buffer length in the same field, so the length has to be
		// read first, and the driver must write it again before it returns the descriptor. Each
		// part carries the size of the whole frame.
		put16(d + 4, uint16_t(size >= 0 ? size_t(size) : frame.size()));
		d[6] = errors;
		// Bit 7 is set beside the descriptor count: two parts give 0x82, and `used` of 0 gives
		// 0x80.
		d[7] = uint8_t(0x80 | (used >= 0 ? unsigned(used) : parts));
		d[3] = 0;
		rx.cur = (rx.cur + 1) % rx.count;
	}
	reg(IEVE) |= EV_RX0;
	return true;
}

void jme_model::smi(uint32_t v) {
	if (!(v & SMI_REQ))
		return;
	unsigned addr = (v >> 6) & 0x1f, r = (v >> 11) & 0x1f;
	uint16_t data = 0xffff; // nothing answers at another address
	if (addr == 1) {
		if (v & SMI_WRITE) {
			uint16_t value = uint16_t(v >> 16);
			phy_writes.emplace_back(r, value);
			// Reset and restart are commands that finish at once, so register 0 never reads back
			// with either bit set; phy_writes keeps the raw value.
			phy[r] = r == 0 ? uint16_t(value & ~(BMCR_RESET | BMCR_ANRESTART)) : value;
			// A restarted negotiation ends with the link it finds.
			if (r == 0 && (value & BMCR_ANRESTART) && link)
				link_event();
			data = value;
		} else {
			data = phy[r];
		}
	}
	// The mask drops the request bit, so the first poll finds the access finished. Reading
	// register 2 at address 1 with 0x1050 leaves 0x001b1040.
	reg(SMI) = (v & 0xffef) | uint32_t(data) << 16;
}

uint64_t jme_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "jme: %u-byte read", width);
	switch (off) {
	case TXCS:
		// Bit 0 reports the engine, not the last store, so an enable that was refused for want of
		// a ring reads back as 0.
		return (reg(TXCS) & ~1u) | (tx.enabled ? 1 : 0);
	case RXCS:
		return (reg(RXCS) & ~1u) | (rx.enabled ? 1 : 0);
	case PHY_LINK:
		return link ? link_word : 0;
	case SMBCSR:
		// A reload ends on the third poll, which already reads as not busy. It also overwrites the
		// station address registers with the EEPROM's copy, undoing what software stored there.
		if ((reg(SMBCSR) & SMB_BUSY) && !reload_stuck && ++reload_reads >= 3) {
			reg(SMBCSR) &= ~SMB_BUSY;
			memcpy(&reg(RXUMA_LO), eeprom_mac, 4);
			reg(RXUMA_HI) = uint32_t(eeprom_mac[4] | eeprom_mac[5] << 8);
		}
		return (reg(SMBCSR) & ~SMB_EEPROM) | (eeprom ? SMB_EEPROM : 0);
	default:
		return off < BAR_SIZE ? reg(uint32_t(off)) : 0;
	}
}

void jme_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4 && off < BAR_SIZE, "jme: %u-byte write at %#llx", width, (unsigned long long)off);
	auto v = uint32_t(value);
	// The ring is checked only on the change from off to on; an engine without base or count stays
	// off.
	auto program = [&](ring& r, bool enable) {
		if (enable && !r.enabled) {
			DEVICE_EXPECT(r.base && r.count, "jme: engine started without a ring");
			if (!r.base || !r.count)
				return;
		}
		r.enabled = enable;
	};
	switch (off) {
	case TXCS:
		reg(TXCS) = v;
		program(tx, v & 1);
		// Tested after the enable bit, so a single store can start the engine and kick it.
		if (v & 0x100)
			transmit();
		return;
	case RXCS:
		reg(RXCS) = v;
		program(rx, v & 1);
		// A running queue stays started across stores that leave bit 2 clear. After it ran empty,
		// only a store with that bit set revives it, and disabling the engine stops it.
		rx.started = rx.enabled && (rx.started || (v & 4));
		return;
	case TXDBA_LO:
		tx.base = (tx.base & ~0xffffffffull) | v;
		break;
	case TXDBA_HI:
		tx.base = (tx.base & 0xffffffffull) | uint64_t(v) << 32;
		break;
	case TXQDC:
		tx.count = v;
		break;
	case TXNDA:
		// The stored value does not matter here: any write rewinds the ring to descriptor 0.
		tx.cur = 0;
		break;
	case RXDBA_LO:
		rx.base = (rx.base & ~0xffffffffull) | v;
		break;
	case RXDBA_HI:
		rx.base = (rx.base & 0xffffffffull) | uint64_t(v) << 32;
		break;
	case RXQDC:
		rx.count = v;
		break;
	case RXNDA:
		rx.cur = 0;
		break;
	case SMI:
		smi(v);
		return;
	case GHC:
		if (v & SWRST)
			soft_reset();
		break;
	case SMBCSR:
		if ((v & SMB_GO) == SMB_GO && eeprom) {
			v |= SMB_BUSY;
			reload_reads = 0;
		}
		break;
	case IEVE:
		// Returns before the common store at the end, which would latch the acknowledged bits
		// again.
		reg(IEVE) &= ~v;
		return; // written to acknowledge
	}
	reg(uint32_t(off)) = v;
}

void jme_model::set_mac(const uint8_t* mac) {
	// Both copies change, so the new address also survives an EEPROM reload.
	memcpy(eeprom_mac, mac, 6);
	memcpy(&reg(RXUMA_LO), mac, 4);
	reg(RXUMA_HI) = uint32_t(mac[4] | mac[5] << 8);
}

void jme_model::set_link(bool up) {
	link = up;
	link_event();
}

bool jme_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 1, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 1, 0);
	case RX_ERROR_STATUS:
		return inject_rx(frame, 1, -1, 0x04);
	case RX_PARTIAL:
		return inject_rx(frame, 2);
	default:
		return false;
	}
}

void jme_model::hold_tx(bool hold) {
	// On release this sends what was queued meanwhile; while held, transmit() does nothing.
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
