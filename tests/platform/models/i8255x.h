#pragma once
// An Intel 8255x Fast Ethernet controller as its driver sees it: the System Control
// Block in an I/O BAR, a command unit that walks command blocks (individual address,
// configure, flexible transmit) and a receive unit that fills simplified receive frame
// descriptors, each with its own state machine, a serial EEPROM on the EEPROM control
// register's lines and a PHY behind the MDI control register.
#include <stdint.h>
#include <functional>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/models/eeprom_93cx6_model.h"

namespace tarn::test {

struct i8255x_model : register_model {
	enum cu_state { CU_IDLE = 0, CU_SUSPENDED = 1, CU_ACTIVE = 2 };
	enum ru_state { RU_IDLE = 0, RU_SUSPENDED = 1, RU_NO_RESOURCES = 2, RU_READY = 4 };

	pci_function_model fn;
	eeprom_93cx6_model* eeprom = nullptr;

	// Behaviour a test can change.
	bool hold_cu = false;        // an active command unit does not get to its blocks
	bool stuck_command = false;  // commands are never accepted: the command byte stays set
	bool underrun = false;       // transmissions complete with the underrun bit
	uint16_t phy_regs[32] = {};

	// What the controller did.
	std::vector<std::vector<uint8_t>> sent;
	uint8_t individual_address[6] = {};
	uint8_t config[22] = {};
	bool configured = false;
	unsigned cu_starts = 0, cu_resumes = 0, ru_starts = 0;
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
	unsigned resets = 0;

	i8255x_model(uint32_t busdevfn, uint16_t device, uint16_t port);
	~i8255x_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	uint16_t status() const;
	void software_reset();
	// Runs blocks from cu_offset until one suspends or ends the list.
	void run_cu();
	// Receives a frame into the descriptor the receive unit points at; false when the
	// unit is not ready. `count` overrides the length written into the descriptor.
	bool receive(const std::vector<uint8_t>& frame, uint16_t rfd_status = 0xa000, int count = -1);

	// Called at every read of the status word: lets a test have a frame arrive between
	// two of the driver's looks.
	std::function<void()> on_status_read;

	// DMA: the test's memory checker (the controller may only touch mapped memory).
	std::function<void(uint64_t addr, size_t len)> dma_check;
	void* dma(uint64_t addr, size_t len);

private:
	void execute(uint8_t cmd);
	void write_eeprom_ctl(uint16_t v);
};

} // namespace tarn::test
