// The Myson MTD80x model (see mtd80x.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/mtd80x.h"

namespace tarn::test {

namespace {
// Register writes drive this model. TXLBA and RXLBA load the list heads together with the working
// pointers, a nonzero TCRRCR means both engines run, and TCRRCR or TXPDR writes make transmit()
// walk the send list. Received frames enter through inject_rx(), one descriptor per call. Both
// directions act on a descriptor with OWN set, overwrite its status to give it back, then follow
// its next pointer. Completions latch in isr until the driver writes the bits back.
struct desc {
	uint32_t status, control, buffer, next;
};
constexpr uint32_t TX_CONTROL_FIXED = 0xbe000000;
constexpr size_t RX_BUF_LEN = 1522;
} // namespace

mtd80x_model::mtd80x_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1516, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	set_mac(MAC);
	fn.attach();
	attach();
}

mtd80x_model::~mtd80x_model() {
	detach();
	fn.detach();
}

// A software reset stops both engines and forgets the lists; the station address stays.
void mtd80x_model::reset() {
	reset_count++;
	tcrrcr = isr = imr = 0;
	txlba = rxlba = tx_cur = rx_cur = 0;
	bcr = 0;
}

void mtd80x_model::transmit() {
	// A circular list ends the walk by itself, because each descriptor sent has lost OWN; the
	// count caps one call at 64 frames in any case.
	for (unsigned n = 0; running() && !tx_held && tx_cur && n < 64; n++) {
		auto* d = dma_ptr<desc>(tx_cur);
		if (!(d->status & OWN))
			return;
		// Buffer and packet length must agree, so a frame occupies exactly one descriptor. A
		// 60-byte frame has the control word 0xbe01e03c.
		uint32_t len = d->control & 0x7ff, pkt = (d->control >> 11) & 0x7ff;
		DEVICE_EXPECT((d->control & 0xffc00000) == TX_CONTROL_FIXED, "mtd80x: transmit control %#x",
			      d->control);
		DEVICE_EXPECT(len == pkt, "mtd80x: buffer %u, packet %u", len, pkt);
		auto* p = static_cast<const uint8_t*>(dma_at(d->buffer, len));
		sent.emplace_back(p, p + len);
		tx_controls.push_back(d->control);
		d->status = 0;
		isr |= ISR_TI;
		tx_cur = d->next;
	}
}

bool mtd80x_model::inject_rx(const bytes& frame, long field, uint32_t extra) {
	if (!running() || !rx_cur)
		return false; // a stopped chip touches no memory
	auto* d = dma_ptr<desc>(rx_cur);
	if (!(d->status & OWN))
		return false;
	size_t room = d->control & 0x7ff;
	DEVICE_EXPECT(room == RX_BUF_LEN, "mtd80x: receive buffer size %zu", room);
	// With 1522 bytes of room, a frame of up to 1518 is copied whole and a longer one is cut to
	// 1518, leaving space for the CRC bytes.
	size_t len = frame.size() + CRC_LEN <= room ? frame.size() : room - CRC_LEN;
	auto* p = static_cast<uint8_t*>(dma_at(d->buffer, len + CRC_LEN));
	memcpy(p, frame.data(), len);
	memset(p + len, 0xcc, CRC_LEN);
	uint32_t f = field >= 0 ? uint32_t(field) : uint32_t(len + CRC_LEN);
	// The length lands in bits 16 to 27, so OWN ends up clear unless `extra` sets it. A 60-byte
	// frame reports 64, giving 0x00400000.
	d->status = (f & 0xfff) << 16 | extra;
	isr |= ISR_RI;
	rx_cur = d->next;
	return true;
}

uint64_t mtd80x_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "mtd80x: %u-byte read", width);
	switch (off) {
	case PAR0:
		return par[0];
	case PAR1:
		return par[1];
	case TCRRCR:
		return running() || never_stops ? tcrrcr | RUNNING : tcrrcr;
	case BCR:
		// With reset_polls at 2, the first read after a write still shows bit 0 and the second
		// runs reset(), which zeroes bcr before it is returned.
		if ((bcr & 1) && !stuck_reset && ++bcr_reads >= reset_polls)
			reset();
		return bcr;
	case ISR:
		return isr;
	case IMR:
		return imr;
	case TXLBA:
		return txlba;
	case RXLBA:
		return rxlba;
	case REG_40:
		// Bit 20 clears itself on the second read after the write that set it.
		if ((reg40 & (1u << 20)) && ++reg40_reads >= 2)
			reg40 &= ~(1u << 20);
		return reg40;
	default:
		return 0;
	}
}

void mtd80x_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "mtd80x: %u-byte write", width);
	auto v = uint32_t(value);
	switch (off) {
	case PAR0:
		par[0] = v;
		break;
	case PAR1:
		par[1] = v & 0xffff;
		break;
	case TCRRCR:
		tcrrcr = v;
		transmit();
		break;
	case BCR:
		bcr = v;
		bcr_reads = 0;
		break;
	case TXPDR:
		transmit();
		break;
	case RXPDR:
		break;
	case TXLBA:
		// tx_cur moves along the list while txlba keeps the value to read back.
		txlba = tx_cur = v;
		break;
	case RXLBA:
		rxlba = rx_cur = v;
		break;
	case ISR:
		isr &= ~v;
		break; // written back to acknowledge
	case IMR:
		imr = v;
		break;
	case REG_40:
		reg40 = v;
		reg40_reads = 0;
		break;
	default:
		DEVICE_EXPECT(false, "mtd80x: write of %#x to %#llx", v, (unsigned long long)off);
	}
}

void mtd80x_model::set_mac(const uint8_t* mac) {
	// The first octet goes in the low byte: 00:08:6b:21:43:65 becomes 0x216b0800 and 0x6543.
	par[0] = uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
	par[1] = uint32_t(mac[4]) | uint32_t(mac[5]) << 8;
}

bool mtd80x_model::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	return field == RX_LENGTH && inject_rx(frame, long(value));
}

bool mtd80x_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// The largest value the 12-bit length field holds; the bytes copied still follow the
		// buffer's real room.
		return inject_rx(frame, 0xfff);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 2);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, RX_ES);
	default:
		return false;
	}
}

void mtd80x_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
