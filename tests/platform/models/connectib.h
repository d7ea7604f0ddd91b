#pragma once
// A Connect-IB adapter for host tests, as its firmware behaves: the command queue in
// host memory (checking each entry's and mailbox's signature, token and lengths), the
// pages it is lent, the queues it creates, and two ports that exchange datagrams by LID
// over a fabric of their own or cabled to the simulated switch; its firmware answers the
// subnet manager's SMPs itself. Every byte it reads or writes goes through dma_check.
// The family's PCI gateway and ICMD (port speeds) are the NODNIC model's; BAR 0 is the
// command registers and the UAR pages, and the NODNIC interface is reported absent.
//
// Include host headers (<vector>, <map>) before this one.
#include <functional>
#include <map>
#include <set>
#include <string.h>
#include <vector>
#include "tests/platform/models/mlx_nodnic.h"

namespace tarn::test {

struct connectib_model : mlx_nodnic_model {
	static constexpr uint32_t UAR_INDEX = 3, EQN = 7, PD = 0x15, MKEY_INDEX = 0x33;
	static constexpr uint32_t LKEY = MKEY_INDEX << 8;

	struct command {
		uint16_t opcode, op_mod;
		uint32_t in_len, out_len;
		bytes in; // the 16 entry bytes, then the input mailbox's data
	};
	struct cq_state {
		uint64_t buf, doorbell;
		unsigned log_n;
		uint32_t producer = 0;
	};
	struct qp_state {
		uint32_t service;
		uint64_t buf, doorbell;
		unsigned log_recv, log_send_bb;
		uint32_t send_cqn, recv_cqn;
		uint32_t state = 0, qkey = 0, port = 0;
		uint16_t send_counter = 0, recv_cons = 0;
	};
	struct packet {
		unsigned from_port;
		bytes data; // LRH to the pad bytes (no ICRC)
	};

	// What the firmware reports.
	uint8_t caps[256] = {};
	int32_t boot_pages = 3, init_pages = 5;
	uint8_t cmdq_geometry = 5 << 4 | 6; // 32 entries of 64 bytes
	uint8_t port_state[2] = {4, 4};
	uint16_t lid[2] = {1, 2}; // as the subnet manager set them
	uint16_t sm_lid[2] = {1, 1};
	uint8_t node_guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x77, 0x88, 0x90};

	// Faults to inject.
	bool hang = false;        // hands no entry back until answer_late()
	uint16_t fail_opcode = 0; // this opcode answers fail_status
	uint8_t fail_status = 0x03;
	long return_override = -1; // pages a take reports, instead of the truth

	// What the driver did.
	std::vector<command> commands;
	std::vector<packet> sent_ib; // every packet either port sent
	uint64_t cmdq = 0;
	bool enabled = false, initialised = false, uar_allocated = false, eq_up = false, pd_allocated = false;
	uint32_t mkeys = 0;
	std::vector<uint32_t> give_sizes;    // pages in each give command
	std::vector<uint32_t> take_requests; // pages asked back in each take command
	std::set<uint64_t> held;             // pages lent to the firmware
	std::map<uint32_t, cq_state> cqs;
	std::map<uint32_t, qp_state> qps;
	std::map<uint32_t, std::set<uint32_t>> mcast; // by GID's last word: members
	uint64_t eq_buf = 0;
	uint32_t eq_producer = 0, eq_doorbell = 0;
	unsigned dropped = 0, uar_sends = 0;
	std::set<uint64_t> send_doorbell_offsets;
	unsigned smps = 0; // answered by the firmware
	// Set when the ports are cabled to a switch: every packet sent (LRH to ICRC) goes
	// there instead of to the other port.
	std::function<void(unsigned port, const bytes&)> wire;

	explicit connectib_model(uint32_t busdevfn, uint16_t device = 0x1011);

	unsigned count(uint16_t opcode) const;
	const command* last(uint16_t opcode) const;
	std::vector<uint16_t> opcodes() const;
	// A port's state changes, with its port-change event (sub-type 4 up, 1 down).
	void set_port_state(unsigned port, uint8_t state);
	void raw_event(uint8_t type, uint8_t subtype, unsigned port);
	// A slow firmware at last answers the commands rung while it hung, from its queue.
	void answer_late();
	// A completion entry as the adapter writes it, straight into a CQ.
	void write_cqe(uint32_t cqn, uint32_t qpn, unsigned opcode, uint16_t counter, uint32_t byte_count,
		       uint32_t flags_sqpn = 0, uint16_t slid = 0);
	// A packet from the fabric into a port (no ICRC).
	void deliver(unsigned port, const bytes& pkt);
	// A packet from the switch (LRH to ICRC); dropped while the adapter is not running.
	void receive_ib(unsigned port, const bytes& pkt);

	// Event entries written and not yet handed back through the event queue's doorbell.
	uint32_t causes_standing() const override {
		return eq_up ? (eq_producer - (eq_doorbell & 0xffffff)) & 0xffffff : 0;
	}

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

private:
	void execute(unsigned slot);
	uint8_t run(command& c, uint8_t* out);
	void send(uint32_t qpn);
	void route(unsigned from, const bytes& pkt);
	void receive_on(qp_state& q, uint32_t qpn, const uint8_t* grh, const uint8_t* payload, size_t len,
			uint32_t sqpn, uint16_t slid, uint8_t sl);
	void event(uint8_t type, uint8_t subtype, unsigned port);
	bool answer_smp(unsigned port, uint16_t slid, const uint8_t* mad, size_t len);
	qp_state* special(unsigned port, uint32_t service, uint32_t* qpn);
	uint32_t next_cqn = 0x80, next_qpn = 0x48;
	uint32_t reg_hi = 0, reg_lo = 0;
	std::set<unsigned> hung; // slots rung while hung
};

} // namespace tarn::test
