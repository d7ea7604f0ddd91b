// The NetXtreme II model (see bnx2.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/bnx2.h"

namespace tarn::test {

namespace {
// Direct registers go through reg(), while an indirect space is reached by setting window at 0x78
// and then accessing 0x80. The driver resets the core, loads and starts the processors and both
// rv2p programs, and describes its rings in context memory. Until firmware_started holds,
// process_tx and write_rx move no frames. Mailbox writes advance tx_prod and rx_prod; the model
// follows with tx_cons and rx_cons, and write_status posts those to host memory. A core reset
// discards most of this and runs boot again.
constexpr uint16_t BMCR_RESET = 0x8000, BMCR_ANENABLE = 0x1000;
constexpr uint32_t MDIO_BUSY = 1u << 29, MDIO_READ = 0x08000000, MDIO_WRITE = 0x04000000;
} // namespace

bnx2_model::bnx2_model(uint32_t busdevfn, uint16_t device, uint32_t id)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn), chip_id(id) {
	fn.set_ids(0x14e4, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	fn.add_capability(0x01, 8); // power management
	fn.add_capability(0x07, 8); // PCI-X
	if (id & 1)
		phy_addr = (id & 0xffff0000) == 0x57080000 ? 2 : 1;
	boot();
	phy[0] = BMCR_ANENABLE;
	phy[2] = 0x0143;
	phy[3] = 0xbc70;
	fn.attach();
	attach();
}

bnx2_model::~bnx2_model() {
	detach();
	fn.detach();
}

// The boot code's shared memory, as it sets it up after every core reset.
void bnx2_model::boot() {
	ind[0x160000] = 0;
	ind[SHMEM + 0x20] = fw_running ? 0x44564901 : 0;
	ind[SHMEM + 0x4c] = 0x01020300;
	ind[SHMEM + 0x50] = (mac[0] << 8) | mac[1];
	ind[SHMEM + 0x54] = (uint32_t(mac[2]) << 24) | (mac[3] << 16) | (mac[4] << 8) | mac[5];
	ind[SHMEM + 0x58] = port_hw_config;
	ind[SHMEM + 0x40] = 0;
}

void bnx2_model::set_mac(const uint8_t* m) {
	memcpy(mac, m, 6);
	// The address lives in shared memory as well, so it has to be laid out again for the driver to
	// see the new one.
	boot();
}

bool bnx2_model::firmware_started() const {
	for (auto& c : cpus)
		if (!c.started)
			return false;
	// Both rv2p halves need a program loaded and their reset bit written at 0x2800, besides the
	// processors running.
	return rv2p_reset[0] && rv2p_reset[1] && !rv2p[0].empty() && !rv2p[1].empty();
}

void bnx2_model::write_status() {
	uint64_t addr = (uint64_t(reg(0x6814)) << 32) | reg(0x6810);
	// No status block address yet, as after a core reset: nothing to post to.
	if (!addr)
		return;
	uint8_t sb[56] = {};
	// The first word is the live link, the second what the driver acknowledged through 0x88 and
	// 0x8c, so a link change shows as a difference between them.
	uint32_t attn = link ? 1 : 0;
	memcpy(sb + 0, &attn, 4);
	memcpy(sb + 4, &attn_ack, 4);
	memcpy(sb + 10, &tx_cons, 2);
	memcpy(sb + 18, &rx_cons, 2);
	dma_write(addr, sb, sizeof(sb));
}

void bnx2_model::process_tx() {
	if (tx_held || !firmware_started())
		return;
	uint64_t base = ring(TX_CID, 0xa0);
	DEVICE_EXPECT(tx_cons == tx_prod || base, "bnx2: transmit without a ring in its context");
	bool any = false;
	// The indices are free-running 16-bit counters whose low 8 bits pick the slot; n bounds the
	// walk if the producer is far off.
	for (unsigned n = 0; tx_cons != tx_prod && base && n < 512; n++) {
		// The index rests on the link descriptor until there is a frame beyond it.
		if ((tx_cons & 0xff) == 0xff) {
			// From 0xff, a producer of 0x100 stops here, while 0x101 steps to 0x100 and sends slot
			// 0. The cast lets 0xffff wrap to 0.
			if (uint16_t(tx_cons + 1) == tx_prod)
				break;
			tx_cons++;
			continue;
		}
		uint8_t bd[16];
		dma_read(base + (tx_cons & 0xff) * 16u, bd, sizeof(bd));
		uint32_t hi, lo, len, flags;
		memcpy(&hi, bd, 4), memcpy(&lo, bd + 4, 4), memcpy(&len, bd + 8, 4), memcpy(&flags, bd + 12, 4);
		DEVICE_EXPECT(flags == 0xc0, "bnx2: transmit descriptor flags %#x", flags);
		DEVICE_EXPECT(len >= 14 && len <= 1518, "bnx2: transmit length %u", len);
		bytes frame(std::min<uint32_t>(len, 1518));
		dma_read((uint64_t(hi) << 32) | lo, frame.data(), frame.size());
		sent.push_back(frame);
		tx_cons++;
		any = true;
	}
	// One status write covers the whole batch, and none is made when no frame went out.
	if (any)
		write_status();
}

bool bnx2_model::write_rx(const bytes& frame, int hdr_len, uint32_t status) {
	if (!link || !firmware_started())
		return false;
	// Stepped over before the empty check: 0xff becomes 0x100, and a producer of 0x100 then means
	// no buffer.
	if ((rx_cons & 0xff) == 0xff)
		rx_cons++;
	if (rx_cons == rx_prod)
		return false;
	uint64_t base = ring(RX_CID, 0x10);
	DEVICE_EXPECT(base, "bnx2: receive without a ring in its context");
	if (!base)
		return false;
	uint8_t bd[16];
	dma_read(base + (rx_cons & 0xff) * 16u, bd, sizeof(bd));
	uint32_t hi, lo, len;
	memcpy(&hi, bd, 4), memcpy(&lo, bd + 4, 4), memcpy(&len, bd + 8, 4);
	// The buffer must hold the 18-byte header, the frame and 4 more bytes for the FCS: 1514 bytes
	// need 1536. A smaller one is left unused and rx_cons stays.
	if (frame.size() + 4 + 18 > len)
		return false;
	uint8_t hdr[18] = {};
	memcpy(hdr, &status, 4);
	// The claimed length is independent of the bytes copied below, so hostile cases can lie about
	// it.
	auto l = uint16_t(hdr_len);
	memcpy(hdr + 10, &l, 2);
	uint64_t buf = (uint64_t(hi) << 32) | lo;
	dma_write(buf, hdr, sizeof(hdr));
	dma_write(buf + 18, frame.data(), frame.size());
	rx_cons++; // may name the link descriptor: the chip steps over it at the next frame
	// Posted after the data, so a driver that sees the new index finds the frame in place.
	write_status();
	return true;
}

bool bnx2_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return write_rx(frame, 1600, 0);
	case RX_SHORTER_THAN_HEADER:
		return write_rx(frame, 10, 0);
	case RX_ERROR_STATUS:
		return write_rx(frame, int(frame.size()) + 4, 0x40000);
	default:
		return false;
	}
}

void bnx2_model::set_link(bool up) {
	link = up;
	// Latched for link up and link down alike, until the driver writes a one to this bit.
	reg(0x1404) |= 1u << 12;
	write_status();
}

// ---- the PHY ---------------------------------------------------------------------------------

uint16_t bnx2_model::phy_read(unsigned r) {
	switch (r) {
	case 1: {
		bool an = phy[0] & BMCR_ANENABLE;
		// Negotiation shows as complete only with link up and negotiation enabled: 0x7949 then
		// reads as 0x796d.
		return uint16_t(0x7949 | (link ? 0x4 : 0) | (link && an ? 0x20 : 0));
	}
	case 5:
		return partner;
	case 10:
		return partner_1000;
	default:
		return phy[r];
	}
}

void bnx2_model::phy_write(unsigned r, uint16_t v) {
	phy_writes.push_back({r, v});
	if (r == 0 && (v & BMCR_RESET)) {
		phy[0] = BMCR_ANENABLE; // the reset bit clears at once
		phy[4] = 0x01e1;
		phy[9] = 0x0300;
		return;
	}
	phy[r] = v;
}

// ---- the indirect space ----------------------------------------------------------------------

uint32_t bnx2_model::ind_read(uint32_t addr) {
	if (addr == 0x200004)
		return uint32_t(pool.size()) & 0x3ff;
	if (addr == 0x200010)
		return allocated | (bad.count(allocated) ? 1u << 9 : 0);
	return ind[addr];
}

void bnx2_model::ind_write(uint32_t addr, uint32_t v) {
	if (addr == SHMEM + 0x04) {
		messages.push_back(v);
		ind[addr] = v;
		// The reply echoes the message's low half with the status above it and is there at once.
		// With fw_silent set the driver waits in vain.
		if (!fw_silent)
			ind[SHMEM + 0x08] = (v & 0xffff) | (uint32_t(fw_status) << 16);
		return;
	}
	if (addr == 0x200000 && v == 0x20) {
		DEVICE_EXPECT(!pool.empty(), "bnx2: buffer allocated from an empty pool");
		if (!pool.empty()) {
			allocated = pool.front();
			pool.erase(pool.begin());
		}
		return;
	}
	if (addr == 0x200014) {
		freed.push_back(v);
		return;
	}
	for (auto& c : cpus) {
		if (addr == c.base) {
			bool halted = v & 0x400;
			// A processor starts on the change from halted to running; ind still holds the old
			// value, because the store comes last.
			if (!halted && (ind[addr] & 0x400))
				c.started = true;
			if (halted)
				c.started = false;
		} else if (addr == c.base + 0x1c) {
			c.pc = v;
		}
	}
	ind[addr] = v;
}

// ---- registers -------------------------------------------------------------------------------

uint64_t bnx2_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "bnx2: %u-byte read of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	switch (o) {
	case 0x68:
		// With busy_reads at 2, two reads show the busy bits and the third does not; reset_stuck
		// keeps them up for good.
		if (reset_stuck || busy_reads) {
			busy_reads -= busy_reads ? 1 : 0;
			return reg(o) | 0x300;
		}
		return reg(o);
	case 0x6c:
		return misc_status;
	case 0x70:
		return pci_clock;
	case 0x80:
		return ind_read(window);
	case 0x418:
		return wrong_endian ? 0x04030201 : 0x01020304;
	case 0x808:
		return chip_id;
	case 0x1404:
		return (reg(o) & (1u << 12)) | (link ? 1u << 11 : 0);
	default:
		return reg(o);
	}
}

void bnx2_model::write(uint64_t off, unsigned width, uint64_t value) {
	auto o = uint32_t(off);
	auto v = uint32_t(value);
	bool mailbox16 = o == 0x10004 || o == 0x11088;
	DEVICE_EXPECT(width == (mailbox16 ? 2u : 4u), "bnx2: %u-byte write of %#x", width, o);
	switch (o) {
	case 0x68:
		if (v & 0x100) {
			// A core reset: contexts, processors and rings start over, the boot code
			// comes up again.
			reset_count++;
			busy_reads = reset_busy_reads;
			ctx.clear();
			for (auto& c : cpus)
				c.started = false;
			rv2p[0].clear(), rv2p[1].clear();
			rv2p_reset[0] = rv2p_reset[1] = false;
			tx_cons = tx_prod = rx_cons = rx_prod = 0;
			// Forgetting the status block address keeps write_status quiet until the driver
			// programs it again.
			regs.erase(0x6810), regs.erase(0x6814);
			boot();
		}
		reg(o) = v & ~0x100u;
		return;
	case 0x78:
		window = v;
		return;
	case 0x80:
		ind_write(window, v);
		return;
	case 0x88:
		attn_ack |= v;
		write_status();
		return;
	case 0x8c:
		attn_ack &= ~v;
		write_status();
		return;
	case 0x1008:
		ctx_virt = v;
		return;
	case 0x100c:
		ctx_page = v;
		page_tables.insert(v);
		return;
	case 0x1010:
		ctx_addr = v;
		return;
	case 0x1014:
		// While no virtual page is mapped, addresses are within the page table's page.
		ctx[ctx_virt ? ctx_addr : ctx_page + ctx_addr] = v;
		return;
	case 0x1404:
		reg(o) &= ~(v & (1u << 12));
		return;
	case 0x14ac:
		if (v & MDIO_BUSY) {
			mdio_while_polling += (reg(0x14b4) & 0x10) != 0;
			unsigned a = (v >> 21) & 0x1f, r = (v >> 16) & 0x1f;
			// Stays 0xffff when no PHY has that address, as on an undriven MDIO bus.
			uint32_t data = 0xffff;
			if (a == phy_addr && (v & MDIO_READ))
				data = phy_read(r);
			else if (a == phy_addr && (v & MDIO_WRITE))
				phy_write(r, uint16_t(v)), data = uint16_t(v);
			// Busy is cleared together with storing the result, so the first poll finds the access
			// complete.
			reg(o) = (v & ~(MDIO_BUSY | 0xffff)) | data;
		} else
			reg(o) = v;
		return;
	case 0x2800:
		for (int p = 0; p < 2; p++)
			if (v & (0x10000u << p))
				rv2p_reset[p] = true;
		return;
	case 0x2830:
		instr_hi = v;
		return;
	case 0x2834:
		instr_lo = v;
		return;
	case 0x2838:
	case 0x283c: {
		auto& prog = rv2p[o == 0x283c];
		DEVICE_EXPECT(v & 0x80000000, "bnx2: RV2P address without the write command");
		unsigned index = v & 0x7fffffff;
		// Entries may arrive in any order: index 3 first gives four entries, three of them zero.
		// The two instruction halves must be written before the index.
		if (prog.size() <= index)
			prog.resize(index + 1);
		prog[index] = (uint64_t(instr_hi) << 32) | instr_lo;
		return;
	}
	case 0x6800:
		reg(o) = v;
		// This bit asks for a status write now, without waiting for traffic.
		if (v & 0x20000)
			write_status();
		return;
	case 0x10004:
		rx_prod = uint16_t(v);
		return;
	case 0x10008:
		rx_bseq = v;
		return;
	case 0x11088:
		tx_prod = uint16_t(v);
		// Frames leave inside this write, so descriptors and ring context must be ready
		// beforehand.
		process_tx();
		return;
	case 0x11090:
		tx_bseq = v;
		return;
	default:
		reg(o) = v;
	}
}

} // namespace tarn::test
