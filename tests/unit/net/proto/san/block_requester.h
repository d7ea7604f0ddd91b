#pragma once
// The side of a SAN device that block devices see: a block interface to the device and
// a data interface per request, on which the capacity and the request's end arrive.
#include "core/interface.h"
#include "core/xfer.h"
#include "net/proto/san/blockdev.h"

namespace tarn::block_test {

struct block_requester {
	refcount refcnt{};
	object_interface block{}; // to the block device
	object_interface data{};  // the request in progress
	int block_rc = 1;         // 1 until the device closes `block`
	unsigned windows_changed = 0;
	int rc = 1; // 1 while the request runs
	bool got_capacity = false;
	block_device_capacity capacity{};

	block_requester();
	~block_requester() {
		interface_shutdown(&block, 0);
		interface_shutdown(&data, 0);
	}
	bool done() const { return rc != 1; }
	void start() {
		rc = 1;
		got_capacity = false;
	}
	int read(uint64_t lba, uint32_t count, void* buf, size_t len) {
		start();
		return block_read(&block, &data, lba, count, buf, len);
	}
	int write(uint64_t lba, uint32_t count, void* buf, size_t len) {
		start();
		return block_write(&block, &data, lba, count, buf, len);
	}
	int read_capacity() {
		start();
		return block_read_capacity(&block, &data);
	}
	size_t window() { return xfer_window(&block); }

	static void block_close(block_requester* r, int rc) {
		r->block_rc = rc;
		interface_restart(&r->block, rc);
	}
	static void window_changed(block_requester* r) { r->windows_changed++; }
	static void data_close(block_requester* r, int rc) {
		r->rc = rc;
		interface_restart(&r->data, rc);
	}
	static void data_capacity(block_requester* r, block_device_capacity* capacity) {
		r->got_capacity = true;
		r->capacity = *capacity;
	}
};

inline constexpr interface_operation requester_block_ops[] = {
	INTF_OP(interface_close, block_requester, block_requester::block_close),
	INTF_OP(xfer_window_changed, block_requester, block_requester::window_changed),
};
inline constexpr interface_descriptor requester_block_desc = INTF_DESC(block_requester, block, requester_block_ops);
inline constexpr interface_operation requester_data_ops[] = {
	INTF_OP(interface_close, block_requester, block_requester::data_close),
	INTF_OP(block_capacity, block_requester, block_requester::data_capacity),
};
inline constexpr interface_descriptor requester_data_desc = INTF_DESC(block_requester, data, requester_data_ops);

inline block_requester::block_requester() {
	ref_init(&refcnt, ref_no_free);
	intf_init(&block, &requester_block_desc, &refcnt);
	intf_init(&data, &requester_data_desc, &refcnt);
}

} // namespace tarn::block_test
