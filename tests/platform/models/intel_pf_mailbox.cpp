// The physical function's side of an Intel VF mailbox (see intel_pf_mailbox.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_pf_mailbox.h"

namespace tarn::test {

namespace {
// Six address bytes in dwords 1 and 2 of a message, least significant first.
void put_mac(uint32_t* msg, const uint8_t* mac) {
	// mac[3] is widened before the shift because a byte of 0x80 or more would not fit a promoted
	// int at bit 24. The address 02:09:0a:0b:0c:0d gives msg[1] = 0x0b0a0902 and msg[2] = 0x0d0c.
	msg[1] = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
	msg[2] = mac[4] | mac[5] << 8;
}
void get_mac(const uint32_t* msg, uint8_t* mac) {
	for (unsigned i = 0; i < 6; i++)
		mac[i] = uint8_t(msg[1 + i / 4] >> (8 * (i % 4)));
}
} // namespace

bool intel_pf_mailbox::read(uint32_t off, uint32_t* value) {
	if (off == ctrl_off) {
		ctrl_reads++;
		// The answer is produced before the value is built, so the read that triggers it already
		// shows PFACK and PFSTS.
		if (answer_due)
			answer();
		*value = (vfu ? VFU : 0) | (pfu ? PFU : 0) | (pfsts ? PFSTS : 0) | (pfack ? PFACK : 0) |
			 (rsti ? RSTI : 0) | (rstd ? RSTD : 0);
		// RSTI, VFU and PFU are levels and survive the read; a caller needing the other bits has
		// to keep this value.
		pfsts = pfack = rstd = false; // read to clear
		return true;
	}
	if (off >= mem_off && off < mem_off + 4 * MEM_DWORDS) {
		*value = mem[(off - mem_off) / 4];
		return true;
	}
	return false;
}

bool intel_pf_mailbox::write(uint32_t off, uint32_t value) {
	if (off == ctrl_off) {
		// Sampled before the claim changes, because a write of REQ without VFU posts the request
		// and gives the buffer back at once.
		bool held = vfu;
		// The VF's bits are what it writes: a write without the claim gives the buffer back.
		vfu = (value & VFU) && !pfu && !refuse_buffer;
		if (value & ACK)
			unacked = false;
		if (value & REQ) {
			DEVICE_EXPECT(held, "pf mailbox: a request without the buffer");
			requests.emplace_back(mem, mem + REQUEST_DWORDS);
			// A copy of the whole buffer, so answer() works on what was posted even if the VF
			// writes the memory again first.
			pending.assign(mem, mem + MEM_DWORDS);
			if (reset_on_request) {
				reset_on_request = false;
				pf_reset();
			} else if (!silent) {
				answer_due = true;
			}
		}
		return true;
	}
	if (off >= mem_off && off < mem_off + 4 * MEM_DWORDS) {
		DEVICE_EXPECT(vfu, "pf mailbox: memory written without the buffer");
		// A write without the claim is dropped, yet it still returns true because the offset
		// belongs to the mailbox.
		if (vfu)
			mem[(off - mem_off) / 4] = value;
		return true;
	}
	return false;
}

void intel_pf_mailbox::vf_reset() {
	// Clearing vf_ready makes answer() refuse the requests that depend on it until a MSG_RESET
	// arrives. RSTI stays, since it tracks the PF's own reset.
	vfu = pfu = pfsts = pfack = false;
	answer_due = false;
	unacked = false;
	vf_ready = false;
	rstd = !reset_unnoticed;
}

bool intel_pf_mailbox::send(const std::vector<uint32_t>& msg) {
	if (vfu || unacked)
		return false;
	// Short messages are padded with zeros and long ones cut to the buffer's 16 dwords.
	memset(mem, 0, sizeof(mem));
	memcpy(mem, msg.data(), 4 * std::min<size_t>(msg.size(), MEM_DWORDS));
	pfsts = true;
	unacked = true;
	events++;
	return true;
}

// The PF driver's answer: acknowledge the request, then write the reply into the buffer.
void intel_pf_mailbox::answer() {
	answer_due = false;
	uint32_t type = pending[0] & MSG_TYPE_MASK;
	uint32_t reply[REQUEST_DWORDS] = {};
	bool ok = true;
	switch (type) {
	case MSG_RESET:
		vf_ready = true;
		ok = !nack_reset;
		if (ok)
			put_mac(reply, mac);
		break;
	case MSG_SET_MAC:
		// Refusal is tested here as well, since the check after the switch comes too late to keep
		// vf_mac unchanged.
		ok = vf_ready && !refused.count(type);
		if (ok)
			get_mac(pending.data(), vf_mac);
		break;
	case MSG_SET_MTU:
		ok = vf_ready;
		if (ok)
			max_frame = pending[1];
		break;
	case MSG_VERSION:
		ok = vf_ready && pending[1] == api_supported;
		break;
	case MSG_GET_QUEUES:
		ok = vf_ready;
		reply[1] = reply[2] = 1;
		reply[3] = transparent_vlan;
		break;
	default:
		ok = false;
	}
	if (refused.count(type))
		ok = false;
	// An accepted MSG_SET_MAC with cts set answers 0xa0000002: type 2 with bits 31 and 29.
	reply[0] =
		(wrong_type ? type + 1 : type) | (ok ? MSG_ACK : MSG_NACK) | (cts && type == MSG_SET_MAC ? MSG_CTS : 0);
	pfack = true;
	pfu = true;
	memset(mem, 0, sizeof(mem));
	memcpy(mem, reply, sizeof(reply));
	pfu = false;
	pfsts = true;
	unacked = true;
	events++;
}

} // namespace tarn::test
