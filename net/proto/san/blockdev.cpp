/*
 * Routes block requests to whichever device is plugged to the given interface. Each call looks up
 * the handler at the far end, runs it on the object found there and releases the destination
 * afterwards. Requests return the handler's result or an error when there is none.
 */
#include "net/proto/san/blockdev.h"

namespace tarn {

template <auto Op, typename... A> static int block_op(object_interface* control, A... args) {
	object_interface* dest;
	auto op = intf_dest_op<Op>(control, &dest);
	int rc = op ? op(interface_object(dest), args...) : BLOCKDEV_EOPNOTSUPP;
	interface_put(dest);
	return rc;
}

int block_read(object_interface* control, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
	       size_t len) {
	return block_op<&block_read>(control, data, lba, count, buffer, len);
}

int block_write(object_interface* control, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		size_t len) {
	return block_op<&block_write>(control, data, lba, count, buffer, len);
}

int block_read_capacity(object_interface* control, object_interface* data) {
	return block_op<&block_read_capacity>(control, data);
}

// Travels the other way, from device to requester, and returns nothing, so a device cannot tell
// whether anyone listened.
void block_capacity(object_interface* intf, block_device_capacity* capacity) {
	object_interface* dest;
	auto op = intf_dest_op<&block_capacity>(intf, &dest);
	if (op)
		op(interface_object(dest), capacity);
	interface_put(dest);
}

} // namespace tarn
