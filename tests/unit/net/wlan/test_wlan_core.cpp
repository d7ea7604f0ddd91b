// The 802.11 device core: the link layer's pull of data frames, the receive path's
// duplicate filter, the frame-control bits it reads, the shortest management bodies and
// the reassembly of fragments, on a station joined to the access point of the test process.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include "core/malloc.h"
#include "net/netdevice.h"
#include "tests/platform/virtual_clock.h"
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

// The station's data frames go to the access point: ToDS, address 1 the BSSID, address 2
// the sender, address 3 the destination, then the LLC/SNAP header with the protocol; the
// sequence number is one above the last and wraps from 4095 to 0. Before association
// nothing goes.
TEST(WlanCore, PushMakesFramesForTheAccessPoint) {
	wlan_station st(wlan_sec::open);
	const uint8_t dest[6] = {0x02, 0, 0, 0, 0, 0x0d}, src[6] = {0x02, 0, 0, 0, 0, 0x55};
	auto push = [&](wlan_bytes* out) {
		io_buffer* iobuf = alloc_iob(64);
		iob_reserve(iobuf, 64);
		int rc = net80211_ll_push(st.netdev, iobuf, dest, src, htons(0x0800));
		auto* p = static_cast<uint8_t*>(iobuf->data);
		out->assign(p, p + iob_len(iobuf));
		free_iob(iobuf);
		return rc;
	};
	wlan_bytes f;
	EXPECT_EQ(push(&f), NET80211_ENETUNREACH);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	st.dev->last_tx_seqnr = 4094;
	for (uint16_t seq : {4095, 0, 1}) {
		ASSERT_EQ(push(&f), 0);
		wlan_bytes want = {0x08, 0x01};
		want.insert(want.end(), f.begin() + 2, f.begin() + 4); // the duration, timed elsewhere
		want.insert(want.end(), wlan_station::bssid, wlan_station::bssid + 6);
		want.insert(want.end(), src, src + 6);
		want.insert(want.end(), dest, dest + 6);
		want.insert(want.end(), {uint8_t(seq << 4), uint8_t(seq >> 4), 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00});
		EXPECT_EQ(f, want) << "sequence number " << seq;
	}
}

// The station's radios: one that hands frames over bare and one that leaves their FCS on.
const uint32_t radios[] = {0, NET80211_HW_RX_HAS_FCS};

// The fixed part of each management body the station reads, at its length from the
// standard, is taken and one byte less is dropped: after the 24-byte header, algorithm,
// transaction and status (authentication); capability, status and association id
// ((re)association responses); the reason (deauthentication, disassociation); timestamp,
// interval and capability (beacon). On a radio that leaves the FCS on, the same with the
// FCS behind.
TEST(WlanCore, ManagementBodiesAtTheirShortest) {
	auto associated = [](wlan_station& st, const wlan_bytes&) { return net80211_is_associated(st.dev); };
	auto left = [](wlan_station& st, const wlan_bytes&) { return !net80211_is_associated(st.dev); };
	const struct {
		const char* what;
		wlan_stage stage;
		size_t len;
		std::function<wlan_bytes(wlan_station&)> frame;
		std::function<bool(wlan_station&, const wlan_bytes&)> taken;
	} cases[] = {
		{"authentication", wlan_stage::authenticating, 24 + 6,
		 [](wlan_station& st) { return st.auth_reply(IEEE80211_AUTH_OPEN_SYSTEM, 2, 0); },
		 [](wlan_station& st, const wlan_bytes&) { return bool(st.dev->state & NET80211_AUTHENTICATED); }},
		{"association response", wlan_stage::associating, 24 + 6,
		 [](wlan_station& st) { return st.assoc_reply(0); }, associated},
		{"reassociation response", wlan_stage::associating, 24 + 6,
		 [](wlan_station& st) {
			 wlan_bytes f = st.assoc_reply(0);
			 f[0] = IEEE80211_STYPE_REASSOC_RESP;
			 return f;
		 },
		 associated},
		{"deauthentication", wlan_stage::up, 24 + 2,
		 [](wlan_station& st) {
			 return st.mgmt(IEEE80211_STYPE_DEAUTH, {IEEE80211_REASON_LEAVING, 0});
		 },
		 left},
		{"disassociation", wlan_stage::up, 24 + 2,
		 [](wlan_station& st) {
			 return st.mgmt(IEEE80211_STYPE_DISASSOC, {IEEE80211_REASON_LEAVING, 0});
		 },
		 left},
		{"beacon", wlan_stage::up, 24 + 12, [](wlan_station& st) { return st.beacon(); },
		 [](wlan_station& st, const wlan_bytes& f) {
			 uint64_t timestamp = 0;
			 for (unsigned i = 8; i-- > 0;)
				 timestamp = timestamp << 8 | f[24 + i];
			 return st.dev->last_beacon_timestamp == timestamp;
		 }},
	};
	for (uint32_t radio : radios) {
		for (auto& c : cases) {
			for (size_t len : {c.len, c.len - 1}) {
				wlan_station st(wlan_sec::open, radio);
				ASSERT_TRUE(st.bring_to(c.stage)) << c.what;
				wlan_bytes f = c.frame(st);
				ASSERT_GE(f.size(), len);
				f.resize(len);
				st.hear(f);
				st.run();
				EXPECT_EQ(c.taken(st, f), len == c.len)
					<< c.what << " of " << len << " bytes" << (radio ? ", FCS behind" : "");
			}
		}
	}
}

// An ARP request for the station's address, from the access point's network.
wlan_bytes arp_request() {
	return {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 0x0c, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
}

// The ARP replies the station sent since `from`.
unsigned arp_replies(const wlan_station& st, size_t from) {
	unsigned n = 0;
	for (size_t i = from; i < st.sim->sent.size(); i++) {
		const wlan_bytes& f = st.sim->sent[i];
		n += f.size() >= 32 + 8 && f[30] == 0x08 && f[31] == 0x06 && f[32 + 7] == 2;
	}
	return n;
}

// A frame from the access point cut into `count` fragments of about equal bodies.
std::vector<wlan_bytes> fragments(const wlan_bytes& frame, unsigned count) {
	std::vector<wlan_bytes> out;
	size_t body = frame.size() - IEEE80211_HDR_LEN;
	for (unsigned i = 0; i < count; i++) {
		wlan_bytes f(frame.begin(), frame.begin() + IEEE80211_HDR_LEN);
		f[1] = uint8_t(i + 1 < count ? f[1] | 0x04 : f[1] & ~0x04);
		f[22] = uint8_t((f[22] & 0xf0) | i);
		size_t from = IEEE80211_HDR_LEN + body * i / count, to = IEEE80211_HDR_LEN + body * (i + 1) / count;
		f.insert(f.end(), frame.begin() + long(from), frame.begin() + long(to));
		out.push_back(f);
	}
	return out;
}

// Fragments join into the frame they were cut from: as many as the 4-bit fragment
// number counts (16), up to the largest body a frame carries (2304 bytes, its LLC header
// included), each with its own FCS stripped once on a radio that leaves it on. One byte
// over the largest body and nothing arrives.
TEST(WlanCore, FragmentsJoinUpToTheLargestBody) {
	const struct {
		unsigned count;
		size_t body; // LLC/SNAP header, ARP request, padding
		bool arrives;
	} cases[] = {{2, 8 + 28, true}, {16, 8 + 28, true}, {2, 2304, true}, {2, 2305, false}, {16, 2304, true}};
	for (uint32_t radio : radios) {
		wlan_station st(wlan_sec::open, radio);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		for (auto& c : cases) {
			wlan_bytes arp = arp_request();
			arp.resize(c.body - 8, 0);
			size_t sent = st.sim->sent.size();
			for (auto& f : fragments(st.data(0x0806, arp, false), c.count))
				st.hear(f);
			st.run();
			EXPECT_EQ(arp_replies(st, sent), c.arrives ? 1u : 0u)
				<< c.count << " fragments, a body of " << c.body << (radio ? ", FCS behind" : "");
		}
	}
}

// Of the frame-control bits, those a station need not act on leave a data frame as it
// is; the others keep it out. A received frame's retry bit is what rate control records
// (outcome 1 against 3 at the frame's rate).
TEST(WlanCore, FrameControlBitsOfAReceivedDataFrame) {
	const struct {
		const char* what;
		uint16_t set;
		bool arrives;
		unsigned outcome;
	} cases[] = {
		{"none", 0, true, 3},
		{"retry", IEEE80211_FC_RETRY, true, 1},
		{"power management", 0x1000, true, 3},
		{"more data", 0x2000, true, 3},
		{"order", 0x8000, true, 3},
		{"protected, on an open network", IEEE80211_FC_PROTECTED, false, 0},
		{"more fragments", IEEE80211_FC_MORE_FRAG, false, 0},
		{"a data subtype other than 0", 0x0040, false, 0},
		{"protocol version 2", 0x0002, false, 0},
	};
	for (auto& c : cases) {
		wlan_station st(wlan_sec::open);
		ASSERT_TRUE(st.bring_to(wlan_stage::up));
		ASSERT_NE(st.dev->rctl, nullptr);
		// Heard at the network's fastest rate, where nothing was counted yet.
		unsigned index = st.dev->nr_rates - 1u;
		size_t sent = st.sim->sent.size();
		wlan_bytes f = st.data(0x0806, arp_request(), false);
		f[0] |= uint8_t(c.set);
		f[1] |= uint8_t(c.set >> 8);
		st.hear(f, -40, st.dev->rates[index]);
		st.run();
		EXPECT_EQ(arp_replies(st, sent), c.arrives ? 1u : 0u) << c.what;
		EXPECT_EQ(st.dev->rctl->rx_count[index], c.outcome ? 1u : 0u) << c.what;
		EXPECT_EQ(st.dev->rctl->rx_hist[index] & 3, c.outcome) << c.what;
	}
}

// Three reassembly slots serve the series in flight: two at once both complete; a fourth
// gives up the oldest; a series begun more than 2048 ticks before a new one gives it its
// slot (at 2048 it keeps it). A retransmitted fragment replaces its copy and a series
// missing a fragment never completes; nothing is left on the heap once the station is
// gone. Tokens: a series' letter and a fragment number, or "+" for the wait.
TEST(WlanCore, FragmentSeriesShareThreeSlots) {
	const struct {
		const char* what;
		const char* tokens;
		unsigned count; // fragments of each series
		uint32_t wait;
		unsigned arrive;
	} cases[] = {
		{"two series at once", "a0 b0 a1 b1", 2, 0, 2},
		{"four at once: the oldest is given up", "a0 b0 c0 d0 a1 b1 c1 d1", 2, 0, 3},
		{"a series begun 2048 ticks before the next", "a0 + b0 a1 b1", 2, 2048, 2},
		{"a series begun 2049 ticks before the next", "a0 + b0 a1 b1", 2, 2049, 1},
		{"a middle fragment sent again", "a0 a1 b0 a1 a2 b1 b2", 3, 0, 2},
		{"a series without its middle fragment", "a0 a2", 3, 0, 0},
	};
	for (uint32_t radio : radios) {
		size_t heap_before = heap_statistics.used_bytes;
		{
			wlan_station st(wlan_sec::open, radio);
			ASSERT_TRUE(st.bring_to(wlan_stage::up));
			for (auto& c : cases) {
				std::vector<wlan_bytes> series[4];
				for (auto& s : series)
					s = fragments(st.data(0x0806, arp_request(), false), c.count);
				size_t sent = st.sim->sent.size();
				for (const char* t = c.tokens; *t; t++) {
					if (*t == '+')
						virtual_clock_advance(c.wait);
					else if (*t >= 'a' && *t <= 'd')
						st.hear(series[*t - 'a'][unsigned(t[1] - '0')]);
					else
						continue;
					// The clock stands still until the wait.
					st.run(16, 0);
				}
				st.run();
				EXPECT_EQ(arp_replies(st, sent), c.arrive) << c.what << (radio ? ", FCS behind" : "");
			}
		}
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << (radio ? "FCS behind" : "bare");
	}
}

// Beacons of the network joined keep its beacon timing: the timestamp, and the observed
// interval smoothed as (7 x old + new) / 8. Those of another access point, and any heard
// before the association, change nothing.
TEST(WlanCore, BeaconsOfTheNetworkJoinedKeepItsTiming) {
	const struct {
		const char* what;
		wlan_stage stage;
		bool other_ap;
		bool kept;
	} cases[] = {
		{"associated, from the access point", wlan_stage::up, false, true},
		{"associated, from another access point", wlan_stage::up, true, false},
		{"while associating", wlan_stage::associating, false, false},
	};
	for (auto& c : cases) {
		wlan_station st(wlan_sec::open);
		ASSERT_TRUE(st.bring_to(c.stage)) << c.what;
		st.dev->rx_beacon_interval = 102400;
		uint64_t last = st.dev->last_beacon_timestamp;
		wlan_bytes b = st.beacon();
		if (c.other_ap) {
			b[15] ^= 0x40;
			b[21] ^= 0x40;
		}
		uint64_t ts = 0;
		for (unsigned i = 8; i-- > 0;)
			ts = ts << 8 | b[24 + i];
		st.hear(b);
		st.run();
		EXPECT_EQ(st.dev->last_beacon_timestamp, c.kept ? ts : last) << c.what;
		EXPECT_EQ(st.dev->rx_beacon_interval,
			  c.kept ? uint32_t((7 * 102400 + uint32_t(ts - last)) / 8) : 102400u)
			<< c.what;
	}
}

// A device that closes keeps no key: the ciphers and the handshaker go with it.
TEST(WlanCore, AClosedDeviceHoldsNoKey) {
	wlan_station st(wlan_sec::ccmp);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	ASSERT_TRUE(st.dev->crypto && st.dev->gcrypto && st.dev->handshaker);
	netdev_close(st.netdev);
	EXPECT_EQ(st.dev->crypto, nullptr);
	EXPECT_EQ(st.dev->gcrypto, nullptr);
	EXPECT_EQ(st.dev->handshaker, nullptr);
	EXPECT_EQ(st.dev->state, 0);
}

// A deauthentication ends everything the association held: its reason is the link's
// error (reason 34 has bit 5 set: the ENETRESET family), and the next association waits
// for its own handshake before the link is up, with rate control started afresh.
TEST(WlanCore, AfterADeauthenticationTheNextAssociationStartsFromNothing) {
	wlan_station st(wlan_sec::ccmp);
	ASSERT_TRUE(st.bring_to(wlan_stage::up));
	st.hear(st.data(0x0806, arp_request(), true));
	st.run();
	ASSERT_NE(st.dev->rctl, nullptr);
	st.hear(st.mgmt(IEEE80211_STYPE_DEAUTH, {34, 0}));
	st.run();
	EXPECT_FALSE(netdev_link_ok(st.netdev));
	EXPECT_EQ(st.netdev->link_rc, -0x271F6295);
	EXPECT_FALSE(st.dev->state & NET80211_CRYPTO_SYNCED);
	ASSERT_TRUE(st.bring_to(wlan_stage::handshaking));
	EXPECT_FALSE(netdev_link_ok(st.netdev)) << "no link before the handshake";
	st.hear(st.data(0x888e, st.msg1(), false));
	st.run();
	st.hear(st.data(0x888e, st.msg3(), false));
	st.run();
	EXPECT_TRUE(netdev_link_ok(st.netdev));
	ASSERT_NE(st.dev->rctl, nullptr);
	for (unsigned i = 0; i < NET80211_MAX_RATES; i++)
		EXPECT_EQ(st.dev->rctl->rx_count[i], 0u) << "rate index " << i;
}

} // namespace
} // namespace tarn
