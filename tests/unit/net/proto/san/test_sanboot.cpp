#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "tests/unit/net/proto/san/san_test_disk.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/uri.h"
#include "net/proto/san/sanboot.h"

namespace tarn {
namespace {

using san_test::test_disk;

class San : public ::testing::Test {
protected:
	// Holds the reference that make() obtained for each device, released in TearDown.
	std::vector<san_device*> devices;
	// Devices still to be unregistered. A test that unregisters one itself must also take it out
	// of here, or TearDown would do it a second time.
	std::vector<san_device*> registered;

	void TearDown() override {
		for (san_device* sandev : registered)
			sandev_unregister(sandev);
		for (san_device* sandev : devices)
			sandev_put(sandev);
		set_byte(san_retries_setting, -1);
		set_byte(san_drive_setting, -1);
		// Both lists are shared by all tests, so a device or descriptor left over would disturb
		// the next one.
		EXPECT_TRUE(list_empty(&san_devices));
		EXPECT_TRUE(list_empty(&san_test::test_san_descs));
	}
	// Stores a one-byte setting at the root, or deletes it for -1.
	static void set_byte(const setting& s, int value) {
		// For -1 this is 255, but the null pointer and zero length below keep it from being
		// stored.
		uint8_t byte = static_cast<uint8_t>(value);
		ASSERT_EQ(settings_store(nullptr, &s, value < 0 ? nullptr : &byte, value < 0 ? 0 : 1), 0);
	}
	san_device* make(std::initializer_list<const char*> texts) {
		std::vector<uri*> uris;
		for (const char* t : texts)
			uris.push_back(uri_parse(t));
		san_device* sandev = sandev_alloc(uris.data(), static_cast<unsigned>(uris.size()), 16);
		// The device outlives these references and opens its paths later, so it relies on its own.
		for (uri* u : uris)
			uri_put(u);
		devices.push_back(sandev);
		return sandev;
	}
	int reg(san_device* sandev, unsigned drive = 0x80, unsigned flags = 0) {
		int rc = sandev_register(sandev, drive, flags);
		// A failed registration leaves nothing to undo, so only a successful one is noted for
		// TearDown.
		if (rc == 0)
			registered.push_back(sandev);
		return rc;
	}
	// Takes a byte offset, not a block number, and compares as many bytes as the buffer holds.
	static bool same(const test_disk& d, uint64_t offset, const std::vector<uint8_t>& buf) {
		return std::memcmp(d.data.data() + offset, buf.data(), buf.size()) == 0;
	}
};

TEST_F(San, RegistersUnderFreeDriveNumbersOnly) {
	test_disk a("a", 64), b("b", 64);
	san_device* first = make({"testdisk://a"});
	san_device* second = make({"testdisk://b"});
	EXPECT_EQ(san_default_drive(), 0x80u);
	ASSERT_EQ(reg(first, san_default_drive()), 0);
	EXPECT_EQ(reg(second, 0x80), SANDEV_EADDRINUSE);
	// The drive number is checked before a path is opened, so the refused device did not touch its
	// disk.
	EXPECT_EQ(b.opens, 0);
	set_byte(san_drive_setting, 0x81);
	ASSERT_EQ(reg(second, san_default_drive()), 0);
	EXPECT_EQ(sandev_find(0x80), first);
	EXPECT_EQ(sandev_find(0x81), second);
	EXPECT_EQ(sandev_find(0x82), nullptr);
	EXPECT_EQ(first->capacity.blocks, 64u);
	EXPECT_EQ(sandev_blksize(first), 512u);
	EXPECT_EQ(first->active, &first->path[0]);

	sandev_unregister(first);
	// The first device was registered first, so it is the front entry.
	registered.erase(registered.begin());
	EXPECT_EQ(sandev_find(0x80), nullptr);
	EXPECT_EQ(a.conn, nullptr); // its path is closed
}

TEST_F(San, ReadsAndWritesAreSplitByTheLargestCount) {
	// The same expectations hold whether or not the disk answers asynchronously.
	for (bool async : {false, true}) {
		SCOPED_TRACE(async);
		test_disk d("d", 64);
		d.max_count = 8;
		d.async = async;
		san_device* sandev = make({"testdisk://d"});
		ASSERT_EQ(reg(sandev), 0);
		std::vector<uint8_t> buf(20 * 512);
		ASSERT_EQ(sandev_read(sandev, 3, 20, buf.data()), 0);
		using rq = std::vector<std::pair<uint64_t, uint32_t>>;
		// Twenty blocks from 3 in pieces of at most 8: 3 to 10, 11 to 18, and the remaining four
		// from 19.
		EXPECT_EQ(d.reads, (rq{{3, 8}, {11, 8}, {19, 4}}));
		EXPECT_TRUE(same(d, 3 * 512, buf));

		std::vector<uint8_t> out(9 * 512, 0x5a);
		san_test::quiesces = 0;
		ASSERT_EQ(sandev_write(sandev, 50, 9, out.data()), 0);
		EXPECT_EQ(d.writes, (rq{{50, 8}, {58, 1}}));
		EXPECT_TRUE(same(d, 50 * 512, out));
		// Quiescing happens once for the whole write, not once for each of its two pieces.
		EXPECT_EQ(san_test::quiesces, 1);

		// Nothing beyond the disk is ever asked of the device.
		d.reads.clear();
		EXPECT_EQ(sandev_read(sandev, 60, 5, buf.data()), SANDEV_EINVAL_RANGE);
		// The start is 2^64 - 2, so adding 4 wraps round to 2. A plain comparison of that sum with
		// the capacity would let it through.
		EXPECT_EQ(sandev_read(sandev, ~0ull - 1, 4, buf.data()), SANDEV_EINVAL_RANGE);
		EXPECT_TRUE(d.reads.empty());
		EXPECT_EQ(sandev_read(sandev, 63, 1, buf.data()), 0);

		// Done inside the loop because the disk goes out of scope here and the next round needs
		// the same drive number.
		sandev_unregister(sandev);
		registered.clear();
	}
}

TEST_F(San, Iso9660ImageIsSeenIn2048ByteBlocks) {
	test_disk d("cd", 200);
	// The volume descriptor lies in sector 16 of 2048 bytes. The literal is written in two parts
	// because \x would otherwise take the C and D after it as further hex digits.
	std::memcpy(d.data.data() + 16 * 2048,
		    "\x01"
		    "CD001",
		    6);
	san_device* sandev = make({"testdisk://cd"});
	ASSERT_EQ(reg(sandev), 0);
	EXPECT_EQ(sandev->is_cdrom, 1u);
	// Two doublings take the disk's 512 bytes to 2048, so the capacity shrinks from 200 blocks to
	// 50.
	EXPECT_EQ(sandev->blksize_shift, 2u);
	EXPECT_EQ(sandev_blksize(sandev), 2048u);
	EXPECT_EQ(sandev_capacity(sandev), 50u);
	// Forgets the read made by the probe during registration.
	d.reads.clear();
	std::vector<uint8_t> buf(2048);
	ASSERT_EQ(sandev_read(sandev, 1, 1, buf.data()), 0);
	// Block 1 of 2048 bytes is four disk blocks starting at 4.
	EXPECT_EQ(d.reads, (std::vector<std::pair<uint64_t, uint32_t>>{{4, 4}}));
	EXPECT_TRUE(same(d, 2048, buf));
	EXPECT_EQ(sandev_read(sandev, 50, 1, buf.data()), SANDEV_EINVAL_RANGE);
}

TEST_F(San, ProbeLeavesOtherDisksAlone) {
	// A plain disk, a disk too small to hold the descriptor, and one whose blocks do
	// not divide 2048.
	struct {
		size_t blocks;
		uint64_t blksize;
		// Reads seen during registration. With 0 the geometry alone has ruled out an image; the
		// plain disk is read once and found to have no descriptor.
		int reads;
	} cases[] = {{200, 512, 1}, {10, 512, 0}, {100, 520, 0}, {40, 4096, 0}};
	for (auto& k : cases) {
		SCOPED_TRACE(k.blksize);
		test_disk d("p", k.blocks, k.blksize);
		san_device* sandev = make({"testdisk://p"});
		ASSERT_EQ(reg(sandev), 0);
		EXPECT_EQ(sandev->is_cdrom, 0u);
		EXPECT_EQ(sandev_blksize(sandev), k.blksize);
		EXPECT_EQ(static_cast<int>(d.reads.size()), k.reads);
		sandev_unregister(sandev);
		registered.clear();
	}
}

TEST_F(San, CommandsAreRetriedSanRetriesTimes) {
	test_disk d("r", 64);
	san_device* sandev = make({"testdisk://r"});
	ASSERT_EQ(reg(sandev), 0);
	std::vector<uint8_t> buf(512);
	// Attempts are retries plus one, and 10 retries apply when the setting is absent: ten failures
	// still end well at the eleventh attempt, while a hundred do not. With 3 retries and 2
	// failures the third attempt succeeds and the fourth is not used.
	struct {
		int retries; // -1: unset
		int failures;
		int rc;
		int attempts;
	} cases[] = {{-1, 100, san_test::TEST_DISK_EIO, 11},
		     {-1, 10, 0, 11},
		     {0, 100, san_test::TEST_DISK_EIO, 1},
		     {3, 2, 0, 3}};
	for (auto& k : cases) {
		SCOPED_TRACE(k.retries);
		set_byte(san_retries_setting, k.retries);
		d.fail_next = k.failures;
		d.commands = 0;
		EXPECT_EQ(sandev_read(sandev, 0, 1, buf.data()), k.rc);
		EXPECT_EQ(d.commands, k.attempts);
	}
	EXPECT_EQ(d.opens, 1); // a failed command leaves the path open
}

TEST_F(San, UnansweredCommandTimesOut) {
	test_disk d("t", 64);
	san_device* sandev = make({"testdisk://t"});
	ASSERT_EQ(reg(sandev), 0);
	set_byte(san_retries_setting, 1);
	// Set after registration, which needs answers from the disk to get through.
	d.hang = true;
	d.commands = 0;
	std::vector<uint8_t> buf(512);
	unsigned long start = currticks();
	EXPECT_EQ(sandev_read(sandev, 0, 1, buf.data()), SANDEV_ETIMEDOUT);
	EXPECT_EQ(d.commands, 2);
	// Two attempts, and each waits out the full time-out.
	EXPECT_GE(currticks() - start, 2 * SAN_COMMAND_TIMEOUT);
	d.hang = false;
	// A time-out leaves the device usable once the disk answers again.
	EXPECT_EQ(sandev_read(sandev, 0, 1, buf.data()), 0);
}

TEST_F(San, FailsOverToTheNextPath) {
	test_disk a("a", 64), b("b", 64);
	// Gives b contents of its own, so the data shows which disk served a read.
	std::memset(b.data.data(), 0xbb, b.data.size());
	san_device* sandev = make({"testdisk://a", "testdisk://b"});
	ASSERT_EQ(reg(sandev), 0);
	EXPECT_EQ(sandev->active, &sandev->path[0]);
	// Registration returns once one path is ready; the steps let the other finish opening.
	for (int i = 0; i < 20; i++)
		scheduler_step();
	EXPECT_EQ(sandev->path[1].path_rc, 0); // ready, then closed as a spare
	EXPECT_EQ(b.conn, nullptr);

	// The active path breaks and cannot come back: the command reopens, finds b.
	a.close_before_ready = san_test::TEST_DISK_ECONNREFUSED;
	// The refusal is set up before the drop, so that a cannot win the reopening.
	a.drop(san_test::TEST_DISK_EIO);
	EXPECT_EQ(sandev->active, nullptr);
	std::vector<uint8_t> buf(2 * 512);
	ASSERT_EQ(sandev_read(sandev, 4, 2, buf.data()), 0);
	EXPECT_EQ(sandev->active, &sandev->path[1]);
	EXPECT_TRUE(same(b, 4 * 512, buf));
	// The read reaches b once; reopening the paths did not repeat it.
	EXPECT_EQ(b.reads.size(), 1u);

	// Reset reopens every path, here with a back first.
	a.close_before_ready = 0;
	ASSERT_EQ(sandev_reset(sandev), 0);
	EXPECT_EQ(sandev->active, &sandev->path[0]);
}

TEST_F(San, PathThatNeverBecomesReady) {
	// Closing before it is ready: the transport's own error.
	test_disk c("c", 64);
	c.close_before_ready = san_test::TEST_DISK_EIO;
	// Failed registrations leave the drive number free, so one disk can go through all the cases
	// in turn.
	EXPECT_EQ(reg(make({"testdisk://c"})), san_test::TEST_DISK_EIO);
	// Refusing the open: that error.
	c.close_before_ready = 0;
	c.refuse = san_test::TEST_DISK_ECONNREFUSED;
	EXPECT_EQ(reg(make({"testdisk://c"})), san_test::TEST_DISK_ECONNREFUSED);
	// Neither ready nor closed: given up after the command time-out.
	c.refuse = 0;
	c.ready = false;
	c.hang = true;
	EXPECT_EQ(reg(make({"testdisk://c"})), SANDEV_ETIMEDOUT_OPEN);
	// No path at all.
	san_device* none = sandev_alloc(nullptr, 0, 0);
	// This device did not come from make(), so it is noted by hand for TearDown to release.
	devices.push_back(none);
	EXPECT_EQ(reg(none), SANDEV_ENODEV);
	EXPECT_TRUE(list_empty(&san_devices));
}

TEST_F(San, DeadPathsEndTheCommandInsteadOfHanging) {
	test_disk a("a", 64), b("b", 64);
	san_device* sandev = make({"testdisk://a", "testdisk://b"});
	ASSERT_EQ(reg(sandev), 0);
	set_byte(san_retries_setting, 2);
	// Both disks refuse before the active path is dropped, so no reopening can succeed.
	a.refuse = b.refuse = san_test::TEST_DISK_ECONNREFUSED;
	a.drop(san_test::TEST_DISK_EIO);
	a.opens = 0;
	std::vector<uint8_t> buf(512);
	unsigned long start = currticks();
	EXPECT_EQ(sandev_read(sandev, 0, 1, buf.data()), san_test::TEST_DISK_ECONNREFUSED);
	// Two retries give three attempts, and each tries to open a once.
	EXPECT_EQ(a.opens, 3);
	// A delay follows each failed reopening, which keeps a dead target from being hammered and
	// still lets the command end.
	EXPECT_GE(currticks() - start, 3 * SAN_REOPEN_DELAY_SECS * TICKS_PER_SEC);
}

TEST_F(San, ReadOnlyDeviceRefusesWrites) {
	test_disk d("ro", 64);
	d.read_only = true;
	san_device* sandev = make({"testdisk://ro"});
	ASSERT_EQ(reg(sandev), 0);
	// A refused write counts as a failed command and would otherwise be retried.
	set_byte(san_retries_setting, 0);
	san_test::quiesces = 0;
	std::vector<uint8_t> buf(512, 1);
	EXPECT_EQ(sandev_write(sandev, 0, 1, buf.data()), BLOCKDEV_EOPNOTSUPP);
	// Quiescing follows a write that succeeded, not one that failed.
	EXPECT_EQ(san_test::quiesces, 0);
	EXPECT_EQ(d.data[0], 0);
	EXPECT_EQ(sandev_read(sandev, 0, 1, buf.data()), 0);
}

TEST_F(San, RefusesAnUnusableCapacity) {
	for (uint32_t max : {0u}) {
		test_disk d("z", 64);
		// With a largest count of 0 a command could not be split into pieces that make progress,
		// so the device is refused at registration, as is the disk without blocks below.
		d.max_count = max;
		EXPECT_EQ(reg(make({"testdisk://z"})), SANDEV_EINVAL_CAPACITY);
	}
	test_disk empty("e", 0);
	EXPECT_EQ(reg(make({"testdisk://e"})), SANDEV_EINVAL_CAPACITY);
	EXPECT_TRUE(list_empty(&san_devices));
}

TEST_F(San, DescriptorsFollowThePaths) {
	test_disk a("a", 64), b("b", 64);
	a.describe = b.describe = true;
	san_device* sandev = make({"testdisk://a", "testdisk://b"});
	ASSERT_EQ(reg(sandev), 0);
	EXPECT_NE(sandev->path[0].desc, nullptr);
	EXPECT_NE(sandev->path[1].desc, nullptr);
	int listed = 0;
	// Counts the global list, which would show a stale descriptor that the paths no longer point
	// to.
	list_for_each_entry(desc, &san_test::test_san_descs, acpi_descriptor, list)
		listed++;
	EXPECT_EQ(listed, 2);
	// A reopen replaces each descriptor rather than adding another.
	ASSERT_EQ(sandev_reset(sandev), 0);
	listed = 0;
	list_for_each_entry(desc, &san_test::test_san_descs, acpi_descriptor, list)
		listed++;
	EXPECT_EQ(listed, 2);
	sandev_unregister(sandev);
	registered.clear();
	EXPECT_TRUE(list_empty(&san_test::test_san_descs));

	// Not collected when asked not to; an incomplete one fails the registration.
	san_device* quiet = make({"testdisk://a"});
	ASSERT_EQ(reg(quiet, 0x80, SAN_NO_DESCRIBE), 0);
	EXPECT_EQ(quiet->path[0].desc, nullptr);
	EXPECT_TRUE(list_empty(&san_test::test_san_descs));
	sandev_unregister(quiet);
	registered.clear();
	// The first disk alone could be registered, so the error comes from b's unfinished descriptor
	// and not from the lack of a working path.
	b.desc_complete = false;
	b.ready = false;
	b.close_before_ready = san_test::TEST_DISK_EIO;
	EXPECT_EQ(reg(make({"testdisk://a", "testdisk://b"})), san_test::TEST_DISK_EAGAIN);
}

TEST_F(San, CommandsUnquiesceFirst) {
	test_disk d("q", 64);
	san_device* sandev = make({"testdisk://q"});
	ASSERT_EQ(reg(sandev), 0);
	// Cleared after registration, so that the count covers just the read.
	san_test::unquiesces = 0;
	std::vector<uint8_t> buf(512);
	ASSERT_EQ(sandev_read(sandev, 0, 1, buf.data()), 0);
	EXPECT_EQ(san_test::unquiesces, 1);
}

} // namespace
} // namespace tarn
