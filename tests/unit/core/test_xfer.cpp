/*
 * Exercises the data-transfer interfaces, the opening of transfers by URI or socket, redirection
 * and the pool of idle connections. Each test plugs a plain receiver to recording endpoints,
 * filters or relays, makes calls on one side and checks what arrived on the other. Test openers
 * create their endpoints in a shared array in order of opening, so a test can inspect a transfer
 * even after it was closed. The fixture resets that array's counter and the working URI, and
 * checks the heap at the end.
 */
#include <gtest/gtest.h>
#include <string>
#include "core/errno.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/pool.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "tests/platform/virtual_clock.h"

using namespace tarn;

namespace {

// Result of an open for which no opener exists, whether the scheme, the socket type or the kind of
// location is unknown.
constexpr int ENOTSUP_OPEN = -0x3c092083;
constexpr int EINVAL_OPEN_PORT = -0x1c092182;

// One end of a test connection: records what reaches it and answers what it is set to.
struct endpoint {
	refcount refcnt;
	object_interface xfer;
	int closes = 0;
	// Starts at a value the tests never close with, so a 0 found later proves that a close came
	// in.
	int close_rc = 1;
	int window_changes = 0;
	size_t window = 0;
	std::string received;
	uint32_t last_flags = 0;
	// Starts negative so that a delivery at offset 0 can be told from none.
	int64_t last_offset = -1;
	std::string opened; // the URI it was opened at
	xfer_buffer* buffer = nullptr;
};

// Records first, then shuts this end down with the same code so that the connection is undone from
// both sides.
void ep_close(endpoint* ep, int rc) {
	ep->closes++;
	ep->close_rc = rc;
	interface_shutdown(&ep->xfer, rc);
}
void ep_window_changed(endpoint* ep) { ep->window_changes++; }
size_t ep_window(endpoint* ep) { return ep->window; }
// The buffer belongs to the receiver once delivered, so it is freed here after its bytes are
// copied.
int ep_deliver(endpoint* ep, io_buffer* iobuf, xfer_metadata* meta) {
	ep->received.append(static_cast<char*>(iobuf->data), iob_len(iobuf));
	ep->last_flags = meta->flags;
	ep->last_offset = meta->offset;
	free_iob(iobuf);
	return 0;
}
xfer_buffer* ep_get_buffer(endpoint* ep) { return ep->buffer; }
// Fixed figures and an unusual return code show that the answer came from this handler and not
// from the default.
int ep_progress(endpoint*, job_progress_record* p) {
	p->completed = 5;
	p->total = 10;
	return -7;
}

const interface_operation ep_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),      INTF_OP(xfer_window_changed, endpoint, ep_window_changed),
	INTF_OP(xfer_window, endpoint, ep_window),         INTF_OP(xfer_deliver, endpoint, ep_deliver),
	INTF_OP(xfer_get_buffer, endpoint, ep_get_buffer), INTF_OP(job_progress, endpoint, ep_progress),
};
const interface_descriptor ep_desc = INTF_DESC(endpoint, xfer, ep_ops);
// Answers only close and window changes: every data operation takes its default.
const interface_operation plain_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),
	INTF_OP(xfer_window_changed, endpoint, ep_window_changed),
};
const interface_descriptor plain_desc = INTF_DESC(endpoint, xfer, plain_ops);

void endpoint_init(endpoint* ep, const interface_descriptor* desc) {
	// Endpoints are local or static, so the last reference must not free them.
	ref_init(&ep->refcnt, ref_no_free);
	intf_init(&ep->xfer, desc, &ep->refcnt);
}

// Transfers made by the test openers, in order of opening.
endpoint opened[8];
// Goes back to 0 in SetUp() only. A closed transfer keeps its slot, so indexes stay valid
// throughout a test.
size_t opened_count;

// Clears the next slot, then initialises it, then plugs it. The order matters, since clearing
// later would wipe the connection.
endpoint* next_transfer(object_interface* intf) {
	endpoint* ep = &opened[opened_count++];
	*ep = endpoint{};
	endpoint_init(ep, &ep_desc);
	interface_plug_plug(&ep->xfer, intf);
	return ep;
}

int test_uri_open(object_interface* intf, uri* u) {
	// Fails when the array is full instead of writing past its end.
	if (opened_count == TARN_ARRAY_SIZE(opened))
		return -1;
	char text[128];
	// Stores the URI as text, so tests see what the opener was given after resolution.
	uri_format(u, text, sizeof(text));
	next_transfer(intf)->opened = text;
	return 0;
}

constexpr uint32_t SOCK_TEST = 0x7e;
// The addresses are kept as pointers, which shows that the caller's own objects were handed
// through.
sockaddr* last_peer;
sockaddr* last_local;
int test_socket_open(object_interface* intf, sockaddr* peer, sockaddr* local) {
	last_peer = peer;
	last_local = local;
	next_transfer(intf)->opened = "socket";
	return 0;
}

struct XferTest : testing::Test {
	endpoint user;
	void SetUp() override {
		opened_count = 0;
		endpoint_init(&user, &plain_desc);
		change_working_uri(nullptr);
	}
	void TearDown() override {
		// The interface and the working URI let go of what they hold before the heap is checked.
		interface_shutdown(&user.xfer, 0);
		change_working_uri(nullptr);
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

URI_OPENER("99") test_uri_opener = {"testproto", test_uri_open};
SOCKET_OPENER("99") test_socket_opener = {SOCK_TEST, test_socket_open};

TEST_F(XferTest, DefaultsOfAnUnpluggedInterface) {
	// With nobody at the other end the window is the largest size_t, which means no limit.
	EXPECT_EQ(xfer_window(&user.xfer), ~size_t(0));
	io_buffer* iobuf = xfer_alloc_iob(&user.xfer, 10);
	ASSERT_NE(iobuf, nullptr);
	EXPECT_EQ(xfer_deliver_iob(&user.xfer, iobuf), -0x420e2095); // freed, broken pipe
	EXPECT_EQ(xfer_deliver_raw(&user.xfer, "x", 1), -0x420e2095);
	EXPECT_EQ(xfer_get_buffer(&user.xfer), nullptr);
	job_progress_record p;
	// Filled with a pattern first, so the comparison proves that the default clears the whole
	// record.
	memset(&p, 0xaa, sizeof(p));
	EXPECT_EQ(job_progress(&user.xfer, &p), 0);
	job_progress_record zero{};
	EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
	xfer_window_changed(&user.xfer); // harmless
}

TEST_F(XferTest, DeliveryWindowSeekAndProgressReachThePeer) {
	endpoint sink;
	endpoint_init(&sink, &ep_desc);
	interface_plug_plug(&user.xfer, &sink.xfer);
	sink.window = 1234;
	EXPECT_EQ(xfer_window(&user.xfer), 1234u);
	EXPECT_EQ(xfer_deliver_raw(&user.xfer, "hello", 5), 0);
	EXPECT_EQ(sink.received, "hello");
	EXPECT_EQ(sink.last_flags, 0u);
	EXPECT_EQ(sink.last_offset, 0);
	// A seek arrives as a delivery without data, with the absolute-offset flag and the new
	// position in its metadata.
	EXPECT_EQ(xfer_seek(&user.xfer, 4096), 0);
	EXPECT_EQ(sink.received, "hello"); // an empty buffer
	EXPECT_EQ(sink.last_flags, XFER_FL_ABS_OFFSET);
	EXPECT_EQ(sink.last_offset, 4096);
	job_progress_record p;
	EXPECT_EQ(job_progress(&user.xfer, &p), -7);
	EXPECT_EQ(p.completed, 5u);
	EXPECT_EQ(p.total, 10u);
	xfer_window_changed(&user.xfer);
	EXPECT_EQ(sink.window_changes, 1);
	interface_shutdown(&user.xfer, 0);
	EXPECT_EQ(sink.closes, 1);
}

namespace {
// A filter that keeps a buffer of its own but passes deliveries on to its other side.
struct filter {
	refcount refcnt;
	object_interface up;
	object_interface down;
	// Only its address is used, as a buffer pointer that can be recognised but is not read
	// through.
	int marker;
};
xfer_buffer* filter_get_buffer(filter* f) { return reinterpret_cast<xfer_buffer*>(&f->marker); }
const interface_operation filter_up_ops[] = {INTF_OP(xfer_get_buffer, filter, filter_get_buffer)};
// Operations missing from the table go on to the other side; here the filter answers only the
// buffer request itself.
const interface_descriptor filter_up_desc = INTF_DESC_PASSTHRU(filter, up, filter_up_ops, down);
const interface_descriptor filter_down_desc = INTF_DESC_PURE_PASSTHRU(filter, down, up);
} // namespace

TEST_F(XferTest, GetBufferOnlyFromWhereDeliveriesGo) {
	endpoint sink;
	endpoint_init(&sink, &ep_desc);
	// Stands for a buffer by address alone; the test compares the pointer.
	sink.buffer = reinterpret_cast<xfer_buffer*>(&sink.window);
	interface_plug_plug(&user.xfer, &sink.xfer);
	EXPECT_EQ(xfer_get_buffer(&user.xfer), sink.buffer);
	interface_shutdown(&user.xfer, 0);
	// Set up afresh after the shutdown, because the second half of the test plugs it again.
	intf_init(&user.xfer, &plain_desc, &user.refcnt);

	filter f{};
	ref_init(&f.refcnt, ref_no_free);
	intf_init(&f.up, &filter_up_desc, &f.refcnt);
	intf_init(&f.down, &filter_down_desc, &f.refcnt);
	endpoint sink2;
	endpoint_init(&sink2, &ep_desc);
	interface_plug_plug(&user.xfer, &f.up);
	interface_plug_plug(&f.down, &sink2.xfer);
	// The filter would answer with its own buffer while deliveries end up at sink2. Data written
	// there would miss the real receiver, so the caller gets none.
	EXPECT_EQ(xfer_get_buffer(&user.xfer), nullptr);
	EXPECT_EQ(xfer_deliver_raw(&user.xfer, "ab", 2), 0); // passed through
	EXPECT_EQ(sink2.received, "ab");
	interface_unplug(&f.up);
	interface_unplug(&f.down);
	interface_unplug(&sink2.xfer);
}

TEST_F(XferTest, OpenByUriTextResolvesAgainstTheWorkingUri) {
	// The bare name has no scheme and there is nothing to resolve it against.
	EXPECT_EQ(xfer_open(&user.xfer, LOCATION_URI_STRING, "x.efi"), ENOTSUP_OPEN); // no working URI
	uri* base = uri_parse("testproto://h/dir/boot.efi");
	change_working_uri(base);
	// The working URI keeps a reference of its own, so this one can be put at once.
	uri_put(base);
	EXPECT_EQ(xfer_open(&user.xfer, LOCATION_URI_STRING, "x.efi"), 0);
	ASSERT_EQ(opened_count, 1u);
	EXPECT_EQ(opened[0].opened, "testproto://h/dir/x.efi");
	EXPECT_EQ(user.xfer.dest, &opened[0].xfer);
	interface_shutdown(&user.xfer, 0);
	EXPECT_EQ(opened[0].closes, 1);

	// Scheme names are compared with case, so the upper-case form finds no opener.
	EXPECT_EQ(xfer_open_uri_string(&user.xfer, "TESTPROTO://h/x"), ENOTSUP_OPEN);
	EXPECT_EQ(xfer_open_uri_string(&user.xfer, "nosuch://h/x"), ENOTSUP_OPEN);
	EXPECT_EQ(find_uri_opener("testproto"), &test_uri_opener);
	// The whole name has to match; a leading part is not enough.
	EXPECT_EQ(find_uri_opener("testprot"), nullptr);
	uri* u = uri_parse("testproto://other/y");
	EXPECT_EQ(xfer_open(&user.xfer, LOCATION_URI, u), 0);
	// The open does not take over the caller's reference, which is still put here.
	uri_put(u);
	EXPECT_EQ(opened[1].opened, "testproto://other/y");
	EXPECT_EQ(xfer_open(&user.xfer, 9, "x"), ENOTSUP_OPEN);
}

// A port that is no 16-bit number never reaches the opener, which would take it modulo
// 65536 or read only its leading digits.
TEST_F(XferTest, OpenRefusesAPortNoSocketCanCarry) {
	for (const char* text :
	     {"testproto://h:65616/x", "testproto://h:99999/x", "testproto://h:80abc/x", "testproto://h:0x/x"})
		EXPECT_EQ(xfer_open_uri_string(&user.xfer, text), EINVAL_OPEN_PORT) << text;
	EXPECT_STREQ(tarn::strerror(EINVAL_OPEN_PORT), "Invalid port number (https://tarn.invalid/1c092182)");
	// Relative to a working URI with such a port, too.
	uri* base = uri_parse("testproto://h:70000/dir/");
	// Such a URI may be set as working URI. The refusal comes at the open, when the relative name
	// has inherited the port.
	change_working_uri(base);
	uri_put(base);
	EXPECT_EQ(xfer_open_uri_string(&user.xfer, "x.efi"), EINVAL_OPEN_PORT);
	change_working_uri(nullptr);
	// All five attempts failed before an opener was called.
	EXPECT_EQ(opened_count, 0u);
	// The highest 16-bit port still passes.
	EXPECT_EQ(xfer_open_uri_string(&user.xfer, "testproto://h:65535/x"), 0);
	EXPECT_EQ(opened_count, 1u);
	interface_shutdown(&user.xfer, 0);
}

TEST_F(XferTest, OpenBySocketSemantics) {
	sockaddr peer{};
	EXPECT_EQ(xfer_open(&user.xfer, LOCATION_SOCKET, SOCK_TEST, &peer, nullptr), 0);
	EXPECT_EQ(last_peer, &peer);
	// A null local address reaches the opener unchanged.
	EXPECT_EQ(last_local, nullptr);
	EXPECT_EQ(opened[0].opened, "socket");
	EXPECT_EQ(xfer_open(&user.xfer, LOCATION_SOCKET, 3, &peer, nullptr), ENOTSUP_OPEN);
}

TEST_F(XferTest, DefaultRedirectReopensThePeerAndClosesTheCaller) {
	ASSERT_EQ(xfer_open_uri_string(&user.xfer, "testproto://h/old"), 0);
	endpoint* source = &opened[0];
	// The call comes from the source's side. The receiver at its far end is opened at the new
	// place, and the old source is then closed with 0.
	ASSERT_EQ(xfer_redirect(&source->xfer, LOCATION_URI_STRING, "testproto://h/new"), 0);
	EXPECT_EQ(source->closes, 1);
	EXPECT_EQ(source->close_rc, 0);
	ASSERT_EQ(opened_count, 2u);
	endpoint* fresh = &opened[1];
	EXPECT_EQ(fresh->opened, "testproto://h/new");
	EXPECT_EQ(user.xfer.dest, &fresh->xfer);
	EXPECT_EQ(fresh->window_changes, 1); // the new source hears the window
	EXPECT_EQ(user.window_changes, 1);   // and so does the receiver itself
	EXPECT_EQ(user.closes, 0);

	// A redirect that cannot be opened tells the receiver through its close.
	EXPECT_EQ(xfer_redirect(&fresh->xfer, LOCATION_URI_STRING, "nosuch:x"), ENOTSUP_OPEN);
	// The side that redirected has done its part and is closed with 0 even though the open failed;
	// the error goes to the receiver.
	EXPECT_EQ(fresh->close_rc, 0);
	EXPECT_EQ(user.closes, 1);
	EXPECT_EQ(user.close_rc, ENOTSUP_OPEN);
	EXPECT_EQ(user.xfer.dest, &null_interface);
}

namespace {
struct pooled {
	refcount refcnt;
	pooled_connection pool;
	int timed_out = 0;
};
// Gets only the pool member and finds the connection around it from the member's position.
void pooled_timed_out(pooled_connection* pool) { container_of(pool, pooled, pool)->timed_out++; }
} // namespace

TEST(Pool, IdleConnectionTimesOutAndTakingItResetsFlags) {
	list_head idle = LIST_HEAD_INIT(idle);
	pooled conn;
	ref_init(&conn.refcnt, ref_no_free);
	pool_init(&conn.pool, pooled_timed_out, &conn.refcnt);
	pool_recyclable(&conn.pool);
	pool_alive(&conn.pool);
	pool_add(&conn.pool, &idle, POOL_IDLE_TIMEOUT);
	EXPECT_TRUE(pool_is_pooled(&conn.pool));
	// One tick short of the limit, so nothing may happen yet.
	virtual_clock_advance(POOL_IDLE_TIMEOUT - 1);
	retry_timers_fire();
	EXPECT_EQ(conn.timed_out, 0);
	virtual_clock_advance(1);
	// A step runs at most one timer, and others could be due first, so a few steps are allowed.
	for (int i = 0; i < 4 && !conn.timed_out; i++)
		retry_timers_fire();
	EXPECT_EQ(conn.timed_out, 1);
	EXPECT_TRUE(list_empty(&idle));
	EXPECT_FALSE(pool_is_pooled(&conn.pool));
	// Leaving the pool replaces the earlier flags, so the connection has to be marked recyclable
	// again for its next use.
	EXPECT_EQ(conn.pool.flags, POOL_REOPENABLE);
	EXPECT_TRUE(pool_is_reopenable(&conn.pool));
	pool_alive(&conn.pool);
	// A sign of life from the peer ends the state in which a failed connection may be opened
	// again.
	EXPECT_FALSE(pool_is_reopenable(&conn.pool));

	// Taken again before its time: the timer no longer runs.
	pool_add(&conn.pool, &idle, POOL_IDLE_TIMEOUT);
	// Stops the timer along with the removal and resets the flags just as the time-out did.
	pool_del(&conn.pool);
	EXPECT_FALSE(retry_timer_running(&conn.pool.timer));
	EXPECT_EQ(conn.pool.flags, POOL_REOPENABLE);
}

namespace {
// A receiver that handles redirects itself, and a filter in front of it.
struct redirector {
	refcount refcnt;
	object_interface xfer;
	int type = 0;
	std::string where;
};
// Reads a single string argument, which fits only a redirect by URI text.
int redirector_redirect(redirector* r, int type, va_list args) {
	r->type = type;
	r->where = va_arg(args, const char*);
	// A recognisable value, to show that the handler's answer is what the caller gets.
	return 42;
}
const interface_operation redirector_ops[] = {INTF_OP(xfer_vredirect, redirector, redirector_redirect)};
const interface_descriptor redirector_desc = INTF_DESC(redirector, xfer, redirector_ops);

struct relay {
	refcount refcnt;
	object_interface up;
	object_interface down;
};
// Each side names the other as its pass-through target, so operations cross the relay in both
// directions.
const interface_descriptor relay_up_desc = INTF_DESC_PURE_PASSTHRU(relay, up, down);
const interface_descriptor relay_down_desc = INTF_DESC_PURE_PASSTHRU(relay, down, up);
} // namespace

TEST_F(XferTest, RedirectHandlerAnswersButIsNotReachedThroughPassThrough) {
	redirector r;
	ref_init(&r.refcnt, ref_no_free);
	intf_init(&r.xfer, &redirector_desc, &r.refcnt);
	// Plugged one way only: the redirector receives calls but has no link back.
	interface_plug(&user.xfer, &r.xfer);
	EXPECT_EQ(xfer_redirect(&user.xfer, LOCATION_URI_STRING, "testproto://h/a"), 42);
	EXPECT_EQ(r.type, LOCATION_URI_STRING);
	EXPECT_EQ(r.where, "testproto://h/a");
	interface_unplug(&user.xfer);

	// Through a relay the redirect stops at the relay, which is reopened at the new place.
	relay rl;
	ref_init(&rl.refcnt, ref_no_free);
	intf_init(&rl.up, &relay_up_desc, &rl.refcnt);
	intf_init(&rl.down, &relay_down_desc, &rl.refcnt);
	interface_plug_plug(&user.xfer, &rl.up);
	interface_plug_plug(&rl.down, &r.xfer);
	r.where.clear();
	// The default action reopens the interface next to the caller, here the relay's upper side,
	// and never asks the redirector behind it.
	EXPECT_EQ(xfer_redirect(&user.xfer, LOCATION_URI_STRING, "testproto://h/b"), 0);
	EXPECT_EQ(r.where, "");
	ASSERT_EQ(opened_count, 1u);
	EXPECT_EQ(rl.up.dest, &opened[0].xfer);
	EXPECT_EQ(opened[0].opened, "testproto://h/b");
	EXPECT_EQ(user.xfer.dest, &null_interface); // the caller was closed with 0
	// These objects are local, so their remaining links are undone before they go out of scope.
	interface_shutdown(&rl.up, 0);
	interface_unplug(&rl.down);
	interface_unplug(&r.xfer);
}
