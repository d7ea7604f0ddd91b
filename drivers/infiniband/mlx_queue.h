#pragma once
// What the InfiniHost III and ConnectX work requests share: data segments, the static
// rate code, which queue pairs scatter a GRH, and the management WQE whose LRH, GRH,
// BTH and DETH are built into the WQE's own bytes 0x30-0x73.
#include "drivers/io.h"
#include "net/infiniband/core.h"
#include "net/infiniband/packet.h"
#include "support/endian.h"

namespace tarn {

inline void mlx_put_seg(uint8_t* seg, uint32_t len, uint32_t key, uint64_t addr) {
	put_be32(seg, len);
	put_be32(seg + 4, key);
	put_be32(seg + 8, static_cast<uint32_t>(addr >> 32));
	put_be32(seg + 12, static_cast<uint32_t>(addr));
}

inline uint32_t mlx_static_rate(const ib_address_vector* av) {
	return av->rate >= 2 && av->rate <= 10 ? av->rate + 5 : 0;
}

inline bool mlx_has_grh_buffer(ib_queue_pair_type type) {
	return type == IB_QPT_SMI || type == IB_QPT_GSI || type == IB_QPT_UD;
}

// Fills the control word (`flags` with the static rate and the SMI bit), the
// destination LID and the header and payload segments (payload with room for the ICRC).
inline int mlx_build_mgmt(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av, uint8_t* wqe,
			  io_buffer* iobuf, uint32_t lkey, uint32_t flags) {
	io_buffer headers = {};
	headers.head = wqe + 0x30;
	headers.data = headers.tail = headers.end = wqe + 0x74;
	int rc = ib_push_headers(ibdev, &headers, qp, iob_len(iobuf), av);
	if (rc != 0)
		return rc;
	put_be32(wqe + 0x08, mlx_static_rate(av) << 12 | flags | (qp->type == IB_QPT_SMI ? 0x20000 : 0));
	put_be32(wqe + 0x0c, av->lid << 16);
	mlx_put_seg(wqe + 0x10, static_cast<uint32_t>(iob_len(&headers)), lkey, virt_to_bus(headers.data));
	mlx_put_seg(wqe + 0x20, static_cast<uint32_t>(iob_len(iobuf) + IB_ICRC_LEN), lkey, virt_to_bus(iobuf->data));
	return 0;
}

} // namespace tarn
