#pragma once
// A register-level model of a Tigon3 gigabit controller for host tests. Its registers
// are reached through the PCI configuration window (0x78/0x80), its SRAM through the
// memory window (0x7C/0x84), two receive mailboxes through configuration aliases; the
// memory BAR answers only the mailboxes of the chips that take them there and the test
// registers of the earliest revisions. Behind it: the boot firmware's configuration
// block and its answer after each core reset, an EEPROM, a copper PHY with DSP channels
// and auxiliary shadows whose MDIO busy bit clears a few reads later, a fibre partner
// that speaks 1000BASE-X, the status block, the send, standard and return rings in host
// memory, and the DMA-test engine.
//
// Include host headers (<vector> among them) before this one.
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

// What kind of chip: its generation and bus and PHY.
struct tigon3_kind {
	uint16_t device;
	uint32_t rev_id;  // upper half of configuration 0x68
	uint32_t chip_id; // where rev_id's top nibble is 0xF, the later register's value
	enum bus_type { PCI, PCIX, PCIE } bus;
	uint32_t phy_id;   // copper PHY identifier; 0: a fibre port with no MDIO PHY
	uint32_t sram_cfg; // configuration word of the SRAM block (bit 8: write protect)
	bool sram_block = true;
	uint16_t subsys_vendor = 0x14e4, subsys_device = 0x1644;
	uint8_t phy_addr = 1; // the MDIO address the PHY answers
};

struct tigon3_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe000000;
	static constexpr uint32_t BAR_SIZE = 0x10000;
	static constexpr uint8_t MAC[6] = {0x00, 0x10, 0x18, 0x3a, 0x5c, 0x7e};
	static constexpr uint32_t SRAM_SIZE = 0x10000;

	struct config : pci_function_model {
		tigon3_model* chip;
		config(uint32_t bdf, tigon3_model* c) : pci_function_model(bdf), chip(c) {}
		int read(uint32_t off, unsigned width, uint32_t* value) override;
		int write(uint32_t off, unsigned width, uint32_t value) override;
	};

	tigon3_kind kind;
	config fn;
	std::map<uint32_t, uint32_t> regs; // chip registers (not mailboxes or the config mirror)
	std::vector<uint8_t> sram;
	std::vector<uint8_t> eeprom;
	uint32_t reg_base = 0, mem_base = 0;
	std::map<uint32_t, uint32_t> mailbox; // by offset 0x200-0x3ff

	// The PHY.
	uint16_t phy[32] = {};
	uint16_t aux_shadow[8] = {};
	unsigned aux_select = 0; // the shadow the next read of register 0x18 returns
	bool aux_selected = false;
	std::map<uint32_t, uint16_t> dsp;
	std::vector<uint16_t> dsp_channel[4];
	unsigned dsp_read_pos = 0;
	bool dsp_corrupt = false; // the test pattern reads back wrong
	uint32_t mi_com = 0;
	unsigned mi_busy_reads = 0;
	bool link_up = true;
	uint16_t aux_speed = 0x700; // PHY auxiliary status speed code of the partner's link
	uint16_t partner_adv = 0x05e1 | 0x400;
	unsigned phy_resets = 0;

	// The fibre partner.
	uint32_t partner_word = 0xa000; // full duplex, pause; 0: a partner that does not negotiate

	// The chip.
	bool firmware = true;          // boot firmware answers after a reset
	bool dma_bad_boundary = false; // chip-to-host DMA corrupts unless the write boundary is 0x800
	bool dma_dead = false;         // the DMA-test engine never completes
	bool eeprom_dead = false;
	bool dead_bufmgr = false; // the buffer manager never reports itself started
	bool tx_held = false;
	unsigned reset_count = 0;
	unsigned mmio_mailbox_writes = 0, cfg_mailbox_writes = 0;
	unsigned dma_tests = 0;
	std::vector<uint32_t> stuck_blocks; // run bit never clears
	std::vector<uint32_t> writes_to;    // chip registers written, in order (offsets)
	uint32_t std_cons = 0, ret_prod = 0, tx_cons = 0;

	explicit tigon3_model(uint32_t busdevfn, const tigon3_kind& k);
	~tigon3_model() override;

	uint32_t reg(uint32_t off) const;
	uint32_t reg_read(uint32_t off);
	void reg_write(uint32_t off, uint32_t value);
	uint32_t sram32(uint32_t addr) const;
	void set_sram32(uint32_t addr, uint32_t value);
	void mailbox_write(uint32_t off, uint32_t value);
	void core_reset();
	void boot_firmware();
	uint16_t mdio_read(unsigned reg);
	void mdio_write(unsigned reg, uint16_t value);
	void phy_reset();
	void dma_test(bool to_chip);
	void transmit();
	uint64_t host_addr(uint32_t hi_reg, uint32_t lo_reg) const;
	uint64_t sram_addr(uint32_t block) const;
	bool tbi() const { return kind.phy_id == 0; }
	bool asic_c() const { return (kind.rev_id >> 12) == 0xc; }
	void set_status(uint32_t bits);
	uint32_t status_word() const;
	// A frame into the next posted buffer, with a return descriptor naming it; `len`
	// and `err` replace the length field and the error word, `opaque` the copied word.
	bool inject_rx(const bytes& frame, long len = -1, uint32_t err = 0, long opaque = -1);
	// The status block's indices as a chip running ahead would write them.
	void write_indices(uint16_t ret_producer, uint16_t tx_consumer);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The status block's updated (bit 0) and link-changed (bit 1) bits, which the chip
	// sets and only the driver clears.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
