#pragma once
// An Intel 8255x Fast Ethernet controller as its driver sees it: the System Control
// Block in an I/O BAR, a command unit that walks command blocks (individual address,
// configure, transmit in simplified or flexible form) and a receive unit that fills
// simplified receive frame descriptors, each with its own state machine, a three-wire
// EEPROM on the EEPROM control register's lines and a PHY behind the MDI control
// register. Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <functional>
#include <vector>
#include "tests/platform/nic_chip.h"
#include "tests/platform/models/eeprom_93cx6.h"

namespace tarn::test {

struct i8255x_model : nic_chip, register_model {
	enum cu_state { CU_IDLE = 0, CU_SUSPENDED = 1, CU_ACTIVE = 2 };
	enum ru_state { RU_IDLE = 0, RU_SUSPENDED = 1, RU_NO_RESOURCES = 2, RU_READY = 4 };
	static constexpr uint16_t PORT_BASE = 0xc200;

	pci_function_model fn;
	eeprom_93cx6 eeprom;

	// Behaviour a test can change.
	bool hold_cu = false;       // an active command unit does not get to its blocks
	bool stuck_command = false; // commands are not accepted: the command byte keeps them
	bool underrun = false;      // transmissions complete with the underrun bit
	uint16_t phy_regs[32] = {};
	// Called at every read of the status word: lets a test have a frame arrive between
	// two of the driver's looks.
	std::function<void()> on_status_read;

	// What the controller did.
	uint8_t individual_address[6] = {};
	uint8_t config[22] = {};
	bool configured = false;
	unsigned cu_starts = 0, cu_resumes = 0, ru_starts = 0, software_resets = 0;
	std::vector<uint32_t> mdi_frames;

	// Registers and unit state.
	uint16_t status_irq = 0; // bits 8-15
	uint8_t command = 0, irq_mask = 0x01;
	uint32_t pointer = 0, cu_base = 0, ru_base = 0, dump_addr = 0;
	uint32_t cu_offset = 0, ru_offset = 0;
	cu_state cus = CU_IDLE;
	ru_state rus = RU_IDLE;
	uint16_t eeprom_ctl = 0;
	uint32_t mdi = 0;

	// A 93C46 (6 address bits) or 93C66 (8).
	i8255x_model(uint32_t busdevfn, uint16_t device = 0x1229, unsigned eeprom_bits = 6);
	~i8255x_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	uint16_t status() const;
	void software_reset();
	// Runs blocks from cu_offset until one suspends or ends the list.
	void run_cu();
	// Receives a frame into the descriptor the receive unit points at; false when the
	// unit is not ready. `count` overrides the length written into the descriptor.
	bool receive(const bytes& frame, uint16_t rfd_status, int count);

	// nic_chip: the address is in EEPROM words 0-2; the driver reports no link changes.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return receive(frame, 0xa000, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, 0xa000, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return software_resets; }
	// The status word's bits 8-15: ones written back acknowledge.
	uint32_t causes_standing() const override { return status_irq; }

private:
	void execute(uint8_t cmd);
	void write_eeprom_ctl(uint16_t v);
};

} // namespace tarn::test
