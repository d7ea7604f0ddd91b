// Each InfiniBand adapter's two ports cabled to the simulated switch and its subnet
// manager: the ports brought up, paths and group joins answered, the capture read back
// by tshark's dissectors.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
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
#include "drivers/infiniband/infinihost/hca.h"
#include "drivers/infiniband/qib7220.h"
#include "net/infiniband/path.h"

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
		int rc = pci_read_config(pci);
		if (rc == 0)
			rc = pci_find_driver(pci);
		if (rc == 0)
			rc = pci_probe(pci);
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

struct infinihost_pair : mellanox_pair<infinihost_model> {
	infinihost_pair()
	    : mellanox_pair(PCI_BUSDEVFN(0, 0, 11, 0), [](pci_device* pci) {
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
	// What a port's join gives when the adapter's other port is in the group already: 0,
	// or the error of a multicast table that holds one member per group.
	int second_join = 0;
};

const hca_case hca_cases[] = {
	{"iba7322", [] { return static_cast<hca_pair*>(new qib7322_pair); }},
	{"iba7220", [] { return static_cast<hca_pair*>(new qib7220_pair); }},
	{"mt25218", [] { return static_cast<hca_pair*>(new infinihost_pair); }, EBUSY_MT25218},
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
		EXPECT_EQ(memcmp(&hca->links[i].gid, &port(i)->gid, 16), 0) << i;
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
	unsigned joined_ports = GetParam()->second_join ? 1 : 2;
	for (unsigned i = 0; i < 2; i++) {
		ASSERT_EQ(ib_create_cq(port(i), 4, &cq_ops, &cq[i]), 0);
		ASSERT_EQ(ib_create_qp(port(i), IB_QPT_UD, 2, cq[i], 2, cq[i], &qp_ops, "ud", &qp[i]), 0);
		group[i] = ib_address_vector{};
		group[i].qpn = 0xffffff;
		group[i].gid_present = 1;
		group[i].gid = ib_gid{{0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}};
		int expect = i < joined_ports ? 0 : GetParam()->second_join;
		ASSERT_EQ(ib_mcast_join(port(i), qp[i], &membership[i], &group[i], 0, joined), expect);
	}
	run();
	EXPECT_EQ(join_results, std::vector<int>(joined_ports, 0));
	ASSERT_EQ(sm.groups.size(), 1u);
	EXPECT_EQ(sm.groups[0].members.size(), joined_ports);
	for (unsigned i = 0; i < joined_ports; i++) {
		EXPECT_EQ(group[i].lid, 0xc000u);
		EXPECT_EQ(qp[i]->qkey, 0x0b1bu);
		ib_mcast_leave(port(i), qp[i], &membership[i]);
	}
	run();
	EXPECT_EQ(sm.leaves, joined_ports);
	EXPECT_TRUE(sm.groups[0].members.empty());
	for (unsigned i = 0; i < 2; i++) {
		ib_destroy_qp(port(i), qp[i]);
		ib_destroy_cq(port(i), cq[i]);
	}

	// tshark reads the bring-up and the administrator's answers as a real subnet's.
	if (::access("/usr/bin/tshark", X_OK) != 0)
		GTEST_SKIP() << "tshark is not installed";
	std::string all = ib_test::tshark(capture, "-Y '_ws.malformed || _ws.expert.severity >= error' -T fields "
						   "-e frame.number -e _ws.col.Info");
	EXPECT_EQ(all, "");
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

INSTANTIATE_TEST_SUITE_P(hca, HcaFabric, testing::ValuesIn([] {
				 std::vector<const hca_case*> v;
				 for (auto& c : hca_cases)
					 v.push_back(&c);
				 return v;
			 }()),
			 [](const testing::TestParamInfo<const hca_case*>& i) { return std::string(i.param->name); });

} // namespace
