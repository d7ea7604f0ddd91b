#pragma once
// What the QLogic adapters' tests share: an adapter on its model, completion records,
// receive buffers laid out as IPoIB's are, and a send of a payload.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "tests/platform/io_model.h"
#include "core/iobuf.h"
#include "net/infiniband/core.h"
#include "net/infiniband/packet.h"

namespace tarn::test {

using bytes = std::vector<uint8_t>;

// One adapter: its model and the PCI function the driver probes.
template <typename Model> struct qib_adapter {
	std::unique_ptr<Model> model;
	std::unique_ptr<pci_device_holder> dev;
	ib_device* ibdev = nullptr;
	template <typename... Args>
	qib_adapter(uint32_t bdf, uint64_t bar, const uint8_t* guid, Args... args)
	    : model(new Model(bdf, bar, args...)), dev(new pci_device_holder(bdf)) {
		model->write_guid(guid);
	}
	int probe() {
		pci_device* pci = &dev->pci;
		int rc = pci_bus_probe(pci);
		ibdev = rc == 0 ? static_cast<ib_device*>(pci->priv) : nullptr;
		return rc;
	}
	void remove() {
		if (ibdev)
			pci_remove(&dev->pci);
		ibdev = nullptr;
	}
};

struct recv_record {
	ib_queue_pair* qp;
	ib_address_vector dest, source;
	bytes data;
	int rc;
};
inline std::vector<recv_record> recvs;
inline std::vector<int> sends;

inline void on_send(ib_device*, ib_queue_pair*, io_buffer* iob, int rc) {
	sends.push_back(rc);
	free_iob(iob);
}
inline void on_recv(ib_device*, ib_queue_pair* qp, ib_address_vector* dest, ib_address_vector* source, io_buffer* iob,
		    int rc) {
	auto* p = static_cast<uint8_t*>(iob->data);
	// Buffers flushed by a destroy come without addresses.
	if (dest && source)
		recvs.push_back({qp, *dest, *source, bytes(p, p + iob_len(iob)), rc});
	free_iob(iob);
}
inline const ib_completion_queue_operations cq_ops = {.complete_send = on_send, .complete_recv = on_recv};

// Receive buffers as IPoIB makes them: the data starts 10 bytes into its block.
inline io_buffer* unaligned_iob(size_t len) {
	io_buffer* iob = alloc_iob_raw(len + 64, 2048, 0);
	if (iob)
		iob_reserve(iob, 10);
	return iob;
}
inline const ib_queue_pair_operations qp_ops = {.alloc_iob = unaligned_iob};

inline int post_payload(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector& av, const bytes& payload) {
	io_buffer* iob = alloc_iob(payload.size() + IB_MAX_HEADER_SIZE);
	iob_reserve(iob, IB_MAX_HEADER_SIZE);
	memcpy(iob_put(iob, payload.size()), payload.data(), payload.size());
	int rc = ib_post_send(ibdev, qp, &av, iob);
	if (rc != 0)
		free_iob(iob);
	return rc;
}

inline bytes payload(size_t len, uint8_t seed = 0x40) {
	bytes p(len);
	for (size_t i = 0; i < len; i++)
		p[i] = uint8_t(seed + i);
	return p;
}

} // namespace tarn::test
