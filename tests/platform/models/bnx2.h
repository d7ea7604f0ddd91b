#pragma once
// A register-level model of a NetXtreme II controller (BCM5706/5708) for host tests:
// the boot code behind the shared-memory mailbox (it echoes the driver's sequence
// number and keeps the signature, address and port configuration), a core reset that
// stays busy for a few reads, the indirect window, context memory, the RV2P and MIPS
// processors taking their images, the 5706 A0 buffer pool, an MDIO PHY behind the
// EMAC, and rings found through the contexts with a status block written back. The
// rings run only once every processor was started; a consumer index written back may
// name a ring's link descriptor (low byte 0xff), passed over only at the next frame.
//
// Include host headers (<vector> among them) before this one.
#include <map>
#include <set>
#include <unordered_map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct bnx2_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xf8000000;
	static constexpr uint32_t BAR_SIZE = 0x2000000;
	static constexpr uint32_t SHMEM = 0x167c00;
	static constexpr uint32_t TX_CID = 0x800, RX_CID = 0x000;
	static constexpr uint32_t EMAC_MODE = 0x1400, EMAC_RX_MODE = 0x14c8, EMAC_TX_MODE = 0x14bc, DMA_CONFIG = 0xc08,
				  TDMA_CONFIG = 0x5c08, VREG = 0x8b4, HC_CONFIG = 0x6808;

	pci_function_model fn;
	uint32_t chip_id;
	std::unordered_map<uint32_t, uint32_t> regs;
	std::unordered_map<uint32_t, uint32_t> ind; // the indirect space
	std::map<uint32_t, uint32_t> ctx;           // context memory by physical address

	// The boot code.
	uint8_t mac[6] = {0x00, 0x10, 0x18, 0x2a, 0x3b, 0x4c};
	bool fw_running = true;
	bool fw_silent = false;      // never answers the mailbox
	uint8_t fw_status = 0;       // bits 16-23 of its answers
	uint32_t port_hw_config = 0; // shared memory +0x58
	std::vector<uint32_t> messages;

	// Core reset and the bus.
	unsigned reset_busy_reads = 2;
	bool reset_stuck = false, wrong_endian = false;
	uint32_t misc_status = 0x8; // PCI-X
	uint32_t pci_clock = 7;     // 133 MHz

	// The 5706 A0's receive buffer pool: buffer numbers, some of them bad.
	std::vector<uint32_t> pool;
	std::set<uint32_t> bad;
	std::vector<uint32_t> freed;

	// Processors.
	std::vector<uint64_t> rv2p[2];
	bool rv2p_reset[2] = {};
	struct cpu {
		uint32_t base, scratch;
		bool started;
		uint32_t pc;
	} cpus[4] = {{0xc5000, 0xe0000, false, 0},
		     {0x45000, 0x60000, false, 0},
		     {0x85000, 0xa0000, false, 0},
		     {0x105000, 0x120000, false, 0}};
	std::set<uint32_t> page_tables; // every context page the driver mapped

	// The PHY.
	unsigned phy_addr = 1;
	uint16_t phy[32] = {};
	uint16_t partner = 0x45e1;      // link partner abilities (register 5)
	uint16_t partner_1000 = 0x0c00; // register 10
	std::vector<std::pair<unsigned, uint16_t>> phy_writes;
	unsigned mdio_while_polling = 0;

	// Rings.
	bool link = true, tx_held = false;
	uint16_t tx_cons = 0, tx_prod = 0, rx_cons = 0, rx_prod = 0;
	uint32_t tx_bseq = 0, rx_bseq = 0;
	uint32_t attn_ack = 0;
	unsigned reset_count = 0;

	bnx2_model(uint32_t busdevfn, uint16_t device, uint32_t id);
	~bnx2_model() override;
	uint32_t& reg(uint32_t off) { return regs[off]; }
	void boot();
	bool firmware_started() const;
	uint32_t scratch(unsigned cpu, uint32_t mips_addr) { return ind[cpus[cpu].scratch + mips_addr - 0x8000000]; }
	uint32_t shmem(uint32_t off) { return ind[SHMEM + off]; }
	uint64_t ring(uint32_t cid, uint32_t hi) { return (uint64_t(ctx[cid + hi]) << 32) | ctx[cid + hi + 4]; }

	void write_status();
	void process_tx();
	bool write_rx(const bytes& frame, int hdr_len, uint32_t status);
	uint16_t phy_read(unsigned reg);
	void phy_write(unsigned reg, uint16_t value);

	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return write_rx(frame, int(frame.size()) + 4, 0); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && write_rx(frame, int(value), 0);
	}
	void hold_tx(bool hold) override {
		tx_held = hold;
		process_tx();
	}
	unsigned resets() const override { return reset_count; }
	// The link attention (status-block bit 0) stands while it differs from its
	// acknowledged copy, which the driver sets or clears through 0x88 and 0x8c.
	uint32_t causes_standing() const override { return ((link ? 1u : 0u) ^ attn_ack) & 1u; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	uint32_t window = 0, allocated = 0, ctx_virt = 0, ctx_page = 0, ctx_addr = 0, instr_hi = 0, instr_lo = 0;
	unsigned busy_reads = 0;
	uint32_t ind_read(uint32_t addr);
	void ind_write(uint32_t addr, uint32_t value);
};

} // namespace tarn::test
