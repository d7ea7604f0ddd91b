// Wire test of ATA over Ethernet against vblade: Tarn's host build on a TAP device in a
// namespace of its own opens the exported file as a disk, reads its capacity and blocks,
// and writes blocks back. Needs root.
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include "tests/wire/wire_netns.h"
#include "core/open.h"
#include "net/proto/san/aoe.h"
#include "net/proto/san/ata.h"
#include "tests/unit/net/proto/san/block_requester.h"

namespace tarn {
namespace {

using block_test::block_requester;

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x22};
constexpr size_t disk_size = 256 * 1024;
constexpr uint64_t disk_blocks = disk_size / 512;

std::string read_file(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

struct WireAoe : testing::Test {
	tap_nic* tap = nullptr;
	block_requester req;
	std::string disk;

	void SetUp() override {
		if (!wire::inside())
			return;
		disk = "/tmp/tarn-aoe-wire-" + std::to_string(::getpid()) + ".img";
		std::ofstream(disk, std::ios::binary) << wire::pattern(disk_size);
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
	}
	void TearDown() override {
		interface_shutdown(&req.block, 0);
		for (int i = 0; i < 8; i++)
			scheduler_step();
		if (tap)
			tap_nic_remove(tap);
		if (!disk.empty())
			std::remove(disk.c_str());
	}
	// Runs Tarn until the request in progress ends; its status, or 1 when it did not.
	int finish(int rc, int ms = 20000) {
		if (rc != 0)
			return rc;
		wire::run_until([this] { return req.done(); }, ms);
		return req.rc;
	}
};

TEST_F(WireAoe, CapacityReadsAndWritesAgainstVblade) {
	RUN_INSIDE("--no-dhcp");
	wire::child target({"vblade", "7", "3", std::getenv("TARN_TAP"), disk});
	ASSERT_GT(target.pid, 0);

	ASSERT_EQ(xfer_open_uri_string(&req.block, "aoe:e7.3"), 0);
	// The configuration query is repeated until vblade is up and answers it.
	ASSERT_TRUE(wire::run_until([this] { return req.window() != 0 || req.block_rc != 1; }, 20000));
	ASSERT_EQ(req.block_rc, 1);

	ASSERT_EQ(finish(req.read_capacity()), 0);
	ASSERT_TRUE(req.got_capacity);
	EXPECT_EQ(req.capacity.blocks, disk_blocks);
	EXPECT_EQ(req.capacity.blksize, 512u);
	EXPECT_EQ(req.capacity.max_count, AOE_MAX_COUNT);

	const std::string original = wire::pattern(disk_size);
	struct {
		uint64_t lba;
		uint32_t count;
	} reads[] = {{0, 2}, {1, 1}, {37, 2}, {disk_blocks - 2, 2}, {disk_blocks - 1, 1}};
	for (auto& r : reads) {
		std::string buf(r.count * 512, '\0');
		ASSERT_EQ(finish(req.read(r.lba, r.count, buf.data(), buf.size())), 0) << r.lba;
		EXPECT_TRUE(buf == original.substr(r.lba * 512, buf.size())) << "block " << r.lba;
	}

	// Blocks written, read back, and found in the backing file.
	std::string fresh(2 * 512, '\0');
	for (size_t i = 0; i < fresh.size(); i++)
		fresh[i] = char((i * 31 + 5) ^ 0xa5);
	ASSERT_EQ(finish(req.write(100, 2, fresh.data(), fresh.size())), 0);
	std::string back(fresh.size(), '\0');
	ASSERT_EQ(finish(req.read(100, 2, back.data(), back.size())), 0);
	EXPECT_TRUE(back == fresh);
	std::string before(512, '\0'), after(512, '\0');
	ASSERT_EQ(finish(req.read(99, 1, before.data(), before.size())), 0);
	ASSERT_EQ(finish(req.read(102, 1, after.data(), after.size())), 0);
	EXPECT_TRUE(before == original.substr(99 * 512, 512));
	EXPECT_TRUE(after == original.substr(102 * 512, 512));

	std::string file = read_file(disk);
	ASSERT_EQ(file.size(), disk_size);
	EXPECT_TRUE(file.substr(100 * 512, fresh.size()) == fresh);
	std::string expected = original;
	expected.replace(100 * 512, fresh.size(), fresh);
	EXPECT_TRUE(file == expected);

	// Past the end of the disk the target refuses, and Tarn reports it.
	std::string beyond(512, '\0');
	EXPECT_LT(finish(req.read(disk_blocks, 1, beyond.data(), beyond.size())), 0);
}

} // namespace
} // namespace tarn
