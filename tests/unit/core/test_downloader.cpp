#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/downloader.h"
#include "core/image.h"
#include "core/iobuf.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "core/xferbuf.h"
#include "libc/string.h"
#include "tests/platform/fake_efi.h"
#include "tests/unit/core/image_fixture.h"

using namespace tarn;

namespace {

// A data source opened by "dltest:" URIs; the test drives it by hand.
struct test_source {
	refcount refcnt;
	object_interface xfer;
	std::string* uri_text;
	job_progress_record progress;
	int closed_with;
	bool closed;
};
std::vector<test_source*> sources;

int source_progress(test_source* src, job_progress_record* progress) {
	*progress = src->progress;
	return 0;
}
void source_close(test_source* src, int rc) {
	src->closed = true;
	src->closed_with = rc;
	interface_shutdown(&src->xfer, rc);
}
const interface_operation source_ops[] = {
	INTF_OP(job_progress, test_source, source_progress),
	INTF_OP(interface_close, test_source, source_close),
};
const interface_descriptor source_desc = INTF_DESC(test_source, xfer, source_ops);

void source_free(refcount* refcnt) {
	test_source* src = container_of(refcnt, test_source, refcnt);
	delete src->uri_text;
	tarn::free(src);
}

int open_test_source(object_interface* intf, uri* u) {
	auto* src = static_cast<test_source*>(zalloc(sizeof(test_source)));
	if (!src)
		return -1;
	ref_init(&src->refcnt, source_free);
	intf_init(&src->xfer, &source_desc, &src->refcnt);
	char buf[128];
	uri_format(u, buf, sizeof(buf));
	src->uri_text = new std::string(buf);
	interface_plug_plug(&src->xfer, intf);
	sources.push_back(src); // the test keeps the creator's reference
	return 0;
}
URI_OPENER("99") test_source_opener = {"dltest", open_test_source};

// "dlauto:" sources deliver "payload" and close by themselves on their first step.
struct auto_source {
	refcount refcnt;
	object_interface xfer;
	process proc;
};
void auto_source_step(auto_source* src) {
	xfer_deliver_raw(&src->xfer, "payload", 7);
	interface_shutdown(&src->xfer, 0);
}
const interface_descriptor auto_source_desc = INTF_DESC_PURE(auto_source, xfer);
const process_descriptor auto_source_proc = PROC_DESC_ONCE(auto_source, proc, auto_source_step);
int open_auto_source(object_interface* intf, uri*) {
	auto* src = static_cast<auto_source*>(zalloc(sizeof(auto_source)));
	ref_init(&src->refcnt, nullptr);
	intf_init(&src->xfer, &auto_source_desc, &src->refcnt);
	process_init(&src->proc, &auto_source_proc, &src->refcnt);
	interface_plug_plug(&src->xfer, intf);
	ref_put(&src->refcnt);
	return 0;
}
URI_OPENER("98") auto_source_opener = {"dlauto", open_auto_source};

// The waiting party.
struct waiter {
	object_interface job;
	int rc;
	bool done;
};
void waiter_close(waiter* w, int rc) {
	w->done = true;
	w->rc = rc;
	interface_unplug(&w->job);
}
const interface_operation waiter_ops[] = {INTF_OP(interface_close, waiter, waiter_close)};
const interface_descriptor waiter_desc = INTF_DESC(waiter, job, waiter_ops);

int deliver(test_source* src, bool absolute, int64_t offset, char fill, size_t len) {
	xfer_metadata meta{};
	meta.flags = absolute ? XFER_FL_ABS_OFFSET : 0;
	meta.offset = offset;
	std::string data(len, fill);
	return xfer_deliver_raw_meta(&src->xfer, data.data(), len, &meta);
}

struct Downloader : testing::Test {
	waiter w{};
	image* img = nullptr;
	size_t user_pages = fake_efi::current->pages_outstanding();
	void SetUp() override {
		intf_init(&w.job, &waiter_desc, nullptr);
		sources.clear();
		fake_efi::current->max_pages = 0;
	}
	void start(const char* text, int expect = 0) {
		uri* u = uri_parse(text);
		img = alloc_image(u);
		uri_put(u);
		ASSERT_EQ(create_downloader(&w.job, img), expect);
	}
	std::string contents() { return std::string(static_cast<const char*>(img->data), img->len); }
	void TearDown() override {
		for (test_source* src : sources)
			ref_put(&src->refcnt);
		fake_efi::current->max_pages = 0;
		image_put(img);
		EXPECT_EQ(fake_efi::current->pages_outstanding(), user_pages) << "image memory kept";
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

TEST_F(Downloader, OutOfOrderDeliveriesLandInPlaceWithProgress) {
	start("dltest:/boot/kernel");
	EXPECT_STREQ(img->name, "kernel");
	ASSERT_EQ(sources.size(), 1u);
	test_source* src = sources[0];
	EXPECT_EQ(*src->uri_text, "dltest:/boot/kernel");

	EXPECT_EQ(deliver(src, true, 1000, 'B', 100), 0);
	EXPECT_EQ(deliver(src, false, 0, 'C', 50), 0); // right after the previous one
	EXPECT_EQ(deliver(src, true, 0, 'A', 1000), 0);

	// No total from the source: the buffer's position over its length.
	job_progress_record progress{};
	EXPECT_EQ(job_progress(&w.job, &progress), 0);
	EXPECT_EQ(progress.completed, 1000u);
	EXPECT_EQ(progress.total, 1150u);
	// A total from the source passes through, with its message.
	src->progress.completed = 7;
	src->progress.total = 9;
	tarn::strcpy(src->progress.message, "busy");
	EXPECT_EQ(job_progress(&w.job, &progress), 0);
	EXPECT_EQ(progress.total, 9u);
	EXPECT_STREQ(progress.message, "busy");

	EXPECT_FALSE(w.done);
	interface_close(&src->xfer, 0);
	EXPECT_TRUE(w.done);
	EXPECT_EQ(w.rc, 0);
	EXPECT_EQ(contents(), std::string(1000, 'A') + std::string(100, 'B') + std::string(50, 'C'));

	ASSERT_EQ(register_image(img), 0);
	EXPECT_EQ(find_image("kernel"), img);
	unregister_image(img);
}

TEST_F(Downloader, RedirectRenamesTheUriBeforeReopening) {
	start("dltest:/first");
	uri* next = uri_parse("dltest:/second");
	EXPECT_EQ(xfer_redirect(&sources[0]->xfer, LOCATION_URI, next), 0);
	uri_put(next);
	char buf[64];
	uri_format(img->uri, buf, sizeof(buf));
	EXPECT_STREQ(buf, "dltest:/second");
	EXPECT_STREQ(img->name, "first"); // already named
	ASSERT_EQ(sources.size(), 2u);
	EXPECT_TRUE(sources[0]->closed);
	EXPECT_EQ(*sources[1]->uri_text, "dltest:/second");
	EXPECT_EQ(deliver(sources[1], false, 0, 'x', 3), 0);
	interface_close(&sources[1]->xfer, 0);
	EXPECT_EQ(contents(), "xxx");
	EXPECT_EQ(w.rc, 0);
}

TEST_F(Downloader, FailedOpenLeavesTheImageEmpty) {
	uri* u = uri_parse("nosuchscheme:/x");
	img = alloc_image(u);
	uri_put(u);
	EXPECT_LT(create_downloader(&w.job, img), 0);
	EXPECT_EQ(img->len, 0u);
	EXPECT_FALSE(w.done); // never plugged to the waiting party
}

TEST_F(Downloader, GrowthFailureEndsTheDownload) {
	start("dltest:/big");
	// Room for 8 KiB blocks (and the size header page) only.
	fake_efi::current->max_pages = 3;
	EXPECT_EQ(deliver(sources[0], true, 0, 'a', 5000), 0);
	EXPECT_EQ(deliver(sources[0], true, 9000, 'b', 10), XFERBUF_ENOSPC);
	EXPECT_TRUE(w.done);
	EXPECT_EQ(w.rc, XFERBUF_ENOSPC);
	EXPECT_TRUE(sources[0]->closed);
	EXPECT_EQ(sources[0]->closed_with, XFERBUF_ENOSPC);
	EXPECT_EQ(img->len, 5000u);
}

namespace {
// Area on the host heap, counting reallocations.
struct counting_buffer {
	void* area = nullptr;
	unsigned reallocs = 0;
	xfer_buffer buffer{};
};
counting_buffer* counting;
int counting_realloc(xfer_buffer* b, size_t len) {
	counting->reallocs++;
	void* area = ::realloc(*b->data, len ? len : 1);
	if (!area)
		return -1;
	*b->data = area;
	return 0;
}
const xfer_buffer_operations counting_ops = {counting_realloc, xferbuf_umalloc_operations.write,
					     xferbuf_umalloc_operations.read};
} // namespace

TEST(XferBuffer, GrowsGeometricallyAndTrimsToTheLength) {
	counting_buffer cb;
	counting = &cb;
	cb.buffer.data = &cb.area;
	cb.buffer.op = &counting_ops;
	const unsigned chunks = 2000;
	std::string chunk(100, 'z');
	for (unsigned i = 0; i < chunks; i++)
		ASSERT_EQ(xfer_buffer_write(&cb.buffer, cb.buffer.len, chunk.data(), chunk.size()), 0);
	EXPECT_EQ(cb.buffer.len, chunks * 100u);
	EXPECT_LE(cb.reallocs, 8u); // 4 KiB doubling to 256 KiB
	EXPECT_GE(cb.buffer.capacity, cb.buffer.len);
	xfer_buffer_trim(&cb.buffer);
	EXPECT_EQ(cb.buffer.capacity, cb.buffer.len);
	char back[4];
	EXPECT_EQ(xfer_buffer_read(&cb.buffer, cb.buffer.len - 4, back, 4), 0);
	EXPECT_EQ(std::string(back, 4), "zzzz");
	EXPECT_EQ(xfer_buffer_read(&cb.buffer, cb.buffer.len - 3, back, 4), XFERBUF_EOVERFLOW);
	EXPECT_EQ(xfer_buffer_write(&cb.buffer, SIZE_MAX - 1, "ab", 2), XFERBUF_EOVERFLOW);
	::free(cb.area);
}

TEST_F(Downloader, ImageDownloadRegistersTheImageAndHidesCredentials) {
	test_console_output.clear();
	image* fetched;
	ASSERT_EQ(image_download_string("dlauto://user:secret@host/dir/file.efi?token=1#frag", 10240, &fetched), 0);
	ASSERT_EQ(find_image("file.efi"), fetched);
	EXPECT_EQ(std::string(static_cast<const char*>(fetched->data), fetched->len), "payload");
	EXPECT_NE(test_console_output.find("dlauto://host/dir/file.efi..."), std::string::npos) << test_console_output;
	EXPECT_EQ(test_console_output.find("secret"), std::string::npos);
	EXPECT_EQ(test_console_output.find("token"), std::string::npos);
	// Acquiring by name finds it without a download.
	image* again;
	EXPECT_EQ(image_acquire("file.efi", 10240, &again), 0);
	EXPECT_EQ(again, fetched);
	unregister_image(fetched);

	test_console_output.clear();
	EXPECT_LT(image_acquire("nosuchscheme:/x", 10240, &again), 0);
	EXPECT_NE(test_console_output.find("Could not start download: "), std::string::npos);
	EXPECT_EQ(again, nullptr) << "a failed download hands back no image, the one it made being gone";
}
