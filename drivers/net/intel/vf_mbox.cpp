// Intel virtual-function mailboxes: the 82576-class posted operations and the
// 82599-class five-dword exchange with the physical function's driver.
#include "drivers/net/intel/vf_mbox.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/if_ether.h"

namespace tarn {

void vf_msg_put_mac(uint32_t* msg, const uint8_t* mac) {
	msg[1] = uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
	msg[2] = uint32_t(mac[4]) | uint32_t(mac[5]) << 8;
}

void vf_msg_get_mac(const uint32_t* msg, uint8_t* mac) {
	for (unsigned i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<uint8_t>(msg[1 + i / 4] >> (8 * (i % 4)));
}

// ---- first layer -----------------------------------------------------------------------------

// Reading the control register clears the PF's notifications; what a read saw is kept
// until a test consumes it, so no reader loses another's bit.
static uint32_t vf_mbx_read_ctrl(vf_mbx_info* mbx) {
	uint32_t ctrl = mbx->regs.read32(VF_MBX_CTRL);
	mbx->v2p_mailbox |= ctrl & VF_MBX_R2C;
	return ctrl | mbx->v2p_mailbox;
}

static int vf_mbx_check_for_bit(vf_mbx_info* mbx, uint32_t mask) {
	uint32_t ctrl = vf_mbx_read_ctrl(mbx);
	mbx->v2p_mailbox &= ~mask;
	return (ctrl & mask) ? 0 : VF_MBX_ERR;
}

static int vf_mbx_check_for_msg(vf_mbx_info* mbx) {
	if (vf_mbx_check_for_bit(mbx, VF_MBX_PFSTS) != 0)
		return VF_MBX_ERR;
	mbx->stats.reqs++;
	return 0;
}

static int vf_mbx_check_for_ack(vf_mbx_info* mbx) {
	if (vf_mbx_check_for_bit(mbx, VF_MBX_PFACK) != 0)
		return VF_MBX_ERR;
	mbx->stats.acks++;
	return 0;
}

static int vf_mbx_check_for_rst(vf_mbx_info* mbx) {
	if (vf_mbx_check_for_bit(mbx, VF_MBX_RSTI | VF_MBX_RSTD) != 0)
		return VF_MBX_ERR;
	mbx->stats.rsts++;
	return 0;
}

// The buffer is the VF's only when the PF let the claim stand.
static int vf_mbx_obtain(vf_mbx_info* mbx) {
	mbx->regs.write32(VF_MBX_CTRL, VF_MBX_VFU);
	return (vf_mbx_read_ctrl(mbx) & VF_MBX_VFU) ? 0 : VF_MBX_ERR;
}

static int vf_mbx_write(vf_mbx_info* mbx, const uint32_t* msg, uint16_t size) {
	if (size > mbx->size || vf_mbx_obtain(mbx) != 0)
		return VF_MBX_ERR;
	// A stale message or acknowledgement must not answer this one.
	vf_mbx_check_for_msg(mbx);
	vf_mbx_check_for_ack(mbx);
	for (unsigned i = 0; i < size; i++)
		mbx->regs.write32(VF_MBX_MEM + 4 * i, msg[i]);
	mbx->stats.msgs_tx++;
	// The request also gives the buffer back.
	mbx->regs.write32(VF_MBX_CTRL, VF_MBX_REQ);
	return 0;
}

static int vf_mbx_read(vf_mbx_info* mbx, uint32_t* msg, uint16_t size) {
	if (size > mbx->size || vf_mbx_obtain(mbx) != 0)
		return VF_MBX_ERR;
	for (unsigned i = 0; i < size; i++)
		msg[i] = mbx->regs.read32(VF_MBX_MEM + 4 * i);
	mbx->regs.write32(VF_MBX_CTRL, VF_MBX_ACK);
	mbx->stats.msgs_rx++;
	return 0;
}

// Up to `timeout` tests; a PF that never answers disables the posted operations, so
// later callers fail at once instead of each waiting out the time-out.
static int vf_mbx_poll_for(vf_mbx_info* mbx, int (*check)(vf_mbx_info*)) {
	if (!check)
		return 0;
	for (uint32_t polls = mbx->timeout; polls; polls--) {
		if (check(mbx) == 0)
			return 0;
		if (polls > 1)
			udelay(mbx->usec_delay);
	}
	mbx->timeout = 0;
	return VF_MBX_ERR;
}

static int vf_mbx_write_posted(vf_mbx_info* mbx, const uint32_t* msg, uint16_t size) {
	if (!mbx->ops.write || !mbx->timeout)
		return VF_MBX_ERR;
	int rc = mbx->ops.write(mbx, msg, size);
	if (rc != 0)
		return rc;
	return vf_mbx_poll_for(mbx, mbx->ops.check_for_ack);
}

static int vf_mbx_read_posted(vf_mbx_info* mbx, uint32_t* msg, uint16_t size) {
	if (!mbx->ops.read || !mbx->timeout)
		return VF_MBX_ERR;
	int rc = vf_mbx_poll_for(mbx, mbx->ops.check_for_msg);
	if (rc != 0)
		return rc;
	return mbx->ops.read(mbx, msg, size);
}

int vf_mbx_init_params(vf_mbx_info* mbx, io_window regs) {
	*mbx = {
		.ops =
			{
				.read = vf_mbx_read,
				.write = vf_mbx_write,
				.read_posted = vf_mbx_read_posted,
				.write_posted = vf_mbx_write_posted,
				.check_for_msg = vf_mbx_check_for_msg,
				.check_for_ack = vf_mbx_check_for_ack,
				.check_for_rst = vf_mbx_check_for_rst,
			},
		.stats = {},
		.timeout = 0,
		.usec_delay = VF_MBX_USEC_DELAY,
		.size = VF_MBX_SIZE,
		.v2p_mailbox = 0,
		.regs = regs,
	};
	return 0;
}

// ---- second layer ----------------------------------------------------------------------------

int intelvf_mbox_poll(intel_nic* intel) {
	uint32_t ctrl = intel->regs.read32(intel->mbox.ctrl);
	if (ctrl & VF_MBX_RSTI)
		return INTELVF_EPIPE;
	if (ctrl & VF_MBX_PFSTS) {
		// Nothing unsolicited is acted on; reading it lets the PF send the next.
		for (unsigned i = 0; i < INTELVF_MSG_DWORDS; i++)
			intel->regs.read32(intel->mbox.mem + 4 * i);
		intel->regs.write32(intel->mbox.ctrl, VF_MBX_ACK);
	}
	return 0;
}

int intelvf_mbox_msg(intel_nic* intel, intelvf_msg* msg) {
	const intelvf_msg request = *msg;
	uint32_t seen = 0;
	for (unsigned round = 0; round < INTELVF_MBOX_MAX_WAIT_MS; round++) {
		if (!(seen & VF_MBX_VFU))
			intel->regs.write32(intel->mbox.ctrl, VF_MBX_VFU);
		uint32_t ctrl = intel->regs.read32(intel->mbox.ctrl);
		seen |= ctrl;
		if (ctrl & VF_MBX_RSTI) {
			intel->regs.write32(intel->mbox.ctrl, 0);
			return INTELVF_EPIPE;
		}
		if (ctrl & VF_MBX_VFU) {
			for (unsigned i = 0; i < INTELVF_MSG_DWORDS; i++)
				intel->regs.write32(intel->mbox.mem + 4 * i, request.dword[i]);
		}
		if ((seen & VF_MBX_VFU) && (seen & VF_MBX_PFACK) && (ctrl & VF_MBX_PFSTS)) {
			for (unsigned i = 0; i < INTELVF_MSG_DWORDS; i++)
				msg->dword[i] = intel->regs.read32(intel->mbox.mem + 4 * i);
		}
		intel->regs.write32(intel->mbox.ctrl,
				    ((ctrl & VF_MBX_VFU) ? VF_MBX_REQ : 0) | ((ctrl & VF_MBX_PFSTS) ? VF_MBX_ACK : 0));
		if (msg->dword[0] & (INTELVF_MSG_ACK | INTELVF_MSG_NACK))
			return 0;
		mdelay(1);
	}
	return INTELVF_ETIMEDOUT;
}

static uint32_t intelvf_msg_type(const intelvf_msg* msg) { return msg->dword[0] & INTELVF_MSG_TYPE_MASK; }

int intelvf_mbox_reset(intel_nic* intel, uint8_t* hw_addr) {
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_RESET}};
	int rc = intelvf_mbox_msg(intel, &msg);
	if (rc != 0)
		return rc;
	if (intelvf_msg_type(&msg) != INTELVF_MSG_TYPE_RESET)
		return INTELVF_EPROTO;
	if (hw_addr) {
		if (msg.dword[0] & INTELVF_MSG_ACK)
			vf_msg_get_mac(msg.dword, hw_addr);
		else
			ethernet_random_addr(hw_addr);
	}
	return 0;
}

// A request the PF must take: the same type back, acknowledged.
static int intelvf_mbox_request(intel_nic* intel, intelvf_msg* msg) {
	uint32_t type = intelvf_msg_type(msg);
	int rc = intelvf_mbox_msg(intel, msg);
	if (rc != 0)
		return rc;
	if (intelvf_msg_type(msg) != type)
		return INTELVF_EPROTO;
	if (!(msg->dword[0] & INTELVF_MSG_ACK))
		return INTELVF_EPERM;
	return 0;
}

int intelvf_mbox_set_mac(intel_nic* intel, const uint8_t* ll_addr) {
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_SET_MAC}};
	vf_msg_put_mac(msg.dword, ll_addr);
	return intelvf_mbox_request(intel, &msg);
}

int intelvf_mbox_set_mtu(intel_nic* intel, size_t max_len) {
	intelvf_msg msg = {.dword = {INTELVF_MSG_TYPE_SET_MTU, static_cast<uint32_t>(max_len)}};
	return intelvf_mbox_request(intel, &msg);
}

} // namespace tarn
