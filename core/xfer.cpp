/*
 * Operations that return a result look up a handler at the far end of an interface, call it on the
 * object behind that destination, and fall back to a default when there is none. The lookup also
 * yields the destination itself, which has to be released with interface_put on every path, after
 * its last use. The helpers at the end build on these: they get a buffer from xfer_alloc_iob and
 * pass it to xfer_deliver, after which it is no longer theirs.
 */
#include "core/xfer.h"
#include "core/errno.h"
#include "core/open.h"
#include "libc/string.h"

namespace tarn {

static constexpr unsigned XFER_OBJECT = error_object(core_object::xfer);
static constexpr int EPIPE_XFER = make_error(EPIPE, XFER_OBJECT);
static constexpr int ENOMEM_XFER = make_error(ENOMEM, XFER_OBJECT);
// Pins the numeric codes, so a change to the error layout or the object number stops the build.
static_assert(EPIPE_XFER == -0x420e2095 && ENOMEM_XFER == -0x310e2089);

size_t xfer_window(object_interface* intf) {
	object_interface* dest;
	auto op = intf_dest_op<&xfer_window>(intf, &dest);
	size_t window = op ? op(interface_object(dest)) : ~size_t(0);
	interface_put(dest);
	return window;
}

void xfer_window_changed(object_interface* intf) { interface_poke<&xfer_window_changed>(intf); }

int xfer_vredirect(object_interface* intf, int type, va_list args) {
	object_interface* dest;
	auto op = intf_dest_op_no_passthru<&xfer_vredirect>(intf, &dest);
	int rc;
	if (op) {
		rc = op(interface_object(dest), type, args);
	} else {
		// The temporary keeps the receiver alive and lets it hear the outcome.
		object_interface tmp;
		intf_init(&tmp, &null_descriptor, nullptr);
		interface_plug(&tmp, dest);
		rc = xfer_vreopen(dest, type, args);
		if (rc == 0) {
			xfer_window_changed(dest);
			xfer_window_changed(&tmp);
		} else {
			interface_close(&tmp, rc);
		}
		// tmp lives in this stack frame, so nothing may stay plugged into it once the function
		// returns.
		interface_unplug(&tmp);
	}
	interface_put(dest);
	return rc;
}

int xfer_redirect(object_interface* intf, int type, ...) {
	va_list args;
	va_start(args, type);
	int rc = xfer_vredirect(intf, type, args);
	va_end(args);
	return rc;
}

io_buffer* xfer_alloc_iob(object_interface* intf, size_t len) {
	object_interface* dest;
	auto op = intf_dest_op<&xfer_alloc_iob>(intf, &dest);
	io_buffer* iobuf = op ? op(interface_object(dest), len) : alloc_iob(len);
	interface_put(dest);
	return iobuf;
}

int xfer_deliver(object_interface* intf, io_buffer* iobuf, xfer_metadata* meta) {
	object_interface* dest;
	auto op = intf_dest_op<&xfer_deliver>(intf, &dest);
	int rc;
	if (op) {
		rc = op(interface_object(dest), iobuf, meta);
	} else {
		free_iob(iobuf);
		rc = EPIPE_XFER;
	}
	interface_put(dest);
	return rc;
}

xfer_buffer* xfer_get_buffer(object_interface* intf) {
	object_interface* buffer_dest;
	object_interface* deliver_dest;
	auto op = intf_dest_op<&xfer_get_buffer>(intf, &buffer_dest);
	// The handler found here is ignored; only the destination counts, as it shows where a delivery
	// would end up.
	intf_dest_op<&xfer_deliver>(intf, &deliver_dest);
	// A filter that keeps a buffer but passes data on must not be written into.
	xfer_buffer* xferbuf = nullptr;
	if (op && buffer_dest == deliver_dest)
		xferbuf = op(interface_object(buffer_dest));
	interface_put(deliver_dest);
	interface_put(buffer_dest);
	return xferbuf;
}

int xfer_deliver_iob(object_interface* intf, io_buffer* iobuf) {
	// Zeroed metadata has no absolute flag and offset 0, so the data continues at the receiver's
	// current position.
	xfer_metadata meta{};
	return xfer_deliver(intf, iobuf, &meta);
}

int xfer_deliver_raw_meta(object_interface* intf, const void* data, size_t len, xfer_metadata* meta) {
	io_buffer* iobuf = xfer_alloc_iob(intf, len);
	if (!iobuf)
		return ENOMEM_XFER;
	memcpy(iob_put(iobuf, len), data, len);
	return xfer_deliver(intf, iobuf, meta);
}

int xfer_deliver_raw(object_interface* intf, const void* data, size_t len) {
	xfer_metadata meta{};
	return xfer_deliver_raw_meta(intf, data, len, &meta);
}

// A seek is a delivery of zero bytes at an absolute offset. For an xfer_buffer at pos 4096, a seek
// to 512 takes base 0 and leaves pos at 512 + 0 = 512.
int xfer_seek(object_interface* intf, int64_t offset) {
	io_buffer* iobuf = xfer_alloc_iob(intf, 0);
	if (!iobuf)
		return ENOMEM_XFER;
	xfer_metadata meta{};
	meta.flags = XFER_FL_ABS_OFFSET;
	meta.offset = offset;
	return xfer_deliver(intf, iobuf, &meta);
}

} // namespace tarn
