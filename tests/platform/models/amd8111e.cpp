// The AMD-8111 Ethernet controller model (see amd8111e.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/amd8111e.h"

namespace tarn::test {

namespace {
// Plays the chip's side of the two descriptor rings and of its registers. The driver writes ring
// bases and lengths, then sets RUN; a transmit demand makes transmit() collect frames into sent,
// while inject_rx() places test frames in receive buffers. The OWN flag decides who may use a
// descriptor: the model touches only those that have it and clears it when done, latching a cause
// in intr that stands until the driver writes it back. Both rings are walked by index, and the
// indices restart at 0 when the chip goes from stopped to running.
struct tx_desc {
	uint16_t count, flags, tag0, tag1;
	uint32_t addr, reserved;
};
// Must stay 16 bytes, like the transmit descriptor, because ring slots are addressed as base + 16
// * index. The driver fills in size and addr; the model writes msg_len and flags.
struct rx_desc {
	uint32_t reserved;
	uint16_t msg_len, tag, size, flags;
	uint32_t addr;
};
constexpr uint16_t TX_HANDOVER = 0xb300;
constexpr size_t RX_BUF_LEN = 0x600, FCS_LEN = 4;

// Value bits 0-6, 8-14, 16-22, 24-30 are set with their group's enable bit (7, 15, 23,
// 31) and cleared without it.
uint32_t apply_enable(uint32_t reg, uint32_t v) {
	// A zero value bit leaves the register's bit alone. Writing 0x81 sets bit 0, 0x01 clears it,
	// and 0x80 changes nothing. The enable bits themselves are not stored.
	for (unsigned g = 0; g < 4; g++) {
		uint32_t bits = (v >> (8 * g)) & 0x7f;
		if (v & (0x80u << (8 * g)))
			reg |= bits << (8 * g);
		else
			reg &= ~(bits << (8 * g));
	}
	return reg;
}
} // namespace

amd8111e_model::amd8111e_model(uint32_t busdevfn)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1022, 0x7462, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	set_mac(MAC);
	phy_regs[1] = 0x782d;
	phy_regs[2] = 0x0022;
	phy_regs[3] = 0x5611;
	fn.attach();
	attach();
}

amd8111e_model::~amd8111e_model() {
	detach();
	fn.detach();
}

void amd8111e_model::transmit() {
	// The bound of xmt_len stops the loop after one lap. On a descriptor without OWN, tx_cur stays
	// put, so the next demand resumes at that slot.
	for (unsigned n = 0; running() && !tx_held && xmt_base && xmt_len && n < xmt_len; n++) {
		auto* d = dma_ptr<tx_desc>(xmt_base + 16 * tx_cur);
		if (!(d->flags & OWN))
			return;
		DEVICE_EXPECT(d->flags == TX_HANDOVER, "amd8111e: transmit flags %#x", d->flags);
		auto* p = static_cast<const uint8_t*>(dma_at(d->addr, d->count));
		bytes f(p, p + d->count);
		if (f.size() < 60)
			f.resize(60, 0); // the chip pads short frames
		sent.push_back(f);
		d->flags = 0;
		intr |= 1u << 2;
		tx_cur = (tx_cur + 1) % xmt_len;
	}
}

bool amd8111e_model::inject_rx(const bytes& frame, long field, int flags) {
	if (!running() || !rcv_base || !rcv_len)
		return false; // a stopped chip touches no memory
	auto* d = dma_ptr<rx_desc>(rcv_base + 16 * rx_cur);
	if (!(d->flags & OWN))
		return false;
	DEVICE_EXPECT(d->size == RX_BUF_LEN, "amd8111e: receive buffer size %u", d->size);
	// Cuts the frame so that the FCS still fits: a 0x600-byte buffer takes at most 1532 bytes of
	// frame.
	size_t len = frame.size() + FCS_LEN <= d->size ? frame.size() : d->size - FCS_LEN;
	auto* p = static_cast<uint8_t*>(dma_at(d->addr, len + FCS_LEN));
	memcpy(p, frame.data(), len);
	memset(p + len, 0xcc, FCS_LEN);
	// An overriding field changes only the reported length, not the bytes written, so a false
	// length never makes the model itself overrun the buffer.
	d->msg_len = uint16_t(field >= 0 ? field : long(len + FCS_LEN));
	// Neither the default flags nor those receive_hostile passes contain OWN, so this store hands
	// the descriptor back; the data and length are in place before it.
	d->flags = uint16_t(flags >= 0 ? flags : RX_STP | RX_ENP);
	intr |= 1u << 0;
	rx_cur = (rx_cur + 1) % rcv_len;
	return true;
}

uint64_t amd8111e_model::read(uint64_t off, unsigned width) {
	if (off >= PADR && off < PADR + 6) {
		DEVICE_EXPECT(width == 1, "amd8111e: %u-byte station address read", width);
		return padr[off - PADR];
	}
	switch (off) {
	case STAT0:
		return link ? (1u << 4) | (1u << 5) | (1u << 6) | (3u << 7) : 0;
	case INT0:
		return intr;
	case INTEN0:
		return inten;
	case CMD0:
		return cmd;
	case PHY_ACCESS:
		// Counts down the busy reads: with phy_busy_reads at 2, the first read still shows bit 31
		// and the second delivers the result. A count of 0 leaves the access busy for good.
		if (busy_left && --busy_left == 0) {
			unsigned phy = (phy_access >> 21) & 0x1f, reg = (phy_access >> 16) & 0x1f;
			phy_reads.push_back(phy << 5 | reg);
			if (int(phy) == phy_address) {
				uint16_t v = phy_regs[reg];
				if (reg == 1 && link)
					v |= 0x24;
				phy_access = (phy_access & 0xffff0000) | v;
			} else {
				// No PHY at that address: the error bit is set and the data bits are not filled
				// from phy_regs.
				phy_access |= 1u << 28;
			}
			phy_access &= ~(1u << 31);
		}
		return phy_access;
	case XMT_BASE0:
		return xmt_base;
	case RCV_BASE0:
		return rcv_base;
	default:
		return 0;
	}
}

void amd8111e_model::write(uint64_t off, unsigned width, uint64_t value) {
	auto v = uint32_t(value);
	if (off >= PADR && off < PADR + 6) {
		DEVICE_EXPECT(width == 1, "amd8111e: %u-byte station address write", width);
		padr[off - PADR] = uint8_t(v);
		return;
	}
	switch (off) {
	case CMD0: {
		DEVICE_EXPECT(width == 4, "amd8111e: %u-byte command write", width);
		// Sampled before cmd changes, because only a change from stopped to running resets the
		// ring indices.
		bool was_running = running();
		cmd = apply_enable(cmd, v) & ~(TDMD | RDMD | (1u << 6)); // demands act and clear
		if ((v & RUN) && !(v & 0x80))
			reset_count++; // a stop, which the chip takes as a reset of its engines
		if (!was_running && running())
			tx_cur = rx_cur = 0; // starting takes the rings from their first slots
		// Comes after the start handling, so one write can both set RUN and demand a transmit. The
		// demand counts only with its group's enable bit, 15.
		if (running() && (v & TDMD) && (v & (1u << 15)))
			transmit();
		break;
	}
	case INTEN0:
		inten = apply_enable(inten, v);
		break;
	case INT0:
		// Ones clear their causes; zeros leave the others standing.
		intr &= ~v;
		break;
	case PHY_ACCESS:
		DEVICE_EXPECT(!(phy_access & (1u << 31)), "amd8111e: PHY access while busy");
		DEVICE_EXPECT(v & (1u << 29), "amd8111e: PHY write %#x", v);
		// Starts a new access: the old error bit goes and busy is set until enough reads have been
		// made.
		phy_access = (v & ~(1u << 28)) | (1u << 31);
		busy_left = phy_busy_reads;
		break;
	case XMT_BASE0:
		DEVICE_EXPECT(!running() || !v, "amd8111e: ring base moved while running");
		xmt_base = v;
		break;
	case RCV_BASE0:
		rcv_base = v;
		break;
	case XMT_LEN0:
		DEVICE_EXPECT(width == 2, "amd8111e: %u-byte ring length", width);
		xmt_len = uint16_t(v);
		break;
	case RCV_LEN0:
		DEVICE_EXPECT(width == 2, "amd8111e: %u-byte ring length", width);
		rcv_len = uint16_t(v);
		break;
	default:
		break; // control registers the model keeps no behaviour for
	}
}

void amd8111e_model::set_mac(const uint8_t* mac) { memcpy(padr, mac, 6); }

bool amd8111e_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 3);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, RX_ERR | RX_STP | RX_ENP);
	case RX_PARTIAL:
		return inject_rx(frame, -1, RX_STP);
	default:
		return false;
	}
}

void amd8111e_model::hold_tx(bool hold) {
	tx_held = hold;
	// When holding, this returns at once. On release it sends the frames queued meanwhile, without
	// a new demand from the driver.
	transmit();
}

} // namespace tarn::test
