// SRP responses from the target. The first byte chooses whether the login answer comes
// first and whether a read waits (after the unit test was answered good); then come IUs,
// each as a flags byte, a 16-bit length and the bytes. Flag bit 0 puts the tag of the
// last command into the IU, so the fuzzer reaches past the matching. The read buffer is
// exactly the request's size.
#include <stdlib.h>
#include <string.h>
#include <vector>
#include "core/iobuf.h"
#include "core/xfer.h"
#include "net/proto/san/srp.h"
#include "support/endian.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/unit/net/proto/san/scsi_test.h"

using namespace tarn;

namespace {

// The connection under the initiator: keeps the tag of each IU it is given.
struct transport {
	refcount refcnt{};
	object_interface xfer{};
	uint8_t tag[8] = {};
	unsigned sent = 0;
	static int deliver(transport* t, io_buffer* iobuf, xfer_metadata*) {
		if (iob_len(iobuf) >= 16)
			memcpy(t->tag, static_cast<uint8_t*>(iobuf->data) + 8, 8);
		t->sent++;
		free_iob(iobuf);
		return 0;
	}
	static void close(transport* t, int rc) { interface_restart(&t->xfer, rc); }
};
constexpr interface_operation transport_ops[] = {
	INTF_OP(xfer_deliver, transport, transport::deliver),
	INTF_OP(interface_close, transport, transport::close),
};
constexpr interface_descriptor transport_desc = INTF_DESC(transport, xfer, transport_ops);

void give(transport* t, const uint8_t* iu, size_t len) {
	io_buffer* iobuf = alloc_iob(len ? len : 1);
	if (len)
		memcpy(iob_put(iobuf, len), iu, len);
	xfer_deliver_iob(&t->xfer, iobuf);
}

void steps() {
	for (int i = 0; i < 4; i++)
		scheduler_step();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		fuzz_runtime_init();
		ready = true;
	}
	if (size < 1)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;

	transport t;
	ref_init(&t.refcnt, ref_no_free);
	intf_init(&t.xfer, &transport_desc, &t.refcnt);
	scsi_test::requester req;
	const uint8_t ids[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	const uint8_t lun[8] = {};
	if (srp_open(&req.block, &t.xfer, ids, ids, 0x1177, lun) != 0)
		abort();
	uint8_t* buf = static_cast<uint8_t*>(::malloc(512));
	if (mode & 1) {
		uint8_t rsp[52] = {0xc0};
		give(&t, rsp, sizeof(rsp));
		steps();
		if (mode & 2) {
			uint8_t good[36] = {0xc1};
			memcpy(good + 8, t.tag, 8);
			give(&t, good, sizeof(good));
			steps();
			req.read(1, 1, buf, 512);
			steps();
		}
	}

	for (unsigned ius = 0; size >= 3 && ius < 64; ius++) {
		uint8_t flags = data[0];
		size_t n = get_be16(&data[1]);
		data += 3;
		size -= 3;
		if (n > size)
			n = size;
		std::vector<uint8_t> iu(data, data + n);
		data += n;
		size -= n;
		if ((flags & 1) && n >= 16)
			memcpy(&iu[8], t.tag, 8);
		give(&t, iu.data(), iu.size());
		steps();
	}

	interface_shutdown(&req.block, 0);
	interface_shutdown(&req.data, 0);
	interface_shutdown(&t.xfer, 0);
	steps();
	::free(buf);
	return 0;
}
