#pragma once
// Data transfer: the generic operations through which a source and its consumer,
// connected by a pair of interfaces, move io_buffers, control the flow and redirect.
#include "core/interface.h"
#include "core/iobuf.h"

namespace tarn {

struct sockaddr;
struct net_device;
struct xfer_buffer;

constexpr uint32_t XFER_FL_ABS_OFFSET = 1; // offset is a position, not an advance

struct xfer_metadata {
	uint32_t flags;
	int64_t offset;
	sockaddr* src;
	sockaddr* dest;
	net_device* netdev;
};

// Generic operations, each with its default for a peer without a handler:
// bytes the peer can take now (default: unlimited)
size_t xfer_window(object_interface* intf);
// tells the source that the window opened again (sent with interface_poke; no default)
void xfer_window_changed(object_interface* intf);
// moves the transfer to a new location (default: reopen the peer there); looked up
// without pass-through
int xfer_vredirect(object_interface* intf, int type, va_list args);
// a buffer for `len` bytes (default: alloc_iob)
io_buffer* xfer_alloc_iob(object_interface* intf, size_t len);
// hands the buffer over in every case (default: free it, EPIPE)
int xfer_deliver(object_interface* intf, io_buffer* iobuf, xfer_metadata* meta);
// the peer's growable buffer, when the peer is also where deliveries go (default: absent)
xfer_buffer* xfer_get_buffer(object_interface* intf);

int xfer_redirect(object_interface* intf, int type, ...);
int xfer_deliver_iob(object_interface* intf, io_buffer* iobuf);
int xfer_deliver_raw_meta(object_interface* intf, const void* data, size_t len, xfer_metadata* meta);
int xfer_deliver_raw(object_interface* intf, const void* data, size_t len);
int xfer_seek(object_interface* intf, int64_t offset);

} // namespace tarn
