// Wire tests of iSCSI: Tarn's host build on a TAP device in a namespace, logging in to
// tgtd there (without and with CHAP), reading the capacity, reading blocks of a file of
// known contents and writing blocks back into it, and keeping a session up while tgtd
// pings it.
#include <signal.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include "tests/wire/wire_netns.h"
#include "tests/unit/core/open_test.h"
#include "core/open.h"
#include "core/settings.h"
#include "net/proto/san/iscsi.h"
#include "net/resolv.h"
#include "net/tcp.h"
#include "tests/unit/net/proto/san/scsi_test.h"

namespace tarn {
namespace {

using wire::child;
using wire::inside;

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x0b};
const char* const target_iqn = "iqn.2026-12.test.tarn:disk";
const char* const initiator_iqn = "iqn.2026-12.test.tarn:client";
constexpr size_t disk_blocks = 256;
constexpr size_t blksize = 512;
// tgtd's management socket is private to the namespace; a number of our own all the same.
const char* const control_port = "37";

std::string read_file(const std::string& path) {
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

int tgtadm(const std::string& args) {
	return std::system(
		("tgtadm -C " + std::string(control_port) + " --lld iscsi " + args + " >/dev/null 2>&1").c_str());
}

void store_string(const setting& s, const char* value) {
	ASSERT_EQ(settings_store(nullptr, &s, value, strlen(value)), 0);
}

struct WireIscsi : testing::Test {
	tap_nic* tap = nullptr;
	std::string dir;
	std::unique_ptr<child> tgtd;
	scsi_test::requester req;

	void SetUp() override {
		if (!inside())
			return;
		tap = wire::client_tap_up(tarn_mac);
		ASSERT_NE(tap, nullptr);
		char tmpl[] = "/tmp/tarn-wire-iscsi-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir = tmpl;
		std::ofstream(dir + "/disk", std::ios::binary) << wire::pattern(disk_blocks * blksize);
		std::string portal = std::string("portal=") + std::getenv("TARN_SERVER_IP") + ":3260";
		tgtd = std::make_unique<child>(
			std::vector<std::string>{"tgtd", "-f", "-C", control_port, "--iscsi", portal});
		bool up = false;
		for (int i = 0; i < 100 && !up; i++) {
			up = tgtadm("--mode target --op show") == 0;
			if (!up)
				::usleep(50000);
		}
		ASSERT_TRUE(up) << "tgtd did not come up";
		ASSERT_EQ(tgtadm(std::string("--mode target --op new --tid 1 --targetname ") + target_iqn), 0);
		ASSERT_EQ(tgtadm("--mode logicalunit --op new --tid 1 --lun 1 --backing-store " + dir + "/disk"), 0);
		ASSERT_EQ(tgtadm("--mode target --op bind --tid 1 --initiator-address ALL"), 0);
		store_string(initiator_iqn_setting, initiator_iqn);
	}
	void TearDown() override {
		if (!tap)
			return;
		interfaces_shutdown(0, &req.data, &req.block, nullptr);
		wire::run_until([] { return false; }, 100);
		tcp_shutdown(0);
		tap_nic_remove(tap);
		// tgtd lingers on SIGTERM while it has targets; end it outright.
		if (tgtd && tgtd->pid > 0 && !tgtd->done())
			::kill(tgtd->pid, SIGKILL);
		tgtd.reset();
		std::system(("rm -rf " + dir).c_str());
	}

	int open() {
		std::string uri = std::string("iscsi:") + std::getenv("TARN_SERVER_IP") + ":::1:" + target_iqn;
		return xfer_open_uri_string(&req.block, uri.c_str());
	}
	// Until the SCSI device is ready or has closed.
	bool wait_ready() {
		wire::run_until([&] { return req.window_changes > 0 || req.block_rc != 1; }, 20000);
		return req.window_changes > 0 && req.block_rc == 1;
	}
	int wait_request() {
		wire::run_until([&] { return req.data_rc != 1; }, 20000);
		return req.data_rc;
	}
};

TEST_F(WireIscsi, ReadsCapacityAndBlocksThenWritesBack) {
	RUN_INSIDE();
	ASSERT_EQ(open(), 0);
	ASSERT_TRUE(wait_ready()) << std::hex << req.block_rc;

	ASSERT_EQ(req.read_capacity(), 0);
	ASSERT_EQ(wait_request(), 0);
	ASSERT_TRUE(req.got_capacity);
	EXPECT_EQ(req.capacity.blocks, disk_blocks);
	EXPECT_EQ(req.capacity.blksize, blksize);

	// More than one Data-In PDU's worth, from the middle of the disk.
	std::string want = wire::pattern(disk_blocks * blksize);
	std::vector<uint8_t> buf(64 * blksize);
	ASSERT_EQ(req.read(17, 64, buf.data(), buf.size()), 0);
	ASSERT_EQ(wait_request(), 0);
	EXPECT_EQ(memcmp(buf.data(), want.data() + 17 * blksize, buf.size()), 0);

	// Several R2Ts' worth of Data-Out, then read back through the target.
	std::vector<uint8_t> out(40 * blksize);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = uint8_t(i * 13 + 5);
	ASSERT_EQ(req.write(100, 40, out.data(), out.size()), 0);
	ASSERT_EQ(wait_request(), 0);
	std::vector<uint8_t> back(out.size());
	ASSERT_EQ(req.read(100, 40, back.data(), back.size()), 0);
	ASSERT_EQ(wait_request(), 0);
	EXPECT_EQ(back, out);

	std::string disk = read_file(dir + "/disk");
	ASSERT_EQ(disk.size(), want.size());
	EXPECT_EQ(memcmp(disk.data() + 100 * blksize, out.data(), out.size()), 0);
	EXPECT_EQ(memcmp(disk.data(), want.data(), 100 * blksize), 0);
	EXPECT_EQ(memcmp(disk.data() + 140 * blksize, want.data() + 140 * blksize, (disk_blocks - 140) * blksize), 0);
	EXPECT_EQ(req.block_rc, 1);
}

TEST_F(WireIscsi, ChapRequiredByTheTarget) {
	RUN_INSIDE();
	ASSERT_EQ(tgtadm("--mode account --op new --user tarnuser --password tarn-secret-12"), 0);
	ASSERT_EQ(tgtadm("--mode account --op bind --tid 1 --user tarnuser"), 0);
	struct {
		const char* password;
		bool ok;
	} cases[] = {
		{"not-the-secret", false},
		{"tarn-secret-12", true},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.password);
		store_string(username_setting, "tarnuser");
		store_string(password_setting, c.password);
		req.block_rc = 1;
		req.window_changes = 0;
		ASSERT_EQ(open(), 0);
		bool ready = wait_ready();
		EXPECT_EQ(ready, c.ok);
		if (c.ok) {
			std::vector<uint8_t> buf(blksize);
			ASSERT_EQ(req.read(3, 1, buf.data(), buf.size()), 0);
			ASSERT_EQ(wait_request(), 0);
			EXPECT_EQ(
				memcmp(buf.data(), wire::pattern(disk_blocks * blksize).data() + 3 * blksize, blksize),
				0);
		} else {
			EXPECT_EQ(req.block_rc, ISCSI_EPERM_INITIATOR_AUTHENTICATION);
		}
		interface_restart(&req.block, 0);
		wire::run_until([] { return false; }, 200);
	}
}

TEST_F(WireIscsi, MutualChapChecksTheTarget) {
	RUN_INSIDE();
	ASSERT_EQ(tgtadm("--mode account --op new --user tarnuser --password tarn-secret-12"), 0);
	ASSERT_EQ(tgtadm("--mode account --op bind --tid 1 --user tarnuser"), 0);
	ASSERT_EQ(tgtadm("--mode account --op new --user tgtuser --password target-secret-34"), 0);
	ASSERT_EQ(tgtadm("--mode account --op bind --tid 1 --user tgtuser --outgoing"), 0);
	struct {
		const char* reverse_password;
		int rc; // 0: ready
	} cases[] = {
		{"not-the-target", ISCSI_EACCES_BAD_TARGET_PASSWORD},
		{"target-secret-34", 0},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.reverse_password);
		store_string(username_setting, "tarnuser");
		store_string(password_setting, "tarn-secret-12");
		store_string(reverse_username_setting, "tgtuser");
		store_string(reverse_password_setting, c.reverse_password);
		req.block_rc = 1;
		req.window_changes = 0;
		ASSERT_EQ(open(), 0);
		EXPECT_EQ(wait_ready(), c.rc == 0);
		if (c.rc != 0) {
			EXPECT_EQ(req.block_rc, c.rc);
		}
		interface_restart(&req.block, 0);
		wire::run_until([] { return false; }, 200);
	}
}

// Every stream socket Tarn opens passes here first, so a test can count its connections.
unsigned connections;
int counting_socket_open(object_interface* xfer, sockaddr* peer, sockaddr* local);
SOCKET_OPENER("00") counting_opener = {.semantics = SOCK_STREAM, .open = counting_socket_open};
int counting_socket_open(object_interface* xfer, sockaddr* peer, sockaddr* local) {
	connections++;
	return socket_open_after(&counting_opener, xfer, peer, local);
}

TEST_F(WireIscsi, SessionOutlivesTheTargetsPings) {
	RUN_INSIDE();
	// tgtd pings every second and drops a session that leaves three pings unanswered.
	ASSERT_EQ(tgtadm("--mode target --op update --tid 1 --name nop_interval --value 1"), 0);
	ASSERT_EQ(tgtadm("--mode target --op update --tid 1 --name nop_count --value 3"), 0);
	connections = 0;
	ASSERT_EQ(open(), 0);
	ASSERT_TRUE(wait_ready()) << std::hex << req.block_rc;

	wire::run_until([&] { return req.block_rc != 1; }, 10000);
	ASSERT_EQ(req.block_rc, 1) << std::hex << req.block_rc; // the session is still up

	std::string want = wire::pattern(disk_blocks * blksize);
	std::vector<uint8_t> buf(disk_blocks * blksize);
	ASSERT_EQ(req.read(0, disk_blocks, buf.data(), buf.size()), 0);
	ASSERT_EQ(wait_request(), 0);
	EXPECT_EQ(memcmp(buf.data(), want.data(), buf.size()), 0);
	EXPECT_EQ(req.block_rc, 1);
	EXPECT_EQ(connections, 1u); // the same session throughout, never logged in again
}

} // namespace
} // namespace tarn
