#pragma once
// A ConnectX adapter for host tests: the command registers (go, toggle, status) with
// the firmware behind them, which checks every chunk it is handed, keeps the driver's
// translation entries and reaches queue memory only through them, answers local MADs,
// and moves packets between its two ports over a small fabric of its own, or through
// the switch of sim_fabric.h once cabled (`wire`, receive_ib). Ethernet ports carry
// whole frames on the nic_chip wire.
//
// Include host headers (<vector>, <map>) before this one.
#include <functional>
#include <map>
#include <memory>
#include <string.h>
#include <vector>
#include "support/endian.h"
#include "tests/platform/models/pci_vpd_function.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct connectx_model : nic_chip {
	static constexpr uint64_t CONFIG_BAR = 0xf0000000, DOORBELL_BAR = 0xf8000000;
	static constexpr uint32_t CONFIG_SIZE = 0x100000, DOORBELL_SIZE = 0x100000;
	static constexpr uint32_t HCR = 0x80680, RESET = 0xf0010, SEND_DOORBELL = 0x80014;
	static constexpr uint32_t GO = 1u << 23, TOGGLE = 1u << 21;
	enum port_kind : uint32_t { PORT_IB = 1u << 24, PORT_ETH = 1u << 25 };

	struct chunk {
		uint64_t virt, phys, size;
	};
	struct command {
		uint16_t opcode;
		uint8_t op_mod;
		uint32_t in_mod;
		bytes in; // the input mailbox (as long as the command's input) or the immediate
	};
	struct command_shape {
		uint16_t opcode, in_len, out_len;
		bool in_mbox, out_mbox;
	};
	struct cq_state {
		uint32_t log_size, page_offset, xlat;
		uint64_t doorbell;
		uint32_t producer = 0;
		uint64_t entries = 0; // adapters that take the entries' bus address
	};
	struct qp_state {
		uint32_t service, log_recv, log_send, send_cqn, recv_cqn, page_offset, xlat;
		uint64_t recv_doorbell;
		uint32_t state = 1, qkey = 0;
		uint32_t send_cons = 0, recv_cons = 0;
		uint32_t port = 0; // set for the special queue pairs
		// Adapters with rings at bus addresses and doorbell records in context memory.
		uint64_t send_next = 0, recv_next = 0, send_prev = 0;
		uint32_t send_record = 0, recv_record = 0;
	};
	struct packet {
		unsigned from_port;
		bytes data; // LRH to the payload (no ICRC)
	};

	std::unique_ptr<pci_function_model> fn;
	pci_vpd_function* vpd = nullptr; // fn when the card has VPD

	// What the firmware reports.
	uint8_t dev_cap[256] = {};
	uint16_t fw_pages = 3;
	uint32_t aux_pages = 2;
	uint32_t port_caps[2] = {PORT_IB, PORT_IB};
	std::vector<uint32_t> sense_answers[2]; // answers of the sense command, the last repeated
	uint8_t port_state[2] = {4, 4};         // IB PortInfo state
	bool link_up[2] = {true, true};         // Ethernet link
	uint16_t lid[2] = {1, 2};               // as the subnet manager set them
	uint16_t sm_lid[2] = {1, 1};
	uint8_t mac[2][6] = {{0x00, 0x02, 0xc9, 0x10, 0x20, 0x31}, {0x00, 0x02, 0xc9, 0x10, 0x20, 0x32}};
	uint8_t node_guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x10, 0x20, 0x30};

	// Faults to inject.
	bool hang = false;        // go never clears
	uint16_t fail_opcode = 0; // this opcode answers fail_status ...
	uint8_t fail_status = 0x01;
	unsigned fail_skip = 0;  // ... after this many successful runs of it
	uint16_t mad_status = 0; // MAD IFC answers carry this status

	// What the driver did.
	std::vector<command> commands;
	std::vector<chunk> fa_chunks, icm_chunks, aux_chunks;
	bool fw_running = false, hca_up = false;
	uint32_t toggle_seen = 0;
	unsigned reset_count = 0;
	uint32_t lkey = 0, special_base = 0;
	bool port_up[2] = {};
	uint32_t eth_qpn[2] = {};
	std::map<uint32_t, bytes> xlat; // translation byte address -> 24-byte entry
	std::map<uint32_t, cq_state> cqs;
	std::map<uint32_t, qp_state> qps;
	std::map<uint32_t, bytes> mcg; // hash index -> 64-byte entry
	struct {
		bool up = false;
		uint32_t eqn = 0, page_offset = 0, xlat = 0, producer = 0;
		uint32_t consumer = 0; // as the driver last rang it
	} eq;
	std::vector<packet> wire_ib; // every IB packet sent by either port
	// Set when the ports are cabled to a switch: every IB packet sent (LRH to ICRC) goes
	// there instead of to the other adapter models.
	std::function<void(unsigned port, const bytes&)> wire;
	unsigned dropped = 0;
	uint32_t icm_size_asked = 0;
	unsigned eq_doorbells = 0;
	unsigned event_flood = 0; // each event-queue doorbell brings one event more, this many times

	explicit connectx_model(uint32_t busdevfn, bool with_vpd = true, uint16_t device = 0x6340);
	~connectx_model() override;
	connectx_model(const connectx_model&) = delete;
	connectx_model& operator=(const connectx_model&) = delete;

	// Sends a packet from outside to a port as the fabric delivers it.
	void deliver(unsigned port, const bytes& pkt);
	// A packet from the switch (LRH to ICRC); a port that is not running drops it.
	void receive_ib(unsigned port, const bytes& pkt);
	void set_port_state(unsigned port, uint8_t state); // with a port-change event
	void raw_event(uint32_t type, uint32_t subtype, unsigned port);
	// The events the driver takes in one `poll` while each event it takes brings the next.
	unsigned events_taken_in_a_flood(const std::function<void()>& poll);
	// A CQE as the chip writes it, straight into a CQ (for hostile completions).
	void write_cqe(uint32_t cqn, const uint8_t* cqe);
	uint32_t xlat_size() const;
	uint32_t reserved_xlats() const;
	unsigned count(uint16_t opcode) const;
	const command* last(uint16_t opcode) const;

	void set_mac(const uint8_t* m) override { memcpy(mac[0], m, 6); }
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive_eth(1, frame, 0); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// Events written to the event queue and not yet taken back by its consumer doorbell.
	uint32_t causes_standing() const override { return eq.up ? (eq.producer - eq.consumer) & 0xffffff : 0; }
	bool receive_eth(unsigned port, const bytes& frame, uint32_t hostile_len);
	long forced_byte_count = -1; // the next receive completion's byte count, once
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field != RX_LENGTH)
			return false;
		forced_byte_count = long(value);
		bool done = receive_eth(1, frame, 0);
		forced_byte_count = -1;
		return done;
	}

	// Register windows.
	struct window : register_model {
		connectx_model* chip;
		window(connectx_model* c, uint64_t base, uint64_t len) : register_model(MMIO, base, len), chip(c) {
			attach();
		}
		~window() override { detach(); }
	};
	struct config_window : window {
		using window::window;
		uint64_t read(uint64_t off, unsigned width) override;
		void write(uint64_t off, unsigned width, uint64_t value) override;
	};
	struct doorbell_window : window {
		using window::window;
		uint64_t read(uint64_t, unsigned) override { return 0; }
		void write(uint64_t off, unsigned width, uint64_t value) override {
			DEVICE_EXPECT(width == 4, "connectx: %u-byte doorbell", width);
			chip->doorbell(off, bswap_32(uint32_t(value)));
		}
	};
	std::unique_ptr<config_window> config;
	std::unique_ptr<doorbell_window> doorbells;
	uint32_t hcr[7] = {};
	bool tx_held = false;

protected:
	// Where the adapters differ: the toggle, the command set, the reset, doorbells,
	// queue memory and the completion and event formats.
	virtual bool toggles() const { return true; }
	virtual const command_shape* shape_of(uint16_t opcode) const;
	virtual uint8_t run(const command& c, uint8_t* out, uint64_t out_addr, bool* out_imm);
	virtual void reset();
	virtual void config_write(uint64_t, uint32_t) {}
	virtual void doorbell(uint64_t off, uint32_t value);
	virtual bool receive_on(uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len, uint32_t sqpn,
				uint16_t slid, uint32_t qkey, bool check_qkey, uint32_t hostile_len);
	virtual std::vector<uint32_t> mcg_members(const bytes& entry) const;
	virtual void event(const uint8_t* eqe);
	// The driver took events up to its doorbell's count.
	void eq_doorbell_rung();

	void execute();
	// The queue pair a packet is for, ready to receive and of its Q_Key; else counted as dropped.
	qp_state* receiver(uint32_t qpn, uint32_t qkey, bool check_qkey);
	uint8_t map_chunk(std::vector<chunk>& into, const uint8_t* entry);
	void* translate(uint32_t xlat_base, uint32_t page_offset, size_t off, size_t len);
	// Runs the send queue as far as the driver has handed WQEs over.
	virtual void send(uint32_t qpn);
	// A management WQE's packet (headers and payload segments) and a UD WQE's packet
	// (address segment at 0x10, data segment at 0x40), as the port puts them out.
	bytes mgmt_packet(const uint8_t* wqe) const;
	bytes ud_packet(uint32_t qpn, const uint8_t* wqe, unsigned* port) const;
	bytes seg_data(const uint8_t* seg, size_t trim) const;
	void complete(uint32_t cqn, uint32_t qpn, bool is_send, uint16_t counter, uint32_t byte_count,
		      const uint8_t* extra);
	void route(unsigned from, const bytes& pkt);
	void answer_mad(unsigned port, uint8_t* mad);
	uint32_t qp_for(unsigned port, uint32_t dqpn) const;
};

} // namespace tarn::test
