// Transfer buffers.
#include "core/xferbuf.h"
#include "core/iobuf.h"
#include "core/xfer.h"
#include "core/platform.h"
#include "libc/string.h"

namespace tarn {

// Growth doubles the area, so a stream of unknown length costs a logarithmic number of
// reallocations instead of one per delivery.
static constexpr size_t XFERBUF_MIN_CAPACITY = 4096;

int xfer_buffer_write(xfer_buffer* buffer, size_t offset, const void* data, size_t len) {
	size_t end = offset + len;
	if (end < offset)
		return XFERBUF_EOVERFLOW;
	if (end > buffer->capacity) {
		size_t capacity =
			buffer->capacity > XFERBUF_MIN_CAPACITY / 2 ? buffer->capacity : XFERBUF_MIN_CAPACITY / 2;
		capacity = (capacity > SIZE_MAX / 2) ? end : capacity * 2;
		if (capacity < end)
			capacity = end;
		int rc = buffer->op->realloc(buffer, capacity);
		// Memory may be short for the doubled size but not for what is needed.
		if (rc != 0 && capacity > end)
			rc = buffer->op->realloc(buffer, capacity = end);
		if (rc != 0)
			return rc;
		buffer->capacity = capacity;
	}
	if (end > buffer->len)
		buffer->len = end;
	if (len)
		buffer->op->write(buffer, offset, data, len);
	return 0;
}

int xfer_buffer_read(xfer_buffer* buffer, size_t offset, void* data, size_t len) {
	if (offset > buffer->len || len > buffer->len - offset)
		return XFERBUF_EOVERFLOW;
	if (len)
		buffer->op->read(buffer, offset, data, len);
	return 0;
}

int xfer_buffer_deliver(xfer_buffer* buffer, io_buffer* iobuf, const xfer_metadata* meta) {
	int64_t base = (meta && (meta->flags & XFER_FL_ABS_OFFSET)) ? 0 : static_cast<int64_t>(buffer->pos);
	int64_t offset = meta ? meta->offset : 0;
	size_t len = iob_len(iobuf);
	int rc;
	// A relative offset may step back, but never before the start.
	if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) {
		rc = XFERBUF_EOVERFLOW;
	} else {
		size_t at = static_cast<size_t>(base + offset);
		rc = xfer_buffer_write(buffer, at, iobuf->data, len);
		if (rc == 0)
			buffer->pos = at + len;
	}
	free_iob(iobuf);
	return rc;
}

void xfer_buffer_trim(xfer_buffer* buffer) {
	// A failure to shrink only keeps the larger area.
	if (buffer->capacity > buffer->len && buffer->op->realloc(buffer, buffer->len) == 0)
		buffer->capacity = buffer->len;
}

static int xferbuf_umalloc_realloc(xfer_buffer* buffer, size_t len) {
	void* area = user_realloc(*buffer->data, len);
	if (!area)
		return XFERBUF_ENOSPC;
	*buffer->data = area;
	return 0;
}

static void xferbuf_umalloc_write(xfer_buffer* buffer, size_t offset, const void* data, size_t len) {
	memcpy(static_cast<uint8_t*>(*buffer->data) + offset, data, len);
}

static void xferbuf_umalloc_read(xfer_buffer* buffer, size_t offset, void* data, size_t len) {
	memcpy(data, static_cast<const uint8_t*>(*buffer->data) + offset, len);
}

const xfer_buffer_operations xferbuf_umalloc_operations = {
	xferbuf_umalloc_realloc,
	xferbuf_umalloc_write,
	xferbuf_umalloc_read,
};

void xferbuf_umalloc_init(xfer_buffer* buffer, void** data) {
	buffer->data = data;
	buffer->len = 0;
	buffer->capacity = 0;
	buffer->pos = 0;
	buffer->op = &xferbuf_umalloc_operations;
}

} // namespace tarn
