// HTTP responses: status line, headers, identity and chunked bodies and authentication
// challenges, fed to a real transaction in pieces. The first byte chooses the piece size;
// the rest is what the server sends before it closes the connection.
#include <stdlib.h>
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/proto/http.h"
#include "tests/platform/virtual_clock.h"
#include "tests/fuzz/fuzz_env.h"

using namespace tarn;

namespace {

// The server side of every connection the transaction opens; only the first one of a
// run answers, so retries and redirects end quickly.
struct fake_conn {
	object_interface xfer;
	bool open;
	bool asked; // the request has arrived
} conns[16];
unsigned conns_used;

size_t conn_window(fake_conn* c) { return c->open ? 65536 : 0; }
int conn_deliver(fake_conn* c, io_buffer* iobuf, xfer_metadata*) {
	c->asked = true;
	free_iob(iobuf);
	return 0;
}
void conn_close(fake_conn* c, int) {
	c->open = false;
	interface_shutdown(&c->xfer, 0);
}
const interface_operation conn_ops[] = {
	INTF_OP(xfer_window, fake_conn, conn_window),
	INTF_OP(xfer_deliver, fake_conn, conn_deliver),
	INTF_OP(interface_close, fake_conn, conn_close),
};
const interface_descriptor conn_desc = INTF_DESC(fake_conn, xfer, conn_ops);

int fuzz_stream_open(object_interface* intf, sockaddr*, sockaddr*) {
	if (conns_used == sizeof(conns) / sizeof(conns[0]))
		return -1;
	fake_conn* c = &conns[conns_used++];
	intf_init(&c->xfer, &conn_desc, nullptr);
	c->open = true;
	c->asked = false;
	interface_plug_plug(&c->xfer, intf);
	return 0;
}

struct sink {
	object_interface xfer;
	bool done;
} consumer;
int sink_deliver(sink*, io_buffer* iobuf, xfer_metadata*) {
	free_iob(iobuf);
	return 0;
}
void sink_close(sink* s, int) {
	s->done = true;
	interface_unplug(&s->xfer);
}
const interface_operation sink_ops[] = {
	INTF_OP(xfer_deliver, sink, sink_deliver),
	INTF_OP(interface_close, sink, sink_close),
};
const interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);

void run(unsigned steps) {
	for (unsigned i = 0; i < steps; i++) {
		virtual_clock_advance(1024);
		scheduler_step();
	}
}

} // namespace

SOCKET_OPENER("00") fuzz_stream_opener = {SOCK_STREAM, fuzz_stream_open};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	static uri* target;
	if (!target) {
		fuzz_runtime_init();
		target = uri_parse("http://user:pass@10.0.0.1/f");
	}
	if (size < 1 || size > 8192)
		return 0;
	size_t piece = data[0] ? data[0] : 1;
	data++;
	size--;

	conns_used = 0;
	consumer = sink{};
	intf_init(&consumer.xfer, &sink_desc, nullptr);
	if (xfer_open_uri(&consumer.xfer, target) != 0)
		return 0;
	// The name resolves and the request goes out in a few steps.
	for (int i = 0; i < 16 && !(conns_used && conns[0].asked); i++)
		run(1);
	fake_conn* first = &conns[0];
	if (!conns_used)
		::abort();
	for (size_t at = 0; at < size && first->open; at += piece) {
		size_t n = size - at < piece ? size - at : piece;
		xfer_deliver_raw(&first->xfer, data + at, n);
	}
	if (first->open)
		conn_close(first, 0);
	// Later connections (retries, redirects) close at once.
	for (unsigned round = 0; round < 32 && !consumer.done; round++) {
		run(8);
		for (unsigned i = 1; i < conns_used; i++) {
			if (conns[i].open)
				conn_close(&conns[i], 0);
		}
	}
	interface_shutdown(&consumer.xfer, 0);
	for (unsigned i = 0; i < conns_used; i++) {
		if (conns[i].open)
			conn_close(&conns[i], 0);
	}
	// Let idle pooled connections expire.
	virtual_clock_advance(HTTP_CONN_EXPIRY + 1);
	for (int i = 0; i < 32; i++)
		retry_timers_fire();
	if (heap_check() != 0)
		::abort();
	return 0;
}
