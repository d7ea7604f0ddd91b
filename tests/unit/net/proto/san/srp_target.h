#pragma once
// A scripted SRP target on the simulated fabric: it answers ConnectRequests for its
// service with the SRP login answer in the CM reply, then serves SCSI commands on an
// RC queue pair from a disk held in memory, moving the data by RDMA.
#include <functional>
#include <vector>
#include "net/infiniband/core.h"
#include "tests/platform/sim_fabric.h"

namespace tarn::srp_test {

using sim::bytes;

constexpr size_t BLOCK = 512;

struct target {
	sim::port* port = nullptr;
	uint8_t service_id[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x51, 0x50};
	bytes disk;
	uint32_t login_reject = 0; // nonzero: SRP_LOGIN_REJ with this reason
	bool silent = false;       // drops every command
	uint8_t status = 0;        // SCSI status of READ and WRITE answers
	bytes sense;               // sense data sent with a non-good status
	// Edits each SRP_RSP before it goes out (tags, lengths, flags).
	std::function<void(bytes& rsp)> edit;
	bytes login_req;           // the login request from the ConnectRequest
	std::vector<bytes> cmds;   // every SRP_CMD received
	unsigned rdma_refused = 0; // RDMA the initiator's HCA would have refused
	ib_completion_queue* cq = nullptr;
	ib_queue_pair* qp = nullptr;
};

target& the_target();
// Listens on `p` with a disk of `blocks` blocks, block i filled with byte i.
void start(sim::port* p, size_t blocks);
void stop();
// Sends an IU to the initiator as the target would.
void send_iu(const bytes& iu);

} // namespace tarn::srp_test
