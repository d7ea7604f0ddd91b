#pragma once
// Register-level models of an Intel 40 GbE controller (X710 class) for host tests: the
// physical function with its firmware behind the admin queue, and a virtual function
// whose queues the physical function's driver sets up from virtual-channel messages.
//
// Both share the PCI function (a memory BAR, MSI-X in BAR 3, a PCI Express capability),
// the firmware's admin queue engine (it takes command descriptors between head and
// tail only, checks flags, buffer address and length, keeps the cookie, sets done and
// the return value, and writes events into descriptors the driver armed) and the queue
// pair (64 transmit descriptors of 16 bytes, 32 receive descriptors of 32 bytes).
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include "tests/platform/models/pci_msix_function.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

// One admin queue's registers as the firmware sees them.
struct intel_40g_admin_queue {
	uint32_t reg[5] = {}; // base low, base high, length, head, tail
	uint32_t off[5];      // their offsets in the BAR
	enum { BAL, BAH, LEN, HEAD, TAIL };
	static constexpr uint32_t LEN_ENABLE = 1u << 31;
	bool enabled() const { return (reg[LEN] & LEN_ENABLE) && entries(); }
	unsigned entries() const { return reg[LEN] & 0x3ff; }
	uint64_t base() const { return (uint64_t(reg[BAH]) << 32) | reg[BAL]; }
	int find(uint32_t o) const;
	void clear() { std::fill(reg, reg + 5, 0); }
};

struct intel_40g_chip : nic_chip, register_model {
	// The PCI function: FLR through the PCI Express capability's device control.
	struct function : pci_msix_function {
		uint8_t pcie;
		intel_40g_chip* chip;
		function(uint32_t busdevfn, intel_40g_chip* owner);
		int write(uint32_t off, unsigned width, uint32_t value) override;
	};

	static constexpr uint64_t BAR = 0xe0000000;
	static constexpr uint16_t FL_DD = 1u << 0, FL_CMP = 1u << 1, FL_RD = 1u << 10, FL_BUF = 1u << 12;
	static constexpr unsigned TX_ENTRIES = 64, RX_ENTRIES = 32;

	function fn;
	std::unordered_map<uint32_t, uint32_t> regs;
	intel_40g_admin_queue command, event;
	struct posted {
		uint16_t opcode;
		uint32_t cookie, cookie_hi;
		uint8_t params[16];
		bytes payload;
	};
	std::deque<posted> pending_events;
	std::vector<uint16_t> opcodes; // admin commands taken, in order
	bool corrupt_cookie = false;

	// The queue pair.
	uint64_t tx_base = 0, rx_base = 0;
	size_t rx_buffer = 0, rx_max = 0;
	bool tx_on = false, rx_on = false;
	uint32_t tx_head = 0, tx_tail = 0, rx_head = 0, rx_tail = 0;
	bool link = true, tx_held = false;
	unsigned reset_count = 0;
	uint32_t irq_messages = 0; // MSI-X messages written

	// Vector 0's dynamic control: the driver re-enables the vector with INTENA.
	const uint32_t dyn_ctl0;
	static constexpr uint32_t DYN_CTL_INTENA = 1u << 0;
	bool vector_fired = false; // a message went out and the vector is not re-enabled yet

	intel_40g_chip(uint32_t busdevfn, uint16_t device, uint32_t bar_size, const uint32_t* command_regs,
		       const uint32_t* event_regs, uint32_t dyn_ctl0_reg);
	~intel_40g_chip() override;
	uint32_t& reg(uint32_t off) { return regs[off]; }

	// The firmware: one command, its answer in the descriptor and buffer; its return value.
	virtual uint16_t admin(uint8_t* desc, bytes& buf) = 0;
	virtual void after_admin(uint16_t) {}
	void post_event(uint16_t opcode, uint32_t cookie, uint32_t cookie_hi, const bytes& payload,
			const uint8_t* params = nullptr);
	void flush_events();
	void reset_admin();
	void run_commands();

	void stop_queues();
	void process_tx();
	bool write_rx(const bytes& frame, long forced_len, uint32_t status, uint16_t tag);
	bool rx_ready() const { return rx_on && link && rx_head != rx_tail; }
	// A message to vector 0 when MSI-X is on and the vector unmasked.
	void signal();
	bool msix_enabled() const;

	bool receive(const bytes& frame) override { return write_rx(frame, -1, 0, 0); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && write_rx(frame, value, 0, 0);
	}
	void hold_tx(bool hold) override {
		tx_held = hold;
		process_tx();
	}
	unsigned resets() const override { return reset_count; }
	// This chip has no cause register the driver reads: its causes go to vector 0 as a
	// message, and the vector's one cause stands (bit 0) from its message until the
	// driver re-enables the vector. Messages while it waits are not held back here.
	uint32_t causes_standing() const override { return vector_fired ? 1 : 0; }
	virtual void flr() {}

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	// The chip's own registers; true when taken.
	virtual bool read_reg(uint32_t off, uint32_t* value) = 0;
	virtual bool write_reg(uint32_t off, uint32_t value) = 0;

	static uint16_t get16(const uint8_t* p, unsigned o) { return uint16_t(p[o] | (p[o + 1] << 8)); }
	static uint32_t get32(const uint8_t* p, unsigned o) { return get16(p, o) | (uint32_t(get16(p, o + 2)) << 16); }
	static uint64_t get64(const uint8_t* p, unsigned o) { return get32(p, o) | (uint64_t(get32(p, o + 4)) << 32); }
	static void put16(uint8_t* p, unsigned o, uint16_t v) { p[o] = uint8_t(v), p[o + 1] = uint8_t(v >> 8); }
	static void put32(uint8_t* p, unsigned o, uint32_t v) {
		put16(p, o, uint16_t(v)), put16(p, o + 2, uint16_t(v >> 16));
	}
};

// The physical function and its firmware.
struct intel_40g_model : intel_40g_chip {
	static constexpr uint32_t BAR_SIZE = 0x200000;
	static constexpr uint32_t PFGEN_CTRL = 0x92400, PORTNUM = 0x1c0480, QALLOC = 0x1c0400, SAL = 0x1e2120,
				  SAH = 0x1e2140, PXE = 0x12a500, QTX_ENA = 0x100000, QTX_CTL = 0x104000,
				  QTX_TAIL = 0x108000, QTX_HEAD = 0xe4000, QRX_ENA = 0x120000, QRX_TAIL = 0x128000,
				  CTXDATA = 0x10c100, CTXCTL = 0x10c300, CTXSTAT = 0x10c380, QDIS = 0xe6500,
				  RQCTL = 0x3a000, TQCTL = 0x3c000, LNKLST0 = 0x38500, ICR0_ENA = 0x38800,
				  DYN_CTL0 = 0x38480;

	// Non-volatile set-up.
	uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x40, 0x71, 0x0a};
	uint16_t port_mfs = 0x2600;
	uint32_t port = 1, base_queue = 64;
	bool pxe = true;

	// The firmware's answers.
	uint16_t api_major = 1, api_minor = 7;
	struct element {
		uint8_t type;
		uint16_t seid;
	};
	std::vector<element> elements = {{16, 0x0002}, {19, 0x0390}, {17, 0x0010}};
	bool endless = false; // always says more elements follow
	unsigned cursor = 0;
	uint16_t vsi_queue = 3, qset = 0x21;
	std::map<uint16_t, uint16_t> failing; // opcode -> return value
	unsigned context_delay = 0;           // status reads before a context write is done
	bool never_disable = false;           // queues keep running when told to stop

	// What it was told.
	uint8_t driver_major = 0, driver_minor = 0;
	std::string driver_name;
	uint32_t promisc = 0;
	uint16_t promisc_vsi = 0;
	bool link_events = false;
	unsigned restarts = 0, shutdowns = 0, switch_requests = 0;
	std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> contexts; // (type, queue)

	explicit intel_40g_model(uint32_t busdevfn, uint16_t device = 0x1572);
	uint32_t q(uint32_t array) const { return array + 4 * vsi_queue; }
	const std::vector<uint8_t>& context(bool tx) { return contexts[{tx ? 0x8000u : 0u, base_queue + vsi_queue}]; }
	void nvm_load();

	uint16_t admin(uint8_t* desc, bytes& buf) override;
	bool read_reg(uint32_t off, uint32_t* value) override;
	bool write_reg(uint32_t off, uint32_t value) override;
	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;

private:
	unsigned ctx_wait = 0;
	bool enable(bool tx, bool on);
};

// A virtual function and the physical function's driver behind its admin queue.
struct intel_40g_vf_model : intel_40g_chip {
	static constexpr uint32_t BAR_SIZE = 0x10000;
	static constexpr uint32_t QTX_TAIL = 0x0000, QRX_TAIL = 0x2000, DYN_CTL0 = 0x5c00, RSTAT = 0x8800;
	static constexpr uint16_t SEND_TO_PF = 0x0801, SEND_TO_VF = 0x0802;
	enum : uint32_t {
		RESET = 2,
		GET_RESOURCES = 3,
		CONFIG_QUEUES = 6,
		CONFIG_IRQ = 7,
		ENABLE = 8,
		DISABLE = 9,
		PROMISC = 14,
		EVENT = 17
	};

	// The PF driver: what it assigns and how it answers.
	uint8_t mac[6] = {0x02, 0x4c, 0x15, 0x00, 0x00, 0x07};
	uint16_t vsi = 0x18;
	bool activates = true;                // marks the VF active after a reset
	std::map<uint32_t, uint32_t> refused; // virtual-channel opcode -> result
	std::set<uint32_t> unanswered;        // opcodes it never answers
	bool foreign_first = false;           // answers another opcode before each answer
	bool link_during = false;             // a link-down event before each answer

	// What it was told.
	std::vector<uint32_t> messages;
	uint16_t queue_vsi = 0, tx_entries = 0;
	uint32_t rx_entries = 0, promisc_flags = 0;
	unsigned flrs = 0, vf_resets = 0;

	explicit intel_40g_vf_model(uint32_t busdevfn, uint16_t device = 0x154c);
	uint32_t rstat = 2;

	uint16_t admin(uint8_t* desc, bytes& buf) override;
	void after_admin(uint16_t opcode) override;
	bool read_reg(uint32_t off, uint32_t* value) override;
	bool write_reg(uint32_t off, uint32_t value) override;
	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;
	void flr() override;
	void link_event(bool up);

private:
	bool reset_pending = false;
	unsigned rstat_reads = 0;
	void answer(uint32_t opcode, uint32_t result, const bytes& payload);
};

} // namespace tarn::test
