#pragma once
// A register-level model of the QLogic IBA7220 for host tests: 64-bit registers in a
// memory BAR, an I2C EEPROM on two GPIO pins (open drain: a pin's output enable pulls
// it low), the SerDes registers and the microcontroller's memory behind the one-access
// register, programmed-I/O send buffers that launch a packet once its PBC's count of
// words has arrived (availability bits written to host memory), and per-context receive
// header queues and buffer tables filled from packets offered to its port.
//
// Include host headers before this one.
#include <functional>
#include <map>
#include <vector>
#include "tests/platform/dma_check.h"
#include "tests/platform/io_model.h"
#include "tests/platform/models/eeprom_24cxx.h"

namespace tarn::test {

struct qib7220_model : register_model {
	using bytes = std::vector<uint8_t>;
	static constexpr uint32_t BAR_SIZE = 0x400000;
	static constexpr uint64_t SEND_BASE = 0x100000;
	static constexpr uint64_t EGR_BASE = 0x40000;
	static constexpr unsigned CONTEXTS = 5, SEND_BUFS = 32;
	static constexpr uint32_t SEND_BUF_SIZE = 4096, HDRQ_ENTRY = 96, HDRQ_LEN = 768, FLAGS_AT = 0x58;
	static constexpr uint64_t EGR_VALID = 0x2000000000;
	// Register offsets, as the chip decodes them.
	static constexpr uint32_t CONTROL = 0x08, XGXS = 0x70, ERR_STATUS = 0x88, ERR_CLEAR = 0x90, RCV_CTRL = 0x100,
				  RCV_EGR_BASE = 0x138, IB_STATUS = 0xc0, IB_CONTROL = 0xc8, GPIO_IN = 0xd0,
				  EXT_CTRL = 0xd8, GPIO_OUT = 0xe0, SEND_CTRL = 0x1c0, SEND_BUF_BASE = 0x1c8,
				  AVAIL_ADDR = 0x1e0, HDR_ADDR = 0x270, TAIL_ADDR = 0x300, IBSD_CLAIM = 0x3c0,
				  IBSD_ACCESS = 0x3c8, IBSD_RESET = 0x3e0, USER = 0x200000, USER_STRIDE = 0x10000;
	static constexpr uint64_t ERR_IB_STATUS = uint64_t(1) << 48;

	uint64_t bar;
	pci_function_model fn;
	eeprom_24cxx eeprom{256};
	std::map<uint32_t, uint64_t> regs;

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

	// Send buffers.
	struct send_buf {
		bool busy = false, gen = false;
		bool held = false;
		uint64_t pbc = 0;
		unsigned words = 0;
		bytes data;
	} bufs[SEND_BUFS];
	bool hold_tx = false; // new packets stay in their buffers (busy) until released
	std::vector<bytes> sent;
	std::vector<uint64_t> pbcs;
	std::function<void(const bytes&)> wire; // every packet that leaves

	// Receive.
	uint32_t egr_next[CONTEXTS] = {};
	uint32_t hw_tail[CONTEXTS] = {}; // byte offsets the chip writes next
	unsigned rx_dropped = 0;
	std::function<void(unsigned ctx, uint8_t* entry)> rewrite_entry; // the chip writing nonsense
	long tail_override = -1;

	explicit qib7220_model(uint32_t busdevfn, uint64_t bar_addr = 0xe0000000);
	~qib7220_model() override;
	void write_guid(const uint8_t* guid);
	uint64_t& reg(uint32_t off) { return regs[off]; }
	uint8_t serdes_at(unsigned block, unsigned channel, unsigned reg) const;

	// A packet from the fabric (LRH to ICRC): into its context's header queue and next
	// buffer. False when dropped.
	bool receive(const bytes& packet, uint64_t error_flags = 0);
	void release_tx();
	void set_link(unsigned state);

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

private:
	uint8_t uc_mode = 0;
	uint32_t uc_addr = 0;
	bool claimed = false;
	uint64_t ibsd_result = 0;
	void drive_gpio();
	void serdes_access(uint64_t cmd);
	void send_write(uint64_t off, unsigned width, uint64_t value);
	void launch(unsigned n);
	void write_avail();
	uint32_t egr_reg(unsigned ctx) const;
	uint32_t egr_count(unsigned ctx) const { return ctx == 0 ? 2048 : 4096; }
};

} // namespace tarn::test
