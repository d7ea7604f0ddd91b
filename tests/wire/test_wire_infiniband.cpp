// Tarn's management-datagram path against a real subnet administrator: ibsim simulating a
// switch and two HCAs, opensm as its subnet manager, Tarn joined as the node "Hca2".
#include "tests/wire/wire_netns.h"
#include <cstdio>
#include "net/infiniband/packet.h"
#include "net/infiniband/path.h"
#include "tests/platform/command_output.h"
#include "tests/platform/peers.h"
#include "tests/wire/ibsim_link.h"

namespace tarn::wire {
namespace {

const char* const topology = "Switch\t8 \"Switch1\"\n[1]\t\"Hca1\"[1]\n[2]\t\"Hca2\"[1]\n\n"
			     "Hca\t1 \"Hca1\"\n[1]\t\"Switch1\"[1]\n\n"
			     "Hca\t1 \"Hca2\"\n[1]\t\"Switch1\"[2]\n";
// The fabric's peers; opensm and saquery reach ibsim through the umad2sim library.
#define IB_FABRIC_PEERS "ibsim", "opensm", "saquery", "libumad2sim.so"

struct fabric_peers {
	std::string dir, sockname;
	pid_t ibsim = -1, opensm = -1;
	ibsim_link link;
	sim::port* port = nullptr;
	uint16_t lid = 0;
};
fabric_peers* peers;

pid_t spawn(const std::string& cmd) {
	pid_t pid;
	const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
	if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
		return -1;
	return pid;
}

void stop(pid_t pid) {
	if (pid <= 0)
		return;
	// opensm may need a second TERM.
	for (int i = 0; i < 20; i++) {
		::kill(pid, SIGTERM);
		for (int j = 0; j < 10; j++) {
			if (::waitpid(pid, nullptr, WNOHANG) == pid)
				return;
			::usleep(20000);
		}
	}
	::kill(pid, SIGKILL);
	::waitpid(pid, nullptr, 0);
}

std::string env_prefix() {
	return "IBSIM_SOCKNAME=" + peers->sockname + " OSM_TMP_DIR=" + peers->dir + " OSM_CACHE_DIR=" + peers->dir;
}

// A umad client of the simulated fabric as the node "Hca1".
std::string as_hca1() { return " SIM_HOST=Hca1 LD_PRELOAD=" + test::peer_path("libumad2sim.so") + " "; }

std::string saquery(const std::string& args) {
	std::string cmd = "cd " + peers->dir + " && " + env_prefix() + as_hca1() + "timeout 10 " +
			  test::peer_path("saquery") + " " + args + " 2>&1";
	return test::command_output(cmd);
}

int ibsim_local_mad(ib_device*, ib_mad* mad) { return peers->link.local_mad(mad, peers->lid); }

bool poll_until(const std::function<bool()>& done, int ms) {
	return run_until(
		[&] {
			peers->link.poll();
			return done();
		},
		ms);
}

// MCMemberRecords of the IPoIB broadcast group as saquery lists them (with opensm's
// default SM_Key: an untrusted query also lists a placeholder record without members).
int member_records() {
	std::string out = saquery("-m --smkey 1");
	int n = 0;
	for (size_t at = out.find("ff12:401b:ffff::ffff:ffff"); at != std::string::npos;
	     at = out.find("ff12:401b:ffff::ffff:ffff", at + 1))
		n++;
	return n;
}

class IbWire : public testing::Test {
protected:
	static void SetUpTestSuite() {
		if (test::missing_peer({IB_FABRIC_PEERS}))
			return;
		peers = new fabric_peers;
		char tmpl[] = "/tmp/tarn-ibsim-XXXXXX";
		peers->dir = ::mkdtemp(tmpl);
		peers->sockname = "tarn-" + std::to_string(::getpid());
		if (FILE* f = std::fopen((peers->dir + "/net.topo").c_str(), "w")) {
			std::fputs(topology, f);
			std::fclose(f);
		}
		std::string cd = "cd " + peers->dir + " && exec env " + env_prefix();
		peers->ibsim =
			spawn(cd + " " + test::peer_path("ibsim") + " -n -s net.topo </dev/null >ibsim.log 2>&1");
		::usleep(300000);
		peers->opensm = spawn(cd + as_hca1() + test::peer_path("opensm") + " -f " + peers->dir +
				      "/osm.log -s 0 -F /dev/null </dev/null >opensm.out 2>&1");
		for (int i = 0; i < 50 && !peers->link.connect(peers->sockname, "Hca2"); i++)
			::usleep(100000);
		// Wait until the subnet manager has given the port its LID.
		uint16_t lid = 0, sm_lid = 0;
		for (int i = 0; i < 100; i++) {
			if (peers->link.port_info(&lid, &sm_lid) && lid && sm_lid)
				break;
			::usleep(200000);
		}
		peers->lid = lid;
	}
	static void TearDownTestSuite() {
		if (!peers)
			return;
		peers->link.disconnect();
		stop(peers->opensm);
		stop(peers->ibsim);
		std::string rm = "rm -rf " + peers->dir;
		if (std::system(rm.c_str()) != 0)
			std::fprintf(stderr, "could not remove %s\n", peers->dir.c_str());
		delete peers;
		peers = nullptr;
	}
	void SetUp() override {
		TARN_NEED_PEER(IB_FABRIC_PEERS);
		ASSERT_NE(peers->lid, 0) << "opensm did not configure the port";
		peers->port = sim::add_port(peers->lid);
		ASSERT_NE(peers->port, nullptr);
		ib_device* ibdev = peers->port->ibdev;
		ASSERT_EQ(ib_smc_init(ibdev, ibsim_local_mad), 0);
		peers->port->lid = ibdev->lid;
		ASSERT_EQ(ibdev->lid, peers->lid);
		ASSERT_NE(ibdev->sm_lid, 0);
		peers->link.attach(peers->port);
		ASSERT_EQ(ib_open(ibdev), 0);
	}
	void TearDown() override {
		if (!peers)
			return;
		if (peers->port)
			ib_path_cache_flush(peers->port->ibdev);
		peers->link.attach(nullptr);
		sim::remove_all();
		peers->port = nullptr;
	}
	ib_device* ibdev() { return peers->port->ibdev; }
	// Hca1's port GUID as ibsim numbers it (node GUID 0x100000, port GUID one more).
	ib_address_vector hca1() {
		ib_address_vector av{};
		memcpy(av.gid.bytes, ibdev()->gid.bytes, 8);
		const uint8_t guid[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x01};
		memcpy(av.gid.bytes + 8, guid, 8);
		av.gid_present = 1;
		return av;
	}
};

TEST_F(IbWire, PathToHca1FirstPendingThenOpensmAnswer) {
	ib_address_vector av = hca1();
	EXPECT_EQ(ib_resolve_path(ibdev(), &av), ENOENT_PATH);
	ASSERT_TRUE(poll_until([&] { return ib_resolve_path(ibdev(), &av) == 0; }, 10000));
	EXPECT_EQ(av.lid, 1u);
	EXPECT_EQ(av.sl, 0u);
	EXPECT_EQ(av.rate, 3u);
	EXPECT_EQ(av.gid_present, 0u);
}

struct path_wait {
	int calls = 0, rc = 1;
} pw;
void path_done(ib_device*, ib_path*, int rc, ib_address_vector*) {
	pw.calls++;
	pw.rc = rc;
}
const ib_path_operations path_op = {.complete = path_done};

TEST_F(IbWire, PathToUnknownGidGetsOpensmError) {
	pw = path_wait{};
	ib_address_vector av = hca1();
	av.gid.bytes[15] = 0x77;
	ib_path* path = ib_create_path(ibdev(), &av, &path_op);
	ASSERT_NE(path, nullptr);
	ASSERT_TRUE(poll_until([] { return pw.calls > 0; }, 10000));
	EXPECT_EQ(pw.rc, ENETUNREACH_PATH);
	ib_destroy_path(ibdev(), path);
}

struct join_wait {
	int calls = 0, rc = 1;
} jw;
void joined(ib_mc_membership*, int rc) {
	jw.calls++;
	jw.rc = rc;
}

TEST_F(IbWire, BroadcastJoinThenLeave) {
	jw = join_wait{};
	ib_completion_queue* cq;
	ib_queue_pair* qp;
	ASSERT_EQ(ib_create_cq(ibdev(), 4, nullptr, &cq), 0);
	ASSERT_EQ(ib_create_qp(ibdev(), IB_QPT_UD, 2, cq, 2, cq, nullptr, "ipoib", &qp), 0);
	ib_address_vector group{};
	const uint8_t mgid[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	memcpy(group.gid.bytes, mgid, 16);
	ib_mc_membership membership{};
	EXPECT_EQ(member_records(), 0);
	ASSERT_EQ(ib_mcast_join(ibdev(), qp, &membership, &group, 0, joined), 0);
	ASSERT_TRUE(poll_until([] { return jw.calls > 0; }, 10000));
	EXPECT_EQ(jw.rc, 0);
	EXPECT_EQ(group.lid, 0xc000u);
	EXPECT_EQ(group.qkey, 0x0b1bu);
	EXPECT_EQ(member_records(), 1) << saquery("-m --smkey 1");

	ib_mcast_leave(ibdev(), qp, &membership);
	poll_until([] { return false; }, 500);
	EXPECT_EQ(member_records(), 0) << saquery("-m --smkey 1");
	ib_destroy_qp(ibdev(), qp);
	ib_destroy_cq(ibdev(), cq);
}

} // namespace
} // namespace tarn::wire
