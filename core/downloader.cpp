// The downloader: every delivery goes into a transfer buffer that is the image's own
// data area; redirections are followed and the image's URI kept up to date.
#include "core/downloader.h"
#include "core/image.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/xfer.h"
#include "core/xferbuf.h"

namespace tarn {

namespace {

struct downloader {
	refcount refcnt;
	object_interface job;  // towards the waiting party
	object_interface xfer; // towards the data source
	tarn::image* image;
	xfer_buffer buffer;
};

// Runs when the last reference goes. The image reference taken in create_downloader() is given
// back before the structure that holds the pointer is freed. The buffer's bytes stay, since they
// are the image's data.
void downloader_free(refcount* refcnt) {
	downloader* dl = container_of(refcnt, downloader, refcnt);
	image_put(dl->image);
	free(dl);
}

// The common end for success and failure: a close on either interface comes here, and so does a
// failed open, delivery or redirection. The buffer is trimmed first because its length then
// becomes the image's length.
void downloader_finished(downloader* dl, int rc) {
	xfer_buffer_trim(&dl->buffer);
	dl->image->len = dl->buffer.len;
	interface_shutdown(&dl->xfer, rc);
	interface_shutdown(&dl->job, rc);
}

// The data source is asked first. Only if it succeeds with a total of 0 does the buffer stand in:
// position 1024 and length 4096 give 1024 of 4096.
int downloader_progress(downloader* dl, job_progress_record* progress) {
	int rc = job_progress(&dl->xfer, progress);
	if (rc == 0 && progress->total == 0) {
		progress->completed = dl->buffer.pos;
		progress->total = dl->buffer.len;
	}
	return rc;
}

int downloader_deliver(downloader* dl, io_buffer* iobuf, xfer_metadata* meta) {
	int rc = xfer_buffer_deliver(&dl->buffer, iobuf, meta);
	if (rc != 0)
		downloader_finished(dl, rc);
	return rc;
}

xfer_buffer* downloader_get_buffer(downloader* dl) { return &dl->buffer; }

int downloader_vredirect(downloader* dl, int type, va_list args) {
	int rc = 0;
	if (type == LOCATION_URI) {
		// The URI is read from a copy because va_arg advances the list, and xfer_vreopen() must
		// still find the same URI at its start.
		va_list copy;
		va_copy(copy, args);
		rc = image_set_uri(dl->image, va_arg(copy, uri*));
		va_end(copy);
	}
	if (rc == 0)
		rc = xfer_vreopen(&dl->xfer, type, args);
	if (rc != 0)
		downloader_finished(dl, rc);
	return rc;
}

const interface_operation downloader_job_ops[] = {
	INTF_OP(job_progress, downloader, downloader_progress),
	INTF_OP(interface_close, downloader, downloader_finished),
};
const interface_descriptor downloader_job_desc = INTF_DESC(downloader, job, downloader_job_ops);

const interface_operation downloader_xfer_ops[] = {
	INTF_OP(xfer_deliver, downloader, downloader_deliver),
	INTF_OP(xfer_get_buffer, downloader, downloader_get_buffer),
	INTF_OP(xfer_vredirect, downloader, downloader_vredirect),
	INTF_OP(interface_close, downloader, downloader_finished),
};
const interface_descriptor downloader_xfer_desc = INTF_DESC(downloader, xfer, downloader_xfer_ops);

} // namespace

int create_downloader(object_interface* parent, image* img) {
	auto* dl = static_cast<downloader*>(zalloc(sizeof(downloader)));
	if (!dl)
		return DOWNLOADER_ENOMEM;
	ref_init(&dl->refcnt, downloader_free);
	intf_init(&dl->job, &downloader_job_desc, &dl->refcnt);
	intf_init(&dl->xfer, &downloader_xfer_desc, &dl->refcnt);
	dl->image = image_get(img);
	xferbuf_umalloc_init(&dl->buffer, &img->data);

	// The parent is plugged in only after a successful open, so it learns of an open failure from
	// the return value, not through the job interface.
	int rc = xfer_open_uri(&dl->xfer, img->uri);
	if (rc == 0)
		interface_plug_plug(&dl->job, parent);
	else
		downloader_finished(dl, rc);
	// The interfaces keep the downloader alive from here on.
	ref_put(&dl->refcnt);
	return rc;
}

} // namespace tarn
