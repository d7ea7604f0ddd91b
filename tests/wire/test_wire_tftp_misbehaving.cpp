// Tarn's TFTP client against a TFTP server of our own that misbehaves as servers in the
// field do (tftp_misbehaving.py): each download is whole and right or refused with an
// error and no image, and a good download over the same device works afterwards.
#include "tests/wire/udp_misbehaving.h"
#include "net/proto/tftp.h"

namespace tarn {
namespace {

const uint8_t tarn_mac[6] = {0x02, 0x7a, 0x72, 0x6e, 0x00, 0x48};
constexpr size_t file_size = 5000; // four blocks of the largest size asked for

struct tftp_case {
	const char* name; // the server's case
	int rc;           // 0: the file arrives whole
};
void PrintTo(const tftp_case& c, std::ostream* os) { *os << c.name; }

const tftp_case tftp_cases[] = {
	{"out-of-order", 0},
	{"repeated", 0},
	{"short-middle", TFTP_EINVAL},
	{"empty-middle", TFTP_EINVAL},
	{"short-no-tsize", TFTP_EINVAL},
	{"tsize-too-big", TFTP_EINVAL},
	{"tsize-too-small", 0},
	{"oack-unasked", 0},
	{"oack-big", TFTP_EINVAL_BLKSIZE},
	{"oack-tiny", TFTP_EINVAL_BLKSIZE},
	{"oack-data-over", TFTP_EINVAL},
	{"error-half", TFTP_ENOTSUP},
	{"silent", TFTP_ETIMEDOUT},
};

using WireMisbehavingTftp = wire::misbehaving_test<tftp_case>;

TEST_P(WireMisbehavingTftp, WholeOrRefusedThenAGoodDownload) {
	RUN_INSIDE("--no-dhcp");
	tap = wire::client_tap_up(tarn_mac);
	ASSERT_NE(tap, nullptr);
	std::string server = std::getenv("TARN_SERVER_IP");
	wire::misbehaving_server peer("tftp_misbehaving.py",
				      {server, GetParam().name, "--size", std::to_string(file_size)}, 69);
	std::string file = wire::pattern(file_size);

	int rc = wire::run_command("imgfetch tftp://" + server + "/bad.bin");
	EXPECT_EQ(rc, GetParam().rc) << strerror(rc);
	wire::expect_whole_or_refused(rc, "bad.bin", file);

	rc = wire::run_command("imgfetch tftp://" + server + "/good.bin");
	EXPECT_EQ(rc, 0) << strerror(rc);
	wire::expect_whole_or_refused(rc, "good.bin", file);
}

INSTANTIATE_TEST_SUITE_P(Server, WireMisbehavingTftp, testing::ValuesIn(tftp_cases), wire::case_name<tftp_case>);

} // namespace
} // namespace tarn
