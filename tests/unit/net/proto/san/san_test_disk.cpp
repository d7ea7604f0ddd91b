/*
 * Serves block commands from memory: opening a testdisk URI looks up a registered disk by host
 * name and plugs a new connection into the caller's interface. Reads, permitted writes and
 * capacity requests go through conn_start, which attaches the request's data interface;
 * conn_complete then moves the bytes and closes that interface with the result. This happens
 * inside the call, or from conn_step on a later scheduler pass when the disk is asynchronous. The
 * disk and its latest connection point at each other, and whichever goes first clears the other's
 * pointer.
 */
#include "tests/unit/net/proto/san/san_test_disk.h"
#include <cstring>
#include "core/device.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::san_test {

list_head test_san_descs = LIST_HEAD_INIT(test_san_descs);
int quiesces, unquiesces;

namespace {

std::map<std::string, test_disk*> disks;

enum class op { none, read, write, capacity };

} // namespace

struct test_disk_conn {
	refcount refcnt;
	object_interface xfer; // to the SAN path
	object_interface cmd;  // to the command's data interface
	tarn::process proc;
	acpi_descriptor desc;
	test_disk* disk;
	bool announced = false;
	op pending = op::none;
	uint64_t lba = 0;
	uint32_t count = 0;
	uint8_t* buffer = nullptr;
};

namespace {

void conn_complete(test_disk_conn* c) {
	test_disk* d = c->disk;
	op what = c->pending;
	// Cleared before the close below, because the requester may start its next command from its
	// close handler, and clearing afterwards would lose it.
	c->pending = op::none;
	int rc = 0;
	if (d->fail_next > 0) {
		d->fail_next--;
		rc = TEST_DISK_EIO;
	} else if (what == op::capacity) {
		block_device_capacity cap{d->data.size() / d->blksize, d->blksize, d->max_count};
		block_capacity(&c->cmd, &cap);
	} else {
		// With 512-byte blocks, lba 3 and count 2 give offset 1536 and length 1024; conn_start has
		// already checked the range against the disk.
		size_t off = c->lba * d->blksize, len = c->count * d->blksize;
		if (what == op::read)
			std::memcpy(c->buffer, d->data.data() + off, len);
		else
			std::memcpy(d->data.data() + off, c->buffer, len);
	}
	interface_restart(&c->cmd, rc);
}

void conn_close(test_disk_conn* c, int rc) {
	// Deleting the process and shutting the interfaces can drop the other references, so this one
	// keeps `c` alive for the check of its disk.
	ref_get(&c->refcnt);
	process_del(&c->proc);
	c->pending = op::none;
	interface_restart(&c->cmd, rc);
	interface_shutdown(&c->xfer, rc);
	// A newer connection may have replaced this one in the disk record, and its pointer must stay.
	if (c->disk && c->disk->conn == c)
		c->disk->conn = nullptr;
	ref_put(&c->refcnt);
}

void conn_step(test_disk_conn* c) {
	test_disk* d = c->disk;
	if (!d)
		return;
	if (d->close_before_ready) {
		conn_close(c, d->close_before_ready);
		return;
	}
	if (d->ready && !c->announced) {
		c->announced = true;
		xfer_window_changed(&c->xfer);
	}
	// A hanging command stays pending while the clock moves on, which lets timeouts expire;
	// clearing `hang` later completes it on the next step.
	if (d->hang)
		virtual_clock_advance(64);
	else if (c->pending != op::none)
		conn_complete(c);
}

size_t conn_window(test_disk_conn* c) { return c->disk && c->disk->ready && !c->disk->close_before_ready ? 4096 : 0; }

int conn_start(test_disk_conn* c, object_interface* data, op what, uint64_t lba, uint32_t count, void* buffer,
	       size_t len) {
	test_disk* d = c->disk;
	d->commands++;
	if (what != op::capacity) {
		EXPECT_EQ(len, count * d->blksize);
		EXPECT_LE(lba + count, d->data.size() / d->blksize) << "beyond the disk";
		// The expectations only record a failure and carry on, so the same tests are repeated to
		// return before a copy could leave the disk's memory.
		if (len != count * d->blksize || lba + count > d->data.size() / d->blksize)
			return TEST_DISK_EIO;
		(what == op::read ? d->reads : d->writes).push_back({lba, count});
	}
	interface_plug_plug(&c->cmd, data);
	c->pending = what;
	c->lba = lba;
	c->count = count;
	c->buffer = static_cast<uint8_t*>(buffer);
	// The requester sees its data interface close before this call returns.
	if (!d->async && !d->hang)
		conn_complete(c);
	return 0;
}

int conn_read(test_disk_conn* c, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return conn_start(c, data, op::read, lba, count, buffer, len);
}
int conn_write(test_disk_conn* c, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	if (c->disk->read_only)
		return BLOCKDEV_EOPNOTSUPP;
	return conn_start(c, data, op::write, lba, count, buffer, len);
}
int conn_capacity(test_disk_conn* c, object_interface* data) {
	return conn_start(c, data, op::capacity, 0, 0, nullptr, 0);
}
acpi_descriptor* conn_describe(test_disk_conn* c) { return c->disk->describe ? &c->desc : nullptr; }

const interface_operation conn_xfer_ops[] = {
	INTF_OP(block_read, test_disk_conn, conn_read),
	INTF_OP(block_write, test_disk_conn, conn_write),
	INTF_OP(block_read_capacity, test_disk_conn, conn_capacity),
	INTF_OP(xfer_window, test_disk_conn, conn_window),
	INTF_OP(acpi_describe, test_disk_conn, conn_describe),
	INTF_OP(interface_close, test_disk_conn, conn_close),
};
const interface_descriptor conn_xfer_desc = INTF_DESC(test_disk_conn, xfer, conn_xfer_ops);
const interface_descriptor conn_cmd_desc = INTF_DESC_PURE(test_disk_conn, cmd);
const process_descriptor conn_proc_desc = PROC_DESC(test_disk_conn, proc, conn_step);

void conn_free(refcount* r) { delete container_of(r, test_disk_conn, refcnt); }

int testdisk_open(object_interface* intf, uri* u) {
	auto it = u->host ? disks.find(u->host) : disks.end();
	if (it == disks.end())
		return TEST_DISK_ECONNREFUSED;
	test_disk* d = it->second;
	d->opens++;
	if (d->refuse)
		return d->refuse;
	auto* c = new test_disk_conn;
	ref_init(&c->refcnt, conn_free);
	c->disk = d;
	intf_init(&c->xfer, &conn_xfer_desc, &c->refcnt);
	intf_init(&c->cmd, &conn_cmd_desc, &c->refcnt);
	process_init(&c->proc, &conn_proc_desc, &c->refcnt);
	acpi_init(&c->desc, &test_san_model, &c->refcnt);
	interface_plug_plug(&c->xfer, intf);
	d->conn = c;
	ref_put(&c->refcnt);
	return 0;
}

int test_model_complete(acpi_descriptor* desc) {
	test_disk_conn* c = container_of(desc, test_disk_conn, desc);
	return c->disk && c->disk->desc_complete ? 0 : TEST_DISK_EAGAIN;
}

// One table per listed descriptor: "SANT", its disk's name in the body.
int test_model_install(acpi_installer installer) {
	list_for_each_entry(desc, &test_san_descs, acpi_descriptor, list) {
		test_disk_conn* c = container_of(desc, test_disk_conn, desc);
		struct {
			acpi_header hdr;
			char body[8];
		} __attribute__((packed)) table{};
		std::memcpy(table.hdr.signature, "SANT", 4);
		table.hdr.length = sizeof(table);
		std::memset(table.hdr.oem_id, 'x', sizeof(table.hdr.oem_id));
		std::memset(table.hdr.oem_table_id, 'y', sizeof(table.hdr.oem_table_id));
		// strncpy fills up a short name with zeros, while one of eight or more characters is cut
		// to eight with no terminator.
		std::strncpy(table.body, c->disk ? c->disk->name.c_str() : "?", sizeof(table.body));
		// The table is a local, so an installer must copy what it keeps; an error leaves the
		// remaining descriptors without tables.
		if (int rc = installer(&table.hdr))
			return rc;
	}
	return 0;
}

void count_quiesce() { quiesces++; }
void count_unquiesce() { unquiesces++; }

} // namespace

URI_OPENER("99") testdisk_opener = {"testdisk", testdisk_open};
ACPI_MODEL("98") test_san_model = {&test_san_descs, test_model_complete, test_model_install};
QUIESCER("98") san_test_quiescer = {count_quiesce, count_unquiesce};

test_disk::test_disk(const std::string& n, size_t blocks, uint64_t bs) : name(n), data(blocks * bs), blksize(bs) {
	// The i / 512 term tells sectors apart, as i * 7 alone repeats every 256 bytes: byte 0 holds 0
	// and byte 512 holds 1.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 7 + i / 512);
	disks[name] = this;
}

test_disk::~test_disk() {
	disks.erase(name);
	// A connection that outlives its test is cut off from the disk record.
	if (conn)
		conn->disk = nullptr;
}

// conn_close clears `conn`, so a second drop does nothing until another connection opens.
void test_disk::drop(int rc) {
	if (conn)
		conn_close(conn, rc);
}

} // namespace tarn::san_test
