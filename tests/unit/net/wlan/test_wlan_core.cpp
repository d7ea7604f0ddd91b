// The 802.11 device core: the link layer's pull of data frames and the receive path's
// duplicate filter, on a station joined to the access point of the test process.
#include <gtest/gtest.h>
#include <string.h>
#include "net/netdevice.h"
#include "tests/platform/wlan_station.h"

namespace tarn {
namespace {

using namespace test;

// A data frame: frame control, the three addresses, an LLC/SNAP header for IPv4.
wlan_bytes data_frame(uint16_t fc, const wlan_bytes& a1, size_t len) {
	wlan_bytes f = {uint8_t(fc), uint8_t(fc >> 8), 0, 0};
	f.insert(f.end(), a1.begin(), a1.end());
	f.insert(f.end(), wlan_station::bssid, wlan_station::bssid + 6);
	f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x0c, 0x10, 0x00, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00});
	f.resize(len, 0x5a);
	return f;
}

TEST(WlanCore, PullTakesOnlyFromDsDataWithItsSnapHeader) {
	wlan_station st(wlan_sec::open);
	const wlan_bytes sta(wlan_station::sta_mac, wlan_station::sta_mac + 6);
	const wlan_bytes bcast(6, 0xff), mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	wlan_bytes bad_snap = data_frame(0x0208, sta, 40);
	bad_snap[26] = 0x04;
	const struct {
		const char* what;
		wlan_bytes frame;
		int rc;
		unsigned flags;
	} cases[] = {
		{"FromDS", data_frame(0x0208, sta, 40), 0, 0},
		{"exactly the headers", data_frame(0x0208, sta, 32), 0, 0},
		{"to broadcast", data_frame(0x0208, bcast, 40), 0, LL_MULTICAST | LL_BROADCAST},
		{"to a group", data_frame(0x0208, mcast, 40), 0, LL_MULTICAST},
		{"one byte short", data_frame(0x0208, sta, 31), NET80211_EINVAL_PKT_TOO_SHORT, 0},
		{"protocol version 1", data_frame(0x0209, sta, 40), NET80211_EINVAL_PKT_VERSION, 0},
		{"a management frame", data_frame(0x0200, sta, 40), NET80211_EINVAL_PKT_NOT_DATA, 0},
		{"QoS data", data_frame(0x0288, sta, 40), NET80211_EINVAL_PKT_NOT_DATA, 0},
		{"ToDS", data_frame(0x0108, sta, 40), NET80211_EINVAL_PKT_NOT_FROMDS, 0},
		{"ToDS and FromDS", data_frame(0x0308, sta, 40), NET80211_EINVAL_PKT_NOT_FROMDS, 0},
		{"neither", data_frame(0x0008, sta, 40), NET80211_EINVAL_PKT_NOT_FROMDS, 0},
		{"not SNAP", bad_snap, NET80211_EINVAL_PKT_LLC_HEADER, 0},
	};
	for (auto& c : cases) {
		io_buffer* iobuf = alloc_iob(c.frame.size());
		memcpy(iob_put(iobuf, c.frame.size()), c.frame.data(), c.frame.size());
		const void *dest = nullptr, *source = nullptr;
		uint16_t proto = 0;
		unsigned flags = 0xff;
		EXPECT_EQ(net80211_ll_pull(st.netdev, iobuf, &dest, &source, &proto, &flags), c.rc) << c.what;
		if (c.rc == 0) {
			EXPECT_EQ(iob_len(iobuf), c.frame.size() - 32) << c.what;
			EXPECT_EQ(memcmp(dest, c.frame.data() + 4, 6), 0) << c.what;
			EXPECT_EQ(memcmp(source, c.frame.data() + 16, 6), 0) << c.what;
			EXPECT_EQ(proto, htons(0x0800)) << c.what;
			EXPECT_EQ(flags, c.flags) << c.what;
		}
		free_iob(iobuf);
	}
}

// Only the frame just before is remembered: the same sequence control again is dropped,
// the same frame after any other is taken again.
TEST(WlanCore, DuplicateFilterDropsOnlyTheImmediateRepeat) {
	wlan_station st(wlan_sec::open);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	auto frame = [&](uint16_t seq, bool retry) {
		wlan_bytes f = st.data(0x0800, wlan_bytes(28, 0x45), false);
		f[1] |= retry ? 0x08 : 0;
		f[22] = uint8_t(seq);
		f[23] = uint8_t(seq >> 8);
		return f;
	};
	const struct {
		uint16_t seq;
		bool retry;
		bool taken;
	} cases[] = {
		{0x7770, false, true}, {0x7770, true, false},  {0x7770, false, false}, {0x7780, false, true},
		{0x7770, false, true}, {0x7771, false, false}, // a fragment of that frame: no series open
		{0x7770, true, true},
	};
	for (auto& c : cases) {
		uint32_t good = st.netdev->rx_stats.good;
		st.hear(frame(c.seq, c.retry));
		st.run(4);
		EXPECT_EQ(st.netdev->rx_stats.good - good, c.taken ? 1u : 0u)
			<< std::hex << c.seq << (c.retry ? " retry" : "");
	}
	// A management frame in between counts as the frame before.
	uint32_t good = st.netdev->rx_stats.good;
	wlan_bytes f = frame(0x7790, false), b = st.beacon();
	b[22] = 0xa0, b[23] = 0x77;
	st.hear(f);
	st.hear(b);
	st.hear(f);
	st.run(4);
	EXPECT_EQ(st.netdev->rx_stats.good - good, 2u);
}

} // namespace
} // namespace tarn
