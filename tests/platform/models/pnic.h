#pragma once
// A model of the emulator's pseudo NIC for host tests: three ports taking numbered
// commands with an input block and answering a status word and an output block, and a
// queue of frames waiting in the emulator.
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct pnic_model : nic_chip, register_model {
	static constexpr uint16_t PORT_BASE = 0xc100;
	static constexpr uint16_t OK = 0x4f4b;
	static constexpr uint8_t MAC[6] = {0xfe, 0xfe, 0x00, 0x12, 0x34, 0x56};

	pci_function_model fn;
	uint8_t mac[6];
	uint16_t version = 0x0101;
	std::deque<bytes> waiting;  // frames the emulator holds for the guest
	uint16_t fail_command = 0;  // a command answered with a failing status
	bool endless_quota = false; // the quota never reaches zero
	unsigned quota_asks = 0, reset_count = 0;
	uint8_t irq_mask = 0;
	std::vector<uint8_t> input;
	std::deque<uint8_t> output;
	uint16_t status = 0, out_len = 0, in_len = 0;

	explicit pnic_model(uint32_t busdevfn);
	~pnic_model() override;

	void set_mac(const uint8_t* m) override { memcpy(mac, m, 6); }
	void set_link(bool) override {}
	bool receive(const bytes& frame) override;
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool) override {}
	unsigned resets() const override { return reset_count; }
	// No interrupt status register: the emulator's line follows the frames it still
	// holds, which only the receive command takes.
	uint32_t causes_standing() const override { return waiting.empty() ? 0 : 1; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void command(uint16_t cmd);
	void answer(uint16_t st, const uint8_t* data, size_t len);
	bool fail_next_recv = false;
};

} // namespace tarn::test
