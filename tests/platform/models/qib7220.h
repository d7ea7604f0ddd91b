#pragma once
// A register-level model of the QLogic IBA7220 for host tests, on the shared QLogic
// model (qib_chip.h): its register map, one port, 32 send buffers of 4 KiB, five
// receive contexts, and the SerDes registers and microcontroller memory behind the
// one-access register.
//
// Include host headers before this one.
#include "tests/platform/models/qib_chip.h"

namespace tarn::test {

struct qib7220_model : qib_chip {
	static constexpr uint64_t SEND_BASE = 0x100000;
	static constexpr uint64_t EGR_BASE = 0x40000;
	static constexpr unsigned SEND_BUFS = 32;
	static constexpr uint32_t SEND_BUF_SIZE = 4096;
	// Register offsets, as the chip decodes them.
	static constexpr uint32_t CONTROL = 0x08, XGXS = 0x70, ERR_STATUS = 0x88, ERR_CLEAR = 0x90, RCV_CTRL = 0x100,
				  RCV_EGR_BASE = 0x138, IB_STATUS = 0xc0, IB_CONTROL = 0xc8, GPIO_IN = 0xd0,
				  EXT_CTRL = 0xd8, GPIO_OUT = 0xe0, SEND_CTRL = 0x1c0, SEND_BUF_BASE = 0x1c8,
				  AVAIL_ADDR = 0x1e0, HDR_ADDR = 0x270, TAIL_ADDR = 0x300, IBSD_CLAIM = 0x3c0,
				  IBSD_ACCESS = 0x3c8, IBSD_RESET = 0x3e0;
	static constexpr uint64_t ERR_IB_STATUS = uint64_t(1) << 48;

	// Link: bits 5-7 of the status; what an enabled link trains to.
	unsigned link_state = 0, up_state = 3;
	bool wide = true, fast = false;
	bool obey_link_cmd = true; // the link command moves the state
	bool serdes_ready = true;  // the XGXS reports ready after its reset
	bool claim_granted = true;
	bool access_fails = false;
	bool access_never_done = false;
	std::map<uint32_t, uint8_t> serdes; // SerDes registers by address
	uint8_t uc_mem[8192] = {};
	int uc_corrupt_at = -1; // a microcontroller byte that reads back flipped
	unsigned uc_writes = 0;

	explicit qib7220_model(uint32_t busdevfn, uint64_t bar_addr = 0xe0000000);
	uint8_t serdes_at(unsigned block, unsigned channel, unsigned reg) const;
	void set_link(unsigned state);

protected:
	bool chip_read(uint64_t off, uint64_t* value) override;
	bool chip_write(uint64_t off, uint64_t old, uint64_t value) override;
	bool send_buf_at(uint64_t off, unsigned* n, uint64_t* at) const override;
	unsigned pbc_port(uint64_t) const override { return 1; }
	int context_for(unsigned port, uint32_t dqpn) const override;
	bool context_enabled(unsigned port, unsigned ctx) override;
	bool link_enabled(unsigned port) override;
	uint32_t egr_reg(unsigned ctx) override;
	uint32_t egr_count(unsigned ctx) const override { return ctx == 0 ? 2048 : 4096; }

private:
	uint8_t uc_mode = 0;
	uint32_t uc_addr = 0;
	bool claimed = false;
	uint64_t ibsd_result = 0;
	void serdes_access(uint64_t cmd);
};

} // namespace tarn::test
