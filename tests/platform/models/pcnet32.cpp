// The PCnet32 chip model (see pcnet32.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/pcnet32.h"

namespace tarn::test {

pcnet_model::pcnet_model(uint32_t busdevfn) : nic_chip(busdevfn), register_model(PORT, PORT_BASE, 0x20), fn(busdevfn) {
	fn.set_ids(0x1022, 0x2000, 0x020000);
	fn.set_bar(0, PORT_BASE | 1, 0x20);
	memcpy(prom, MAC, 6);
	for (auto& id : phy_id)
		id = 0xffff;
	set_csr_mac(MAC);
	reset();
	reset_count = 0; // power-up
	fn.attach();
	attach();
}

pcnet_model::~pcnet_model() {
	detach();
	fn.detach();
}

void pcnet_model::set_csr_mac(const uint8_t* m) {
	for (unsigned i = 0; i < 3; i++)
		csr[12 + i] = uint16_t(m[2 * i] | (m[2 * i + 1] << 8));
}

void pcnet_model::reset() {
	reset_count++;
	csr[0] = PCNET32_CSR0_STOP;
	csr[3] = 0;
	csr[4] = 0x0115;
	bcr[20] = 0;
	rap = 0;
	started = false;
}

static pcnet32_desc* ring(uint32_t bus_addr, unsigned i) {
	return dma_ptr<pcnet32_desc>(bus_addr + uint64_t(i) * sizeof(pcnet32_desc));
}
pcnet32_desc* pcnet_model::tx_desc(unsigned i) { return ring(init.tx_ring, i); }
pcnet32_desc* pcnet_model::rx_desc(unsigned i) { return ring(init.rx_ring, i); }
unsigned pcnet_model::rx_owned() {
	unsigned n = 0;
	for (unsigned i = 0; i < rx_len; i++)
		n += (rx_desc(i)->status & PCNET32_DESC_OWN) != 0;
	return n;
}

uint16_t pcnet_model::read_csr(unsigned index) {
	if (index == 0) {
		csr0_reads_since_init++;
		return csr[0];
	}
	if (index == 88)
		return uint16_t(chip_id);
	if (index == 89)
		return uint16_t(chip_id >> 16);
	return csr[index & 0x7f];
}

void pcnet_model::write_csr(unsigned index, uint16_t v) {
	if (index != 0) {
		csr[index & 0x7f] = v;
		return;
	}
	// Interrupt flags are cleared by writing ones; IENA follows the write.
	csr[0] = uint16_t((csr[0] & ~(v & 0x7f00) & ~PCNET32_CSR0_INTEN) | (v & PCNET32_CSR0_INTEN));
	if (v & PCNET32_CSR0_STOP) {
		csr[0] = PCNET32_CSR0_STOP;
		started = false;
		return;
	}
	if (v & PCNET32_CSR0_INIT)
		initialise();
	if (v & PCNET32_CSR0_START) {
		started = true;
		csr[0] = uint16_t((csr[0] & ~PCNET32_CSR0_STOP) | PCNET32_CSR0_START);
	}
	if (v & (PCNET32_CSR0_START | PCNET32_CSR0_TXPOLL))
		transmit();
}

uint16_t pcnet_model::read_bcr(unsigned index) {
	if (index == 34) {
		unsigned phy = (bcr[33] >> 5) & 0x1f, reg = bcr[33] & 0x1f;
		return reg == 2 || reg == 3 ? phy_id[phy] : 0;
	}
	return bcr[index & 0x3f];
}

void pcnet_model::initialise() {
	uint32_t addr = csr[1] | (uint32_t(csr[2]) << 16);
	dma_read(addr, &init, sizeof(init));
	tx_len = 1u << ((init.tlen_rlen >> 12) & 0xf);
	rx_len = 1u << ((init.tlen_rlen >> 4) & 0xf);
	tx_idx = rx_idx = 0;
	csr0_reads_since_init = 0;
	csr[0] &= uint16_t(~PCNET32_CSR0_STOP);
	if (!never_idon)
		csr[0] |= PCNET32_CSR0_IDON;
}

void pcnet_model::transmit() {
	for (unsigned n = 0; started && !tx_held && n < tx_len; n++) {
		pcnet32_desc* d = tx_desc(tx_idx);
		if (!(d->status & PCNET32_DESC_OWN))
			break;
		DEVICE_EXPECT(d->status == PCNET32_TX_HANDOVER, "pcnet32: transmit status %#x", d->status);
		// Two's complement of at most 4095.
		DEVICE_EXPECT((d->length & 0xf000) == 0xf000, "pcnet32: transmit length %#x", d->length);
		size_t len = uint16_t(-d->length) & 0xfff;
		auto* p = static_cast<const uint8_t*>(dma_at(d->addr, len));
		sent.emplace_back(p, p + len);
		d->status &= uint16_t(~PCNET32_DESC_OWN);
		if (raise_tint)
			csr[0] |= PCNET32_CSR0_TINT;
		tx_idx = (tx_idx + 1) % tx_len;
	}
}

bool pcnet_model::receive(const bytes& frame, int status, int mcnt) {
	if (!started)
		return false; // a stopped chip touches no memory
	pcnet32_desc* d = rx_desc(rx_idx);
	if (!(d->status & PCNET32_DESC_OWN))
		return false;
	DEVICE_EXPECT(d->length == 0xfa00, "pcnet32: receive buffer length %#x", d->length);
	size_t buf_len = uint16_t(-d->length);
	size_t len = frame.size() + 4 <= buf_len ? frame.size() : buf_len - 4;
	auto* p = static_cast<uint8_t*>(dma_at(d->addr, len + 4));
	memcpy(p, frame.data(), len);
	memset(p + len, 0xcc, 4);
	d->misc = mcnt >= 0 ? uint32_t(mcnt) : uint32_t(len + 4);
	d->status = status >= 0 ? uint16_t(status) : uint16_t(PCNET32_DESC_STP | PCNET32_DESC_ENP);
	csr[0] |= PCNET32_CSR0_RINT;
	rx_idx = (rx_idx + 1) % rx_len;
	return true;
}

uint64_t pcnet_model::read(uint64_t off, unsigned width) {
	if (off < 0x10)
		return width == 1 && off < 6 ? prom[off] : 0;
	if (width == 2 && wio) {
		switch (off) {
		case PCNET32_WIO_RDP:
			return read_csr(rap);
		case PCNET32_WIO_RAP:
			return rap;
		case PCNET32_WIO_RESET:
			reset();
			return 0;
		case PCNET32_WIO_BDP:
			return read_bcr(rap);
		}
	}
	if (width == 4 && dwio) {
		switch (off) {
		case PCNET32_DWIO_RDP:
			return read_csr(rap);
		case PCNET32_DWIO_RAP:
			return rap;
		case PCNET32_DWIO_RESET:
			reset();
			return 0;
		case PCNET32_DWIO_BDP:
			return read_bcr(rap);
		}
	}
	return width == 4 ? 0xffffffff : 0xffff; // an access the chip does not decode
}

void pcnet_model::write(uint64_t off, unsigned width, uint64_t value) {
	auto port = [&](uint16_t wio_off, uint16_t dwio_off) {
		return (width == 2 && wio && off == wio_off) || (width == 4 && dwio && off == dwio_off);
	};
	bool rap_port = port(PCNET32_WIO_RAP, PCNET32_DWIO_RAP);
	bool rdp_port = port(PCNET32_WIO_RDP, PCNET32_DWIO_RDP);
	bool bdp_port = port(PCNET32_WIO_BDP, PCNET32_DWIO_BDP);
	if (rap_port)
		rap = uint16_t(value & 0x7f);
	else if (rdp_port)
		write_csr(rap, uint16_t(value));
	else if (bdp_port)
		bcr[rap & 0x3f] = uint16_t(value);
}

void pcnet_model::set_mac(const uint8_t* mac) {
	memcpy(prom, mac, 6);
	set_csr_mac(mac);
}

bool pcnet_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	constexpr int SOUND = PCNET32_DESC_STP | PCNET32_DESC_ENP;
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive(frame, SOUND, PCNET32_RX_BUF_SIZE + 1);
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, SOUND, 4);
	case RX_ERROR_STATUS:
		return receive(frame, SOUND | PCNET32_DESC_ERR, int(frame.size() + 4));
	case RX_PARTIAL:
		return receive(frame, PCNET32_DESC_STP, 0) &&
		       receive(frame, PCNET32_DESC_ENP, int(2 * frame.size() + 4));
	default:
		return false;
	}
}

void pcnet_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
