// tshark as the judge of the packet layouts: a capture of the simulated fabric (SMA
// answers, a path query, the broadcast join, IPoIB ARP) decoded by its InfiniBand
// dissectors. Skipped where tshark is not installed.
#include "tests/unit/net/infiniband/ib_test.h"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "net/arp.h"
#include "net/infiniband/ipoib.h"
#include "net/ipv4.h"

namespace tarn::ib_test {
namespace {

std::string tshark(const std::string& file, const std::string& args) {
	std::string cmd = "tshark -r " + file +
			  " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"infiniband\",\"0\",\"\",\"0\",\"\"' " + args +
			  " 2>/dev/null";
	std::string out;
	if (FILE* f = ::popen(cmd.c_str(), "r")) {
		char buf[4096];
		while (size_t n = std::fread(buf, 1, sizeof(buf), f))
			out.append(buf, n);
		::pclose(f);
	}
	return out;
}

struct IbCapture : ib_fixture {
	std::string file;
	void SetUp() override {
		ib_fixture::SetUp();
		file = "/tmp/tarn-ib-capture-" + std::to_string(::getpid()) + ".pcap";
	}
	void TearDown() override {
		ib_fixture::TearDown();
		if (!std::getenv("TARN_KEEP_CAPTURE"))
			::unlink(file.c_str());
	}
};

TEST_F(IbCapture, DissectorsAcceptEveryPacket) {
	if (::access("/usr/bin/tshark", X_OK) != 0)
		GTEST_SKIP() << "tshark is not installed";
	ASSERT_TRUE(sim::start_capture(file.c_str()));
	open_sa();
	sim::port* a = open_port(2);
	sim::port* b = open_port(3);
	// The subnet manager's port asks port a for NodeInfo, PortInfo and P_KeyTable.
	for (uint16_t attr : {IB_SMP_ATTR_NODE_INFO, IB_SMP_ATTR_PORT_INFO, IB_SMP_ATTR_PKEY_TABLE}) {
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, attr, 0);
		ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 2, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
		ASSERT_EQ(ib_mi_send(sm->ibdev, sm->ibdev->smi, &mad, &av), 0);
		run(2);
	}
	ib_address_vector to_b{};
	to_b.gid = b->ibdev->gid;
	EXPECT_EQ(ib_resolve_path(a->ibdev, &to_b), ENOENT_PATH);
	run();
	net_device* na = ipoib_netdev(a->ibdev);
	ASSERT_EQ(netdev_open(na), 0);
	run();
	ASSERT_EQ(na->link_rc, 0);
	ASSERT_EQ(netdev_open(ipoib_netdev(b->ibdev)), 0);
	run();
	const uint8_t target[4] = {10, 0, 0, 9}, source[4] = {10, 0, 0, 1};
	EXPECT_EQ(arp_send_request(na, &ipv4_protocol, target, source), 0);
	run(1);
	sim::stop_capture();

	std::string info = tshark(file, "-T fields -e frame.number -e _ws.col.Info");
	ASSERT_FALSE(info.empty());
	EXPECT_EQ(info.find("Malformed"), std::string::npos) << info;
	EXPECT_EQ(info.find("Invalid Packet Length"), std::string::npos) << info;

	EXPECT_NE(info.find("Who has 10.0.0.9? Tell 10.0.0.1"), std::string::npos) << info;

	std::string decoded = tshark(file, "-V");
	for (const char* field : {
		     "SubnGetResp(NodeInfo)", "SubnGetResp(P_KeyTable)",
		     "PortState: 0x4, Active", "NeighborMTU: 0x4, 2048", "MTUCap: 0x4, 2048", "GUIDCap: 0x01",
		     "Component Mask: 0x000000000000000c", "DGID: fe80::2:c903:0:3", "SGID: fe80::2:c903:0:2",
		     "Component Mask: 0x0000000000010003", "MGID: ff12:401b:ffff::ffff:ffff", ".... 0001 = JoinState: 0x1",
		     "Ethertype: ARP (0x0806)", "Hardware type: InfiniBand (32)", "Hardware size: 20",
	     })
		EXPECT_NE(decoded.find(field), std::string::npos) << field;
}

} // namespace
} // namespace tarn::ib_test
