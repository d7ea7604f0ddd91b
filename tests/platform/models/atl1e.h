#pragma once
// A register-level model of the Atheros L1E/L2E for host tests: registers of every
// width in a memory BAR, the PHY behind the MDIO control register with its interrupt
// status, the transmit descriptor ring, and the two receive pages the chip fills with
// headed records, reporting each page's write offset in host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct atl1e_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfea00000;
	static constexpr uint32_t BAR_SIZE = 0x40000;
	static constexpr uint32_t PAGE_SIZE = 8192;
	static constexpr uint8_t MAC[6] = {0x00, 0x1f, 0xc6, 0xab, 0xcd, 0xef};
	static constexpr uint32_t MAC_CTRL = 0x1480, ISR = 0x1600, TPD_CONS = 0x1804, MASTER = 0x1400;

	pci_function_model fn;
	std::vector<uint8_t> regs = std::vector<uint8_t>(0x2000);
	std::vector<uint32_t> written; // offsets the driver wrote, in order
	uint16_t phy[32] = {};
	uint16_t phy_pending = 0; // the PHY's interrupt status
	std::vector<std::pair<unsigned, uint16_t>> phy_writes;
	uint8_t eeprom_mac[6];
	bool eeprom = true;
	bool link = true;
	uint16_t physr_up = (1u << 11) | (2u << 14) | (1u << 13); // resolved, 1000, full
	bool tx_held = false;
	uint32_t tx_cons = 0;
	unsigned cur_page = 0;
	uint32_t wo[2] = {};
	bool valid[2] = {};
	uint16_t seq = 0;
	uint32_t record_offset = 0; // where the last record went in its page
	unsigned last_page = 0;
	unsigned reset_count = 0;

	explicit atl1e_model(uint32_t busdevfn, uint16_t device = 0x1026, uint8_t revision = 0xb0, bool gigabit = true);
	~atl1e_model() override;
	uint32_t get(uint32_t off, unsigned width = 4) const;
	void put(uint32_t off, uint32_t v, unsigned width = 4);
	bool tx_enabled() const { return get(MAC_CTRL) & 1; }
	bool rx_enabled() const { return get(MAC_CTRL) & 2; }
	void transmit();
	void phy_write(unsigned reg, uint16_t v);
	uint16_t phy_read(unsigned reg);
	// A record for `frame` (with its FCS) at the chip's write offset; `len`, `flags`,
	// `errors` and `seq_skip` replace the length field, flag and error bytes, and skip
	// sequence numbers.
	bool inject_rx(const bytes& frame, long len = -1, uint8_t flags = 0, uint8_t errors = 0, uint16_t seq_skip = 0);
	// A record whose length runs past the page: the chip gives the rest of the page up.
	bool inject_overrun();
	void finish_record(uint32_t stride);
	void reset();

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
