#include "net/proto/san/blocktrans.h"
#include "core/malloc.h"
#include "core/xfer.h"
#include "core/xferbuf.h"
#include "libc/string.h"
#include "net/proto/san/blockdev.h"

namespace tarn {

namespace {

struct block_translator {
	refcount refcnt;
	object_interface block; // to the requester's data interface
	object_interface xfer;  // to the data source
	xfer_buffer xferbuf;
	void* buffer;   // the requester's buffer; absent in capacity mode
	size_t blksize; // capacity mode only
};

block_translator* xferbuf_translator(xfer_buffer* xferbuf) { return container_of(xferbuf, block_translator, xferbuf); }

int block_translator_realloc(xfer_buffer* xferbuf, size_t) {
	// Data beyond the requester's buffer has nowhere to go.
	if (xferbuf_translator(xferbuf)->buffer)
		return BLOCKTRANS_ENOTSUP;
	// Capacity mode stores nothing; the highest offset announced is the length.
	return 0;
}

void block_translator_write(xfer_buffer* xferbuf, size_t offset, const void* data, size_t len) {
	block_translator* bt = xferbuf_translator(xferbuf);
	if (bt->buffer)
		memcpy(static_cast<char*>(bt->buffer) + offset, data, len);
}

void block_translator_read(xfer_buffer* xferbuf, size_t offset, void* data, size_t len) {
	block_translator* bt = xferbuf_translator(xferbuf);
	if (bt->buffer)
		memcpy(data, static_cast<char*>(bt->buffer) + offset, len);
}

const xfer_buffer_operations block_translator_xferbuf_ops = {
	.realloc = block_translator_realloc,
	.write = block_translator_write,
	.read = block_translator_read,
};

void block_translator_close(block_translator* bt, int rc) {
	if (rc == 0 && !bt->buffer) {
		block_device_capacity capacity{bt->xferbuf.len / bt->blksize, bt->blksize, 0xffffffffu};
		block_capacity(&bt->block, &capacity);
	}
	interface_shutdown(&bt->xfer, rc);
	interface_shutdown(&bt->block, rc);
}

int block_translator_deliver(block_translator* bt, io_buffer* iobuf, xfer_metadata* meta) {
	int rc = xfer_buffer_deliver(&bt->xferbuf, iobuf, meta);
	if (rc != 0)
		block_translator_close(bt, rc);
	return rc;
}

xfer_buffer* block_translator_buffer(block_translator* bt) { return &bt->xferbuf; }

const interface_operation block_translator_block_ops[] = {
	INTF_OP(interface_close, block_translator, block_translator_close),
};
const interface_descriptor block_translator_block_desc =
	INTF_DESC_PASSTHRU(block_translator, block, block_translator_block_ops, xfer);

const interface_operation block_translator_xfer_ops[] = {
	INTF_OP(xfer_deliver, block_translator, block_translator_deliver),
	INTF_OP(xfer_get_buffer, block_translator, block_translator_buffer),
	INTF_OP(interface_close, block_translator, block_translator_close),
};
const interface_descriptor block_translator_xfer_desc =
	INTF_DESC_PASSTHRU(block_translator, xfer, block_translator_xfer_ops, block);

} // namespace

int block_translate(object_interface* block, void* buffer, size_t size) {
	auto* bt = static_cast<block_translator*>(zalloc(sizeof(block_translator)));
	if (!bt)
		return BLOCKTRANS_ENOMEM;
	ref_init(&bt->refcnt, nullptr);
	intf_init(&bt->block, &block_translator_block_desc, &bt->refcnt);
	intf_init(&bt->xfer, &block_translator_xfer_desc, &bt->refcnt);
	bt->xferbuf.data = &bt->buffer;
	bt->xferbuf.op = &block_translator_xferbuf_ops;
	bt->buffer = buffer;
	if (buffer) {
		// The whole buffer is there already, so writes inside it never grow it.
		bt->xferbuf.capacity = size;
	} else {
		bt->blksize = size;
	}
	// Take over the source first, then stand in for it towards the requester.
	interface_plug_plug(&bt->xfer, block->dest);
	interface_plug_plug(&bt->block, block);
	ref_put(&bt->refcnt);
	return 0;
}

} // namespace tarn
