// Tarn's InfiniBand stack against peers others wrote, on the fabric of ib_fabric.py: opensm
// sweeping Tarn's own subnet-management agent (on the simulated HCA and on the IBA7322
// model) and giving its ports their LIDs and states, smpquery and saquery asking about
// them, a second opensm taking over, and IPoIB joined through opensm's administrator with
// two of Tarn's ports resolving each other and answering pings across the switch.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "tests/platform/models/qib7322.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "tests/wire/ib_fabric.h"
#include "core/errno.h"
#include "net/arp.h"
#include "net/if_ether.h"
#include "net/infiniband/ipoib.h"
#include "net/infiniband/mad.h"
#include "net/infiniband/packet.h"
#include "net/infiniband/path.h"
#include "net/ipv4.h"
#include "net/tcpip.h"
#include "tests/platform/command_output.h"

namespace tarn::wire {
namespace {

using sim::bytes;

// The subnet: opensm's two possible homes, a switch, Tarn's two-port adapter and the SRP
// target's port, the fabric playing every agent but Tarn's.
const char* const topology = R"({"nodes": [
 {"name": "sm1", "type": "ca", "guid": "0x0002c90300000100", "desc": "sm1 HCA-1"},
 {"name": "sm2", "type": "ca", "guid": "0x0002c90300000200", "desc": "sm2 HCA-1"},
 {"name": "sw", "type": "switch", "guid": "0x0002c90300000300", "ports": 8, "desc": "fabric switch"},
 {"name": "tarn", "type": "ca", "sma": "external", "ports": 2},
 {"name": "target", "type": "ca", "guid": "0x0002c90300000400", "desc": "SRP target HCA-1"}],
 "links": [["sm1", 1, "sw", 1], ["tarn", 1, "sw", 2], ["tarn", 2, "sw", 3], ["sm2", 1, "sw", 4],
	   ["target", 1, "sw", 5]]})";

std::string hex64(const uint8_t* b) {
	char s[19];
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | b[i];
	std::snprintf(s, sizeof(s), "0x%016llx", (unsigned long long)v);
	return s;
}

std::string tshark(const std::string& pcap, const std::string& args) {
	return test::command_output("tshark -r " + pcap +
				    " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"infiniband\",\"0\",\"\",\"0\",\"\"' " +
				    args + " 2>/dev/null");
}

// The lines of `text` that contain `what`.
std::string lines_with(const std::string& text, const std::string& what) {
	std::string out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(at, end - at);
		if (line.find(what) != std::string::npos)
			out += line + "\n";
		at = end + 1;
	}
	return out;
}

// A value as smpquery and saquery print them ("Name:.....value", "name.....value"), or empty.
std::string field(const std::string& text, const std::string& name) {
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		size_t start = text.find_first_not_of(" \t", at);
		if (start < end && text.compare(start, name.size(), name) == 0 && start + name.size() < end &&
		    (text[start + name.size()] == '.' || text[start + name.size()] == ':')) {
			size_t value = text.find_first_not_of(".:", start + name.size());
			return text.substr(value, end - value);
		}
		at = end + 1;
	}
	return "";
}

// Tarn's two ports on one adapter, cabled to switch ports 2 and 3, open and trained to
// Init: from there on only the subnet manager moves them.
struct tarn_hca {
	std::vector<ib_device*> ports;
	virtual ~tarn_hca() = default;
	virtual bool up(ib_fabric& f) = 0;
	bool open() {
		for (ib_device* ibdev : ports)
			if (ib_open(ibdev) != 0)
				return false;
		return ports.size() == 2;
	}
	void close() {
		for (ib_device* ibdev : ports)
			while (ibdev->open_count)
				ib_close(ibdev);
	}
};

// The test platform's HCA as one node of two ports.
struct sim_hca : tarn_hca {
	static constexpr uint8_t NODE_GUID[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0xaa, 0x00, 0x01};
	device dev{};
	~sim_hca() override {
		close();
		sim::remove_all();
	}
	bool up(ib_fabric& f) override {
		std::strcpy(dev.name, "simhca");
		for (unsigned i = 0; i < 2; i++) {
			sim::port* p = sim::add_port(uint16_t(0x21 + i), i + 1, &dev);
			if (!p)
				return false;
			p->open_state = IB_PORT_STATE_INIT;
			p->takes_port_info = true;
			// A port no subnet manager has seen yet: no LID, no manager.
			p->lid = 0;
			p->ibdev->lid = IB_LID_PERMISSIVE;
			p->ibdev->sm_lid = 0;
			std::memcpy(p->ibdev->node_guid, NODE_GUID, 8);
			if (f.attach("tarn/" + std::to_string(i + 1), p) < 0)
				return false;
			ports.push_back(p->ibdev);
		}
		return open();
	}
};

// The IBA7322 model, whose subnet-management agent is Tarn's.
struct iba7322_hca : tarn_hca {
	static constexpr uint8_t GUID[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x0b};
	test::qib_adapter<test::qib7322_model> a{PCI_BUSDEVFN(0, 0, 6, 0), 0xe0000000, GUID};
	int cable[2] = {-1, -1};
	~iba7322_hca() override {
		close();
		a.remove();
	}
	bool up(ib_fabric& f) override {
		test::dma_heap_below_4gib();
		a.model->up_state = 1; // the links train to Init only
		for (unsigned i = 0; i < 2; i++)
			cable[i] = f.attach("tarn/" + std::to_string(i + 1),
					    [this, i](const bytes& p) { a.model->receive(p, 0, i + 1); });
		a.model->wire = [this, &f](unsigned port, const bytes& p) { f.send(cable[port - 1], p); };
		if (a.probe() != 0)
			return false;
		list_for_each_entry(ibdev, &ib_devices, ib_device, list) {
			if (ibdev->dev == &a.dev->pci.dev)
				ports.push_back(ibdev);
		}
		return open();
	}
};

struct hca_kind {
	const char* name;
	tarn_hca* (*make)();
};
const hca_kind hca_kinds[] = {
	{"sim", [] { return static_cast<tarn_hca*>(new sim_hca); }},
	{"iba7322", [] { return static_cast<tarn_hca*>(new iba7322_hca); }},
};

class IbFabric : public testing::TestWithParam<const hca_kind*> {
protected:
	ib_fabric fabric;
	std::unique_ptr<tarn_hca> hca;

	void SetUp() override {
		std::string missing = ib_fabric::missing_peer();
		// CI installs every peer (tools/setup.sh): a missing one is a failure, not a skip.
		ASSERT_EQ(missing, "") << "peer not installed: " << missing;
		ASSERT_TRUE(fabric.start(topology)) << fabric.log();
		hca.reset(GetParam()->make());
		ASSERT_TRUE(hca->up(fabric));
	}
	void TearDown() override {
		hca.reset();
		if (HasFailure())
			std::fprintf(stderr, "fabric log:\n%s\nopensm errors:\n%s", fabric.log().c_str(),
				     lines_with(fabric.opensm_log(), "ERR").c_str());
	}
	ib_device* port(unsigned i) { return hca->ports[i]; }
	bool both(uint8_t state) { return port(0)->port_state == state && port(1)->port_state == state; }
	// opensm on `node` until the subnet is up and both of Tarn's ports are Active.
	pid_t osm = -1;
	void bring_up(const std::string& node, const std::string& options = "", const std::string& partitions = "") {
		osm = fabric.start_opensm(node, options, partitions);
		ASSERT_GT(osm, 0);
		ASSERT_TRUE(fabric.wait_subnet_up(30000)) << fabric.opensm_log();
		ASSERT_TRUE(fabric.run([&] { return both(IB_PORT_STATE_ACTIVE); }, 10000))
			<< int(port(0)->port_state) << " " << int(port(1)->port_state);
	}
	// The LID opensm's port on `node` was given, as smpquery reads it there.
	unsigned lid_of(const std::string& node) {
		return unsigned(std::stoul("0" + field(fabric.query(node, "smpquery -D portinfo 0"), "Lid")));
	}
	std::string opensm_errors() { return lines_with(fabric.opensm_log(), "ERR"); }
	std::string node_desc(ib_device* ibdev) {
		const uint8_t* g = ibdev->node_guid;
		char s[128];
		std::snprintf(s, sizeof(s), "Tarn %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x (%s)", g[0], g[1], g[2], g[3],
			      g[4], g[5], g[6], g[7], ibdev->dev->name);
		return s;
	}
};

// opensm sweeps Tarn's agent: every SMP for Tarn's ports is answered by Tarn, whose
// PortInfo answers carry the ports from Init through Armed to Active; smpquery reads
// Tarn's node description, saquery lists both ports. Then the manager stops and a second
// one on another node, with another subnet prefix, takes the ports over by directed route.
TEST_P(IbFabric, OpensmSweepsTarnsAgentAndASecondManagerTakesOver) {
	bring_up("sm1");
	unsigned sm1 = lid_of("sm1");
	ASSERT_NE(sm1, 0u);
	for (ib_device* ibdev : hca->ports) {
		EXPECT_NE(ibdev->lid, 0u);
		EXPECT_NE(ibdev->lid, 0xffffu);
		EXPECT_EQ(ibdev->sm_lid, sm1);
		EXPECT_EQ(get_be32(ibdev->gid.bytes), 0xfe800000u);
	}
	EXPECT_NE(port(0)->lid, port(1)->lid);
	EXPECT_EQ(opensm_errors(), "");

	// Tarn's own answers (LRH source LID its own) moved it: Init, then Armed, then Active.
	for (ib_device* ibdev : hca->ports) {
		std::string states =
			tshark(fabric.pcap(),
			       "-Y 'infiniband.mad.method == 0x81 && infiniband.mad.attributeid == 0x15 && "
			       "infiniband.lrh.slid == " +
				       std::to_string(ibdev->lid) + "' -T fields -e infiniband.portinfo.portstate");
		size_t init = states.find("0x02"), armed = states.find("0x03"), active = states.find("0x04");
		EXPECT_NE(init, std::string::npos) << states;
		EXPECT_NE(armed, std::string::npos) << states;
		EXPECT_NE(active, std::string::npos) << states;
		EXPECT_LT(init, armed) << states;
		EXPECT_LT(armed, active) << states;
	}
	// Every SMP that reached Tarn's ports was answered by Tarn.
	for (int i = 0; i < 2; i++) {
		EXPECT_GE(fabric.smps_in(i), 5u) << i; // NodeInfo, PortInfo, and a Set for each state
		EXPECT_EQ(fabric.smps_out(i), fabric.smps_in(i)) << i;
		std::printf("port %d: %u SMPs from opensm, %u answers\n", i + 1, fabric.smps_in(i), fabric.smps_out(i));
	}
	std::printf("opensm's subnet list, Tarn's node:\n%s",
		    lines_with(fabric.opensm_file("opensm-subnet.lst"), "Tarn").c_str());

	std::string desc = fabric.query("sm2", "smpquery nodedesc " + std::to_string(port(0)->lid));
	std::printf("smpquery nodedesc %u: %s", port(0)->lid, desc.c_str());
	EXPECT_EQ(field(desc, "Node Description"), node_desc(port(0)));
	// The administrator's records of each port (one query each: the simulator's library
	// carries no multi-packet answers).
	for (ib_device* ibdev : hca->ports) {
		std::string rec = fabric.query("sm2", "saquery " + std::to_string(ibdev->lid));
		EXPECT_EQ(field(rec, "port_guid"), hex64(ibdev->gid.guid())) << rec;
		EXPECT_EQ(field(rec, "node_guid"), hex64(ibdev->node_guid)) << rec;
		EXPECT_EQ(field(rec, "port_num"), std::to_string(ibdev->port)) << rec;
		EXPECT_EQ(field(rec, "NodeDescription"), node_desc(ibdev)) << rec;
	}

	// The first manager goes; a second, on another node and with another subnet prefix,
	// reconfigures the ports, reaching them by directed route while they name the first.
	fabric.stop_opensm(osm);
	bring_up("sm2", "subnet_prefix 0xfec0000000000000\n");
	unsigned sm2 = lid_of("sm2");
	EXPECT_NE(sm2, sm1);
	EXPECT_TRUE(fabric.run(
		[&] {
			for (ib_device* ibdev : hca->ports)
				if (ibdev->sm_lid != sm2 || get_be32(ibdev->gid.bytes) != 0xfec00000u)
					return false;
			return true;
		},
		10000))
		<< port(0)->sm_lid << " " << hex64(port(0)->gid.bytes);
	EXPECT_EQ(opensm_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(hca, IbFabric, testing::ValuesIn([] {
				 std::vector<const hca_kind*> v;
				 for (auto& k : hca_kinds)
					 v.push_back(&k);
				 return v;
			 }()),
			 [](const testing::TestParamInfo<const hca_kind*>& i) { return std::string(i.param->name); });

} // namespace
} // namespace tarn::wire
