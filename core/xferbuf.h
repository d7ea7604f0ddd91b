#pragma once
// Transfer buffers: one growable area that collects a data stream, honouring the
// offsets of the deliveries, so out-of-order and seeking sources land in place.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

struct io_buffer;
struct xfer_metadata;
struct xfer_buffer;

struct xfer_buffer_operations {
	// Makes the area exactly `len` bytes, keeping what fits.
	int (*realloc)(xfer_buffer* buffer, size_t len);
	void (*write)(xfer_buffer* buffer, size_t offset, const void* data, size_t len);
	void (*read)(xfer_buffer* buffer, size_t offset, void* data, size_t len);
};

struct xfer_buffer {
	void** data;     // the variable that holds the area, so the area may belong to another record
	size_t len;      // the highest offset written so far
	size_t capacity; // the size of the area; grows geometrically, trimmed to len at the end
	size_t pos;      // where sequential data goes next
	const xfer_buffer_operations* op;
};

// Errors of the transfer-buffer object.
constexpr unsigned XFERBUF_OBJECT = error_object(core_object::xferbuf);
constexpr int XFERBUF_ENOSPC = make_error(ENOSPC, XFERBUF_OBJECT);
constexpr int XFERBUF_EOVERFLOW = make_error(EOVERFLOW, XFERBUF_OBJECT);
static_assert(XFERBUF_ENOSPC == -0x3418208b && XFERBUF_EOVERFLOW == -0x40182085);

// Areas in user memory (user_realloc); `*data` is the area's address, 0 for none yet.
extern const xfer_buffer_operations xferbuf_umalloc_operations;
void xferbuf_umalloc_init(xfer_buffer* buffer, void** data);

int xfer_buffer_write(xfer_buffer* buffer, size_t offset, const void* data, size_t len);
int xfer_buffer_read(xfer_buffer* buffer, size_t offset, void* data, size_t len);
// Frees the buffer in every case.
int xfer_buffer_deliver(xfer_buffer* buffer, io_buffer* iobuf, const xfer_metadata* meta);
// Gives back the room grown beyond the length (when the stream has ended).
void xfer_buffer_trim(xfer_buffer* buffer);

} // namespace tarn
