#pragma once
// The mailboxes through which an Intel virtual function talks to the physical
// function's driver: a control register and 16 dwords of shared memory in the VF's
// register space. Two layers: posted operations with time-outs (82576 class) and a
// five-dword request/response exchange (82599 class).
#include "drivers/io.h"
#include "drivers/net/intel/gigabit.h"
#include "support/types.h"

namespace tarn {

// ---- the control register (both layers) ----------------------------------------------

constexpr uint32_t VF_MBX_REQ = 0x01;   // VF to PF: a message is in the buffer
constexpr uint32_t VF_MBX_ACK = 0x02;   // VF to PF: the PF's message was read
constexpr uint32_t VF_MBX_VFU = 0x04;   // the VF holds the buffer
constexpr uint32_t VF_MBX_PFU = 0x08;   // the PF holds the buffer
constexpr uint32_t VF_MBX_PFSTS = 0x10; // the PF has sent a message
constexpr uint32_t VF_MBX_PFACK = 0x20; // the PF has acknowledged ours
constexpr uint32_t VF_MBX_RSTI = 0x40;  // PF reset in progress
constexpr uint32_t VF_MBX_RSTD = 0x80;  // PF reset done
// Bits the hardware clears when the register is read.
constexpr uint32_t VF_MBX_R2C = VF_MBX_PFSTS | VF_MBX_PFACK | VF_MBX_RSTD;
constexpr unsigned VF_MBX_SIZE = 16; // dwords of mailbox memory

// ---- first layer: 82576 class ---------------------------------------------------------

// The layer's own status: only its sign is looked at, and it never leaves the driver.
constexpr int VF_MBX_ERR = -15;

constexpr uint32_t VF_MBX_CTRL = 0x0c40;
constexpr uint32_t VF_MBX_MEM = 0x0800;
constexpr unsigned VF_MBX_USEC_DELAY = 500;

struct vf_mbx_info;
struct vf_mbx_operations {
	int (*read)(vf_mbx_info* mbx, uint32_t* msg, uint16_t size);
	int (*write)(vf_mbx_info* mbx, const uint32_t* msg, uint16_t size);
	int (*read_posted)(vf_mbx_info* mbx, uint32_t* msg, uint16_t size);
	int (*write_posted)(vf_mbx_info* mbx, const uint32_t* msg, uint16_t size);
	int (*check_for_msg)(vf_mbx_info* mbx);
	int (*check_for_ack)(vf_mbx_info* mbx);
	int (*check_for_rst)(vf_mbx_info* mbx);
};

struct vf_mbx_stats {
	uint32_t msgs_tx;
	uint32_t msgs_rx;
	uint32_t acks;
	uint32_t reqs;
	uint32_t rsts;
};

struct vf_mbx_info {
	vf_mbx_operations ops;
	vf_mbx_stats stats;
	uint32_t timeout;     // polls of a posted operation; 0 disables them
	uint32_t usec_delay;  // between polls
	uint16_t size;        // dwords
	uint32_t v2p_mailbox; // read-to-clear bits collected from earlier reads
	io_window regs;       // the VF's registers, where the mailbox lives
};

int vf_mbx_init_params(vf_mbx_info* mbx, io_window regs);

// ---- second layer: 82599 class --------------------------------------------------------

constexpr unsigned INTELVF_MSG_DWORDS = 5;
constexpr uint32_t INTELVF_MSG_TYPE_MASK = 0xffff;
constexpr uint32_t INTELVF_MSG_ACK = 1u << 31;
constexpr uint32_t INTELVF_MSG_NACK = 1u << 30;
constexpr uint32_t INTELVF_MSG_CTS = 1u << 29; // the PF's "clear to send", set in some replies

constexpr uint32_t INTELVF_MSG_TYPE_RESET = 1;
constexpr uint32_t INTELVF_MSG_TYPE_SET_MAC = 2;
constexpr uint32_t INTELVF_MSG_TYPE_SET_MTU = 5;
constexpr uint32_t INTELVF_MSG_TYPE_VERSION = 8;
constexpr uint32_t INTELVF_MSG_TYPE_GET_QUEUES = 9;

// The exchange: 500 rounds of 1 ms.
constexpr unsigned INTELVF_MBOX_MAX_WAIT_MS = 500;

struct intelvf_msg {
	uint32_t dword[INTELVF_MSG_DWORDS];
};

constexpr unsigned INTELVF_MBOX_OBJECT = error_object(driver_object::intel_vf_mbox);
constexpr int INTELVF_EPIPE = make_error(EPIPE, INTELVF_MBOX_OBJECT);
constexpr int INTELVF_ETIMEDOUT = make_error(ETIMEDOUT, INTELVF_MBOX_OBJECT);
constexpr int INTELVF_EPROTO = make_error(EPROTO, INTELVF_MBOX_OBJECT);
constexpr int INTELVF_EPERM = make_error(EPERM, INTELVF_MBOX_OBJECT);

int intelvf_mbox_poll(intel_nic* intel);
int intelvf_mbox_msg(intel_nic* intel, intelvf_msg* msg);
int intelvf_mbox_reset(intel_nic* intel, uint8_t* hw_addr);
int intelvf_mbox_set_mac(intel_nic* intel, const uint8_t* ll_addr);
int intelvf_mbox_set_mtu(intel_nic* intel, size_t max_len);

// The six address bytes of a message of either layer: dwords 1 and 2, least
// significant byte first.
void vf_msg_put_mac(uint32_t* msg, const uint8_t* mac);
void vf_msg_get_mac(const uint32_t* msg, uint8_t* mac);

} // namespace tarn
