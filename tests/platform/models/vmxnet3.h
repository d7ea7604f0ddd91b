#pragma once
// A small register-level model of the vmxnet3 device for host tests: commands, the
// shared area it is handed at activation, and the four rings with their generations,
// all read and written in checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

// A 32-bit word of memory the driver gave the device, read and written as it does.
inline uint32_t& dma_word(uint64_t bus) { return *dma_ptr<uint32_t>(bus); }

struct vmxnet3_model : nic_chip, register_model {
	static constexpr uint64_t PT = 0xfe200000, VD = 0xfe201000;
	pci_function_model fn;
	uint8_t mac[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
	uint32_t vrrs = 1, uvrs = 1;
	uint32_t reset_result = 0, activate_result = 0;
	uint32_t link = 1;
	uint32_t dsal = 0, dsah = 0, cmd_result = 0;
	std::vector<uint32_t> commands, ecr_acks;
	uint32_t macl = 0, mach = 0;
	bool tx_held = false;
	// Rings as the device sees them after activation, and its own running counts.
	uint64_t shared = 0, tx_ring = 0, tx_comp = 0, rx_ring = 0, rx_comp = 0;
	uint32_t tx_next = 0, txc_next = 0, rx_next = 0, rxc_next = 0;

	explicit vmxnet3_model(uint32_t busdevfn);
	~vmxnet3_model() override;
	void command(uint32_t cmd);
	void activate();
	static uint64_t desc(uint64_t ring, uint32_t count) { return ring + (count % 32) * 16; }
	// Writes completion `count` of `ring` (then counts on) naming descriptor `index`.
	void complete(uint64_t ring, uint32_t& count, uint32_t index, uint32_t len = 0);
	void process_tx();
	// Writes a frame into the next posted receive buffer; false when none is posted.
	bool inject_rx(const bytes& frame);
	unsigned rx_posted() const;
	void raise(uint32_t ecr);

	// nic_chip: the permanent address answers its commands.
	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t v) override;
};

} // namespace tarn::test
