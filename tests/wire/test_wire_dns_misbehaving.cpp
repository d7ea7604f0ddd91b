// Tarn's DNS resolver against a name server of our own that misbehaves as servers in the
// field do (dns_misbehaving.py), through a download by name from dnsmasq's TFTP server:
// a name the server answers badly fails the download with an error and no image, and a
// download by a name it answers well works afterwards.
#include <sys/stat.h>
#include <fstream>
#include "tests/wire/udp_misbehaving.h"
#include "core/settings.h"
#include "net/dns.h"
#include "net/ipv4.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x4a};
constexpr size_t file_size = 3000;

struct dns_case {
	const char* name; // the server's case
	int rc;           // what the download by the badly answered name ends with
};
void PrintTo(const dns_case& c, std::ostream* os) { *os << c.name; }

const dns_case dns_cases[] = {
	{"compression-loop", DNS_EINVAL}, {"self-pointer", DNS_ETIMEDOUT},          {"other-name", DNS_ENXIO_NO_RECORD},
	{"truncated", DNS_ETIMEDOUT},     {"truncated-empty", DNS_ENXIO_NO_RECORD},
};

struct WireMisbehavingDns : wire::misbehaving_test<dns_case> {
	std::string dir = "/tmp/tarn-dns-wire-" + std::to_string(::getpid());
	void TearDown() override {
		misbehaving_test::TearDown();
		if (!wire::inside())
			std::system(("rm -rf " + wire::shell_quote(dir)).c_str());
	}
	// The folder dnsmasq serves by TFTP, made by the outer run and named to the inner.
	std::vector<std::string> serve() {
		::mkdir(dir.c_str(), 0755);
		std::ofstream(dir + "/good.bin", std::ios::binary) << wire::pattern(file_size);
		return {"--no-dhcp", "--tftp", dir};
	}
};

TEST_P(WireMisbehavingDns, RefusedThenAGoodLookup) {
	RUN_INSIDE(serve());
	tap = wire::client_tap_up(tarn_mac);
	ASSERT_NE(tap, nullptr);
	std::string server = std::getenv("TARN_SERVER_IP");
	in_addr ns;
	ASSERT_TRUE(ipv4_parse_dotted(server.c_str(), &ns));
	ASSERT_EQ(settings_store(netdev_settings(tap->netdev), &dns_setting, &ns, sizeof(ns)), 0);
	wire::misbehaving_server peer("dns_misbehaving.py", {server, GetParam().name}, 53);
	std::string file = wire::pattern(file_size);

	int rc = wire::run_command("imgfetch tftp://bad.test/good.bin");
	EXPECT_EQ(rc, GetParam().rc) << strerror(rc);
	wire::expect_whole_or_refused(rc, "good.bin", file);

	rc = wire::run_command("imgfetch tftp://good.test/good.bin");
	EXPECT_EQ(rc, 0) << strerror(rc);
	wire::expect_whole_or_refused(rc, "good.bin", file);
}

INSTANTIATE_TEST_SUITE_P(Server, WireMisbehavingDns, testing::ValuesIn(dns_cases), wire::case_name<dns_case>);

} // namespace
} // namespace tarn
