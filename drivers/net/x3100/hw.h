#pragma once
// The Neterion X3100 hardware layer: register blocks found through a table of contents,
// the register byte-order check, the firmware's memo commands, and one virtual path
// (vpath) with its transmit FIFO and receive ring in host memory.
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct net_device;
struct io_buffer;

// Layer statuses.
constexpr unsigned X3100_OK = 0x00;
constexpr unsigned X3100_FAIL = 0x01;
constexpr unsigned X3100_INF_NO_MORE_COMPLETED = 0x65;
constexpr unsigned X3100_ERR_OUT_OF_MEMORY = 0xca;
constexpr unsigned X3100_ERR_VPATH_NOT_AVAILABLE = 0xcb;
constexpr unsigned X3100_ERR_VPATH_NOT_OPEN = 0xcc;
constexpr unsigned X3100_ERR_NO_INTERRUPT = 0xcd;
constexpr unsigned X3100_ERR_SWAPPER_CTRL = 0xce;
constexpr unsigned X3100_ERR_INVALID_MTU = 0xcf;
constexpr unsigned X3100_ERR_VPATH_ALREADY_OPEN = 0xd8;
constexpr unsigned X3100_ERR_NO_REGISTERS = 0xdd;
constexpr unsigned X3100_ERR_CRITICAL = 0xde;

constexpr unsigned X3100_MAX_VPATHS = 17;
constexpr unsigned X3100_FIFO_COUNT = 128;
constexpr unsigned X3100_RING_COUNT = 127; // descriptors in the one receive block
constexpr unsigned X3100_RING_BUFFERS = 10;
constexpr unsigned X3100_RX_BUDGET = 8;
constexpr uint32_t X3100_FRAME_EXTRA = 26; // frame length = MTU + this
constexpr uint32_t X3100_MTU = 1500;

// Vpath block registers the driver uses too.
constexpr uint32_t X3100_VP_RXD_DOORBELL = 0x0a88;
constexpr uint32_t X3100_VP_RXD_DOORBELL_REV1 = 0x0a98;
constexpr uint32_t X3100_VP_RXMAC_FRAME_LEN = 0x0c88;
constexpr uint32_t X3100_VP_LINK_STATUS = 0x0d30;
constexpr uint32_t X3100_VP_ALARM_STATUS = 0x0d40;
constexpr uint32_t X3100_VP_ALARM_SET = 0x0d48;
constexpr uint32_t X3100_VP_GENERAL_INT = 0x2000;
// Common block registers.
constexpr uint32_t X3100_CM_VPATH_OPEN = 0x0d0c;
constexpr uint32_t X3100_CM_INT_STATUS = 0x0e60;
constexpr uint32_t X3100_CM_INT_MASK = 0x0e74;
constexpr uint32_t X3100_CM_INT_STATUS_ALT = 0x0eb0;
constexpr uint32_t X3100_INT_MASK_ALL = 0x01010000;
constexpr uint32_t X3100_INT_MASK_NONE = 0x00010000;

struct x3100_txd {
	uint64_t control0;
	uint64_t control1;
	uint64_t buffer;
	uint64_t host_control;
};
struct x3100_rxd {
	uint64_t host_control;
	uint64_t control0;
	uint64_t control1;
	uint64_t buffer;
};
static_assert(sizeof(x3100_txd) == 32 && sizeof(x3100_rxd) == 32);

constexpr uint64_t X3100_TXD_OWN = uint64_t(1) << 56;
constexpr uint64_t X3100_TXD_GATHER = uint64_t(3) << 40;
constexpr uint64_t X3100_TXD_T_CODE_MASK = uint64_t(0xf) << 48;
constexpr uint64_t X3100_TXD_INT_SHIFT = 24;
constexpr uint64_t X3100_TXD_INT_TYPE = uint64_t(1) << 17;
constexpr uint64_t X3100_RXD_OWN = uint64_t(1) << 56;
constexpr uint64_t X3100_RXD_T_CODE_MASK = uint64_t(0xf) << 48;
constexpr unsigned X3100_RXD_SIZE_SHIFT = 48;
constexpr uint64_t X3100_RXD_SIZE_MASK = 0x3fff;

struct x3100_device_info {
	uint32_t function_mode;
	uint64_t memo_query; // filled by the driver
	uint32_t host_type;
	uint64_t vpath_mask;
	uint32_t fw_major, fw_minor, fw_build;
	char fw_version[32];
	uint32_t fw_day, fw_month, fw_year;
	char fw_date[32];
	uint32_t flash_major, flash_minor, flash_build;
	char flash_version[32];
	uint32_t flash_day, flash_month, flash_year;
	char flash_date[32];
	char serial_number[64];
	char part_number[64];
	char product_desc[64];
	uint8_t mac_addrs[X3100_MAX_VPATHS][6];
	uint8_t mac_masks[X3100_MAX_VPATHS][6];
};

// The register blocks the table of contents names; an empty window for one outside BAR 0.
struct x3100_blocks {
	io_window bar0;
	io_window legacy, toc, common, mrpcim;
	io_window vpmgmt[X3100_MAX_VPATHS];
	io_window vpath[X3100_MAX_VPATHS];
	bool doorbells;         // the doorbell area is usable
	uint64_t doorbell_area; // offset in BAR 0
	uint64_t doorbell_stride;
};

struct x3100_fifo {
	x3100_txd* descs;
	io_buffer* iobufs[X3100_FIFO_COUNT]; // by descriptor; the adapter never sees these
	uint16_t sw_index;
	uint16_t hw_index;
	uint32_t interrupt;
	uint64_t doorbell; // offset in BAR 0
};

struct x3100_ring {
	uint8_t* block; // 4096 bytes: descriptors 0-126, then its own address twice
	io_buffer* iobufs[X3100_RING_BUFFERS];
	int16_t buffer_of[X3100_RING_COUNT]; // -1: the descriptor holds no buffer
	uint16_t index;
	uint32_t doorbell_pending;
	uint32_t block_position;
};

struct x3100_vpath {
	unsigned id;
	bool open;
	io_window regs;
	io_window mgmt;
	uint32_t max_frame;
	uint32_t vpath_set;
	uint32_t fifo_length;
};

struct x3100_hldev {
	uint32_t magic;
	pci_device* pci;
	net_device* netdev;
	void* priv;
	uint32_t link_state; // 2 up, 1 down
	uint32_t function_mode, host_type, access_rights;
	bool revision_1;
	x3100_blocks blocks;
	x3100_vpath vpath;
	x3100_fifo fifo;
	x3100_ring ring;
	uint64_t vpath_mask, open_mask;
	unsigned first_vpath;
	uint64_t tim_mask0[2];
	uint64_t tim_mask1;
	x3100_device_info info;
};

constexpr uint32_t X3100_LINK_UP = 2, X3100_LINK_DOWN = 1;

unsigned x3100_hw_device_info(pci_device* pci, io_window bar0, x3100_device_info* info);
unsigned x3100_hw_device_init(x3100_hldev** out, io_window bar0, pci_device* pci, bool revision_1);
void x3100_hw_device_free(x3100_hldev* hldev);
unsigned x3100_hw_memo_query(x3100_hldev* hldev, uint8_t* out);
unsigned x3100_hw_vpath_open(x3100_hldev* hldev, net_device* netdev);
// Frees the rings only when `quiesced` says the vpath's reset completed.
unsigned x3100_hw_vpath_close(x3100_hldev* hldev, bool quiesced = true);
unsigned x3100_hw_vpath_reset(x3100_hldev* hldev);
unsigned x3100_hw_vpath_reset_wait(x3100_hldev* hldev);
unsigned x3100_hw_set_mtu(x3100_hldev* hldev, uint32_t mtu);
void x3100_hw_clear_mtu(x3100_hldev* hldev);
// Receive descriptor `i` of the ring.
x3100_rxd* x3100_hw_rxd(x3100_ring* ring, unsigned i);
// Descriptor `i` is done with: its buffer goes to the descriptor ten ahead (so the
// adapter never owns more descriptors than there are buffers), and `i` is left empty.
void x3100_hw_ring_recycle(x3100_ring* ring, unsigned i);
void x3100_hw_device_intr_enable(x3100_hldev* hldev);
void x3100_hw_device_intr_disable(x3100_hldev* hldev);
void x3100_hw_write_tim_masks(x3100_hldev* hldev);
// Whether vpath-management words 0x1d8-0x1e8 of vpath `n` have bit 56 set.
bool x3100_hw_vpath_mgmt_blocked(x3100_hldev* hldev, unsigned n);
// The lowest vpath assigned in `mask` (bit 63 - n for vpath n); X3100_MAX_VPATHS for none.
unsigned x3100_first_vpath(uint64_t mask);

} // namespace tarn
