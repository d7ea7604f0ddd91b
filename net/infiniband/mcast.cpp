// Multicast group membership: join through the subnet administrator, leave best effort.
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
	if (rc == 0) {
		const uint8_t* rec = mad->data(SA_DATA);
		ib_address_vector* av = membership->av;
		av->qkey = get_be32(rec + MC_QKEY);
		av->lid = get_be16(rec + MC_MLID);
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
	return 0;
}

void ib_mcast_leave(ib_device* ibdev, ib_queue_pair* qp, ib_mc_membership* membership) {
	if (!membership->attached)
		return;
	ib_mcast_detach(ibdev, qp, &membership->av->gid);
	membership->attached = 0;
	// A Delete goes only once the administrator has answered the join. One left before
	// its request went out asked nothing; one still unanswered races its own Delete, which
	// the administrator may take first and refuse as a membership it does not hold (opensm
	// does, its requests being served by several threads), creating it afterwards anyway.
	if (membership->madx) {
		ib_destroy_madx(ibdev, ibdev->gsi, membership->madx);
		membership->madx = nullptr;
		return;
	}
	if (!ibdev->gsi)
		return;
	ib_mad mad;
	ib_mcast_mad(ibdev, &mad, IB_SA_METHOD_DELETE, membership->av, 0);
	ib_address_vector sm;
	ib_sm_av(ibdev, &sm);
	ib_mi_send(ibdev, ibdev->gsi, &mad, &sm);
}

} // namespace tarn
