#pragma once
// A register-level model of the Elastic Network Adapter for host tests: a reset that
// completes, an admin engine that takes two-entry requests by their phase and answers
// with the request's id and its own phase, and the queues it creates in host memory
// with their doorbells in the BAR.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct ena_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe900000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint8_t MAC[6] = {0x06, 0x1d, 0x0f, 0xec, 0x20, 0x01};

	struct queue {
		bool live = false;
		uint64_t ring = 0;
		uint16_t count = 0;   // entries (for a completion queue: the actual count)
		uint16_t cq = 0;      // a submission queue's completion queue
		uint8_t entry = 0;    // entry bytes
		uint32_t counter = 0; // the device's head (submission) or tail (completion)
		uint32_t doorbell = 0;
		uint32_t doorbell_value = 0; // the producer count last rung
	};

	pci_function_model fn;
	uint8_t mac[6];
	uint32_t max_frame = 1514;
	uint32_t aq_lo = 0, aq_hi = 0, aq_caps = 0, acq_lo = 0, acq_hi = 0, acq_caps = 0;
	uint32_t aq_head = 0, acq_tail = 0;
	bool ready = false;
	unsigned reset_count = 0;
	queue sqs[2], cqs[2]; // index 0 transmit, 1 receive
	// Test knobs: the count the device gives a completion queue (0: as asked), a wrong
	// id in the next response, a status for commands of one opcode.
	uint16_t cq_actual[2] = {};
	bool wrong_id = false;
	uint8_t fail_opcode = 0;
	uint32_t bad_doorbell = 0;
	bool tx_held = false;
	std::vector<uint8_t> opcodes;   // every admin command taken
	std::vector<uint8_t> tx_phases; // the phase of each transmit entry taken

	explicit ena_model(uint32_t busdevfn);
	~ena_model() override;
	// A frame into the next posted receive buffer; `len` replaces the reported length.
	bool inject_rx(const bytes& frame, long len = -1);
	void transmit();

	void set_mac(const uint8_t* m) override { memcpy(mac, m, 6); }
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// No interrupt status: completions carry phase bits, and the device raises no cause.
	uint32_t causes_standing() const override { return 0; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void admin(uint32_t prod);
	void command(const uint8_t* req, uint8_t* rsp);
	void complete(queue& cq, uint8_t* extra, size_t len);
};

} // namespace tarn::test
