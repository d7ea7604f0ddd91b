#pragma once
// VMware vmxnet3 paravirtual NIC: revision 1 interface, one transmit and one receive
// queue, interrupts off, polled by the stack.
#include "core/iobuf.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

// Passthrough page (BAR 0x10): producer doorbells.
constexpr uint32_t VMXNET3_PT_TXPROD = 0x600;
constexpr uint32_t VMXNET3_PT_RXPROD = 0x800;

// Virtual-device page (BAR 0x14).
constexpr uint32_t VMXNET3_VD_VRRS = 0x00; // device revisions supported; write selects
constexpr uint32_t VMXNET3_VD_UVRS = 0x08; // UPT versions supported; write selects
constexpr uint32_t VMXNET3_VD_DSAL = 0x10; // driver-shared area address, low half
constexpr uint32_t VMXNET3_VD_DSAH = 0x18; // ... high half
constexpr uint32_t VMXNET3_VD_CMD = 0x20;  // write a command, then read its result
constexpr uint32_t VMXNET3_VD_MACL = 0x28;
constexpr uint32_t VMXNET3_VD_MACH = 0x30;
constexpr uint32_t VMXNET3_VD_ECR = 0x40; // event cause, written back to acknowledge

constexpr uint32_t VMXNET3_CMD_ACTIVATE_DEV = 0xcafe0000;
constexpr uint32_t VMXNET3_CMD_QUIESCE_DEV = 0xcafe0001;
constexpr uint32_t VMXNET3_CMD_RESET_DEV = 0xcafe0002;
constexpr uint32_t VMXNET3_CMD_GET_QUEUE_STATUS = 0xf00d0000;
constexpr uint32_t VMXNET3_CMD_GET_LINK = 0xf00d0002;
constexpr uint32_t VMXNET3_CMD_GET_PERM_MAC_LO = 0xf00d0003;
constexpr uint32_t VMXNET3_CMD_GET_PERM_MAC_HI = 0xf00d0004;

// Event cause bits.
constexpr uint32_t VMXNET3_ECR_RQERR = 0x1;
constexpr uint32_t VMXNET3_ECR_TQERR = 0x2;
constexpr uint32_t VMXNET3_ECR_LINK = 0x4;

constexpr unsigned VMXNET3_NUM_TX_DESC = 32;
constexpr unsigned VMXNET3_NUM_RX_DESC = 32;
constexpr unsigned VMXNET3_DESC_SIZE = 16;
constexpr unsigned VMXNET3_TX_FILL = VMXNET3_NUM_TX_DESC - 1; // most buffers outstanding
constexpr unsigned VMXNET3_RX_FILL = 8;                       // receive buffers kept posted
constexpr unsigned VMXNET3_MTU = 1522;                        // receive buffer length
constexpr unsigned VMXNET3_RX_ALIGN = 2;                      // aligns the IP header
constexpr uint32_t VMXNET3_LEN_MASK = 0x3fff;

// The device-visible block: four rings, two queue descriptors, the shared area.
constexpr uint32_t VMXNET3_DMA_TX_RING = 0x000;
constexpr uint32_t VMXNET3_DMA_TX_COMP = 0x200;
constexpr uint32_t VMXNET3_DMA_RX_RING = 0x400;
constexpr uint32_t VMXNET3_DMA_RX_COMP = 0x600;
constexpr uint32_t VMXNET3_DMA_TXQ = 0x800;
constexpr uint32_t VMXNET3_DMA_RXQ = 0x900;
constexpr uint32_t VMXNET3_DMA_SHARED = 0xa00;
constexpr uint32_t VMXNET3_DMA_SIZE = 0xcd0;
constexpr uint32_t VMXNET3_DMA_ALIGN = 512;

// Queue descriptor fields.
constexpr uint32_t VMXNET3_QD_RING = 0x10;
constexpr uint32_t VMXNET3_QD_COMP_RING = 0x20;
constexpr uint32_t VMXNET3_QD_RING_SIZE = 0x38;
constexpr uint32_t VMXNET3_QD_COMP_SIZE = 0x40;
constexpr uint32_t VMXNET3_QD_LEN = 0x100;

// Driver-shared area fields.
constexpr uint32_t VMXNET3_SH_MAGIC = 0x00;
constexpr uint32_t VMXNET3_SH_VERSION = 0x08;
constexpr uint32_t VMXNET3_SH_GOS = 0x0c;
constexpr uint32_t VMXNET3_SH_DEV_REV = 0x10;
constexpr uint32_t VMXNET3_SH_UPT_VER = 0x14;
constexpr uint32_t VMXNET3_SH_UPT_FEATURES = 0x18;
constexpr uint32_t VMXNET3_SH_QUEUE_DESC = 0x28;
constexpr uint32_t VMXNET3_SH_QUEUE_DESC_LEN = 0x34;
constexpr uint32_t VMXNET3_SH_MTU = 0x38;
constexpr uint32_t VMXNET3_SH_NUM_TXQ = 0x3e;
constexpr uint32_t VMXNET3_SH_NUM_RXQ = 0x3f;
constexpr uint32_t VMXNET3_SH_NUM_INTRS = 0x51;
constexpr uint32_t VMXNET3_SH_INTR_CTRL = 0x6c;
constexpr uint32_t VMXNET3_SH_RX_MODE = 0x78;
constexpr uint32_t VMXNET3_SH_ECR = 0x2b8;

constexpr uint32_t VMXNET3_SHARED_MAGIC = 0xbabefee1;
constexpr uint32_t VMXNET3_DRIVER_VERSION = 0x5461726e;
constexpr uint32_t VMXNET3_INTR_CTRL_DISABLE_ALL = 1;
constexpr uint32_t VMXNET3_RX_MODE_UCAST = 0x01;
constexpr uint32_t VMXNET3_RX_MODE_BCAST = 0x04;
constexpr uint32_t VMXNET3_RX_MODE_ALL_MULTI = 0x08;
constexpr uint32_t VMXNET3_RX_MODE_UCAST_BCAST_ALLMULTI =
	VMXNET3_RX_MODE_UCAST | VMXNET3_RX_MODE_BCAST | VMXNET3_RX_MODE_ALL_MULTI;

// Descriptor words.
constexpr uint32_t VMXNET3_TXD_GEN = 1u << 14; // dword 2
constexpr uint32_t VMXNET3_TXD_EOP = 1u << 12; // dword 3: end of packet
constexpr uint32_t VMXNET3_TXD_CQ = 1u << 13;  // dword 3: completion wanted
constexpr uint32_t VMXNET3_TXD_EOP_CQ = VMXNET3_TXD_EOP | VMXNET3_TXD_CQ;
constexpr uint32_t VMXNET3_RXD_GEN = 1u << 31;      // dword 2
constexpr uint32_t VMXNET3_COMP_GEN = 1u << 31;     // dword 3 of both completion rings
constexpr uint32_t VMXNET3_COMP_INDEX_MASK = 0xfff; // dword 0: the completed descriptor

struct vmxnet3_nic {
	io_window pt; // passthrough page
	io_window vd; // virtual-device page
	uint8_t* dma;
	uint32_t tx_prod;
	uint32_t tx_cons;
	uint32_t rx_prod;
	uint32_t rx_fill;
	uint32_t rx_cons;
	io_buffer* tx_iobuf[VMXNET3_NUM_TX_DESC];
	io_buffer* rx_iobuf[VMXNET3_NUM_RX_DESC];
};

// A ring's generation bit flips each time a running count passes a multiple of the ring
// size; it starts set.
constexpr bool vmxnet3_gen(uint32_t count) { return !(count & 32); }
constexpr unsigned vmxnet3_slot(uint32_t count) { return count % 32; }

} // namespace tarn
