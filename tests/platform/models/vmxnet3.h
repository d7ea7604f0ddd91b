#pragma once
// A small register-level model of the vmxnet3 device for host tests: commands, the
// shared area it is handed at activation, and the four rings with their generations,
// all read and written in checked host memory where the queue descriptors say.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

// A 32-bit word of memory the driver gave the device, read and written as it does.
inline uint32_t& dma_word(uint64_t bus) { return *dma_ptr<uint32_t>(bus); }

struct vmxnet3_model : nic_chip, register_model {
	static constexpr uint64_t PT = 0xfe200000, VD = 0xfe201000;
	// Commands written to the command register.
	static constexpr uint32_t CMD_ACTIVATE = 0xcafe0000, CMD_QUIESCE = 0xcafe0001, CMD_RESET = 0xcafe0002,
				  CMD_GET_QUEUE_STATUS = 0xf00d0000, CMD_GET_LINK = 0xf00d0002,
				  CMD_GET_PERM_MAC_LO = 0xf00d0003, CMD_GET_PERM_MAC_HI = 0xf00d0004;
	// Event causes in the shared area.
	static constexpr uint32_t ECR_RQERR = 1u << 0, ECR_TQERR = 1u << 1, ECR_LINK = 1u << 2;
	// Where the shared area keeps them, and its interrupt and receive-mode words.
	static constexpr uint32_t SHARED_ECR = 0x2b8, SHARED_INTR_CTRL = 0x6c, SHARED_RX_MODE = 0x78;

	// One of the four rings, as the queue descriptors gave it at activation: its
	// descriptors are 16 bytes, and the generation flips each time a running count
	// passes the ring's size.
	struct ring {
		uint64_t base = 0;
		uint32_t size = 0;
		uint32_t next = 0; // the device's running count
		uint64_t at(uint32_t count) const { return base + uint64_t(count % size) * 16; }
		bool gen(uint32_t count) const { return (count / size) % 2 == 0; }
	};

	pci_function_model fn;
	uint8_t mac[6] = {0x00, 0x0c, 0x29, 0xab, 0xcd, 0xef};
	uint32_t vrrs = 1, uvrs = 1;
	uint32_t reset_result = 0, activate_result = 0;
	uint32_t link = 1;
	uint32_t dsal = 0, dsah = 0, cmd_result = 0;
	std::vector<uint32_t> commands, ecr_acks;
	uint32_t macl = 0, mach = 0;
	bool tx_held = false;
	// The shared area and the rings after activation; 0 while reset.
	uint64_t shared = 0;
	ring tx, txc, rx, rxc;

	explicit vmxnet3_model(uint32_t busdevfn);
	~vmxnet3_model() override;
	void command(uint32_t cmd);
	void activate();
	// Writes the next completion of `comp` naming descriptor `index` of its ring.
	void complete(ring& comp, uint32_t index, uint32_t len = 0);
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
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	bool complete_tx_past(unsigned past) override;
	unsigned resets() const override;
	// The event causes in the shared area until written back to ECR. Queue
	// interrupts have no status of their own here: the shared area disables them.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t v) override;
};

} // namespace tarn::test
