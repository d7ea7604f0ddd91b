#pragma once
// I/O buffers: one packet or one piece of a stream, with room kept in front of and
// behind the content so layers add and strip headers without copying.
#include "core/list.h"
#include "support/types.h"

namespace tarn {

struct io_buffer {
	list_head list; // on one queue at a time
	void* head;     // start of storage
	void* data;     // start of content
	void* tail;     // end of content
	void* end;      // end of storage
};

io_buffer* alloc_iob_raw(size_t len, size_t align, size_t offset);
io_buffer* alloc_iob(size_t len);
void free_iob(io_buffer* iobuf);
void iob_pad(io_buffer* iobuf, size_t min_len);
int iob_ensure_headroom(io_buffer* iobuf, size_t len);

inline char* iob_c(void* p) { return static_cast<char*>(p); }
inline size_t iob_len(const io_buffer* b) { return static_cast<size_t>(iob_c(b->tail) - iob_c(b->data)); }
inline size_t iob_headroom(const io_buffer* b) { return static_cast<size_t>(iob_c(b->data) - iob_c(b->head)); }
inline size_t iob_tailroom(const io_buffer* b) { return static_cast<size_t>(iob_c(b->end) - iob_c(b->tail)); }
inline void* iob_reserve(io_buffer* b, size_t n) {
	b->data = iob_c(b->data) + n;
	b->tail = iob_c(b->tail) + n;
	return b->data;
}
inline void* iob_put(io_buffer* b, size_t n) {
	void* old = b->tail;
	b->tail = iob_c(b->tail) + n;
	return old;
}
inline void iob_unput(io_buffer* b, size_t n) { b->tail = iob_c(b->tail) - n; }
inline void* iob_push(io_buffer* b, size_t n) {
	b->data = iob_c(b->data) - n;
	return b->data;
}
inline void* iob_pull(io_buffer* b, size_t n) {
	b->data = iob_c(b->data) + n;
	return b->data;
}

} // namespace tarn
