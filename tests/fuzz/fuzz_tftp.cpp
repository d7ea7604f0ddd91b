// TFTP reception: each input opens a "tftm" request (every option has its handler) and
// is cut into packets, each for the unicast or the multicast socket, from the server or
// from a stranger. A test datagram opener stands in for UDP. Input layout: records of
// [selector][length][length bytes]; selector bit 0 picks the multicast socket, bit 1 a
// foreign source, bit 2 lets the retry timer fire before the packet.
#include <stdlib.h>
#include <string.h>
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "support/endian.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

struct fuzz_socket {
	refcount refcnt;
	object_interface xfer;
	bool multicast;
};

fuzz_socket* unicast_sock;
fuzz_socket* multicast_sock;

void fs_free(refcount* refcnt) { tarn::free(container_of(refcnt, fuzz_socket, refcnt)); }
int fs_deliver(fuzz_socket*, io_buffer* iobuf, xfer_metadata*) {
	free_iob(iobuf);
	return 0;
}
void fs_close(fuzz_socket* fs, int rc) { interface_shutdown(&fs->xfer, rc); }
const interface_operation fs_ops[] = {
	INTF_OP(xfer_deliver, fuzz_socket, fs_deliver),
	INTF_OP(interface_close, fuzz_socket, fs_close),
};
const interface_descriptor fs_desc = INTF_DESC(fuzz_socket, xfer, fs_ops);

void keep(fuzz_socket** slot, fuzz_socket* fs) {
	if (*slot)
		ref_put(&(*slot)->refcnt);
	*slot = fs;
	if (fs)
		ref_get(&fs->refcnt);
}

int fuzz_dgram_open(object_interface* intf, sockaddr*, sockaddr* local) {
	auto* fs = static_cast<fuzz_socket*>(tarn::zalloc(sizeof(fuzz_socket)));
	if (!fs)
		return -1;
	ref_init(&fs->refcnt, fs_free);
	intf_init(&fs->xfer, &fs_desc, &fs->refcnt);
	fs->multicast = local != nullptr;
	interface_plug_plug(&fs->xfer, intf);
	keep(fs->multicast ? &multicast_sock : &unicast_sock, fs);
	ref_put(&fs->refcnt);
	return 0;
}

// The consumer takes everything; deliveries far past the start would be a bug.
struct fuzz_consumer {
	refcount refcnt;
	object_interface xfer;
	bool closed;
};
int fc_deliver(fuzz_consumer*, io_buffer* iobuf, xfer_metadata* meta) {
	if (!(meta->flags & XFER_FL_ABS_OFFSET) || meta->offset < 0)
		::abort();
	free_iob(iobuf);
	return 0;
}
void fc_close(fuzz_consumer* fc, int rc) {
	fc->closed = true;
	interface_shutdown(&fc->xfer, rc);
}
const interface_operation fc_ops[] = {
	INTF_OP(xfer_deliver, fuzz_consumer, fc_deliver),
	INTF_OP(interface_close, fuzz_consumer, fc_close),
};
const interface_descriptor fc_desc = INTF_DESC(fuzz_consumer, xfer, fc_ops);

void deliver(fuzz_socket* fs, const uint8_t* data, size_t len, bool foreign) {
	io_buffer* iobuf = alloc_iob(len);
	if (!iobuf)
		return;
	::memcpy(iob_put(iobuf, len), data, len);
	sockaddr_in src{};
	src.sin_family = AF_INET;
	src.sin_addr.s_addr = htonl(foreign ? 0x0a000002 : 0x0a000001);
	src.sin_port = htons(40000);
	xfer_metadata meta{};
	meta.src = reinterpret_cast<sockaddr*>(&src);
	xfer_deliver(&fs->xfer, iobuf, &meta);
}

} // namespace

SOCKET_OPENER("00") fuzz_dgram_opener = {SOCK_DGRAM, fuzz_dgram_open};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static bool ready;
	if (!ready) {
		fuzz_runtime_init();
		ready = true;
	}
	if (size > 16384)
		return 0;
	fuzz_consumer fc{};
	ref_init(&fc.refcnt, ref_no_free);
	intf_init(&fc.xfer, &fc_desc, &fc.refcnt);
	const char* scheme = size && (data[0] & 0x80) ? "mtftp://10.0.0.1/f" : "tftm://10.0.0.1/f";
	if (xfer_open_uri_string(&fc.xfer, scheme) != 0)
		::abort();
	for (int i = 0; i < 6 && !unicast_sock; i++) // the server's address resolves
		scheduler_step();
	scheduler_step(); // the first request
	size_t pos = 0;
	while (pos + 2 <= size && !fc.closed) {
		uint8_t selector = data[pos];
		size_t len = data[pos + 1];
		pos += 2;
		if (len > size - pos)
			len = size - pos;
		if (selector & 4) {
			virtual_clock_advance(TICKS_PER_SEC * 11);
			scheduler_step();
		}
		fuzz_socket* fs = (selector & 1) && multicast_sock ? multicast_sock : unicast_sock;
		if (fs)
			deliver(fs, data + pos, len, selector & 2);
		pos += len;
	}
	if (!fc.closed)
		interface_close(&fc.xfer, 0);
	keep(&unicast_sock, nullptr);
	keep(&multicast_sock, nullptr);
	for (int i = 0; i < 4; i++)
		scheduler_step();
	return 0;
}
