// The SMC EPIC/100 model (see epic100.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/epic100.h"

namespace tarn::test {

namespace {
// Frames move through two linked lists of descriptors in host memory: a command write makes the
// chip walk the transmit list into sent, and inject_rx() fills the receive list. The OWN bit
// decides whose turn a descriptor is; the chip stops at the first one it does not own and clears
// the bit to hand one back. The driver loads both list addresses before starting the engines, and
// again after a soft reset, which zeroes them.
struct desc {
	uint32_t status, buffer, buflength, next;
};
constexpr size_t RX_BUF_LEN = 0x600, CRC_LEN = 4;
} // namespace

epic100_model::epic100_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(PORT, IO_BASE, IO_SIZE), fn(busdevfn) {
	fn.set_ids(0x10b8, device, 0x020000);
	// Bit 0 set marks the BAR as I/O space rather than memory.
	fn.set_bar(0, IO_BASE | 1, IO_SIZE);
	set_mac(MAC);
	fn.attach();
	attach();
}

epic100_model::~epic100_model() {
	detach();
	fn.detach();
}

void epic100_model::transmit() {
	// A list may be circular, so 8 bounds one call; a zero address means no list is loaded.
	for (unsigned n = 0; !tx_held && tx_cur && n < 8; n++) {
		auto* d = dma_ptr<desc>(tx_cur);
		if (!(d->status & OWN))
			return;
		// The low 12 bits are the length and the rest must be exactly 0x100000: 0x10003c sends 60
		// bytes.
		DEVICE_EXPECT((d->buflength & ~0xfffu) == 0x100000, "epic100: transmit buffer length %#x",
			      d->buflength);
		uint32_t len = d->buflength & 0xfff;
		auto* p = static_cast<const uint8_t*>(dma_at(d->buffer, len));
		sent.emplace_back(p, p + len);
		tx_status.push_back(d->status);
		d->status &= ~OWN;
		tx_cur = d->next;
	}
}

bool epic100_model::inject_rx(const bytes& frame, long field, uint32_t extra) {
	if (!rx_running || !rx_cur)
		return false; // a stopped chip touches no memory
	auto* d = dma_ptr<desc>(rx_cur);
	if (!(d->status & OWN))
		return false;
	DEVICE_EXPECT(d->buflength == RX_BUF_LEN, "epic100: receive buffer length %#x", d->buflength);
	// Data and CRC must fit together: a 1600-byte frame is cut to 1532, leaving 4 of the 1536
	// bytes.
	size_t len = frame.size() + CRC_LEN <= d->buflength ? frame.size() : d->buflength - CRC_LEN;
	auto* p = static_cast<uint8_t*>(dma_at(d->buffer, len + CRC_LEN));
	memcpy(p, frame.data(), len);
	memset(p + len, 0xcc, CRC_LEN);
	uint32_t f = field >= 0 ? uint32_t(field) : uint32_t(len + CRC_LEN);
	// Overwriting the whole word also clears OWN. A 60-byte frame counts 64 with its CRC and gives
	// 0x00400001.
	d->status = (f & 0xffff) << 16 | 1u /* received intact */ | extra;
	intstat |= 1u;
	rx_cur = d->next;
	return true;
}

uint64_t epic100_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "epic100: %u-byte read", width);
	switch (off) {
	case INTSTAT:
		return intstat;
	case GENCTL:
		return genctl;
	case MIICTRL:
		return miictrl;
	case MIIDATA:
		return miidata;
	case LAN0:
	case LAN0 + 4:
	case LAN0 + 8:
		return lan[(off - LAN0) / 4];
	case TXCON:
		return txcon;
	default:
		return 0;
	}
}

void epic100_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "epic100: %u-byte write", width);
	auto v = uint32_t(value);
	switch (off) {
	case COMMAND:
		if (v & 0x02)
			rx_running = true;
		if (v & 0x04)
			transmit();
		break;
	case INTSTAT:
		intstat &= ~v;
		break;
	case GENCTL:
		// The reset bit is never stored, so a driver polling for its end sees it clear on the
		// first read.
		genctl = v & ~1u;
		if (v & 1) { // a soft reset stops both engines and forgets the rings
			reset_count++;
			rx_running = false;
			rx_cur = tx_cur = 0;
		}
		break;
	case MIICTRL: {
		// Writing 0x251 selects PHY 1, register 5, which yields lpa if phy_at lists that PHY; an
		// absent one reads as all ones.
		unsigned phy = (v >> 9) & 0x1f, reg = (v >> 4) & 0x1f;
		bool here = false;
		for (int a : phy_at)
			here |= a == int(phy);
		if (reg == 5)
			lpa_reads.push_back(phy);
		miidata = !here ? 0xffff : reg == 0 ? 0x3100 : reg == 5 ? lpa : 0;
		miictrl = v & ~1u; // the read completes at once
		break;
	}
	case TXCON:
		txcon = v;
		break;
	case PRCDAR:
		rx_cur = v;
		break;
	case PTCDAR:
		tx_cur = v;
		break;
	default:
		break; // control registers the model keeps no behaviour for
	}
}

void epic100_model::set_mac(const uint8_t* mac) {
	for (unsigned i = 0; i < 3; i++)
		lan[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

bool epic100_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		// 3 is less than the CRC alone, so subtracting 4 from it would go below zero.
		return inject_rx(frame, 3);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, RX_CRC_ERROR);
	default:
		return false;
	}
}

void epic100_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
