// Tarn's InfiniBand stack against peers others wrote, on the fabric of ib_fabric.py: opensm
// sweeping Tarn's own subnet-management agent (on the simulated HCA and on the IBA7322
// model) and giving its ports their LIDs and states, smpquery and saquery asking about
// them, a second opensm taking over; IPoIB joined through opensm's administrator with two
// of Tarn's ports resolving each other and answering pings across the switch; and Tarn's
// SRP device against a target written from the standards (ib_srp_target.py).
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "tests/platform/command_output.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/models/qib7322.h"
#include "tests/unit/drivers/infiniband/qib_test.h"
#include "tests/unit/net/ip_frames.h"
#include "tests/unit/net/proto/san/scsi_test.h"
#include "tests/wire/ib_fabric.h"
#include "core/errno.h"
#include "core/open.h"
#include "crypto/crypto.h"
#include "crypto/sha256.h"
#include "net/if_ether.h"
#include "net/infiniband/ipoib.h"
#include "net/infiniband/packet.h"
#include "net/infiniband/path.h"
#include "net/proto/san/srp.h"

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
	return test::command_output(test::peer_path("tshark") + " -r " + pcap +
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

// A GID as saquery prints it: IPv6 text, the longest run of two or more zero groups as "::".
std::string gid_text(const ib_gid& gid) {
	unsigned groups[8];
	for (int i = 0; i < 8; i++)
		groups[i] = get_be16(gid.bytes + 2 * i);
	int best = -1, best_len = 1;
	for (int i = 0; i < 8;) {
		int j = i;
		while (j < 8 && groups[j] == 0)
			j++;
		if (j - i > best_len)
			best = i, best_len = j - i;
		i = j > i ? j : i + 1;
	}
	std::string out;
	for (int i = 0; i < 8; i++) {
		if (i == best) {
			out += "::";
			i += best_len - 1;
			continue;
		}
		if (!out.empty() && out.back() != ':')
			out += ':';
		char g[8];
		std::snprintf(g, sizeof(g), "%x", groups[i]);
		out += g;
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
		// tools/test.sh fails a run in which this skips, unless peers may be missing.
		TARN_NEED_PEER(IB_FABRIC_PEERS);
		ASSERT_TRUE(fabric.start(topology)) << fabric.log();
		hca.reset(kind()->make());
		ASSERT_TRUE(hca->up(fabric));
	}
	void TearDown() override {
		hca.reset();
		// Whatever the fabric refused (a query past its clients, a malformed SMP) fails the test.
		EXPECT_EQ(fabric.errors(), "");
		if (HasFailure())
			std::fprintf(stderr, "fabric log:\n%s\nopensm errors:\n%s", fabric.log().c_str(),
				     lines_with(fabric.opensm_log(), "ERR").c_str());
	}
	ib_device* port(unsigned i) { return hca->ports[i]; }
	bool both(uint8_t state) { return port(0)->port_state == state && port(1)->port_state == state; }
	// opensm on `node` until the subnet is up and both of Tarn's ports are Active.
	pid_t osm = -1;
	void bring_up(const std::string& node, const std::string& options = "", const std::string& partitions = "",
		      const std::string& guid2lid = "") {
		osm = fabric.start_opensm(node, options, partitions, guid2lid);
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

	// The first manager goes; a second, on another node, with another subnet prefix and
	// other LIDs for Tarn's ports, reconfigures them, reaching them by directed route
	// while they name the first.
	fabric.stop_opensm(osm);
	std::string guid2lid;
	std::vector<unsigned> lids;
	for (ib_device* ibdev : hca->ports) {
		lids.push_back(ibdev->lid + 0x20u);
		char entry[64]; // as opensm writes the file: a blank line after each entry
		std::snprintf(entry, sizeof(entry), "%s 0x%04x 0x%04x\n\n", hex64(ibdev->gid.guid()).c_str(),
			      lids.back(), lids.back());
		guid2lid += entry;
	}
	bring_up("sm2", "subnet_prefix 0xfec0000000000000\n", "", guid2lid);
	unsigned sm2 = lid_of("sm2");
	EXPECT_NE(sm2, sm1);
	auto taken_over = [&] {
		for (unsigned i = 0; i < 2; i++)
			if (port(i)->sm_lid != sm2 || get_be32(port(i)->gid.bytes) != 0xfec00000u ||
			    port(i)->lid != lids[i])
				return false;
		return true;
	};
	EXPECT_TRUE(fabric.run(taken_over, 10000))
		<< port(0)->sm_lid << " " << hex64(port(0)->gid.bytes) << " LIDs " << port(0)->lid << " "
		<< port(1)->lid << " for " << lids[0] << " " << lids[1];
	// The new manager reaches each port at its new LID.
	for (ib_device* ibdev : hca->ports) {
		std::string rec = fabric.query("sm1", "saquery " + std::to_string(ibdev->lid));
		EXPECT_EQ(field(rec, "port_guid"), hex64(ibdev->gid.guid())) << rec;
	}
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
	uint32_t qkey;    // the group's Q_Key
};
const ipoib_case ipoib_cases[] = {
	{"defaults", "", "", {0xffff, 0xffff}, true, 0x0b1b},
	// Another subnet prefix; the default partition's key held by the first port as a
	// limited member (two limited members may not talk: the second port is a full one),
	// with a second partition (the manager's and the target's ports) beside it. PORT2 is
	// the second port's GUID.
	{"limited_member",
	 "subnet_prefix 0xfec0000000000000\n",
	 "Default=0x7fff, ipoib : ALL=limited, SELF=full, PORT2=full ;\n"
	 "storage=0x0a0a, ipoib : SELF=full, 0x0002c90300000401=full ;\n",
	 {0x7fff, 0xffff},
	 true,
	 0x0b1b},
	// A broadcast group of another Q_Key: each port takes it from the join's answer.
	{"qkey", "", "Default=0x7fff, ipoib, Q_Key=0x5a5a0b1c : ALL=full ;\n", {0xffff, 0xffff}, true, 0x5a5a0b1c},
	// A default partition opensm keeps no IPoIB group for.
	{"no_ipoib_group", "", "Default=0x7fff : ALL=full ;\n", {0xffff, 0xffff}, false, 0},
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
	// Whether opensm's administrator records `ibdev`'s port as a member of a group (asked
	// with opensm's default SM_Key, which sees every member).
	bool member(ib_device* ibdev) {
		std::string rec = fabric.query("sm2", "saquery --smkey 1 -m");
		return rec.find("PortGid................." + gid_text(ibdev->gid) + "\n") != std::string::npos;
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
// administrator, taking the group's Q_Key; the ports find each other by ARP and path
// records and answer each other's pings, every datagram crossing the fabric's switch. A
// close leaves the group, also one right after the join went out. Where opensm keeps no
// IPoIB group, the join is refused with a status and the link stays down.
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
		fabric.run([&] { return na->link_rc == ENOTCONN_MCAST && nb->link_rc == ENOTCONN_MCAST; }, 10000);
		fabric.run([] { return false; }, 1000); // and it stays down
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
	for (net_device* n : netdevs) {
		const ipoib_device* ipoib = netdev_priv<ipoib_device>(n);
		EXPECT_GE(ipoib->broadcast_av.lid, IB_LID_MULTICAST_START);
		EXPECT_EQ(ipoib->broadcast_av.qkey, config().qkey);
		EXPECT_EQ(ipoib->qp->qkey, config().qkey);
	}

	// Each port pings the other (cable i is port i's). Both ends live in one stack, where
	// an answer leaves by the first route that holds its destination, the second port's:
	// for the ping the other way, that port gives its address up (what ARP learned stays).
	for (unsigned from = 0; from < 2; from++) {
		uint8_t self = uint8_t(1 + from), other = uint8_t(2 - from);
		if (from == 1) {
			ASSERT_EQ(delete_setting(netdev_settings(nb), &ip_setting), 0);
		}
		unsigned replies = 0;
		fabric.watch(int(from), [&](const bytes& p) { replies += echo_reply_to(p, 0x0a000000u | self); });
		for (uint16_t seq = 0; seq < 20 && !replies; seq++) {
			net_test::send_echo(netdevs[from], net_test::ip(10, 0, 0, self), net_test::ip(10, 0, 0, other),
					    seq, {'t', 'a', 'r', 'n'});
			fabric.run([&] { return replies > 0; }, 500);
		}
		EXPECT_GT(replies, 0u) << "from port " << unsigned(self);
		fabric.watch(int(from), nullptr);
	}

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

	// Both ports are members in opensm's records.
	for (unsigned i = 0; i < 2; i++)
		EXPECT_TRUE(member(port(i))) << i << "\n" << fabric.query("sm2", "saquery --smkey 1 -m");

	// Closing leaves the group: the administrator takes the Delete.
	netdev_close(na);
	fabric.run([] { return false; }, 1000);
	std::string left = mcmember_answers(0x95, port(0)->lid);
	EXPECT_NE(left.find("0x0000"), std::string::npos) << left;
	EXPECT_FALSE(member(port(0)));

	// Open again and closed right after the join went out, before opensm's answer was
	// taken: the Delete follows the answer, and opensm keeps no membership of the port.
	// The other port's stays.
	ASSERT_EQ(netdev_open(na), 0);
	ib_mc_membership& joining = netdev_priv<ipoib_device>(na)->membership;
	for (int i = 0; i < 100 && joining.madx && !ib_madx_sent(joining.madx); i++)
		retry_timers_fire();
	ASSERT_TRUE(joining.madx && ib_madx_sent(joining.madx));
	netdev_close(na);
	netdevs.erase(netdevs.begin());
	fabric.run([] { return false; }, 2000);
	EXPECT_FALSE(member(port(0))) << fabric.query("sm2", "saquery --smkey 1 -m");
	EXPECT_TRUE(member(port(1)));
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

// ---- SRP against a target written from the standards ----------------------------------------

const char* const SRP_SERVICE = "0002c90300000a0b";
const char* const SRP_ID_EXT = "0102030405060708";
const char* const SRP_IOC = "0002c90300000400";
constexpr size_t LUN_BYTES = 64u << 20, BLOCK = 512;

std::string sha256_hex(const uint8_t* data, size_t len) {
	alignas(8) uint8_t ctx[256];
	uint8_t out[32];
	digest_init(&sha256_algorithm, ctx);
	digest_update(&sha256_algorithm, ctx, data, len);
	digest_final(&sha256_algorithm, ctx, out);
	char hex[65];
	for (int i = 0; i < 32; i++)
		std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
	return hex;
}

// The target (tests/wire/ib_srp_target.py) on the fabric node "target", serving a file.
struct srp_target {
	pid_t pid = -1;
	std::string out;
	~srp_target() { end_child(pid); }
	bool start(ib_fabric& f, const std::string& lun, const std::string& extra = "") {
		std::string here = __FILE__;
		std::string script = here.substr(0, here.rfind('/')) + "/ib_srp_target.py";
		out = f.dir() + "/target.out";
		::unlink(out.c_str());
		pid = spawn_shell("exec /usr/bin/python3 " + script + " --sockname " + f.sockname() + " --lun " + lun +
				  " --service-id " + SRP_SERVICE + " --id-ext " + SRP_ID_EXT + " --ioc-guid " +
				  SRP_IOC + " " + extra + " >" + out + " 2>&1");
		return f.run([&] { return log().find("ready") != std::string::npos; }, 10000);
	}
	std::string log() const { return read_file(out); }
	std::string errors() const { return lines_with(log(), "error"); }
};

class IbSrp : public ib_fixture {
protected:
	const hca_kind* kind() const override { return &hca_kinds[0]; } // the HCA with RC transport
	srp_target target;
	scsi_test::requester req;
	std::vector<uint8_t> lun;
	std::string lun_path;
	size_t mapped = 0;
	uint8_t* buf = nullptr;

	void SetUp() override {
		ib_fixture::SetUp();
		if (HasFatalFailure() || IsSkipped())
			return;
		bring_up("sm1");
	}
	void TearDown() override {
		interfaces_shutdown(0, &req.data, &req.block, nullptr);
		fabric.run([] { return false; }, 200);
		if (buf)
			test::dma_unmap(buf);
		if (HasFailure())
			std::fprintf(stderr, "target:\n%s", target.log().c_str());
		ib_fixture::TearDown();
	}
	// A LUN file of `bytes` of a pattern no shifted block matches; `sparse`: that size,
	// holes and all, the pattern only at its first and last megabyte.
	void make_lun(size_t bytes, bool sparse = false) {
		lun_path = fabric.dir() + "/lun.img";
		FILE* f = std::fopen(lun_path.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		uint32_t x = 0x7a72616e;
		size_t filled = sparse ? (1u << 20) : bytes;
		lun.resize(filled);
		for (size_t i = 0; i < filled; i++) {
			x = x * 1103515245u + 12345u;
			lun[i] = uint8_t(x >> 24);
		}
		std::fwrite(lun.data(), 1, filled, f);
		if (sparse) {
			std::fseek(f, long(bytes - filled), SEEK_SET);
			std::fwrite(lun.data(), 1, filled, f);
		}
		std::fclose(f);
	}
	// A buffer the HCA may reach (as the SAN layer's would be).
	uint8_t* buffer(size_t len) {
		if (buf)
			test::dma_unmap(buf);
		static std::vector<uint8_t> area;
		area.assign(len, 0);
		buf = area.data();
		test::dma_map(buf, len);
		return buf;
	}
	std::string root_path() {
		char dgid[33];
		std::snprintf(dgid, sizeof(dgid), "%s%s", "fe80000000000000", "0002c90300000401");
		return "ib_srp:::" + std::string(":") + dgid + "::" + SRP_SERVICE + ":0:" + SRP_ID_EXT + ":" + SRP_IOC;
	}
	// Opens the disk and waits until it is logged in and past its unit test.
	void open_disk() {
		ASSERT_EQ(xfer_open_uri_string(&req.block, root_path().c_str()), 0);
		ASSERT_TRUE(fabric.run([&] { return req.window_changes > 0 || req.block_rc != 1; }, 15000))
			<< target.log();
		ASSERT_EQ(req.block_rc, 1) << strerror(req.block_rc);
	}
	// One block request to its end: its result.
	int transfer(bool write, uint64_t lba, uint32_t count, uint8_t* data) {
		int rc = write ? req.write(lba, count, data, size_t(count) * BLOCK)
			       : req.read(lba, count, data, size_t(count) * BLOCK);
		if (rc != 0)
			return rc;
		if (!fabric.run([&] { return req.data_rc != 1; }, 60000))
			return -1;
		return req.data_rc;
	}
};

// Tarn's SRP device logs in through the connection manager, reads a 64 MiB LUN whole
// (READ (10) by the megabyte, then half of it in one READ (16)), writes a block and reads
// it back, and writes half of the LUN in one WRITE (16); the target logs no protocol
// error, and tshark finds every CM MAD and transport header well formed.
TEST_F(IbSrp, ReadsA64MibLunWholeAndWritesBack) {
	make_lun(LUN_BYTES);
	std::string file_hash = sha256_hex(lun.data(), lun.size());
	ASSERT_TRUE(target.start(fabric, lun_path));
	auto start = std::chrono::steady_clock::now();
	open_disk();
	ASSERT_EQ(req.read_capacity(), 0);
	ASSERT_TRUE(fabric.run([&] { return req.data_rc != 1; }, 10000));
	EXPECT_EQ(req.data_rc, 0);
	EXPECT_EQ(req.capacity.blocks, LUN_BYTES / BLOCK);
	EXPECT_EQ(req.capacity.blksize, BLOCK);

	uint8_t* data = buffer(LUN_BYTES);
	const uint32_t MIB = (1u << 20) / BLOCK, HALF = uint32_t(LUN_BYTES / 2 / BLOCK);
	for (uint32_t lba = 0; lba < HALF; lba += MIB)
		ASSERT_EQ(transfer(false, lba, MIB, data + size_t(lba) * BLOCK), 0) << lba;
	ASSERT_EQ(transfer(false, HALF, HALF, data + size_t(HALF) * BLOCK), 0);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("64 MiB read in %.1f s\n", secs);
	EXPECT_EQ(sha256_hex(data, LUN_BYTES), file_hash);
	EXPECT_EQ(std::memcmp(data, lun.data(), LUN_BYTES), 0);

	// A written block reads back, and lands in the file.
	std::vector<uint8_t> block(BLOCK, 0x5a);
	std::memcpy(data, block.data(), BLOCK);
	ASSERT_EQ(transfer(true, 7, 1, data), 0);
	std::memset(data, 0, BLOCK);
	ASSERT_EQ(transfer(false, 7, 1, data), 0);
	EXPECT_EQ(std::memcmp(data, block.data(), BLOCK), 0);
	// Half the LUN written back in one command: its contents as read before.
	ASSERT_EQ(transfer(true, HALF, HALF, data + size_t(HALF) * BLOCK), 0);
	std::memcpy(data, lun.data() + 7 * BLOCK, BLOCK);
	ASSERT_EQ(transfer(true, 7, 1, data), 0);
	EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(read_file(lun_path).data()), LUN_BYTES), file_hash);

	interfaces_shutdown(0, &req.data, &req.block, nullptr);
	fabric.run([] { return false; }, 300);
	EXPECT_EQ(target.errors(), "") << target.log();
	EXPECT_EQ(port(0)->open_count, 1u);
	sim::port* sp = sim::port_of(port(0));
	EXPECT_EQ(sp->rdma_refused, 0u);
	EXPECT_EQ(sp->rc_naks, 0u);
	std::printf("target's differences:\n%s", lines_with(target.log(), "difference").c_str());
	std::string faults = tshark(fabric.pcap(), "-Y '_ws.malformed || _ws.expert.severity >= error' -T fields -e "
						   "frame.number -e _ws.col.Info");
	EXPECT_EQ(faults, "");
	std::string cm = tshark(fabric.pcap(), "-Y 'infiniband.mad.mgmtclass == 0x07' -T fields -e _ws.col.Info");
	std::printf("CM MADs as tshark reads them:\n%s", cm.c_str());
	EXPECT_NE(cm.find("ConnectRequest"), std::string::npos) << cm;
	EXPECT_NE(cm.find("ConnectReply"), std::string::npos) << cm;
	EXPECT_NE(cm.find("ReadyToUse"), std::string::npos) << cm;
}

// A command issued while the target still holds its login answer is refused by Tarn
// (EBUSY) before anything is sent; once logged in, the same read goes through.
TEST_F(IbSrp, CommandBeforeLoginIsRefused) {
	make_lun(1u << 20);
	ASSERT_TRUE(target.start(fabric, lun_path, "--login-delay 1.5"));
	ASSERT_EQ(xfer_open_uri_string(&req.block, root_path().c_str()), 0);
	ASSERT_TRUE(fabric.run([&] { return target.log().find("held") != std::string::npos; }, 10000));
	uint8_t* data = buffer(BLOCK);
	EXPECT_EQ(req.read(0, 1, data, BLOCK), SRP_EBUSY);
	ASSERT_TRUE(fabric.run([&] { return req.window_changes > 0 || req.block_rc != 1; }, 15000));
	ASSERT_EQ(req.block_rc, 1) << strerror(req.block_rc);
	ASSERT_EQ(transfer(false, 0, 1, data), 0);
	EXPECT_EQ(std::memcmp(data, lun.data(), BLOCK), 0);
	EXPECT_EQ(lines_with(target.log(), "READ (10)").size() > 0, true);
	EXPECT_EQ(target.errors(), "");
}

// An SRP_RSP announcing response data past its own end: Tarn closes the device with the
// invalid-argument error rather than read past the IU.
TEST_F(IbSrp, ResponseDataPastTheEndOfTheIuClosesTheDevice) {
	make_lun(1u << 20);
	ASSERT_TRUE(target.start(fabric, lun_path, "--bad-rsp 2")); // the first read after the unit test
	open_disk();
	uint8_t* data = buffer(BLOCK);
	ASSERT_EQ(req.read(0, 1, data, BLOCK), 0);
	ASSERT_TRUE(fabric.run([&] { return req.block_rc != 1; }, 10000));
	EXPECT_EQ(req.block_rc, SRP_EINVAL) << strerror(req.block_rc);
	EXPECT_NE(req.data_rc, 0);
	EXPECT_NE(target.log().find("runs past its end"), std::string::npos) << target.log();
	EXPECT_EQ(target.errors(), "");
}

// A LUN of more blocks than 32 bits count: READ CAPACITY (10) answers its maximum, Tarn asks
// READ CAPACITY (16), and reaches the last blocks by READ (16) and WRITE (16).
TEST_F(IbSrp, LunBeyondTwoTerabytesTakesTheSixteenByteCommands) {
	const uint64_t bytes = uint64_t(3) << 40;
	make_lun(size_t(bytes), true);
	ASSERT_TRUE(target.start(fabric, lun_path));
	open_disk();
	ASSERT_EQ(req.read_capacity(), 0);
	ASSERT_TRUE(fabric.run([&] { return req.data_rc != 1; }, 10000));
	ASSERT_EQ(req.data_rc, 0);
	EXPECT_EQ(req.capacity.blocks, bytes / BLOCK);
	uint64_t last = bytes / BLOCK - 8;
	uint8_t* data = buffer(8 * BLOCK);
	ASSERT_EQ(transfer(false, last, 8, data), 0);
	EXPECT_EQ(std::memcmp(data, lun.data() + lun.size() - 8 * BLOCK, 8 * BLOCK), 0);
	std::memset(data, 0x3c, 8 * BLOCK);
	ASSERT_EQ(transfer(true, last, 8, data), 0);
	std::memset(data, 0, 8 * BLOCK);
	ASSERT_EQ(transfer(false, last, 8, data), 0);
	EXPECT_EQ(data[0], 0x3c);
	EXPECT_EQ(data[8 * BLOCK - 1], 0x3c);
	std::string log = target.log();
	for (const char* what : {"READ CAPACITY (10)", "READ CAPACITY (16)", "READ (16)", "WRITE (16)"})
		EXPECT_NE(log.find(what), std::string::npos) << what << "\n" << log;
	EXPECT_EQ(target.errors(), "");
}

} // namespace
} // namespace tarn::wire
