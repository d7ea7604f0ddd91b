#pragma once
// A block requester for SCSI and iSCSI tests: a block interface that sees window
// changes and the device's close, and a data interface per request that sees the
// capacity and the request's end.
#include "core/xfer.h"
#include "net/proto/san/blockdev.h"

namespace tarn::scsi_test {

struct requester {
	refcount refcnt{};
	object_interface block{};
	object_interface data{};
	unsigned window_changes = 0;
	int block_rc = 1; // 1 until the device closes
	int data_rc = 1;  // 1 until the request ends
	bool got_capacity = false;
	block_device_capacity capacity{};

	static void changed(requester* r) { r->window_changes++; }
	static void block_close(requester* r, int rc) {
		r->block_rc = rc;
		interface_restart(&r->block, rc);
	}
	static void got(requester* r, block_device_capacity* c) {
		r->got_capacity = true;
		r->capacity = *c;
	}
	static void data_close(requester* r, int rc) {
		r->data_rc = rc;
		interface_restart(&r->data, rc);
	}
	requester();
	~requester() { interfaces_shutdown(0, &data, &block, nullptr); }
	void new_request() {
		data_rc = 1;
		got_capacity = false;
	}
	int read(uint64_t lba, uint32_t count, void* buf, size_t len) {
		new_request();
		return block_read(&block, &data, lba, count, buf, len);
	}
	int write(uint64_t lba, uint32_t count, void* buf, size_t len) {
		new_request();
		return block_write(&block, &data, lba, count, buf, len);
	}
	int read_capacity() {
		new_request();
		return block_read_capacity(&block, &data);
	}
};

inline constexpr interface_operation requester_block_ops[] = {
	INTF_OP(xfer_window_changed, requester, requester::changed),
	INTF_OP(interface_close, requester, requester::block_close),
};
inline constexpr interface_descriptor requester_block_desc = INTF_DESC(requester, block, requester_block_ops);
inline constexpr interface_operation requester_data_ops[] = {
	INTF_OP(block_capacity, requester, requester::got),
	INTF_OP(interface_close, requester, requester::data_close),
};
inline constexpr interface_descriptor requester_data_desc = INTF_DESC(requester, data, requester_data_ops);
inline requester::requester() {
	ref_init(&refcnt, ref_no_free);
	intf_init(&block, &requester_block_desc, &refcnt);
	intf_init(&data, &requester_data_desc, &refcnt);
}

} // namespace tarn::scsi_test
