// Solarflare SFC9120/9140/9220/9250: nearly everything goes through requests to the
// management controller (attach, MAC, link, queues, filters); the data path is three
// 512-entry rings in host memory with doorbells in the memory BAR, polled.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t SFC_BAR0 = PCI_BASE_ADDRESS_0;
// Eight bytes of configuration space are two 4-byte BAR registers.
constexpr uint32_t SFC_BAR2 = PCI_BASE_ADDRESS_0 + 8; // past an I/O BAR 0
constexpr uint32_t SFC_BAR_KIND_MASK = 0x3;
constexpr uint32_t SFC_BAR_KIND_IO = 0x1;

constexpr uint32_t SFC_INT_ISR0 = 0x90;  // read to end a poll
constexpr uint32_t SFC_MC_DB_HI = 0x200; // request address, high half
constexpr uint32_t SFC_MC_DB_LO = 0x204; // request address, low half: rings the doorbell
constexpr uint32_t SFC_MC_DB_INIT = 1;   // written once before the first request
constexpr uint32_t SFC_EVQ_RPTR = 0x400; // event read pointer, one write
constexpr uint32_t SFC_EVQ_TMR = 0x420;  // event timer, cleared at start
constexpr uint32_t SFC_RX_DESC_UPD = 0x830;
constexpr uint32_t SFC_TX_DESC_UPD = 0xa18; // also the split event read pointer
constexpr uint32_t SFC_EVQ_RPTR_HI = 0x800; // split pointer: bits 8 and up
constexpr uint32_t SFC_EVQ_RPTR_LO = 0x900; // split pointer: bits 0-7

// ---- management requests ---------------------------------------------------------------------

constexpr uint32_t MC_CMD_REBOOT_NOTE = 0x20; // first request at probe, last at close
constexpr uint32_t MC_CMD_PROBE_WAIT = 0x117;
constexpr uint32_t MC_CMD_FEATURES = 0x59;
constexpr uint32_t MC_CMD_FEATURES_ENABLE = 0x4a;
constexpr uint32_t MC_CMD_PROBE_INFO = 0xb8;
constexpr uint32_t MC_CMD_GET_MAC = 0x55;
constexpr uint32_t MC_CMD_GET_CAPS = 0x24;
constexpr uint32_t MC_CMD_ATTACH = 0x1c;
constexpr uint32_t MC_CMD_OPEN = 0x8b;
constexpr uint32_t MC_CMD_CLOSE = 0x8c;
constexpr uint32_t MC_CMD_INIT_EVQ = 0x80;
constexpr uint32_t MC_CMD_INIT_RXQ = 0x81;
constexpr uint32_t MC_CMD_INIT_TXQ = 0x82;
constexpr uint32_t MC_CMD_FINI_EVQ = 0x83;
constexpr uint32_t MC_CMD_FINI_RXQ = 0x84;
constexpr uint32_t MC_CMD_FINI_TXQ = 0x85;
constexpr uint32_t MC_CMD_FILTER = 0x8a;
constexpr uint32_t MC_CMD_SET_MAC = 0x2c;
constexpr uint32_t MC_CMD_GET_LINK = 0x29;

constexpr size_t SFC_REQ_HDR = 8;
constexpr size_t SFC_REQ_BUF = 1032;
// The buffer's 1032 bytes are 8 of header and 1024 of data.
constexpr size_t SFC_REQ_MAX = SFC_REQ_BUF - SFC_REQ_HDR;
constexpr uint32_t SFC_REQ_HDR0 = 0xff;
constexpr unsigned SFC_REQ_SEQ_SHIFT = 16;
constexpr uint32_t SFC_REQ_SEQ_MASK = 0xf;
constexpr uint32_t SFC_REQ_DONE = 1u << 23;
constexpr uint32_t SFC_REQ_ERROR = 1u << 22;
constexpr unsigned SFC_REQ_LEN_SHIFT = 16;
constexpr uint32_t SFC_ANS_LEN_MASK = 0x3ff;
// At 1024 ticks to the second, SFC_LINK_CHECK_TICKS below comes to one second.
constexpr unsigned long SFC_REQ_TICKS = 5120; // five seconds
constexpr unsigned long SFC_REQ_FIRST_US = 10;
constexpr unsigned long SFC_REQ_DOUBLE_BELOW_US = 100000;

constexpr uint32_t SFC_FEATURE_EVQ_RPTR_SPLIT = 1u << 2;
constexpr uint32_t SFC_PROBE_WAIT = 1u << 0;
constexpr unsigned SFC_PROBE_WAIT_MS = 100;
constexpr uint32_t SFC_ATTACH = 3, SFC_DETACH = 0;
constexpr uint32_t SFC_FUNC_PRIMARY = 1u << 0;
constexpr uint32_t SFC_FUNC_NO_NETDEV = 1u << 3;
constexpr uint32_t SFC_CAPS_FLOW_CONTROL = 1u << 10;
constexpr uint32_t SFC_FC_BIDIR_AUTO = 3, SFC_FC_BIDIR = 2;
constexpr uint32_t SFC_QUEUE_FLAGS = 0x01000000;
constexpr uint32_t SFC_RXQ_PREFIX = 0x100;
constexpr uint32_t SFC_TXQ_CSUM = 6;
constexpr uint32_t SFC_SET_MAC_MTU = 0x600;

constexpr uint32_t SFC_FILTER_INSERT_UC = 0, SFC_FILTER_REMOVE_UC = 1;
constexpr uint32_t SFC_FILTER_INSERT_BC = 2, SFC_FILTER_REMOVE_BC = 3;
constexpr size_t SFC_FILTER_LEN = 108;
constexpr size_t SFC_FILTER_HANDLE_AT = 4;
constexpr size_t SFC_FILTER_MAC_AT = 52;
constexpr size_t SFC_FILTER_ANSWER = 12;

constexpr size_t SFC_MAC_ANSWER = 16;
constexpr size_t SFC_CAPS_ANSWER = 72;
constexpr size_t SFC_LINK_ANSWER = 28;
constexpr unsigned long SFC_LINK_CHECK_TICKS = 1024;

// ---- rings -----------------------------------------------------------------------------------

constexpr unsigned SFC_RING_ENTRIES = 512;
// 512 entries of 8 bytes make 4096, which sfc9xxx_alloc_ring() also uses as the alignment.
constexpr size_t SFC_RING_BYTES = SFC_RING_ENTRIES * 8;
constexpr unsigned SFC_RX_SLOTS = 64;
constexpr unsigned SFC_RX_FILL = SFC_RX_SLOTS - 1;
// One entry stays unused. sfc9xxx_tx_event() works out its count modulo 512, so 512 descriptors in
// flight would look the same as none.
constexpr unsigned SFC_TX_FILL = SFC_RING_ENTRIES - 1;
constexpr size_t SFC_RX_BUF_LEN = 1600;
constexpr size_t SFC_RX_PREFIX = 14;
constexpr unsigned SFC_DESC_LEN_SHIFT = 48;
constexpr uint64_t SFC_DESC_ADDR_MASK = (uint64_t(1) << 48) - 1;
constexpr uint64_t SFC_EV_EMPTY_HALF = 0xffffffff;
constexpr unsigned SFC_EV_TYPE_SHIFT = 60;
constexpr uint64_t SFC_EV_RX = 0, SFC_EV_TX = 2;
constexpr uint64_t SFC_EV_RX_LEN_MASK = 0x3fff;
constexpr uint64_t SFC_EV_RX_CONT = 1u << 14;
constexpr uint64_t SFC_EV_TX_INDEX_MASK = 0x1ff;
// Received buffers handled in one poll; transmit completions are not counted against it.
constexpr unsigned SFC_EV_BUDGET = 10;

// ---- errors ----------------------------------------------------------------------------------

constexpr unsigned SFC_OBJECT = error_object(driver_object::sfc9xxx);
constexpr int SFC_ENOMEM = make_error(ENOMEM, SFC_OBJECT);
constexpr int SFC_ENODEV = make_error(ENODEV, SFC_OBJECT);
constexpr int SFC_ETIMEDOUT = make_error(ETIMEDOUT, SFC_OBJECT);
constexpr int SFC_EIO = make_error(EIO, SFC_OBJECT);
constexpr int SFC_EMSGSIZE = make_error(EMSGSIZE, SFC_OBJECT);
constexpr int SFC_ENOBUFS = make_error(ENOBUFS, SFC_OBJECT);
constexpr int SFC_EBADMSG = make_error(EBADMSG, SFC_OBJECT);
constexpr int SFC_ECANCELED = make_error(ECANCELED, SFC_OBJECT);
constexpr int SFC_EPERM = make_error(EPERM, SFC_OBJECT);
constexpr int SFC_EINVAL = make_error(EINVAL, SFC_OBJECT);
constexpr int SFC_EINVAL_MAC = make_error(EINVAL, SFC_OBJECT, 1);      // not a station address
constexpr int SFC_EINVAL_RX_LEN = make_error(EINVAL, SFC_OBJECT, 2);   // a receive length no frame has
constexpr int SFC_EINVAL_RX_EMPTY = make_error(EINVAL, SFC_OBJECT, 3); // a receive event with no buffer posted
constexpr int SFC_EINVAL_TX_INDEX = make_error(EINVAL, SFC_OBJECT, 4); // a completion beyond what was sent
constexpr int SFC_EINVAL_REQ_LEN = make_error(EINVAL, SFC_OBJECT, 5);  // a request larger than its buffer

// Pairs a firmware error code with the driver's own; sfc_fw_error_rc() searches the table by code.
struct sfc_fw_error {
	uint32_t code;
	int rc;
};
static const sfc_fw_error sfc_fw_errors[] = {
	{1, SFC_EPERM},
	{2, make_error(ENOENT, SFC_OBJECT)},
	{4, make_error(EINTR, SFC_OBJECT)},
	{13, make_error(EACCES, SFC_OBJECT)},
	{16, make_error(EBUSY, SFC_OBJECT)},
	{22, SFC_EINVAL},
	{35, make_error(EDEADLK, SFC_OBJECT)},
	{38, make_error(ENOSYS, SFC_OBJECT)},
	{62, make_error(ETIME, SFC_OBJECT)},
};

// Any other firmware code is an I/O error that carries the code's low bits in its
// disambiguator, which is as wide as the error number leaves room for without
// overwriting the reporting object.
static int sfc_fw_error_rc(uint32_t code) {
	for (auto& e : sfc_fw_errors)
		if (e.code == code)
			return e.rc;
	// Code 0x47 is not in the table and gives EIO with disambiguator 7.
	return make_error(EIO, SFC_OBJECT, code & 0x1f);
}

// ---- the private record ----------------------------------------------------------------------

struct sfc9xxx_nic {
	net_device* netdev;
	pci_device* pci;
	io_window regs;
	// Bit 0 is set while sfc9xxx_poll() runs, to turn away a nested call.
	uint32_t polling;
	uint64_t* rxq;
	// Buffer n sits in slot n % 64 while its descriptor is ring entry n % 512. With at most 63
	// posted, two live buffers cannot share a slot.
	io_buffer* rx_iobuf[SFC_RX_SLOTS];
	// Free-running counters: the difference is the number of posted buffers, and it stays right
	// when they wrap, since 2^32 is a multiple of both 64 and 512. The transmit pair works the
	// same way.
	uint32_t rx_prod, rx_cons;
	// Set while the last receive event said that its frame continues in the next buffer.
	uint32_t rx_cont;
	uint64_t* txq;
	io_buffer* tx_iobuf[SFC_RING_ENTRIES];
	uint32_t tx_prod, tx_cons;
	uint64_t* evq;
	// Unlike the other counters this one is kept reduced to 0-511, as sfc9xxx_evq_ack() writes it
	// to the hardware directly.
	uint32_t evq_read;
	uint32_t rx_prefix;
	uint32_t int_enabled;
	uint8_t evq_rptr_split;
	uint32_t caps;
	unsigned long last_link_check;
	// Handles the controller returned on insertion; removal has to present them again.
	uint64_t uc_filter, bc_filter;
	// Read from the controller at open and used for the unicast filter. sfc9xxx_set_mac() uses the
	// network device's ll_addr instead.
	uint8_t mac[ETH_ALEN];
	uint32_t seq;
	uint64_t resp_offset, resp_len;
	// One buffer for both request and answer, reused by every request from probe to remove, so one
	// request can be outstanding at a time.
	io_buffer* req_buf;
	uint64_t req_bus;
	// The record itself for a primary function, or the primary found on the same PCI device for a
	// secondary.
	sfc9xxx_nic* primary;
	sfc9xxx_nic* next;
	uint32_t func_flags;
};

// Records of primary functions, for their secondaries to find.
static sfc9xxx_nic* sfc9xxx_primaries;

// Copies through memcpy because the fields are read out of byte buffers, where a cast could break
// alignment and aliasing rules.
static uint32_t sfc_get32(const void* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static void sfc_put32(void* p, uint32_t v) { memcpy(p, &v, 4); }

// ---- management requests ---------------------------------------------------------------------

static int sfc9xxx_request(sfc9xxx_nic* nic, uint32_t command, const void* in, size_t in_len, void* out,
			   size_t out_size, size_t* answer_len) {
	// Sends one request and busy-waits for its answer, which the controller writes over the
	// request in req_buf. Returns 0, a local error, or the firmware's code translated by
	// sfc_fw_error_rc(). Sizes are checked first because both copies below rely on them.
	if (in_len > SFC_REQ_MAX || out_size > SFC_REQ_MAX)
		return SFC_EINVAL_REQ_LEN;
	auto* buf = static_cast<uint8_t*>(nic->req_buf->data);
	nic->seq++;
	// Four bits of the counter go out and must come back, so a late answer to the previous request
	// is not taken for this one. After 15 the number returns to 0.
	uint32_t seq = nic->seq & SFC_REQ_SEQ_MASK;
	// Writing the header also clears the done and error bits left by the previous answer, which
	// the polling below depends on. Sequence 5 gives 0x000500ff.
	sfc_put32(buf, SFC_REQ_HDR0 | seq << SFC_REQ_SEQ_SHIFT);
	sfc_put32(buf + 4, command | uint32_t(in_len) << SFC_REQ_LEN_SHIFT);
	if (in_len)
		memcpy(buf + SFC_REQ_HDR, in, in_len);
	// The request must be in memory before the doorbell tells the controller to fetch it.
	mb();
	nic->regs.write32(SFC_MC_DB_HI, uint32_t(nic->req_bus >> 32));
	// The low half goes last, since it is the write that rings the doorbell.
	nic->regs.write32(SFC_MC_DB_LO, uint32_t(nic->req_bus));

	unsigned long deadline = currticks() + SFC_REQ_TICKS;
	unsigned long wait = SFC_REQ_FIRST_US;
	for (;;) {
		udelay(wait);
		if (*static_cast<volatile uint32_t*>(static_cast<void*>(buf)) & SFC_REQ_DONE)
			break;
		// The signed difference keeps the test right when the tick counter wraps. It comes after
		// the done test, so an answer that arrived during the last wait still counts.
		if (long(currticks() - deadline) > 0)
			return SFC_ETIMEDOUT;
		// The wait doubles from 10 us: 20, 40 and so on to 81920, then 163840, where it stays.
		// Quick requests finish early and slow ones are not polled hard.
		if (wait < SFC_REQ_DOUBLE_BELOW_US)
			wait *= 2;
	}
	// Keeps the reads of the answer from being satisfied before the read that saw the done bit.
	rmb();
	uint32_t hdr0 = sfc_get32(buf), hdr1 = sfc_get32(buf + 4);
	size_t len = (hdr1 >> SFC_REQ_LEN_SHIFT) & SFC_ANS_LEN_MASK;
	bool error = hdr0 & SFC_REQ_ERROR;
	if ((error && len == 0) || ((hdr0 >> SFC_REQ_SEQ_SHIFT) & SFC_REQ_SEQ_MASK) != seq)
		return SFC_EIO;
	// The answer length is the controller's; it may not run past the buffer.
	if (len > SFC_REQ_MAX)
		return SFC_EMSGSIZE;
	// The first data word of an error answer is the firmware's code. An answer too short to hold
	// one is passed on as code 0, which becomes a plain EIO.
	if (error)
		return sfc_fw_error_rc(len >= 4 ? sfc_get32(buf + SFC_REQ_HDR) : 0);
	nic->resp_offset = SFC_REQ_HDR;
	nic->resp_len = len;
	if (answer_len)
		*answer_len = len;
	// Copies out_size bytes however short the answer was; what lies past len is left over from
	// earlier use of the buffer. Callers that need the data must check the length, as
	// sfc9xxx_request_answer() does for them.
	if (out_size)
		memcpy(out, buf + SFC_REQ_HDR, out_size);
	return 0;
}

// A request with 32-bit words for its input and no answer wanted.
template <size_t N> static int sfc9xxx_request_words(sfc9xxx_nic* nic, uint32_t command, const uint32_t (&in)[N]) {
	return sfc9xxx_request(nic, command, in, sizeof(in), nullptr, 0, nullptr);
}

static int sfc9xxx_request_none(sfc9xxx_nic* nic, uint32_t command) {
	return sfc9xxx_request(nic, command, nullptr, 0, nullptr, 0, nullptr);
}

// A request whose answer must hold at least `need` bytes.
static int sfc9xxx_request_answer(sfc9xxx_nic* nic, uint32_t command, const void* in, size_t in_len, void* out,
				  size_t out_size, size_t need) {
	size_t len = 0;
	int rc = sfc9xxx_request(nic, command, in, in_len, out, out_size, &len);
	if (rc == 0 && len < need)
		rc = SFC_EMSGSIZE;
	return rc;
}

// Attaches to or detaches from the controller. The flags saved here decide in sfc9xxx_probe()
// whether the function gets a network device and whether it is a primary.
static int sfc9xxx_attach(sfc9xxx_nic* nic, bool attach) {
	const uint32_t in[] = {attach ? SFC_ATTACH : SFC_DETACH, 1, 0xffffffff};
	uint32_t out[2] = {};
	int rc = sfc9xxx_request_answer(nic, MC_CMD_ATTACH, in, sizeof(in), out, sizeof(out), 4);
	if (rc == 0)
		nic->func_flags = out[1];
	return rc;
}

// Asks for frames to one destination address, the station's or broadcast, and saves the handle for
// sfc9xxx_filter_remove(). The unicast kind needs nic->mac filled in first.
static int sfc9xxx_filter_insert(sfc9xxx_nic* nic, bool broadcast) {
	uint8_t in[SFC_FILTER_LEN] = {};
	sfc_put32(in, broadcast ? SFC_FILTER_INSERT_BC : SFC_FILTER_INSERT_UC);
	sfc_put32(in + 12, SFC_QUEUE_FLAGS);
	sfc_put32(in + 16, 0x10);
	sfc_put32(in + 20, 1);
	sfc_put32(in + 40, 0xffffffff);
	if (broadcast)
		memset(in + SFC_FILTER_MAC_AT, 0xff, ETH_ALEN);
	else
		memcpy(in + SFC_FILTER_MAC_AT, nic->mac, ETH_ALEN);
	uint8_t out[SFC_FILTER_ANSWER];
	int rc = sfc9xxx_request_answer(nic, MC_CMD_FILTER, in, sizeof(in), out, sizeof(out), sizeof(out));
	// The handle is stored only on success. It takes bytes 4 to 11 of the 12-byte answer, the same
	// place a removal request carries it.
	if (rc == 0)
		memcpy(broadcast ? &nic->bc_filter : &nic->uc_filter, out + SFC_FILTER_HANDLE_AT, 8);
	return rc;
}

static int sfc9xxx_filter_remove(sfc9xxx_nic* nic, bool broadcast) {
	uint8_t in[SFC_FILTER_LEN] = {};
	sfc_put32(in, broadcast ? SFC_FILTER_REMOVE_BC : SFC_FILTER_REMOVE_UC);
	memcpy(in + SFC_FILTER_HANDLE_AT, broadcast ? &nic->bc_filter : &nic->uc_filter, 8);
	return sfc9xxx_request(nic, MC_CMD_FILTER, in, sizeof(in), nullptr, 0, nullptr);
}

// Asks the controller for the link state and passes it to the network device. When the request
// fails the recorded state is left as it was.
static int sfc9xxx_link_check(sfc9xxx_nic* nic) {
	uint32_t out[SFC_LINK_ANSWER / 4];
	int rc = sfc9xxx_request_answer(nic, MC_CMD_GET_LINK, nullptr, 0, out, sizeof(out), sizeof(out));
	if (rc != 0)
		return rc;
	if (out[2] && (out[4] & 1))
		netdev_link_up(nic->netdev);
	else
		netdev_link_down(nic->netdev);
	return 0;
}

// ---- rings -----------------------------------------------------------------------------------

static void sfc9xxx_writel(sfc9xxx_nic* nic, uint32_t value, uint32_t offset) { nic->regs.write32(offset, value); }

static void sfc9xxx_readl(sfc9xxx_nic* nic, uint32_t* value, uint32_t offset) { *value = nic->regs.read32(offset); }

// The read itself is what ends the poll; its value is dropped.
static void sfc9xxx_end_poll(sfc9xxx_nic* nic) {
	uint32_t isr;
	sfc9xxx_readl(nic, &isr, SFC_INT_ISR0);
}

// The contents are not cleared here; sfc9xxx_open() fills the event ring itself because its
// initial pattern matters.
static uint64_t* sfc9xxx_alloc_ring() {
	return static_cast<uint64_t*>(alloc_memblock(SFC_RING_BYTES, SFC_RING_BYTES, 0));
}

static void sfc9xxx_free_ring(uint64_t** ring) {
	if (*ring)
		free_memblock(*ring, SFC_RING_BYTES);
	*ring = nullptr;
}

// Bus address in bits 0-47, length from bit 48. A 1600-byte buffer (0x640) has 0x0640 as its top
// 16 bits.
static uint64_t sfc9xxx_desc(const void* data, size_t len) {
	return (virt_to_bus(data) & SFC_DESC_ADDR_MASK) | uint64_t(len) << SFC_DESC_LEN_SHIFT;
}

// Posts buffers until 63 are out or memory runs short. A shortage is no error here: the next poll
// tries again with whatever was posted.
static void sfc9xxx_rx_refill(sfc9xxx_nic* nic) {
	bool added = false;
	while (nic->rx_prod - nic->rx_cons < SFC_RX_FILL) {
		io_buffer* iob = alloc_iob(SFC_RX_BUF_LEN);
		if (!iob)
			break;
		nic->rx_iobuf[nic->rx_prod % SFC_RX_SLOTS] = iob;
		nic->rxq[nic->rx_prod % SFC_RING_ENTRIES] = sfc9xxx_desc(iob->data, SFC_RX_BUF_LEN);
		nic->rx_prod++;
		added = true;
	}
	if (added) {
		// The descriptors must be visible in memory before the new producer index is. One doorbell
		// covers the whole batch.
		wmb();
		sfc9xxx_writel(nic, nic->rx_prod % SFC_RING_ENTRIES, SFC_RX_DESC_UPD);
	}
}

static void sfc9xxx_evq_ack(sfc9xxx_nic* nic) {
	if (nic->evq_rptr_split) {
		// The split form sends the index in two tagged writes, high part first. Index 300 (0x12c)
		// goes out as 0x801, then 0x92c.
		sfc9xxx_writel(nic, (nic->evq_read >> 8) | SFC_EVQ_RPTR_HI, SFC_TX_DESC_UPD);
		sfc9xxx_writel(nic, (nic->evq_read & 0xff) | SFC_EVQ_RPTR_LO, SFC_TX_DESC_UPD);
	} else {
		sfc9xxx_writel(nic, nic->evq_read, SFC_EVQ_RPTR);
	}
}

static void sfc9xxx_start(sfc9xxx_nic* nic) {
	sfc9xxx_writel(nic, 0, SFC_EVQ_TMR);
	if (nic->int_enabled)
		sfc9xxx_evq_ack(nic);
	sfc9xxx_rx_refill(nic);
}

// Gives up the buffers of both rings. Call it after the queues have been finished, since until
// then the controller may still use the memory. Slots are cleared on the way, so a second drain
// finds nothing.
static void sfc9xxx_drain(sfc9xxx_nic* nic) {
	for (auto& iob : nic->rx_iobuf) {
		free_iob(iob);
		iob = nullptr;
	}
	// Nothing still on the ring was sent: the stack hears so.
	for (auto& iob : nic->tx_iobuf) {
		if (iob)
			netdev_tx_complete_err(nic->netdev, iob, SFC_ECANCELED);
		iob = nullptr;
	}
	sfc9xxx_end_poll(nic);
}

// ---- open and close --------------------------------------------------------------------------

static int sfc9xxx_init_queue(sfc9xxx_nic* nic, uint32_t command, uint64_t* ring, uint32_t flags, size_t need) {
	uint64_t bus = virt_to_bus(ring);
	// The event queue takes a longer request and returns an answer, which is what need applies to;
	// flags is used for the other two queues.
	if (command == MC_CMD_INIT_EVQ) {
		const uint32_t in[] = {SFC_RING_ENTRIES, 0, 0, 0, 1, 0, 0, 0, 0, uint32_t(bus), uint32_t(bus >> 32)};
		uint32_t out;
		return sfc9xxx_request_answer(nic, command, in, sizeof(in), &out, sizeof(out), need);
	}
	const uint32_t in[] = {SFC_RING_ENTRIES,   0, 0, 0, flags, 0, SFC_QUEUE_FLAGS, uint32_t(bus),
			       uint32_t(bus >> 32)};
	return sfc9xxx_request_words(nic, command, in);
}

// A queue the controller would not finish is still its own to write: its ring stays.
static int sfc9xxx_fini_queue(sfc9xxx_nic* nic, uint32_t command, uint64_t** ring) {
	const uint32_t in[] = {0};
	int rc = sfc9xxx_request_words(nic, command, in);
	// The caller's pointer ends up null on both paths, so the sfc9xxx_free_ring() that open's
	// unwinding runs afterwards leaves a ring the controller may still hold alone.
	if (rc == 0)
		sfc9xxx_free_ring(ring);
	*ring = nullptr;
	return rc;
}

// The same for the receive queue's posted buffers.
static void sfc9xxx_fini_rxq(sfc9xxx_nic* nic) {
	if (sfc9xxx_fini_queue(nic, MC_CMD_FINI_RXQ, &nic->rxq) == 0)
		return;
	// Forgets the buffers without freeing them, so the sfc9xxx_drain() that follows cannot hand
	// memory back while the controller may still write to it.
	for (auto& iob : nic->rx_iobuf)
		iob = nullptr;
}

// Sends the station address, a frame limit of 0x600 (1536) bytes and the flow control mode, which
// depends on the capabilities read at probe.
static int sfc9xxx_set_mac(sfc9xxx_nic* nic) {
	const uint8_t* mac = nic->netdev->ll_addr;
	uint8_t in[28] = {};
	sfc_put32(in, SFC_SET_MAC_MTU);
	memcpy(in + 8, mac, ETH_ALEN);
	sfc_put32(in + 20, (nic->caps & SFC_CAPS_FLOW_CONTROL) ? SFC_FC_BIDIR_AUTO : SFC_FC_BIDIR);
	sfc_put32(in + 24, SFC_QUEUE_FLAGS);
	return sfc9xxx_request(nic, MC_CMD_SET_MAC, in, sizeof(in), nullptr, 0, nullptr);
}

// Brings the function up in order: open, event queue, receive queue, filters, transmit queue, then
// buffers and MAC. The labels at the end undo it from the point reached. rc is preset to
// SFC_ENOMEM before each allocation, so a null ring can jump straight to its label.
static int sfc9xxx_open(net_device* netdev) {
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	const uint32_t open_in[] = {1, 1};
	int rc = sfc9xxx_request_words(nic, MC_CMD_OPEN, open_in);
	if (rc != 0)
		return rc;

	rc = SFC_ENOMEM;
	nic->evq = sfc9xxx_alloc_ring();
	if (!nic->evq)
		goto err_close;
	// sfc9xxx_poll_events() takes an all-ones entry as not yet written, so the ring must hold that
	// pattern before the controller learns of it.
	memset(nic->evq, 0xff, SFC_RING_BYTES);
	nic->evq_read = 0;
	rc = sfc9xxx_init_queue(nic, MC_CMD_INIT_EVQ, nic->evq, 0, 4);
	if (rc != 0)
		goto err_evq_ring; // a queue the controller refused holds no ring of its

	rc = SFC_ENOMEM;
	nic->rxq = sfc9xxx_alloc_ring();
	if (!nic->rxq)
		goto err_evq;
	nic->rx_prod = nic->rx_cons = 0;
	nic->rx_cont = 0;
	rc = sfc9xxx_init_queue(nic, MC_CMD_INIT_RXQ, nic->rxq, SFC_RXQ_PREFIX, 0);
	if (rc != 0)
		goto err_rxq_ring;

	{
		uint8_t mac[SFC_MAC_ANSWER];
		// Needed before the filters: the unicast one is built from nic->mac.
		rc = sfc9xxx_request_answer(nic, MC_CMD_GET_MAC, nullptr, 0, mac, sizeof(mac), ETH_ALEN);
		if (rc != 0)
			goto err_rxq;
		memcpy(nic->mac, mac, ETH_ALEN);
	}
	rc = sfc9xxx_filter_insert(nic, false);
	if (rc != 0)
		goto err_rxq;
	rc = sfc9xxx_filter_insert(nic, true);
	if (rc != 0)
		goto err_uc;

	rc = SFC_ENOMEM;
	nic->txq = sfc9xxx_alloc_ring();
	if (!nic->txq)
		goto err_txq_ring;
	nic->tx_prod = nic->tx_cons = 0;
	rc = sfc9xxx_init_queue(nic, MC_CMD_INIT_TXQ, nic->txq, SFC_TXQ_CSUM, 0);
	if (rc != 0)
		goto err_txq_ring;

	// Posts the first receive buffers. From here on a failure must finish the queues before the
	// buffers are drained.
	sfc9xxx_start(nic);
	rc = sfc9xxx_set_mac(nic);
	// A firmware refusal with code 1 (SFC_EPERM) is accepted, so a function that may not change
	// the MAC settings still opens.
	if (rc != 0 && rc != SFC_EPERM)
		goto err_txq; // drained once the queues are gone
	// Starts from link down, so a failed first check leaves it down until a later poll asks again.
	// The result of that check does not affect opening.
	netdev_link_down(netdev);
	nic->last_link_check = currticks();
	sfc9xxx_link_check(nic);
	return 0;

err_txq:
	sfc9xxx_fini_queue(nic, MC_CMD_FINI_TXQ, &nic->txq);
err_txq_ring:
	sfc9xxx_free_ring(&nic->txq);
	sfc9xxx_filter_remove(nic, false);
	sfc9xxx_filter_remove(nic, true);
	// Jumps over err_uc, which would remove the unicast filter a second time.
	goto err_rxq;
err_uc:
	sfc9xxx_filter_remove(nic, false);
err_rxq:
	// Leaves rxq null, so falling through err_rxq_ring frees nothing twice.
	sfc9xxx_fini_rxq(nic);
	sfc9xxx_drain(nic);
err_rxq_ring:
	sfc9xxx_free_ring(&nic->rxq);
err_evq:
	sfc9xxx_fini_queue(nic, MC_CMD_FINI_EVQ, &nic->evq);
err_evq_ring:
	sfc9xxx_free_ring(&nic->evq);
err_close:
	sfc9xxx_request_none(nic, MC_CMD_CLOSE);
	return rc;
}

static void sfc9xxx_close(net_device* netdev) {
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	// The controller may write into posted buffers until their queue is gone.
	sfc9xxx_fini_queue(nic, MC_CMD_FINI_TXQ, &nic->txq);
	sfc9xxx_fini_rxq(nic);
	sfc9xxx_drain(nic);
	sfc9xxx_filter_remove(nic, false);
	sfc9xxx_filter_remove(nic, true);
	// Finished after the queues that report into it. The close request and the final note then go
	// out through req_buf, which stays allocated until remove.
	sfc9xxx_fini_queue(nic, MC_CMD_FINI_EVQ, &nic->evq);
	sfc9xxx_request_none(nic, MC_CMD_CLOSE);
	const uint32_t note[] = {1};
	sfc9xxx_request_words(nic, MC_CMD_REBOOT_NOTE, note);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int sfc9xxx_transmit(net_device* netdev, io_buffer* iob) {
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	// A full ring is refused before anything is stored, so the buffer is not taken. Once accepted,
	// it stays in tx_iobuf until its completion event or a drain.
	if (nic->tx_prod - nic->tx_cons >= SFC_TX_FILL)
		return SFC_ENOBUFS;
	unsigned index = nic->tx_prod % SFC_RING_ENTRIES;
	nic->tx_iobuf[index] = iob;
	nic->txq[index] = sfc9xxx_desc(iob->data, iob_len(iob));
	nic->tx_prod++;
	// The descriptor must be in memory before the doorbell publishes the new index.
	wmb();
	sfc9xxx_writel(nic, nic->tx_prod % SFC_RING_ENTRIES, SFC_TX_DESC_UPD);
	return 0;
}

static void sfc9xxx_rx_event(sfc9xxx_nic* nic, uint64_t ev) {
	net_device* netdev = nic->netdev;
	// Events carry no buffer index that is used here: buffers are taken in the order they were
	// posted. With none posted there is nothing to pair the event with, so just the error is
	// recorded.
	if (nic->rx_cons == nic->rx_prod) {
		netdev_rx_err(netdev, nullptr, SFC_EINVAL_RX_EMPTY);
		return;
	}
	unsigned slot = nic->rx_cons % SFC_RX_SLOTS;
	io_buffer* iob = nic->rx_iobuf[slot];
	nic->rx_iobuf[slot] = nullptr;
	nic->rx_cons++;
	size_t len = ev & SFC_EV_RX_LEN_MASK;
	bool cont = ev & SFC_EV_RX_CONT;
	// The last piece of a spread frame has its continue bit clear, so the previous event's bit is
	// needed too. For a frame in two buffers the first event has cont set and the second finds
	// rx_cont set; both are dropped, and the next frame starts afresh.
	bool spread = cont || nic->rx_cont;
	nic->rx_cont = cont;
	// A frame spread over buffers is not reassembled.
	if (len == 0 || spread) {
		netdev_rx_err(netdev, iob, SFC_EBADMSG);
		return;
	}
	// The length includes the 14-byte prefix, so the smallest accepted value is 14 + 14 = 28. The
	// upper bound keeps iob_put() inside the buffer.
	if (len < nic->rx_prefix + ETH_HLEN || len > SFC_RX_BUF_LEN) {
		netdev_rx_err(netdev, iob, SFC_EINVAL_RX_LEN);
		return;
	}
	// The whole received length is added first, then the prefix is cut from the front: 78 bytes
	// received leave a 64-byte frame.
	iob_put(iob, len);
	iob_pull(iob, nic->rx_prefix);
	netdev_rx(netdev, iob);
}

// Completes up to and including descriptor `last`; an index beyond what is in flight
// would complete slots never sent, so it completes nothing.
static void sfc9xxx_tx_event(sfc9xxx_nic* nic, uint32_t last) {
	uint32_t end = (last + 1) % SFC_RING_ENTRIES;
	// The unsigned subtraction handles the ring's wrap. With tx_cons at 510 and last 1, end is 2
	// and the count is 4: entries 510, 511, 0 and 1. A repeat of the previous completion gives 0
	// and does nothing.
	uint32_t count = (end - nic->tx_cons) % SFC_RING_ENTRIES;
	if (count > nic->tx_prod - nic->tx_cons) {
		netdev_record_stat(&nic->netdev->tx_stats, SFC_EINVAL_TX_INDEX);
		return;
	}
	while (count--) {
		unsigned index = nic->tx_cons % SFC_RING_ENTRIES;
		if (nic->tx_iobuf[index])
			netdev_tx_complete_err(nic->netdev, nic->tx_iobuf[index], 0);
		nic->tx_iobuf[index] = nullptr;
		nic->tx_cons++;
	}
}

// Handles events until it meets an unwritten entry or has taken 10 receive events, then refills
// the receive ring and ends the poll. Events of other types are consumed without action.
static void sfc9xxx_poll_events(sfc9xxx_nic* nic) {
	unsigned budget = SFC_EV_BUDGET;
	while (budget) {
		volatile uint64_t* entry = &nic->evq[nic->evq_read];
		uint64_t ev = *entry;
		// Either half still all ones: the controller has not finished writing it.
		if ((ev & SFC_EV_EMPTY_HALF) == SFC_EV_EMPTY_HALF || (ev >> 32) == SFC_EV_EMPTY_HALF)
			break;
		// Orders the reads of the frame and ring data after the read that found the event
		// complete.
		rmb();
		uint64_t type = ev >> SFC_EV_TYPE_SHIFT;
		if (type == SFC_EV_RX) {
			sfc9xxx_rx_event(nic, ev);
			budget--;
		} else if (type == SFC_EV_TX) {
			sfc9xxx_tx_event(nic, uint32_t(ev & SFC_EV_TX_INDEX_MASK));
		}
		*entry = ~uint64_t(0);
		// The entry was set back to all ones just before, so when the index comes round after 512
		// events the old event is not taken for a new one.
		nic->evq_read = (nic->evq_read + 1) % SFC_RING_ENTRIES;
	}
	sfc9xxx_rx_refill(nic);
	sfc9xxx_end_poll(nic);
	if (nic->int_enabled)
		sfc9xxx_evq_ack(nic);
}

static void sfc9xxx_poll(net_device* netdev) {
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	// A call made while another is still running returns at once, so the ring indexes are not
	// changed under the outer one.
	if (nic->polling & 1)
		return;
	nic->polling |= 1;
	unsigned long now = currticks();
	// Unsigned subtraction survives a wrap of the tick counter. The check is a management request
	// that busy-waits, so a silent controller can hold this poll for five seconds or more; hence
	// once a second at most.
	if (now - nic->last_link_check > SFC_LINK_CHECK_TICKS) {
		nic->last_link_check = now;
		sfc9xxx_link_check(nic);
	}
	sfc9xxx_poll_events(nic);
	nic->polling &= ~1u;
}

// Enabling writes the event read pointer to the hardware; disabling just ends the poll, and only
// on an open device. The saved flag makes later polls and sfc9xxx_start() write the pointer as
// well.
static void sfc9xxx_irq(net_device* netdev, int enable) {
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	nic->int_enabled = uint32_t(enable);
	if (enable)
		sfc9xxx_evq_ack(nic);
	else if (netdev_is_open(netdev))
		sfc9xxx_end_poll(nic);
}

static const net_device_operations sfc9xxx_operations = {
	.open = sfc9xxx_open,
	.close = sfc9xxx_close,
	.transmit = sfc9xxx_transmit,
	.poll = sfc9xxx_poll,
	.irq = sfc9xxx_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static void sfc9xxx_features(sfc9xxx_nic* nic) {
	uint32_t words[2] = {};
	size_t len = 0;
	nic->evq_rptr_split = 0;
	// Not being able to learn the features is no probe failure: the driver falls back to the
	// single-write event pointer.
	if (sfc9xxx_request(nic, MC_CMD_FEATURES, nullptr, 0, words, sizeof(words), &len) != 0 || len < 8)
		return;
	if (!(words[0] & SFC_FEATURE_EVQ_RPTR_SPLIT))
		return;
	const uint32_t enable[] = {2, 1};
	// The first word lists what is supported, the second what is already on. Enabling is requested
	// only if needed, and the split form is used only when one of the two holds.
	if ((words[1] & SFC_FEATURE_EVQ_RPTR_SPLIT) || sfc9xxx_request_words(nic, MC_CMD_FEATURES_ENABLE, enable) == 0)
		nic->evq_rptr_split = 1;
}

static void sfc9xxx_unlist(sfc9xxx_nic* nic) {
	// Walks the links rather than the records, so the head needs no special case. A record that is
	// not on the list, such as a secondary's, is left untouched.
	for (sfc9xxx_nic** p = &sfc9xxx_primaries; *p; p = &(*p)->next) {
		if (*p == nic) {
			*p = nic->next;
			nic->next = nullptr;
			return;
		}
	}
}

// Brings the function from bare PCI device to registered network device: registers, request
// buffer, controller handshake, address and capabilities, attach, primary lookup. Management
// requests need both regs and req_buf, so the unwinding detaches before it gives those up.
static int sfc9xxx_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(sfc9xxx_nic));
	if (!netdev)
		return SFC_ENOMEM;
	netdev->op = &sfc9xxx_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	netdev->state |= NETDEV_IRQ_UNSUPPORTED;
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	memset(nic, 0, sizeof(*nic));
	nic->netdev = netdev;
	nic->pci = pci;

	int rc = SFC_ENODEV;
	{
		uint32_t bar0 = 0;
		pci_read_config_dword(pci, SFC_BAR0, &bar0);
		// The low two bits of a BAR tell its kind. Where BAR 0 is an I/O BAR (01), the registers
		// are taken from BAR 2.
		nic->regs = pci_bar_window(pci, (bar0 & SFC_BAR_KIND_MASK) == SFC_BAR_KIND_IO ? SFC_BAR2 : SFC_BAR0);
	}
	if (!nic->regs.is_mmio())
		goto err_regs;
	adjust_pci_device(pci);

	// Must come before the first request.
	sfc9xxx_writel(nic, SFC_MC_DB_INIT, SFC_MC_DB_LO);
	rc = SFC_ENOMEM;
	nic->req_buf = alloc_iob(SFC_REQ_BUF);
	if (!nic->req_buf)
		goto err_regs;
	nic->req_bus = virt_to_bus(nic->req_buf->data);

	{
		// The block ends the scope of these initialised variables, since the jumps to the error
		// labels may not cross an initialisation in the same scope.
		const uint32_t note[] = {1};
		rc = sfc9xxx_request_words(nic, MC_CMD_REBOOT_NOTE, note);
		if (rc != 0)
			goto err_req;
		uint8_t wait_in[68] = {1};
		uint32_t wait_out = 0;
		size_t len = 0;
		// Optional: a failed or short answer just skips the 100 ms delay.
		if (sfc9xxx_request(nic, MC_CMD_PROBE_WAIT, wait_in, sizeof(wait_in), &wait_out, sizeof(wait_out),
				    &len) == 0 &&
		    len >= 4 && (wait_out & SFC_PROBE_WAIT))
			mdelay(SFC_PROBE_WAIT_MS);
	}
	sfc9xxx_features(nic);

	nic->rx_prefix = SFC_RX_PREFIX;
	{
		uint32_t info;
		// The answer is not used, but a controller that fails the request ends the probe.
		rc = sfc9xxx_request(nic, MC_CMD_PROBE_INFO, nullptr, 0, &info, sizeof(info), nullptr);
		if (rc != 0)
			goto err_req;
		uint8_t mac[SFC_MAC_ANSWER];
		rc = sfc9xxx_request_answer(nic, MC_CMD_GET_MAC, nullptr, 0, mac, sizeof(mac), sizeof(mac));
		if (rc != 0)
			goto err_req;
		rc = SFC_EINVAL_MAC;
		if (!is_valid_ether_addr(mac))
			goto err_req;
		memcpy(netdev->hw_addr, mac, ETH_ALEN);
		uint32_t caps[SFC_CAPS_ANSWER / 4];
		rc = sfc9xxx_request_answer(nic, MC_CMD_GET_CAPS, nullptr, 0, caps, sizeof(caps), sizeof(caps));
		if (rc != 0)
			goto err_req;
		nic->caps = caps[2];
	}

	rc = sfc9xxx_attach(nic, true);
	if (rc != 0)
		goto err_req;
	// A function the controller keeps for itself gets no network device.
	if (nic->func_flags & SFC_FUNC_NO_NETDEV)
		return 0;
	// Primaries go on the list so that secondaries probed later can find them.
	if (nic->func_flags & SFC_FUNC_PRIMARY) {
		nic->primary = nic;
		nic->next = sfc9xxx_primaries;
		sfc9xxx_primaries = nic;
	} else {
		for (sfc9xxx_nic* p = sfc9xxx_primaries; p; p = p->next) {
			// Clearing the low three bits drops the PCI function number: functions 0x0100 and
			// 0x0101 both compare as 0x0100, the same device on the same bus.
			if ((p->pci->busdevfn & ~7u) == (pci->busdevfn & ~7u)) {
				nic->primary = p;
				break;
			}
		}
		// A secondary whose primary has not been probed cannot be used, so the primary has to come
		// first.
		rc = SFC_EIO;
		if (!nic->primary)
			goto err_detach;
	}
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_unlist;
	return 0;

err_unlist:
	sfc9xxx_unlist(nic);
err_detach:
	sfc9xxx_attach(nic, false);
err_req:
	free_iob(nic->req_buf);
	nic->req_buf = nullptr;
err_regs:
	nic->regs = {};
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

// Undoes the probe. Unregistering comes first, while requests still work, and the detach must
// precede freeing req_buf and clearing regs, because it is itself a request.
static void sfc9xxx_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	sfc9xxx_nic* nic = netdev_priv<sfc9xxx_nic>(netdev);
	// The same flag made the probe return before registering, so there is nothing to unregister
	// for such a function.
	if (!(nic->func_flags & SFC_FUNC_NO_NETDEV))
		unregister_netdev(netdev);
	sfc9xxx_attach(nic, false);
	free_iob(nic->req_buf);
	nic->req_buf = nullptr;
	nic->regs = {};
	sfc9xxx_unlist(nic);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id sfc9xxx_nics[] = {
	{.name = "SFC9120", .vendor = 0x1924, .device = 0x0903, .driver_data = 0},
	{.name = "SFC9140", .vendor = 0x1924, .device = 0x0923, .driver_data = 0},
	{.name = "SFC9220", .vendor = 0x1924, .device = 0x0a03, .driver_data = 0},
	{.name = "SFC9250", .vendor = 0x1924, .device = 0x0b03, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_SFC9XXX)
sfc9xxx_driver = {
	.ids = sfc9xxx_nics,
	.id_count = TARN_ARRAY_SIZE(sfc9xxx_nics),
	.probe = sfc9xxx_probe,
	.remove = sfc9xxx_remove,
};

} // namespace tarn
