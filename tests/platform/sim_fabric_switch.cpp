// The switch the HCA models' ports are cabled to, and its subnet manager: each port brought
// to Active with SubnSet(PortInfo), then PathRecord and MCMemberRecord answered on QP1 as a
// subnet administrator gives them, and multicast LIDs forwarded to the groups' members.
#include <algorithm>
#include <cstring>
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "net/infiniband/path.h"
#include "support/endian.h"
#include "tests/platform/sim_fabric.h"

namespace tarn::sim {

namespace {

// Goes out as the destination of send_smp()'s packets, and transmit() hands a packet sent to it to
// the subnet manager, so neither direction depends on a LID having been assigned.
constexpr uint16_t PERMISSIVE_LID = 0xffff;
// MAD status: class version or method/attribute not supported; SA: invalid request, no records.
constexpr uint16_t STATUS_BAD_VERSION = 0x0004, STATUS_UNSUPPORTED = 0x000c, SA_ERR_REQ_INVALID = 0x0200,
		   SA_ERR_NO_RECORDS = 0x0300;
constexpr uint8_t METHOD_DELETE_RESP = 0x95;
constexpr uint32_t TID_SWEEP = 0x53776565; // high word of the sweep's transaction ids
// What every path and group gets: MTU exactly 2048, rate exactly 10 Gb/s, packet life 18.
constexpr uint8_t MTU_2048 = 0x84, RATE_10G = 0x83, LIFE = 0x92;
constexpr uint16_t DEFAULT_PKEY = 0xffff;
constexpr uint32_t IPOIB_QKEY = 0x0b1b;
// A join to an unknown MGID must have all of these bits set before member_record() creates the
// group. MTU, rate and packet life are not among them because the group gets the subnet's own
// values.
constexpr uint64_t MC_CREATE_MASK = IB_SA_MCMEMBER_REC_QKEY | IB_SA_MCMEMBER_REC_TRAFFIC_CLASS |
				    IB_SA_MCMEMBER_REC_PKEY | IB_SA_MCMEMBER_REC_SL | 1ull << 13; // flow label

// PathRecord and MCMemberRecord fields (offsets into the record).
constexpr size_t PR_DGID = 8, PR_SGID = 24, PR_DLID = 40, PR_SLID = 42, PR_NUMB_PATH = 49, PR_PKEY = 50, PR_MTU = 54,
		 PR_RATE = 55, PR_LIFE = 56;
constexpr size_t MC_MGID = 0, MC_PORT_GID = 16, MC_QKEY = 32, MC_MLID = 36, MC_MTU = 38, MC_TCLASS = 39, MC_PKEY = 40,
		 MC_RATE = 42, MC_LIFE = 43, MC_SL_FLOW_HOP = 44, MC_SCOPE_JOIN = 48;
constexpr size_t SA_ATTR_OFFSET = 44;

// The order matters: code tests `step > STEP_SET_LID` to mean that the port has confirmed its LID.
// The value also travels in the low byte of the sweep's transaction id, so it must stay below 256.
enum : unsigned { STEP_NODE_INFO, STEP_SET_LID, STEP_ARM, STEP_ACTIVATE, STEP_DONE };

const uint8_t link_local[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
const uint8_t ipoib_broadcast[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};

bool same_gid(const ib_gid& a, const uint8_t* b) { return std::memcmp(a.bytes, b, 16) == 0; }

mc_group broadcast_group() {
	// Value initialisation leaves the traffic class, service level, flow label and hop limit at
	// zero and the member list empty.
	mc_group g{};
	std::memcpy(g.mgid.bytes, ipoib_broadcast, 16);
	g.mlid = IB_LID_MULTICAST_START;
	g.qkey = IPOIB_QKEY;
	g.pkey = DEFAULT_PKEY;
	g.mtu = MTU_2048;
	g.rate = RATE_10G;
	g.life = LIFE;
	g.permanent = true;
	return g;
}

subnet_manager fresh_subnet() {
	subnet_manager sm;
	sm.groups.push_back(broadcast_group());
	return sm;
}

// A UD packet's fields as the subnet manager reads them.
struct datagram {
	uint16_t slid;
	uint32_t dqpn, sqpn, qkey;
	const uint8_t* payload;
	size_t len;
};

// Fills `d` only when it returns true. `d->payload` points into `p`, so the packet must outlive
// the datagram.
bool parse(const bytes& p, datagram* d) {
	if (p.size() < IB_LRH_LEN)
		return false;
	uint8_t lnh = p[1] & 3;
	size_t at = IB_LRH_LEN + (lnh == IB_LNH_GRH ? IB_GRH_LEN : 0);
	// The LRH counts its length in 4-byte words, from the LRH through the ICRC. A 256-byte MAD
	// without a GRH gives 8 + 12 + 8 + 256 + 4 = 288 bytes, so the field holds 72. Bytes beyond
	// that length are ignored.
	size_t total = size_t(get_be16(&p[4]) & 0x7ff) * 4;
	if ((lnh != IB_LNH_BTH && lnh != IB_LNH_GRH) || total > p.size() ||
	    total < at + IB_BTH_LEN + IB_DETH_LEN + IB_ICRC_LEN || p[at] != IB_OPCODE_UD_SEND)
		return false;
	// The pad count, 0 to 3, can only be read once the headers are known to be present, hence a
	// second length check. Without it the subtraction for `d->len` could wrap around.
	size_t pad = (p[at + 1] >> 4) & 3;
	size_t payload = at + IB_BTH_LEN + IB_DETH_LEN;
	if (total < payload + pad + IB_ICRC_LEN)
		return false;
	d->slid = get_be16(&p[6]);
	d->dqpn = get_be32(&p[at + 4]) & 0xffffff;
	d->qkey = get_be32(&p[at + 12]);
	d->sqpn = get_be32(&p[at + 16]) & 0xffffff;
	d->payload = &p[payload];
	d->len = total - payload - pad - IB_ICRC_LEN;
	return true;
}

// Sends a MAD from the subnet manager down the cable of `to`.
void send_mad(link* to, uint16_t dlid, uint32_t dqpn, uint32_t sqpn, uint32_t qkey, const uint8_t* mad) {
	bytes pkt = ud_packet(dlid, subnet_manager::LID, dqpn, sqpn, qkey, mad, IB_MAD_SIZE);
	// The manager's own packets do not pass through transmit(), so they are captured here, ahead
	// of the delivery.
	record(pkt);
	to->deliver(pkt);
}

// ---- bringing ports up ------------------------------------------------------------------

// LID-routed to the permissive LID: a port answers it before it has a LID of its own.
void send_smp(unsigned index) {
	link* l = the_sm().links[index];
	uint8_t mad[IB_MAD_SIZE] = {};
	bool get = l->step == STEP_NODE_INFO;
	ib_mad_init(reinterpret_cast<ib_mad*>(mad), IB_MGMT_CLASS_SUBN_LID_ROUTED, 1,
		    get ? IB_MGMT_METHOD_GET : IB_MGMT_METHOD_SET, get ? IB_SMP_ATTR_NODE_INFO : IB_SMP_ATTR_PORT_INFO,
		    0);
	put_be32(mad + MAD_TID, TID_SWEEP);
	// Packs the link's index and step so that sweep_answer() can match the reply: index 2 at
	// STEP_ARM (2) gives 0x202.
	put_be32(mad + MAD_TID + 4, index << 8 | l->step);
	if (!get) {
		uint8_t* d = mad + SMP_DATA;
		// PortInfo takes the GID prefix at byte 8, the port's LID at 16 and the subnet manager's
		// LID at 18. Each Set repeats them, whichever step it belongs to.
		std::memcpy(d + 8, link_local, 8);
		put_be16(d + 16, l->lid);
		put_be16(d + 18, subnet_manager::LID);
		// Port state: no change, then Armed, then Active.
		d[32] = l->step == STEP_ARM ? IB_PORT_STATE_ARMED : l->step == STEP_ACTIVATE ? IB_PORT_STATE_ACTIVE : 0;
	}
	send_mad(l, PERMISSIVE_LID, 0, 0, 0, mad);
}

void sweep_answer(link* from, const uint8_t* mad, size_t len) {
	subnet_manager& sm = the_sm();
	if (len < IB_MAD_SIZE || mad[MAD_MGMT_CLASS] != IB_MGMT_CLASS_SUBN_LID_ROUTED ||
	    mad[MAD_METHOD] != IB_MGMT_METHOD_GET_RESP || get_be32(mad + MAD_TID) != TID_SWEEP)
		return;
	// Undoes the packing in send_smp(). Detaching a link shifts the indexes after it, so an answer
	// still under way may name another link's slot; the comparison with `from` discards it and a
	// later sweep asks again.
	uint32_t tid = get_be32(mad + MAD_TID + 4);
	unsigned index = tid >> 8;
	// Answers come back on the cable they were asked on; a stale step is a resend's echo.
	if (index >= sm.links.size() || sm.links[index] != from || (tid & 0xff) != from->step)
		return;
	// The step is left alone on an error status, so the next sweep repeats the same request.
	if (get_be16(mad + MAD_STATUS) != 0) {
		sm.rejected++;
		return;
	}
	const uint8_t* d = mad + SMP_DATA;
	if (from->step == STEP_NODE_INFO) {
		// The port's GID is the link-local prefix followed by the port GUID, which NodeInfo
		// carries at byte 20.
		std::memcpy(from->gid.bytes, link_local, 8);
		std::memcpy(from->gid.bytes + 8, d + 20, 8);
		from->step = STEP_SET_LID;
	} else {
		from->state = d[32] & 0xf;
		// Until the port reports the LID it was given, it stays on its current step, though its
		// reported state has already been noted.
		if (get_be16(d + 16) != from->lid)
			return;
		// The reported state picks the next step, not the step just finished: a port that already
		// reports Armed after its LID was set goes straight to STEP_ACTIVATE, and one that reports
		// Active is done.
		switch (from->state) {
		case IB_PORT_STATE_INIT:
			from->step = STEP_ARM;
			break;
		case IB_PORT_STATE_ARMED:
			from->step = STEP_ACTIVATE;
			break;
		case IB_PORT_STATE_ACTIVE:
			from->step = STEP_DONE;
			return;
		default:
			return; // the link is not up: the next sweep tries again
		}
	}
	// Sends the next request at once instead of waiting for a sweep. The step must be updated
	// first, since send_smp() builds the packet from it.
	send_smp(index);
}

// ---- the subnet administrator -----------------------------------------------------------

link* port_with_gid(const uint8_t* gid) {
	// Ports that have not confirmed their LID are passed over, matching transmit(), which does not
	// forward unicast packets to them either.
	for (link* l : the_sm().links)
		if (l->step > STEP_SET_LID && same_gid(l->gid, gid))
			return l;
	return nullptr;
}

// The result points into the `groups` vector, so adding or erasing a group can invalidate it.
mc_group* group_with_mgid(const uint8_t* mgid) {
	for (auto& g : the_sm().groups)
		if (same_gid(g.mgid, mgid))
			return &g;
	return nullptr;
}

uint16_t path_record(link* from, uint64_t mask, const uint8_t* req, uint8_t* rec) {
	the_sm().path_queries++;
	if (!(mask & IB_SA_PATH_REC_DGID))
		return SA_ERR_REQ_INVALID;
	link* dst = port_with_gid(req + PR_DGID);
	// A query that names no source GID is answered for the port that asked.
	link* src = (mask & IB_SA_PATH_REC_SGID) ? port_with_gid(req + PR_SGID) : from;
	if (!dst || !src)
		return SA_ERR_NO_RECORDS;
	std::memcpy(rec + PR_DGID, dst->gid.bytes, 16);
	std::memcpy(rec + PR_SGID, src->gid.bytes, 16);
	put_be16(rec + PR_DLID, dst->lid);
	put_be16(rec + PR_SLID, src->lid);
	rec[PR_NUMB_PATH] = 0x80; // reversible
	put_be16(rec + PR_PKEY, DEFAULT_PKEY);
	rec[PR_MTU] = MTU_2048;
	rec[PR_RATE] = RATE_10G;
	rec[PR_LIFE] = LIFE;
	return 0;
}

void fill_member_record(const mc_group& g, const uint8_t* port_gid, uint8_t join, uint8_t* rec) {
	std::memcpy(rec + MC_MGID, g.mgid.bytes, 16);
	std::memcpy(rec + MC_PORT_GID, port_gid, 16);
	put_be32(rec + MC_QKEY, g.qkey);
	put_be16(rec + MC_MLID, g.mlid);
	rec[MC_MTU] = g.mtu;
	rec[MC_TCLASS] = g.tclass;
	put_be16(rec + MC_PKEY, g.pkey);
	rec[MC_RATE] = g.rate;
	rec[MC_LIFE] = g.life;
	put_be32(rec + MC_SL_FLOW_HOP, g.sl_flow_hop);
	// Scope, the low nibble of the MGID's second byte, goes in the high nibble and the join state
	// in the low one: ff12:... joined with state 1 gives 0x21.
	rec[MC_SCOPE_JOIN] = uint8_t((g.mgid.bytes[1] & 0xf) << 4 | (join & 0xf));
}

uint16_t member_record(link* from, uint8_t method, uint64_t mask, const uint8_t* req, uint8_t* rec) {
	subnet_manager& sm = the_sm();
	const uint64_t needed = IB_SA_MCMEMBER_REC_MGID | IB_SA_MCMEMBER_REC_PORT_GID;
	// A port joins and leaves for itself only.
	if ((mask & needed) != needed || from->step <= STEP_SET_LID || !same_gid(from->gid, req + MC_PORT_GID))
		return SA_ERR_REQ_INVALID;
	mc_group* g = group_with_mgid(req + MC_MGID);
	uint8_t join = req[MC_SCOPE_JOIN] & 0xf;
	// Takes the group as an argument because `g` may still be null here and is reassigned when a
	// group is created.
	auto member = [&](mc_group* grp) {
		return std::find_if(grp->members.begin(), grp->members.end(),
				    [&](const ib_gid& m) { return same_gid(m, req + MC_PORT_GID); });
	};
	if (method == IB_MGMT_METHOD_SET) {
		if (!(mask & IB_SA_MCMEMBER_REC_JOIN_STATE) || join == 0)
			return SA_ERR_REQ_INVALID;
		if (!g) {
			// A new group needs the components that define it.
			if ((mask & MC_CREATE_MASK) != MC_CREATE_MASK)
				return SA_ERR_REQ_INVALID;
			mc_group n{};
			std::memcpy(n.mgid.bytes, req + MC_MGID, 16);
			// Numbers start at 0xc001, leaving 0xc000 to the broadcast group, and are not reused
			// when a group goes away.
			n.mlid = sm.next_mlid++;
			n.qkey = get_be32(req + MC_QKEY);
			n.pkey = get_be16(req + MC_PKEY);
			n.tclass = req[MC_TCLASS];
			n.sl_flow_hop = get_be32(req + MC_SL_FLOW_HOP);
			n.mtu = MTU_2048;
			n.rate = RATE_10G;
			n.life = LIFE;
			sm.groups.push_back(n);
			// push_back() may move the vector's storage, so the pointer is taken afresh.
			g = &sm.groups.back();
		} else if (((mask & IB_SA_MCMEMBER_REC_QKEY) && get_be32(req + MC_QKEY) != g->qkey) ||
			   ((mask & IB_SA_MCMEMBER_REC_PKEY) &&
			    (get_be16(req + MC_PKEY) & 0x7fff) != (g->pkey & 0x7fff))) {
			// A join to an existing group must agree with its Q_Key and P_Key where the request
			// supplies them. The P_Key's top bit, the membership type, is ignored, so 0x7fff
			// matches 0xffff.
			return SA_ERR_REQ_INVALID;
		}
		if (member(g) == g->members.end())
			g->members.push_back(from->gid);
		// Joining again adds no second member entry but still counts as a join.
		sm.joins++;
		fill_member_record(*g, req + MC_PORT_GID, join, rec);
		return 0;
	}
	if (method == IB_SA_METHOD_DELETE) {
		if (!g || member(g) == g->members.end())
			return SA_ERR_REQ_INVALID;
		// The reply is filled in before anything is removed, because erasing the group below
		// leaves `g` unusable.
		fill_member_record(*g, req + MC_PORT_GID, join, rec);
		g->members.erase(member(g));
		sm.leaves++;
		// The last leave destroys a group that is not permanent; a later join to that MGID has to
		// supply the creating components again and gets a new multicast LID.
		if (g->members.empty() && !g->permanent)
			sm.groups.erase(sm.groups.begin() + (g - sm.groups.data()));
		return 0;
	}
	return STATUS_UNSUPPORTED;
}

void sa_answer(link* from, const datagram& dg) {
	const uint8_t* in = dg.payload;
	if (dg.len < IB_MAD_SIZE || dg.qkey != IB_QKEY_GSI || in[MAD_BASE_VERSION] != 1 ||
	    in[MAD_MGMT_CLASS] != IB_MGMT_CLASS_SUBN_ADM || (in[MAD_METHOD] & IB_MGMT_METHOD_RESPONSE))
		return;
	uint8_t out[IB_MAD_SIZE];
	// Starting from a copy of the request returns its transaction id, attribute and component mask
	// to the asker.
	std::memcpy(out, in, IB_MAD_SIZE);
	uint8_t method = in[MAD_METHOD];
	out[MAD_METHOD] = method == IB_SA_METHOD_DELETE ? METHOD_DELETE_RESP : uint8_t(IB_MGMT_METHOD_GET_RESP);
	uint64_t mask = uint64_t(get_be32(in + SA_COMP_MASK)) << 32 | get_be32(in + SA_COMP_MASK + 4);
	uint8_t* rec = out + SA_DATA;
	// The handlers write to the record only on success, so an error reply carries an empty one.
	std::memset(rec, 0, IB_MAD_SIZE - SA_DATA);
	// The spacing of records is given in 8-byte units, so 64 bytes is sent as 8.
	put_be16(out + SA_ATTR_OFFSET, 64 / 8);
	uint16_t status = STATUS_UNSUPPORTED;
	uint16_t attr = get_be16(in + MAD_ATTR_ID);
	if (in[MAD_CLASS_VERSION] != 2)
		status = STATUS_BAD_VERSION;
	else if (attr == IB_SA_ATTR_PATH_REC && method == IB_MGMT_METHOD_GET)
		status = path_record(from, mask, in + SA_DATA, rec);
	else if (attr == IB_SA_ATTR_MC_MEMBER_REC)
		status = member_record(from, method, mask, in + SA_DATA, rec);
	if (status != 0)
		the_sm().rejected++;
	// The copied header holds the request's status field, so it is written even when the status is
	// zero.
	put_be16(out + MAD_STATUS, status);
	send_mad(from, dg.slid, dg.sqpn, 1, IB_QKEY_GSI, out);
}

void sm_receive(link* from, const bytes& pkt) {
	datagram dg;
	if (!parse(pkt, &dg)) {
		the_sm().dropped++;
		return;
	}
	if (dg.dqpn == 0)
		sweep_answer(from, dg.payload, dg.len);
	else if (dg.dqpn == 1)
		sa_answer(from, dg);
	else
		the_sm().dropped++;
}

} // namespace

bool link::active() const { return step == STEP_DONE; }

subnet_manager& the_sm() {
	static subnet_manager sm = fresh_subnet();
	return sm;
}

// Assigns over the same object, so references from the_sm() stay good. Links are dropped without
// being touched: they keep their old LID and step until attached again.
void reset_subnet() { the_sm() = fresh_subnet(); }

// Only the pointer is stored, so the link must stay alive until detach() or reset_subnet(). LIDs
// count up from 2 and a detached port's LID is not handed out again before a reset.
void attach(link* l) {
	subnet_manager& sm = the_sm();
	l->lid = sm.next_lid++;
	l->step = STEP_NODE_INFO;
	l->state = 0;
	sm.links.push_back(l);
}

void detach(link* l) {
	subnet_manager& sm = the_sm();
	std::erase(sm.links, l);
	// Removes the port from its groups without counting a leave; groups emptied by this go next,
	// except permanent ones.
	for (auto& g : sm.groups)
		std::erase_if(g.members, [&](const ib_gid& m) { return std::memcmp(&m, &l->gid, 16) == 0; });
	std::erase_if(sm.groups, [](const mc_group& g) { return g.members.empty() && !g.permanent; });
}

void sweep() {
	subnet_manager& sm = the_sm();
	for (unsigned i = 0; i < sm.links.size(); i++)
		if (sm.links[i]->step != STEP_DONE)
			send_smp(i);
}

void transmit(link* from, const bytes& pkt) {
	// Captured before any check, so packets that end up dropped are in the capture too.
	record(pkt);
	subnet_manager& sm = the_sm();
	if (pkt.size() < IB_LRH_LEN) {
		sm.dropped++;
		return;
	}
	uint16_t dlid = get_be16(&pkt[2]);
	if (dlid == subnet_manager::LID || dlid == PERMISSIVE_LID) {
		sm_receive(from, pkt);
		return;
	}
	// Deliveries never send, so the lists stay as they are while walked.
	if (dlid >= IB_LID_MULTICAST_START && dlid <= IB_LID_MULTICAST_END) {
		const mc_group* g = nullptr;
		for (auto& grp : sm.groups)
			if (grp.mlid == dlid)
				g = &grp;
		if (!g) {
			sm.dropped++;
			return;
		}
		// A switch does not send a packet back out of the port it came in on.
		for (link* l : sm.links)
			if (l != from && std::any_of(g->members.begin(), g->members.end(), [&](const ib_gid& m) {
				    return std::memcmp(&m, &l->gid, 16) == 0;
			    }))
				l->deliver(pkt);
		// A group with no member other than the sender delivers to nobody, and that is not counted
		// as a drop.
		return;
	}
	// Unlike multicast, the sender is not skipped: a port that sends to its own LID gets the
	// packet back.
	for (link* l : sm.links) {
		if (l->lid == dlid && l->step > STEP_SET_LID) {
			l->deliver(pkt);
			return;
		}
	}
	sm.dropped++;
}

} // namespace tarn::sim
