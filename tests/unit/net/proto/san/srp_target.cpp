/*
 * Plays the target end of an SRP connection on a simulated InfiniBand port. connect_request
 * answers the login and, on acceptance, sets up the queue pair whose receive completions hand
 * commands to serve. That decodes the SCSI command, moves data directly to or from the initiator's
 * memory with RDMA, and has respond send the status through send_iu. They share the single record
 * behind the_target(): start() resets it before a test connects, and stop() must run while the
 * port still exists.
 */
#include "tests/unit/net/proto/san/srp_target.h"
#include <cstring>
#include "core/iobuf.h"
#include "net/infiniband/cm.h"
#include "net/infiniband/mad.h"
#include "support/endian.h"

namespace tarn::srp_test {

target& the_target() {
	static target t;
	return t;
}

namespace {

bytes login_response(const bytes& req) {
	bytes rsp(52, 0);
	rsp[0] = 0xc0;
	std::memcpy(&rsp[8], &req[8], 8);
	// 80 bytes hold a 48-byte command and two 16-byte descriptors, the most that serve() reads.
	put_be32(&rsp[16], 80);  // maximum initiator-to-target IU length
	put_be32(&rsp[20], 512); // maximum target-to-initiator IU length
	rsp[24] = 0x06;          // buffer formats
	return rsp;
}

bytes login_reject(const bytes& req, uint32_t reason) {
	bytes rej(32, 0);
	rej[0] = 0xc2;
	put_be32(&rej[4], reason);
	std::memcpy(&rej[8], &req[8], 8);
	return rej;
}

void target_complete_send(ib_device*, ib_queue_pair*, io_buffer* iob, int) { free_iob(iob); }

void respond(const uint8_t* cmd, uint8_t status, uint8_t flags, uint32_t di_residual, uint32_t do_residual) {
	target& t = the_target();
	bytes rsp(36, 0);
	rsp[0] = 0xc1;
	std::memcpy(&rsp[8], cmd + 8, 8);
	rsp[18] = flags;
	rsp[19] = status;
	put_be32(&rsp[20], do_residual);
	put_be32(&rsp[24], di_residual);
	// Sense goes behind the fixed 36 bytes: 18 bytes of it make a 54-byte response, with flag 0x02
	// marking them present.
	if (status && !t.sense.empty()) {
		rsp[18] |= 0x02;
		put_be32(&rsp[28], uint32_t(t.sense.size()));
		rsp.insert(rsp.end(), t.sense.begin(), t.sense.end());
	}
	if (t.edit)
		t.edit(rsp);
	send_iu(rsp);
}

// Moves `len` bytes of the disk to or from the descriptor at `desc`.
bool move(const uint8_t* desc, bool to_initiator, uint8_t* data, size_t len) {
	target& t = the_target();
	if (!sim::rdma(t.port, t.qp, to_initiator, get_be64(desc), get_be32(desc + 8), data, len)) {
		// serve() sends no response after a refusal, so the initiator's command stays unanswered.
		t.rdma_refused++;
		return false;
	}
	return true;
}

void serve(const uint8_t* cmd, size_t len) {
	target& t = the_target();
	t.cmds.emplace_back(cmd, cmd + len);
	if (t.silent || len < 48 || cmd[0] != 0x02)
		return;
	const uint8_t* cdb = cmd + 32;
	const uint8_t* desc = cmd + 48;
	// The high nibble announces a data-out descriptor and the low one data-in. Data-out comes
	// first, so with both present data-in starts at byte 64 and needs 80 bytes in all; alone it
	// starts at byte 48 and needs 64.
	const uint8_t* out = (cmd[5] & 0xf0) && len >= 64 ? desc : nullptr;
	const uint8_t* in = (cmd[5] & 0x0f) && len >= 64 + (out ? 16 : 0) ? desc + (out ? 16 : 0) : nullptr;
	uint64_t blocks = t.disk.size() / BLOCK;
	uint64_t lba = 0, count = 0;
	switch (cdb[0]) {
	case 0x00: // TEST UNIT READY
		respond(cmd, 0, 0, 0, 0);
		return;
	case 0x25: { // READ CAPACITY (10)
		uint8_t cap[8];
		put_be32(cap, uint32_t(blocks - 1));
		put_be32(cap + 4, BLOCK);
		if (in && move(in, true, cap, sizeof(cap)))
			respond(cmd, 0, 0, 0, 0);
		return;
	}
	case 0x9e: { // READ CAPACITY (16)
		uint8_t cap[32] = {};
		put_be64(cap, blocks - 1);
		put_be32(cap + 8, BLOCK);
		if (in && move(in, true, cap, sizeof(cap)))
			respond(cmd, 0, 0, 0, 0);
		return;
	}
	case 0x28:
	case 0x2a:
		lba = get_be32(cdb + 2);
		count = get_be16(cdb + 7);
		break;
	case 0x88:
	case 0x8a:
		lba = get_be64(cdb + 2);
		count = get_be32(cdb + 10);
		break;
	default:
		respond(cmd, 0x02, 0, 0, 0);
		return;
	}
	bool read = cdb[0] == 0x28 || cdb[0] == 0x88;
	const uint8_t* d = read ? in : out;
	if (!d || lba + count > blocks) {
		respond(cmd, 0x02, 0, 0, 0);
		return;
	}
	size_t want = size_t(count) * BLOCK, room = get_be32(d + 12);
	size_t n = want < room ? want : room;
	if (t.status == 0 && !move(d, read, &t.disk[lba * BLOCK], n))
		return;
	// Room the transfer left unused: a 4096-byte descriptor for 1024 bytes gives 3072, flagged
	// 0x20 for a read or 0x08 for a write.
	uint32_t residual = uint32_t(room - n);
	uint8_t flags = residual ? (read ? 0x20 : 0x08) : 0;
	respond(cmd, t.status, flags, read ? residual : 0, read ? 0 : residual);
}

void target_complete_recv(ib_device*, ib_queue_pair*, ib_address_vector*, ib_address_vector*, io_buffer* iob, int rc) {
	if (rc == 0)
		serve(static_cast<uint8_t*>(iob->data), iob_len(iob));
	free_iob(iob);
}

const ib_completion_queue_operations target_cq_op = {
	.complete_send = target_complete_send,
	.complete_recv = target_complete_recv,
};
const ib_queue_pair_operations target_qp_op = {.alloc_iob = alloc_iob};

// Declared early because the table needs it, while its definition needs pass_on, which searches
// for this table's entry.
void connect_request(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av);

IB_MAD_AGENT("97")
srp_target_agent[] = {
	{.mgmt_class = IB_MGMT_CLASS_CM,
	 .class_version = 2,
	 .attr_id = htons(IB_CM_ATTR_CONNECT_REQUEST),
	 .handle = connect_request},
};

// Requests for other ports go on to the next agent, as if this one were not there.
void pass_on(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	bool after = false;
	for (auto& agent : TARN_TABLE(ib_mad_agents)) {
		if (&agent == &srp_target_agent[0]) {
			after = true;
			continue;
		}
		// Only agents behind this one in the table are tried; without a match the request gets no
		// answer.
		if (after && agent.mgmt_class == IB_MGMT_CLASS_CM && agent.class_version == 2 &&
		    agent.attr_id == htons(IB_CM_ATTR_CONNECT_REQUEST)) {
			agent.handle(ibdev, mi, mad, av);
			return;
		}
	}
}

void connect_request(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av) {
	target& t = the_target();
	if (!t.port || ibdev != t.port->ibdev || std::memcmp(mad->data(32), t.service_id, 8) != 0) {
		pass_on(ibdev, mi, mad, av);
		return;
	}
	// The reply is built in the same MAD, so the login, communication ID and queue pair number
	// must be read out before the memset below.
	t.login_req.assign(mad->data(164), mad->data(164 + 64));
	uint32_t remote = get_be32(mad->data(24));
	uint32_t initiator_qpn = get_be32(mad->data(56)) >> 8;
	bytes answer;
	memset(mad->bytes + 24, 0, IB_MAD_SIZE - 24);
	put_be32(mad->data(24), 0x5157a001);
	put_be32(mad->data(28), remote);
	if (t.login_reject) {
		answer = login_reject(t.login_req, t.login_reject);
		put_be16(mad->bytes + MAD_ATTR_ID, IB_CM_ATTR_CONNECT_REJECT);
		put_be16(mad->data(34), IB_CM_REJ_CONSUMER);
		std::memcpy(mad->data(108), answer.data(), answer.size());
	} else {
		// Later logins reuse the queue pair. Its receive buffers are posted before the reply goes
		// out, so the first command finds one waiting.
		if (!t.qp) {
			ib_create_cq(ibdev, 8, &target_cq_op, &t.cq);
			ib_create_qp(ibdev, IB_QPT_RC, 4, t.cq, 4, t.cq, &target_qp_op, "srp-target", &t.qp);
			ib_refill_recv(ibdev, t.qp);
		}
		t.qp->av.qpn = initiator_qpn;
		t.qp->av.lid = av->lid;
		answer = login_response(t.login_req);
		put_be16(mad->bytes + MAD_ATTR_ID, IB_CM_ATTR_CONNECT_REPLY);
		put_be32(mad->data(36), uint32_t(t.qp->qpn) << 8);
		put_be32(mad->data(44), 0x000100 << 8);
		std::memcpy(mad->data(60), answer.data(), answer.size());
	}
	ib_mi_send(ibdev, mi, mad, av);
}

} // namespace

void start(sim::port* p, size_t blocks) {
	target& t = the_target();
	// Forgets any queue pair without destroying it, so stop() must have run since the last
	// accepted login.
	t = target{};
	t.port = p;
	t.disk.resize(blocks * BLOCK);
	for (size_t i = 0; i < blocks; i++)
		std::memset(&t.disk[i * BLOCK], int(i & 0xff), BLOCK);
}

void stop() {
	target& t = the_target();
	// The queue pair uses the completion queue and so goes first.
	if (t.qp)
		ib_destroy_qp(t.port->ibdev, t.qp);
	if (t.cq)
		ib_destroy_cq(t.port->ibdev, t.cq);
	t = target{};
}

void send_iu(const bytes& iu) {
	target& t = the_target();
	io_buffer* iob = alloc_iob(iu.size());
	std::memcpy(iob_put(iob, iu.size()), iu.data(), iu.size());
	// A posted buffer is freed by target_complete_send; one that could not be posted is still
	// owned here.
	if (ib_post_send(t.port->ibdev, t.qp, nullptr, iob) != 0)
		free_iob(iob);
}

} // namespace tarn::srp_test
