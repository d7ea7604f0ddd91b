// Scanning and association: the network a scan chooses, the requests the station sends
// and how long it waits for their answers, the settings that make it start again, WEP
// keys, and on a WEP network the fall back to shared key when the access point refuses
// open system, the challenge answered under the key, and when it gives up.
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
		EXPECT_EQ(memcmp(st.sim->sent.back().data() + 10, wlan_station::sta_mac, 6), 0);
		st.hear(st.auth_reply(IEEE80211_AUTH_SHARED_KEY, 4, 0));
		st.run();
		EXPECT_TRUE(st.dev->state & NET80211_AUTHENTICATED);
		EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_ASSOC_REQ), 1u);
	}
}

// The first sent frame of a management subtype, or empty.
wlan_bytes first_sent(const wlan_station& st, uint16_t subtype) {
	for (auto& f : st.sim->sent) {
		if (f.size() >= IEEE80211_HDR_LEN && (f[0] & 0xfc) == subtype)
			return f;
	}
	return {};
}

// What the station asks for: open-system authentication, transaction 1, status 0; an
// association with the capabilities it has (privacy when the network has a cipher),
// listen interval 1, its SSID, 8 rates, the RSN element, the other 4 rates. What it takes
// from the answers: the beacon interval in microseconds and the association id.
TEST(WlanAssoc, TheRequestsTheStationSends) {
	// The beacon's rates, ascending.
	const wlan_bytes rates = {IEEE80211_IE_RATES, 8, 0x82, 0x84, 0x8b, 0x0c, 0x12, 0x96, 0x18, 0x24},
			 ext = {IEEE80211_IE_EXT_RATES, 4, 0x30, 0x48, 0x60, 0x6c};
	for (wlan_sec sec : {wlan_sec::open, wlan_sec::wep, wlan_sec::ccmp}) {
		SCOPED_TRACE(int(sec));
		wlan_station st(sec);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		wlan_bytes auth = first_sent(st, IEEE80211_STYPE_AUTH),
			   assoc = first_sent(st, IEEE80211_STYPE_ASSOC_REQ);
		ASSERT_FALSE(auth.empty());
		ASSERT_FALSE(assoc.empty());
		for (const wlan_bytes* f : {&auth, &assoc}) {
			EXPECT_EQ(wlan_bytes(f->begin() + 4, f->begin() + 10),
				  wlan_bytes(wlan_station::bssid, wlan_station::bssid + 6));
			EXPECT_EQ(wlan_bytes(f->begin() + 10, f->begin() + 16),
				  wlan_bytes(wlan_station::sta_mac, wlan_station::sta_mac + 6));
			EXPECT_EQ(wlan_bytes(f->begin() + 16, f->begin() + 22),
				  wlan_bytes(wlan_station::bssid, wlan_station::bssid + 6));
		}
		EXPECT_EQ(wlan_bytes(auth.begin() + 24, auth.end()), (wlan_bytes{0, 0, 1, 0, 0, 0}));
		wlan_bytes want = {uint8_t(sec == wlan_sec::open ? 0x21 : 0x31), 0x04, 1, 0, IEEE80211_IE_SSID, 7};
		want.insert(want.end(), wlan_station::ssid, wlan_station::ssid + 7);
		want.insert(want.end(), rates.begin(), rates.end());
		if (sec == wlan_sec::ccmp)
			want.insert(want.end(), st.dev->rsn_ie, st.dev->rsn_ie + 24);
		want.insert(want.end(), ext.begin(), ext.end());
		EXPECT_EQ(wlan_bytes(assoc.begin() + 24, assoc.end()), want);
		EXPECT_EQ(st.dev->tx_beacon_interval, 100u * 1024);
		EXPECT_EQ(st.dev->aid, 0xc001);
	}
}

// A request unanswered for 1024 ticks is still awaited; at 1025 it goes again, once; a
// second that goes unanswered as long ends the attempt with the timed-out error and the
// scan starts again. A handshake that has not finished 5 × 1024 ticks after association
// is left with reason 15.
TEST(WlanAssoc, HowLongAnswersAreAwaited) {
	{
		wlan_station st(wlan_sec::open);
		ASSERT_TRUE(st.bring_to(wlan_stage::authenticating));
		auto* actx = static_cast<net80211_assoc_ctx*>(st.dev->ctx);
		const struct {
			uint32_t after; // ticks since the request last sent
			unsigned requests;
			bool trying;
		} waits[] = {{1024, 1, true}, {1025, 2, true}, {1024, 2, true}, {1025, 2, false}};
		for (auto& w : waits) {
			virtual_clock_set(actx->last_packet + w.after);
			st.run(16, 0);
			EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_AUTH), w.requests) << w.after;
			EXPECT_EQ(bool(st.dev->state & NET80211_PROBED), w.trying) << w.after;
			if (!w.trying) {
				EXPECT_EQ(st.netdev->link_rc, NET80211_ETIMEDOUT);
			}
		}
	}

	wlan_station hs(wlan_sec::ccmp);
	ASSERT_TRUE(hs.bring_to(wlan_stage::handshaking));
	for (uint32_t t : {4 * 1024u, 5 * 1024u + 16}) {
		hs.run(16, t / 16);
		bool left = t > 5 * 1024;
		EXPECT_EQ(hs.count_mgmt(IEEE80211_STYPE_DEAUTH), left ? 1u : 0u) << t;
		if (left) {
			EXPECT_EQ(hs.mgmt_sent.back().second, IEEE80211_REASON_4WAY_TIMEOUT);
			EXPECT_EQ(hs.netdev->link_rc,
				  net80211_code_error(IEEE80211_REASON_4WAY_TIMEOUT | NET80211_IS_REASON));
		}
	}
}

// A scan keeps, of each name, the frame heard strongest, and chooses the strongest
// network; a named scan ends 1024 ticks after it began once its network is heard, one for
// any network 2048 ticks after.
TEST(WlanAssoc, TheNetworkAScanChooses) {
	struct heard {
		uint8_t ap; // the last byte of its BSSID
		const char* name;
		int signal;
	};
	const struct {
		const char* what;
		bool named;
		std::vector<heard> frames;
		uint8_t chosen;
	} cases[] = {
		{"one name, the weaker first", true, {{0x01, "tarnnet", -70}, {0x02, "tarnnet", -40}}, 0x02},
		{"one name, the stronger first", true, {{0x02, "tarnnet", -40}, {0x01, "tarnnet", -70}}, 0x02},
		{"two names", false, {{0x01, "tarnnet", -40}, {0x02, "other", -30}, {0x01, "tarnnet", -20}}, 0x01},
	};
	for (auto& c : cases) {
		wlan_station st(wlan_sec::open);
		if (!c.named)
			delete_setting(netdev_settings(st.netdev), &ssid_setting);
		ASSERT_TRUE(st.bring_to(wlan_stage::scanning)) << c.what;
		uint32_t start = static_cast<net80211_probe_ctx*>(st.dev->ctx)->ticks_start;
		for (auto& h : c.frames) {
			wlan_bytes ies = {IEEE80211_IE_SSID, uint8_t(strlen(h.name))};
			ies.insert(ies.end(), h.name, h.name + strlen(h.name));
			wlan_bytes b = st.beacon(IEEE80211_STYPE_BEACON, ies, st.capability());
			b[15] = b[21] = h.ap;
			st.hear(b, h.signal);
		}
		st.run(16, 0);
		for (uint32_t at : {1023u, 1024u, 2047u, 2048u}) {
			virtual_clock_set(start + at);
			st.run(16, 0);
			bool ended = at >= (c.named ? 1024u : 2048u);
			ASSERT_EQ(bool(st.dev->state & NET80211_PROBED), ended) << c.what << " at " << at;
			if (ended)
				break;
		}
		EXPECT_EQ(st.dev->bssid[5], c.chosen) << c.what;
	}
}

// Settings stored while the station is associated start it again only when they change
// what it joined: another name, but not the name it has nor other settings; a station
// that joined whatever network it heard keeps it when the name stays empty.
TEST(WlanAssoc, SettingsThatStartTheAssociationAgain) {
	const struct {
		const char* what;
		bool any;           // joined with no name set
		const char* stored; // a new name, or nullptr for another setting
		bool again;
	} cases[] = {
		{"the same name", false, "tarnnet", false},   {"another name", false, "other", true},
		{"another setting", false, nullptr, false},   {"another setting, any network", true, nullptr, false},
		{"a name, any network", true, "other", true},
	};
	for (auto& c : cases) {
		wlan_station st(wlan_sec::open);
		settings* set = netdev_settings(st.netdev);
		if (c.any)
			delete_setting(set, &ssid_setting);
		ASSERT_TRUE(st.bring_to(wlan_stage::up)) << c.what;
		if (c.stored) {
			settings_store(set, &ssid_setting, c.stored, strlen(c.stored));
		} else {
			const uint8_t mask[4] = {255, 255, 0, 0};
			settings_store(set, &netmask_setting, mask, 4);
		}
		st.run();
		EXPECT_EQ(netdev_link_ok(st.netdev), !c.again) << c.what;
	}
}

// A WEP key is 5, 13 or 16 bytes: another length fails before authentication. A key
// changed while joined goes into the cipher in place; one removed, or one set on an open
// network, starts the association again.
TEST(WlanAssoc, WepKeys) {
	for (size_t len : {4, 5, 6, 12, 13, 14, 16, 17}) {
		wlan_station st(wlan_sec::wep);
		const wlan_bytes key(len, 'k');
		settings_store(netdev_settings(st.netdev), &key_setting, key.data(), len);
		bool good = len == 5 || len == 13 || len == 16;
		EXPECT_EQ(st.bring_to(wlan_stage::authenticating), good) << len << " bytes";
		if (!good) {
			EXPECT_EQ(st.netdev->link_rc, WEP_EINVAL) << len << " bytes";
		}
	}
	const struct {
		wlan_sec sec;
		const char* key; // nullptr: removed
		bool again;
	} changes[] = {
		{wlan_sec::wep, "other", false}, {wlan_sec::wep, nullptr, true}, {wlan_sec::open, "other", true}};
	for (auto& c : changes) {
		wlan_station st(c.sec);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		settings* set = netdev_settings(st.netdev);
		if (c.key)
			settings_store(set, &key_setting, c.key, strlen(c.key));
		else
			delete_setting(set, &key_setting);
		st.run();
		EXPECT_EQ(netdev_link_ok(st.netdev), !c.again) << (c.key ? c.key : "removed");
		if (c.sec == wlan_sec::wep && c.key) {
			// The access point's frames under the new key are read.
			sec80211_install(&st.ap_pairwise, NET80211_CRYPT_WEP, c.key, int(strlen(c.key)), nullptr);
			st.ap_keys = true;
			uint32_t good = st.netdev->rx_stats.good;
			st.hear(st.data(0x0800, wlan_bytes(28, 0x45), true));
			st.run();
			EXPECT_EQ(st.netdev->rx_stats.good, good + 1);
		}
	}
}

} // namespace
} // namespace tarn
