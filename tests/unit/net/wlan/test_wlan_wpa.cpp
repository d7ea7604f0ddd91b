// The supplicant's side of the WPA key handshakes against the access point of the test
// process: which EAPOL-Key messages are answered, which are ignored, and what a lost
// message 4 leaves behind.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include "net/eapol.h"
#include "tests/platform/wlan_station.h"

namespace tarn {
namespace {

using namespace test;

constexpr uint16_t EAPOL = 0x888e;

void put_be16_at(wlan_bytes& f, size_t at, unsigned v) {
	f[at] = uint8_t(v >> 8);
	f[at + 1] = uint8_t(v);
}

// A message 1 is answered only while its lengths fit the frame (the EAPOL header's body
// length, the 95-byte key descriptor, the key data length) and its key information and
// descriptor type are ones a supplicant answers; a descriptor version with no handler
// ends the association. A second copy with the counter already answered is not answered
// again, up to the largest counter there is.
TEST(WlanWpa, Message1FieldsAtTheirEdgesAndRepeats) {
	const size_t kd = 4 + 95; // where the 4 bytes of key data start
	const struct {
		const char* what;
		std::function<void(wlan_bytes&)> change;
		bool answered, deauthenticated;
	} cases[] = {
		{"key data length one below what is present", [&](wlan_bytes& f) { put_be16_at(f, kd - 2, 3); }, true,
		 false},
		{"key data length as present", [](wlan_bytes&) {}, true, false},
		{"key data length one past", [&](wlan_bytes& f) { put_be16_at(f, kd - 2, 5); }, false, false},
		{"key data length 0xffff", [&](wlan_bytes& f) { put_be16_at(f, kd - 2, 0xffff); }, false, false},
		{"EAPOL body length one past the frame", [](wlan_bytes& f) { put_be16_at(f, 2, 95 + 4 + 1); }, false,
		 false},
		{"a descriptor of 95 bytes and no key data",
		 [&](wlan_bytes& f) {
			 f.resize(kd);
			 put_be16_at(f, kd - 2, 0);
			 put_be16_at(f, 2, 95);
		 },
		 true, false},
		{"a descriptor of 94 bytes",
		 [&](wlan_bytes& f) {
			 f.resize(kd - 1);
			 put_be16_at(f, 2, 94);
		 },
		 false, false},
		{"the largest replay counter", [](wlan_bytes& f) { memset(&f[4 + 5], 0xff, 8); }, true, false},
		{"no ACK bit", [](wlan_bytes& f) { f[4 + 2] &= ~EAPOL_KEY_INFO_KEY_ACK; }, false, false},
		{"descriptor type 1", [](wlan_bytes& f) { f[4] = 1; }, false, false},
		{"descriptor version 0", [](wlan_bytes& f) { f[4 + 2] &= ~EAPOL_KEY_INFO_VERSION; }, false, true},
		{"descriptor version 3", [](wlan_bytes& f) { f[4 + 2] |= 3; }, false, true},
	};
	for (auto& c : cases) {
		wlan_station st(wlan_sec::ccmp);
		ASSERT_TRUE(st.bring_to(wlan_stage::handshaking));
		wlan_bytes m1 = st.eapol_key(2 | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_ACK, 16, st.anonce,
					     {0xdd, 2, 0, 0}, ++st.replay);
		c.change(m1);
		st.hear(st.data(EAPOL, m1, false));
		st.run();
		EXPECT_EQ(st.eapol_sent.size(), c.answered ? 1u : 0u) << c.what;
		EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_DEAUTH), c.deauthenticated ? 1u : 0u) << c.what;
	}

	wlan_station st(wlan_sec::ccmp);
	ASSERT_TRUE(st.bring_to(wlan_stage::after_msg1));
	ASSERT_EQ(st.eapol_sent.size(), 1u);
	wlan_bytes snonce = st.eapol_sent[0].nonce;
	// The same counter again, even as a fresh frame: nothing.
	st.hear(st.data(EAPOL,
			st.eapol_key(2 | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_ACK, 16, st.anonce, {}, st.replay),
			false));
	st.run();
	EXPECT_EQ(st.eapol_sent.size(), 1u) << "a message 1 with the counter already answered is ignored";
	// A newer one gets a second message 2 with the same nonce.
	st.hear(st.data(EAPOL, st.msg1(), false));
	st.run();
	ASSERT_EQ(st.eapol_sent.size(), 2u);
	EXPECT_EQ(st.eapol_sent[1].nonce, snonce);
	EXPECT_EQ(st.eapol_sent[1].replay, st.replay);
	EXPECT_TRUE(st.eapol_sent[1].mic_ok);
	// The largest counter there is, then again.
	for (unsigned copy = 0; copy < 2; copy++) {
		st.replay = ~0ULL - 1;
		st.hear(st.data(EAPOL, st.msg1(), false));
		st.run();
		EXPECT_EQ(st.eapol_sent.size(), 3u) << "copy " << copy << " of the largest counter";
	}
	// And the handshake still completes.
	st.replay = 1;
	st.hear(st.data(EAPOL, st.msg3(), false));
	st.run();
	EXPECT_TRUE(netdev_link_ok(st.netdev));
}

// Once the keys are in place, a message whose replay counter is not above the last one
// accepted gets no answer, whichever way it comes; one with a newer counter does.
TEST(WlanWpa, KeyMessagesWithAnOldReplayCounterAreIgnored) {
	for (wlan_sec sec : {wlan_sec::ccmp, wlan_sec::tkip}) {
		wlan_station st(sec);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		size_t sent = st.eapol_sent.size();
		uint64_t last = st.replay;
		const struct {
			const char* what;
			bool group;
			uint64_t counter;
			bool answered;
		} cases[] = {
			{"message 3, the same counter", false, last, false},
			{"message 3, an older counter", false, last - 1, false},
			{"group message, the same counter", true, last, false},
			{"group message, a newer counter", true, last + 1, true},
			{"group message, that counter again", true, last + 1, false},
			{"message 3, a newer counter", false, last + 2, true},
			{"group message, the largest counter", true, ~0ULL, true},
			{"group message, the largest counter again", true, ~0ULL, false},
			{"message 3, one below the largest", false, ~0ULL - 1, false},
		};
		for (auto& c : cases) {
			st.replay = c.counter - 1;
			wlan_bytes m = c.group ? st.group_msg() : st.msg3();
			st.hear(st.data(EAPOL, m, true));
			st.run();
			EXPECT_EQ(st.eapol_sent.size() - sent, c.answered ? 1u : 0u)
				<< (sec == wlan_sec::tkip ? "TKIP " : "CCMP ") << c.what;
			if (st.eapol_sent.size() > sent) {
				EXPECT_TRUE(st.eapol_sent.back().mic_ok);
				EXPECT_EQ(st.eapol_sent.back().replay, c.counter);
			}
			sent = st.eapol_sent.size();
		}
		EXPECT_TRUE(netdev_link_ok(st.netdev));
	}
}

// Keys at the length of their cipher are taken, one byte longer ends the association: a
// message 3 whose key length is CCMP's 16 bytes or TKIP's 32, and a WPA group message
// whose key is at most 32 bytes.
TEST(WlanWpa, KeyLengthsAtTheirEdges) {
	const struct {
		wlan_sec sec;
		bool group;
		uint16_t len;
		bool taken;
	} cases[] = {
		{wlan_sec::ccmp, false, 16, true}, {wlan_sec::ccmp, false, 17, false},
		{wlan_sec::tkip, false, 32, true}, {wlan_sec::tkip, false, 33, false},
		{wlan_sec::tkip, true, 32, true},  {wlan_sec::tkip, true, 33, false},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << (c.sec == wlan_sec::tkip ? "TKIP " : "CCMP ")
						<< (c.group ? "group" : "pairwise") << " key of " << c.len << " bytes");
		wlan_station st(c.sec);
		ASSERT_TRUE(st.bring_to(c.group ? wlan_stage::up : wlan_stage::after_msg1));
		size_t sent = st.eapol_sent.size();
		wlan_bytes m;
		if (c.group) {
			uint8_t iv[16] = {0x31};
			uint16_t info =
				1 | EAPOL_KEY_INFO_KEY_ACK | EAPOL_KEY_INFO_KEY_MIC | EAPOL_KEY_INFO_SECURE | 0x0010;
			m = st.eapol_key(info, 32, nullptr, st.key_data_encrypt(wlan_bytes(c.len, 0x71), iv),
					 ++st.replay, iv);
		} else {
			m = st.msg3();
			put_be16_at(m, 4 + 3, c.len);
			st.eapol_sign(m);
		}
		st.hear(st.data(EAPOL, m, c.group));
		st.run();
		// Message 4 goes out before its key is installed; a group key is checked first.
		if (c.group)
			EXPECT_EQ(st.eapol_sent.size(), sent + (c.taken ? 1 : 0));
		else
			EXPECT_EQ(st.eapol_sent.size(), sent + 1);
		EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_DEAUTH), c.taken ? 0u : 1u);
		EXPECT_EQ(netdev_link_ok(st.netdev), c.taken);
	}
}

// Message 4 lost: the access point, its key not yet installed, sends message 3 again in
// the clear. The station answers it under the key it already holds, without installing
// that key afresh: a frame it took in before is still a replay afterwards.
TEST(WlanWpa, AMessage3RetriedInTheClearGetsAnotherMessage4) {
	wlan_station st(wlan_sec::ccmp);
	ASSERT_TRUE(st.bring_to(wlan_stage::after_msg1));
	st.hear(st.data(EAPOL, st.msg3(), false));
	st.run();
	ASSERT_EQ(st.eapol_sent.size(), 2u);
	EXPECT_FALSE(st.eapol_sent[1].protected_frame);
	ASSERT_TRUE(netdev_link_ok(st.netdev));

	// A protected frame from the access point, taken in once.
	st.ap_install();
	wlan_bytes ping = st.data(0x0800, wlan_bytes(28, 0x45), true);
	st.hear(ping);
	st.run();

	st.hear(st.data(EAPOL, st.msg3(), false));
	st.run();
	ASSERT_EQ(st.eapol_sent.size(), 3u) << "the retried message 3 is answered";
	const wlan_eapol_sent& m4 = st.eapol_sent[2];
	EXPECT_TRUE(m4.mic_ok);
	EXPECT_EQ(m4.replay, st.replay);
	EXPECT_EQ(m4.nonce, wlan_bytes(32, 0));
	EXPECT_TRUE(m4.protected_frame) << "the pairwise key is in use";
	EXPECT_TRUE(netdev_link_ok(st.netdev));

	uint32_t good = st.netdev->rx_stats.good, errors = st.decrypt_errors();
	st.hear(ping);
	st.run();
	EXPECT_EQ(st.netdev->rx_stats.good, good);
	EXPECT_EQ(st.decrypt_errors(), errors + 1) << "the key and its counter were not installed again";

	// The same message 3 once more, now that its counter has been answered: nothing.
	st.replay--;
	st.hear(st.data(EAPOL, st.msg3(), false));
	st.run();
	EXPECT_EQ(st.eapol_sent.size(), 3u);
}

// What the station sends in each handshake, field by field as the standard has it:
// message 2 with the MIC bit and without ACK, its nonce, its element and the counter of
// message 1; message 4 and the group reply with the bits they echo, no nonce, no key data
// and the counter they answer. On RSN the key length is 0 from the station.
TEST(WlanWpa, TheKeyMessagesTheStationSends) {
	for (wlan_sec sec : {wlan_sec::ccmp, wlan_sec::tkip}) {
		SCOPED_TRACE(sec == wlan_sec::tkip ? "TKIP" : "CCMP");
		wlan_station st(sec);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		st.hear(st.data(EAPOL, st.group_msg(), true));
		st.run();
		ASSERT_EQ(st.eapol_sent.size(), 3u);
		const uint16_t v = st.key_version(), secure = sec == wlan_sec::ccmp ? EAPOL_KEY_INFO_SECURE : 0;
		const uint16_t rsn_len_or = sec == wlan_sec::ccmp ? 0 : 32;
		const struct {
			const char* what;
			uint16_t info, key_len;
			uint64_t replay;
			bool nonce;
			wlan_bytes key_data;
		} want[] = {
			{"message 2", uint16_t(v | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_MIC), rsn_len_or, 1, true,
			 wlan_bytes(st.dev->rsn_ie, st.dev->rsn_ie + 24)},
			{"message 4",
			 uint16_t(v | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_MIC | secure),
			 rsn_len_or,
			 2,
			 false,
			 {}},
			{"group reply",
			 uint16_t(v | EAPOL_KEY_INFO_KEY_MIC | EAPOL_KEY_INFO_SECURE |
				  (sec == wlan_sec::tkip ? 0x0010 : 0)),
			 rsn_len_or,
			 3,
			 false,
			 {}},
		};
		for (unsigned i = 0; i < 3; i++) {
			const wlan_eapol_sent& m = st.eapol_sent[i];
			EXPECT_EQ(m.type, sec == wlan_sec::tkip ? EAPOL_KEY_TYPE_WPA : EAPOL_KEY_TYPE_RSN)
				<< want[i].what;
			EXPECT_EQ(m.info, want[i].info) << want[i].what;
			EXPECT_EQ(m.key_len, want[i].key_len) << want[i].what;
			EXPECT_EQ(m.replay, want[i].replay) << want[i].what;
			EXPECT_EQ(m.nonce != wlan_bytes(WPA_NONCE_LEN, 0), want[i].nonce) << want[i].what;
			EXPECT_EQ(m.key_data, want[i].key_data) << want[i].what;
			EXPECT_TRUE(m.mic_ok) << want[i].what;
		}
	}
}

// Message 3 is checked against what the station holds: a MIC or ACK bit amiss drops it
// unanswered; another ANonce, an element that differs from the beacon's in a byte, its
// length or its kind, or none at all ends the association. The group key may be absent,
// and a second element names the group cipher (a 16-byte key is no TKIP key).
TEST(WlanWpa, Message3AgainstWhatTheStationHolds) {
	struct parts {
		uint8_t nonce[WPA_NONCE_LEN];
		wlan_bytes element;
		bool gtk = true;
		uint16_t info_clear = 0;
		bool mic_off = false;
	};
	enum outcome { up, deauthenticated, ignored };
	const struct {
		const char* what;
		bool ccmp_only;
		std::function<void(parts&, wlan_sec)> change;
		outcome result;
	} cases[] = {
		{"as the access point sends it", false, [](parts&, wlan_sec) {}, up},
		{"its MIC one bit off", false, [](parts& p, wlan_sec) { p.mic_off = true; }, ignored},
		{"no ACK bit", false, [](parts& p, wlan_sec) { p.info_clear = EAPOL_KEY_INFO_KEY_ACK; }, ignored},
		{"another ANonce", false, [](parts& p, wlan_sec) { p.nonce[31] ^= 1; }, deauthenticated},
		{"its element a byte off", false, [](parts& p, wlan_sec) { p.element.back() ^= 1; }, deauthenticated},
		{"its element a byte longer", false,
		 [](parts& p, wlan_sec) {
			 p.element.push_back(0);
			 p.element[1]++;
		 },
		 deauthenticated},
		{"no element", false, [](parts& p, wlan_sec) { p.element.clear(); }, deauthenticated},
		{"the element of the other kind", false,
		 [](parts& p, wlan_sec sec) { p.element = wlan_station::security_element(sec != wlan_sec::ccmp); },
		 deauthenticated},
		{"no group key", true, [](parts& p, wlan_sec) { p.gtk = false; }, up},
		{"a second element naming TKIP for the group", true,
		 [](parts& p, wlan_sec) {
			 wlan_bytes second = wlan_station::security_element(true);
			 second[7] = 0x02;
			 p.element.insert(p.element.end(), second.begin(), second.end());
		 },
		 deauthenticated},
	};
	for (wlan_sec sec : {wlan_sec::ccmp, wlan_sec::tkip}) {
		for (auto& c : cases) {
			if (c.ccmp_only && sec != wlan_sec::ccmp)
				continue;
			SCOPED_TRACE(testing::Message() << (sec == wlan_sec::tkip ? "TKIP, " : "CCMP, ") << c.what);
			wlan_station st(sec);
			ASSERT_TRUE(st.bring_to(wlan_stage::after_msg1));
			parts p;
			memcpy(p.nonce, st.anonce, WPA_NONCE_LEN);
			p.element = st.ap_element();
			c.change(p, sec);
			uint16_t info = uint16_t((st.key_version() | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_INSTALL |
						  EAPOL_KEY_INFO_KEY_ACK | EAPOL_KEY_INFO_KEY_MIC) &
						 ~p.info_clear);
			wlan_bytes kd = p.element;
			if (sec == wlan_sec::ccmp) {
				if (p.gtk) {
					kd.insert(kd.end(), {IEEE80211_IE_VENDOR, uint8_t(6 + st.gtk_len), 0x00, 0x0f,
							     0xac, 0x01, 1, 0});
					kd.insert(kd.end(), st.gtk, st.gtk + st.gtk_len);
				}
				info |= EAPOL_KEY_INFO_SECURE | EAPOL_KEY_INFO_KEY_ENC;
				kd = st.key_data_encrypt(kd);
			}
			wlan_bytes m = st.eapol_key(info, sec == wlan_sec::tkip ? 32 : 16, p.nonce, kd, ++st.replay);
			if (p.mic_off) {
				m[4 + 77] ^= 1;
			}
			st.hear(st.data(EAPOL, m, false));
			st.run();
			EXPECT_EQ(st.eapol_sent.size(), c.result == up ? 2u : 1u) << "message 4";
			EXPECT_EQ(netdev_link_ok(st.netdev), c.result == up);
			EXPECT_EQ(st.count_mgmt(IEEE80211_STYPE_DEAUTH), c.result == deauthenticated ? 1u : 0u);
		}
	}
}

// Protected frames to a group address open under the group key once there is one (under
// the pairwise key before), and under no other; a group rekey with the same key keeps its
// receive counter, and a new key starts at the counter its message gives.
TEST(WlanWpa, GroupAddressedFrames) {
	const wlan_bytes ip(28, 0x45);
	{
		wlan_station st(wlan_sec::ccmp);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		// Each with a sequence number of its own, or it would be dropped as a repeat.
		auto to_group = [&] { return st.data(0x0800, ip, false, true); };
		wlan_bytes first = st.protect(to_group(), true);
		const uint8_t rsc[8] = {2};
		auto nothing = [] {};
		const struct {
			const char* what;
			std::function<void()> before;
			std::function<wlan_bytes()> frame;
			bool taken;
		} cases[] = {
			{"under the group key", nothing, [&] { return first; }, true},
			{"under the pairwise key", nothing, [&] { return st.protect(to_group()); }, false},
			{"to the station under the group key", nothing,
			 [&] { return st.protect(st.data(0x0800, ip, false), true); }, false},
			{"the first again, after a rekey with the same key",
			 [&] { st.hear(st.data(EAPOL, st.group_msg(), true)); }, [&] { return first; }, false},
			{"a new key's frame at the counter its message gave",
			 [&] {
				 for (unsigned i = 0; i < st.gtk_len; i++)
					 st.gtk[i] ^= 0x5a;
				 st.hear(st.data(EAPOL, st.group_msg(rsc), true));
				 sec80211_install(&st.ap_group, NET80211_CRYPT_CCMP, st.gtk, int(st.gtk_len), nullptr);
				 st.protect(to_group(), true);
			 },
			 [&] { return st.protect(to_group(), true); }, false},
			{"the new key's next frame", nothing, [&] { return st.protect(to_group(), true); }, true},
		};
		for (auto& c : cases) {
			c.before();
			st.run();
			uint32_t good = st.netdev->rx_stats.good, errors = st.decrypt_errors();
			st.hear(c.frame());
			st.run();
			EXPECT_EQ(st.netdev->rx_stats.good - good, c.taken ? 1u : 0u) << c.what;
			EXPECT_EQ(st.decrypt_errors() - errors, c.taken ? 0u : 1u) << c.what;
		}
		EXPECT_EQ(st.eapol_sent.size(), 4u) << "both group messages answered";
	}

	// TKIP: no group key until the group message; the pairwise key serves till then.
	wlan_station st(wlan_sec::tkip);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	const struct {
		bool after_group_msg, group_key, taken;
	} cases[] = {{false, false, true}, {true, true, true}, {true, false, false}};
	for (auto& c : cases) {
		if (c.after_group_msg && st.eapol_sent.size() == 2) {
			st.hear(st.data(EAPOL, st.group_msg(), true));
			st.run();
		}
		uint32_t good = st.netdev->rx_stats.good;
		st.hear(st.protect(st.data(0x0800, ip, false, true), c.group_key));
		st.run();
		EXPECT_EQ(st.netdev->rx_stats.good - good, c.taken ? 1u : 0u)
			<< (c.group_key ? "group key" : "pairwise key") << (c.after_group_msg ? " after" : " before");
	}
	EXPECT_EQ(st.eapol_sent.size(), 3u);
}

// Once keyed, a message 1 in the clear may come from anyone: it carries no MIC. It may be
// answered, but the key in use and the finished handshake stay, so a group rekey is still
// answered under that key; only the access point's own new handshake, its message 3
// proved under the new PTK, puts a new pairwise key in place.
TEST(WlanWpa, AForgedMessage1ChangesNothingInstalled) {
	for (wlan_sec sec : {wlan_sec::ccmp, wlan_sec::tkip}) {
		SCOPED_TRACE(sec == wlan_sec::tkip ? "TKIP" : "CCMP");
		wlan_station st(sec);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		const wlan_bytes ip(28, 0x45);
		uint8_t held[WPA_PTK_LEN];
		memcpy(held, st.ptk, sizeof(held));
		uint8_t forged_nonce[WPA_NONCE_LEN];
		memset(forged_nonce, 0x5f, sizeof(forged_nonce));
		wlan_bytes forged = st.eapol_key(st.key_version() | EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_KEY_ACK,
						 sec == wlan_sec::tkip ? 32 : 16, forged_nonce, {}, st.replay + 100);
		st.hear(st.data(EAPOL, forged, false));
		st.run();
		// The test's access point read the answer as its own message 2: it is not.
		memcpy(st.ptk, held, sizeof(held));
		ASSERT_EQ(st.eapol_sent.size(), 3u);
		EXPECT_NE(st.eapol_sent[2].nonce, st.eapol_sent[0].nonce)
			<< "a finished handshake's nonce is not reused";

		size_t sent = st.eapol_sent.size();
		st.hear(st.data(EAPOL, st.group_msg(), true));
		st.run();
		ASSERT_EQ(st.eapol_sent.size(), sent + 1) << "the group rekey is answered";
		EXPECT_TRUE(st.eapol_sent.back().mic_ok) << "under the pairwise key held";
		EXPECT_TRUE(st.eapol_sent.back().protected_frame);
		uint32_t good = st.netdev->rx_stats.good;
		st.hear(st.data(0x0800, ip, true));
		st.run();
		EXPECT_EQ(st.netdev->rx_stats.good, good + 1) << "the pairwise key in use stays";
		EXPECT_TRUE(netdev_link_ok(st.netdev));

		// The access point's own rekey of the pairwise key, under the key in use.
		memset(st.anonce, 0xc3, sizeof(st.anonce));
		wlan_bytes old_key_frame = st.data(0x0800, ip, true);
		st.hear(st.data(EAPOL, st.msg1(), true));
		st.run();
		ASSERT_EQ(st.eapol_sent.size(), sent + 2);
		EXPECT_TRUE(st.eapol_sent.back().mic_ok) << "message 2 of the new handshake";
		st.hear(st.data(EAPOL, st.msg3(), true));
		st.run();
		ASSERT_EQ(st.eapol_sent.size(), sent + 3);
		EXPECT_TRUE(st.eapol_sent.back().mic_ok) << "message 4 under the new PTK";
		st.ap_install();
		uint32_t errors = st.decrypt_errors();
		good = st.netdev->rx_stats.good;
		st.hear(old_key_frame);
		st.hear(st.data(0x0800, ip, true));
		st.run();
		EXPECT_EQ(st.decrypt_errors(), errors + 1) << "the old key is gone";
		EXPECT_EQ(st.netdev->rx_stats.good, good + 1) << "the new key is in use";
		EXPECT_TRUE(netdev_link_ok(st.netdev));
	}
}

// Once the pairwise key is in place, of the frames in the clear only whole key messages
// from the access point are taken in.
TEST(WlanWpa, OnlyWholeKeyMessagesComeInTheClearOnceKeyed) {
	wlan_station st(wlan_sec::ccmp);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	const wlan_bytes ip(28, 0x45), key_msg = {2, EAPOL_TYPE_KEY, 0, 0};
	wlan_bytes other = st.data(EAPOL, key_msg, false);
	other[15] ^= 1;
	// The first fragment in the clear with a key message's header, the second under the
	// key: joined, they would pass the clear part off as protected. (Sealed first, it is
	// heard first: the packet numbers rise.)
	wlan_bytes first = st.data(EAPOL, key_msg, false);
	first[1] |= 0x04;
	wlan_bytes second(first.begin(), first.begin() + IEEE80211_HDR_LEN);
	second[1] &= ~0x04;
	second[22] |= 1;
	second.insert(second.end(), ip.begin(), ip.end());
	second = st.protect(second);
	const struct {
		const char* what;
		std::vector<wlan_bytes> frames;
		unsigned taken;
	} cases[] = {
		{"a key message's first fragment in the clear", {first, second}, 0},
		{"IPv4 in the clear", {st.data(0x0800, ip, false)}, 0},
		{"IPv4 under the key", {st.data(0x0800, ip, true)}, 1},
		{"a key message in the clear", {st.data(EAPOL, key_msg, false)}, 1},
		{"a key message from another transmitter", {other}, 0},
	};
	for (auto& c : cases) {
		uint32_t good = st.netdev->rx_stats.good;
		for (auto& f : c.frames)
			st.hear(f);
		st.run();
		EXPECT_EQ(st.netdev->rx_stats.good - good, c.taken) << c.what;
	}
}

} // namespace
} // namespace tarn
