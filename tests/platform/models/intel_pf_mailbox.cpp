// The physical function's side of an Intel VF mailbox (see intel_pf_mailbox.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_pf_mailbox.h"

namespace tarn::test {

bool intel_pf_mailbox::read(uint32_t off, uint32_t* value) {
	if (off == ctrl_off) {
		ctrl_reads++;
		if (answer_due)
			answer();
		*value = (vfu ? VF_MBX_VFU : 0) | (pfu ? VF_MBX_PFU : 0) | (pfsts ? VF_MBX_PFSTS : 0) |
			 (pfack ? VF_MBX_PFACK : 0) | (rsti ? VF_MBX_RSTI : 0) | (rstd ? VF_MBX_RSTD : 0);
		pfsts = pfack = rstd = false; // read to clear
		return true;
	}
	if (off >= mem_off && off < mem_off + 4 * VF_MBX_SIZE) {
		*value = mem[(off - mem_off) / 4];
		return true;
	}
	return false;
}

bool intel_pf_mailbox::write(uint32_t off, uint32_t value) {
	if (off == ctrl_off) {
		bool held = vfu;
		// The VF's bits are what it writes: a write without the claim gives the buffer back.
		vfu = (value & VF_MBX_VFU) && !pfu && !refuse_buffer;
		if (value & VF_MBX_REQ) {
			DEVICE_EXPECT(held, "pf mailbox: a request without the buffer");
			requests.emplace_back(mem, mem + INTELVF_MSG_DWORDS);
			pending.assign(mem, mem + VF_MBX_SIZE);
			if (reset_on_request) {
				reset_on_request = false;
				pf_reset();
			} else if (!silent) {
				answer_due = true;
			}
		}
		return true;
	}
	if (off >= mem_off && off < mem_off + 4 * VF_MBX_SIZE) {
		DEVICE_EXPECT(vfu, "pf mailbox: memory written without the buffer");
		if (vfu)
			mem[(off - mem_off) / 4] = value;
		return true;
	}
	return false;
}

void intel_pf_mailbox::vf_reset() {
	vfu = pfu = pfsts = pfack = false;
	answer_due = false;
	vf_ready = false;
	rstd = !reset_unnoticed;
}

bool intel_pf_mailbox::send(const std::vector<uint32_t>& msg) {
	if (vfu)
		return false;
	memset(mem, 0, sizeof(mem));
	memcpy(mem, msg.data(), 4 * std::min<size_t>(msg.size(), VF_MBX_SIZE));
	pfsts = true;
	events++;
	return true;
}

// The PF driver's answer: acknowledge the request, then write the reply into the buffer.
void intel_pf_mailbox::answer() {
	answer_due = false;
	uint32_t type = pending[0] & INTELVF_MSG_TYPE_MASK;
	uint32_t reply[INTELVF_MSG_DWORDS] = {};
	bool ok = true;
	switch (type) {
	case INTELVF_MSG_TYPE_RESET:
		vf_ready = true;
		ok = !nack_reset;
		if (ok)
			vf_msg_put_mac(reply, mac);
		break;
	case INTELVF_MSG_TYPE_SET_MAC:
		ok = vf_ready && !refused.count(type);
		if (ok)
			vf_msg_get_mac(pending.data(), vf_mac);
		break;
	case INTELVF_MSG_TYPE_SET_MTU:
		ok = vf_ready;
		if (ok)
			max_frame = pending[1];
		break;
	case INTELVF_MSG_TYPE_VERSION:
		ok = vf_ready && pending[1] == api_supported;
		break;
	case INTELVF_MSG_TYPE_GET_QUEUES:
		ok = vf_ready;
		reply[1] = reply[2] = 1;
		reply[3] = transparent_vlan;
		break;
	default:
		ok = false;
	}
	if (refused.count(type))
		ok = false;
	reply[0] = (wrong_type ? type + 1 : type) | (ok ? INTELVF_MSG_ACK : INTELVF_MSG_NACK) |
		   (cts && type == INTELVF_MSG_TYPE_SET_MAC ? INTELVF_MSG_CTS : 0);
	pfack = true;
	pfu = true;
	memset(mem, 0, sizeof(mem));
	memcpy(mem, reply, sizeof(reply));
	pfu = false;
	pfsts = true;
	events++;
}

} // namespace tarn::test
