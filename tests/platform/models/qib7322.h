#pragma once
// A register-level model of the QLogic IBA7322 for host tests, on the shared QLogic
// model (qib_chip.h): its register map with per-port banks, two ports, 32 shared send
// buffers of 4 KiB and one 8 KiB buffer per port for the SMI, six receive contexts
// (context c serves port c mod 2 + 1), a reset that clears the configuration header,
// and the SerDes registers behind the one-access register.
//
// Include host headers before this one.
#include "tests/platform/models/qib_chip.h"

namespace tarn::test {

struct qib7322_model : qib_chip {
	static constexpr uint64_t SEND_BASE = 0x100000, VL15_BASE = 0x100000;
	static constexpr uint64_t EGR_BASE = 0x40000;
	static constexpr uint32_t CONTROL = 0x08, RCV_CTRL = 0x100, RCV_EGR_BASE = 0x138, GPIO_IN = 0xc0,
				  EXT_CTRL = 0xc8, GPIO_OUT = 0xe0, ACTIVE_PORTS = 0x198, SEND_CTRL = 0x1c0,
				  SEND_BUF_BASE = 0x1c8, AVAIL_ADDR = 0x1e0, HDR_ADDR = 0x280, TAIL_ADDR = 0x340,
				  IBSD_CLAIM = 0x460, IBSD_ACCESS = 0x468;
	// Per-port registers of port 1 (port 2: + 0x1000).
	static constexpr uint32_t P_ERR_STATUS = 0x1088, P_ERR_CLEAR = 0x1090, P_RCV_CTRL = 0x1100,
				  P_IB_STATUS = 0x1540, P_IB_CONTROL = 0x1560;
	static constexpr uint64_t ERR_IB_STATUS = uint64_t(1) << 58, LINK_EN = uint64_t(1) << 61;
	static uint32_t port_reg(unsigned port, uint32_t reg) { return reg + (port - 1) * 0x1000; }

	unsigned link_state[2] = {}, up_state = 3;
	bool wide = true, fast = false;
	bool obey_link_cmd = true;
	unsigned resets = 0;
	uint64_t active_ports = 0;           // what register 0x198 reports after a reset
	std::map<uint32_t, uint16_t> serdes; // by group << 16 | address within the group

	explicit qib7322_model(uint32_t busdevfn, uint64_t bar_addr = 0xe0000000, uint8_t board = 6);
	void set_link(unsigned port, unsigned state);

protected:
	bool chip_read(uint64_t off, uint64_t* value) override;
	bool chip_write(uint64_t off, uint64_t old, uint64_t value) override;
	bool send_buf_at(uint64_t off, unsigned* n, uint64_t* at) const override;
	unsigned pbc_port(uint64_t pbc) const override { return unsigned((pbc >> 58) & 1) + 1; }
	int context_for(unsigned port, uint32_t dqpn) const override;
	bool context_enabled(unsigned port, unsigned ctx) override;
	bool link_enabled(unsigned port) override;
	uint32_t egr_reg(unsigned ctx) override;
	uint32_t egr_count(unsigned ctx) const override { return ctx < 2 ? 1024 : 4096; }

private:
	uint8_t board;
	uint64_t ibsd_result = 0;
	void reset();
};

} // namespace tarn::test
