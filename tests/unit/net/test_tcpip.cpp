// The Internet checksum and local port binding.
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>
#include "core/timer.h"
#include "net/tcpip.h"

namespace tarn {
namespace {

// RFC 1071 done the slow, obvious way: big-endian words, end-around carry.
uint16_t reference_chksum(uint16_t partial, const uint8_t* p, size_t len) {
	uint32_t sum = static_cast<uint16_t>(~partial);
	// The routine sums words in memory order; on this little-endian machine the word at
	// p[i] is p[i] | p[i+1] << 8.
	for (size_t i = 0; i < len; i += 2) {
		sum += p[i] | (i + 1 < len ? p[i + 1] << 8 : 0);
		sum = (sum & 0xffff) + (sum >> 16);
	}
	return static_cast<uint16_t>(~sum);
}

TEST(Chksum, Rfc1071Example) {
	const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	uint16_t c = tcpip_chksum(data, sizeof(data));
	const uint8_t* b = reinterpret_cast<const uint8_t*>(&c);
	EXPECT_EQ(b[0], 0x22);
	EXPECT_EQ(b[1], 0x0d);
	// An odd last byte is padded with zero.
	const uint8_t odd[] = {0x12, 0x34, 0x56};
	const uint8_t padded[] = {0x12, 0x34, 0x56, 0x00};
	EXPECT_EQ(tcpip_chksum(odd, 3), tcpip_chksum(padded, 4));
}

TEST(Chksum, MatchesReferenceForEveryLengthAlignmentAndPartial) {
	std::mt19937 rng(1071);
	std::vector<uint8_t> buf(2048 + 16);
	for (auto& b : buf)
		b = static_cast<uint8_t>(rng());
	// All-ones data drives the 64-bit sums through their carries.
	std::vector<uint8_t> ones(buf.size(), 0xff);
	for (auto* data : {&buf, &ones}) {
		for (size_t align = 0; align < 8; align++) {
			for (size_t len = 0; len <= 600; len++) {
				uint16_t partial = static_cast<uint16_t>(rng());
				const uint8_t* p = data->data() + align;
				ASSERT_EQ(tcpip_continue_chksum(partial, p, len), reference_chksum(partial, p, len))
					<< "align " << align << " len " << len;
			}
			const uint8_t* p = data->data() + align;
			ASSERT_EQ(tcpip_chksum(p, 2048), reference_chksum(0, p, 2048));
		}
	}
}

TEST(Chksum, ContinuesAcrossPiecesAndChecksToZero) {
	std::mt19937 rng(7);
	std::vector<uint8_t> data(1000);
	for (auto& b : data)
		b = static_cast<uint8_t>(rng());
	uint16_t whole = tcpip_chksum(data.data(), data.size());
	uint16_t part = tcpip_chksum(data.data(), 314);
	part = tcpip_continue_chksum(part, data.data() + 314, 400);
	part = tcpip_continue_chksum(part, data.data() + 714, 286);
	EXPECT_EQ(part, whole);

	// A correct IPv4 header checks to 0.
	uint8_t hdr[20] = {0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	uint16_t c = tcpip_chksum(hdr, sizeof(hdr));
	memcpy(&hdr[10], &c, 2);
	EXPECT_EQ(tcpip_chksum(hdr, sizeof(hdr)), 0);
}

std::vector<int> tried;
int taken_below;
int record_port(int port) {
	tried.push_back(port);
	return port < taken_below ? -1 : port;
}

TEST(Bind, RangesAndGivenPort) {
	taken_below = 0;
	for (int round = 0; round < 200; round++) {
		tried.clear();
		int port = tcpip_bind(nullptr, record_port);
		ASSERT_GE(port, 1025);
		ASSERT_LE(port, 65535);
		sockaddr_tcpip priv{};
		priv.st_flags = TCPIP_BIND_PRIVILEGED;
		port = tcpip_bind(&priv, record_port);
		ASSERT_GE(port, 1);
		ASSERT_LE(port, 1023);
	}
	// A given port is the only one tried, whatever the answer.
	sockaddr_tcpip given{};
	given.st_port = htons(68);
	tried.clear();
	taken_below = 100;
	EXPECT_LT(tcpip_bind(&given, record_port), 0);
	EXPECT_EQ(tried, std::vector<int>{68});
	// An exhausted range is "address in use", and 0 and 1024 are never offered.
	taken_below = 1 << 20;
	tried.clear();
	EXPECT_EQ(tcpip_bind(nullptr, record_port), TCPIP_EADDRINUSE);
	std::set<int> seen(tried.begin(), tried.end());
	EXPECT_EQ(seen.size(), 65535u - 1024u);
	EXPECT_FALSE(seen.count(0) || seen.count(1024));
}

} // namespace
} // namespace tarn
