/*
 * Gives drivers for InfiniBand hardware and the protocols above them one shared model of a port.
 * An upper layer opens a device, creates a completion queue, then a queue pair whose two work
 * queues report to such a queue. Buffers go in through the post calls and come back, with a result
 * code, through the callbacks in the completion queue's operations. Hardware drivers sit behind a
 * table of function pointers on the device, while protocols such as IPoIB join through a separate
 * ordered driver table. Teardown runs backwards: queue pair, completion queue, then close.
 */
#pragma once
// InfiniBand ports as the stack sees them: completion queues, queue pairs with their
// work queues, posting and completion of buffers, multicast attachment and port state.
#include "core/device.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/refcnt.h"
#include "core/tables.h"
#include "net/infiniband/driver_order.h"
#include "support/types.h"

namespace tarn {

constexpr unsigned IBCORE_OBJECT = error_object(net_object::infiniband);
constexpr int ENOMEM_IB = make_error(ENOMEM, IBCORE_OBJECT);
constexpr int ENOBUFS_IB = make_error(ENOBUFS, IBCORE_OBJECT);
constexpr int EINVAL_IB = make_error(EINVAL, IBCORE_OBJECT);
constexpr int ECANCELED_IB = make_error(ECANCELED, IBCORE_OBJECT);
constexpr int ENOTSUP_IB = make_error(ENOTSUP, IBCORE_OBJECT);
constexpr int ENOTCONN_IB_DOWN = make_error(ENOTCONN, IBCORE_OBJECT);
// The extra number keeps the two EINPROGRESS codes distinct, so a caller can tell a port in INIT
// from one in ARMED.
constexpr int EINPROGRESS_IB_INIT = make_error(EINPROGRESS, IBCORE_OBJECT, 1);
constexpr int EINPROGRESS_IB_ARMED = make_error(EINPROGRESS, IBCORE_OBJECT, 2);

// Port states (PortInfo encoding).
enum : uint8_t { IB_PORT_STATE_DOWN = 1, IB_PORT_STATE_INIT = 2, IB_PORT_STATE_ARMED = 3, IB_PORT_STATE_ACTIVE = 4 };

constexpr size_t IB_MAX_PAYLOAD = 2048;
constexpr unsigned IB_QKEY_GSI = 0x80010000;
// The multicast range includes both ends. 0xffff lies just above it and is not a multicast LID.
constexpr uint16_t IB_LID_MULTICAST_START = 0xc000;
constexpr uint16_t IB_LID_MULTICAST_END = 0xfffe;
constexpr uint16_t IB_LID_PERMISSIVE = 0xffff; // also the device's LID while none is known

struct ib_gid {
	uint8_t bytes[16]; // subnet prefix, then GUID
	const uint8_t* prefix() const { return bytes; }
	const uint8_t* guid() const { return bytes + 8; }
};

// Names one end of a transfer, as destination or as source. Only the VLAN members have defaults,
// so a plain local variable leaves the rest indeterminate; start from ib_address_vector{} when
// filling in just some members.
struct ib_address_vector {
	unsigned long qpn;
	unsigned long qkey;
	uint32_t lid;
	uint32_t rate; // 0: the core picks 2
	uint32_t sl;
	// Says whether gid holds anything; readers test this before looking at gid.
	uint32_t gid_present;
	ib_gid gid;
	uint32_t vlan_present = 0; // Ethernet queue pairs
	uint32_t vlan = 0;
};

enum ib_queue_pair_type : int32_t { IB_QPT_SMI = 0, IB_QPT_GSI = 1, IB_QPT_UD = 2, IB_QPT_RC = 3, IB_QPT_ETH = 4 };

struct ib_device;
struct ib_queue_pair;
struct ib_completion_queue;
struct ib_mad_interface;
union ib_mad;

struct ib_completion_queue_operations {
	void (*complete_send)(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc);
	// A non-zero rc also arrives here, with the buffer still to be disposed of. Receivers must be
	// ready for a null source: IPoIB rejects such a packet because it cannot name the sender.
	void (*complete_recv)(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, ib_address_vector* source,
			      io_buffer* iobuf, int rc);
};

struct ib_work_queue {
	ib_queue_pair* qp;
	// Both queues of a pair share its number, so ib_find_wq needs this direction as well as the
	// number to pick one.
	int32_t is_send;
	ib_completion_queue* cq;
	list_head list; // in the CQ's work_queues
	uint32_t psn;
	uint32_t num_wqes;
	uint32_t fill;
	unsigned long next_idx;
	// One slot per posted buffer. ib_take_iob clears the slot it takes, so a second completion for
	// the same index finds it empty and is counted as a stray.
	io_buffer** iobufs;
	void* drv_priv;
};

struct ib_queue_pair_operations {
	// Lets the owner choose the layout of receive buffers. IPoIB uses it to reserve headroom for a
	// header longer than the one on the wire.
	io_buffer* (*alloc_iob)(size_t len);
};

struct ib_multicast_gid {
	list_head list;
	ib_gid gid;
};

struct ib_queue_pair {
	ib_device* ibdev;
	list_head list;
	const char* name;
	unsigned long qpn;
	unsigned long ext_qpn;
	ib_queue_pair_type type;
	unsigned long qkey;
	// Both work queues are embedded, so they live exactly as long as the queue pair. Their list
	// nodes sit in completion queues, which is why the pair has to be destroyed before the
	// completion queue it uses.
	ib_work_queue send;
	ib_work_queue recv;
	list_head mgids;
	ib_address_vector av;
	const ib_queue_pair_operations* op;
	void* drv_priv;
	// Belongs to the upper layer. Its completion callbacks read it back, so it must be set before
	// the first buffer is posted.
	void* owner_priv;
};

struct ib_completion_queue {
	ib_device* ibdev;
	list_head list;
	unsigned long cqn;
	uint32_t num_cqes;
	unsigned long next_idx;
	// Several work queues can report to one completion queue; IPoIB links both its send and its
	// receive queue here.
	list_head work_queues;
	const ib_completion_queue_operations* op;
	void* drv_priv;
};

struct ib_device_operations {
	int (*create_cq)(ib_device* ibdev, ib_completion_queue* cq);
	void (*destroy_cq)(ib_device* ibdev, ib_completion_queue* cq);
	int (*create_qp)(ib_device* ibdev, ib_queue_pair* qp);
	int (*modify_qp)(ib_device* ibdev, ib_queue_pair* qp);
	void (*destroy_qp)(ib_device* ibdev, ib_queue_pair* qp);
	int (*post_send)(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf);
	int (*post_recv)(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf);
	void (*poll_cq)(ib_device* ibdev, ib_completion_queue* cq);
	void (*poll_eq)(ib_device* ibdev);
	int (*open)(ib_device* ibdev);
	void (*close)(ib_device* ibdev);
	int (*mcast_attach)(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
	void (*mcast_detach)(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
	int (*set_port_info)(ib_device* ibdev, ib_mad* mad);
	int (*set_pkey_table)(ib_device* ibdev, ib_mad* mad);
};

struct ib_device {
	refcount refcnt;
	list_head list;
	// A second node, apart from list, so a device can be on the registered and the open list at
	// once.
	list_head open_list;
	uint32_t index;
	char name[8];
	device* dev;
	list_head cqs;
	list_head qps;
	const ib_device_operations* op;
	uint32_t port;
	// IPoIB joins its broadcast group only while this is non-zero. Each successful ib_open needs a
	// matching ib_close.
	uint32_t open_count;
	// Holds an IB_PORT_STATE value. IPoIB transmits only in the ACTIVE state.
	uint8_t port_state;
	uint8_t link_width_supported, link_width_enabled, link_width_active;
	uint8_t link_speed_supported, link_speed_enabled, link_speed_active;
	uint8_t node_guid[8];
	ib_gid gid;
	uint16_t lid;
	uint16_t sm_lid;
	uint8_t sm_sl;
	uint16_t pkey;
	uint32_t rdma_key;
	ib_mad_interface* smi;
	ib_mad_interface* gsi;
	uint8_t ll_addr[6];
	void* drv_priv;
	// Completions the driver reported for no known work queue or an empty slot.
	uint32_t stray_completions;
};

// A protocol that attaches to IB devices, not a driver for the hardware. notify tells it about
// port changes, and remove must undo what probe did for that same device.
struct ib_driver {
	const char* name;
	int (*probe)(ib_device* ibdev);
	void (*notify)(ib_device* ibdev);
	void (*remove)(ib_device* ibdev);
};
TARN_TABLE_DECLARE(ib_driver, ib_drivers);
#define IB_DRIVER(order) TARN_TABLE_ENTRY(ib_drivers, order)

extern list_head ib_devices;
extern list_head open_ib_devices;

// ---- the HCA driver's calls -----------------------------------------------------------
ib_device* alloc_ibdev(size_t priv_size);
int register_ibdev(ib_device* ibdev);
void unregister_ibdev(ib_device* ibdev);
inline void ibdev_put(ib_device* ibdev) { ref_put(&ibdev->refcnt); }
// The cast is unchecked, so T must be the type the driver really stored in drv_priv.
template <typename T> T* ib_get_drvdata(ib_device* ibdev) { return static_cast<T*>(ibdev->drv_priv); }

ib_work_queue* ib_find_wq(ib_completion_queue* cq, unsigned long qpn, int is_send);
void ib_complete_send(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf, int rc);
void ib_complete_recv(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* dest, ib_address_vector* source,
		      io_buffer* iobuf, int rc);
// Takes the buffer a driver's completion names: the slot's buffer, cleared, or none when
// the queue is unknown or the slot empty (the stray is counted on the device).
io_buffer* ib_take_iob(ib_device* ibdev, ib_work_queue* wq, unsigned long idx);
void ib_link_state_changed(ib_device* ibdev);

// ---- the upper layers' calls ----------------------------------------------------------
int ib_create_cq(ib_device* ibdev, unsigned num_cqes, const ib_completion_queue_operations* op,
		 ib_completion_queue** cq);
void ib_destroy_cq(ib_device* ibdev, ib_completion_queue* cq);
int ib_create_qp(ib_device* ibdev, ib_queue_pair_type type, unsigned num_send_wqes, ib_completion_queue* send_cq,
		 unsigned num_recv_wqes, ib_completion_queue* recv_cq, const ib_queue_pair_operations* op,
		 const char* name, ib_queue_pair** qp);
int ib_modify_qp(ib_device* ibdev, ib_queue_pair* qp);
void ib_destroy_qp(ib_device* ibdev, ib_queue_pair* qp);
int ib_post_send(ib_device* ibdev, ib_queue_pair* qp, const ib_address_vector* av, io_buffer* iobuf);
int ib_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf);
// Returns nothing, so a caller is not told when buffers could not be allocated or posted.
void ib_refill_recv(ib_device* ibdev, ib_queue_pair* qp);
void ib_poll_cq(ib_device* ibdev, ib_completion_queue* cq);
void ib_poll_eq(ib_device* ibdev);
int ib_open(ib_device* ibdev);
void ib_close(ib_device* ibdev);
int ib_link_rc(const ib_device* ibdev);
int ib_mcast_attach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
void ib_mcast_detach(ib_device* ibdev, ib_queue_pair* qp, const ib_gid* gid);
int ib_set_port_info(ib_device* ibdev, ib_mad* mad);
int ib_set_pkey_table(ib_device* ibdev, ib_mad* mad);
int ib_count_ports(const ib_device* ibdev);
ib_device* find_ibdev(const ib_gid* gid);
ib_device* last_opened_ibdev();
ib_queue_pair* ib_find_qp_qpn(ib_device* ibdev, unsigned long qpn);
ib_queue_pair* ib_find_qp_mgid(ib_device* ibdev, const ib_gid* gid);
void ib_step();

} // namespace tarn
