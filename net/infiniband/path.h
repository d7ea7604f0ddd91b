/*
 * Turns a GID into the LID, service level and rate needed to send to it, and joins or leaves
 * multicast groups. Both kinds of request return at once and report through a callback when the
 * administrator answers or the transaction times out. ib_resolve_path sits on top of the path
 * queries and caches them, so its callers poll instead of supplying a callback.
 */
#pragma once
// Path records (with a small cache) and multicast group membership, both asked of the
// subnet administrator through GSI transactions.
#include "net/infiniband/mad.h"

namespace tarn {

constexpr unsigned IBPATH_OBJECT = error_object(net_object::ib_pathrec);
constexpr unsigned IBMCAST_OBJECT = error_object(net_object::ib_mcast);
constexpr int ENETUNREACH_PATH = make_error(ENETUNREACH, IBPATH_OBJECT);
constexpr int ENOENT_PATH = make_error(ENOENT, IBPATH_OBJECT);
constexpr int ENOMEM_PATH = make_error(ENOMEM, IBPATH_OBJECT);
constexpr int ENOTCONN_MCAST = make_error(ENOTCONN, IBMCAST_OBJECT);
constexpr int ENOMEM_MCAST = make_error(ENOMEM, IBMCAST_OBJECT);

// Subnet administration component-mask bits.
constexpr uint64_t IB_SA_PATH_REC_DGID = 1ull << 2;
constexpr uint64_t IB_SA_PATH_REC_SGID = 1ull << 3;
constexpr uint64_t IB_SA_MCMEMBER_REC_MGID = 1ull << 0;
constexpr uint64_t IB_SA_MCMEMBER_REC_PORT_GID = 1ull << 1;
constexpr uint64_t IB_SA_MCMEMBER_REC_QKEY = 1ull << 2;
constexpr uint64_t IB_SA_MCMEMBER_REC_MLID = 1ull << 3;
constexpr uint64_t IB_SA_MCMEMBER_REC_MTU_SELECTOR = 1ull << 4;
constexpr uint64_t IB_SA_MCMEMBER_REC_MTU = 1ull << 5;
constexpr uint64_t IB_SA_MCMEMBER_REC_TRAFFIC_CLASS = 1ull << 6;
constexpr uint64_t IB_SA_MCMEMBER_REC_PKEY = 1ull << 7;
constexpr uint64_t IB_SA_MCMEMBER_REC_RATE_SELECTOR = 1ull << 8;
constexpr uint64_t IB_SA_MCMEMBER_REC_RATE = 1ull << 9;
constexpr uint64_t IB_SA_MCMEMBER_REC_SL = 1ull << 12;
// Joins and leaves both name a membership by this bit, MGID and PORT_GID: together 0x10003.
constexpr uint64_t IB_SA_MCMEMBER_REC_JOIN_STATE = 1ull << 16;
constexpr uint8_t IB_SA_METHOD_DELETE = 0x15;

struct ib_path;
struct ib_path_operations {
	// Called last, with `av` pointing into the path, so the callback may destroy the path.
	void (*complete)(ib_device* ibdev, ib_path* path, int rc, ib_address_vector* av);
};

struct ib_path {
	ib_device* ibdev;
	ib_address_vector av;
	ib_mad_transaction* madx;
	const ib_path_operations* op;
	void* owner_priv;
};

ib_path* ib_create_path(ib_device* ibdev, const ib_address_vector* av, const ib_path_operations* op);
void ib_destroy_path(ib_device* ibdev, ib_path* path);
// Returns 0 with `av` filled in from the cache, or ENOENT_PATH while the query is out, so the
// caller must try again later.
int ib_resolve_path(ib_device* ibdev, ib_address_vector* av);
// Forgets the cached paths of a device (when it goes away).
void ib_path_cache_flush(ib_device* ibdev);

struct ib_mc_membership {
	ib_queue_pair* qp;
	// Borrowed: the join's answer is written here and the leave reads the GID from it, so it must
	// outlive the membership.
	ib_address_vector* av;
	int32_t attached;
	ib_mad_transaction* madx;
	void (*complete)(ib_mc_membership* membership, int rc);
};

int ib_mcast_join(ib_device* ibdev, ib_queue_pair* qp, ib_mc_membership* membership, ib_address_vector* av,
		  uint64_t extra_mask, void (*complete)(ib_mc_membership*, int));
void ib_mcast_leave(ib_device* ibdev, ib_queue_pair* qp, ib_mc_membership* membership);

} // namespace tarn
