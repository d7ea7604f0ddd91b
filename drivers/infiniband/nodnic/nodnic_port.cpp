// NODNIC port blocks: every field is a bit range of a 32-bit word in the port's block,
// read and written through the gateway's NODNIC space.
#include "drivers/infiniband/nodnic/nodnic_port.h"
#include "core/console.h"
#include "libc/string.h"

namespace tarn {

namespace {

struct field_desc {
	uint32_t id, offset, shift, mask;
};
constexpr field_desc nodnic_fields[NODNIC_FIELD_COUNT] = {
	{0, 0x00, 4, 0x1},         {1, 0x0c, 0, 0xffffffff},   {2, 0x08, 0, 0xffff},       {3, 0x6c, 0, 0x3f},
	{4, 0x00, 31, 0x1},        {5, 0x04, 0, 0x1f},         {6, 0x00, 0, 0xf},          {7, 0x04, 31, 0x1},
	{8, 0x04, 30, 0x1},        {9, 0x74, 0, 0xffffffff},   {10, 0x70, 0, 0xffffffff},  {11, 0x6c, 12, 0xfffff},
	{12, 0x68, 0, 0xffffffff}, {13, 0x00, 30, 0x1},        {14, 0x04, 29, 0x1},        {15, 0x78, 8, 0xffffff},
	{16, 0x04, 28, 0x1},       {17, 0x108, 0, 0xffffffff}, {18, 0x10c, 0, 0xffffffff}, {19, 0x118, 0, 0xffffff},
};

struct ring_offsets {
	uint32_t type, send, recv;
};
constexpr ring_offsets nodnic_ring_offsets[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0x80, 0xc0}};

constexpr uint32_t PORT_BLOCK[2] = {0x100, 0x280};
constexpr uint32_t RING_ADDR_HIGH = 0x00, RING_ADDR_LOW = 0x04, RING_DOORBELL = 0x08, RING_QPN = 0x0c,
		   RING_DBR_HIGH = 0x18, RING_DBR_LOW = 0x1c;
constexpr uint32_t PORT_MAC_FILTER = 0x10;
constexpr uint32_t PORT_CQ_DBR_HIGH = 0x110, PORT_CQ_DBR_LOW = 0x114;
constexpr size_t DBR_SIZE = 8;
constexpr size_t QUEUE_ALIGN = 4096;

inline uint32_t cpu_to_be32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace

// ---- fields ------------------------------------------------------------------------------

mlx_status nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out) {
	if (!port || !out || field >= NODNIC_FIELD_COUNT)
		return MLX_INVALID_PARAMETER;
	const field_desc& f = nodnic_fields[field];
	uint32_t word;
	mlx_status st = nodnic_cmd_read(port->device, port->port_offset + f.offset, &word);
	if (st)
		return st;
	*out = (word >> f.shift) & f.mask;
	return MLX_SUCCESS;
}

mlx_status nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value) {
	if (!port) {
		printf("%s: port_priv is NULL\n", __func__);
		return MLX_INVALID_PARAMETER;
	}
	if (field >= NODNIC_FIELD_COUNT)
		return MLX_INVALID_PARAMETER;
	const field_desc& f = nodnic_fields[field];
	if (value > f.mask) {
		printf("%s: in > data_entry->mask (%d > %d)\n", __func__, int(value), int(f.mask));
		return MLX_INVALID_PARAMETER;
	}
	uint32_t word;
	mlx_status st = nodnic_cmd_read(port->device, port->port_offset + f.offset, &word);
	if (st) {
		printf("%s: nodnic_cmd_read failed (Status = %d)\n", __func__, st);
		return st;
	}
	word = (word & ~(f.mask << f.shift)) | value << f.shift;
	if ((st = nodnic_cmd_write(port->device, port->port_offset + f.offset, word)))
		printf("%s: nodnic_cmd_write failed (Status = %d)\n", __func__, st);
	return st;
}

mlx_status nodnic_port_get_state(nodnic_port* port, uint32_t* out) {
	uint32_t v;
	mlx_status st = nodnic_port_query(port, NODNIC_FIELD_PORT_STATE, &v);
	if (st == MLX_SUCCESS)
		*out = v;
	return st;
}

mlx_status nodnic_port_get_type(nodnic_port* port, uint32_t* out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	if (port->port_type == NODNIC_PORT_TYPE_UNKNOWN) {
		uint32_t v;
		mlx_status st = nodnic_port_query(port, NODNIC_FIELD_PORT_TYPE, &v);
		if (st) {
			printf("%s: nodnic_port_query failed (Status = %d)\n", __func__, st);
			return st;
		}
		port->port_type = v;
	}
	*out = port->port_type;
	return MLX_SUCCESS;
}

mlx_status nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out) {
	uint32_t v;
	mlx_status st = nodnic_port_query(port, NODNIC_FIELD_LOG_CQ_SIZE, &v);
	if (st) {
		printf("%s: nodnic_port_query failed (Status = %d)\n", __func__, st);
		return st;
	}
	*out = uint64_t(1) << v;
	return MLX_SUCCESS;
}

mlx_status nodnic_port_get_qpn(nodnic_port* port, nodnic_port_ring* ring, uint32_t* out) {
	if (!port || !ring || !out)
		return MLX_INVALID_PARAMETER;
	if (!ring->qpn) {
		uint32_t v;
		mlx_status st = nodnic_cmd_read(port->device, ring->offset + RING_QPN, &v);
		if (st) {
			printf("%s: nodnic_cmd_read failed (Status = %d)\n", __func__, st);
			return st;
		}
		ring->qpn = v & 0xffffff;
	}
	*out = ring->qpn;
	return MLX_SUCCESS;
}

mlx_status nodnic_port_set_promisc(nodnic_port* port, int on) {
	return nodnic_port_set(port, NODNIC_FIELD_PROMISC, on ? 1 : 0);
}

static mlx_status nodnic_port_set_network(nodnic_port* port, uint8_t on, const char* who) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	mlx_status st = nodnic_port_set(port, NODNIC_FIELD_NETWORK_EN, on);
	if (st)
		printf("%s: nodnic_port_set_network failed (Status = %d)\n", who, st);
	else
		port->network_state = on;
	return st;
}

mlx_status nodnic_port_init(nodnic_port* port) { return nodnic_port_set_network(port, 1, __func__); }
mlx_status nodnic_port_close(nodnic_port* port) { return nodnic_port_set_network(port, 0, __func__); }

static mlx_status nodnic_port_set_dma_state(nodnic_port* port, uint8_t on) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	if (port->dma_state == on)
		return MLX_SUCCESS;
	mlx_status st = port->set_dma(port, on);
	if (st == MLX_SUCCESS)
		port->dma_state = on;
	return st;
}

mlx_status nodnic_port_enable_dma(nodnic_port* port) { return nodnic_port_set_dma_state(port, 1); }
mlx_status nodnic_port_disable_dma(nodnic_port* port) { return nodnic_port_set_dma_state(port, 0); }

mlx_status nodnic_port_query_uar_offset(nodnic_port* port) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	if (!port->device->send_db_uar)
		return MLX_UNSUPPORTED;
	uint32_t pages;
	mlx_status st = nodnic_port_query(port, NODNIC_FIELD_UAR_OFFSET, &pages);
	if (st == MLX_SUCCESS)
		port->device->uar_offset = uint64_t(pages) << port->device->log_uar_page_size;
	return st;
}

// ---- doorbells ---------------------------------------------------------------------------

static mlx_status nodnic_port_ring_doorbell(nodnic_port* port, nodnic_port_ring* ring, uint16_t index) {
	if (!ring)
		return MLX_INVALID_PARAMETER;
	return nodnic_cmd_write(port->device, ring->offset + RING_DOORBELL, uint32_t(index) << 8);
}

static mlx_status nodnic_port_rx_doorbell_record(nodnic_port*, nodnic_port_ring* ring, uint16_t index) {
	static_cast<uint32_t*>(ring->dbr)[0] = cpu_to_be32(index);
	return MLX_SUCCESS;
}

static mlx_status nodnic_port_tx_doorbell_record(nodnic_port*, nodnic_port_ring* ring, uint16_t index) {
	static_cast<uint32_t*>(ring->dbr)[1] = cpu_to_be32(index);
	return MLX_SUCCESS;
}

static mlx_status nodnic_port_set_dma_field(nodnic_port* port, int on) {
	return nodnic_port_set(port, NODNIC_FIELD_DMA_EN, on ? 1 : 0);
}

mlx_status nodnic_port_setup_callbacks(nodnic_device* device, nodnic_port* port, unsigned index) {
	if (!device || !port || index > 1)
		return MLX_INVALID_PARAMETER;
	port->device = device;
	port->port_offset = device->nodnic_offset + PORT_BLOCK[index];
	port->port_num = uint8_t(index + 1);
	port->send_doorbell = nodnic_port_ring_doorbell;
	port->recv_doorbell = device->support_rx_pi_dma ? nodnic_port_rx_doorbell_record : nodnic_port_ring_doorbell;
	port->set_dma = nodnic_port_set_dma_field;
	uint32_t unused;
	mlx_status st = nodnic_port_query(port, NODNIC_FIELD_FIELD4, &unused);
	port->port_type = NODNIC_PORT_TYPE_UNKNOWN;
	return st;
}

// An 8-byte record the adapter reads, its bus address written at two port words.
static mlx_status nodnic_port_allocate_dbr_dma(nodnic_port* port, uint64_t* bus, uint32_t low_addr, uint32_t high_addr,
					       void** record) {
	mlx_utils* u = port->device->utils;
	mlx_status st = mlx_memory_alloc_dma(u, DBR_SIZE, QUEUE_ALIGN, record);
	if (st) {
		printf("%s: doorbell record dma allocation error (Status = %d)\n", __func__, st);
		return st;
	}
	mlx_dma_map(u, *record, DBR_SIZE, bus);
	if ((st = nodnic_cmd_write(port->device, low_addr, uint32_t(*bus)))) {
		printf("%s: failed to set doorbell addr low (Status = %d)\n", __func__, st);
		goto err;
	}
	if ((st = nodnic_cmd_write(port->device, high_addr, uint32_t(*bus >> 32)))) {
		printf("%s: failed to set doorbell addr high (Status = %d)\n", __func__, st);
		goto err;
	}
	return MLX_SUCCESS;
err:
	mlx_memory_free_dma(u, DBR_SIZE, record);
	return st;
}

static mlx_status nodnic_port_allocate_ring_db_dma(nodnic_port* port, nodnic_port_ring* ring) {
	if (!port || !ring)
		return MLX_INVALID_PARAMETER;
	mlx_status st = nodnic_port_allocate_dbr_dma(port, &ring->dbr_bus, ring->offset + RING_DBR_LOW,
						     ring->offset + RING_DBR_HIGH, &ring->dbr);
	if (st)
		printf("%s: failed to allocate doorbell record dma (Status = %d)\n", __func__, st);
	return st;
}

// ---- completion queue --------------------------------------------------------------------

mlx_status nodnic_port_create_cq(nodnic_port* port, uint32_t size, nodnic_port_cq** out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	mlx_utils* u = port->device->utils;
	nodnic_port_cq* cq = nullptr;
	mlx_status st = mlx_memory_zalloc(u, sizeof(*cq), reinterpret_cast<void**>(&cq));
	if (st) {
		printf("%s: cq priv allocation error (Status = %d)\n", __func__, st);
		return st;
	}
	cq->size = size;
	if ((st = mlx_memory_alloc_dma(u, size, QUEUE_ALIGN, &cq->buffer))) {
		printf("%s: cq allocation error (Status = %d)\n", __func__, st);
		goto err_buffer;
	}
	mlx_dma_map(u, cq->buffer, size, &cq->bus);
	if (port->device->cq_db_record) {
		st = nodnic_port_allocate_dbr_dma(port, &cq->dbr_bus, port->port_offset + PORT_CQ_DBR_LOW,
						  port->port_offset + PORT_CQ_DBR_HIGH, &port->cq_dbr);
		if (st) {
			printf("nodnic_port_cq_dbr_dma_init: failed to allocate doorbell record dma (Status = %d)\n",
			       st);
			goto err_dbr;
		}
	}
	if ((st = nodnic_port_set(port, NODNIC_FIELD_CQ_ADDR_LOW, uint32_t(cq->bus >> 12) & 0xfffff))) {
		printf("%s: cq set addr low error (Status = %d)\n", __func__, st);
		goto err_addr;
	}
	if ((st = nodnic_port_set(port, NODNIC_FIELD_CQ_ADDR_HIGH, uint32_t(cq->bus >> 32)))) {
		printf("%s: cq set addr high error (Status = %d)\n", __func__, st);
		goto err_addr;
	}
	*out = cq;
	return MLX_SUCCESS;
err_addr:
	if (port->cq_dbr)
		mlx_memory_free_dma(u, DBR_SIZE, &port->cq_dbr);
err_dbr:
	mlx_memory_free_dma(u, size, &cq->buffer);
err_buffer:
	mlx_memory_free(u, reinterpret_cast<void**>(&cq));
	*out = nullptr;
	return st;
}

mlx_status nodnic_port_destroy_cq(nodnic_port* port, nodnic_port_cq* cq) {
	mlx_utils* u = port->device->utils;
	mlx_status st = MLX_SUCCESS;
	if (port->cq_dbr)
		st = mlx_memory_free_dma(u, DBR_SIZE, &port->cq_dbr);
	mlx_memory_free_dma(u, cq->size, &cq->buffer);
	mlx_memory_free(u, reinterpret_cast<void**>(&cq));
	return st;
}

// ---- queue pair --------------------------------------------------------------------------

static void nodnic_port_free_rings(mlx_utils* u, nodnic_port_qp* qp) {
	nodnic_port_ring* rings[] = {&qp->recv, &qp->send};
	for (nodnic_port_ring* r : rings) {
		if (r->dbr)
			mlx_memory_free_dma(u, DBR_SIZE, &r->dbr);
		if (r->buffer)
			mlx_memory_free_dma(u, r->size, &r->buffer);
	}
}

static mlx_status nodnic_port_write_ring_addr(nodnic_port* port, nodnic_port_ring* ring, const char* e1,
					      const char* e2) {
	uint32_t log_size;
	mlx_utils_ilog2(ring->size, &log_size);
	mlx_status st = nodnic_cmd_write(port->device, ring->offset + RING_ADDR_HIGH, uint32_t(ring->bus >> 32));
	if (st) {
		printf("nodnic_port_create_qp: %s (Status = %d)\n", e1, st);
		return st;
	}
	if ((st = nodnic_cmd_write(port->device, ring->offset + RING_ADDR_LOW, uint32_t(ring->bus) | log_size)))
		printf("nodnic_port_create_qp: %s (Status = %d)\n", e2, st);
	return st;
}

mlx_status nodnic_port_create_qp(nodnic_port* port, uint32_t type, uint32_t send_size, uint32_t send_wqes,
				 uint32_t recv_size, uint32_t recv_wqes, nodnic_port_qp** out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	nodnic_device* dev = port->device;
	uint64_t max = uint64_t(1) << dev->log_max_ring_size;
	if (send_size > max || recv_size > max)
		return MLX_INVALID_PARAMETER;
	mlx_utils* u = dev->utils;
	nodnic_port_qp* qp = nullptr;
	mlx_status st = mlx_memory_zalloc(u, sizeof(*qp), reinterpret_cast<void**>(&qp));
	if (st) {
		printf("%s: qp allocation error (Status = %d)\n", __func__, st);
		return st;
	}
	if (type >= sizeof(nodnic_ring_offsets) / sizeof(nodnic_ring_offsets[0]) || !nodnic_ring_offsets[type].send ||
	    !nodnic_ring_offsets[type].recv) {
		st = MLX_INVALID_PARAMETER;
		goto err;
	}
	qp->send.offset = port->port_offset + nodnic_ring_offsets[type].send;
	qp->recv.offset = port->port_offset + nodnic_ring_offsets[type].recv;
	qp->send.size = send_size, qp->recv.size = recv_size;
	if ((st = mlx_memory_alloc_dma(u, send_size, QUEUE_ALIGN, &qp->send.buffer))) {
		printf("%s: send wq allocation error (Status = %d)\n", __func__, st);
		goto err;
	}
	if ((st = mlx_memory_alloc_dma(u, recv_size, QUEUE_ALIGN, &qp->recv.buffer))) {
		printf("%s: receive wq allocation error (Status = %d)\n", __func__, st);
		goto err;
	}
	mlx_dma_map(u, qp->send.buffer, send_size, &qp->send.bus);
	mlx_dma_map(u, qp->recv.buffer, recv_size, &qp->recv.bus);
	qp->recv.doorbell = port->recv_doorbell;
	if (dev->support_rx_pi_dma && (st = nodnic_port_allocate_ring_db_dma(port, &qp->recv))) {
		printf("nodnic_port_rx_pi_dma_alloc: rx doorbell dma allocation error (Status = %d)\n", st);
		printf("%s: receive db dma error (Status = %d)\n", __func__, st);
		goto err;
	}
	// Each queue pair rings through its own doorbell record when it got one; one that
	// did not keeps the register doorbell.
	qp->send.doorbell = port->send_doorbell;
	if (dev->send_db_uar && dev->uar_offset) {
		mlx_status dst = nodnic_port_allocate_ring_db_dma(port, &qp->send);
		if (dst == MLX_SUCCESS)
			qp->send.doorbell = nodnic_port_tx_doorbell_record;
		else
			printf("nodnic_port_tx_dbr_dma_init: tx doorbell dma allocation error (Status = %d)\n", dst);
	}
	qp->send.wqe_count = send_wqes, qp->recv.wqe_count = recv_wqes;
	memset(qp->send.buffer, 0xff, send_size);
	if ((st = nodnic_port_write_ring_addr(port, &qp->send, "send address write error 1",
					      "send address write error 2")) ||
	    (st = nodnic_port_write_ring_addr(port, &qp->recv, "receive address write error 1",
					      "receive address write error 2")))
		goto err;
	*out = qp;
	return MLX_SUCCESS;
err:
	nodnic_port_free_rings(u, qp);
	mlx_memory_free(u, reinterpret_cast<void**>(&qp));
	*out = nullptr;
	return st;
}

mlx_status nodnic_port_destroy_qp(nodnic_port* port, uint32_t, nodnic_port_qp* qp) {
	mlx_utils* u = port->device->utils;
	nodnic_port_free_rings(u, qp);
	return mlx_memory_free(u, reinterpret_cast<void**>(&qp));
}

// ---- event queue -------------------------------------------------------------------------

mlx_status nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_eq_size) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	mlx_utils* u = port->device->utils;
	port->eq_size = 1024u << log_eq_size;
	mlx_status st = mlx_memory_alloc_dma(u, port->eq_size, QUEUE_ALIGN, &port->eq);
	if (st) {
		printf("%s: eq allocation error (Status = %d)\n", __func__, st);
		return st;
	}
	mlx_dma_map(u, port->eq, port->eq_size, &port->eq_bus);
	if ((st = nodnic_port_set(port, NODNIC_FIELD_EQ_ADDR_LOW, uint32_t(port->eq_bus)))) {
		printf("%s: failed to set eq addr low (Status = %d)\n", __func__, st);
		goto err;
	}
	if ((st = nodnic_port_set(port, NODNIC_FIELD_EQ_ADDR_HIGH, uint32_t(port->eq_bus >> 32)))) {
		printf("%s: failed to set eq addr high (Status = %d)\n", __func__, st);
		goto err;
	}
	return MLX_SUCCESS;
err:
	mlx_memory_free_dma(u, port->eq_size, &port->eq);
	return st;
}

mlx_status nodnic_port_free_eq(nodnic_port* port) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	if (port->eq)
		mlx_memory_free_dma(port->device->utils, port->eq_size, &port->eq);
	return MLX_SUCCESS;
}

// ---- MAC filters -------------------------------------------------------------------------

static uint64_t filter_value(const uint8_t* v) {
	uint64_t x;
	memcpy(&x, v, sizeof(x));
	return x;
}

mlx_status nodnic_port_add_mac_filter(nodnic_port* port, const uint8_t* value) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	uint64_t mac = filter_value(value);
	unsigned free_index = NODNIC_MAC_FILTERS;
	for (unsigned i = 0; i < NODNIC_MAC_FILTERS; i++) {
		if (port->mac_filters[i] == mac)
			return MLX_FAILED;
		if (!port->mac_filters[i] && free_index == NODNIC_MAC_FILTERS)
			free_index = i;
	}
	if (free_index == NODNIC_MAC_FILTERS)
		return MLX_FAILED;
	uint32_t enables;
	mlx_status st = nodnic_port_query(port, NODNIC_FIELD_MAC_FILTERS, &enables);
	if (st)
		return st;
	if (enables & (1u << free_index))
		return MLX_FAILED;
	port->mac_filters[free_index] = mac;
	uint32_t first = uint32_t(mac), second = uint32_t(mac >> 32);
	uint32_t at = port->port_offset + PORT_MAC_FILTER + 8 * free_index;
	if ((st = nodnic_cmd_write(port->device, at, second)) || (st = nodnic_cmd_write(port->device, at + 4, first)))
		return st;
	return nodnic_port_set(port, NODNIC_FIELD_MAC_FILTERS, enables | 1u << free_index);
}

mlx_status nodnic_port_remove_mac_filter(nodnic_port* port, const uint8_t* value) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	uint64_t mac = filter_value(value);
	for (unsigned i = 0; i < NODNIC_MAC_FILTERS; i++) {
		if (!mac || port->mac_filters[i] != mac)
			continue;
		uint32_t enables;
		mlx_status st = nodnic_port_query(port, NODNIC_FIELD_MAC_FILTERS, &enables);
		if (st)
			return st;
		if (!(enables & (1u << i)))
			return MLX_FAILED;
		port->mac_filters[i] = 0;
		return nodnic_port_set(port, NODNIC_FIELD_MAC_FILTERS, enables & ~(1u << i));
	}
	return MLX_FAILED;
}

} // namespace tarn
