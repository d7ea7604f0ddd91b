#pragma once
// The NODNIC port layer: a port's register block reached field by field through the
// gateway, its completion queue, Ethernet rings, event queue, doorbells and MAC filters.
#include "drivers/infiniband/mlx_regs/mlx_utils.h"

namespace tarn {

enum nodnic_port_field : uint32_t {
	NODNIC_FIELD_PORT_TYPE = 0,
	NODNIC_FIELD_MAC_LOW = 1,
	NODNIC_FIELD_MAC_HIGH = 2,
	NODNIC_FIELD_LOG_CQ_SIZE = 3,
	NODNIC_FIELD_FIELD4 = 4,
	NODNIC_FIELD_MAC_FILTERS = 5,
	NODNIC_FIELD_PORT_STATE = 6,
	NODNIC_FIELD_NETWORK_EN = 7,
	NODNIC_FIELD_DMA_EN = 8,
	NODNIC_FIELD_EQ_ADDR_LOW = 9,
	NODNIC_FIELD_EQ_ADDR_HIGH = 10,
	NODNIC_FIELD_CQ_ADDR_LOW = 11,
	NODNIC_FIELD_CQ_ADDR_HIGH = 12,
	NODNIC_FIELD_FIELD13 = 13,
	NODNIC_FIELD_PROMISC = 14,
	NODNIC_FIELD_ARM_CQ = 15,
	NODNIC_FIELD_FIELD16 = 16,
	NODNIC_FIELD_UAR_OFFSET = 17,
	NODNIC_FIELD_FIELD18 = 18,
	NODNIC_FIELD_CQN = 19,
	NODNIC_FIELD_COUNT = 20,
};

constexpr uint32_t NODNIC_PORT_TYPE_ETH = 1;
constexpr uint32_t NODNIC_PORT_TYPE_UNKNOWN = 2;
constexpr uint32_t NODNIC_PORT_STATE_UP = 3;
constexpr unsigned NODNIC_MAC_FILTERS = 5;
constexpr uint32_t NODNIC_QPT_ETH = 4;

struct nodnic_port;
struct nodnic_port_ring;
using nodnic_doorbell = mlx_status (*)(nodnic_port* port, nodnic_port_ring* ring, uint16_t index);

struct nodnic_port_ring {
	uint32_t offset; // register offset in NODNIC space
	void* buffer;
	uint64_t bus;
	uint32_t size;
	uint32_t wqe_count;
	uint32_t qpn; // 0: not read yet
	void* dbr;
	uint64_t dbr_bus;
	// This ring's producer doorbell: decided when the ring's queue pair is made.
	nodnic_doorbell doorbell;
};

struct nodnic_port_cq {
	void* buffer;
	uint64_t bus;
	uint32_t size;
	uint64_t dbr_bus;
};

struct nodnic_port_qp {
	nodnic_port_ring send;
	nodnic_port_ring recv;
};

struct nodnic_port {
	nodnic_device* device;
	uint32_t port_offset;
	uint8_t network_state;
	uint8_t dma_state;
	uint32_t port_type;
	uint8_t port_num;
	void* eq;
	uint64_t eq_bus;
	uint32_t eq_size;
	uint64_t mac_filters[NODNIC_MAC_FILTERS];
	void* cq_dbr;
	nodnic_doorbell send_doorbell;
	nodnic_doorbell recv_doorbell;
	mlx_status (*set_dma)(nodnic_port* port, int on);
};

mlx_status nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out);
mlx_status nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value);
mlx_status nodnic_port_get_state(nodnic_port* port, uint32_t* out);
mlx_status nodnic_port_get_type(nodnic_port* port, uint32_t* out);
mlx_status nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out);
mlx_status nodnic_port_get_qpn(nodnic_port* port, nodnic_port_ring* ring, uint32_t* out);
mlx_status nodnic_port_set_promisc(nodnic_port* port, int on);
mlx_status nodnic_port_init(nodnic_port* port);
mlx_status nodnic_port_close(nodnic_port* port);
mlx_status nodnic_port_enable_dma(nodnic_port* port);
mlx_status nodnic_port_disable_dma(nodnic_port* port);
mlx_status nodnic_port_query_uar_offset(nodnic_port* port);
mlx_status nodnic_port_setup_callbacks(nodnic_device* device, nodnic_port* port, unsigned index);

mlx_status nodnic_port_create_cq(nodnic_port* port, uint32_t size, nodnic_port_cq** cq);
mlx_status nodnic_port_destroy_cq(nodnic_port* port, nodnic_port_cq* cq);
mlx_status nodnic_port_create_qp(nodnic_port* port, uint32_t type, uint32_t send_size, uint32_t send_wqes,
				 uint32_t recv_size, uint32_t recv_wqes, nodnic_port_qp** qp);
mlx_status nodnic_port_destroy_qp(nodnic_port* port, uint32_t type, nodnic_port_qp* qp);
mlx_status nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_eq_size);
mlx_status nodnic_port_free_eq(nodnic_port* port);

mlx_status nodnic_port_add_mac_filter(nodnic_port* port, const uint8_t* value);
mlx_status nodnic_port_remove_mac_filter(nodnic_port* port, const uint8_t* value);

} // namespace tarn
