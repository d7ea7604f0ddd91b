// Tarn's DHCP client against a DHCP server of our own that misbehaves as servers in the
// field do (dhcp_misbehaving.py): `dhcp` either configures the device with what the
// server really said or ends with an error and leaves it unconfigured, and a second
// `dhcp` on the same device, served by the book, works.
#include "tests/wire/udp_misbehaving.h"
#include "core/settings.h"
#include "net/dhcp.h"
#include "net/dhcp_pkt.h"
#include "net/ipv4.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x49};
const std::string long_file = std::string(124, 'f') + ".efi";

struct dhcp_case {
	const char* name;     // the server's case
	int rc;               // what the DHCP session ends with
	const char* filename; // the boot file name configured, or none
};
void PrintTo(const dhcp_case& c, std::ostream* os) { *os << c.name; }

const dhcp_case dhcp_cases[] = {
	{"nak", DHCP_ETIMEDOUT, nullptr},       // offers, then refuses every request
	{"broadcast", DHCP_ETIMEDOUT, nullptr}, // offers no address a host can hold
	{"overrun", 0, nullptr},                // the last option runs past the packet: not taken
	{"zero-lease", 0, nullptr},             // nothing renews a lease here: taken
	{"long-file", 0, long_file.c_str()},    // the whole field, and nothing after it
	{"two-servers", 0, nullptr},            // the NAK of the server not asked is no answer
};

struct WireMisbehavingDhcp : wire::misbehaving_test<dhcp_case> {
	settings* device() { return netdev_settings(tap->netdev); }
	int session_rc() {
		const net_device_configurator* dhcp = find_netdev_configurator("dhcp");
		return tap->netdev->configs[dhcp - TARN_TABLE(net_device_configurators).begin()].rc;
	}
	std::string text(settings* block, const setting& s) {
		char buf[256] = {};
		int len = settings_fetch_formatted(block, &s, nullptr, nullptr, buf, sizeof(buf));
		return len < 0 ? std::string("<none>") : std::string(buf);
	}
	// The address the device holds, with the server that the registered answer names
	// and the rest of what that server hands out.
	void expect_configured_by(const std::string& server) {
		settings* block = settings_find_child(device(), DHCP_SETTINGS_NAME);
		ASSERT_NE(block, nullptr);
		setting server_id{};
		server_id.tag = DHCP_SERVER_IDENTIFIER;
		in_addr named{0};
		ASSERT_EQ(settings_fetch_raw(block, &server_id, &named, sizeof(named)), 4);
		std::string net = server.substr(0, server.rfind('.') + 1);
		std::string want = server == std::string(ipv4_ntoa(named)) ? net + "150" : net + "160";
		EXPECT_EQ(text(device(), ip_setting), want) << "named " << ipv4_ntoa(named);
		EXPECT_EQ(text(device(), netmask_setting), "255.255.255.0");
		EXPECT_EQ(text(device(), gateway_setting), ipv4_ntoa(named));
		in_addr ip;
		ASSERT_TRUE(ipv4_parse_dotted(want.c_str(), &ip));
		EXPECT_TRUE(ipv4_has_addr(tap->netdev, ip));
	}
};

TEST_P(WireMisbehavingDhcp, ConfiguredRightOrRefusedThenAGoodConfiguration) {
	RUN_INSIDE_FOR(90, "--no-dhcp");
	const dhcp_case& c = GetParam();
	std::string server = std::getenv("TARN_SERVER_IP");
	std::vector<std::string> args = {std::getenv("TARN_TAP"), c.name, server};
	if (std::string(c.name) == "two-servers") {
		std::string second = server.substr(0, server.rfind('.') + 1) + "3";
		ASSERT_EQ(std::system(("ip addr add " + second + "/24 dev " + std::getenv("TARN_TAP")).c_str()), 0);
		args.push_back(second);
	}
	tap = tap_nic_create(std::getenv("TARN_TAP"), tarn_mac);
	ASSERT_NE(tap, nullptr);
	wire::misbehaving_server peer("dhcp_misbehaving.py", args, 67);
	std::string dhcp = std::string("dhcp ") + tap->netdev->name;

	unsigned long start = currticks();
	int rc = wire::run_command(dhcp);
	EXPECT_EQ(session_rc(), c.rc) << strerror(session_rc());
	EXPECT_EQ(rc == 0, c.rc == 0) << strerror(rc);
	// However the server behaves, one `dhcp` ends within what its states allow.
	EXPECT_LT(currticks() - start, 40 * TICKS_PER_SEC);
	if (rc == 0) {
		expect_configured_by(server);
		EXPECT_EQ(text(device(), filename_setting), c.filename ? c.filename : "<none>");
	} else {
		EXPECT_EQ(settings_find_child(device(), DHCP_SETTINGS_NAME), nullptr);
		EXPECT_FALSE(ipv4_has_any_addr(tap->netdev));
	}

	rc = wire::run_command(dhcp);
	EXPECT_EQ(rc, 0) << strerror(rc);
	expect_configured_by(server);
	EXPECT_EQ(text(device(), filename_setting), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Server, WireMisbehavingDhcp, testing::ValuesIn(dhcp_cases), wire::case_name<dhcp_case>);

} // namespace
} // namespace tarn
