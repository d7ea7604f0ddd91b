// Wire test of a SAN device over HTTP against lighttpd: registration reads the disk's
// capacity, reads come back as Range requests, and writes to the read-only disk fail.
// Tarn's host build runs on a TAP device in a namespace of its own. Needs root.
#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include "tests/wire/wire_netns.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/proto/http.h"
#include "net/proto/san/sanboot.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x35};
constexpr size_t DISK = 1u << 20;

// The process id in the folder name keeps simultaneous runs apart. The stream is a temporary, so
// the image is flushed and closed at the end of its statement, before the folder is handed to the
// server.
std::vector<std::string> serve() {
	std::string dir = "/tmp/tarn-san-wire-" + std::to_string(::getpid());
	::mkdir(dir.c_str(), 0755);
	std::ofstream(dir + "/disk.img", std::ios::binary) << wire::pattern(DISK);
	::setenv("TARN_SAN_WWW", dir.c_str(), 1);
	return {"--no-dhcp", "--www", dir};
}

// The SAN layer runs the scheduler itself; this keeps the virtual clock with real
// time meanwhile, so its time-outs and TCP's are real ones.
std::chrono::steady_clock::time_point clock_start;
unsigned long clock_ticks0;
// Works out the tick count from the fixed start each time instead of adding up small steps, so
// rounding does not pile up. A clock already at or past that count is left alone; the unsigned
// difference would wrap otherwise.
void follow_real_time() {
	auto elapsed = std::chrono::steady_clock::now() - clock_start;
	unsigned long want = clock_ticks0 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() *
						    TICKS_PER_SEC / 1000;
	if (currticks() < want)
		virtual_clock_advance(want - currticks());
}
const process_descriptor follow_desc = PROC_DESC_PURE(follow_real_time);
process follower;

struct WireSan : testing::Test {
	tap_nic* tap = nullptr;
	std::vector<san_device*> devices;

	void SetUp() override {
		if (!wire::inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
		clock_start = std::chrono::steady_clock::now();
		clock_ticks0 = currticks();
		process_init(&follower, &follow_desc, nullptr);
	}
	void TearDown() override {
		for (san_device* sandev : devices) {
			// A device whose registration failed is not on the list and must not be unregistered,
			// but the reference from sandev_alloc is dropped either way.
			if (!list_empty(&sandev->list))
				sandev_unregister(sandev);
			sandev_put(sandev);
		}
		if (wire::inside()) {
			process_del(&follower);
			// Jumping past the expiry lets HTTP connections kept for reuse time out, and the steps
			// run their closing while the TAP device is still there.
			virtual_clock_advance(HTTP_CONN_EXPIRY + 1);
			for (int i = 0; i < 64; i++)
				scheduler_step();
		}
		if (tap)
			tap_nic_remove(tap);
		const char* dir = std::getenv("TARN_SAN_WWW");
		if (!wire::inside() && dir)
			std::system(("rm -rf " + wire::shell_quote(dir)).c_str());
	}
	san_device* make(const std::string& path) {
		std::string text = "http://" + std::string(std::getenv("TARN_SERVER_IP")) + path;
		uri* u = uri_parse(text.c_str());
		san_device* sandev = sandev_alloc(&u, 1, 0);
		uri_put(u);
		devices.push_back(sandev);
		return sandev;
	}
};

TEST_F(WireSan, HttpDiskReadsAndRefusesWrites) {
	RUN_INSIDE(serve());
	san_device* sandev = make("/disk.img");
	ASSERT_EQ(sandev_register(sandev, 0x80, 0), 0);
	EXPECT_EQ(sandev_capacity(sandev), DISK / 512);
	EXPECT_EQ(sandev_blksize(sandev), 512u);
	EXPECT_EQ(sandev->is_cdrom, 0u);

	std::string expect = wire::pattern(DISK);
	// The disk has 1048576 / 512 = 2048 blocks, so the last case starts at 1948 and ends exactly
	// on the final block. Block 2048, tried below, is the first one out of range.
	for (uint64_t lba : {uint64_t(0), uint64_t(7), uint64_t(DISK / 512 - 100)}) {
		SCOPED_TRACE(lba);
		std::string buf(100 * 512, '?');
		ASSERT_EQ(sandev_read(sandev, lba, 100, buf.data()), 0);
		EXPECT_TRUE(buf == expect.substr(lba * 512, buf.size()));
	}
	std::string buf(512, '?');
	EXPECT_EQ(sandev_read(sandev, DISK / 512, 1, buf.data()), SANDEV_EINVAL_RANGE);

	uint8_t none = 0;
	// With no retries the write reports its own error after the first attempt. Storing null with
	// length 0 afterwards removes the setting again.
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, &none, 1), 0);
	EXPECT_EQ(sandev_write(sandev, 0, 1, buf.data()), BLOCKDEV_EOPNOTSUPP);
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, nullptr, 0), 0);
}

TEST_F(WireSan, MissingDiskFailsRegistration) {
	RUN_INSIDE(serve());
	uint8_t none = 0;
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, &none, 1), 0);
	san_device* sandev = make("/absent.img");
	EXPECT_EQ(sandev_register(sandev, 0x80, 0), HTTP_ENOENT_404);
	// A failed registration leaves nothing on the list, so TearDown only drops the reference.
	EXPECT_TRUE(list_empty(&san_devices));
	ASSERT_EQ(settings_store(nullptr, &san_retries_setting, nullptr, 0), 0);
}

} // namespace
} // namespace tarn
