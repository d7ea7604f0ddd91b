#pragma once
// A register-level model of a Solarflare Falcon board for host tests. The controller:
// 128-bit registers whose last dword commits a write, a global reset that clears the
// registers and stays busy for a while, a buffer table through which alone it finds its
// three rings, an event writer, an SPI host clocking a flash and an EEPROM (pin models)
// and an MDIO master over a clause-45 or clause-22 PHY. The board: a power monitor and an
// I/O expander on I2C over two GPIO lines, whose power comes up after the expander's
// output pulses.
//
// Include host headers (<map> and <vector> among them) before this one.
#include <array>
#include <map>
#include <memory>
#include <vector>
#include "tests/platform/models/eeprom_24cxx.h"
#include "tests/platform/models/spi_flash.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

// How a board is built: its controller, storage, power control and PHY.
struct falcon_board {
	uint8_t revision = 2; // 2: B0
	bool asic = true;
	bool ten_g = true;
	bool eeprom = true, flash = true;
	bool small_eeprom = false;
	uint8_t board_type = 1;
	uint8_t phy_type = 1;
	uint8_t phy_addr = 3;
	uint16_t version = 2;
};

struct falcon_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xc0000000;
	static constexpr uint32_t BAR_SIZE = 0x4000000;
	static constexpr uint8_t MAC[6] = {0x00, 0x0f, 0x53, 0x01, 0x02, 0x03};

	// Where a revision keeps its queue tables.
	struct tables {
		uint32_t rx, tx, ev, rptr, buftbl;
	};
	using board = falcon_board;

	// The board's I2C parts: each a register file behind the serial EEPROM protocol.
	struct monitor : eeprom_24cxx {
		monitor();
		uint8_t fetch(uint32_t at) override;
	};
	struct expander : eeprom_24cxx {
		bool powered = false;
		bool dead = false; // never reports power good
		unsigned pulses = 0;
		expander();
		uint8_t fetch(uint32_t at) override;
		void store(uint32_t at, uint8_t value) override;
	};

	board cfg;
	pci_function_model fn;
	std::unique_ptr<spi_flash> flash, eeprom;
	monitor mon;
	expander exp;
	bool mon_present = true;

	// Registers, by 16-byte offset: the four dwords as last written.
	std::map<uint32_t, std::array<uint32_t, 4>> regs;
	std::map<uint32_t, uint64_t> buffer_table; // by index
	unsigned long long reset_until = 0;
	bool reset_stuck = false;
	unsigned reset_count = 0;
	unsigned spi_busy = 0, srm_busy = 0, mdio_busy = 0;
	bool mdio_error = false; // every MDIO transaction ends with an error in the status
	unsigned mdio_aborts = 0;
	struct spi_op {
		bool flash;
		uint8_t command;
		unsigned address_bytes;
		uint32_t address; // as sent on the wire
		bool operator==(const spi_op&) const = default;
	};
	std::vector<spi_op> spi_log;
	uint32_t mac_ctrl = 0;

	// The PHY: clause-45 registers by (MMD << 16 | register), clause-22 by number.
	std::map<uint32_t, uint16_t> c45;
	uint16_t c22[32] = {};
	bool link_up = true;
	bool link_latched_low = false;
	unsigned mmd_reset_reads[32] = {};
	bool pcs_booting = false;

	// Queues as the pointer tables left them.
	struct queue {
		bool enabled = false;
		unsigned id = 0;
		uint32_t write = 0; // the driver's pointer
		uint32_t read = 0;  // the chip's own
	} rxq, txq;
	bool evq_enabled = false;
	unsigned evq_id = 0;
	uint32_t ev_write = 0;
	uint32_t ev_read_reg = 0;
	unsigned ev_overflows = 0;
	bool tx_held = false;
	bool complete_each = false; // one completion per frame rather than per batch
	unsigned forced_interrupts = 0;
	unsigned long sram_clears = 0; // an FPGA board's SRAM words cleared by its driver

	explicit falcon_model(uint32_t busdevfn, const board& b = board());
	~falcon_model() override;
	void store_image(uint32_t at, const void* data, size_t len); // into the configuration store
	spi_flash* config_store() { return flash ? flash.get() : eeprom.get(); }

	void reset();
	void transmit();
	uint64_t ring(unsigned id);
	// An event into the queue as the chip writes it; false when the queue is full or off.
	bool write_event(uint32_t dw0, uint32_t dw1);
	// A frame into the next posted receive buffer, with an event of length `len` (-1: the
	// frame's) and the frame-OK bit as `ok`.
	bool inject_rx(const bytes& frame, long len = -1, bool ok = true);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	bool complete_tx_past(unsigned past) override;
	unsigned resets() const override { return reset_count; }
	// Events the chip wrote past the read pointer the driver last handed back.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	bool scl_out = true, sda_out = true;
	bool mdio_failed = false; // until the next abort
	uint32_t& reg(uint32_t off, unsigned dword) { return regs[off][dword]; }
	uint32_t dw0(uint32_t off) { return regs[off][0]; }
	const tables& t() const;
	void commit(uint32_t base);
	void spi_transaction();
	void mdio_command(uint32_t cmd);
	uint16_t phy_read(unsigned mmd, unsigned reg);
	void phy_write(unsigned mmd, unsigned reg, uint16_t value);
	void gpio_lines(uint32_t value);
	bool line_level(unsigned line, bool out);
	uint32_t xmac_read(unsigned n);
};

} // namespace tarn::test
