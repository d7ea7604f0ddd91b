#pragma once
// An InfiniHost III adapter for host tests, on the ConnectX model where the two agree
// (mailboxes, firmware area, chunk checks, MADs, the fabric between ports) and its own
// where they differ: no toggle, a reset after which the function reads all ones for a
// while, queues at bus addresses under the one memory key, doorbell records in a page
// the driver maps into context memory, linked send and receive rings and 32-byte
// completions and events owned by bit 7 of their last byte.
//
// Include host headers (<vector>, <map>) before this one.
#include "tests/platform/models/connectx.h"

namespace tarn::test {

struct infinihost_model : connectx_model {
	static constexpr uint32_t UAR = 1;         // the doorbell page reported at first
	static constexpr uint32_t DRIVER_PAGE = 1; // the doorbell page the driver rings
	static constexpr uint32_t EQN = 2;

	uint64_t eq_doorbell_base = 0x40000; // in the configuration window, as the firmware reports it
	// The function reads all ones as vendor for this many reads after a reset (~0u: for good).
	unsigned reset_busy_reads = 3;
	unsigned vendor_reads = 0;
	// Context memory as INIT_HCA was given it.
	bytes init_block;
	uint64_t dbrec_virt = 0;
	uint32_t gsi_base = 0;
	uint64_t eq_entries = 0;
	uint32_t eq_cons = 0;
	unsigned fw_prestart = 0;
	uint32_t doorbell_latch = 0;
	uint32_t last_recv_count = 0; // byte count of the last receive completion
	std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> held; // QPN -> doorbells (counter, size)

	explicit infinihost_model(uint32_t busdevfn, uint16_t device = 0x6282);

	// A CQE as the chip writes it (owner bit cleared), for hostile completions.
	void write_cqe(uint32_t cqn, const uint8_t* cqe);
	// The doorbell record `index` as the chip reads it through context memory.
	uint8_t* dbrec(unsigned index);
	// Events not yet taken back by the consumer doorbell in the configuration window.
	uint32_t causes_standing() const override { return eq.up ? (eq.producer - eq_cons) & 0xffffff : 0; }

	struct function : pci_function_model {
		infinihost_model* chip;
		unsigned busy = 0;
		function(uint32_t bdf, infinihost_model* c) : pci_function_model(bdf), chip(c) {}
		int read(uint32_t off, unsigned width, uint32_t* value) override;
	};

protected:
	bool toggles() const override { return false; }
	const command_shape* shape_of(uint16_t opcode) const override;
	uint8_t run(const command& c, uint8_t* out, uint64_t out_addr, bool* out_imm) override;
	void reset() override;
	void config_write(uint64_t off, uint32_t value) override;
	void doorbell(uint64_t off, uint32_t value) override;
	bool receive_on(uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len, uint32_t sqpn,
			uint16_t slid, uint32_t qkey, bool check_qkey, uint32_t hostile_len) override;
	std::vector<uint32_t> mcg_members(const bytes& entry) const override;
	void event(const uint8_t* eqe) override;
	// Sends rung before the queue pair was ready to send run once it is.
	void send(uint32_t qpn) override;

private:
	void* icm(uint64_t virt, size_t len);
	void send_wqe(uint32_t qpn, uint32_t counter, uint32_t size);
	void write_entry(uint64_t ring, uint32_t log_size, uint32_t* producer, const uint8_t* entry);
};

} // namespace tarn::test
