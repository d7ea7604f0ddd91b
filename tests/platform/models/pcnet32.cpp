// The PCnet32 chip model (see pcnet32.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/pcnet32.h"

namespace tarn::test {

namespace {

// Ports from the I/O base, in each width: the register data port, the register
// address port, a read that resets the chip, and the bus configuration data port.
constexpr uint64_t WIO_RDP = 0x10, WIO_RAP = 0x12, WIO_RESET = 0x14, WIO_BDP = 0x16;
constexpr uint64_t DWIO_RDP = 0x10, DWIO_RAP = 0x14, DWIO_RESET = 0x18, DWIO_BDP = 0x1c;
constexpr uint64_t IO_SPACE = 0x20;

// Registers by index.
constexpr unsigned CSR_STATUS = 0, CSR_IADR_LOW = 1, CSR_IADR_HIGH = 2, CSR_MASKS = 3, CSR_FEATURES = 4;
constexpr unsigned CSR_PADR = 12, CSR_CHIP_ID_LOW = 88, CSR_CHIP_ID_HIGH = 89;
constexpr unsigned BCR_SWSTYLE = 20, BCR_MII_ADDR = 33, BCR_MII_DATA = 34;
constexpr uint16_t SWSTYLE_MASK = 0xff, SWSTYLE_PCNET_PCI = 2; // 32-bit structures
constexpr uint16_t CSR4_AT_RESET = 0x0115;

// The flags that interrupt (CERR does not) and those ERR sums up; CSR3 masks each
// interrupting flag with the bit at its own position.
constexpr uint16_t CSR0_FLAGS = pcnet_model::CSR0_BABL | pcnet_model::CSR0_CERR | pcnet_model::CSR0_MISS |
				pcnet_model::CSR0_MERR | pcnet_model::CSR0_RINT | pcnet_model::CSR0_TINT |
				pcnet_model::CSR0_IDON;
constexpr uint16_t CSR0_INTERRUPTS = CSR0_FLAGS & ~pcnet_model::CSR0_CERR;
constexpr uint16_t CSR0_ERRORS =
	pcnet_model::CSR0_BABL | pcnet_model::CSR0_CERR | pcnet_model::CSR0_MISS | pcnet_model::CSR0_MERR;

// Transmit descriptor status.
constexpr uint16_t TMD_OWN = 1u << 15, TMD_STP = 1u << 9, TMD_ENP = 1u << 8;

// A descriptor in software style 2: the buffer address; the byte count (two's
// complement in 12 bits, the four above it ones) and the status; the message count
// (receive) or the transmit error bits; a dword left to the driver.
struct ring_entry {
	uint32_t buffer;
	uint16_t bcnt;
	uint16_t status;
	uint32_t count;
	uint32_t user;
};
static_assert(sizeof(ring_entry) == 16);
constexpr uint16_t BCNT_ONES = 0xf000;
constexpr unsigned CRC_LEN = 4;
constexpr unsigned INIT_BLOCK_LEN = 28;

ring_entry* entry(uint32_t ring, unsigned i) { return dma_ptr<ring_entry>(ring + uint64_t(i) * sizeof(ring_entry)); }
size_t buffer_size(const ring_entry* d) { return uint16_t(-d->bcnt) & 0x0fff; }

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// A ring length field: the number of descriptors as a power of two, 512 at most.
unsigned ring_length(uint8_t field) {
	unsigned log2 = field >> 4;
	return 1u << (log2 > 9 ? 9 : log2);
}

} // namespace

pcnet_model::pcnet_model(uint32_t busdevfn)
    : nic_chip(busdevfn), register_model(PORT, PORT_BASE, IO_SPACE), fn(busdevfn) {
	fn.set_ids(0x1022, 0x2000, 0x020000);
	fn.set_bar(0, PORT_BASE | 1, IO_SPACE);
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
		csr[CSR_PADR + i] = uint16_t(m[2 * i] | (m[2 * i + 1] << 8));
}

void pcnet_model::reset() {
	reset_count++;
	csr[CSR_STATUS] = CSR0_STOP;
	csr[CSR_MASKS] = 0;
	csr[CSR_FEATURES] = CSR4_AT_RESET;
	bcr[BCR_SWSTYLE] = 0;
	rap = 0;
	started = false;
}

unsigned pcnet_model::rx_owned() {
	unsigned n = 0;
	for (unsigned i = 0; i < init.rlen; i++)
		n += (entry(init.rdra, i)->status & RMD_OWN) != 0;
	return n;
}

uint32_t pcnet_model::causes_standing() const { return csr[CSR_STATUS] & CSR0_INTERRUPTS; }

uint16_t pcnet_model::read_csr(unsigned index) {
	switch (index) {
	case CSR_STATUS: {
		csr0_reads_since_init++;
		// ERR sums the error flags; INTR is any interrupting flag CSR3 leaves unmasked.
		uint16_t v = csr[CSR_STATUS] & uint16_t(~(CSR0_ERR | CSR0_INTR));
		if (v & CSR0_ERRORS)
			v |= CSR0_ERR;
		if (v & CSR0_INTERRUPTS & ~csr[CSR_MASKS])
			v |= CSR0_INTR;
		return v;
	}
	case CSR_CHIP_ID_LOW:
		return uint16_t(chip_id);
	case CSR_CHIP_ID_HIGH:
		return uint16_t(chip_id >> 16);
	default:
		return csr[index & 0x7f];
	}
}

void pcnet_model::write_csr(unsigned index, uint16_t v) {
	if (index != CSR_STATUS) {
		csr[index & 0x7f] = v;
		return;
	}
	// A written one clears a flag; IENA follows the write; a zero starts or stops nothing.
	uint16_t& s = csr[CSR_STATUS];
	s = uint16_t((s & ~(v & CSR0_FLAGS) & ~CSR0_IENA) | (v & CSR0_IENA));
	if (v & CSR0_STOP) {
		s = CSR0_STOP;
		started = false;
		return;
	}
	if (v & CSR0_INIT)
		initialise();
	if (v & CSR0_STRT) {
		started = true;
		s = uint16_t((s & ~CSR0_STOP) | CSR0_STRT | CSR0_TXON | CSR0_RXON);
	}
	if (v & (CSR0_STRT | CSR0_TDMD))
		transmit();
}

uint16_t pcnet_model::read_bcr(unsigned index) {
	if (index == BCR_MII_DATA) {
		unsigned phy = (bcr[BCR_MII_ADDR] >> 5) & 0x1f, reg = bcr[BCR_MII_ADDR] & 0x1f;
		return reg == 2 || reg == 3 ? phy_id[phy] : 0;
	}
	return bcr[index & 0x3f];
}

// The block at CSR2:CSR1, read as software style 2 lays it out.
void pcnet_model::initialise() {
	DEVICE_EXPECT((bcr[BCR_SWSTYLE] & SWSTYLE_MASK) == SWSTYLE_PCNET_PCI,
		      "pcnet32: initialised in software style %u, not 2", bcr[BCR_SWSTYLE] & SWSTYLE_MASK);
	uint8_t b[INIT_BLOCK_LEN];
	dma_read(csr[CSR_IADR_LOW] | (uint32_t(csr[CSR_IADR_HIGH]) << 16), b, sizeof(b));
	init.mode = uint16_t(b[0] | b[1] << 8);
	init.rlen = ring_length(b[2]);
	init.tlen = ring_length(b[3]);
	memcpy(init.padr, b + 4, 6);
	init.ladrf = le32(b + 12) | uint64_t(le32(b + 16)) << 32;
	init.rdra = le32(b + 20);
	init.tdra = le32(b + 24);
	tx_idx = rx_idx = 0;
	csr0_reads_since_init = 0;
	csr[CSR_STATUS] &= uint16_t(~CSR0_STOP);
	if (!never_idon)
		csr[CSR_STATUS] |= CSR0_IDON;
}

// Sends each frame the driver handed over: from its start descriptor to the one that
// ends it, each given back as it is done.
void pcnet_model::transmit() {
	for (unsigned n = 0; started && !tx_held && n < init.tlen; n++) {
		ring_entry* first = entry(init.tdra, tx_idx);
		if (!(first->status & TMD_OWN))
			break;
		DEVICE_EXPECT(first->status & TMD_STP, "pcnet32: transmit descriptor %u status %#x starts no frame",
			      tx_idx, first->status);
		bytes frame;
		unsigned parts = 0;
		bool ended = false;
		while (parts < init.tlen && !ended) {
			ring_entry* d = entry(init.tdra, (tx_idx + parts) % init.tlen);
			if (!(d->status & TMD_OWN))
				break;
			DEVICE_EXPECT((d->bcnt & BCNT_ONES) == BCNT_ONES, "pcnet32: transmit byte count %#x", d->bcnt);
			size_t len = buffer_size(d);
			auto* p = static_cast<const uint8_t*>(dma_at(d->buffer, len));
			frame.insert(frame.end(), p, p + len);
			ended = d->status & TMD_ENP;
			parts++;
		}
		DEVICE_EXPECT(ended, "pcnet32: the frame at transmit descriptor %u has no end", tx_idx);
		if (!ended)
			return;
		sent.push_back(std::move(frame));
		for (unsigned i = 0; i < parts; i++) {
			ring_entry* d = entry(init.tdra, tx_idx);
			d->count = 0; // no errors, no retries
			d->status &= uint16_t(~TMD_OWN);
			tx_idx = (tx_idx + 1) % init.tlen;
		}
		if (raise_tint)
			csr[CSR_STATUS] |= CSR0_TINT;
	}
}

bool pcnet_model::receive(const bytes& frame, int status, int mcnt) {
	if (!started || !init.rlen)
		return false; // a stopped chip touches no memory
	ring_entry* d = entry(init.rdra, rx_idx);
	if (!(d->status & RMD_OWN)) {
		csr[CSR_STATUS] |= CSR0_MISS; // lost for want of a descriptor
		return false;
	}
	DEVICE_EXPECT((d->bcnt & BCNT_ONES) == BCNT_ONES, "pcnet32: receive byte count %#x", d->bcnt);
	size_t room = buffer_size(d);
	DEVICE_EXPECT(frame.size() + CRC_LEN <= room, "pcnet32: a %zu-byte frame for a %zu-byte buffer", frame.size(),
		      room);
	size_t len = frame.size() + CRC_LEN <= room ? frame.size() : room - CRC_LEN;
	auto* p = static_cast<uint8_t*>(dma_at(d->buffer, len + CRC_LEN));
	memcpy(p, frame.data(), len);
	memset(p + len, 0xcc, CRC_LEN);
	d->count = mcnt >= 0 ? uint32_t(mcnt) : uint32_t(len + CRC_LEN);
	d->status = status >= 0 ? uint16_t(status) : RMD_WHOLE;
	csr[CSR_STATUS] |= CSR0_RINT;
	rx_idx = (rx_idx + 1) % init.rlen;
	return true;
}

uint64_t pcnet_model::read(uint64_t off, unsigned width) {
	if (off < 0x10)
		return width == 1 && off < 6 ? prom[off] : 0;
	if (width == 2 && wio) {
		switch (off) {
		case WIO_RDP:
			return read_csr(rap);
		case WIO_RAP:
			return rap;
		case WIO_RESET:
			reset();
			return 0;
		case WIO_BDP:
			return read_bcr(rap);
		}
	}
	if (width == 4 && dwio) {
		switch (off) {
		case DWIO_RDP:
			return read_csr(rap);
		case DWIO_RAP:
			return rap;
		case DWIO_RESET:
			reset();
			return 0;
		case DWIO_BDP:
			return read_bcr(rap);
		}
	}
	return width == 4 ? 0xffffffff : 0xffff; // an access the chip does not decode
}

void pcnet_model::write(uint64_t off, unsigned width, uint64_t value) {
	auto port = [&](uint64_t wio_off, uint64_t dwio_off) {
		return (width == 2 && wio && off == wio_off) || (width == 4 && dwio && off == dwio_off);
	};
	if (port(WIO_RAP, DWIO_RAP))
		rap = uint16_t(value & 0x7f);
	else if (port(WIO_RDP, DWIO_RDP))
		write_csr(rap, uint16_t(value));
	else if (port(WIO_BDP, DWIO_BDP))
		bcr[rap & 0x3f] = uint16_t(value);
}

void pcnet_model::set_mac(const uint8_t* mac) {
	memcpy(prom, mac, 6);
	set_csr_mac(mac);
}

bool pcnet_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!started || !init.rlen)
		return false;
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive(frame, RMD_WHOLE, int(buffer_size(entry(init.rdra, rx_idx)) + 1));
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, RMD_WHOLE, CRC_LEN);
	case RX_ERROR_STATUS:
		return receive(frame, RMD_WHOLE | RMD_ERR | RMD_CRC, int(frame.size() + CRC_LEN));
	case RX_PARTIAL:
		return receive(frame, RMD_STP, 0) && receive(frame, RMD_ENP, int(2 * frame.size() + CRC_LEN));
	default:
		return false;
	}
}

void pcnet_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
