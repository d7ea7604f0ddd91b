#pragma once
// The physical function's side of an Intel virtual function's mailbox, for host tests:
// the control register as the VF sees it (its notifications clear on read, the buffer
// belongs to one side at a time, each PF message waits for the VF's acknowledge before
// the next) and the PF driver answering each request as a
// separate actor, one control-register read after the VF has posted it.
//
// Include host headers (<vector> among them) before this one.
#include <set>
#include <vector>
#include "tests/platform/dma_check.h"

namespace tarn::test {

struct intel_pf_mailbox {
	// The control register: what the VF writes (a request posted, the PF's message
	// read, the buffer claimed) and what it reads (the PF holds the buffer, has sent a
	// message, has acknowledged the VF's, is resetting, has reset).
	static constexpr uint32_t REQ = 1u << 0, ACK = 1u << 1, VFU = 1u << 2, PFU = 1u << 3, PFSTS = 1u << 4,
				  PFACK = 1u << 5, RSTI = 1u << 6, RSTD = 1u << 7;
	static constexpr unsigned MEM_DWORDS = 16;
	// Messages: the type in the low half of dword 0, the PF's answer in its top bits.
	static constexpr uint32_t MSG_TYPE_MASK = 0xffff, MSG_ACK = 1u << 31, MSG_NACK = 1u << 30, MSG_CTS = 1u << 29;
	static constexpr uint32_t MSG_RESET = 1, MSG_SET_MAC = 2, MSG_SET_MTU = 5, MSG_VERSION = 8, MSG_GET_QUEUES = 9;
	static constexpr unsigned REQUEST_DWORDS = 5; // what `requests` keeps of each

	uint32_t ctrl_off, mem_off; // in the VF's register window
	uint32_t mem[MEM_DWORDS] = {};

	// The register's state bits.
	bool vfu = false, pfu = false, pfsts = false, pfack = false, rsti = false, rstd = false;

	// The PF driver: its assigned address and its answers.
	uint8_t mac[6] = {0x02, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
	bool nack_reset = false;
	std::set<uint32_t> refused;    // request types answered with NACK
	bool wrong_type = false;       // answers every request with another type
	bool silent = false;           // acknowledges nothing, answers nothing
	bool refuse_buffer = false;    // never lets the VF claim the buffer
	bool reset_on_request = false; // the next request finds the PF resetting itself
	bool cts = false;              // sets "clear to send" in its set-address answers
	bool reset_unnoticed = false;  // does not report a function reset as done
	uint32_t transparent_vlan = 0; // word 3 of the get-queues answer
	uint32_t api_supported = 2;    // the API version it accepts

	// What it was told.
	std::vector<std::vector<uint32_t>> requests;
	uint32_t max_frame = 0;
	uint8_t vf_mac[6] = {};
	bool vf_ready = false; // a reset request since the VF was last reset
	unsigned ctrl_reads = 0;
	unsigned events = 0; // notifications raised for the VF (its mailbox interrupt cause)

	intel_pf_mailbox(uint32_t ctrl, uint32_t memory) : ctrl_off(ctrl), mem_off(memory) {}

	// The VF's register accesses that fall in the mailbox; false for any other offset.
	bool read(uint32_t off, uint32_t* value);
	bool write(uint32_t off, uint32_t value);

	// The VF was reset through its own control register: the PF tells it when done.
	void vf_reset();
	// The PF resets itself: "in progress" until reset_done().
	void pf_reset() { rsti = true, events++; }
	void reset_done() { rsti = false, rstd = true, events++; }
	// An unsolicited message into the buffer (false while the VF holds it, or has not
	// yet acknowledged the PF's last message).
	bool send(const std::vector<uint32_t>& msg);

private:
	std::vector<uint32_t> pending; // a request read but not yet answered
	bool unacked = false;          // a message of the PF's the VF has not acknowledged
	bool answer_due = false;
	void answer();
};

} // namespace tarn::test
