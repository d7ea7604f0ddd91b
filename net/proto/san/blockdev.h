#pragma once
// Block storage operations between a requester (a SAN device) and a block device (an
// HTTP transaction, a SCSI or ATA device). The requester names a data interface of its
// own; the device plugs a command object to it, and ends the request by closing it.
#include "core/errno.h"
#include "core/interface.h"

namespace tarn {

struct block_device_capacity {
	uint64_t blocks;    // total number of blocks
	uint64_t blksize;   // bytes per block
	uint32_t max_count; // largest block count of one request; 0xffffffff for no limit
};

constexpr unsigned BLOCKDEV_OBJECT = error_object(core_object::blockdev);
constexpr int BLOCKDEV_EOPNOTSUPP = make_error(EOPNOTSUPP, BLOCKDEV_OBJECT);

// Generic operations; each defaults to BLOCKDEV_EOPNOTSUPP when the device has no handler.
int block_read(object_interface* control, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
	       size_t len);
int block_write(object_interface* control, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		size_t len);
int block_read_capacity(object_interface* control, object_interface* data);
// Reports the capacity to the requester (default: nothing happens).
void block_capacity(object_interface* intf, block_device_capacity* capacity);

} // namespace tarn
