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
#include "tests/unit/net/ip_frames.h"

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

// The fabric with Tarn's adapter cabled and open; each test starts its own opensm.
class ib_fixture : public testing::Test {
protected:
	ib_fabric fabric;
	std::unique_ptr<tarn_hca> hca;

	virtual const hca_kind* kind() const = 0;
	void SetUp() override {
		std::string missing = ib_fabric::missing_peer();
		// CI installs every peer (tools/setup.sh): a missing one is a failure, not a skip.
		ASSERT_EQ(missing, "") << "peer not installed: " << missing;
		ASSERT_TRUE(fabric.start(topology)) << fabric.log();
		hca.reset(kind()->make());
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

class IbFabric : public ib_fixture, public testing::WithParamInterface<const hca_kind*> {
	const hca_kind* kind() const override { return GetParam(); }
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

// How opensm is set up for an IPoIB run, and what Tarn's ports make of it.
struct ipoib_case {
	const char* name;
	const char* options;
	const char* partitions;
	uint16_t pkey[2]; // the keys Tarn's ports hold
	bool group;       // opensm keeps an IPoIB broadcast group for it
};
const ipoib_case ipoib_cases[] = {
	{"defaults", "", "", {0xffff, 0xffff}, true},
	// Another subnet prefix; the default partition's key held by the first port as a
	// limited member (two limited members may not talk: the second port is a full one),
	// with a second partition (the manager's and the target's ports) beside it. PORT2 is
	// the second port's GUID.
	{"limited_member",
	 "subnet_prefix 0xfec0000000000000\n",
	 "Default=0x7fff, ipoib : ALL=limited, SELF=full, PORT2=full ;\n"
	 "storage=0x0a0a, ipoib : SELF=full, 0x0002c90300000401=full ;\n",
	 {0x7fff, 0xffff},
	 true},
	// A default partition opensm keeps no IPoIB group for.
	{"no_ipoib_group", "", "Default=0x7fff : ALL=full ;\n", {0xffff, 0xffff}, false},
};

class IbIpoib : public ib_fixture, public testing::WithParamInterface<std::tuple<const hca_kind*, const ipoib_case*>> {
protected:
	const hca_kind* kind() const override { return std::get<0>(GetParam()); }
	const ipoib_case& config() const { return *std::get<1>(GetParam()); }
	std::vector<net_device*> netdevs;
	void TearDown() override {
		for (net_device* n : netdevs) {
			while (io_buffer* iob = netdev_rx_dequeue(n))
				free_iob(iob);
			netdev_close(n);
		}
		ib_fixture::TearDown();
	}
	// The status of the administrator's answers with `method` about MCMemberRecords to `lid`.
	std::string mcmember_answers(unsigned method, unsigned lid) {
		return tshark(fabric.pcap(),
			      "-Y 'infiniband.mad.method == " + std::to_string(method) +
				      " && infiniband.mad.attributeid == 0x38 && infiniband.lrh.dlid == " +
				      std::to_string(lid) + "' -T fields -e infiniband.mad.status");
	}
};

// An ICMP echo reply to `to` in an IPoIB datagram that reached a port.
bool echo_reply_to(const bytes& p, uint32_t to) {
	if (p.size() < IB_LRH_LEN)
		return false;
	size_t at = IB_LRH_LEN + ((p[1] & 3) == IB_LNH_GRH ? IB_GRH_LEN : 0) + IB_BTH_LEN + IB_DETH_LEN;
	return p.size() >= at + 4 + 20 + 8 && get_be16(&p[at]) == ETH_P_IP && p[at + 4 + 9] == 1 &&
	       get_be32(&p[at + 4 + 16]) == to && p[at + 4 + 20] == 0;
}

// netdev_open of Tarn's IPoIB devices joins the broadcast group through opensm's
// administrator; the ports find each other by ARP and path records and answer pings,
// every datagram crossing the fabric's switch. Where opensm keeps no IPoIB group, the
// join is refused with a status and the link stays down.
TEST_P(IbIpoib, JoinsThroughOpensmAndPingsTheOtherPort) {
	for (unsigned i = 0; i < 2; i++) {
		net_device* n = ipoib_netdev(port(i));
		ASSERT_NE(n, nullptr);
		ASSERT_EQ(netdev_open(n), 0);
		netdevs.push_back(n);
		in_addr ip{htonl(0x0a000001u + i)}, mask{htonl(0xffffff00u)};
		ASSERT_EQ(settings_store(netdev_settings(n), &netmask_setting, &mask, sizeof(mask)), 0);
		ASSERT_EQ(settings_store(netdev_settings(n), &ip_setting, &ip, sizeof(ip)), 0);
	}
	std::string partitions = config().partitions;
	if (size_t at = partitions.find("PORT2"); at != std::string::npos)
		partitions.replace(at, 5, hex64(port(1)->gid.guid()));
	bring_up("sm1", config().options, partitions);
	uint32_t prefix = std::strstr(config().options, "fec0") ? 0xfec00000u : 0xfe800000u;
	for (unsigned i = 0; i < 2; i++) {
		EXPECT_EQ(port(i)->pkey, config().pkey[i]) << i;
		EXPECT_EQ(get_be32(port(i)->gid.bytes), prefix) << i;
		// The broadcast GID carries the key with the full-member bit.
		EXPECT_EQ(get_be16(netdev_priv<ipoib_device>(netdevs[i])->broadcast.gid.bytes + 4), 0xffff) << i;
	}
	net_device *na = netdevs[0], *nb = netdevs[1];
	if (!config().group) {
		fabric.run([] { return false; }, 2000);
		for (unsigned i = 0; i < 2; i++) {
			EXPECT_EQ(port(i)->port_state, IB_PORT_STATE_ACTIVE);
			EXPECT_EQ(netdevs[i]->link_rc, ENOTCONN_MCAST) << strerror(netdevs[i]->link_rc);
			EXPECT_NE(std::string(strerror(netdevs[i]->link_rc)).find("The socket is not connected"),
				  std::string::npos);
			std::string status = mcmember_answers(0x81, port(i)->lid);
			EXPECT_NE(status, "") << "no answer to the join";
			EXPECT_EQ(status.find("0x0000"), std::string::npos) << status;
			std::printf("port %u: join answered with status %s", i + 1, status.c_str());
		}
		for (net_device* n : netdevs)
			netdev_close(n);
		netdevs.clear();
		fabric.run([] { return false; }, 1000);
		// opensm's only complaint is the join it refused, once for each port.
		std::string errors = opensm_errors();
		std::string refusals = lines_with(errors, "ERR 1B11");
		for (ib_device* ibdev : hca->ports)
			EXPECT_NE(refusals.find(hex64(ibdev->gid.guid())), std::string::npos) << errors;
		EXPECT_EQ(refusals, errors);
		return;
	}
	ASSERT_TRUE(fabric.run([&] { return na->link_rc == 0 && nb->link_rc == 0; }, 10000))
		<< strerror(na->link_rc) << " / " << strerror(nb->link_rc);
	const ib_address_vector& group = netdev_priv<ipoib_device>(na)->broadcast_av;
	EXPECT_GE(group.lid, IB_LID_MULTICAST_START);
	EXPECT_EQ(group.qkey, 0x0b1bu);

	unsigned replies = 0;
	fabric.watch(0, [&](const bytes& p) { replies += echo_reply_to(p, 0x0a000001); });
	for (uint16_t seq = 0; seq < 20 && !replies; seq++) {
		net_test::send_echo(na, net_test::ip(10, 0, 0, 1), net_test::ip(10, 0, 0, 2), seq,
				    {'t', 'a', 'r', 'n'});
		fabric.run([&] { return replies > 0; }, 500);
	}
	EXPECT_GT(replies, 0u);

	// A path to a GID the administrator does not know fails with its error.
	ib_address_vector nowhere{};
	nowhere.gid = port(1)->gid;
	nowhere.gid.bytes[15] ^= 0x80;
	nowhere.gid_present = 1;
	static int path_rc;
	path_rc = 1;
	static const ib_path_operations path_op = {
		.complete = [](ib_device*, ib_path*, int rc, ib_address_vector*) { path_rc = rc; }};
	ib_path* path = ib_create_path(port(0), &nowhere, &path_op);
	ASSERT_NE(path, nullptr);
	EXPECT_TRUE(fabric.run([] { return path_rc != 1; }, 5000));
	EXPECT_EQ(path_rc, ENETUNREACH_PATH);
	ib_destroy_path(port(0), path);

	// Closing leaves the group: the administrator takes the Delete.
	netdev_close(na);
	netdevs.erase(netdevs.begin());
	fabric.run([] { return false; }, 1000);
	std::string left = mcmember_answers(0x95, port(0)->lid);
	EXPECT_NE(left.find("0x0000"), std::string::npos) << left;
	EXPECT_EQ(opensm_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(hca, IbIpoib,
			 testing::Combine(testing::ValuesIn([] {
						  std::vector<const hca_kind*> v;
						  for (auto& k : hca_kinds)
							  v.push_back(&k);
						  return v;
					  }()),
					  testing::ValuesIn([] {
						  std::vector<const ipoib_case*> v;
						  for (auto& c : ipoib_cases)
							  v.push_back(&c);
						  return v;
					  }())),
			 [](const testing::TestParamInfo<std::tuple<const hca_kind*, const ipoib_case*>>& i) {
				 return std::string(std::get<0>(i.param)->name) + "_" + std::get<1>(i.param)->name;
			 });

} // namespace
} // namespace tarn::wire
