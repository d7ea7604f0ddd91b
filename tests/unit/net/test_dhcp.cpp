// The DHCP client on a test NIC under the virtual clock: offers and priorities,
// ProxyDHCP, time-outs and back-off, a blocked link, NAK, boot-server discovery.
#include "tests/unit/net/ip_frames.h"
#include "net/dhcp.h"
#include "net/dhcp_pkt.h"

namespace tarn {
namespace {
using namespace net_test;

const in_addr server_ip = ip(10, 0, 0, 1);
const in_addr proxy_ip = ip(10, 0, 0, 50);
const in_addr offered = ip(10, 0, 0, 100);
const in_addr bcast = ip(255, 255, 255, 255);

struct sent_dhcp {
	in_addr src, dest;
	uint16_t dport;
	bytes msg;
	dhcp_packet pkt;
	uint8_t type() { return option(DHCP_MESSAGE_TYPE).empty() ? 0 : option(DHCP_MESSAGE_TYPE)[0]; }
	bytes option(unsigned tag) {
		uint8_t buf[256];
		int len = dhcppkt_fetch(&pkt, tag, buf, sizeof(buf));
		return len < 0 ? bytes{} : bytes(buf, buf + len);
	}
};

struct DhcpTest : ip_fixture {
	test_nic* nic = nullptr;
	size_t seen = 0;
	std::vector<std::unique_ptr<sent_dhcp>> out;

	net_device_configuration& config() {
		const net_device_configurator* dhcp = find_netdev_configurator("dhcp");
		return nic->netdev->configs[dhcp - TARN_TABLE(net_device_configurators).begin()];
	}
	void start() {
		nic = add_open(mac_a);
		ASSERT_EQ(netdev_configure(nic->netdev, find_netdev_configurator("dhcp")), 0);
	}
	// Ends the session and drops the device, for the next row of a table.
	void stop() {
		netdev_close(nic->netdev);
		EXPECT_EQ(config().rc, NETDEV_ECANCELED);
		test_nic_remove(nic);
		nics.clear();
		out.clear();
		seen = 0;
	}
	// Collects the DHCP messages sent since the last call.
	void collect() {
		for (; seen < nic->sent.size(); seen++) {
			bytes& f = nic->sent[seen];
			if (f.size() < 14 + 28 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17)
				continue;
			auto m = std::make_unique<sent_dhcp>();
			memcpy(&m->src, &f[14 + 12], 4);
			memcpy(&m->dest, &f[14 + 16], 4);
			m->dport = uint16_t(f[14 + 22] << 8 | f[14 + 23]);
			m->msg = bytes(f.begin() + 14 + 28, f.end());
			EXPECT_GE(m->msg.size(), sizeof(dhcphdr));
			dhcppkt_init(&m->pkt, m->msg.data(), m->msg.size());
			out.push_back(std::move(m));
		}
	}
	// Moves the clock in small steps, firing a due timer at once: how late the run queue
	// would let it fire depends on where earlier tests left the queue's rotation.
	void wait(unsigned long ticks) {
		for (unsigned long t = 0; t < ticks; t += 8) {
			virtual_clock_advance(8);
			retry_timers_fire();
			run_steps(2);
		}
		collect();
	}
	sent_dhcp& last() {
		collect();
		EXPECT_FALSE(out.empty());
		return *out.back();
	}
	uint32_t xid() { return last().pkt.dhcphdr->xid; }

	struct option_value {
		unsigned tag;
		bytes value;
	};
	void reply(uint8_t msgtype, in_addr yiaddr, in_addr server_id, std::vector<option_value> opts = {},
		   uint16_t sport = BOOTPS_PORT, in_addr src = server_ip, uint32_t xid_override = 0, bool cookie = true,
		   in_addr dest = bcast) {
		uint8_t buf[DHCP_MIN_LEN];
		dhcp_packet pkt;
		ASSERT_EQ(dhcp_create_packet(&pkt, nic->netdev, msgtype, xid_override ? xid_override : xid(), nullptr,
					     0, buf, sizeof(buf)),
			  0);
		pkt.dhcphdr->op = BOOTP_REPLY;
		pkt.dhcphdr->yiaddr = yiaddr;
		if (msgtype == DHCPNONE)
			dhcppkt_store(&pkt, DHCP_MESSAGE_TYPE, nullptr, 0);
		if (server_id.s_addr) {
			ASSERT_EQ(dhcppkt_store(&pkt, DHCP_SERVER_IDENTIFIER, &server_id, 4), 0);
		}
		for (auto& o : opts)
			ASSERT_EQ(dhcppkt_store(&pkt, o.tag, o.value.data(), o.value.size()), 0);
		if (!cookie)
			pkt.dhcphdr->magic = 0;
		bytes payload(buf, buf + dhcppkt_len(&pkt));
		test_nic_inject(nic, udp_frame(eth_broadcast, src, dest, sport, BOOTPC_PORT, payload));
		// Other tests' timers may be due too; one fires per step.
		run_steps(8);
		collect();
	}
	settings* dhcp_block() { return settings_find_child(netdev_settings(nic->netdev), DHCP_SETTINGS_NAME); }
	settings* root_block(const char* name) { return settings_find_child(settings_root(), name); }

	void TearDown() override {
		for (const char* name : {PROXYDHCP_SETTINGS_NAME, PXEBS_SETTINGS_NAME}) {
			if (settings* s = root_block(name))
				settings_unregister(s);
		}
		ip_fixture::TearDown();
	}
};

const bytes pxeclient = {'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'};
bytes be(in_addr a) { return addr_bytes(a); }

TEST_F(DhcpTest, OfferRequestAckConfiguresDevice) {
	start();
	run_steps(4);
	sent_dhcp& discover = last();
	EXPECT_EQ(discover.type(), DHCPDISCOVER);
	EXPECT_EQ(discover.dest.s_addr, bcast.s_addr);
	EXPECT_EQ(discover.src.s_addr, 0u);
	EXPECT_EQ(discover.dport, BOOTPS_PORT);
	EXPECT_EQ(ntohs(discover.pkt.dhcphdr->secs), 4);
	EXPECT_EQ(discover.pkt.dhcphdr->xid, dhcp_last_xid);

	// A plain offer waits for better ones for 2048 ticks in discovery.
	reply(DHCPOFFER, offered, server_ip, {{DHCP_SUBNET_MASK, be(ip(255, 255, 255, 0))}});
	wait(1500);
	for (auto& m : out)
		EXPECT_EQ(m->type(), DHCPDISCOVER);
	wait(2048);
	sent_dhcp& request = last();
	ASSERT_EQ(request.type(), DHCPREQUEST);
	EXPECT_EQ(request.option(DHCP_SERVER_IDENTIFIER), be(server_ip));
	EXPECT_EQ(request.option(DHCP_REQUESTED_ADDRESS), be(offered));
	EXPECT_TRUE(ntohs(request.pkt.dhcphdr->secs) & 2);
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);

	// Replies for someone else are ignored.
	reply(DHCPACK, offered, server_ip, {}, BOOTPS_PORT, server_ip, xid() ^ 1);
	reply(DHCPACK, offered, server_ip, {}, BOOTPS_PORT, server_ip, 0, false);
	EXPECT_EQ(dhcp_block(), nullptr);

	reply(DHCPACK, offered, server_ip,
	      {{DHCP_SUBNET_MASK, be(ip(255, 255, 255, 0))},
	       {DHCP_ROUTERS, be(server_ip)},
	       {DHCP_BOOTFILE_NAME, {'b', 'o', 'o', 't'}}});
	EXPECT_EQ(config().rc, 0);
	ASSERT_NE(dhcp_block(), nullptr);
	in_addr got{0};
	settings_fetch_ipv4(netdev_settings(nic->netdev), &ip_setting, &got);
	EXPECT_EQ(got.s_addr, offered.s_addr);
	EXPECT_TRUE(ipv4_has_addr(nic->netdev, offered));
	EXPECT_EQ(root_block(PROXYDHCP_SETTINGS_NAME), nullptr);
}

TEST_F(DhcpTest, OfferPriorities) {
	struct {
		int8_t first, second;
		in_addr want;
	} cases[] = {
		{0, 5, ip(10, 0, 0, 102)},
		{5, 0, ip(10, 0, 0, 101)},
		{0, 0, ip(10, 0, 0, 102)},
		{0, -1, ip(10, 0, 0, 101)},
	};
	for (auto& c : cases) {
		start();
		run_steps(4);
		reply(DHCPOFFER, ip(10, 0, 0, 101), server_ip, {{DHCP_EB_PRIORITY, {uint8_t(c.first)}}});
		reply(DHCPOFFER, ip(10, 0, 0, 102), ip(10, 0, 0, 2), {{DHCP_EB_PRIORITY, {uint8_t(c.second)}}});
		wait(3100);
		sent_dhcp& request = last();
		ASSERT_EQ(request.type(), DHCPREQUEST);
		EXPECT_EQ(request.option(DHCP_REQUESTED_ADDRESS), be(c.want)) << int(c.first) << " " << int(c.second);
		stop();
	}
}

// An offer of an address no host can hold is ignored as if it had not come.
TEST_F(DhcpTest, OffersOfImpossibleAddressesAreIgnored) {
	const struct {
		in_addr yiaddr;
		in_addr mask; // 0: no mask option
		bool taken;
	} cases[] = {
		{ip(255, 255, 255, 255), {0}, false},
		{ip(224, 0, 0, 1), {0}, false},
		{ip(239, 255, 255, 250), ip(255, 255, 255, 0), false},
		{ip(127, 0, 0, 1), {0}, false},
		{ip(127, 1, 2, 3), ip(255, 0, 0, 0), false},
		{ip(10, 0, 0, 255), ip(255, 255, 255, 0), false},
		{ip(10, 0, 0, 127), ip(255, 255, 255, 128), false},
		{ip(10, 0, 0, 255), {0}, true},                    // without a mask no broadcast is known
		{ip(10, 0, 0, 127), ip(255, 255, 255, 0), true},   // a host of the /24
		{ip(10, 0, 0, 255), ip(255, 255, 255, 254), true}, // a /31 has no broadcast
		{ip(10, 0, 0, 255), ip(255, 255, 255, 255), true}, // nor has a /32
		{ip(223, 255, 255, 254), {0}, true},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(ipv4_ntoa(c.yiaddr));
		start();
		run_steps(4);
		std::vector<option_value> opts = {{DHCP_EB_NO_PXEDHCP, {1}}};
		if (c.mask.s_addr)
			opts.push_back({DHCP_SUBNET_MASK, be(c.mask)});
		reply(DHCPOFFER, c.yiaddr, server_ip, opts);
		EXPECT_EQ(last().type(), c.taken ? DHCPREQUEST : DHCPDISCOVER);
		// A sound offer after it is still taken.
		if (!c.taken) {
			reply(DHCPOFFER, offered, server_ip, {{DHCP_EB_NO_PXEDHCP, {1}}});
			EXPECT_EQ(last().type(), DHCPREQUEST);
			EXPECT_EQ(last().option(DHCP_REQUESTED_ADDRESS), be(offered));
		}
		stop();
	}
}

// An ACK whose mask makes the offered address the subnet's broadcast is not taken.
TEST_F(DhcpTest, AckThatMakesTheAddressABroadcastIsIgnored) {
	const in_addr edge = ip(10, 0, 0, 127);
	start();
	run_steps(4);
	reply(DHCPOFFER, edge, server_ip, {{DHCP_EB_NO_PXEDHCP, {1}}, {DHCP_SUBNET_MASK, be(ip(255, 255, 255, 0))}});
	ASSERT_EQ(last().type(), DHCPREQUEST);
	reply(DHCPACK, edge, server_ip, {{DHCP_SUBNET_MASK, be(ip(255, 255, 255, 128))}});
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);
	EXPECT_EQ(dhcp_block(), nullptr);
	reply(DHCPACK, edge, server_ip, {{DHCP_SUBNET_MASK, be(ip(255, 255, 255, 0))}});
	EXPECT_EQ(config().rc, 0);
	EXPECT_TRUE(ipv4_has_addr(nic->netdev, edge));
}

TEST_F(DhcpTest, NoPxeDhcpSkipsProxyAndRequestsAtOnce) {
	start();
	run_steps(4);
	reply(DHCPOFFER, ip(0, 0, 0, 0), proxy_ip, {{DHCP_VENDOR_CLASS_ID, pxeclient}}, BOOTPS_PORT, proxy_ip);
	reply(DHCPOFFER, offered, server_ip, {{DHCP_EB_NO_PXEDHCP, {1}}});
	EXPECT_EQ(last().type(), DHCPREQUEST);
	reply(DHCPACK, offered, server_ip);
	EXPECT_EQ(config().rc, 0);
	EXPECT_EQ(root_block(PROXYDHCP_SETTINGS_NAME), nullptr);
}

TEST_F(DhcpTest, ProxyOfferWithMenuRegisteredAfterAck) {
	start();
	run_steps(4);
	reply(DHCPOFFER, offered, server_ip);
	// The PXE answer moves discovery on at once.
	reply(DHCPOFFER, ip(0, 0, 0, 0), proxy_ip,
	      {{DHCP_VENDOR_CLASS_ID, pxeclient}, {DHCP_PXE_BOOT_MENU, {0x80, 0, 1, 'x'}}}, BOOTPS_PORT, proxy_ip);
	sent_dhcp& request = last();
	ASSERT_EQ(request.type(), DHCPREQUEST);
	EXPECT_EQ(ntohs(request.pkt.dhcphdr->secs) & 3, 3);
	reply(DHCPACK, offered, server_ip);
	EXPECT_EQ(config().rc, 0);
	EXPECT_NE(root_block(PROXYDHCP_SETTINGS_NAME), nullptr);
}

TEST_F(DhcpTest, ProxyOfferWithoutBootInfoIsAskedOnPort4011) {
	start();
	run_steps(4);
	reply(DHCPOFFER, offered, server_ip);
	reply(DHCPOFFER, ip(0, 0, 0, 0), proxy_ip, {{DHCP_VENDOR_CLASS_ID, pxeclient}}, BOOTPS_PORT, proxy_ip);
	reply(DHCPACK, offered, server_ip);
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);
	run_steps(4);
	ASSERT_EQ(neighbour_update(nic->netdev, &ipv4_protocol, &proxy_ip, mac_peer), 0);
	sent_dhcp& ask = last();
	ASSERT_EQ(ask.type(), DHCPREQUEST);
	EXPECT_EQ(ask.dest.s_addr, proxy_ip.s_addr);
	EXPECT_EQ(ask.dport, PXE_PORT);
	EXPECT_EQ(ask.src.s_addr, offered.s_addr);
	EXPECT_EQ(ask.option(DHCP_SERVER_IDENTIFIER), be(proxy_ip));
	// An answer from the wrong port, without boot information, or from a server that
	// was not asked, is not taken.
	std::vector<option_value> boot = {{DHCP_VENDOR_CLASS_ID, pxeclient},
					  {DHCP_EB_SIADDR, be(proxy_ip)},
					  {DHCP_BOOTFILE_NAME, {'p', 'x', 'e'}}};
	reply(DHCPACK, ip(0, 0, 0, 0), proxy_ip, boot, BOOTPS_PORT, proxy_ip);
	reply(DHCPACK, ip(0, 0, 0, 0), proxy_ip, {{DHCP_VENDOR_CLASS_ID, pxeclient}}, PXE_PORT, proxy_ip);
	const in_addr stranger = ip(10, 0, 0, 66);
	reply(DHCPACK, ip(0, 0, 0, 0), stranger,
	      {{DHCP_VENDOR_CLASS_ID, pxeclient},
	       {DHCP_EB_SIADDR, be(stranger)},
	       {DHCP_BOOTFILE_NAME, {'b', 'a', 'd'}}},
	      PXE_PORT, stranger);
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);
	reply(DHCPACK, ip(0, 0, 0, 0), proxy_ip, boot, PXE_PORT, proxy_ip);
	EXPECT_EQ(config().rc, 0);
	settings* proxy = root_block(PROXYDHCP_SETTINGS_NAME);
	ASSERT_NE(proxy, nullptr);
	char file[16];
	EXPECT_EQ(settings_fetch_string(proxy, &filename_setting, file, sizeof(file)), 3);
	EXPECT_STREQ(file, "pxe");
}

TEST_F(DhcpTest, SilentProxyStillSucceeds) {
	start();
	run_steps(4);
	reply(DHCPOFFER, offered, server_ip);
	reply(DHCPOFFER, ip(0, 0, 0, 0), proxy_ip, {{DHCP_VENDOR_CLASS_ID, pxeclient}}, BOOTPS_PORT, proxy_ip);
	reply(DHCPACK, offered, server_ip);
	wait(2000);
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);
	// The wait is checked when the retransmission timer next fires.
	wait(2100);
	EXPECT_EQ(config().rc, 0);
	EXPECT_NE(dhcp_block(), nullptr);
	EXPECT_EQ(root_block(PROXYDHCP_SETTINGS_NAME), nullptr);
}

TEST_F(DhcpTest, NoAnswerBacksOffAndTimesOut) {
	start();
	std::vector<unsigned long> times;
	for (unsigned long t = 0; t < 40000 && config().rc == EINPROGRESS_CONFIG; t += 8) {
		virtual_clock_advance(8);
		run_steps(2);
		size_t before = out.size();
		collect();
		if (out.size() != before)
			times.push_back(t);
	}
	EXPECT_EQ(config().rc, DHCP_ETIMEDOUT);
	// Sent at once, then after 1, 2 and 4 seconds; the 8-second wait ends it.
	ASSERT_EQ(times.size(), 4u);
	EXPECT_NEAR(double(times[1] - times[0]), 1024, 16);
	EXPECT_NEAR(double(times[2] - times[1]), 2048, 16);
	EXPECT_NEAR(double(times[3] - times[2]), 4096, 16);
}

TEST_F(DhcpTest, BlockedLinkDefersDiscovery) {
	nic = add_open(mac_a);
	netdev_link_block(nic->netdev, 5000);
	ASSERT_EQ(netdev_configure(nic->netdev, find_netdev_configurator("dhcp")), 0);
	wait(4900);
	EXPECT_TRUE(out.empty());
	wait(1100);
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out[0]->type(), DHCPDISCOVER);
}

TEST_F(DhcpTest, BlockedLinkWaitsAtMostSixtyDeferrals) {
	nic = add_open(mac_a);
	netdev_link_block(nic->netdev, 200000);
	ASSERT_EQ(netdev_configure(nic->netdev, find_netdev_configurator("dhcp")), 0);
	wait(59 * 1024);
	EXPECT_TRUE(out.empty());
	wait(3 * 1024);
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out[0]->type(), DHCPDISCOVER);
	netdev_link_unblock(nic->netdev);
}

// The withdrawn offer is forgotten with its priority: a plainer offer from another
// server is taken in the discovery that follows.
TEST_F(DhcpTest, NakRestartsDiscovery) {
	start();
	run_steps(4);
	reply(DHCPOFFER, offered, server_ip, {{DHCP_EB_NO_PXEDHCP, {1}}, {DHCP_EB_PRIORITY, {5}}});
	ASSERT_EQ(last().type(), DHCPREQUEST);
	// A NAK from another server is not ours to act on.
	reply(DHCPNAK, ip(0, 0, 0, 0), ip(10, 0, 0, 2));
	run_steps(4);
	EXPECT_EQ(last().type(), DHCPREQUEST);
	reply(DHCPNAK, ip(0, 0, 0, 0), server_ip);
	run_steps(4);
	EXPECT_EQ(last().type(), DHCPDISCOVER);
	EXPECT_EQ(config().rc, EINPROGRESS_CONFIG);
	reply(DHCPOFFER, ip(10, 0, 0, 102), ip(10, 0, 0, 2), {{DHCP_EB_NO_PXEDHCP, {1}}});
	sent_dhcp& request = last();
	ASSERT_EQ(request.type(), DHCPREQUEST);
	EXPECT_EQ(request.option(DHCP_REQUESTED_ADDRESS), be(ip(10, 0, 0, 102)));
	EXPECT_EQ(request.option(DHCP_SERVER_IDENTIFIER), be(ip(10, 0, 0, 2)));
}

// A server that offers and then refuses every request: the session starts again each
// time, yet ends with its time-out once an unanswered one would have.
TEST_F(DhcpTest, ServerThatAlwaysRefusesEndsTheSession) {
	start();
	run_steps(4);
	unsigned long began = currticks();
	unsigned naks = 0;
	for (unsigned i = 0; i < 200 && config().rc == EINPROGRESS_CONFIG; i++) {
		if (last().type() == DHCPREQUEST) {
			reply(DHCPNAK, ip(0, 0, 0, 0), server_ip);
			naks++;
		} else {
			reply(DHCPOFFER, offered, server_ip);
		}
		wait(512);
	}
	EXPECT_EQ(config().rc, DHCP_ETIMEDOUT);
	EXPECT_GE(naks, 2u); // it did start again
	unsigned long took = currticks() - began;
	EXPECT_GT(took, 31 * TICKS_PER_SEC);
	EXPECT_LT(took, 36 * TICKS_PER_SEC);
}

TEST_F(DhcpTest, SecondSessionFindsPortInUse) {
	start();
	test_nic* other = add_open(mac_b);
	EXPECT_EQ(netdev_configure(other->netdev, find_netdev_configurator("dhcp")), UDP_EADDRINUSE);
}

// A settings block holding the PXE options boot-server discovery reads.
struct pxe_options {
	uint8_t buf[DHCP_MIN_LEN];
	dhcp_packet pkt;
	explicit pxe_options(net_device* netdev) {
		EXPECT_EQ(dhcp_create_packet(&pkt, netdev, DHCPACK, 0, nullptr, 0, buf, sizeof(buf)), 0);
		ref_init(&pkt.refcnt, ref_no_free);
	}
	~pxe_options() {
		if (pkt.settings.parent)
			settings_unregister(&pkt.settings);
	}
};

struct job_sink {
	refcount refcnt{};
	object_interface job{};
	int rc = 1;
	static void close(job_sink* s, int rc) {
		s->rc = rc;
		interface_shutdown(&s->job, rc);
	}
};
constexpr interface_operation job_sink_ops[] = {INTF_OP(interface_close, job_sink, job_sink::close)};
constexpr interface_descriptor job_sink_desc = INTF_DESC(job_sink, job, job_sink_ops);

TEST_F(DhcpTest, BootServerDiscovery) {
	nic = configured(mac_a, ip(10, 0, 0, 5), ip(255, 255, 255, 0));
	pxe_options pxe(nic->netdev);
	ASSERT_EQ(dhcppkt_store(&pxe.pkt, DHCP_PXE_DISCOVERY_CONTROL, "\x03", 1), 0);
	// Servers of type 9 only: none of type 7.
	bytes servers = cat({{9, 0, 1}, be(ip(10, 0, 0, 60))});
	ASSERT_EQ(dhcppkt_store(&pxe.pkt, DHCP_PXE_BOOT_SERVERS, servers.data(), servers.size()), 0);
	ASSERT_EQ(settings_register(&pxe.pkt.settings, nullptr, "test"), 0);
	job_sink sink;
	ref_init(&sink.refcnt, ref_no_free);
	intf_init(&sink.job, &job_sink_desc, &sink.refcnt);
	EXPECT_EQ(start_pxebs(&sink.job, nic->netdev, 7), DHCP_EINVAL_NO_SERVERS);

	// Only listed servers (bit 2) are accepted; broadcast goes first, to port 67.
	ASSERT_EQ(dhcppkt_store(&pxe.pkt, DHCP_PXE_DISCOVERY_CONTROL, "\x04", 1), 0);
	ASSERT_EQ(start_pxebs(&sink.job, nic->netdev, 9), 0);
	run_steps(4);
	sent_dhcp& first = last();
	EXPECT_EQ(first.type(), DHCPREQUEST);
	EXPECT_EQ(first.dest.s_addr, bcast.s_addr);
	EXPECT_EQ(first.dport, BOOTPS_PORT);
	EXPECT_EQ(first.pkt.dhcphdr->xid, 0u);
	EXPECT_EQ(first.option(DHCP_PXE_BOOT_MENU_ITEM), (bytes{9, 0, 0, 0}));
	// Servers answer at the client's address (it is in ciaddr).
	in_addr me = ip(10, 0, 0, 5);
	std::vector<option_value> item = {{DHCP_PXE_BOOT_MENU_ITEM, {9, 0, 0, 0}}};
	reply(DHCPACK, ip(0, 0, 0, 0), ip(10, 0, 0, 61), item, PXE_PORT, ip(10, 0, 0, 61), 0, true, me);
	EXPECT_EQ(sink.rc, 1);
	// Once 3072 ticks have passed (checked when the timer fires, at 7168 here) the
	// listed server is asked directly on 4011.
	wait(7000);
	EXPECT_EQ(last().dest.s_addr, bcast.s_addr);
	wait(300);
	in_addr listed = ip(10, 0, 0, 60);
	ASSERT_EQ(neighbour_update(nic->netdev, &ipv4_protocol, &listed, mac_peer), 0);
	sent_dhcp& direct = last();
	EXPECT_EQ(direct.dest.s_addr, ip(10, 0, 0, 60).s_addr);
	EXPECT_EQ(direct.dport, PXE_PORT);
	EXPECT_EQ(direct.src.s_addr, ip(10, 0, 0, 5).s_addr);
	reply(DHCPACK, ip(0, 0, 0, 0), ip(10, 0, 0, 60), {{DHCP_PXE_BOOT_MENU_ITEM, {8, 0, 0, 0}}}, PXE_PORT,
	      ip(10, 0, 0, 60), 0, true, me);
	EXPECT_EQ(sink.rc, 1);
	reply(DHCPACK, ip(0, 0, 0, 0), ip(10, 0, 0, 60), item, PXE_PORT, ip(10, 0, 0, 60), 0, true, me);
	EXPECT_EQ(sink.rc, 0);
	EXPECT_NE(root_block(PXEBS_SETTINGS_NAME), nullptr);
}

} // namespace
} // namespace tarn
