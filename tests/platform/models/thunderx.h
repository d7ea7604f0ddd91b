#pragma once
// A ThunderX node's Ethernet for host tests: the NIC physical function and one BGX as
// two PCI functions whose BARs are Enhanced Allocation entries (BEI 0, and BEI 9 for the
// virtual functions' registers), the BGX's LMAC registers (type, count, link), the
// physical function's registers (kept as written; a queue set works only while the
// physical function's view of it is enabled), and each virtual function's queue set:
// completion queue, send queue and receive buffer ring walked in host memory. The board
// configuration protocol is installed as the firmware's for the model's lifetime.
//
// Include host headers (<map>, <vector> among them) before this one.
#include <map>
#include <vector>
#include "tests/platform/nic_chip.h"
#include "efi/protocols/thunderx.h"

namespace tarn::test {

struct thunderx_model : nic_chip {
	static constexpr uint64_t PF_SIZE = 0x40000000, VF_SIZE = 0x200000, BGX_SIZE = 0x400000;
	static constexpr unsigned QUEUE_SETS = 8;

	// A register window that keeps what was written, for the tests to read back.
	struct window : register_model {
		thunderx_model* chip;
		std::map<uint64_t, uint64_t> regs;
		window(thunderx_model* c, uint64_t base, uint64_t len) : register_model(MMIO, base, len), chip(c) {}
		uint64_t get(uint64_t off) const {
			auto it = regs.find(off);
			return it == regs.end() ? 0 : it->second;
		}
	};
	struct pf_window : window {
		using window::window;
		uint64_t read(uint64_t offset, unsigned width) override;
		void write(uint64_t offset, unsigned width, uint64_t value) override;
	};
	struct bgx_window : window {
		using window::window;
		uint64_t read(uint64_t offset, unsigned width) override;
		void write(uint64_t offset, unsigned width, uint64_t value) override;
	};
	struct vf_window : window {
		using window::window;
		uint64_t read(uint64_t offset, unsigned width) override;
		void write(uint64_t offset, unsigned width, uint64_t value) override;
	};

	// One virtual function's queues.
	struct queue_set {
		uint64_t cq_base = 0, sq_base = 0, rbdr_base = 0;
		bool cq_on = false, sq_on = false, rbdr_on = false, rq_on = false;
		unsigned cq_tail = 0, cq_pending = 0;
		unsigned sq_head = 0, sq_subdescs = 0;
		unsigned rbdr_head = 0, rbdr_avail = 0;
		bool rq_stuck = false;     // the receive queue never reports stopped
		long status_override = -1; // what the completion count reads, when >= 0
	};

	uint32_t node;
	unsigned bgx_index;
	uint64_t pf_base, vf_base, bgx_base;
	pci_function_model pf_fn, bgx_fn;
	pf_window pf;
	vf_window vf;
	bgx_window bgx;
	queue_set qs[QUEUE_SETS];
	bool link[4] = {true, true, true, true};
	unsigned reset_count = 0;
	bool held = false;
	unsigned rx_pad = 0; // bytes the chip leaves before a received frame

	// The board configuration protocol: answers from `board_mac` (48-bit numbers; 0:
	// fails) while `board_protocol` is set.
	bool board_protocol = true;
	uint64_t board_mac[4] = {0x020000aabb01, 0x020000aabb02, 0x020000aabb03, 0x020000aabb04};
	std::vector<std::vector<uint64_t>> board_calls; // node, bgx, lmac, item, size
	efi_thunder_config_protocol protocol{};

	// `type` and `lmacs` are what the BGX reports; `training` its LMAC 0 training bit;
	// `vf_entry_size` the size the physical function's BEI 9 entry gives each VF.
	thunderx_model(unsigned type = 1, unsigned lmacs = 1, uint32_t node = 0, unsigned bgx_index = 0,
		       bool training = false, uint64_t vf_entry_size = VF_SIZE);
	~thunderx_model() override;

	// The queue set serving LMAC `lmac` of this BGX.
	queue_set& qs_of(unsigned lmac) { return qs[(lmac + 4 * bgx_index) % QUEUE_SETS]; }
	bool queue_set_enabled(unsigned q) const;
	// Writes `frame` for LMAC `lmac` into the next posted buffer with a completion;
	// `length` >= 0 and `error` replace what a sound chip writes.
	bool receive_on(unsigned lmac, const bytes& frame, long length = -1, uint8_t error = 0);
	void set_link_of(unsigned lmac, bool up);

	// nic_chip (LMAC 0)
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override { set_link_of(0, up); }
	bool receive(const bytes& frame) override { return receive_on(0, frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive_on(0, frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// Completions written to a completion queue and not yet handed back through its
	// doorbell, over every queue set.
	uint32_t causes_standing() const override {
		uint32_t n = 0;
		for (const queue_set& s : qs)
			n += s.cq_pending;
		return n;
	}

	void process_tx(unsigned q);
	bool post_completion(unsigned q, const uint8_t* entry);
};

} // namespace tarn::test
