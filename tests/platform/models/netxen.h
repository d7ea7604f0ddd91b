#pragma once
// A model of a NetXen NX adapter function and its firmware for host tests: BAR 0 of
// 2, 32 or 128 MiB, decoded through its sliding window into the chip's register space;
// the boot handshake registers; a firmware command responder that reads context
// requests from host memory and writes its answers back there; the receive, status and
// command rings the contexts name; and the per-port settings store behind the settings
// registers.
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct netxen_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xd0000000;
	static constexpr uint8_t MAC[6] = {0x00, 0x0e, 0x1e, 0x40, 0x50, 0x60};
	// Chip registers a test looks at.
	static constexpr uint32_t CMDPEG_STATE = 0x2202250, RCVPEG_STATE = 0x220233c, COLD_BOOT = 0x22021fc,
				  BOOT_CHECK = 0x3300008, BOOT_START = 0x330005c, PORT_MASK = 0x22020fc,
				  LINK = 0x2202298, MAC_BASE = 0x22021c0, IRQ_VECTOR = 0x110100, IRQ_STATE = 0x11206c;
	// Where this firmware puts the context registers (offsets from 0x2202000).
	static constexpr uint32_t RX_PRODUCER_OFF = 0x400, STATUS_CONSUMER_OFF = 0x404, IRQ_MASK_OFF = 0x408,
				  CMD_PRODUCER_OFF = 0x40c;

	struct settings_cmd {
		uint32_t command, lo, hi;
	};

	pci_function_model fn;
	uint32_t bar_size;
	unsigned port;
	std::map<uint32_t, uint32_t> regs; // chip registers without side effects
	std::vector<uint32_t> touched;     // every chip register written, in order
	unsigned window_writes = 0;
	uint32_t window = 0;
	unsigned boot_polls = 3; // reads of the command state before it is ready
	bool boot_started = false;
	long fw_answer = -1;        // a forced answer to context requests (-1: honest)
	long destroy_answer = -1;   // a forced answer to destroy requests, the context kept
	unsigned fw_busy_reads = 1; // reads of the command register before the answer
	uint32_t fw_cmd = 0;
	unsigned fw_reads = 0;

	// Contexts.
	bool rx_context = false, tx_context = false;
	uint16_t rx_id = 0x21, tx_id = 0x42;
	uint64_t rxdesc_ring = 0, status_ring = 0, cmd_ring = 0, consumer_addr = 0;
	uint32_t rxdesc_cons = 0, status_prod = 0, host_status_cons = 0, cmd_cons = 0;
	struct posted {
		uint16_t handle;
		uint64_t addr;
	};
	std::deque<posted> rx_posted;
	std::vector<std::pair<uint64_t, std::vector<uint8_t>>> filters; // operation, address
	bool tx_held = false;
	uint32_t held_producer = 0;
	unsigned rx_offset = 0; // where in the buffer frames are placed

	// Settings, by tag, and every command the settings registers ran.
	std::map<unsigned, std::vector<uint8_t>> settings;
	std::vector<settings_cmd> settings_cmds;
	uint32_t settings_command = 0, data_lo = 0, data_hi = 0, settings_ctrl = 2;

	explicit netxen_model(uint32_t busdevfn, uint32_t bar_size = 128u << 20);
	~netxen_model() override;

	uint32_t chip_read(uint32_t reg);
	void chip_write(uint32_t reg, uint32_t value);
	// A status entry for the next posted buffer: `len`, `handle` and `opcode` override.
	bool inject_rx(const bytes& frame, long len = -1, long handle = -1, unsigned opcode = 3);
	void write_consumer(uint32_t value);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return 0; }
	// Status-ring entries written past the status consumer the host last handed back.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	bool decode(uint64_t off, uint32_t* reg);
	void fw_command(uint32_t cmd);
	uint32_t create_rx(uint64_t req, uint32_t size);
	uint32_t create_tx(uint64_t req, uint32_t size);
	void take_rx_descriptors(uint32_t producer);
	void run_commands(uint32_t producer);
	void settings_run();
};

} // namespace tarn::test
