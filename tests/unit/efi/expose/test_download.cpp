/*
 * Drives the firmware download protocol against a data source that moves only when a test tells it
 * to. Starting a download opens a URI whose scheme is registered here; the opener plugs the source
 * into the download and leaves it in last_source, through which tests push data or close the
 * transfer. Two callbacks log pieces and final statuses in a recorder for comparison. A download
 * must have started before data is delivered, and teardown drops the source's reference and checks
 * that the task priority level is back at application level.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/unit/efi/fixture.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "efi/expose/download.h"
#include "efi/protocols/download.h"

namespace tarn {
namespace {

// A data source opened by "dlsrc:" URIs; the test delivers and closes by hand.
struct dl_source {
	refcount refcnt;
	object_interface xfer;
	bool closed;
	int rc;
};
dl_source* last_source;

// Notes the close and its status for the test before passing the status on through the interface.
// The object itself stays, as the test still holds a reference.
void dl_source_close(dl_source* src, int rc) {
	src->closed = true;
	src->rc = rc;
	interface_shutdown(&src->xfer, rc);
}
const interface_operation dl_source_ops[] = {INTF_OP(interface_close, dl_source, dl_source_close)};
const interface_descriptor dl_source_desc = INTF_DESC(dl_source, xfer, dl_source_ops);
void dl_source_free(refcount* r) { tarn::free(container_of(r, dl_source, refcnt)); }

int dl_source_open(object_interface* intf, uri*) {
	// Zeroed memory means closed starts false and rc starts 0, so a later change is the work of
	// dl_source_close.
	auto* src = static_cast<dl_source*>(zalloc(sizeof(dl_source)));
	ref_init(&src->refcnt, dl_source_free);
	intf_init(&src->xfer, &dl_source_desc, &src->refcnt);
	interface_plug_plug(&src->xfer, intf);
	last_source = src; // the test holds the creator's reference
	return 0;
}
URI_OPENER("98") dl_source_opener = {"dlsrc", dl_source_open};

struct recorder {
	std::vector<std::pair<size_t, uint64_t>> pieces; // length, offset
	std::vector<efi_status> finished;
	// Counts pieces from one: 2 fails the second piece, while -1 matches no count and lets them
	// all pass.
	int fail_on = -1;
};
efi_status EFIAPI on_data(void* ctx, void*, uintptr_t len, uint64_t offset) {
	auto* r = static_cast<recorder*>(ctx);
	// The piece is logged before the status is chosen, so a refused piece still counts in pieces.
	r->pieces.emplace_back(len, offset);
	return static_cast<int>(r->pieces.size()) == r->fail_on ? EFI_ABORTED : EFI_SUCCESS;
}
void EFIAPI on_finish(void* ctx, efi_status st) { static_cast<recorder*>(ctx)->finished.push_back(st); }

class DownloadTest : public EfiTest {
protected:
	tarn_download_protocol* dl = nullptr;
	efi_handle handle = nullptr;
	recorder rec;
	void* file = nullptr;

	void SetUp() override {
		EfiTest::SetUp();
		// Cleared for each test, so that a pointer left by an earlier one is not released again
		// and a null here proves that no source was opened.
		last_source = nullptr;
		handle = fw.new_handle();
		ASSERT_EQ(efi_download_install(handle), 0);
		dl = static_cast<tarn_download_protocol*>(fw.find(handle, TARN_DOWNLOAD_PROTOCOL_GUID)->interface);
	}
	void TearDown() override {
		efi_download_uninstall(handle);
		EXPECT_EQ(fw.find(handle, TARN_DOWNLOAD_PROTOCOL_GUID), nullptr);
		// Drops the creator's reference kept by dl_source_open, after the uninstall has had its
		// turn with the protocol.
		if (last_source)
			ref_put(&last_source->refcnt);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EfiTest::TearDown();
	}
	efi_status start(const char* url) {
		return dl->start(dl, const_cast<char*>(url), on_data, on_finish, &rec, &file);
	}
	int deliver(size_t len) {
		std::string data(len, 'd');
		return xfer_deliver_raw(&last_source->xfer, data.data(), len);
	}
};

TEST_F(DownloadTest, PiecesArriveAtTheirOffsetsThenFinishOnce) {
	ASSERT_EQ(start("dlsrc:file"), EFI_SUCCESS);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK); // claimed for the whole download
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(deliver(1000), 0);
	interface_shutdown(&last_source->xfer, 0);
	// Each offset is the sum of the lengths before it: 0, 1000, 2000.
	EXPECT_EQ(rec.pieces, (std::vector<std::pair<size_t, uint64_t>>{{1000, 0}, {1000, 1000}, {1000, 2000}}));
	EXPECT_EQ(rec.finished, std::vector<efi_status>{EFI_SUCCESS});
	EXPECT_EQ(dl->poll(dl), EFI_SUCCESS);
	// Finished: the handle is no longer accepted and nothing is reported twice.
	EXPECT_EQ(dl->abort(dl, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
	EXPECT_EQ(rec.finished.size(), 1u);
}

// Data that moves only when the scheduler runs, as a network transfer's does.
struct scheduled_piece {
	process proc{};
	size_t len = 0;
	static void step(scheduled_piece* p) {
		std::string data(p->len, 'p');
		xfer_deliver_raw(&last_source->xfer, data.data(), data.size());
	}
};
const process_descriptor scheduled_piece_desc = PROC_DESC_ONCE(scheduled_piece, proc, scheduled_piece::step);

TEST_F(DownloadTest, PollRunsTheScheduler) {
	ASSERT_EQ(start("dlsrc:file"), EFI_SUCCESS);
	scheduled_piece piece;
	piece.len = 700;
	// The process lives on the stack, so it must be off the queue before this test returns;
	// process_del below sees to that even if the polls did not reach it.
	process_init(&piece.proc, &scheduled_piece_desc, nullptr);
	// The permanent processes share the queue: a few polls reach this one.
	for (int i = 0; i < 16 && rec.pieces.empty(); i++)
		EXPECT_EQ(dl->poll(dl), EFI_SUCCESS);
	EXPECT_EQ(rec.pieces, (std::vector<std::pair<size_t, uint64_t>>{{700, 0}}));
	process_del(&piece.proc);
	EXPECT_EQ(dl->abort(dl, file, EFI_ABORTED), EFI_SUCCESS);
}

TEST_F(DownloadTest, FailingDataCallbackEndsTheTransferWithItsStatus) {
	rec.fail_on = 2;
	ASSERT_EQ(start("dlsrc:file"), EFI_SUCCESS);
	EXPECT_EQ(deliver(1000), 0);
	// The callback's error comes back to the sender as a failed delivery, and the source is closed
	// with the same status.
	EXPECT_NE(deliver(1000), 0);
	EXPECT_TRUE(last_source->closed);
	EXPECT_EQ(error_to_efi(last_source->rc), EFI_ABORTED);
	EXPECT_EQ(rec.finished, std::vector<efi_status>{EFI_ABORTED});
	EXPECT_EQ(rec.pieces.size(), 2u);
}

TEST_F(DownloadTest, AbortEndsALiveDownloadAndRefusesAnUnknownOne) {
	// Its address is non-null but belongs to no download, so abort has to look the handle up
	// rather than trust the pointer.
	int not_a_download;
	EXPECT_EQ(dl->abort(dl, &not_a_download, EFI_ABORTED), EFI_INVALID_PARAMETER);
	EXPECT_EQ(dl->abort(dl, nullptr, EFI_ABORTED), EFI_INVALID_PARAMETER);
	ASSERT_EQ(start("dlsrc:file"), EFI_SUCCESS);
	EXPECT_EQ(dl->abort(dl, file, EFI_ABORTED), EFI_SUCCESS);
	EXPECT_EQ(rec.finished, std::vector<efi_status>{EFI_ABORTED});
	EXPECT_TRUE(last_source->closed);
	EXPECT_EQ(dl->abort(dl, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
}

TEST_F(DownloadTest, StartFailuresReleaseTheClaim) {
	EXPECT_TRUE(efi_is_error(start("nosuchscheme:x")));
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	// A start that fails reports through its return value only; the finish callback is not called.
	EXPECT_TRUE(rec.finished.empty());
	EXPECT_EQ(dl->start(dl, nullptr, on_data, on_finish, &rec, &file), EFI_INVALID_PARAMETER);
	EXPECT_EQ(dl->start(dl, const_cast<char*>("dlsrc:x"), nullptr, on_finish, &rec, &file), EFI_INVALID_PARAMETER);
	// Still null after a URL with a working scheme but no data callback: the arguments are checked
	// before the URI is opened.
	EXPECT_EQ(last_source, nullptr);
}

} // namespace
} // namespace tarn
