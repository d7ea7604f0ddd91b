// Received AoE frames while commands are outstanding. The first byte chooses whether the
// device is configured and which ATA command waits (IDENTIFY, a read of one or two
// sectors, a write); then come frames, each as a flags byte, a 16-bit length and the
// bytes. Flags put the outstanding tag (bit 0) and the device's shelf and slot (bit 1)
// into the frame, so the fuzzer reaches past the matching; bit 2 lets time pass after it.
// The read buffer is exactly the request's size, so any copy past it is caught.
#include <stdlib.h>
#include <string.h>
#include <vector>
#include "core/open.h"
#include "core/process.h"
#include "core/timer.h"
#include "net/proto/san/aoe.h"
#include "support/endian.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/net/proto/san/block_requester.h"

using namespace tarn;

namespace {
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

uint32_t last_tag(test_nic* nic) {
	const auto& f = nic->sent.back();
	return f.size() >= 14 + AOE_HDR_LEN ? get_be32(&f[14 + 6]) : 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static test_nic* nic;
	if (!nic) {
		fuzz_runtime_init();
		nic = fuzz_nic_up(in_addr{htonl(0x0a000001)});
	}
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;

	nic->sent.clear();
	block_test::block_requester req;
	if (xfer_open_uri_string(&req.block, "aoe:e3.1") != 0)
		abort();
	if (mode & 1) {
		std::vector<uint8_t> answer(AOE_CFG_HDR_LEN, 0);
		answer[0] = AOE_VERSION | AOE_FL_RESPONSE;
		put_be16(&answer[2], 3);
		answer[4] = 1;
		answer[5] = AOE_CMD_CONFIG;
		put_be32(&answer[6], last_tag(nic));
		io_buffer* iobuf = alloc_iob(answer.size());
		memcpy(iob_put(iobuf, answer.size()), answer.data(), answer.size());
		aoe_rx(iobuf, nic->netdev, nic->netdev->ll_addr, peer, 0);
	}
	size_t len = 0;
	switch ((mode >> 1) & 3) {
	case 0:
		req.read_capacity();
		break;
	case 1:
		len = 512;
		break;
	case 2:
		len = 1024;
		break;
	case 3:
		len = 512;
		break;
	}
	auto* buf = static_cast<uint8_t*>(::malloc(len ? len : 1));
	if (len) {
		memset(buf, 0x5a, len);
		if (((mode >> 1) & 3) == 3)
			req.write(1, 1, buf, len);
		else
			req.read(1, static_cast<uint32_t>(len / 512), buf, len);
	}

	for (unsigned frames = 0; size >= 3 && frames < 64; frames++) {
		uint8_t flags = data[0];
		size_t n = get_be16(&data[1]);
		data += 3;
		size -= 3;
		if (n > size)
			n = size;
		io_buffer* iobuf = alloc_iob(n ? n : 1);
		auto* frame = static_cast<uint8_t*>(iob_put(iobuf, n));
		memcpy(frame, data, n);
		data += n;
		size -= n;
		if ((flags & 1) && n >= AOE_HDR_LEN)
			put_be32(&frame[6], last_tag(nic));
		if ((flags & 2) && n >= AOE_HDR_LEN) {
			put_be16(&frame[2], 3);
			frame[4] = 1;
		}
		aoe_rx(iobuf, nic->netdev, nic->netdev->ll_addr, peer, 0);
		if (flags & 4) {
			virtual_clock_advance(4 * TICKS_PER_SEC);
			for (int i = 0; i < 4; i++)
				scheduler_step();
		}
	}

	interface_shutdown(&req.block, 0);
	interface_shutdown(&req.data, 0);
	for (int i = 0; i < 4; i++)
		scheduler_step();
	::free(buf);
	return 0;
}
