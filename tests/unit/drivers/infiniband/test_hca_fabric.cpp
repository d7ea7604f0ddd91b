// Each InfiniBand adapter's two ports cabled to the simulated switch and its subnet
// manager: the ports brought up, paths and group joins answered, IPoIB on both ports
// resolving each other by ARP and answering a ping, the capture read back by tshark's
// dissectors.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/platform/models/connectib.h"
#include "tests/platform/models/connectx.h"
#include "tests/platform/models/infinihost.h"
#include "tests/platform/models/qib7220.h"
#include "tests/platform/models/qib7322.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "tests/platform/sim_fabric.h"
#include "tests/platform/virtual_clock.h"
#include "tests/unit/net/infiniband/ib_test.h"
#include "core/malloc.h"
#include "drivers/infiniband/connectx/hca.h"
#include "drivers/infiniband/connectx4/connectib.h"
#include "drivers/infiniband/infinihost/hca.h"
#include "drivers/infiniband/qib7220.h"
#include "net/arp.h"
#include "net/if_ether.h"
#include "net/infiniband/ipoib.h"
#include "net/infiniband/path.h"
#include "net/ipv4.h"
#include "net/tcpip.h"
#include "tests/unit/net/ip_frames.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Two IB ports of the adapter under test, each cabled to a switch port.
struct hca_pair {
	sim::link links[2];
	std::vector<ib_device*> ports;
	virtual ~hca_pair() = default;
	virtual int probe() = 0; // fills `ports`
	virtual void remove() = 0;
	// Links that train only to Init, so the subnet manager has to arm and activate them.
	virtual void train_to_init() = 0;
	void cable() {
		for (auto& l : links)
			sim::attach(&l);
	}
	void uncable() {
		for (auto& l : links)
			sim::detach(&l);
	}
};

// The Mellanox adapters: both ports of one adapter, their firmware taking the subnet
// manager's settings through the management-datagram command.
template <typename Model> struct mellanox_pair : hca_pair {
	Model model;
	pci_device_holder dev;
	std::vector<ib_device*> (*ports_of)(pci_device* pci);
	mellanox_pair(uint32_t bdf, std::vector<ib_device*> (*of)(pci_device*)) : model(bdf), dev(bdf), ports_of(of) {
		model.wire = [this](unsigned port, const bytes& p) { sim::transmit(&this->links[port - 1], p); };
		for (unsigned i = 0; i < 2; i++)
			this->links[i].deliver = [this, i](const bytes& p) { model.receive_ib(i + 1, p); };
	}
	int probe() override {
		pci_device* pci = &dev.pci;
		int rc = pci_bus_probe(pci);
		if (rc == 0)
			ports = ports_of(pci);
		return rc;
	}
	void remove() override {
		if (!ports.empty())
			pci_remove(&dev.pci);
		ports.clear();
	}
	void train_to_init() override { model.port_state[0] = model.port_state[1] = IB_PORT_STATE_INIT; }
};

struct connectx_pair : mellanox_pair<connectx_model> {
	connectx_pair()
	    : mellanox_pair(PCI_BUSDEVFN(0, 0, 9, 0), [](pci_device* pci) {
		      return std::vector<ib_device*>{pci_priv<mt25408>(pci)->port[0].ibdev,
						     pci_priv<mt25408>(pci)->port[1].ibdev};
	      }) {}
};

// The Connect-IB in its native mode: its firmware is the ports' subnet-management agent.
struct connectib_pair : mellanox_pair<connectib_model> {
	connectib_pair()
	    : mellanox_pair(PCI_BUSDEVFN(0, 0, 11, 0), [](pci_device* pci) {
		      return std::vector<ib_device*>{pci_priv<connectib>(pci)->port[0],
						     pci_priv<connectib>(pci)->port[1]};
	      }) {}
};

struct infinihost_pair : mellanox_pair<infinihost_model> {
	infinihost_pair()
	    : mellanox_pair(PCI_BUSDEVFN(0, 0, 12, 0), [](pci_device* pci) {
		      return std::vector<ib_device*>{pci_priv<mt25218>(pci)->ibdev[0],
						     pci_priv<mt25218>(pci)->ibdev[1]};
	      }) {}
};

// The IBA7322: both ports of one adapter.
struct qib7322_pair : hca_pair {
	static constexpr uint8_t GUID[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x0b};
	qib_adapter<qib7322_model> a{PCI_BUSDEVFN(0, 0, 6, 0), 0xe0000000, GUID};
	qib7322_pair() {
		a.model->wire = [this](unsigned port, const bytes& p) { sim::transmit(&links[port - 1], p); };
		for (unsigned i = 0; i < 2; i++)
			links[i].deliver = [this, i](const bytes& p) { a.model->receive(p, 0, i + 1); };
	}
	int probe() override {
		int rc = a.probe();
		list_for_each_entry(ibdev, &ib_devices, ib_device, list) {
			if (ibdev->dev == &a.dev->pci.dev)
				ports.push_back(ibdev);
		}
		return rc;
	}
	void remove() override {
		a.remove();
		ports.clear();
	}
	void train_to_init() override { a.model->up_state = 1; }
};

// The model's stand-in for the microcontroller image, which is not ours to include.
const uint8_t* iba7220_test_image() {
	static uint8_t image[IBA7220_MICROCODE_LEN];
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = uint8_t(i * 5 + 1);
	return image;
}

// The IBA7220 has one port: two adapters.
struct qib7220_pair : hca_pair {
	static constexpr uint8_t GUID_A[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x70, 0x22, 0x0a};
	static constexpr uint8_t GUID_B[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x70, 0x22, 0x0c};
	qib_adapter<qib7220_model> a{PCI_BUSDEVFN(0, 0, 4, 0), 0xe0000000, GUID_A};
	qib_adapter<qib7220_model> b{PCI_BUSDEVFN(0, 0, 5, 0), 0xe0400000, GUID_B};
	qib7220_pair() {
		iba7220_microcode = {.data = iba7220_test_image(), .len = IBA7220_MICROCODE_LEN};
		qib_adapter<qib7220_model>* both[2] = {&a, &b};
		for (unsigned i = 0; i < 2; i++) {
			both[i]->model->wire = [this, i](unsigned, const bytes& p) { sim::transmit(&links[i], p); };
			links[i].deliver = [m = both[i]->model.get()](const bytes& p) { m->receive(p); };
		}
	}
	~qib7220_pair() override { iba7220_microcode = {.data = nullptr, .len = 0}; }
	int probe() override {
		int rc = a.probe();
		if (rc == 0)
			rc = b.probe();
		if (rc == 0)
			ports = {a.ibdev, b.ibdev};
		return rc;
	}
	void remove() override {
		a.remove();
		b.remove();
		ports.clear();
	}
	void train_to_init() override { a.model->up_state = b.model->up_state = 1; }
};

struct hca_case {
	const char* name;
	std::function<hca_pair*()> make;
};

const hca_case hca_cases[] = {
	{"mt25408", [] { return static_cast<hca_pair*>(new connectx_pair); }},
	{"connectib", [] { return static_cast<hca_pair*>(new connectib_pair); }},
	{"iba7322", [] { return static_cast<hca_pair*>(new qib7322_pair); }},
	{"iba7220", [] { return static_cast<hca_pair*>(new qib7220_pair); }},
	{"mt25218", [] { return static_cast<hca_pair*>(new infinihost_pair); }},
};

struct HcaFabric : testing::TestWithParam<const hca_case*> {
	std::unique_ptr<hca_pair> hca;
	size_t heap_before = 0;
	std::string capture;

	void SetUp() override {
		virtual_clock_set(100000);
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		sim::reset_subnet();
		heap_before = heap_statistics.used_bytes;
		hca.reset(GetParam()->make());
		capture = std::string("hca-fabric-") + GetParam()->name + "-" + std::to_string(::getpid()) + ".pcap";
		ASSERT_TRUE(sim::start_capture(capture.c_str()));
		hca->cable();
	}
	void TearDown() override {
		for (net_device* n : netdevs) {
			while (io_buffer* iob = netdev_rx_dequeue(n))
				free_iob(iob);
			netdev_close(n);
		}
		for (ib_device* ibdev : hca->ports)
			ib_close(ibdev);
		hca->remove();
		hca->uncable();
		hca.reset();
		sim::stop_capture();
		sim::the_fabric().packets.clear();
		sim::reset_subnet();
		::unlink(capture.c_str());
		EXPECT_TRUE(list_empty(&ib_devices));
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "heap blocks left behind";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
	}
	// Polls the ports, fires due timers and sweeps, a bounded number of rounds.
	void run(unsigned rounds = 8) {
		for (unsigned i = 0; i < rounds; i++) {
			sim::sweep();
			ib_step();
			virtual_clock_advance(10);
			retry_timers_fire();
		}
	}
	void open_both() {
		ASSERT_EQ(hca->probe(), 0);
		ASSERT_EQ(hca->ports.size(), 2u);
		for (ib_device* ibdev : hca->ports)
			ASSERT_EQ(ib_open(ibdev), 0);
		run();
	}
	ib_device* port(unsigned i) { return hca->ports[i]; }
	// The frames tshark finds malformed or in error: none when the capture reads clean.
	std::string capture_faults() {
		return ib_test::tshark(capture, "-Y '_ws.malformed || _ws.expert.severity >= error' -T fields "
						"-e frame.number -e _ws.col.Info");
	}
	std::vector<net_device*> netdevs; // opened IPoIB devices, closed first at the end
	// Kept here: a join still pending when a check fails completes at close.
	ib_completion_queue* cq[2] = {};
	ib_queue_pair* qp[2] = {};
	ib_address_vector group[2] = {};
	ib_mc_membership membership[2] = {};
};

// A field value as tshark prints it.
std::string hex(unsigned v, int digits) {
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
	return buf;
}

// Whether `n`'s peer cache holds the IPoIB address of `other`.
bool knows(net_device* n, net_device* other) {
	const ipoib_mac& mac = netdev_priv<ipoib_device>(other)->mac;
	list_for_each_entry(peer, &netdev_priv<ipoib_device>(n)->peers, ipoib_peer, list) {
		if (std::memcmp(&peer->mac, &mac, sizeof(mac)) == 0)
			return true;
	}
	return false;
}

std::vector<int> join_results;
void joined(ib_mc_membership*, int rc) { join_results.push_back(rc); }

// The subnet manager arms and activates links that trained to Init, gives each port its
// LID, answers a path between the ports (and none to an unknown GID), and keeps both
// ports as members of one group until each leaves.
TEST_P(HcaFabric, subnet_manager_brings_ports_up_and_answers_paths_and_joins) {
	hca->train_to_init();
	open_both();
	sim::subnet_manager& sm = sim::the_sm();
	for (unsigned i = 0; i < 2; i++) {
		EXPECT_TRUE(hca->links[i].active()) << i;
		EXPECT_EQ(port(i)->port_state, IB_PORT_STATE_ACTIVE) << i;
		EXPECT_EQ(port(i)->lid, hca->links[i].lid) << i;
		EXPECT_EQ(port(i)->sm_lid, sim::subnet_manager::LID) << i;
		EXPECT_EQ(std::memcmp(&hca->links[i].gid, &port(i)->gid, 16), 0) << i;
	}
	EXPECT_NE(port(0)->lid, port(1)->lid);

	ib_address_vector av{};
	av.gid = port(1)->gid;
	av.gid_present = 1;
	EXPECT_EQ(ib_resolve_path(port(0), &av), ENOENT_PATH);
	run();
	ASSERT_EQ(ib_resolve_path(port(0), &av), 0);
	EXPECT_EQ(av.lid, port(1)->lid);
	EXPECT_EQ(av.rate, 3u);
	ib_address_vector nowhere{};
	nowhere.gid = port(1)->gid;
	nowhere.gid.bytes[15] ^= 0x80;
	EXPECT_EQ(ib_resolve_path(port(0), &nowhere), ENOENT_PATH);
	run();
	EXPECT_EQ(ib_resolve_path(port(0), &nowhere), ENOENT_PATH); // the failed answer is not kept
	run();
	EXPECT_EQ(sm.path_queries, 3u);
	EXPECT_EQ(sm.rejected, 2u);

	join_results.clear();
	for (unsigned i = 0; i < 2; i++) {
		ASSERT_EQ(ib_create_cq(port(i), 4, &cq_ops, &cq[i]), 0);
		ASSERT_EQ(ib_create_qp(port(i), IB_QPT_UD, 2, cq[i], 2, cq[i], &qp_ops, "ud", &qp[i]), 0);
		group[i] = ib_address_vector{};
		group[i].qpn = 0xffffff;
		group[i].gid_present = 1;
		group[i].gid = ib_gid{{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
		ASSERT_EQ(ib_mcast_join(port(i), qp[i], &membership[i], &group[i], 0, joined), 0);
	}
	run();
	EXPECT_EQ(join_results, (std::vector<int>{0, 0}));
	ASSERT_EQ(sm.groups.size(), 1u);
	EXPECT_EQ(sm.groups[0].members.size(), 2u);
	for (unsigned i = 0; i < 2; i++) {
		EXPECT_EQ(group[i].lid, 0xc000u);
		EXPECT_EQ(qp[i]->qkey, 0x0b1bu);
		ib_mcast_leave(port(i), qp[i], &membership[i]);
	}
	run();
	EXPECT_EQ(sm.leaves, 2u);
	EXPECT_TRUE(sm.groups[0].members.empty());
	// A group nobody made needs the components that define it; leaving it is no leave.
	group[0].gid.bytes[15] = 0x01;
	join_results.clear();
	ASSERT_EQ(ib_mcast_join(port(0), qp[0], &membership[0], &group[0], 0, joined), 0);
	run();
	EXPECT_EQ(join_results, std::vector<int>{ENOTCONN_MCAST});
	ib_mcast_leave(port(0), qp[0], &membership[0]);
	run();
	EXPECT_EQ(sm.rejected, 4u);
	EXPECT_EQ(sm.groups.size(), 1u);
	for (unsigned i = 0; i < 2; i++) {
		ib_destroy_qp(port(i), qp[i]);
		ib_destroy_cq(port(i), cq[i]);
	}

	// tshark reads the bring-up and the administrator's answers as a real subnet's.
	TARN_NEED_PEER("tshark");
	EXPECT_EQ(capture_faults(), "");
	std::string states = ib_test::tshark(capture, "-Y 'infiniband.mad.method == 0x81 && infiniband.portinfo.lid' "
						      "-T fields -e infiniband.portinfo.lid -e "
						      "infiniband.portinfo.portstate");
	EXPECT_NE(states.find(hex(port(1)->lid, 4) + "\t" + hex(4, 2)), std::string::npos) << states;
	std::string paths = ib_test::tshark(capture, "-Y 'infiniband.mad.method == 0x81 && infiniband.pathrecord.dlid' "
						     "-T fields -e infiniband.pathrecord.dlid -e "
						     "infiniband.pathrecord.slid -e infiniband.pathrecord.mtu");
	EXPECT_EQ(paths.rfind(hex(port(1)->lid, 4) + "\t" + hex(port(0)->lid, 4) + "\t" + hex(4, 2), 0), 0u) << paths;
	std::string joins =
		ib_test::tshark(capture, "-Y 'infiniband.mad.method == 0x81 && infiniband.mcmemberrecord.mlid' "
					 "-T fields -e infiniband.mcmemberrecord.mlid -e "
					 "infiniband.mcmemberrecord.q_key");
	EXPECT_NE(joins.find("0xc000\t0x00000b1b"), std::string::npos) << joins;
}

// The IPoIB payloads (after the 4-byte header) carrying `proto` that left the port with
// `slid`.
std::vector<bytes> ipoib_sent(uint16_t slid, uint16_t proto) {
	std::vector<bytes> out;
	for (auto& p : sim::the_fabric().packets) {
		size_t bth = IB_LRH_LEN + ((p[1] & 3) == IB_LNH_GRH ? IB_GRH_LEN : 0);
		size_t at = bth + IB_BTH_LEN + IB_DETH_LEN;
		if (p.size() < at + 4 + IB_ICRC_LEN || get_be16(&p[6]) != slid ||
		    (get_be32(&p[bth + 4]) & 0xffffff) <= 1 || get_be16(&p[at]) != proto)
			continue;
		size_t pad = (p[bth + 1] >> 4) & 3;
		out.emplace_back(p.begin() + long(at + 4), p.end() - long(pad + IB_ICRC_LEN));
	}
	return out;
}

// An ICMP echo request from 10.0.0.1, leaving by the first port's IPoIB device to 10.0.0.2.
void send_echo(net_device* from, uint8_t seq) {
	net_test::send_echo(from, net_test::ip(10, 0, 0, 1), net_test::ip(10, 0, 0, 2), seq, {'t', 'a', 'r', 'n'});
}

// IPoIB up on both ports through the stack: the request leaves by port 1 after ARP finds
// 10.0.0.2 behind port 2, whose own stack answers by its route after ARP finds 10.0.0.1;
// every packet crosses the switch, and tshark reads ARP and ICMP in their IPoIB form.
TEST_P(HcaFabric, ipoib_arp_and_ping_between_the_two_ports) {
	ASSERT_EQ(hca->probe(), 0);
	ASSERT_EQ(hca->ports.size(), 2u);
	for (unsigned i = 0; i < 2; i++) {
		net_device* n = ipoib_netdev(port(i));
		ASSERT_NE(n, nullptr);
		ASSERT_EQ(netdev_open(n), 0);
		netdevs.push_back(n);
		net_test::set_ipv4(n, ip_setting, in_addr{htonl(0x0a000001u + i)});
		net_test::set_ipv4(n, netmask_setting, in_addr{htonl(0xffffff00u)});
	}
	net_device *na = netdevs[0], *nb = netdevs[1];
	// The answer's route: the second port's, which holds the same subnet ahead of the first.
	sockaddr_in to_a{};
	to_a.sin_family = AF_INET;
	to_a.sin_addr.s_addr = htonl(0x0a000001);
	ASSERT_EQ(ipv4_netdev(reinterpret_cast<sockaddr_tcpip*>(&to_a)), nb);
	for (unsigned i = 0; i < 12 && !(na->link_rc == 0 && nb->link_rc == 0); i++) {
		sim::sweep();
		virtual_clock_advance(10);
		net_poll();
	}
	ASSERT_EQ(na->link_rc, 0);
	ASSERT_EQ(nb->link_rc, 0);
	EXPECT_EQ(sim::the_sm().groups[0].members.size(), 2u);

	// ARP and the paths each take a round trip before the echo goes through.
	auto replies = [&] { return ipoib_sent(port(1)->lid, ETH_P_IP).size(); };
	for (uint8_t seq = 0; seq < 6 && replies() == 0; seq++) {
		send_echo(na, seq);
		for (int i = 0; i < 10; i++) {
			virtual_clock_advance(50);
			net_poll();
		}
	}
	auto arps_a = ipoib_sent(port(0)->lid, ETH_P_ARP), arps_b = ipoib_sent(port(1)->lid, ETH_P_ARP);
	auto echoes = ipoib_sent(port(0)->lid, ETH_P_IP), answers = ipoib_sent(port(1)->lid, ETH_P_IP);
	ASSERT_FALSE(answers.empty());
	ASSERT_FALSE(echoes.empty());
	const bytes& answer = answers[0];
	ASSERT_GE(answer.size(), 20u + 12u);
	EXPECT_EQ(get_be32(&answer[12]), 0x0a000002u);
	EXPECT_EQ(get_be32(&answer[16]), 0x0a000001u);
	EXPECT_EQ(answer[20], 0); // echo reply
	EXPECT_EQ(bytes(answer.end() - 4, answer.end()), (bytes{'t', 'a', 'r', 'n'}));
	// Both ports asked (IPoIB form: 20-byte hardware addresses) and both answered.
	auto has = [](const std::vector<bytes>& arps, uint16_t op) {
		return std::any_of(arps.begin(), arps.end(), [&](const bytes& a) {
			return a.size() >= 8 && get_be16(&a[0]) == ARPHRD_INFINIBAND && a[4] == 20 &&
			       get_be16(&a[6]) == op;
		});
	};
	EXPECT_TRUE(has(arps_a, ARPOP_REQUEST) && has(arps_a, ARPOP_REPLY));
	EXPECT_TRUE(has(arps_b, ARPOP_REQUEST) && has(arps_b, ARPOP_REPLY));
	// Each learned the other's address from ARP.
	EXPECT_TRUE(knows(na, nb));
	EXPECT_TRUE(knows(nb, na));

	TARN_NEED_PEER("tshark");
	EXPECT_EQ(capture_faults(), "");
	std::string arp = ib_test::tshark(capture, "-Y arp -T fields -e infiniband.lrh.slid -e arp.opcode -e "
						   "arp.hw.size -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4");
	for (unsigned i = 0; i < 2; i++) {
		std::string from = std::to_string(port(i)->lid) + "\t", mine = i ? "10.0.0.2" : "10.0.0.1",
			    other = i ? "10.0.0.1" : "10.0.0.2";
		EXPECT_NE(arp.find(from + "1\t20\t" + mine + "\t" + other), std::string::npos) << arp;
		EXPECT_NE(arp.find(from + "2\t20\t" + mine + "\t" + other), std::string::npos) << arp;
	}
	std::string icmp = ib_test::tshark(capture, "-Y icmp -T fields -e infiniband.lrh.dlid -e ip.src -e ip.dst -e "
						    "icmp.type -e icmp.checksum.status");
	EXPECT_NE(icmp.find(std::to_string(port(1)->lid) + "\t10.0.0.1\t10.0.0.2\t8\t1"), std::string::npos) << icmp;
	EXPECT_NE(icmp.find(std::to_string(port(0)->lid) + "\t10.0.0.2\t10.0.0.1\t0\t1"), std::string::npos) << icmp;
}

// The adapters whose drivers pass the port's own MADs to the firmware: a MAD status
// other than 0 in the firmware's answer is an I/O error, and nothing of that answer
// reaches the port.
TEST(HcaMadIfc, a_nonzero_mad_status_is_an_io_error) {
	const struct {
		const char* name;
		std::function<hca_pair*()> make;
		connectx_model& (*model_of)(hca_pair*);
		int (*mad)(ib_device*, ib_mad*);
		int eio;
	} cases[] = {
		{"mt25408", [] { return static_cast<hca_pair*>(new connectx_pair); },
		 [](hca_pair* h) -> connectx_model& { return static_cast<connectx_pair*>(h)->model; }, mt25408_mad,
		 EIO_MT25408},
		{"mt25218", [] { return static_cast<hca_pair*>(new infinihost_pair); },
		 [](hca_pair* h) -> connectx_model& { return static_cast<infinihost_pair*>(h)->model; }, mt25218_mad,
		 EIO_MT25218},
	};
	virtual_clock_set(100000);
	dma_heap_below_4gib();
	size_t heap_before = heap_statistics.used_bytes;
	for (const auto& c : cases) {
		std::unique_ptr<hca_pair> hca(c.make());
		connectx_model& model = c.model_of(hca.get());
		ASSERT_EQ(hca->probe(), 0) << c.name;
		ib_device* ibdev = hca->ports[0];
		ASSERT_EQ(ib_open(ibdev), 0) << c.name;
		ib_mad mad{};
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, IB_SMP_ATTR_PORT_INFO, 1);
		EXPECT_EQ(c.mad(ibdev, &mad), 0) << c.name;
		model.mad_status = 1;
		model.lid[0] = 0x77;
		ib_mad_init(&mad, IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_MGMT_METHOD_GET, IB_SMP_ATTR_PORT_INFO, 1);
		EXPECT_EQ(c.mad(ibdev, &mad), c.eio) << c.name;
		EXPECT_EQ(ib_smc_update(ibdev, c.mad), c.eio) << c.name;
		EXPECT_NE(ibdev->lid, 0x77) << c.name;
		ib_close(ibdev);
		hca->remove();
	}
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);
}

INSTANTIATE_TEST_SUITE_P(hca, HcaFabric, testing::ValuesIn([] {
				 std::vector<const hca_case*> v;
				 for (auto& c : hca_cases)
					 v.push_back(&c);
				 return v;
			 }()),
			 [](const testing::TestParamInfo<const hca_case*>& i) { return std::string(i.param->name); });

} // namespace
