#pragma once
// Intel 40 GbE controllers (X710, XL710, XXV710, X722): the record, the firmware's
// admin queue, the rings and the MSI-X set-up that the physical-function driver and
// the virtual-function driver share. Each supplies its own register layout.
#include "drivers/bus/pci/pci_msix.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct io_buffer;

// ---- admin queue -----------------------------------------------------------------------

constexpr unsigned INTELXL_ADMIN_NUM_DESC = 4;
constexpr size_t INTELXL_ADMIN_BUFFER_SIZE = 256;
// Buffers first, then the descriptors, in one block.
constexpr size_t INTELXL_ADMIN_DESC_OFFSET = INTELXL_ADMIN_NUM_DESC * INTELXL_ADMIN_BUFFER_SIZE;
constexpr size_t INTELXL_ADMIN_BLOCK_LEN = INTELXL_ADMIN_DESC_OFFSET + INTELXL_ADMIN_NUM_DESC * 32;
constexpr size_t INTELXL_ADMIN_ALIGN = 256;
static_assert(INTELXL_ADMIN_BLOCK_LEN == 1152);

// Offsets of one queue's registers from the queue's base.
enum intelxl_admin_reg : unsigned {
	INTELXL_ADMIN_BAL,
	INTELXL_ADMIN_BAH,
	INTELXL_ADMIN_LEN,
	INTELXL_ADMIN_HEAD,
	INTELXL_ADMIN_TAIL
};
constexpr uint32_t INTELXL_ADMIN_LEN_ENABLE = 1u << 31;
constexpr uint32_t INTELXL_ADMIN_LEN_VALUE = INTELXL_ADMIN_LEN_ENABLE | INTELXL_ADMIN_NUM_DESC;
static_assert(INTELXL_ADMIN_LEN_VALUE == 0x80000004);

constexpr uint16_t INTELXL_ADMIN_FL_DD = 1u << 0;   // done
constexpr uint16_t INTELXL_ADMIN_FL_RD = 1u << 10;  // the firmware reads the buffer
constexpr uint16_t INTELXL_ADMIN_FL_BUF = 1u << 12; // a buffer is attached
constexpr uint16_t INTELXL_ADMIN_FL_OUT = INTELXL_ADMIN_FL_BUF | INTELXL_ADMIN_FL_RD;
static_assert(INTELXL_ADMIN_FL_OUT == 0x1400);

constexpr uint16_t INTELXL_ADMIN_VERSION = 0x0001;
constexpr uint16_t INTELXL_ADMIN_DRIVER = 0x0002;
constexpr uint16_t INTELXL_ADMIN_SHUTDOWN = 0x0003;
constexpr uint16_t INTELXL_ADMIN_CLEAR_PXE = 0x0110;
constexpr uint16_t INTELXL_ADMIN_SWITCH = 0x0200;
constexpr uint16_t INTELXL_ADMIN_VSI = 0x0212;
constexpr uint16_t INTELXL_ADMIN_PROMISC = 0x0254;
constexpr uint16_t INTELXL_ADMIN_SETLINK = 0x0605;
constexpr uint16_t INTELXL_ADMIN_LINK = 0x0607;
constexpr uint16_t INTELXL_ADMIN_SEND_TO_PF = 0x0801;
constexpr uint16_t INTELXL_ADMIN_SEND_TO_VF = 0x0802;

// One 32-byte descriptor; the parameters' layout depends on the opcode.
struct intelxl_admin_descriptor {
	uint16_t flags;
	uint16_t opcode;
	uint16_t len;
	uint16_t ret;
	uint32_t cookie;    // the virtual-channel opcode on the VF
	uint32_t cookie_hi; // the virtual-channel result on the VF's events
	union {
		uint8_t byte[16];
		uint16_t word[8];
		uint32_t dword[4]; // with a buffer: [2] its address's high half, [3] the low half
	} params;
};
static_assert(sizeof(intelxl_admin_descriptor) == 32);

struct intelxl_admin {
	uint8_t* block = nullptr; // buffers, then descriptors
	uint32_t index = 0;       // free-running; the slot is index modulo the queue size
	uint32_t base = 0;
	const uint32_t* regs = nullptr; // {base low, base high, length, head, tail} from `base`
	intelxl_admin_descriptor* desc(unsigned slot) const {
		return reinterpret_cast<intelxl_admin_descriptor*>(block + INTELXL_ADMIN_DESC_OFFSET) + slot;
	}
	uint8_t* buffer(unsigned slot) const { return block + slot * INTELXL_ADMIN_BUFFER_SIZE; }
	uint32_t reg(intelxl_admin_reg r) const { return base + regs[r]; }
};

// ---- rings -----------------------------------------------------------------------------

constexpr unsigned INTELXL_TX_NUM_DESC = 64;
constexpr unsigned INTELXL_TX_FILL = INTELXL_TX_NUM_DESC - 1;
constexpr unsigned INTELXL_RX_NUM_DESC = 32;
constexpr unsigned INTELXL_RX_FILL = 16;
constexpr size_t INTELXL_RING_LEN = 1024;
constexpr size_t INTELXL_RING_ALIGN = 256;

struct intelxl_nic;
struct intelxl_ring {
	uint8_t* desc = nullptr;
	uint32_t prod = 0;
	uint32_t cons = 0;
	uint32_t enable_reg = 0;
	uint32_t tail_reg = 0;
	size_t len = 0;
	int (*context)(intelxl_nic* intelxl, uint64_t address) = nullptr;
};

// Transmit descriptor: buffer address, command, buffer size; the device sets the
// descriptor type to "done" in the command word's low bits when it is finished.
struct intelxl_tx_descriptor {
	uint64_t address;
	uint32_t cmd;
	uint32_t size; // buffer size << 2
};
constexpr uint32_t INTELXL_TX_CMD_EOP = 1u << 4;
constexpr uint32_t INTELXL_TX_CMD_RS = 1u << 5;
constexpr uint32_t INTELXL_TX_CMD_ICRC = 1u << 6;
constexpr uint32_t INTELXL_TX_CMD = INTELXL_TX_CMD_EOP | INTELXL_TX_CMD_RS | INTELXL_TX_CMD_ICRC;
static_assert(INTELXL_TX_CMD == 0x70);
constexpr uint32_t INTELXL_TX_SIZE_SHIFT = 2;
constexpr uint32_t INTELXL_TX_DONE = 1u << 0;

// Receive descriptor as handed out (address, zero) and as written back.
union intelxl_rx_descriptor {
	struct {
		uint64_t address;
		uint64_t zero;
		uint64_t unused[2];
	} data;
	struct {
		uint16_t reserved;
		uint16_t l2tag;
		uint32_t filter;
		uint32_t status;
		uint32_t length; // >> 6, 14 bits
		uint64_t unused[2];
	} wb;
};
static_assert(sizeof(intelxl_rx_descriptor) == 32 && sizeof(intelxl_tx_descriptor) == 16);
constexpr uint32_t INTELXL_RX_DONE = 1u << 0;
constexpr uint32_t INTELXL_RX_TAG = 1u << 2;
constexpr uint32_t INTELXL_RX_ERROR = 1u << 19;
constexpr uint32_t INTELXL_RX_LEN_SHIFT = 6;
constexpr uint32_t INTELXL_RX_LEN_MASK = 0x3fff;
constexpr uint32_t INTELXL_RX_VLAN_MASK = 0x0fff;

// ---- the record ------------------------------------------------------------------------

struct intelxl_nic {
	io_window regs;
	size_t mfs; // receive buffer size
	unsigned int pci_fn;
	uint32_t base; // the port's first queue
	uint32_t port;
	uint32_t queue; // the VSI's first queue
	uint32_t vsi;
	uint32_t qset;
	uint32_t intr; // interrupt 0's dynamic-control register
	pci_msix msix;
	uint32_t msix_target; // where vector 0's messages land, unwatched
	intelxl_admin command;
	intelxl_admin event;
	// The virtual function's outstanding virtual-channel request and its answer.
	uint32_t vopcode;
	uint32_t vret;
	uint8_t vbuf[INTELXL_ADMIN_BUFFER_SIZE];
	intelxl_ring tx;
	intelxl_ring rx;
	io_buffer* rx_iobuf[INTELXL_RX_NUM_DESC];
};

constexpr unsigned INTELXL_OBJECT = error_object(driver_object::intel_40g);
constexpr int INTELXL_ENOMEM = make_error(ENOMEM, INTELXL_OBJECT);
constexpr int INTELXL_ENODEV = make_error(ENODEV, INTELXL_OBJECT);
constexpr int INTELXL_ENOENT_MAC = make_error(ENOENT, INTELXL_OBJECT, 1);
constexpr int INTELXL_ENOENT_VSI = make_error(ENOENT, INTELXL_OBJECT, 2);
constexpr int INTELXL_ETIMEDOUT_ADMIN = make_error(ETIMEDOUT, INTELXL_OBJECT, 1);
constexpr int INTELXL_ETIMEDOUT_CONTEXT = make_error(ETIMEDOUT, INTELXL_OBJECT, 2);
constexpr int INTELXL_EPROTO = make_error(EPROTO, INTELXL_OBJECT);          // cookie changed
constexpr int INTELXL_EPROTO_QUEUE = make_error(EPROTO, INTELXL_OBJECT, 2); // VSI queue out of range
constexpr int INTELXL_EIO_ADMIN = make_error(EIO, INTELXL_OBJECT, 1);
constexpr int INTELXL_EIO_ENABLE = make_error(EIO, INTELXL_OBJECT, 2);
constexpr int INTELXL_EIO_RX = make_error(EIO, INTELXL_OBJECT, 3);
constexpr int INTELXL_ENOTSUP = make_error(ENOTSUP, INTELXL_OBJECT);
constexpr int INTELXL_ENOBUFS = make_error(ENOBUFS, INTELXL_OBJECT);
constexpr int INTELXL_EINVAL_RX = make_error(EINVAL, INTELXL_OBJECT); // received length past the buffer

// ---- shared with the virtual-function driver -------------------------------------------

// Receive buffers for an MTU: the frame, its headers and room to spare, in 256s.
inline size_t intelxl_mfs(size_t mtu) { return (mtu + 273) & ~size_t(0xff); }

int intelxl_admin_open(intelxl_nic* intelxl);
void intelxl_admin_close(intelxl_nic* intelxl);
void intelxl_admin_reset(intelxl_nic* intelxl);
intelxl_admin_descriptor* intelxl_admin_command_descriptor(intelxl_nic* intelxl);
uint8_t* intelxl_admin_command_buffer(intelxl_nic* intelxl);
int intelxl_admin_command(intelxl_nic* intelxl);
void intelxl_poll_admin(net_device* netdev);
int intelxl_msix_enable(intelxl_nic* intelxl, pci_device* pci);
void intelxl_msix_disable(intelxl_nic* intelxl, pci_device* pci);
int intelxl_alloc_ring(intelxl_nic* intelxl, intelxl_ring* ring);
void intelxl_free_ring(intelxl_nic* intelxl, intelxl_ring* ring);
void intelxl_refill_rx(intelxl_nic* intelxl);
void intelxl_empty_rx(intelxl_nic* intelxl);
int intelxl_transmit(net_device* netdev, io_buffer* iobuf);
void intelxl_poll(net_device* netdev);
// The virtual-function driver's handler of a message from the physical function.
void intelxlvf_admin_event(net_device* netdev, const intelxl_admin_descriptor* desc, const uint8_t* buf);

} // namespace tarn
