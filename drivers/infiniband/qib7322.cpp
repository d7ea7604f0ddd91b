// QLogic IBA7322: a dual-port HCA with no command interface, each active port its own
// IB device. Three sets of programmed-I/O send buffers (one shared, one per port for the
// SMI), six receive contexts split between the ports. Everything is polled.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_backup.h"
#include "drivers/infiniband/qib.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/infiniband/core.h"
#include "net/infiniband/mad.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint64_t IBA7322_REGS_LEN = 0x400000;
constexpr uint32_t IBA7322_REVISION = 0x00;
constexpr unsigned IBA7322_REVISION_BOARD_SHIFT = 32;
constexpr uint64_t IBA7322_BOARD_DUAL = 6;
constexpr uint32_t IBA7322_CONTROL = 0x08;
constexpr uint64_t IBA7322_CONTROL_RESET = 1;
constexpr uint32_t IBA7322_RCV_CTRL = 0x100;
constexpr uint64_t IBA7322_RCV_CTRL_INIT = 0x800000000000;
// Context c is switched on by bit 20 + c of the shared receive control, and also by bit c of its
// port's own receive control. Both must be set for it to receive.
constexpr unsigned IBA7322_RCV_CTRL_CTX_SHIFT = 20;
constexpr uint32_t IBA7322_RCV_HDR_COUNT = 0x118;
constexpr uint32_t IBA7322_RCV_HDR_ENTSIZE = 0x120;
constexpr uint32_t IBA7322_RCV_EGR_BASE = 0x138;
constexpr uint32_t IBA7322_EXT_CTRL = 0xc8;
constexpr uint32_t IBA7322_GPIO_IN = 0xc0;
constexpr uint32_t IBA7322_GPIO_OUT = 0xe0;
constexpr uint32_t IBA7322_ACTIVE_PORTS = 0x198;
constexpr uint32_t IBA7322_SEND_CTRL = 0x1c0;
constexpr uint64_t IBA7322_SEND_CTRL_INIT = 4;
constexpr uint32_t IBA7322_SEND_BUF_BASE = 0x1c8;
// The register packs two 21-bit offsets: the shared buffers' base in the low half, the SMI
// buffers' base from bit 32 up.
constexpr uint64_t IBA7322_SEND_BUF_BASE_MASK = 0x1fffff;
constexpr unsigned IBA7322_SEND_BUF_BASE_VL15_SHIFT = 32;
constexpr uint32_t IBA7322_SEND_AVAIL_ADDR = 0x1e0;
constexpr uint32_t IBA7322_RCV_HDR_ADDR = 0x280;
constexpr uint32_t IBA7322_RCV_TAIL_ADDR = 0x340;
constexpr uint32_t IBA7322_IBSD_CLAIM = 0x460;
constexpr uint32_t IBA7322_IBSD_ACCESS = 0x468;
constexpr uint64_t IBA7322_IBSD_WRITE = 1u << 27;
constexpr uint64_t IBA7322_IBSD_DONE = 1u << 31;
constexpr unsigned IBA7322_IBSD_ADDR_SHIFT = 16;
constexpr uint64_t IBA7322_IBSD_ADDR_MASK = 0xffff;
constexpr unsigned IBA7322_IBSD_DATA_SHIFT = 32;
constexpr uint64_t IBA7322_IBSD_DATA_MASK = 0xffff;
constexpr uint64_t IBA7322_SERDES_CLEAR = uint64_t(7) << 9;

// Per-port registers of port 1; port 2's lie 0x1000 higher.
constexpr uint32_t IBA7322_PORT_STRIDE = 0x1000;
constexpr uint32_t IBA7322_P_ERR_STATUS = 0x1088;
constexpr uint32_t IBA7322_P_ERR_CLEAR = 0x1090;
constexpr uint64_t IBA7322_P_ERR_IB_STATUS = uint64_t(1) << 58;
constexpr uint32_t IBA7322_P_RCV_CTRL = 0x1100;
constexpr uint64_t IBA7322_P_RCV_CTRL_INIT = 0x38000000000;
constexpr uint32_t IBA7322_P_RCV_HDR_OFFSET = 0x1108;
constexpr uint64_t IBA7322_P_RCV_HDR_OFFSET_INIT = 0xdead0;
constexpr uint32_t IBA7322_P_QP_MAP0 = 0x1110;
constexpr uint32_t IBA7322_P_QP_MAP1 = 0x1118;
constexpr uint32_t IBA7322_P_QP_MAP_CTX = 0x1170;
constexpr uint32_t IBA7322_P_SEND_CTRL = 0x11c0;
constexpr uint32_t IBA7322_P_IBC_STATUS_A = 0x1280;
constexpr uint32_t IBA7322_P_IBC_STATUS_A_INIT = 0x1f7;
constexpr uint32_t IBA7322_P_IBC_STATUS_B = 0x12f8;
constexpr uint32_t IBA7322_P_IB_STATUS = 0x1540;
constexpr unsigned IBA7322_IB_STATE_SHIFT = 5;
constexpr uint64_t IBA7322_IB_STATE_MASK = 7;
constexpr uint64_t IBA7322_IB_STATUS_DDR = 1u << 8;
constexpr uint64_t IBA7322_IB_STATUS_4X = 1u << 9;
constexpr uint32_t IBA7322_P_IB_CONTROL = 0x1560;
constexpr uint64_t IBA7322_P_IB_CONTROL_INIT = 0xff43200503;
constexpr unsigned IBA7322_IB_CONTROL_CMD_SHIFT = 19;
constexpr uint64_t IBA7322_IB_CONTROL_CMD_MASK = uint64_t(3) << IBA7322_IB_CONTROL_CMD_SHIFT;
constexpr uint64_t IBA7322_IB_CONTROL_LINK_EN = uint64_t(1) << 61;
constexpr uint32_t IBA7322_P_IB_CONTROL_B = 0x1568;
constexpr uint64_t IBA7322_IB_CONTROL_B_CLEAR =
	(1u << 0) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 16) | (1u << 17);
constexpr uint64_t IBA7322_IB_CONTROL_B_SET = (1u << 2) | (1u << 5);
constexpr uint32_t IBA7322_P_IB_SERDES_CTRL = 0x15d8;

// Per-context user registers.
constexpr uint32_t IBA7322_USER_BASE = 0x200000;
constexpr uint32_t IBA7322_USER_STRIDE = 0x10000;
constexpr uint32_t IBA7322_USER_HDR_HEAD = 0x08;
constexpr uint32_t IBA7322_USER_EGR_HEAD = 0x18;

// Each poll is followed by a 1 us delay, so an access is given up after at least 500 us.
constexpr unsigned IBA7322_ACCESS_POLLS = 500;
constexpr unsigned IBA7322_PORT_STATE_POLLS = 20;
constexpr unsigned IBA7322_RESET_MS = 1000;

// ---- layout ----------------------------------------------------------------------------------

constexpr unsigned IBA7322_NUM_PORTS = 2;
// Contexts alternate between the ports: 0, 2 and 4 serve port 1, and 1, 3 and 5 serve port 2.
constexpr unsigned IBA7322_NUM_CONTEXTS = 6;
constexpr unsigned IBA7322_HDRQ_ENTRIES = 8;
constexpr uint32_t IBA7322_EGR_LOW_COUNT = 1024;
constexpr uint32_t IBA7322_EGR_COUNT = 4096;
constexpr uint32_t IBA7322_EGR_CTX1_OFFSET = 0x2000;
constexpr uint32_t IBA7322_EGR_CTX2_OFFSET = 0x4000;
constexpr uint32_t IBA7322_EGR_STRIDE = 0x8000;
constexpr size_t IBA7322_AVAIL_LEN = 48;
constexpr size_t IBA7322_AVAIL_ALIGN = 64;
// The top bit of a stored buffer number is a generation flag that flips at each use. The low 15
// bits are the buffer's number on the adapter.
constexpr uint16_t IBA7322_SEND_BUF_GEN = 0x8000;
constexpr uint16_t IBA7322_SEND_BUF_NUM = 0x7fff;
constexpr unsigned IBA7322_PBC_PORT_SHIFT = 58;
constexpr uint64_t IBA7322_PBC_VL15 = uint64_t(1) << 63;

struct iba7322_set_layout {
	uint32_t offset; // from the base register's field
	bool vl15;       // the upper field of the base register
	uint32_t size;
	uint32_t first;
	uint32_t count;
};
// Indexed by 0 for ordinary queue pairs and by the port number, 1 or 2, for that port's SMI. The
// two SMI sets lie back to back, 0x40000 + 0x2000 = 0x42000, and their offsets count from the
// upper base field.
static const iba7322_set_layout iba7322_sets[3] = {
	{.offset = 0, .vl15 = false, .size = 0x1000, .first = 0, .count = 32},
	{.offset = 0x40000, .vl15 = true, .size = 0x2000, .first = 0xa0, .count = 1},
	{.offset = 0x42000, .vl15 = true, .size = 0x2000, .first = 0xa1, .count = 1},
};

// ---- errors ----------------------------------------------------------------------------------

constexpr unsigned IBA7322_OBJECT = error_object(driver_object::qib7322);
constexpr int ENODEV_IBA7322_BAR = make_error(ENODEV, IBA7322_OBJECT); // no memory BAR
constexpr int ENOMEM_IBA7322 = make_error(ENOMEM, IBA7322_OBJECT);
constexpr int ENOENT_IBA7322_CONTEXT = make_error(ENOENT, IBA7322_OBJECT);        // port's contexts in use
constexpr int ENOBUFS_IBA7322 = make_error(ENOBUFS, IBA7322_OBJECT);              // send set empty
constexpr int ETIMEDOUT_IBA7322_ACCESS = make_error(ETIMEDOUT, IBA7322_OBJECT);   // SerDes access
// The extra argument keeps this timeout's code distinct from the SerDes one, which has the same
// errno and object.
constexpr int ETIMEDOUT_IBA7322_STATE = make_error(ETIMEDOUT, IBA7322_OBJECT, 1); // port state not reached
constexpr int EINVAL_IBA7322_STATE = make_error(EINVAL, IBA7322_OBJECT);          // port state out of range

// ---- the driver's record ---------------------------------------------------------------------

struct iba7322_sendbufs {
	// Offset of the set's first buffer within the register window, not a bus address.
	uint64_t base;
	uint32_t size;
	// Adapter-wide number of the set's first buffer. It is subtracted from a buffer's number to
	// find its place within the set.
	uint32_t first;
	uint32_t count;
	// The counters run freely and are reduced modulo count only when they index numbers. take -
	// put is the number of buffers in use, so both at 0 means the whole set is available. Wrapping
	// at 2^32 keeps the ring in step only while count is a power of two, as 32 and 1 are.
	uint32_t put;
	uint32_t take;
	// A ring of available buffer numbers, each with the generation flag of its last use. It is
	// allocated in one block with the header, with count entries.
	uint16_t numbers[];
};

struct iba7322_send_work_queue {
	// Borrowed from the adapter's record. Queue pairs other than SMI ones share set 0 across both
	// ports, so one of them can use up the others' buffers.
	iba7322_sendbufs* set;
	uint16_t* bufs; // buffer number (with its generation flag) per WQE
	// Unlike a set's counters, prod and cons are kept reduced to 0..num_wqes-1 and index bufs and
	// the queue's iobufs directly.
	uint32_t prod;
	uint32_t cons;
};

// One record per PCI device, shared by both ports' IB devices through their driver data. It must
// outlive both of them.
struct iba7322 {
	io_window regs;
	// A nonzero entry reserves the context with the same index in both send and recv. Creating a
	// queue pair sets it, and destroying one or failing to create it clears it.
	uint8_t ctx_inuse[IBA7322_NUM_CONTEXTS];
	iba7322_send_work_queue send[IBA7322_NUM_CONTEXTS];
	qib_recv_work_queue recv[IBA7322_NUM_CONTEXTS];
	// The adapter is given this block's bus address and reports the state of the send buffers
	// here, so it may be freed only after sending is switched off.
	uint64_t* avail;
	iba7322_sendbufs* sets[3];
	qib_i2c i2c;
	uint8_t guid[8];
	ib_device* ibdev[IBA7322_NUM_PORTS];
	unsigned long cq_counter;
	qib_recv_scratch scratch;
};

static iba7322* iba7322_of(ib_device* ibdev) { return ib_get_drvdata<iba7322>(ibdev); }
// Ports are numbered from 1: register 0x1540 stays as it is for port 1 and becomes 0x2540 for port
// 2.
static uint32_t iba7322_port_reg(const ib_device* ibdev, uint32_t reg) {
	return reg + (ibdev->port - 1) * IBA7322_PORT_STRIDE;
}
// For example, the header head of context 3 is at 0x200000 + 3 * 0x10000 + 0x08 = 0x230008.
static uint32_t iba7322_user_reg(unsigned ctx, uint32_t reg) {
	return IBA7322_USER_BASE + ctx * IBA7322_USER_STRIDE + reg;
}

// ---- link state ------------------------------------------------------------------------------

static void iba7322_link_state(ib_device* ibdev) {
	iba7322* qib = iba7322_of(ibdev);
	uint64_t status = qib->regs.read64(iba7322_port_reg(ibdev, IBA7322_P_IB_STATUS));
	unsigned state = unsigned((status >> IBA7322_IB_STATE_SHIFT) & IBA7322_IB_STATE_MASK);
	// The LEDs: port 1 in bits 1 (link) and 0 (active), port 2 in bits 3 and 2.
	unsigned shift = 2 * (ibdev->port - 1);
	// This register is also the output enable of the I2C lines and holds the other port's LEDs, so
	// only this port's two bits may change.
	uint64_t ext = qib->regs.read64(IBA7322_EXT_CTRL) & ~(uint64_t(3) << shift);
	if (state != 0)
		ext |= uint64_t(2) << shift;
	if (state > 2)
		ext |= uint64_t(1) << shift;
	qib->regs.write64(IBA7322_EXT_CTRL, ext);
	// The hardware counts states from 0 and PortInfo from 1: hardware state 3 is reported as 4,
	// active.
	ibdev->port_state = uint8_t(state + 1);
	ibdev->link_width_active = (status & IBA7322_IB_STATUS_4X) ? 2 : 1;
	ibdev->link_speed_active = (status & IBA7322_IB_STATUS_DDR) ? 2 : 1;
	ib_link_state_changed(ibdev);
}

// The PortInfo state is 4 bits; the adapter's link command takes down..active only.
static int iba7322_set_port_info(ib_device* ibdev, ib_mad* mad) {
	iba7322* qib = iba7322_of(ibdev);
	// The low four bits hold the requested port state. Zero asks for no change, so it skips the
	// command and only refreshes the link state.
	unsigned p = mad->bytes[0x60] & 0xf;
	int rc = 0;
	if (p > IB_PORT_STATE_ACTIVE)
		return EINVAL_IBA7322_STATE;
	if (p != 0) {
		uint32_t ctl_reg = iba7322_port_reg(ibdev, IBA7322_P_IB_CONTROL);
		// The rest of the control word is kept, above all the link enable bit that open set. The
		// command field has two bits, which is why states above active are refused first: active,
		// 4, is sent as 3.
		uint64_t ctl = qib->regs.read64(ctl_reg) & ~IBA7322_IB_CONTROL_CMD_MASK;
		qib->regs.write64(ctl_reg, ctl | uint64_t(p - 1) << IBA7322_IB_CONTROL_CMD_SHIFT);
		// Assume a timeout until a poll sees the requested state. At most 20 polls are made, 1 us
		// apart.
		rc = ETIMEDOUT_IBA7322_STATE;
		for (unsigned i = 0; i < IBA7322_PORT_STATE_POLLS; i++) {
			uint64_t s = qib->regs.read64(iba7322_port_reg(ibdev, IBA7322_P_IB_STATUS));
			if (((s >> IBA7322_IB_STATE_SHIFT) & IBA7322_IB_STATE_MASK) == p - 1) {
				rc = 0;
				break;
			}
			udelay(1);
		}
	}
	// Runs on a timeout too, so the core sees the state the port actually reached rather than the
	// one requested.
	iba7322_link_state(ibdev);
	return rc;
}

// Stands in for an event queue by polling the port's error status. Only the link status bit leads
// to any action; the other bits are just acknowledged.
static void iba7322_poll_eq(ib_device* ibdev) {
	iba7322* qib = iba7322_of(ibdev);
	uint64_t r = qib->regs.read64(iba7322_port_reg(ibdev, IBA7322_P_ERR_STATUS));
	if (r == 0)
		return;
	// Acknowledge before reading the link state: a change that arrives after this write sets the
	// bit again and is seen by the next poll. In the other order it could be cleared unseen.
	qib->regs.write64(iba7322_port_reg(ibdev, IBA7322_P_ERR_CLEAR), r);
	if (r & IBA7322_P_ERR_IB_STATUS)
		iba7322_link_state(ibdev);
}

// ---- queues ----------------------------------------------------------------------------------

static int iba7322_create_cq(ib_device* ibdev, ib_completion_queue* cq) {
	// The adapter has no completion queue object, so a number is enough. The counter is shared by
	// both ports and the first number is 1.
	cq->cqn = ++iba7322_of(ibdev)->cq_counter;
	return 0;
}

static void iba7322_destroy_cq(ib_device*, ib_completion_queue*) {}

// Inverse of the numbering in create_qp: queue pair 2 is context 2 on port 1 and context 3 on port
// 2.
static unsigned iba7322_ctx_of(const ib_device* ibdev, const ib_queue_pair* qp) {
	return unsigned(qp->qpn) + ibdev->port - 1;
}

// Switches a context off at both levels of receive control. It must come before qib_recv_free,
// since the adapter writes into the memory that call releases.
static void iba7322_rcv_disable(iba7322* qib, ib_device* ibdev, unsigned ctx) {
	io_window& r = qib->regs;
	uint32_t port_ctrl = iba7322_port_reg(ibdev, IBA7322_P_RCV_CTRL);
	r.write64(port_ctrl, r.read64(port_ctrl) & ~(uint64_t(1) << ctx));
	r.write64(IBA7322_RCV_CTRL,
		  r.read64(IBA7322_RCV_CTRL) & ~(uint64_t(1) << ((ctx + IBA7322_RCV_CTRL_CTX_SHIFT) % 64)));
	mb();
	// Reading the register back pushes the posted writes out to the adapter, so the caller does
	// not free the rings while the disable is still on its way.
	r.read64(IBA7322_RCV_CTRL);
}

// Takes the first free context of the port, allocates and enables its receive side, then attaches
// a send buffer set. A failure undoes the steps in reverse order and leaves the context free
// again.
static int iba7322_create_qp(ib_device* ibdev, ib_queue_pair* qp) {
	iba7322* qib = iba7322_of(ibdev);
	io_window& r = qib->regs;
	unsigned ctx = ibdev->port - 1;
	// Steps by two to stay on this port's contexts: port 2 tries 1, 3 and 5, then gives up when 7
	// is out of range.
	while (ctx < IBA7322_NUM_CONTEXTS && qib->ctx_inuse[ctx])
		ctx += IBA7322_NUM_PORTS;
	if (ctx >= IBA7322_NUM_CONTEXTS)
		return ENOENT_IBA7322_CONTEXT;
	iba7322_send_work_queue* send = &qib->send[ctx];
	qib_recv_work_queue* recv = &qib->recv[ctx];
	int rc;

	qib->ctx_inuse[ctx] = 1;
	// Queue pair numbers are relative to the port, so both ports hand out 0, 2 and 4.
	qp->qpn = ctx - (ibdev->port - 1);
	qp->send.drv_priv = send;
	qp->recv.drv_priv = recv;
	rc = qib_recv_alloc(recv, qp->recv.num_wqes);
	if (rc != 0)
		goto err_alloc;

	// The adapter must know where to write headers and the tail before the context is enabled
	// below. Otherwise a packet could be written through a stale address.
	r.write64(IBA7322_RCV_HDR_ADDR + 8 * ctx, virt_to_bus(recv->hdrq) & ~uint64_t(3));
	r.write64(IBA7322_RCV_TAIL_ADDR + 8 * ctx, virt_to_bus(&recv->tail) & ~uint64_t(3));
	// The head register offsets were worked out once by init_registers, which must have run before
	// any queue pair is created.
	r.write64(recv->hdr_head_reg, QIB_HDR_HEAD_UPDATE);
	r.write64(recv->egr_head_reg, 1);
	{
		uint32_t port_ctrl = iba7322_port_reg(ibdev, IBA7322_P_RCV_CTRL);
		// Read, modify and write: the other contexts' enable bits share both of these registers.
		r.write64(port_ctrl, r.read64(port_ctrl) | (uint64_t(1) << ctx));
		r.write64(IBA7322_RCV_CTRL,
			  r.read64(IBA7322_RCV_CTRL) | (uint64_t(1) << ((ctx + IBA7322_RCV_CTRL_CTX_SHIFT) % 64)));
	}

	send->set = qib->sets[qp->type == IB_QPT_SMI ? ibdev->port : 0];
	// At least one entry is allocated even for an empty send queue, so a null result can only mean
	// that memory ran out.
	send->bufs = static_cast<uint16_t*>(zalloc(sizeof(uint16_t) * (qp->send.num_wqes ? qp->send.num_wqes : 1)));
	if (!send->bufs) {
		rc = ENOMEM_IBA7322;
		goto err_send;
	}
	send->prod = 0;
	send->cons = 0;
	return 0;

err_send:
	// The context is already enabled at this point, so it has to be stopped before its rings are
	// freed.
	iba7322_rcv_disable(qib, ibdev, ctx);
	qib_recv_free(recv);
err_alloc:
	qib->ctx_inuse[ctx] = 0;
	return rc;
}

static void iba7322_destroy_qp(ib_device* ibdev, ib_queue_pair* qp) {
	iba7322* qib = iba7322_of(ibdev);
	unsigned ctx = iba7322_ctx_of(ibdev, qp);
	iba7322_send_work_queue* send = &qib->send[ctx];
	// Buffers of sends still outstanding go back to their set, or they would be lost.
	for (unsigned i = 0; i < qp->send.fill; i++) {
		send->set->numbers[send->set->put % send->set->count] =
			send->bufs[(send->cons + i) % qp->send.num_wqes];
		send->set->put++;
	}
	free(send->bufs);
	send->bufs = nullptr;
	iba7322_rcv_disable(qib, ibdev, ctx);
	qib_recv_free(&qib->recv[ctx]);
	qib->ctx_inuse[ctx] = 0;
}

// Takes a buffer from the queue's set and copies the packet into it by programmed I/O. There is no
// check of room in the queue here, so the caller must not post beyond num_wqes.
static int iba7322_post_send(ib_device* ibdev, ib_queue_pair* qp, ib_address_vector* av, io_buffer* iobuf) {
	iba7322* qib = iba7322_of(ibdev);
	auto* send = static_cast<iba7322_send_work_queue*>(qp->send.drv_priv);
	iba7322_sendbufs* set = send->set;
	// The subtraction is unsigned and stays right when the counters wrap. With 32 buffers, take 40
	// and put 8 means that none is left.
	if (set->take - set->put >= set->count)
		return ENOBUFS_IBA7322;
	// Flip the flag for this use: a buffer last used as 0x0003 goes out as 0x8003, and the time
	// after that as 0x0003 again. Completion is recognised by comparing this flag with the avail
	// block.
	uint16_t n = uint16_t(set->numbers[set->take % set->count] ^ IBA7322_SEND_BUF_GEN);
	set->take++;

	unsigned slot = send->prod;
	qp->send.iobufs[slot] = iobuf;
	send->bufs[slot] = n;
	// The flag is stripped before the address is worked out: 0x8003 in set 0 gives base + 3 *
	// 0x1000.
	uint64_t offset = set->base + uint64_t((n & IBA7322_SEND_BUF_NUM) - set->first) * set->size;
	uint64_t pbc = uint64_t(ibdev->port - 1) << IBA7322_PBC_PORT_SHIFT;
	if (qp->type == IB_QPT_SMI)
		pbc |= IBA7322_PBC_VL15;
	qib_write_packet(qib->regs, offset, pbc, ibdev, qp, av, iobuf);
	send->prod = (send->prod + 1) % qp->send.num_wqes;
	return 0;
}

// Completes sends strictly in the order posted and stops at the first buffer still busy, even if
// later ones are done.
static void iba7322_poll_send(ib_device* ibdev, ib_queue_pair* qp) {
	iba7322* qib = iba7322_of(ibdev);
	auto* send = static_cast<iba7322_send_work_queue*>(qp->send.drv_priv);
	iba7322_sendbufs* set = send->set;
	while (qp->send.fill) {
		unsigned slot = send->cons;
		uint16_t n = send->bufs[slot];
		rmb();
		if (!qib_send_buf_done(qib->avail, n & IBA7322_SEND_BUF_NUM, n & IBA7322_SEND_BUF_GEN))
			break;
		io_buffer* iob = qp->send.iobufs[slot];
		qp->send.iobufs[slot] = nullptr;
		send->bufs[slot] = 0;
		// The number goes back with its flag unchanged, because the next post_send derives its new
		// flag from it.
		set->numbers[set->put % set->count] = n;
		set->put++;
		// The slot is emptied and cons moved on before the completion is reported, so the queue is
		// consistent if the completion leads to another post. This function does not lower fill
		// itself.
		send->cons = (send->cons + 1) % qp->send.num_wqes;
		ib_complete_send(ibdev, qp, iob, 0);
	}
}

static int iba7322_post_recv(ib_device* ibdev, ib_queue_pair* qp, io_buffer* iobuf) {
	return qib_post_recv(iba7322_of(ibdev)->regs, qp, iobuf);
}

static void iba7322_poll_cq(ib_device* ibdev, ib_completion_queue* cq) {
	iba7322* qib = iba7322_of(ibdev);
	// The safe form of the loop permits the current work queue to leave the list while its
	// completions are handled.
	list_for_each_entry_safe(wq, &cq->work_queues, ib_work_queue, list) {
		if (wq->is_send) {
			iba7322_poll_send(ibdev, wq->qp);
		} else {
			unsigned max = wq->qp->type == IB_QPT_SMI ? 1 : IBA7322_HDRQ_ENTRIES;
			qib_poll_recv(ibdev, qib->regs, wq->qp, &qib->scratch, max);
		}
	}
}

static int iba7322_modify_qp(ib_device*, ib_queue_pair*) { return 0; }

static int iba7322_open(ib_device* ibdev) {
	iba7322* qib = iba7322_of(ibdev);
	uint32_t reg = iba7322_port_reg(ibdev, IBA7322_P_IB_CONTROL);
	// The initial control value leaves this bit clear, so a port's link stays disabled from probe
	// until it is opened.
	qib->regs.write64(reg, qib->regs.read64(reg) | IBA7322_IB_CONTROL_LINK_EN);
	return 0;
}

static void iba7322_close(ib_device* ibdev) {
	iba7322* qib = iba7322_of(ibdev);
	uint32_t reg = iba7322_port_reg(ibdev, IBA7322_P_IB_CONTROL);
	qib->regs.write64(reg, qib->regs.read64(reg) & ~IBA7322_IB_CONTROL_LINK_EN);
}

// Multicast attach and partition key updates need no register work in this driver, so they succeed
// without doing anything.
static int iba7322_mcast_attach(ib_device*, ib_queue_pair*, const ib_gid*) { return 0; }
static void iba7322_mcast_detach(ib_device*, ib_queue_pair*, const ib_gid*) {}
static int iba7322_set_pkey_table(ib_device*, ib_mad*) { return 0; }

static const ib_device_operations iba7322_ib_operations = {
	.create_cq = iba7322_create_cq,
	.destroy_cq = iba7322_destroy_cq,
	.create_qp = iba7322_create_qp,
	.modify_qp = iba7322_modify_qp,
	.destroy_qp = iba7322_destroy_qp,
	.post_send = iba7322_post_send,
	.post_recv = iba7322_post_recv,
	.poll_cq = iba7322_poll_cq,
	.poll_eq = iba7322_poll_eq,
	.open = iba7322_open,
	.close = iba7322_close,
	.mcast_attach = iba7322_mcast_attach,
	.mcast_detach = iba7322_mcast_detach,
	.set_port_info = iba7322_set_port_info,
	.set_pkey_table = iba7322_set_pkey_table,
};

// ---- probe and remove ------------------------------------------------------------------------

static void iba7322_reset(pci_device* pci, iba7322* qib) {
	pci_config_backup backup;
	// The reset can wipe configuration space, including the BAR the registers are reached through.
	// It is saved first, and no register may be touched until it has been restored.
	pci_backup(pci, &backup, nullptr);
	qib->regs.write64(IBA7322_CONTROL, IBA7322_CONTROL_RESET);
	mdelay(IBA7322_RESET_MS);
	pci_restore(pci, &backup, nullptr);
}

static void iba7322_free_sets(iba7322* qib) {
	for (auto*& set : qib->sets) {
		free(set);
		// The loop variable is a reference, so this clears the pointer in the record itself and
		// leaves no stale set behind.
		set = nullptr;
	}
}

// Builds the three rings from the layout table and the base register. On failure it frees the sets
// already made, so the caller has none to release.
static int iba7322_alloc_sets(iba7322* qib) {
	uint64_t base = qib->regs.read64(IBA7322_SEND_BUF_BASE);
	for (unsigned i = 0; i < 3; i++) {
		const iba7322_set_layout& l = iba7322_sets[i];
		auto* set =
			static_cast<iba7322_sendbufs*>(zalloc(sizeof(iba7322_sendbufs) + l.count * sizeof(uint16_t)));
		if (!set) {
			iba7322_free_sets(qib);
			return ENOMEM_IBA7322;
		}
		uint64_t field =
			(l.vl15 ? base >> IBA7322_SEND_BUF_BASE_VL15_SHIFT : base) & IBA7322_SEND_BUF_BASE_MASK;
		set->base = field + l.offset;
		set->size = l.size;
		set->first = l.first;
		set->count = l.count;
		// Every buffer starts out available with its flag clear, so its first use carries the flag
		// set.
		for (unsigned n = 0; n < l.count; n++)
			set->numbers[n] = uint16_t(l.first + n);
		qib->sets[i] = set;
	}
	return 0;
}

// Programs both ports and records where each context's receive registers lie. The avail block must
// already exist, as its address is the first thing written.
static void iba7322_init_registers(iba7322* qib) {
	io_window& r = qib->regs;
	const uint32_t P2 = IBA7322_PORT_STRIDE;
	r.write64(IBA7322_SEND_AVAIL_ADDR, virt_to_bus(qib->avail) & ~uint64_t(IBA7322_AVAIL_ALIGN - 1));
	r.write64(IBA7322_P_SEND_CTRL, 8);
	r.write64(IBA7322_P_SEND_CTRL + P2, 8);
	r.write64(IBA7322_SEND_CTRL, IBA7322_SEND_CTRL_INIT);
	// These initial values have no context enable bits set, so nothing is received until create_qp
	// enables a context.
	r.write64(IBA7322_RCV_CTRL, IBA7322_RCV_CTRL_INIT);
	r.write64(IBA7322_P_RCV_CTRL, IBA7322_P_RCV_CTRL_INIT);
	r.write64(IBA7322_P_RCV_CTRL + P2, IBA7322_P_RCV_CTRL_INIT);
	// The queue-pair-to-context maps of the two ports, and which port's map is which.
	r.write64(IBA7322_P_QP_MAP0, 0x14831040);
	r.write64(IBA7322_P_QP_MAP1, 0x41cc);
	r.write64(IBA7322_P_QP_MAP0 + P2, 0x16939461);
	r.write64(IBA7322_P_QP_MAP1 + P2, 0x45ed);
	r.write64(IBA7322_P_QP_MAP_CTX, 0);
	r.write64(IBA7322_P_QP_MAP_CTX + P2, 1);
	r.write64(IBA7322_RCV_HDR_COUNT, IBA7322_HDRQ_ENTRIES);
	// The entry size is given in 32-bit words, hence the division by 4.
	r.write64(IBA7322_RCV_HDR_ENTSIZE, QIB_HDRQ_ENTRY / 4);
	uint32_t egr = uint32_t(r.read64(IBA7322_RCV_EGR_BASE));
	for (unsigned c = 0; c < IBA7322_NUM_CONTEXTS; c++) {
		qib_recv_work_queue& recv = qib->recv[c];
		// The eager arrays differ in size: contexts 0 and 1 have 1024 entries in 0x2000 bytes, the
		// others 4096 in 0x8000. Relative to egr they start at 0, 0x2000, 0x4000, 0xc000, 0x14000
		// and 0x1c000.
		recv.egr_reg = c == 0   ? egr
			       : c == 1 ? egr + IBA7322_EGR_CTX1_OFFSET
					: egr + IBA7322_EGR_CTX2_OFFSET + (c - 2) * IBA7322_EGR_STRIDE;
		recv.egr_count = c < 2 ? IBA7322_EGR_LOW_COUNT : IBA7322_EGR_COUNT;
		recv.hdr_head_reg = iba7322_user_reg(c, IBA7322_USER_HDR_HEAD);
		recv.egr_head_reg = iba7322_user_reg(c, IBA7322_USER_EGR_HEAD);
	}
	for (uint32_t p = 0; p < 2 * P2; p += P2) {
		r.write64(IBA7322_P_RCV_HDR_OFFSET + p, IBA7322_P_RCV_HDR_OFFSET_INIT);
		r.write64(IBA7322_P_IBC_STATUS_A + p, IBA7322_P_IBC_STATUS_A_INIT);
		r.write64(IBA7322_P_IBC_STATUS_B + p, 9);
		r.write64(IBA7322_P_IB_CONTROL + p, IBA7322_P_IB_CONTROL_INIT);
	}
	// The value is read from port 1 alone and written to both, so the two ports end up with the
	// same setting.
	uint64_t ctl_b = (r.read64(IBA7322_P_IB_CONTROL_B) & ~IBA7322_IB_CONTROL_B_CLEAR) | IBA7322_IB_CONTROL_B_SET;
	r.write64(IBA7322_P_IB_CONTROL_B, ctl_b);
	r.write64(IBA7322_P_IB_CONTROL_B + P2, ctl_b);
}

// Issues one command and polls the same register for the done bit. The whole word is returned,
// with the data read in bits 32-47, and result is left untouched on a timeout.
static int iba7322_serdes_access(iba7322* qib, uint64_t cmd, uint64_t* result) {
	qib->regs.write64(IBA7322_IBSD_ACCESS, cmd);
	for (unsigned i = 0; i < IBA7322_ACCESS_POLLS; i++) {
		uint64_t v = qib->regs.read64(IBA7322_IBSD_ACCESS);
		if (v & IBA7322_IBSD_DONE) {
			*result = v;
			return 0;
		}
		udelay(1);
	}
	return ETIMEDOUT_IBA7322_ACCESS;
}

// Clears data bits 9-11 of register 4 of each lane of groups 2 and 3. A failure ends the
// step early: the adapter runs without it.
static void iba7322_init_serdes(iba7322* qib) {
	for (unsigned group = 2; group <= 3; group++) {
		for (unsigned l = 0; l < 4; l++) {
			// Lanes 0 to 3 sit at positions 0, 1, 3 and 4, since l + l / 2 skips 2. Lane 2 of
			// group 2 gives 0x20184, of which the mask below keeps 0x0184.
			uint64_t addr = uint64_t(group) << 16 | uint64_t(l + l / 2) << 7 | 4;
			// The claim selects the group; left in the access word it would land in
			// the data bits.
			uint64_t at = (addr & IBA7322_IBSD_ADDR_MASK) << IBA7322_IBSD_ADDR_SHIFT;
			uint64_t v = 0;
			// Bit 0 makes the claim and the group goes above it: 5 for group 2, 7 for group 3.
			qib->regs.write64(IBA7322_IBSD_CLAIM, 1 | group << 1);
			int rc = iba7322_serdes_access(qib, at, &v);
			if (rc == 0) {
				uint64_t data =
					(v >> IBA7322_IBSD_DATA_SHIFT) & IBA7322_IBSD_DATA_MASK & ~IBA7322_SERDES_CLEAR;
				rc = iba7322_serdes_access(
					qib, at | IBA7322_IBSD_WRITE | data << IBA7322_IBSD_DATA_SHIFT, &v);
			}
			// The claim is released before the result is tested, so a failed access does not leave
			// it held.
			qib->regs.write64(IBA7322_IBSD_CLAIM, 0);
			if (rc != 0)
				return;
		}
	}
}

// Turns sending off before the avail block is freed. The barrier and the read back make sure the
// adapter has seen the write, or it could still update memory that belongs to someone else.
static void iba7322_stop(iba7322* qib) {
	qib->regs.write64(IBA7322_SEND_CTRL, 0);
	mb();
	qib->regs.read64(IBA7322_SEND_CTRL);
	free_memblock(qib->avail, IBA7322_AVAIL_LEN);
	qib->avail = nullptr;
	iba7322_free_sets(qib);
}

static void iba7322_release_ports(iba7322* qib) {
	for (auto*& ibdev : qib->ibdev) {
		if (ibdev)
			ibdev_put(ibdev);
		ibdev = nullptr;
	}
}

// Resets the adapter, reads its GUID, sets up the shared state, then creates and registers one IB
// device per active port. The error labels fall through from the latest step to the earliest, so
// their order must mirror the setup.
static int iba7322_probe(pci_device* pci) {
	if (!pci->membase)
		return ENODEV_IBA7322_BAR;
	auto* qib = static_cast<iba7322*>(zalloc(sizeof(iba7322)));
	if (!qib)
		return ENOMEM_IBA7322;
	int rc;
	bool present[IBA7322_NUM_PORTS];
	uint64_t guid;

	pci_set_drvdata(pci, qib);
	adjust_pci_device(pci);
	qib->regs = io_window::mmio(pci->membase, IBA7322_REGS_LEN);
	iba7322_reset(pci, qib);

	qib->i2c.regs = &qib->regs;
	qib->i2c.in_reg = IBA7322_GPIO_IN;
	qib->i2c.oe_reg = IBA7322_EXT_CTRL;
	qib->i2c.out_reg = IBA7322_GPIO_OUT;
	rc = qib_read_guid(&qib->i2c, qib->guid);
	if (rc != 0)
		goto err_guid;

	// A failure here skips iba7322_stop, because the function has already freed its own sets.
	rc = iba7322_alloc_sets(qib);
	if (rc != 0)
		goto err_guid;
	qib->avail = static_cast<uint64_t*>(alloc_memblock(IBA7322_AVAIL_LEN, IBA7322_AVAIL_ALIGN, 0));
	if (!qib->avail) {
		rc = ENOMEM_IBA7322;
		goto err_avail;
	}
	memset(qib->avail, 0, IBA7322_AVAIL_LEN);

	iba7322_init_registers(qib);
	iba7322_init_serdes(qib);
	qib->regs.write64(IBA7322_P_IB_SERDES_CTRL, 0);
	qib->regs.write64(IBA7322_P_IB_SERDES_CTRL + IBA7322_PORT_STRIDE, 0);

	if (((qib->regs.read64(IBA7322_REVISION) >> IBA7322_REVISION_BOARD_SHIFT) & 0xff) == IBA7322_BOARD_DUAL) {
		present[0] = present[1] = true;
	} else {
		uint64_t active = qib->regs.read64(IBA7322_ACTIVE_PORTS);
		// Bits 0-2 stand for port 1 and bits 3-5 for port 2, and any one of them is enough: 0x08
		// means port 2 alone.
		present[0] = active & 0x7;
		present[1] = active & 0x38;
	}
	guid = get_be64(qib->guid);
	for (unsigned i = 0; i < IBA7322_NUM_PORTS; i++) {
		if (!present[i])
			continue;
		// No private area is requested: both devices point at the one shared record instead.
		ib_device* ibdev = alloc_ibdev(0);
		if (!ibdev) {
			rc = ENOMEM_IBA7322;
			goto err_ports;
		}
		ibdev->port = i + 1;
		ibdev->op = &iba7322_ib_operations;
		ibdev->dev = &pci->dev;
		ibdev->drv_priv = qib;
		ibdev->link_width_supported = ibdev->link_width_enabled = 2;
		ibdev->link_speed_supported = ibdev->link_speed_enabled = 1;
		memcpy(ibdev->node_guid, qib->guid, 8);
		// Adding the index keeps the ports' GUIDs apart even when the board's is odd.
		put_be64(ibdev->gid.bytes + 8, guid + i);
		qib->ibdev[i] = ibdev;
	}

	// Registration waits until both devices exist, so running out of memory for the second never
	// requires unregistering the first.
	if (qib->ibdev[0]) {
		rc = register_ibdev(qib->ibdev[0]);
		if (rc != 0)
			goto err_ports;
	}
	if (qib->ibdev[1]) {
		rc = register_ibdev(qib->ibdev[1]);
		if (rc != 0)
			goto err_register;
	}
	return 0;

err_register:
	// Port 2 may have failed on a board without an active port 1, so the first device can be null
	// here.
	if (qib->ibdev[0])
		unregister_ibdev(qib->ibdev[0]);
err_ports:
	iba7322_release_ports(qib);
err_avail:
	iba7322_stop(qib);
err_guid:
	pci_set_drvdata(pci, nullptr);
	free(qib);
	return rc;
}

static void iba7322_remove(pci_device* pci) {
	iba7322* qib = pci_priv<iba7322>(pci);
	// Unregisters in reverse order, from index 1 down to 0. The test i-- > 0 compares before it
	// decrements, so the unsigned index ends the loop without being used after it wraps.
	for (unsigned i = IBA7322_NUM_PORTS; i-- > 0;) {
		if (qib->ibdev[i])
			unregister_ibdev(qib->ibdev[i]);
	}
	// The references are dropped only after both ports are unregistered, and the shared record is
	// freed last because the ports' operations reach everything through it.
	iba7322_release_ports(qib);
	iba7322_stop(qib);
	pci_set_drvdata(pci, nullptr);
	free(qib);
}

static const pci_device_id iba7322_nics[] = {
	{.name = "iba7322", .vendor = 0x1077, .device = 0x7322, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_IBA7322)
iba7322_driver = {
	.ids = iba7322_nics,
	.id_count = TARN_ARRAY_SIZE(iba7322_nics),
	.probe = iba7322_probe,
	.remove = iba7322_remove,
};

} // namespace tarn
