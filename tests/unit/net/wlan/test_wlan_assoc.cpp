// Scanning for any network by the names it hears, and authentication on a WEP network:
// the fall back to shared key when the access point refuses open system, the challenge
// answered under the key, and when it gives up.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "core/settings.h"
#include "net/netdevice.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_station.h"

namespace tarn {
namespace {

using namespace test;

// The body of the station's last frame, decrypted under the access point's WEP key.
wlan_bytes last_body_decrypted(wlan_station& st) {
	st.ap_install();
	wlan_bytes f = wlan_station::crypt(st.ap_pairwise, st.sim->sent.back(), false);
	return f.size() < IEEE80211_HDR_LEN ? f : wlan_bytes(f.begin() + IEEE80211_HDR_LEN, f.end());
}

// A scan for any network takes the name of a beacon or probe response of up to 32 bytes
// and joins that network; a name one byte longer is none, and nothing is joined.
TEST(WlanAssoc, AScanTakesNamesUpTo32Bytes) {
	const struct {
		uint16_t subtype;
		size_t name_len;
		bool joined;
	} cases[] = {
		{IEEE80211_STYPE_BEACON, 32, true},
		{IEEE80211_STYPE_BEACON, 33, false},
		{IEEE80211_STYPE_PROBE_RESP, 32, true},
		{IEEE80211_STYPE_PROBE_RESP, 33, false},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << (c.subtype == IEEE80211_STYPE_BEACON ? "beacon" : "probe response")
						<< ", a name of " << c.name_len << " bytes");
		wlan_station st(wlan_sec::open);
		delete_setting(netdev_settings(st.netdev), &ssid_setting);
		ASSERT_TRUE(st.bring_to(wlan_stage::scanning));
		wlan_bytes ies = {IEEE80211_IE_SSID, uint8_t(c.name_len)};
		ies.insert(ies.end(), c.name_len, 'n');
		ies.insert(ies.end(), {IEEE80211_IE_DS_PARAM, 1, wlan_station::channel});
		st.hear(st.beacon(c.subtype, ies, st.capability()));
		st.run();
		// An unnamed scan gathers for twice as long as a named one.
		virtual_clock_advance(2 * NET80211_PROBE_GATHER);
		st.run();
		EXPECT_EQ(bool(st.dev->state & NET80211_PROBED), c.joined);
		EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), c.joined ? 1u : 0u);
		if (c.joined) {
			EXPECT_EQ(std::string(st.dev->essid), std::string(c.name_len, 'n'));
			EXPECT_TRUE(st.dev->state & NET80211_AUTO_SSID);
		}
	}
}

TEST(WlanAssoc, SharedKeyFallbackAndItsEnd) {
	const struct {
		uint16_t open_status;   // the answer to open system
		bool falls_back;        // a shared-key request follows
		uint16_t shared_status; // the answer to it: 0 sends the challenge
	} cases[] = {
		{IEEE80211_STATUS_AUTH_ALGO_UNSUPP, true, 0},
		{IEEE80211_STATUS_AUTH_CHALL_INVALID, true, 0},
		{IEEE80211_STATUS_AUTH_ALGO_UNSUPP, true, IEEE80211_STATUS_AUTH_ALGO_UNSUPP},
		{IEEE80211_STATUS_FAILURE, false, 0},
	};
	wlan_bytes challenge = {IEEE80211_IE_CHALLENGE_TEXT, 128};
	for (unsigned i = 0; i < 128; i++)
		challenge.push_back(uint8_t(i * 7));
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << "status " << c.open_status << " then " << c.shared_status);
		wlan_station st(wlan_sec::wep);
		ASSERT_TRUE(st.bring_to(wlan_stage::authenticating));
		ASSERT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), 1u);
		EXPECT_EQ(st.mgmt_sent.back().second, IEEE80211_AUTH_OPEN_SYSTEM);
		st.hear(st.auth_reply(IEEE80211_AUTH_OPEN_SYSTEM, 2, c.open_status));
		st.run();
		if (!c.falls_back) {
			EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), 1u);
			EXPECT_EQ(st.netdev->link_rc, net80211_code_error(c.open_status));
			EXPECT_FALSE(st.dev->state & NET80211_PROBED) << "the scan starts again";
			continue;
		}
		ASSERT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), 2u);
		EXPECT_EQ(st.mgmt_sent.back().second, IEEE80211_AUTH_SHARED_KEY);
		if (c.shared_status) {
			st.hear(st.auth_reply(IEEE80211_AUTH_SHARED_KEY, 2, c.shared_status));
			st.run();
			EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), 2u) << "shared key is tried once";
			EXPECT_EQ(st.netdev->link_rc, net80211_code_error(c.shared_status));
			EXPECT_FALSE(st.dev->state & NET80211_PROBED);
			continue;
		}
		st.hear(st.auth_reply(IEEE80211_AUTH_SHARED_KEY, 2, 0, challenge));
		st.run();
		ASSERT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), 3u);
		wlan_bytes want = {1, 0, 3, 0, 0, 0};
		want.insert(want.end(), challenge.begin(), challenge.end());
		EXPECT_EQ(last_body_decrypted(st), want) << "the challenge goes back under the key";
		EXPECT_EQ(memcmp(st.sim->sent.back().data() + 4, wlan_station::bssid, 6), 0);
		st.hear(st.auth_reply(IEEE80211_AUTH_SHARED_KEY, 4, 0));
		st.run();
		EXPECT_TRUE(st.dev->state & NET80211_AUTHENTICATED);
		EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_ASSOC_REQ), 1u);
	}
}

} // namespace
} // namespace tarn
