#pragma once
// Management datagrams: the SMI and GSI interfaces, transactions with resends, the
// agents that answer unsolicited MADs, and the subnet management agent.
#include "core/timer.h"
#include "net/infiniband/core.h"
#include "net/infiniband/mad_agent_order.h"
#include "support/endian.h"

namespace tarn {

constexpr unsigned IBMI_OBJECT = error_object(net_object::ib_mi);
constexpr int ENOMEM_MI = make_error(ENOMEM, IBMI_OBJECT);
constexpr int EINVAL_MI_HOP = make_error(EINVAL, IBMI_OBJECT);
constexpr int ETIMEDOUT_MI = make_error(ETIMEDOUT, IBMI_OBJECT);
constexpr int ECANCELED_MI = make_error(ECANCELED, IBMI_OBJECT);

constexpr size_t IB_MAD_SIZE = 256;

// Header fields (offsets into the MAD).
constexpr size_t MAD_BASE_VERSION = 0, MAD_MGMT_CLASS = 1, MAD_CLASS_VERSION = 2, MAD_METHOD = 3, MAD_STATUS = 4,
		 MAD_HOP_POINTER = 6, MAD_HOP_COUNT = 7, MAD_TID = 8, MAD_ATTR_ID = 16, MAD_ATTR_MOD = 20;
constexpr size_t SMP_DATA = 64, SMP_DR_RETURN_PATH = 192;
constexpr size_t SA_COMP_MASK = 48, SA_DATA = 56;
constexpr size_t CM_DATA = 24;

enum : uint8_t {
	IB_MGMT_CLASS_SUBN_LID_ROUTED = 0x01,
	IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE = 0x81,
	IB_MGMT_CLASS_SUBN_ADM = 0x03,
	IB_MGMT_CLASS_CM = 0x07,
};
enum : uint8_t {
	IB_MGMT_METHOD_GET = 0x01,
	IB_MGMT_METHOD_SET = 0x02,
	IB_MGMT_METHOD_SEND = 0x03,
	IB_MGMT_METHOD_DELETE = 0x15,
	IB_MGMT_METHOD_RESPONSE = 0x80, // bit of every response method
	IB_MGMT_METHOD_GET_RESP = 0x81,
};
constexpr uint16_t IB_SMP_STATUS_D_INBOUND = 0x8000;
constexpr uint16_t IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR = 0x000c;
constexpr uint16_t IB_MGMT_STATUS_INVALID_ATTR_VALUE = 0x001c;
constexpr uint32_t IB_TID_MAGIC = 0x5461726e;

enum : uint16_t {
	IB_SMP_ATTR_NODE_DESC = 0x0010,
	IB_SMP_ATTR_NODE_INFO = 0x0011,
	IB_SMP_ATTR_GUID_INFO = 0x0014,
	IB_SMP_ATTR_PORT_INFO = 0x0015,
	IB_SMP_ATTR_PKEY_TABLE = 0x0016,
	IB_SA_ATTR_PATH_REC = 0x0035,
	IB_SA_ATTR_MC_MEMBER_REC = 0x0038,
};

union ib_mad {
	uint8_t bytes[IB_MAD_SIZE];
	uint8_t mgmt_class() const { return bytes[MAD_MGMT_CLASS]; }
	uint8_t method() const { return bytes[MAD_METHOD]; }
	uint16_t status() const { return get_be16(bytes + MAD_STATUS); }
	uint16_t attr_id() const { return get_be16(bytes + MAD_ATTR_ID); }
	uint32_t attr_mod() const { return get_be32(bytes + MAD_ATTR_MOD); }
	void set_status(uint16_t v) { put_be16(bytes + MAD_STATUS, v); }
	uint8_t* data(size_t offset) { return bytes + offset; }
};
static_assert(sizeof(ib_mad) == IB_MAD_SIZE);

// Fills the common header of a request.
void ib_mad_init(ib_mad* mad, uint8_t mgmt_class, uint8_t class_version, uint8_t method, uint16_t attr_id,
		 uint32_t attr_mod);

struct ib_mad_interface {
	ib_device* ibdev;
	ib_completion_queue* cq;
	ib_queue_pair* qp;
	list_head madx; // pending transactions
};

struct ib_mad_transaction;
struct ib_mad_transaction_operations {
	void (*complete)(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx, int rc, ib_mad* mad,
			 ib_address_vector* av);
};

struct ib_mad_transaction {
	ib_mad_interface* mi;
	list_head list;
	retry_timer timer;
	ib_address_vector av;
	ib_mad mad;
	const ib_mad_transaction_operations* op;
	void* owner_priv;
};

struct ib_mad_agent {
	uint8_t mgmt_class;
	uint8_t class_version;
	uint16_t attr_id; // network order
	void (*handle)(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av);
};
TARN_TABLE_DECLARE(ib_mad_agent, ib_mad_agents);
#define IB_MAD_AGENT(order) TARN_TABLE_ENTRY(ib_mad_agents, order)

int ib_create_mi(ib_device* ibdev, ib_queue_pair_type type, ib_mad_interface** mi);
void ib_destroy_mi(ib_device* ibdev, ib_mad_interface* mi);
int ib_mi_send(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, const ib_address_vector* av);
ib_mad_transaction* ib_create_madx(ib_device* ibdev, ib_mad_interface* mi, const ib_mad* mad,
				   const ib_address_vector* av, const ib_mad_transaction_operations* op);
void ib_destroy_madx(ib_device* ibdev, ib_mad_interface* mi, ib_mad_transaction* madx);
// Whether the request has gone out at least once (the first send waits for the timer).
inline bool ib_madx_sent(const ib_mad_transaction* madx) { return madx->timer.count != 0; }
// The subnet manager as a destination on the GSI.
void ib_sm_av(const ib_device* ibdev, ib_address_vector* av);
int ib_create_sma(ib_device* ibdev, ib_mad_interface* mi);
void ib_destroy_sma(ib_device* ibdev, ib_mad_interface* mi);
// Answers a received request with `mad` rewritten in place as its GetResp.
void ib_sma_respond(ib_device* ibdev, ib_mad_interface* mi, ib_mad* mad, ib_address_vector* av);

} // namespace tarn
