#pragma once
// Disks for the SAN device tests: the scheme "testdisk" opens a connection to the disk
// named by the URI's host, a block device held in memory whose readiness, failures and
// answers the test controls. Its ACPI model builds one small table per listed path, and
// a quiescer counts its calls.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "core/errno.h"
#include "net/proto/san/acpi.h"
#include "net/proto/san/blockdev.h"

namespace tarn::san_test {

constexpr unsigned TEST_DISK_OBJECT = error_object(ERRCLASS_CORE, 99);
constexpr int TEST_DISK_EIO = make_error(EIO, TEST_DISK_OBJECT);
constexpr int TEST_DISK_ECONNREFUSED = make_error(ECONNREFUSED, TEST_DISK_OBJECT);
constexpr int TEST_DISK_EAGAIN = make_error(EAGAIN, TEST_DISK_OBJECT);

struct test_disk_conn;

struct test_disk {
	std::string name;
	std::vector<uint8_t> data;
	uint64_t blksize = 512;
	uint32_t max_count = 0xffffffffu;
	bool ready = true;          // the connection's window opens at once
	int refuse = 0;             // opening fails with this
	int close_before_ready = 0; // a new connection closes on its first step with this
	int fail_next = 0;          // so many commands complete with TEST_DISK_EIO
	bool hang = false;          // commands never complete; each pass moves the clock on
	bool async = false;         // commands complete on a later scheduler pass
	bool read_only = false;     // writes are not supported
	bool describe = false;      // connections carry an ACPI descriptor
	bool desc_complete = true;
	int opens = 0;
	int commands = 0;
	std::vector<std::pair<uint64_t, uint32_t>> reads, writes;
	test_disk_conn* conn = nullptr; // the latest connection while it is open

	test_disk(const std::string& n, size_t blocks, uint64_t bs = 512);
	~test_disk();
	test_disk(const test_disk&) = delete;
	test_disk& operator=(const test_disk&) = delete;
	// Breaks the open connection with `rc`, as a dropped transport does.
	void drop(int rc);
};

// Descriptors of the test model, and the quiescer's counts.
extern list_head test_san_descs;
extern const acpi_model test_san_model;
extern int quiesces, unquiesces;

} // namespace tarn::san_test
