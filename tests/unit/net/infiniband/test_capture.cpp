// tshark as the judge of the packet layouts: a capture of the simulated fabric (SMA
// answers, path queries, the broadcast join, IPoIB ARP, a connection request) decoded by its InfiniBand
// dissectors. Skipped where tshark is missing.
#include "tests/unit/net/infiniband/ib_test.h"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "net/arp.h"
#include "net/infiniband/cm.h"
#include "net/infiniband/ipoib.h"
#include "net/ipv4.h"

namespace tarn::ib_test {
namespace {

// A connection needs a callback, but this test judges only the packets, so outcomes are ignored.
void cm_changed(ib_device*, ib_queue_pair*, ib_connection*, int, const void*, size_t) {}
const ib_connection_operations cm_op = {.changed = cm_changed};

struct IbCapture : ib_fixture {
	std::string file;
	void SetUp() override {
		ib_fixture::SetUp();
		// The process id keeps test processes running at the same time from sharing a file.
		file = "/tmp/tarn-ib-capture-" + std::to_string(::getpid()) + ".pcap";
	}
	void TearDown() override {
		ib_fixture::TearDown();
		// Any value of the variable, even an empty one, keeps the file for inspection.
		if (!std::getenv("TARN_KEEP_CAPTURE"))
			::unlink(file.c_str());
	}
};

TEST_F(IbCapture, DissectorsAcceptEveryPacket) {
	TARN_NEED_PEER("tshark");
	// Capture starts before any port opens, so that no packet of the exchange is missed.
	ASSERT_TRUE(sim::start_capture(file.c_str()));
	open_sa();
	sim::port* a = open_port(2);
	sim::port* b = open_port(3);
	// The subnet manager's port asks port a for NodeInfo, PortInfo and P_KeyTable.
	for (uint16_t attr : {IB_SMP_ATTR_NODE_INFO, IB_SMP_ATTR_PORT_INFO, IB_SMP_ATTR_PKEY_TABLE}) {
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, attr, 0);
		// Queue pair 0 at LID 2 is port a's subnet management interface.
		ib_address_vector av{.qpn = 0, .qkey = 0, .lid = 2, .rate = 0, .sl = 0, .gid_present = 0, .gid = {}};
		ASSERT_EQ(ib_mi_send(sm->ibdev, sm->ibdev->smi, &mad, &av), 0);
		run(2);
	}
	ib_address_vector to_b{};
	to_b.gid = b->ibdev->gid;
	// The first call finds no path yet and only starts the query; the rounds that follow carry the
	// request and its answer.
	EXPECT_EQ(ib_resolve_path(a->ibdev, &to_b), ENOENT_PATH);
	run();
	net_device* na = ipoib_netdev(a->ibdev);
	ASSERT_EQ(netdev_open(na), 0);
	run();
	// A zero link status means the broadcast join has completed, which the ARP request below
	// depends on.
	ASSERT_EQ(na->link_rc, 0);
	ASSERT_EQ(netdev_open(ipoib_netdev(b->ibdev)), 0);
	run();
	const uint8_t target[4] = {10, 0, 0, 9}, source[4] = {10, 0, 0, 1};
	EXPECT_EQ(arp_send_request(na, &ipv4_protocol, target, source), 0);
	run(1);
	// A connection request from a to b (which has no CM to answer it).
	ib_completion_queue* cq;
	ib_queue_pair* qp;
	ASSERT_EQ(ib_create_cq(a->ibdev, 4, nullptr, &cq), 0);
	ASSERT_EQ(ib_create_qp(a->ibdev, IB_QPT_RC, 2, cq, 2, cq, nullptr, "rc", &qp), 0);
	const uint8_t service[8] = {0, 0, 0, 0, 0, 0, 0, 0x42};
	// The length 9 leaves out the string's terminator. The 00 that ends the expected PrivateData
	// below is therefore the field's zero padding.
	ib_connection* conn = ib_create_conn(a->ibdev, qp, &b->ibdev->gid, service, "srp-login", 9, &cm_op);
	ASSERT_NE(conn, nullptr);
	run(4);
	// The capture is closed before the teardown calls and before tshark reads the file.
	sim::stop_capture();
	// The connection goes before its queue pair, and the queue pair before its completion queue.
	ib_destroy_conn(a->ibdev, qp, conn);
	ib_destroy_qp(a->ibdev, qp);
	ib_destroy_cq(a->ibdev, cq);

	std::string info = tshark(file, "-T fields -e frame.number -e _ws.col.Info");
	// Without this check an empty output would pass the two searches for errors below.
	ASSERT_FALSE(info.empty());
	EXPECT_EQ(info.find("Malformed"), std::string::npos) << info;
	EXPECT_EQ(info.find("Invalid Packet Length"), std::string::npos) << info;

	EXPECT_NE(info.find("Who has 10.0.0.9? Tell 10.0.0.1"), std::string::npos) << info;
	EXPECT_NE(info.find("CM: ConnectRequest"), std::string::npos) << info;

	std::string decoded = tshark(file, "-V");
	// Each string is searched for in the whole decoded text, so a match shows that some packet
	// holds the field, not which one. Several values follow from the setup: LIDs 2 and 3 from
	// open_port, SL 3 from the default path_sl of scripted_sa, and service 0x42 from the array
	// above.
	for (const char* field : {
		     "SubnGetResp(NodeInfo)",
		     "SubnGetResp(P_KeyTable)",
		     "PortState: 0x4, Active",
		     "NeighborMTU: 0x4, 2048",
		     "MTUCap: 0x4, 2048",
		     "GUIDCap: 0x01",
		     "Component Mask: 0x000000000000000c",
		     "DGID: fe80::2:c903:0:3",
		     "SGID: fe80::2:c903:0:2",
		     "Component Mask: 0x0000000000010003",
		     "MGID: ff12:401b:ffff::ffff:ffff",
		     ".... 0001 = JoinState: 0x1",
		     "Ethertype: ARP (0x0806)",
		     "Hardware type: InfiniBand (32)",
		     "Hardware size: 20",
		     "ServiceID: 0x0000000000000042",
		     "Responder Resources: 0x01",
		     "Initiator Depth: 0x01",
		     "Remote CM Response Timeout: 0x14",
		     "Local CM Response Timeout: 0x14",
		     "= Retry Count: 0x7",
		     "Path Packet Payload MTU: 0x4",
		     "RNR Retry Count: 0x7",
		     "Max CM Retries: 0xf",
		     "Primary Local Port LID: 2",
		     "Primary Remote Port LID: 3",
		     "Primary SL: 0x3",
		     "Primary Subnet Local: 0x1",
		     "Primary Local ACK Timeout: 0x13",
		     "PrivateData: 7372702d6c6f67696e00", // "srp-login" where the private data starts
	     })
		EXPECT_NE(decoded.find(field), std::string::npos) << field;
}

} // namespace
} // namespace tarn::ib_test
