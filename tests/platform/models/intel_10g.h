#pragma once
// A register-level model of an Intel 10 GbE controller (82599 class) for host tests:
// the station address in either receive-address pair, the read-to-clear cause
// register with queue 0's causes where interrupt allocation entry 0 sends them, and
// one legacy descriptor ring each way.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/intel_chip.h"

namespace tarn::test {

struct intel_10g_model : intel_chip_model {
	static constexpr uint64_t BAR = 0xfe200000;
	static constexpr uint32_t BAR_SIZE = 0x20000;
	// Registers a test looks at.
	static constexpr uint32_t CTRL = 0x0000, EICR = 0x0800, EIMS = 0x0880, EIMC = 0x0888, IVAR = 0x0900,
				  RD = 0x1000, SRRCTL = 0x2100, RXCTRL = 0x3000, MAXFRS = 0x4268, LINKS = 0x42a4,
				  DMATXCTL = 0x4a80, FCTRL = 0x5080, RAL_OLD = 0x5400, TD = 0x6000, RAL_82599 = 0xa200;
	// Causes: the queues' where the allocation register sends them (bits 0-15), and
	// receive overrun and link change in bits of their own.
	static constexpr uint32_t EICR_RXO = 1u << 17, EICR_LSC = 1u << 20;
	static constexpr uint32_t RXCTRL_RXEN = 1u << 0, DMATXCTL_TE = 1u << 0, LINKS_UP = 1u << 30;

	intel_ring_model tx{regs, TD, intel_desc_format::legacy};
	intel_ring_model rx{regs, RD, intel_desc_format::legacy};
	uint32_t mac_pair; // where the EEPROM load puts the station address
	uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x10, 0x20, 0x30};

	intel_10g_model(uint32_t busdevfn, uint16_t device, uint32_t pair);
	void process_tx() override;
	size_t buffer_size() { return (reg(SRRCTL) & 0x1f ? reg(SRRCTL) & 0x1f : 2) * 1024u; }
	bool inject_rx(const bytes& frame, long forced_len = -1, uint32_t errors = 0);

	void set_mac(const uint8_t* station) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, value);
	}

	uint32_t read_reg(uint32_t off) override;
	void write_reg(uint32_t off, uint32_t value) override;
	void reset_done() override;

private:
	void load_mac();
	// The causes of receive and transmit queue 0 (bytes 0 and 1 of IVAR 0).
	uint32_t rx0_cause() { return allocated(reg(IVAR) & 0xff); }
	uint32_t tx0_cause() { return allocated((reg(IVAR) >> 8) & 0xff); }
};

} // namespace tarn::test
