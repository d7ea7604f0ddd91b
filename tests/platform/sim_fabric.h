#pragma once
// A simulated HCA and fabric: ports that exchange whole UD packets (built and parsed with
// the stack's own header code) by destination LID and QPN or multicast group, RC sends
// to the connected peer, completions on the next poll, and a capture of every packet.
// Beside it, the switch that HCA models cable their ports to, with its subnet manager.
#include <cstdio>
#include <deque>
#include <functional>
#include <vector>
#include "net/infiniband/core.h"

namespace tarn::sim {

using bytes = std::vector<uint8_t>;

struct completion {
	unsigned long qpn;
	int is_send;
	unsigned long idx;
	ib_address_vector dest, source;
	int rc;
};

struct port {
	ib_device* ibdev;
	uint16_t lid;
	std::deque<completion> pending; // all CQs of this port, in order
	bool event = false;             // a port change for the next poll_eq
	int fail_open = 0;
	int fail_create_qp = 0;
	int fail_attach = 0;
	unsigned dropped = 0; // packets with no receive buffer, wrong Q_Key or no queue pair
	// RDMA from a peer outside the fabric this HCA refused (wrong key, memory the stack
	// never handed out), and reliable-connection packets out of sequence.
	unsigned rdma_refused = 0, rc_naks = 0;
	int post_send_calls = 0;
	ib_address_vector last_av{}; // as the driver was given it
	// The state the link trains to when the port opens (a subnet manager takes it on).
	uint8_t open_state = IB_PORT_STATE_ACTIVE;
	// The port applies PortInfo state changes and P_KeyTable Sets as an HCA does; when
	// false it has neither operation, as the HCAs whose firmware keeps those to itself.
	bool takes_port_info = false;
};

struct fabric {
	std::vector<port*> ports;
	std::FILE* capture = nullptr;
	std::vector<bytes> packets; // every packet, from the LRH to the ICRC
	// Sees each packet before delivery; returning true swallows it.
	std::function<bool(port* from, const bytes& packet)> observer;
};

fabric& the_fabric();
// A registered port with the given LID; the GUID's last byte is the LID's low byte.
port* add_port(uint16_t lid, uint32_t port_num = 1, device* dev = nullptr);
void remove_port(port* p);
void remove_all();
port* port_of(ib_device* ibdev);
// Offers a raw packet to a port as if it had arrived from the fabric. Reliable-connection
// packets are those of a peer outside the fabric (whose packets the observer carries):
// the port answers them as an HCA's transport does, with acknowledgements, RDMA
// into and out of the stack's memory and read responses, and completes its own sends
// only once the peer acknowledges them.
void deliver(port* to, const bytes& packet);
// Adds a packet that entered from outside the fabric to the capture.
void record(const bytes& packet);
// A UD SEND packet as it arrives (headers, payload, pad, ICRC), for peers outside the fabric.
bytes ud_packet(uint16_t dlid, uint16_t slid, uint32_t dqpn, uint32_t sqpn, uint32_t qkey, const uint8_t* payload,
		size_t len);
void set_port_state(port* p, uint8_t state);
// RDMA by the RC queue pair `qp` of port `from` into (write) or out of (read) the memory
// of its connected peer, as the peer's HCA checks it: the peer queue pair must exist, the
// key must be the peer port's memory key, and every byte must be memory the stack
// handed out. Returns false (and moves nothing) when the peer's HCA would refuse.
bool rdma(port* from, ib_queue_pair* qp, bool write, uint64_t va, uint32_t rkey, void* data, size_t len);
bool start_capture(const char* path);
void stop_capture();
extern const ib_device_operations sim_ops;

// ---- the switch of the HCA models, and its subnet manager -------------------------------
// An HCA model's port cabled to the switch: the model hands every packet it sends (LRH to
// ICRC) to transmit(); the switch hands it the packets for it through `deliver`.
struct link {
	std::function<void(const bytes& packet)> deliver;
	uint16_t lid = 0;  // assigned by the subnet manager when cabled
	ib_gid gid{};      // learned from the port's NodeInfo
	uint8_t state = 0; // the port state it last reported
	unsigned step = 0; // how far the subnet manager has brought it
	bool active() const;
};

struct mc_group {
	ib_gid mgid;
	uint16_t mlid;
	uint32_t qkey;
	uint16_t pkey;
	uint8_t mtu, tclass, rate, life;
	uint32_t sl_flow_hop;
	bool permanent;              // made by the subnet manager itself: kept when empty
	std::vector<ib_gid> members; // port GIDs of the full members
};

// The subnet manager at LID 1 (answering as its subnet administrator on QP1): it gives
// every cabled port a LID, its own LID and the Active state with SubnSet(PortInfo), answers
// PathRecord queries and MCMemberRecord joins and leaves, and the switch forwards a
// multicast LID to every member port of its group.
struct subnet_manager {
	static constexpr uint16_t LID = 1;
	std::vector<link*> links; // switch port n + 1
	std::vector<mc_group> groups;
	uint16_t next_lid = 2, next_mlid = 0xc001;
	unsigned path_queries = 0, joins = 0, leaves = 0, rejected = 0;
	unsigned dropped = 0; // packets to no port and no group
};
subnet_manager& the_sm();
// Cables a port; the next sweep starts bringing it up.
void attach(link* l);
void detach(link* l);
// Forgets every cable and group, and starts over with the IPoIB broadcast group.
void reset_subnet();
// A packet from a cabled port, switched (and captured) at once.
void transmit(link* from, const bytes& packet);
// Sends the next subnet-management packet to every port not yet Active; an unanswered
// one is sent again on the next sweep.
void sweep();

} // namespace tarn::sim
