#pragma once
// Joins one simulated port to an ibsim fabric as one of its HCAs: the port's QP0/QP1
// datagrams go out over ibsim's datagram sockets, and what ibsim routes back arrives on
// the port. ibsim overwrites the top 16 bits of each request's transaction id with its
// client number; they are put back before the answer reaches the stack.
#include <map>
#include <string>
#include "net/infiniband/mad.h"
#include "tests/platform/sim_fabric.h"

namespace tarn::wire {

class ibsim_link {
public:
	~ibsim_link() { disconnect(); }
	// Connects as `node` (a name from the topology file).
	bool connect(const std::string& sockname, const std::string& node);
	// The port's LID and the subnet manager's, once the manager has configured it.
	bool port_info(uint16_t* lid, uint16_t* sm_lid);
	// Answers a subnet-management query about the port through ibsim (for ib_smc_init).
	int local_mad(ib_mad* mad, uint16_t lid);
	// Carries the port's management datagrams across ibsim from now on (none: stop).
	void attach(sim::port* p);
	// Delivers what ibsim has routed to the port.
	void poll();
	void disconnect();

private:
	static constexpr size_t DGRAM_HEADER = 32, DGRAM_SIZE = DGRAM_HEADER + IB_MAD_SIZE;
	bool control(uint32_t type, const uint8_t* data, uint32_t len, uint8_t* reply);
	bool receive(uint8_t* dgram, int timeout_ms);
	void send_mad(uint16_t dlid, uint32_t dqp, uint32_t sqp, const uint8_t* mad);
	bool forward(sim::port* from, const sim::bytes& pkt);
	int bound_socket(const char* kind);

	std::string name_;
	uint32_t id_ = 0, client_ = 0, local_tid_ = 0;
	int in_ = -1, ctl_ = -1;
	bool connected_ = false;
	sim::port* port_ = nullptr;
	std::map<uint64_t, uint16_t> tid_tops_;
};

} // namespace tarn::wire
