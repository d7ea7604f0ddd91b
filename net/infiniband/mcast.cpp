// Multicast group membership: join through the subnet administrator; every leave sends
// one Delete, after the join's answer when the join is still out.
#include "libc/string.h"
#include "net/infiniband/path.h"

namespace tarn {

constexpr size_t MC_MGID = 0, MC_PORT_GID = 16, MC_QKEY = 32, MC_MLID = 36, MC_PKEY = 40, MC_RATE = 42, MC_SL_WORD = 44,
		 MC_JOIN_STATE = 48;
constexpr uint8_t IB_MC_JOIN_FULL_MEMBER = 1;

static void ib_mcast_mad(const ib_device* ibdev, ib_mad* mad, uint8_t method, const ib_address_vector* av,
			 uint64_t mask) {
	*mad = ib_mad{};
	ib_mad_init(mad, IB_MGMT_CLASS_SUBN_ADM, 2, method, IB_SA_ATTR_MC_MEMBER_REC, 0);
	mask |= IB_SA_MCMEMBER_REC_MGID | IB_SA_MCMEMBER_REC_PORT_GID | IB_SA_MCMEMBER_REC_JOIN_STATE;
	put_be32(mad->data(SA_COMP_MASK), static_cast<uint32_t>(mask >> 32));
	put_be32(mad->data(SA_COMP_MASK + 4), static_cast<uint32_t>(mask));
	uint8_t* rec = mad->data(SA_DATA);
	memcpy(rec + MC_MGID, &av->gid, 16);
	memcpy(rec + MC_PORT_GID, &ibdev->gid, 16);
	put_be32(rec + MC_QKEY, static_cast<uint32_t>(av->qkey));
	put_be16(rec + MC_PKEY, static_cast<uint16_t>(ibdev->pkey | 0x8000));
	rec[MC_RATE] = static_cast<uint8_t>(av->rate & 0x3f);
	put_be32(rec + MC_SL_WORD, (av->sl & 0xf) << 28);
	rec[MC_JOIN_STATE] = IB_MC_JOIN_FULL_MEMBER;
}

static void ib_mcast_complete(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int rc, ib_mad* mad,
			      ib_address_vector*) {
	auto* membership = static_cast<ib_mc_membership*>(madx->owner_priv);
	if (rc == 0 && mad->status() != 0)
		rc = ENOTCONN_MCAST;
	// Datagrams to the group go to its multicast LID; an answer naming none joined nothing
	// usable (the leave still deletes what the administrator holds).
	uint16_t mlid = rc == 0 ? get_be16(mad->data(SA_DATA + MC_MLID)) : 0;
	if (rc == 0 && (mlid < IB_LID_MULTICAST_START || mlid > IB_LID_MULTICAST_END))
		rc = ENOTCONN_MCAST;
	if (rc == 0) {
		const uint8_t* rec = mad->data(SA_DATA);
		ib_address_vector* av = membership->av;
		av->qkey = get_be32(rec + MC_QKEY);
		av->lid = mlid;
		av->rate = rec[MC_RATE] & 0x3f;
		av->sl = get_be32(rec + MC_SL_WORD) >> 28;
		membership->qp->qkey = av->qkey;
		rc = ib_modify_qp(ibdev, membership->qp);
	}
	ib_destroy_madx(ibdev, mi, madx);
	membership->madx = nullptr;
	membership->complete(membership, rc);
}

static const ib_mad_transaction_operations ib_mcast_madx_op = {.complete = ib_mcast_complete};

// Sends one Delete of the membership whose record `mad` holds (a join's or one built for
// the leave), to the administrator at `sa`, without waiting for an answer.
static void ib_mcast_send_delete(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, const ib_address_vector* sa) {
	mad->bytes[MAD_METHOD] = IB_SA_METHOD_DELETE;
	memset(mad->bytes + MAD_TID, 0, 8);
	uint64_t mask = IB_SA_MCMEMBER_REC_MGID | IB_SA_MCMEMBER_REC_PORT_GID | IB_SA_MCMEMBER_REC_JOIN_STATE;
	put_be32(mad->data(SA_COMP_MASK), static_cast<uint32_t>(mask >> 32));
	put_be32(mad->data(SA_COMP_MASK + 4), static_cast<uint32_t>(mask));
	ib_mi_send(ibdev, mi, mad, sa);
}

// A join left while its request was out: the answer (or the time-out) ends it, and only
// then goes the Delete, which could otherwise overtake the join it undoes. The membership
// may be gone by now: the transaction's own copy of the request is all it needs.
static void ib_mcast_left_complete(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int, ib_mad*,
				   ib_address_vector*) {
	ib_mad mad = madx->mad;
	ib_address_vector sa = madx->av;
	ib_destroy_madx(ibdev, mi, madx);
	ib_mcast_send_delete(ibdev, mi, &mad, &sa);
}

static const ib_mad_transaction_operations ib_mcast_left_op = {.complete = ib_mcast_left_complete};

// A new join of the port to a group it left while that join was out takes over: the
// Delete still owed would undo it.
static void ib_mcast_forget_left(ib_device* ibdev, const ib_mad* join) {
	ib_mad_interface* mi = ibdev->gsi;
	list_for_each_entry_safe(madx, &mi->madx, ib_mad_transaction, list) {
		// The MGID and the PortGID that follows it name the membership.
		if (madx->op == &ib_mcast_left_op &&
		    memcmp(madx->mad.bytes + SA_DATA, join->bytes + SA_DATA, MC_PORT_GID + sizeof(ib_gid)) == 0)
			ib_destroy_madx(ibdev, mi, madx);
	}
}

int ib_mcast_join(ib_device* ibdev, ib_queue_pair* qp, ib_mc_membership* membership, ib_address_vector* av,
		  uint64_t extra_mask, void (*complete)(ib_mc_membership*, int)) {
	membership->qp = qp;
	membership->av = av;
	membership->complete = complete;
	int rc = ib_mcast_attach(ibdev, qp, &av->gid);
	if (rc != 0)
		return rc;
	membership->attached = 1;
	ib_mad mad;
	ib_mcast_mad(ibdev, &mad, IB_MGMT_METHOD_SET, av, extra_mask);
	membership->madx = ibdev->gsi ? ib_create_madx(ibdev, ibdev->gsi, &mad, nullptr, &ib_mcast_madx_op) : nullptr;
	if (!membership->madx) {
		ib_mcast_detach(ibdev, qp, &av->gid);
		membership->attached = 0;
		return ENOMEM_MCAST;
	}
	membership->madx->owner_priv = membership;
	ib_mcast_forget_left(ibdev, &mad);
	return 0;
}

void ib_mcast_leave(ib_device* ibdev, ib_queue_pair* qp, ib_mc_membership* membership) {
	if (!membership->attached)
		return;
	ib_mcast_detach(ibdev, qp, &membership->av->gid);
	membership->attached = 0;
	// Every leave owes the administrator one Delete. A join not yet sent asked nothing;
	// one still out keeps its transaction, which sends the Delete once answered.
	if (ib_mad_transaction* madx = membership->madx) {
		membership->madx = nullptr;
		if (!ib_madx_sent(madx)) {
			ib_destroy_madx(ibdev, ibdev->gsi, madx);
			return;
		}
		madx->op = &ib_mcast_left_op;
		madx->owner_priv = nullptr;
		return;
	}
	if (!ibdev->gsi)
		return;
	ib_mad mad;
	ib_mcast_mad(ibdev, &mad, IB_SA_METHOD_DELETE, membership->av, 0);
	ib_address_vector sm;
	ib_sm_av(ibdev, &sm);
	ib_mcast_send_delete(ibdev, ibdev->gsi, &mad, &sm);
}

} // namespace tarn
