// ThunderX BGX ports and the virtual NIC of the physical function: every LMAC of a BGX
// becomes a net device served by one queue set. BGX and physical function pair by node
// in whichever order they are probed.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/malloc.h"
#include "core/platform.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_ea.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/endian.h"

namespace tarn {

// ---- errors ---------------------------------------------------------------------------------

constexpr unsigned THX_OBJECT = error_object(driver_object::thunderx);
constexpr int THX_ENOMEM = make_error(ENOMEM, THX_OBJECT);
constexpr int THX_ENODEV = make_error(ENODEV, THX_OBJECT);
constexpr int THX_ENOTTY = make_error(ENOTTY, THX_OBJECT);
constexpr int THX_ENOBUFS = make_error(ENOBUFS, THX_OBJECT);
constexpr int THX_EIO = make_error(EIO, THX_OBJECT);
constexpr int THX_EINVAL = make_error(EINVAL, THX_OBJECT);

// ---- physical function registers --------------------------------------------------------------

constexpr uint64_t PF_CFG = 0x000, PF_BP_CFG = 0x080, PF_INTF0_SEND = 0x200, PF_INTF0_BP = 0x208, PF_INTF1_SEND = 0x300,
		   PF_INTF1_BP = 0x308, PF_PKIND = 0x600;
constexpr uint64_t PF_CFG_ENABLE = 1, PF_BP_CFG_VALUE = 0x43, PF_INTF_SEND_VALUE0 = 8,
		   PF_INTF_BP_VALUE0 = 0x8000000000000008ull, PF_INTF_SEND_VALUE1 = 9,
		   PF_INTF_BP_VALUE1 = 0x8000000000000009ull, PF_PKIND_VALUE = 0x00000002ffff0000ull;
// Per queue set v, channel c.
constexpr uint64_t PF_QSET_RQ_GEN = 0x210000, PF_QSET_CFG = 0x220000, PF_QSET_LMAC = 0x240000,
		   PF_QSET_MAXLEN = 0x240100, PF_QSET_SW = 0x244000, PF_CHAN_TX = 0x400000, PF_CHAN_RX = 0x420000,
		   PF_CHAN_RX_BP = 0x480000, PF_CPI = 0x500000, PF_RSSI = 0x600000, PF_TL3 = 0x620000,
		   PF_TL4 = 0x800000;
constexpr uint64_t PF_QSET_LMAC_VALUE = 0x63c, PF_QSET_SW_VALUE = 0xc07fe, PF_SCHED_VALUE = 0x905;
constexpr uint64_t PF_CHAN_RX_BP_ENABLE = 0x8000000000000000ull;
// The physical function's view of each queue set.
constexpr uint64_t PF_QS_BASE = 0x20000000;
// Register windows of the queue sets are 2 MB apart: queue set 5 starts at 0x20000000 + 5 *
// 0x200000 = 0x20a00000.
constexpr unsigned PF_QS_SHIFT = 21;
constexpr uint64_t QS_CFG = 0x10000, QS_CQ_CFG = 0x10400, QS_CQ_CFG2 = 0x10420, QS_RQ_CFG = 0x10500,
		   QS_RBDR_CFG = 0x10c00, QS_RBDR_CFG2 = 0x10c08;
constexpr uint64_t QS_CFG_ENABLE = 0x80000000, QS_CQ_VALUE = 0x4000000, QS_RQ_ENABLE = 0xc000000000000000ull;

// ---- BGX registers ----------------------------------------------------------------------------

constexpr uint64_t BGX_CMR_CONFIG = 0x000, BGX_CMR_GLOBAL = 0x008, BGX_CMR_RX_LMACS = 0x468, BGX_CMR_TX_LMACS = 0x1000,
		   BGX_CMR_RX_DMAC = 0x200, BGX_CMR_RX_STEERING = 0x300, BGX_CMR_BAD = 0x450,
		   BGX_SPU_CONTROL1 = 0x10000, BGX_SPU_STATUS1 = 0x10008, BGX_SPU_BR_PMD_CONTROL = 0x10068,
		   BGX_SPU_BR_PMD_LP_CUP = 0x10078, BGX_SPU_BR_PMD_LD_CUP = 0x10088, BGX_SPU_BR_PMD_LD_REP = 0x10090,
		   BGX_SPU_AN_CONTROL = 0x100a0, BGX_SPU_AN_ADV = 0x100c8, BGX_SPU_INT = 0x10220,
		   BGX_SMU_TX_CTL = 0x0e8;
// The two enable masks differ in bit 15: bring-up sets bits 13 to 15, and detaching an LMAC clears
// 13 and 14, which leaves bit 15 on.
constexpr uint64_t BGX_CONFIG_TYPE_SHIFT = 8, BGX_CONFIG_ENABLES = 0xe000, BGX_CONFIG_DATA_ENABLES = 0x6000;
constexpr uint64_t BGX_GLOBAL_FCS_STRIP = 1u << 6;
constexpr uint64_t BGX_TRAINING = 1u << 1, BGX_TRAINING_START = 2;
constexpr uint64_t SPU_CONTROL1_RESET = 0x8000, SPU_CONTROL1_LOW_POWER = 0x800;
constexpr uint64_t SPU_STATUS1_LATCH = 4, SPU_STATUS1_LINK = 1u << 2;
constexpr uint64_t SMU_TX_CTL_VALUE = 3;
constexpr unsigned BGX_LMAC_SHIFT = 20, BGX_MAX_LMACS = 4;
constexpr uint64_t BGX_WINDOW = uint64_t(BGX_MAX_LMACS) << BGX_LMAC_SHIFT;
// Two BGXs of four LMACs: queue sets 0-7.
constexpr uint64_t PF_WINDOW = PF_QS_BASE + (uint64_t(2 * BGX_MAX_LMACS) << PF_QS_SHIFT);
constexpr unsigned ADDR_NODE_SHIFT = 44, ADDR_INDEX_SHIFT = 24;

// ---- queue set registers (the virtual function's) ------------------------------------------------

constexpr uint64_t VF_CQ_CFG = 0x10400, VF_CQ_BASE = 0x10420, VF_CQ_DOOR = 0x10438, VF_CQ_STATUS = 0x10440,
		   VF_RQ_CFG = 0x10600, VF_SQ_CFG = 0x10800, VF_SQ_BASE = 0x10820, VF_SQ_DOOR = 0x10838,
		   VF_SQ_STATUS = 0x10840, VF_RBDR_CFG = 0x10c00, VF_RBDR_BASE = 0x10c20, VF_RBDR_DOOR = 0x10c38;
constexpr uint64_t VF_WINDOW = 0x11000;
constexpr uint64_t VF_CQ_RESET = 0x20000000000ull, VF_CQ_ENABLE = 0x40700000000ull, VF_CQ_ENABLED = 1ull << 42;
constexpr uint64_t VF_SQ_RESET = 0x20000, VF_SQ_ENABLE = 0x80000, VF_SQ_STOPPED = 1u << 21;
constexpr uint64_t VF_RBDR_RESET = 0x80000000000ull, VF_RBDR_ENABLE = 0x10000000000cull;
constexpr uint64_t VF_RQ_ENABLE = 2;
constexpr uint64_t VF_CQ_COUNT_MASK = 0xffff;
constexpr unsigned STOP_POLLS = 100;

// ---- queues ---------------------------------------------------------------------------------------

constexpr size_t CQ_SIZE = 0x20000, SQ_SIZE = 0x4000, RBDR_SIZE = 0x10000;
constexpr unsigned CQ_ENTRIES = 256, CQ_ENTRY = 512, SQ_ENTRIES = 512, SQ_ENTRY = 32, RBDR_ENTRIES = 8192;
// Far below the ring sizes, so neither ring can fill; the 256 completion entries also have room
// for 32 sends and 32 receives together.
constexpr unsigned TX_IN_FLIGHT = 32, RX_FILL = 32;
constexpr size_t RX_BUF_LEN = 1536;
constexpr uint8_t SQ_HDR_SUBDESCS = 0x01, SQ_HDR_TYPE = 0x14, SQ_GATHER_TYPE = 0x40;
constexpr uint8_t CQE_RX = 0x20, CQE_SEND = 0x80;
constexpr unsigned SQ_DOOR_SUBDESCS = 2;

// ---- LMAC types -------------------------------------------------------------------------------------

struct thx_lmac_type {
	const char* name;
	unsigned count;
	// One byte per LMAC, lowest first: RXAUI's 0x0e04 gives 0x04 to LMAC 0 and 0x0e to LMAC 1.
	uint32_t lane_to_sds;
};

// Indexed by the three-bit type read from the chip. Entry 0 has count 0, which the probe refuses,
// as it does types past the end of the table.
static const thx_lmac_type thx_lmac_types[] = {
	{nullptr, 0, 0},
	{"XAUI", 1, 0x000000e4},
	{"RXAUI", 2, 0x00000e04},
	{"10GBASE-R", 4, 0x00000000},
	{"40GBASE-R", 1, 0x000000e4},
};

// ---- records --------------------------------------------------------------------------------------

struct thx_bgx_record;
struct thx_queue_set;

struct thx_pf_record {
	io_window regs;
	pci_device* pci;
	uint32_t node;
	uint64_t vf_base, vf_size;
	list_head list;
	thx_bgx_record* bgx[2];
};

// Lives inside its BGX record. queue_set doubles as the mark of being attached: it is null before
// attachment and after detachment.
struct thx_lmac_record {
	io_window regs;
	thx_bgx_record* bgx;
	uint32_t number;
	uint32_t qs_index;
	uint64_t mac; // the address in bytes 2-7, in memory order
	thx_queue_set* queue_set;
};

// The first count LMACs are in use; the remaining slots stay zero. pf is null until the BGX is
// attached to the physical function of its node.
struct thx_bgx_record {
	io_window regs;
	pci_device* pci;
	uint32_t node, index;
	const thx_lmac_type* type;
	uint32_t count;
	uint32_t training;
	list_head list;
	thx_pf_record* pf;
	thx_lmac_record lmac[BGX_MAX_LMACS];
};

// Allocated as the private area of the net device, so it lives as long as the device. The prod and
// cons counters run freely and are reduced where they index: prod - cons is the number
// outstanding, even across a wrap.
struct thx_queue_set {
	io_window regs;
	net_device* netdev;
	uint32_t sq_prod, sq_cons;
	uint8_t* sq;
	uint32_t rxring_prod, rxring_cons;
	uint64_t* rxring;
	io_buffer* rx_iobuf[RX_FILL];
	uint32_t cq_cons;
	uint8_t* cq;
};

// A probe adds its record to one list and then searches the other for the same node, so whichever
// device comes second makes the connection.
static list_head thx_pf_list = LIST_HEAD_INIT(thx_pf_list);
static list_head thx_bgx_list = LIST_HEAD_INIT(thx_bgx_list);

// Needs an attached BGX: pf is dereferenced without a test, so this is for use after bgx->pf is
// set and before it is cleared.
static io_window pf_regs(thx_lmac_record* lmac) { return lmac->bgx->pf->regs; }
static io_window pf_qs_regs(thx_lmac_record* lmac) {
	return pf_regs(lmac).sub(PF_QS_BASE + (uint64_t(lmac->qs_index) << PF_QS_SHIFT), 1ull << PF_QS_SHIFT);
}
static const uint8_t* lmac_addr(const thx_lmac_record* lmac) {
	return reinterpret_cast<const uint8_t*>(&lmac->mac) + 2;
}

// ---- queue sets -------------------------------------------------------------------------------------

static void thx_qs_clear(thx_lmac_record* lmac) {
	static const uint64_t regs[] = {QS_CFG, QS_CQ_CFG, QS_CQ_CFG2, QS_RQ_CFG, QS_RBDR_CFG};
	io_window q = pf_qs_regs(lmac);
	for (uint64_t reg : regs)
		q.write64(reg, 0);
}

static void thx_free_queues(thx_queue_set* qs) {
	ufree(qs->cq);
	ufree(qs->sq);
	ufree(qs->rxring);
	qs->cq = qs->sq = nullptr;
	qs->rxring = nullptr;
}

static void thx_free_rx_buffers(thx_queue_set* qs) {
	for (io_buffer*& iobuf : qs->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
}

// Bit 2 keeps an earlier loss of link until it is written, so the write comes before the read;
// otherwise an old drop would be reported as the present state.
static void thx_link_check(thx_lmac_record* lmac) {
	lmac->regs.write64(BGX_SPU_STATUS1, SPU_STATUS1_LATCH);
	if (lmac->regs.read64(BGX_SPU_STATUS1) & SPU_STATUS1_LINK)
		netdev_link_up(lmac->queue_set->netdev);
	else
		netdev_link_down(lmac->queue_set->netdev);
}

// Tops up to 32 posted buffers; if memory runs out it posts what it got and the next poll tries
// again. With prod 40 and cons 8 the limit is reached; one completion lets one buffer in, at ring
// entry 40 and buffer slot 40 % 32 = 8.
static void thx_rx_refill(thx_queue_set* qs) {
	unsigned added = 0;
	while (qs->rxring_prod - qs->rxring_cons < RX_FILL) {
		io_buffer* iobuf = alloc_iob(RX_BUF_LEN);
		if (!iobuf)
			break;
		qs->rxring[qs->rxring_prod % RBDR_ENTRIES] = virt_to_bus(iobuf->data);
		qs->rx_iobuf[qs->rxring_prod % RX_FILL] = iobuf;
		qs->rxring_prod++;
		added++;
	}
	// The addresses have to be in memory before the doorbell tells the chip to fetch them.
	mb();
	qs->regs.write64(VF_RBDR_DOOR, added);
}

// ---- net device operations -------------------------------------------------------------------------

static int thx_open(net_device* netdev) {
	auto* lmac = netdev_priv<thx_lmac_record>(netdev);
	thx_queue_set* qs = lmac->queue_set;
	// p reaches what the physical function owns, q its view of this queue set, and r the queues
	// themselves.
	io_window p = pf_regs(lmac), q = pf_qs_regs(lmac), r = qs->regs;
	uint64_t v = lmac->qs_index;
	// Channels of the two BGXs start 128 apart and those of their LMACs 16 apart: queue set 5 is
	// LMAC 1 of BGX 1, so 128 + 16 = 144.
	uint64_t chan = ((v >> 2) << 7) | ((v & 3) << 4);

	p.write64(PF_QSET_RQ_GEN + 8 * v, (v << 24) | v);
	p.write64(PF_QSET_CFG + 8 * v, 8 * v);
	p.write64(PF_QSET_LMAC + 8 * v, PF_QSET_LMAC_VALUE);
	p.write64(PF_QSET_MAXLEN + 8 * v, netdev->max_pkt_len + 4);
	p.write64(PF_QSET_SW + 8 * v, PF_QSET_SW_VALUE);
	p.write64(PF_CHAN_TX + 8 * chan, 1);
	p.write64(PF_CHAN_RX + 8 * chan, v << 48);
	p.write64(PF_CHAN_RX_BP + 8 * chan, PF_CHAN_RX_BP_ENABLE | v);
	p.write64(PF_CPI + 64 * v, PF_SCHED_VALUE);
	p.write64(PF_RSSI + 256 * v, PF_SCHED_VALUE);
	p.write64(PF_TL3 + 256 * v, (v & 3) << 4);
	p.write64(PF_TL4 + 1024 * v, (v << 27) | PF_SCHED_VALUE);

	q.write64(QS_RBDR_CFG, 8 * v);
	q.write64(QS_RBDR_CFG2, v << 7);
	q.write64(QS_CQ_CFG, (v << 19) | (v << 9) | QS_CQ_VALUE | (v << 1));
	q.write64(QS_RQ_CFG, QS_RQ_ENABLE | v);
	q.write64(QS_CFG, QS_CFG_ENABLE | v);

	// The three queues with memory are reset, given their base and then enabled, with their
	// counters at 0 to match. The completion queue comes first, because sends and receptions
	// report into it; receiving is enabled last, when the buffer ring exists.
	qs->cq_cons = 0;
	r.write64(VF_CQ_CFG, VF_CQ_RESET);
	r.write64(VF_CQ_BASE, virt_to_bus(qs->cq));
	r.write64(VF_CQ_CFG, VF_CQ_ENABLE);
	qs->sq_prod = qs->sq_cons = 0;
	r.write64(VF_SQ_CFG, VF_SQ_RESET);
	r.write64(VF_SQ_BASE, virt_to_bus(qs->sq));
	r.write64(VF_SQ_CFG, VF_SQ_ENABLE);
	qs->rxring_prod = qs->rxring_cons = 0;
	r.write64(VF_RBDR_CFG, VF_RBDR_RESET);
	r.write64(VF_RBDR_BASE, virt_to_bus(qs->rxring));
	r.write64(VF_RBDR_CFG, VF_RBDR_ENABLE);
	r.write64(VF_RQ_CFG, VF_RQ_ENABLE);

	thx_rx_refill(qs);
	thx_link_check(lmac);
	return 0;
}

// Reads `reg` every millisecond until `done` holds for it; false when it never did.
static bool thx_wait(const io_window& r, uint64_t reg, bool (*done)(uint64_t)) {
	for (unsigned i = 0; i < STOP_POLLS; i++) {
		if (done(r.read64(reg)))
			return true;
		mdelay(1);
	}
	// A last look after the final delay, so a stop within the last millisecond counts; in total up
	// to 101 reads over about 100 ms.
	return done(r.read64(reg));
}

static void thx_close(net_device* netdev) {
	auto* lmac = netdev_priv<thx_lmac_record>(netdev);
	thx_queue_set* qs = lmac->queue_set;
	io_window r = qs->regs;

	// A queue that does not stop is not reset: what it may still use stays allocated
	// until the queue set itself is reset at detach.
	r.write64(VF_RQ_CFG, 0);
	if (thx_wait(r, VF_RQ_CFG, [](uint64_t v) { return !(v & VF_RQ_ENABLE); })) {
		r.write64(VF_RBDR_CFG, 0);
		r.write64(VF_RBDR_CFG, VF_RBDR_RESET);
		thx_free_rx_buffers(qs);
	}
	r.write64(VF_SQ_CFG, 0);
	if (thx_wait(r, VF_SQ_STATUS, [](uint64_t v) { return (v & VF_SQ_STOPPED) != 0; }))
		r.write64(VF_SQ_CFG, VF_SQ_RESET);
	// The completion queue goes last, as the queues stopped above may have been writing
	// completions to it until then.
	r.write64(VF_CQ_CFG, 0);
	if (thx_wait(r, VF_CQ_CFG, [](uint64_t v) { return !(v & VF_CQ_ENABLED); }))
		r.write64(VF_CQ_CFG, VF_CQ_RESET);
	pf_qs_regs(lmac).write64(QS_CFG, 0);
}

static int thx_transmit(net_device* netdev, io_buffer* iobuf) {
	auto* lmac = netdev_priv<thx_lmac_record>(netdev);
	thx_queue_set* qs = lmac->queue_set;
	// The unsigned difference stays right when the counters wrap. At 32 outstanding the frame is
	// refused before the ring is touched.
	if (qs->sq_prod - qs->sq_cons >= TX_IN_FLIGHT)
		return THX_ENOBUFS;
	size_t len = iob_len(iobuf);
	uint8_t* e = qs->sq + (qs->sq_prod % SQ_ENTRIES) * SQ_ENTRY;
	memset(e, 0, SQ_ENTRY);
	// The header carries the length on the wire, raised to the Ethernet minimum, while the gather
	// part carries the real length: a 42-byte frame has 60 and 42.
	put_le32(e, static_cast<uint32_t>(len < ETH_ZLEN ? ETH_ZLEN : len));
	e[6] = SQ_HDR_SUBDESCS;
	e[7] = SQ_HDR_TYPE;
	put_le16(e + 16, static_cast<uint16_t>(len));
	e[23] = SQ_GATHER_TYPE;
	// The frame is not copied, so it has to stay in place until its completion arrives in
	// thx_poll.
	put_le64(e + 24, virt_to_bus(iobuf->data));
	qs->sq_prod++;
	mb();
	qs->regs.write64(VF_SQ_DOOR, SQ_DOOR_SUBDESCS);
	return 0;
}

static void thx_rx_entry(thx_queue_set* qs, const uint8_t* e) {
	net_device* netdev = qs->netdev;
	// A completion for a buffer never posted is the chip's confusion: it names nothing.
	io_buffer* iobuf = qs->rx_iobuf[qs->rxring_cons % RX_FILL];
	if (qs->rxring_cons == qs->rxring_prod || !iobuf) {
		netdev_rx_err(netdev, nullptr, THX_EINVAL);
		return;
	}
	qs->rx_iobuf[qs->rxring_cons % RX_FILL] = nullptr;
	qs->rxring_cons++;
	// Padding of up to 7 bytes comes before the frame, and its size sits in the top three bits of
	// byte 9: 0x40 means 2.
	size_t pad = (e[9] >> 5) & 7;
	size_t len = get_le16(e + 14);
	// Both values come from the chip and are checked before the buffer is advanced. A frame
	// shorter than an Ethernet header, or one that would end past the 1536 bytes allocated, is
	// handed up as an error.
	if (len < ETH_HLEN || pad + len > RX_BUF_LEN) {
		netdev_rx_err(netdev, iobuf, THX_EINVAL);
		return;
	}
	iob_reserve(iobuf, pad);
	iob_put(iobuf, len);
	if (e[0])
		netdev_rx_err(netdev, iobuf, THX_EIO);
	else
		netdev_rx(netdev, iobuf);
}

static void thx_poll(net_device* netdev) {
	auto* lmac = netdev_priv<thx_lmac_record>(netdev);
	thx_queue_set* qs = lmac->queue_set;
	// The count cannot name more entries than the queue holds.
	uint64_t n = qs->regs.read64(VF_CQ_STATUS) & VF_CQ_COUNT_MASK;
	if (n > CQ_ENTRIES)
		n = CQ_ENTRIES;
	for (uint64_t i = 0; i < n; i++) {
		const uint8_t* e = qs->cq + (qs->cq_cons % CQ_ENTRIES) * CQ_ENTRY;
		// Advanced before the type is looked at, so unknown entries and sends without a match are
		// consumed as well; the doorbell below returns all n entries to the chip.
		qs->cq_cons++;
		// The entry must not be read ahead of the count that announced it.
		rmb();
		if (e[7] == CQE_SEND) {
			if (qs->sq_cons == qs->sq_prod)
				continue; // nothing was sent
			qs->sq_cons++;
			netdev_tx_complete_next_err(netdev, e[0] ? THX_EIO : 0);
		} else if (e[7] == CQE_RX) {
			thx_rx_entry(qs, e);
		}
	}
	if (n)
		qs->regs.write64(VF_CQ_DOOR, n);
	// Runs at every poll, not just after receptions, so an earlier shortage of buffers is made
	// good.
	thx_rx_refill(qs);
	uint64_t intr = lmac->regs.read64(BGX_SPU_INT);
	if (intr) {
		// The bits are written back before the link is read: a change that comes in between can
		// raise them again for the next poll.
		lmac->regs.write64(BGX_SPU_INT, intr);
		thx_link_check(lmac);
	}
}

static const net_device_operations thx_operations = {
	.open = thx_open,
	.close = thx_close,
	.transmit = thx_transmit,
	.poll = thx_poll,
	.irq = nullptr, // polled only
};

// ---- attaching LMACs ---------------------------------------------------------------------------------

static void thx_detach_lmac(thx_lmac_record* lmac) {
	// Null means that this LMAC was not attached, which lets the detach loop run over a partly
	// attached BGX.
	thx_queue_set* qs = lmac->queue_set;
	if (!qs)
		return;
	net_device* netdev = qs->netdev;
	lmac->regs.write64(BGX_CMR_CONFIG, lmac->regs.read64(BGX_CMR_CONFIG) & ~BGX_CONFIG_DATA_ENABLES);
	unregister_netdev(netdev);
	// A queue that did not stop at close is reset with the rest of the queue set before
	// its memory goes.
	qs->regs.write64(VF_RQ_CFG, 0);
	qs->regs.write64(VF_RBDR_CFG, VF_RBDR_RESET);
	qs->regs.write64(VF_SQ_CFG, VF_SQ_RESET);
	qs->regs.write64(VF_CQ_CFG, VF_CQ_RESET);
	thx_qs_clear(lmac);
	thx_free_rx_buffers(qs);
	// The queue set lies inside the net device, so its memory is freed before netdev_put gives up
	// the device.
	thx_free_queues(qs);
	netdev_nullify(netdev);
	netdev_put(netdev);
	lmac->queue_set = nullptr;
}

static void thx_detach_bgx(thx_bgx_record* bgx) {
	for (unsigned i = bgx->count; i-- > 0;)
		thx_detach_lmac(&bgx->lmac[i]);
	// Cleared after the LMACs are gone, because thx_qs_clear reaches the physical function's
	// registers through bgx->pf.
	if (bgx->pf)
		bgx->pf->bgx[bgx->index] = nullptr;
	bgx->pf = nullptr;
}

static int thx_attach_lmac(thx_pf_record* pf, thx_lmac_record* lmac) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(thx_queue_set));
	if (!netdev)
		return THX_ENOMEM;
	netdev->dev = &lmac->bgx->pci->dev;
	auto* qs = netdev_priv<thx_queue_set>(netdev);
	qs->netdev = netdev;
	int rc = THX_ENOMEM;
	qs->cq = static_cast<uint8_t*>(umalloc(CQ_SIZE));
	qs->sq = static_cast<uint8_t*>(umalloc(SQ_SIZE));
	qs->rxring = static_cast<uint64_t*>(umalloc(RBDR_SIZE));
	uint64_t regs = pf->vf_base + uint64_t(lmac->qs_index) * pf->vf_size;
	if (!qs->cq || !qs->sq || !qs->rxring || !regs || pf->vf_size < VF_WINDOW)
		goto err_queues;
	qs->regs = io_window::mmio(regs, VF_WINDOW);
	netdev->op = &thx_operations;
	// From here netdev_priv yields the LMAC, as the operations expect, and the queue set is
	// reached through lmac->queue_set. The private area behind qs stays where it is.
	netdev->priv = lmac;
	lmac->queue_set = qs;
	thx_qs_clear(lmac);
	memcpy(netdev->hw_addr, lmac_addr(lmac), ETH_ALEN);
	rc = register_netdev(netdev);
	if (rc != 0) {
		thx_qs_clear(lmac);
		lmac->queue_set = nullptr;
		goto err_queues;
	}
	thx_link_check(lmac);
	return 0;

err_queues:
	thx_free_queues(qs);
	netdev_nullify(netdev);
	netdev_put(netdev);
	return rc;
}

static int thx_attach_bgx(thx_pf_record* pf, thx_bgx_record* bgx) {
	// Linked before the loop, since attaching an LMAC already uses bgx->pf.
	pf->bgx[bgx->index] = bgx;
	bgx->pf = pf;
	for (unsigned i = 0; i < bgx->count; i++) {
		int rc = thx_attach_lmac(pf, &bgx->lmac[i]);
		if (rc != 0) {
			// Undoes the LMACs attached so far as well as the link to the physical function; LMACs
			// not reached have no queue set and are skipped.
			thx_detach_bgx(bgx);
			return rc;
		}
	}
	return 0;
}

// ---- the physical function -----------------------------------------------------------------------------

static uint32_t addr_node(uint64_t addr) { return static_cast<uint32_t>((addr >> ADDR_NODE_SHIFT) & 3); }

static int thx_pf_probe(pci_device* pci) {
	auto* pf = static_cast<thx_pf_record*>(zalloc(sizeof(thx_pf_record)));
	if (!pf)
		return THX_ENOMEM;
	pci_set_drvdata(pci, pf);
	pf->pci = pci;
	uint64_t base = pciea_bar_start(pci, 0);
	pf->vf_base = pciea_bar_start(pci, 9);
	pf->vf_size = pciea_bar_size(pci, 9);
	// Bits 44 and 45 of the register address name the node; a BGX derives the same from its own
	// base, and equal nodes make a pair.
	pf->node = addr_node(base);
	adjust_pci_device(pci);
	// The queue sets' registers lie far into the window: a smaller one is not this chip.
	if (!base || pciea_bar_size(pci, 0) < PF_WINDOW) {
		pci_set_drvdata(pci, nullptr);
		free(pf);
		return THX_ENODEV;
	}
	pf->regs = io_window::mmio(base, PF_WINDOW);

	pf->regs.write64(PF_CFG, PF_CFG_ENABLE);
	pf->regs.write64(PF_BP_CFG, PF_BP_CFG_VALUE);
	pf->regs.write64(PF_INTF0_SEND, PF_INTF_SEND_VALUE0);
	pf->regs.write64(PF_INTF0_BP, PF_INTF_BP_VALUE0);
	pf->regs.write64(PF_INTF1_SEND, PF_INTF_SEND_VALUE1);
	pf->regs.write64(PF_INTF1_BP, PF_INTF_BP_VALUE1);
	pf->regs.write64(PF_PKIND, PF_PKIND_VALUE);

	list_add_tail(&pf->list, &thx_pf_list);
	list_for_each_entry(bgx, &thx_bgx_list, thx_bgx_record, list) {
		if (bgx->node != pf->node)
			continue;
		int rc = thx_attach_bgx(pf, bgx);
		// thx_attach_bgx has already undone the failing BGX and emptied its slot, so the loop
		// finds just those attached before it.
		if (rc != 0) {
			// Every BGX this probe attached lets go of it again.
			for (thx_bgx_record*& slot : pf->bgx)
				if (slot)
					thx_detach_bgx(slot);
			list_del(&pf->list);
			pf->regs.write64(PF_CFG, 0);
			pci_set_drvdata(pci, nullptr);
			free(pf);
			return rc;
		}
	}
	return 0;
}

static void thx_pf_remove(pci_device* pci) {
	auto* pf = static_cast<thx_pf_record*>(pci_get_drvdata(pci));
	// Detaching empties the slot as a side effect. The BGX stays in its own list, so a physical
	// function probed later can attach it again.
	for (thx_bgx_record*& slot : pf->bgx)
		if (slot)
			thx_detach_bgx(slot);
	list_del(&pf->list);
	pci_set_drvdata(pci, nullptr);
	free(pf);
}

// ---- the BGX --------------------------------------------------------------------------------------------

// The LMAC's address: the board's, else a random one.
static void thx_lmac_mac(thx_bgx_record* bgx, thx_lmac_record* lmac) {
	uint64_t result;
	lmac->mac = 0;
	// The address comes as a number with its six bytes at the low end; swapping puts them in bytes
	// 2 to 7 of memory: 0x020000000001 is stored as 00 00 02 00 00 00 00 01.
	if (efi_thunder_board_mac(bgx->node, bgx->index, lmac->number, &result))
		lmac->mac = __builtin_bswap64(result);
	if (!lmac->mac)
		ethernet_random_addr(reinterpret_cast<uint8_t*>(&lmac->mac) + 2);
}

static void thx_lmac_init(thx_bgx_record* bgx, unsigned i) {
	thx_lmac_record* lmac = &bgx->lmac[i];
	lmac->regs = bgx->regs.sub(uint64_t(i) << BGX_LMAC_SHIFT, uint64_t(1) << BGX_LMAC_SHIFT);
	lmac->bgx = bgx;
	lmac->number = i;
	// LMAC 2 of BGX 1 gets 2 + 4 * 1 = 6, so two BGXs share queue sets 0 to 7 without overlap.
	lmac->qs_index = i + BGX_MAX_LMACS * bgx->index;
	thx_lmac_mac(bgx, lmac);

	io_window r = lmac->regs;
	// After the reset the port is held in low power while training and negotiation are set, and is
	// released by the zero written to the same register below.
	r.write64(BGX_SPU_CONTROL1, SPU_CONTROL1_RESET);
	mdelay(10);
	r.write64(BGX_SPU_CONTROL1, SPU_CONTROL1_LOW_POWER);
	if (bgx->training) {
		r.write64(BGX_SPU_BR_PMD_LP_CUP, 0);
		r.write64(BGX_SPU_BR_PMD_LD_CUP, 0);
		r.write64(BGX_SPU_BR_PMD_LD_REP, 0);
		r.write64(BGX_SPU_BR_PMD_CONTROL, BGX_TRAINING_START);
	}
	r.write64(BGX_SPU_AN_CONTROL, 0);
	r.write64(BGX_SPU_AN_ADV, 0);
	r.write64(BGX_SPU_CONTROL1, 0);
	r.write64(BGX_SMU_TX_CTL, SMU_TX_CTL_VALUE);
	// Read and merged, because the probe has already put the type and lanes in the same register.
	r.write64(BGX_CMR_CONFIG, r.read64(BGX_CMR_CONFIG) | BGX_CONFIG_ENABLES);
}

static int thx_bgx_probe(pci_device* pci) {
	auto* bgx = static_cast<thx_bgx_record*>(zalloc(sizeof(thx_bgx_record)));
	if (!bgx)
		return THX_ENOMEM;
	pci_set_drvdata(pci, bgx);
	bgx->pci = pci;
	uint64_t base = pciea_bar_start(pci, 0);
	bgx->node = addr_node(base);
	bgx->index = static_cast<uint32_t>((base >> ADDR_INDEX_SHIFT) & 1);
	adjust_pci_device(pci);
	int rc = THX_ENODEV;
	if (!base || pciea_bar_size(pci, 0) < BGX_WINDOW)
		goto err;
	bgx->regs = io_window::mmio(base, BGX_WINDOW);

	{
		uint64_t type = (bgx->regs.read64(BGX_CMR_CONFIG) >> BGX_CONFIG_TYPE_SHIFT) & 7;
		rc = THX_ENOTTY;
		if (type >= TARN_ARRAY_SIZE(thx_lmac_types) || !thx_lmac_types[type].count)
			goto err;
		bgx->type = &thx_lmac_types[type];
		bgx->training = (bgx->regs.read64(BGX_SPU_BR_PMD_CONTROL) & BGX_TRAINING) ? 1 : 0;
		// The count field has room for 7: more than four LMACs is the type's count.
		uint32_t count = static_cast<uint32_t>(bgx->regs.read64(BGX_CMR_RX_LMACS) & 7);
		// Reading 4 on XAUI gives 1, the type's count; 4 on 10GBASE-R stays 4, and 7 there is cut
		// to 4 by the next test. Values below 4 are taken as read.
		if (count >= BGX_MAX_LMACS && bgx->type->count != BGX_MAX_LMACS)
			count = bgx->type->count;
		if (count > BGX_MAX_LMACS)
			count = BGX_MAX_LMACS;
		bgx->count = count;
		bgx->regs.write64(BGX_CMR_RX_LMACS, count);
		bgx->regs.write64(BGX_CMR_TX_LMACS, count);
		for (unsigned i = 0; i < count; i++)
			bgx->regs.write64(uint64_t(i) << BGX_LMAC_SHIFT,
					  (type << BGX_CONFIG_TYPE_SHIFT) |
						  ((bgx->type->lane_to_sds >> (8 * i)) & 0xff));
		for (uint64_t reg = BGX_CMR_RX_DMAC; reg < BGX_CMR_RX_DMAC + 32 * 8; reg += 8)
			bgx->regs.write64(reg, 0);
		for (uint64_t reg = BGX_CMR_RX_STEERING; reg < BGX_CMR_RX_STEERING + 8 * 8; reg += 8)
			bgx->regs.write64(reg, 0);
		// There are 16 bits per LMAC, so two give 0xffffffff. Four would shift by 64, which C++
		// leaves undefined, so that case is written out.
		bgx->regs.write64(BGX_CMR_BAD, count >= 4 ? ~uint64_t(0) : (uint64_t(1) << (16 * count)) - 1);
		bgx->regs.write64(BGX_CMR_GLOBAL, bgx->regs.read64(BGX_CMR_GLOBAL) | BGX_GLOBAL_FCS_STRIP);
		for (unsigned i = 0; i < count; i++)
			thx_lmac_init(bgx, i);
	}

	// With no physical function yet, the probe still succeeds and the BGX waits in the list for
	// thx_pf_probe.
	list_add_tail(&bgx->list, &thx_bgx_list);
	list_for_each_entry(pf, &thx_pf_list, thx_pf_record, list) {
		if (pf->node != bgx->node)
			continue;
		rc = thx_attach_bgx(pf, bgx);
		if (rc != 0) {
			// Taken off the list before the error path frees the record that holds the list entry.
			list_del(&bgx->list);
			goto err;
		}
	}
	return 0;

err:
	pci_set_drvdata(pci, nullptr);
	free(bgx);
	return rc;
}

static void thx_bgx_remove(pci_device* pci) {
	auto* bgx = static_cast<thx_bgx_record*>(pci_get_drvdata(pci));
	// pf is null if no physical function was found, or if it has been removed already.
	if (bgx->pf)
		thx_detach_bgx(bgx);
	list_del(&bgx->list);
	pci_set_drvdata(pci, nullptr);
	free(bgx);
}

static const pci_device_id thx_bgx_ids[] = {
	{.name = "thunder-bgx", .vendor = 0x177d, .device = 0xa026, .driver_data = 0},
};
static const pci_device_id thx_pf_ids[] = {
	{.name = "thunder-pf", .vendor = 0x177d, .device = 0xa01e, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_THUNDERX_BGX)
thx_bgx_driver = {
	.ids = thx_bgx_ids,
	.id_count = TARN_ARRAY_SIZE(thx_bgx_ids),
	.probe = thx_bgx_probe,
	.remove = thx_bgx_remove,
};

PCI_DRIVER(PCI_ORDER_THUNDERX_PF)
thx_pf_driver = {
	.ids = thx_pf_ids,
	.id_count = TARN_ARRAY_SIZE(thx_pf_ids),
	.probe = thx_pf_probe,
	.remove = thx_pf_remove,
};

} // namespace tarn
