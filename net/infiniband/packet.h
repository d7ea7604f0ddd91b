#pragma once
// Unreliable Datagram headers (LRH, GRH, BTH, DETH) for HCAs that exchange raw packets,
// and the subnet-management client that fills a port's identity from local MADs.
#include "net/infiniband/core.h"

namespace tarn {

constexpr unsigned IBPACKET_OBJECT = error_object(net_object::ib_smc);
constexpr int EINVAL_IBPACKET = make_error(EINVAL, IBPACKET_OBJECT);
constexpr int ENOTSUP_IBPACKET = make_error(ENOTSUP, IBPACKET_OBJECT);
constexpr int ENODEV_IBPACKET = make_error(ENODEV, IBPACKET_OBJECT);

constexpr size_t IB_LRH_LEN = 8;
constexpr size_t IB_GRH_LEN = 40;
constexpr size_t IB_BTH_LEN = 12;
constexpr size_t IB_DETH_LEN = 8;
constexpr size_t IB_ICRC_LEN = 4;
constexpr uint8_t IB_LNH_BTH = 2;
constexpr uint8_t IB_LNH_GRH = 3;
constexpr uint8_t IB_OPCODE_UD_SEND = 0x64;
constexpr uint8_t IB_GRH_NXTHDR_BTH = 0x1b;
// Headroom a sender leaves for ib_push_headers.
constexpr size_t IB_MAX_HEADER_SIZE = IB_LRH_LEN + IB_GRH_LEN + IB_BTH_LEN + IB_DETH_LEN;

int ib_push_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair* qp, size_t payload_len,
		    const ib_address_vector* dest);
int ib_pull_headers(ib_device* ibdev, io_buffer* iobuf, ib_queue_pair** qp, size_t* payload_len,
		    ib_address_vector* dest, ib_address_vector* source);

// Answers a MAD in place from the HCA's firmware.
using ib_local_mad_t = int (*)(ib_device* ibdev, union ib_mad* mad);
int ib_smc_init(ib_device* ibdev, ib_local_mad_t local_mad);
int ib_smc_update(ib_device* ibdev, ib_local_mad_t local_mad);

} // namespace tarn
