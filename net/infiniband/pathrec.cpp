// Path records: one query per destination, and a four-entry cache in front of them.
#include "core/malloc.h"
#include "libc/string.h"
#include "net/infiniband/path.h"

namespace tarn {

constexpr size_t PR_DGID = 8, PR_SGID = 24, PR_DLID = 40, PR_SL = 53, PR_RATE = 55;

static void ib_path_complete(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int rc, ib_mad* mad,
			     ib_address_vector*) {
	auto* path = static_cast<ib_path*>(madx->owner_priv);
	if (rc == 0 && mad->status() != 0)
		rc = ENETUNREACH_PATH;
	// A path ends at a unicast LID; an answer naming none is no path (and a cached entry
	// with LID 0 would stay pending for good).
	uint16_t dlid = rc == 0 ? get_be16(mad->data(SA_DATA + PR_DLID)) : 0;
	if (rc == 0 && (dlid == 0 || dlid >= IB_LID_MULTICAST_START))
		rc = ENETUNREACH_PATH;
	if (rc == 0) {
		const uint8_t* rec = mad->data(SA_DATA);
		path->av.lid = dlid;
		path->av.sl = rec[PR_SL] & 0xf;
		path->av.rate = rec[PR_RATE] & 0x3f;
		// Within the subnet no GRH is needed.
		if (memcmp(rec + PR_DGID, ibdev->gid.prefix(), 8) == 0)
			path->av.gid_present = 0;
	}
	// Cleared first, so that an owner destroying the path does not free it twice.
	path->madx = nullptr;
	ib_destroy_madx(ibdev, mi, madx);
	path->op->complete(ibdev, path, rc, &path->av);
}

static const ib_mad_transaction_operations ib_path_madx_op = {.complete = ib_path_complete};

ib_path* ib_create_path(ib_device* ibdev, const ib_address_vector* av, const ib_path_operations* op) {
	if (!ibdev->gsi)
		return nullptr;
	auto* path = static_cast<ib_path*>(zalloc(sizeof(ib_path)));
	if (!path)
		return nullptr;
	path->ibdev = ibdev;
	path->av = *av;
	path->op = op;
	ib_mad mad{};
	ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_ADM, 2, IB_MGMT_METHOD_GET, IB_SA_ATTR_PATH_REC, 0);
	put_be32(mad.data(SA_COMP_MASK), 0);
	put_be32(mad.data(SA_COMP_MASK + 4), static_cast<uint32_t>(IB_SA_PATH_REC_DGID | IB_SA_PATH_REC_SGID));
	memcpy(mad.data(SA_DATA + PR_DGID), &av->gid, 16);
	memcpy(mad.data(SA_DATA + PR_SGID), &ibdev->gid, 16);
	path->madx = ib_create_madx(ibdev, ibdev->gsi, &mad, nullptr, &ib_path_madx_op);
	if (!path->madx) {
		free(path);
		return nullptr;
	}
	path->madx->owner_priv = path;
	return path;
}

void ib_destroy_path(ib_device* ibdev, ib_path* path) {
	if (path->madx)
		ib_destroy_madx(ibdev, ibdev->gsi, path->madx);
	free(path);
}

// ---- the cache ------------------------------------------------------------------------

constexpr unsigned IB_PATH_CACHE_SIZE = 4;
static ib_path* ib_path_cache[IB_PATH_CACHE_SIZE];
static uint32_t ib_path_cache_idx;

static void ib_cached_path_complete(ib_device* ibdev, ib_path* path, int rc, ib_address_vector*) {
	if (rc == 0)
		return;
	// Forgotten, so the next resolve asks again.
	*static_cast<ib_path**>(path->owner_priv) = nullptr;
	ib_destroy_path(ibdev, path);
}

static const ib_path_operations ib_cached_path_op = {.complete = ib_cached_path_complete};

int ib_resolve_path(ib_device* ibdev, ib_address_vector* av) {
	for (ib_path* entry : ib_path_cache) {
		if (!entry || entry->ibdev != ibdev || memcmp(&entry->av.gid, &av->gid, 16) != 0)
			continue;
		if (entry->av.lid == 0)
			return ENOENT_PATH;
		av->lid = entry->av.lid;
		av->rate = entry->av.rate;
		av->sl = entry->av.sl;
		av->gid_present = entry->av.gid_present;
		return 0;
	}
	ib_path** slot = &ib_path_cache[ib_path_cache_idx++ % IB_PATH_CACHE_SIZE];
	if (*slot) {
		ib_destroy_path((*slot)->ibdev, *slot);
		*slot = nullptr;
	}
	ib_address_vector query = *av;
	query.lid = 0; // marks the entry as pending until the answer
	ib_path* path = ib_create_path(ibdev, &query, &ib_cached_path_op);
	if (!path)
		return ENOMEM_PATH;
	path->owner_priv = slot;
	*slot = path;
	return ENOENT_PATH;
}

void ib_path_cache_flush(ib_device* ibdev) {
	for (ib_path*& entry : ib_path_cache) {
		if (entry && entry->ibdev == ibdev) {
			ib_destroy_path(ibdev, entry);
			entry = nullptr;
		}
	}
}

} // namespace tarn
