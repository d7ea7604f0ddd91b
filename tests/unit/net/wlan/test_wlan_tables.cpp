// The 802.11 stack's own numbers as tables: frame durations, the rates element filtered
// and sorted, the RSN and WPA elements the station sends, channel lists, the elements it
// reads at their edges, and the goodness and choice of rate control. On the simulated
// radio, not opened.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "core/iobuf.h"
#include "core/malloc.h"
#include "net/wlan/wpa.h"
#include "tests/platform/sim80211.h"

namespace tarn {
namespace {

using bytes = std::vector<uint8_t>;
const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x77};

struct WlanTables : testing::Test {
	sim80211* sim = nullptr;
	net80211_device* dev = nullptr;
	void SetUp() override {
		sim = sim80211_alloc(mac);
		ASSERT_EQ(sim80211_register(sim), 0);
		dev = sim->dev;
	}
	void TearDown() override { sim80211_remove(sim); }
	void set_rates(std::initializer_list<uint16_t> rates, uint32_t basic, unsigned current) {
		dev->nr_rates = 0;
		for (uint16_t r : rates)
			dev->rates[dev->nr_rates++] = r;
		dev->basic_rates = basic;
		dev->rate = uint8_t(current);
	}
	void one_channel(uint8_t band, uint8_t nr) {
		dev->nr_channels = 1;
		dev->channel = 0;
		dev->channels[0] = {.band = band, .channel_nr = nr, .center_freq = 0, .hw_value = 0, .maxpower = 0};
	}
	bytes rates() const { return bytes(dev->rates, dev->rates + dev->nr_rates); }
	std::vector<uint16_t> rate_list() const {
		return std::vector<uint16_t>(dev->rates, dev->rates + dev->nr_rates);
	}
	std::vector<uint16_t> freqs() const {
		std::vector<uint16_t> f;
		for (unsigned i = 0; i < dev->nr_channels; i++)
			f.push_back(dev->channels[i].center_freq);
		return f;
	}
};

TEST_F(WlanTables, Durations) {
	const struct {
		uint8_t band;
		uint32_t phy_flags;
		int bytes;
		uint16_t rate;
		uint32_t basic; // basic rates of 10, 20, 55, 110
		uint16_t us;
	} cases[] = {
		{NET80211_BAND_2GHZ, 0, 10, 60, 0x0f, 56},     // OFDM: 5 symbols + 36
		{NET80211_BAND_2GHZ, 0, 1500, 540, 0x0f, 260}, // 56 symbols of 216 bits
		{NET80211_BAND_2GHZ, 0, 10, 10, 0x0f, 282},    // DSSS, long preamble
		{NET80211_BAND_2GHZ, NET80211_PHY_USE_SHORT_PREAMBLE, 10, 10, 0x0f, 186},
		{NET80211_BAND_2GHZ, 0, 100, 55, 0x0f, 348}, // 145.45 us rounds up
		{NET80211_BAND_5GHZ, 0, 10, 110, 0x0f, 48},  // 5 GHz is always OFDM
		{NET80211_BAND_2GHZ, 0, 10, 0, 0x0e, 242},   // no rate: the lowest basic (20)
		{NET80211_BAND_2GHZ, 0, 10, 2, 0x00, 282},   // and without one, 1 Mbit/s
	};
	for (auto& c : cases) {
		one_channel(c.band, c.band ? 36 : 1);
		set_rates({10, 20, 55, 110}, c.basic, 0);
		dev->phy_flags = c.phy_flags;
		EXPECT_EQ(net80211_duration(dev, c.bytes, c.rate), c.us) << c.bytes << " bytes at " << c.rate;
	}
}

TEST_F(WlanTables, RatesElementFilteredAndSortedKeepsTheCurrentRate) {
	one_channel(NET80211_BAND_2GHZ, 1);
	set_rates({10, 20, 55, 110}, 0x0f, 3); // 11 Mbit/s current
	const uint8_t ies[] = {IEEE80211_IE_RATES, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24,
			       // 22 Mbit/s is not in the radio's table and goes
			       IEEE80211_IE_EXT_RATES, 3, 0x2c, 0x30, 0x48};
	size_t configs = sim->configs.size();
	ASSERT_EQ(net80211_process_ie(dev, ies, ies + sizeof(ies)), 0);
	EXPECT_EQ(rate_list(), (std::vector<uint16_t>{10, 20, 55, 60, 90, 110, 120, 180, 240, 360}));
	EXPECT_EQ(dev->basic_rates, 0x27u);
	EXPECT_EQ(dev->rates[dev->rate], 110); // the same rate, at its new index
	EXPECT_EQ(dev->rtscts_rate, 5);
	EXPECT_EQ(sim->configs.size(), configs); // nothing the driver must hear

	const struct {
		uint32_t basic;
		unsigned current;
		uint8_t rtscts;
	} rts[] = {{0x0f, 3, 3}, {0x03, 3, 1}, {0x00, 3, 0}, {0x0f, 0, 0}};
	for (auto& c : rts) {
		set_rates({10, 20, 55, 110}, c.basic, c.current);
		net80211_set_rtscts_rate(dev);
		EXPECT_EQ(dev->rtscts_rate, c.rtscts) << std::hex << c.basic;
	}
}

TEST_F(WlanTables, RsnAndWpaElementsTheStationSends) {
	const bytes rsn_ccmp = {0x30, 0x14, 1,    0, 0x00, 0x0f, 0xac, 0x04, 1,    0,    0x00,
				0x0f, 0xac, 0x04, 1, 0,    0x00, 0x0f, 0xac, 0x02, 0x00, 0x00};
	const bytes rsn_tkip_group = {0x30, 0x16, 1,    0,    0x00, 0x0f, 0xac, 0x02, 2,    0,    0x00, 0x0f,
				      0xac, 0x04, 0x00, 0x0f, 0xac, 0x02, 1,    0,    0x00, 0x0f, 0xac, 0x02};
	const bytes wpa_tkip = {0xdd, 0x16, 0x00, 0x50, 0xf2, 0x01, 1, 0, 0x00, 0x50, 0xf2, 0x02,
				1,    0,    0x00, 0x50, 0xf2, 0x02, 1, 0, 0x00, 0x50, 0xf2, 0x02};
	const struct {
		const char* what;
		bytes beacon_ie;
		int crypto;
		int rc;
		bytes sent;
	} cases[] = {
		{"RSN CCMP", rsn_ccmp, NET80211_CRYPT_CCMP, 0, {0x30, 22,   1,    0,    0x00, 0x0f, 0xac, 0x04,
								1,    0,    0x00, 0x0f, 0xac, 0x04, 1,    0,
								0x00, 0x0f, 0xac, 0x02, 0,    0,    0,    0}},
		// The group suite goes back as the access point sent it.
		{"RSN TKIP group", rsn_tkip_group, NET80211_CRYPT_CCMP, 0, {0x30, 22,   1, 0, 0x00, 0x0f,
									    0xac, 0x02, 1, 0, 0x00, 0x0f,
									    0xac, 0x04, 1, 0, 0x00, 0x0f,
									    0xac, 0x02, 0, 0, 0,    0}},
		{"WPA TKIP", wpa_tkip, NET80211_CRYPT_TKIP, 0, {0xdd, 22,   0x00, 0x50, 0xf2, 0x01, 1,    0,
								0x00, 0x50, 0xf2, 0x02, 1,    0,    0x00, 0x50,
								0xf2, 0x02, 1,    0,    0x00, 0x50, 0xf2, 0x02}},
		{"no element", {}, NET80211_CRYPT_CCMP, WPA_EINVAL, {}},
		{"no such pairwise cipher", rsn_ccmp, NET80211_CRYPT_UNKNOWN, WPA_ENOTSUP, {}},
	};
	for (auto& c : cases) {
		net80211_wlan wlan{};
		wlan.crypto = c.crypto;
		wlan.handshaking = NET80211_SECPROT_PSK;
		wlan.beacon = alloc_iob(IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED + c.beacon_ie.size());
		memset(iob_put(wlan.beacon, IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED), 0,
		       IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED);
		if (!c.beacon_ie.empty())
			memcpy(iob_put(wlan.beacon, c.beacon_ie.size()), c.beacon_ie.data(), c.beacon_ie.size());
		dev->associating = &wlan;
		uint8_t* ie = nullptr;
		EXPECT_EQ(wpa_make_rsnie(dev, &ie), c.rc) << c.what;
		if (c.rc == 0) {
			ASSERT_NE(ie, nullptr);
			EXPECT_EQ(bytes(ie, ie + WPA_RSNIE_LEN), c.sent) << c.what;
		}
		free(ie);
		free_iob(wlan.beacon);
		dev->associating = nullptr;
	}
	EXPECT_EQ(error_magnitude(WPA_EINVAL), 0x1c266082u);
	EXPECT_EQ(error_magnitude(WPA_ENOTSUP), 0x3c266083u);
}

// The elements of the station's requests: its SSID, at most 8 rates in the supported
// rates element and the rest in the extended one, an RSN element between the two and a
// WPA element after both.
TEST_F(WlanTables, RequestElements) {
	const bytes ssid = {IEEE80211_IE_SSID, 7, 't', 'a', 'r', 'n', 'n', 'e', 't'};
	const bytes rates8 = {IEEE80211_IE_RATES, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
	const bytes ext4 = {IEEE80211_IE_EXT_RATES, 4, 0x30, 0x48, 0x60, 0x6c};
	const bytes rsn = {IEEE80211_IE_RSN, 2, 1, 0}, wpa = {IEEE80211_IE_VENDOR, 4, 0x00, 0x50, 0xf2, 0x01};
	auto cat = [](std::initializer_list<bytes> parts) {
		bytes out;
		for (auto& p : parts)
			out.insert(out.end(), p.begin(), p.end());
		return out;
	};
	const struct {
		unsigned rates;
		bytes element;
		bytes want;
	} cases[] = {
		{12, rsn, cat({ssid, rates8, rsn, ext4})},
		{12, wpa, cat({ssid, rates8, ext4, wpa})},
		{8, {}, cat({ssid, rates8})},
	};
	for (auto& c : cases) {
		std::initializer_list<uint16_t> all = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
		set_rates(all, 0x0f, 0);
		dev->nr_rates = uint8_t(c.rates);
		strcpy(dev->essid, "tarnnet");
		free(dev->rsn_ie);
		dev->rsn_ie = nullptr;
		if (!c.element.empty()) {
			dev->rsn_ie = static_cast<uint8_t*>(malloc(c.element.size()));
			memcpy(dev->rsn_ie, c.element.data(), c.element.size());
		}
		uint8_t buf[128];
		uint8_t* end = net80211_marshal_request_info(dev, buf);
		EXPECT_EQ(bytes(buf, end), c.want) << c.rates << " rates";
	}
}

TEST_F(WlanTables, ChannelLists) {
	dev->nr_channels = 0;
	net80211_add_channels(dev, 1, 14, 20);
	EXPECT_EQ(freqs(), (std::vector<uint16_t>{2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462,
						  2467, 2472, 2484}));
	net80211_add_channels(dev, 36, 8, 20);
	ASSERT_EQ(dev->nr_channels, 22);
	for (unsigned i = 0; i < 8; i++) {
		EXPECT_EQ(dev->channels[14 + i].channel_nr, 36 + 4 * i);
		EXPECT_EQ(dev->channels[14 + i].center_freq, 5180 + 20 * i);
		EXPECT_EQ(dev->channels[14 + i].band, NET80211_BAND_5GHZ);
	}
	net80211_add_channels(dev, 100, 30, 20);
	EXPECT_EQ(dev->nr_channels, 40); // never a 41st

	// A country element: the second triplet is a regulatory extension. The channel in use
	// stays in use by its number, not by its old index.
	dev->nr_channels = 0;
	net80211_add_channels(dev, 1, 14, 20);
	dev->channel = 10; // channel 11
	size_t configs = sim->configs.size();
	const uint8_t country[] = {IEEE80211_IE_COUNTRY, 12, 'D', 'E', ' ', 1, 13, 20, 201, 1, 1, 36, 4, 23};
	ASSERT_EQ(net80211_process_ie(dev, country, country + sizeof(country)), 0);
	EXPECT_EQ(dev->nr_channels, 17);
	EXPECT_EQ(dev->channels[dev->channel].channel_nr, 11);
	EXPECT_EQ(dev->channels[12].center_freq, 2472);
	EXPECT_EQ(dev->channels[16].center_freq, 5240);
	EXPECT_EQ(dev->channels[16].maxpower, 23);
	// Channels 5 to 13 only: channel 11 moves from index 10 to index 6.
	const uint8_t narrower[] = {IEEE80211_IE_COUNTRY, 6, 'D', 'E', ' ', 5, 9, 20};
	ASSERT_EQ(net80211_process_ie(dev, narrower, narrower + sizeof(narrower)), 0);
	EXPECT_EQ(dev->nr_channels, 9);
	EXPECT_EQ(dev->channel, 6);
	EXPECT_EQ(dev->channels[dev->channel].channel_nr, 11);
	EXPECT_EQ(sim->configs.size(), configs); // the radio lists no channels: nothing filtered
}

// Each element the station reads, at its edges: an SSID of 32 bytes and not 33; a DS
// parameter set and ERP information with their one byte and not without; a country
// element's complete triplets only, with first channels up to 200 (above: a regulatory
// extension); the last element only when it fits before the end; and 16 rates at most
// however many the two rates elements carry.
TEST_F(WlanTables, ElementsAtTheirEdges) {
	const bytes ssid32(32, 'x'), ssid33(33, 'y');
	auto ssid = [](const bytes& name) {
		bytes e = {IEEE80211_IE_SSID, uint8_t(name.size())};
		e.insert(e.end(), name.begin(), name.end());
		return e;
	};
	auto rates = [](unsigned n) {
		// 1 Mbit/s, basic, over both elements: at most 8 in the first.
		bytes e = {IEEE80211_IE_RATES, uint8_t(n < 8 ? n : 8)};
		e.insert(e.end(), e[1], 0x82);
		if (n > 8) {
			e.insert(e.end(), {IEEE80211_IE_EXT_RATES, uint8_t(n - 8)});
			e.insert(e.end(), n - 8, 0x82);
		}
		return e;
	};
	const struct {
		const char* what;
		bytes ies;
		size_t cut; // bytes left off the end
		std::function<bool(net80211_device*)> holds;
	} cases[] = {
		{"SSID of 32 bytes", ssid(ssid32), 0,
		 [&](net80211_device* d) { return d->essid == std::string(32, 'x'); }},
		{"SSID of 33 bytes", ssid(ssid33), 0,
		 [](net80211_device* d) { return d->essid == std::string("before"); }},
		{"DS parameter set",
		 {IEEE80211_IE_DS_PARAM, 1, 11},
		 0,
		 [](net80211_device* d) { return d->channels[d->channel].channel_nr == 11; }},
		{"DS parameter set cut off",
		 {IEEE80211_IE_DS_PARAM, 1, 11},
		 1,
		 [](net80211_device* d) { return d->channels[d->channel].channel_nr == 1; }},
		{"DS parameter set without its byte",
		 {IEEE80211_IE_DS_PARAM, 0},
		 0,
		 [](net80211_device* d) { return d->channels[d->channel].channel_nr == 1; }},
		{"ERP information, use protection",
		 {IEEE80211_IE_ERP_INFO, 1, 0x02},
		 0,
		 [](net80211_device* d) {
			 return d->phy_flags == (NET80211_PHY_USE_PROTECTION | NET80211_PHY_USE_SHORT_PREAMBLE);
		 }},
		{"ERP information, Barker preamble mode",
		 {IEEE80211_IE_ERP_INFO, 1, 0x04},
		 0,
		 [](net80211_device* d) { return d->phy_flags == 0; }},
		{"ERP information without its byte",
		 {IEEE80211_IE_ERP_INFO, 0},
		 0,
		 [](net80211_device* d) { return (d->phy_flags & NET80211_PHY_USE_PROTECTION) == 0; }},
		{"country, one triplet",
		 {IEEE80211_IE_COUNTRY, 6, 'D', 'E', ' ', 1, 13, 20},
		 0,
		 [](net80211_device* d) { return d->nr_channels == 13; }},
		{"country, a triplet one byte short",
		 {IEEE80211_IE_COUNTRY, 5, 'D', 'E', ' ', 1, 13},
		 0,
		 [](net80211_device* d) { return d->nr_channels == 0; }},
		{"country without its whole string",
		 {IEEE80211_IE_COUNTRY, 2, 'D', 'E'},
		 0,
		 [](net80211_device* d) { return d->nr_channels == 14; }},
		{"country, first channel 200",
		 {IEEE80211_IE_COUNTRY, 6, 'D', 'E', ' ', 200, 1, 20},
		 0,
		 [](net80211_device* d) { return d->nr_channels == 1 && d->channels[0].center_freq == 6000; }},
		{"country, first channel 201",
		 {IEEE80211_IE_COUNTRY, 6, 'D', 'E', ' ', 201, 1, 20},
		 0,
		 [](net80211_device* d) { return d->nr_channels == 0; }},
		{"16 rates", rates(16), 0,
		 [](net80211_device* d) { return d->nr_rates == 16 && d->basic_rates == 0xffff; }},
		{"17 rates", rates(17), 0,
		 [](net80211_device* d) { return d->nr_rates == 16 && d->basic_rates == 0xffff; }},
	};
	for (auto& c : cases) {
		dev->nr_channels = 0;
		net80211_add_channels(dev, 1, 14, 20);
		dev->channel = 0;
		dev->phy_flags = 0;
		strcpy(dev->essid, "before");
		set_rates({10}, 0, 0);
		ASSERT_EQ(net80211_process_ie(dev, c.ies.data(), c.ies.data() + c.ies.size() - c.cut), 0);
		EXPECT_TRUE(c.holds(dev)) << c.what;
	}
}

// The security a beacon announces, at the edges of its element: the version field whole
// and 1, the WPA element's type and version whole, each suite list whole; an element that
// runs past the frame is not read (then the privacy bit says WEP). And which suite of a
// list is taken.
TEST_F(WlanTables, SecurityElementsAtTheirEdges) {
	auto rsn = [](std::initializer_list<uint8_t> body) {
		bytes e = {IEEE80211_IE_RSN, uint8_t(body.size())};
		e.insert(e.end(), body);
		return e;
	};
	const struct {
		const char* what;
		bytes ie;
		size_t cut;
		int rc, handshaking, crypto;
	} cases[] = {
		{"RSN, version only", rsn({1, 0}), 0, 0, NET80211_SECPROT_EAP, NET80211_CRYPT_CCMP},
		{"RSN, half a version", rsn({1}), 0, 0, NET80211_SECPROT_NONE, NET80211_CRYPT_WEP},
		{"RSN version 2", rsn({2, 0}), 0, 0, NET80211_SECPROT_NONE, NET80211_CRYPT_WEP},
		{"WPA, version only",
		 {IEEE80211_IE_VENDOR, 6, 0x00, 0x50, 0xf2, 0x01, 1, 0},
		 0,
		 0,
		 NET80211_SECPROT_EAP,
		 NET80211_CRYPT_TKIP},
		{"WPA, half a version",
		 {IEEE80211_IE_VENDOR, 5, 0x00, 0x50, 0xf2, 0x01, 1},
		 0,
		 0,
		 NET80211_SECPROT_NONE,
		 NET80211_CRYPT_WEP},
		{"RSN, both lists whole",
		 rsn({1, 0, 0x00, 0x0f, 0xac, 0x04, 1, 0, 0x00, 0x0f, 0xac, 0x02, 1, 0, 0x00, 0x0f, 0xac, 0x02}), 0, 0,
		 NET80211_SECPROT_PSK, NET80211_CRYPT_TKIP},
		{"RSN, the AKM list one byte short",
		 rsn({1, 0, 0x00, 0x0f, 0xac, 0x04, 1, 0, 0x00, 0x0f, 0xac, 0x02, 1, 0, 0x00, 0x0f, 0xac}), 0,
		 SEC80211_EINVAL, NET80211_SECPROT_UNKNOWN, NET80211_CRYPT_UNKNOWN},
		{"RSN, two pairwise suites, one there",
		 rsn({1, 0, 0x00, 0x0f, 0xac, 0x04, 2, 0, 0x00, 0x0f, 0xac, 0x02}), 0, SEC80211_EINVAL,
		 NET80211_SECPROT_UNKNOWN, NET80211_CRYPT_UNKNOWN},
		{"RSN, no pairwise suite", rsn({1, 0, 0x00, 0x0f, 0xac, 0x04, 0, 0}), 0, SEC80211_EINVAL,
		 NET80211_SECPROT_UNKNOWN, NET80211_CRYPT_UNKNOWN},
		{"RSN running one byte past the frame", rsn({1, 0, 0x00, 0x0f, 0xac, 0x04}), 1, 0,
		 NET80211_SECPROT_NONE, NET80211_CRYPT_WEP},
		// Suites by their type byte: the first supported in list order, else the first.
		{"RSN, WEP-104 pairwise", rsn({1, 0, 0x00, 0x0f, 0xac, 0x05, 1, 0, 0x00, 0x0f, 0xac, 0x05}), 0, 0,
		 NET80211_SECPROT_EAP, NET80211_CRYPT_WEP},
		{"RSN, an unknown suite before CCMP",
		 rsn({1,    0,    0x00, 0x0f, 0xac, 0x04, 2, 0,    0x00, 0x0f, 0xac,
		      0x03, 0x00, 0x0f, 0xac, 0x04, 1,    0, 0x00, 0x0f, 0xac, 0x01}),
		 0, 0, NET80211_SECPROT_EAP, NET80211_CRYPT_CCMP},
		{"RSN, only unknown suites",
		 rsn({1, 0, 0x00, 0x0f, 0xac, 0x04, 1, 0, 0x00, 0x0f, 0xac, 0x07, 1, 0, 0x00, 0x0f, 0xac, 0x09}), 0, 0,
		 NET80211_SECPROT_UNKNOWN, NET80211_CRYPT_UNKNOWN},
	};
	for (auto& c : cases) {
		io_buffer* beacon = alloc_iob(IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED + c.ie.size());
		auto* fixed = static_cast<uint8_t*>(iob_put(beacon, IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED));
		memset(fixed, 0, IEEE80211_HDR_LEN + IEEE80211_BEACON_FIXED);
		put_le16(fixed + IEEE80211_HDR_LEN + 10, IEEE80211_CAPAB_ESS | IEEE80211_CAPAB_PRIVACY);
		memcpy(iob_put(beacon, c.ie.size() - c.cut), c.ie.data(), c.ie.size() - c.cut);
		int handshaking = -1, crypto = -1;
		EXPECT_EQ(sec80211_detect(beacon, &handshaking, &crypto), c.rc) << c.what;
		EXPECT_EQ(handshaking, c.handshaking) << c.what;
		EXPECT_EQ(crypto, c.crypto) << c.what;
		free_iob(beacon);
	}
}

void set_outcomes(rc80211_ctx* ctx, bool tx, int index, std::initializer_list<unsigned> outcomes) {
	uint32_t hist = 0;
	for (unsigned o : outcomes)
		hist = (hist << 2) | o;
	(tx ? ctx->tx_hist : ctx->rx_hist)[index] = hist;
	(tx ? ctx->tx_count : ctx->rx_count)[index] = uint8_t(outcomes.size());
}

TEST_F(WlanTables, RateControlGoodnessAndChoice) {
	rc80211_ctx* ctx = rc80211_init();
	ASSERT_NE(ctx, nullptr);
	const struct {
		std::initializer_list<unsigned> rx, tx;
		int goodness;
	} cases[] = {
		{{3, 3, 3}, {}, -1},        // too few samples
		{{3, 3, 3, 3}, {}, 99},     // four clean receptions
		{{}, {3}, 99},              // one clean transmission weighs four
		{{}, {0, 0}, 0},            // failed transmissions
		{{3, 3, 3, 3}, {2, 2}, 77}, // (12 + 4 x 4) x 33 / 12
		{{3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2}, {}, 90},
	};
	for (auto& c : cases) {
		*ctx = rc80211_ctx{};
		set_outcomes(ctx, false, 0, c.rx);
		set_outcomes(ctx, true, 0, c.tx);
		EXPECT_EQ(rc80211_calc_goodness(ctx, 0), c.goodness);
	}

	dev->rctl = ctx;
	set_rates({10, 20, 55, 60, 90, 110, 120, 180}, 0x0f, 0);
	const struct {
		int second; // goodness of index 5 beside 90 at index 2
		int best;
	} picks[] = {{88, 5}, {80, 2}};
	for (auto& p : picks) {
		*ctx = rc80211_ctx{};
		set_outcomes(ctx, false, 2, {3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2}); // 90
		if (p.second == 88)
			set_outcomes(ctx, false, 5, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 0});
		else
			set_outcomes(ctx, false, 5, {3, 3, 3, 3, 3, 2, 0});
		ASSERT_EQ(rc80211_calc_goodness(ctx, 5), p.second);
		EXPECT_EQ(rc80211_pick_best(dev), p.best);
		EXPECT_EQ(ctx->started, 1);
	}
	// Nothing good yet: the current rate stays and rate control has not started.
	*ctx = rc80211_ctx{};
	dev->rate = 3;
	EXPECT_EQ(rc80211_pick_best(dev), 3);
	EXPECT_EQ(ctx->started, 0);
	dev->rctl = nullptr;
	rc80211_free(ctx);
}

// Failed transmissions at the current rate, once started, move the rate down.
TEST_F(WlanTables, RateControlStepsDown) {
	rc80211_ctx* ctx = rc80211_init();
	ASSERT_NE(ctx, nullptr);
	dev->rctl = ctx;
	set_rates({10, 20, 55, 60, 90, 110, 120, 180}, 0x0f, 0);
	const struct {
		const char* what;
		unsigned start;
		bool good_at_2; // index 2 has done as well as the current rate
		unsigned failures;
		unsigned after;
	} cases[] = {
		{"two failures stay", 3, false, 2, 3},
		{"three failures in a row step down", 3, false, 3, 2},
		{"nothing below the lowest rate", 0, false, 3, 0},
		{"one failure re-picks a better lower rate", 3, true, 1, 2},
	};
	for (auto& c : cases) {
		*ctx = rc80211_ctx{};
		ctx->started = 1;
		dev->rate = uint8_t(c.start);
		// Goodness 99 so far: four clean receptions and three clean sends.
		for (unsigned i : {c.start, c.good_at_2 ? 2u : c.start}) {
			set_outcomes(ctx, false, int(i), {3, 3, 3, 3});
			set_outcomes(ctx, true, int(i), {3, 3, 3});
		}
		for (unsigned n = 0; n < c.failures; n++)
			rc80211_update_tx(dev, 0, -1);
		EXPECT_EQ(dev->rate, c.after) << c.what;
	}
	dev->rctl = nullptr;
	rc80211_free(ctx);
}

// A clean outcome at a rate of goodness above 95 moves up when the next rate is untried
// or as good, and re-picks when it is known and worse; at the fastest rate it stays.
// After a send, the three-failure rule reads the new rate's history, in which outcomes
// never recorded count as failures: a move up to an untried rate is undone at once. Each
// rate keeps the newest 16 outcomes of a direction, however many come.
TEST_F(WlanTables, RateControlMovesUpAndKeepsSixteenOutcomes) {
	rc80211_ctx* ctx = rc80211_init();
	ASSERT_NE(ctx, nullptr);
	dev->rctl = ctx;
	set_rates({10, 20, 55, 60, 90, 110, 120, 180}, 0x0f, 0);
	const struct {
		const char* what;
		unsigned start;
		std::initializer_list<unsigned> next_tx; // outcomes of the next rate up
		bool sent;                               // a send, not a reception
		unsigned after;
	} cases[] = {
		{"the next rate untried", 3, {}, false, 4},
		{"the next rate known and worse", 3, {0, 0}, false, 3},
		{"the next rate known and as good", 3, {3, 3}, false, 4},
		{"the fastest rate", 7, {}, false, 7},
		{"after a send, the next rate untried", 3, {}, true, 3},
		{"after a send, the next rate as good", 3, {3, 3}, true, 4},
	};
	for (auto& c : cases) {
		*ctx = rc80211_ctx{};
		ctx->started = 1;
		dev->rate = uint8_t(c.start);
		set_outcomes(ctx, false, int(c.start), {3, 3, 3, 3});
		set_outcomes(ctx, true, int(c.start), {3, 3, 3});
		if (c.next_tx.size())
			set_outcomes(ctx, true, int(c.start + 1), c.next_tx);
		if (c.sent)
			rc80211_update_tx(dev, 0, 0);
		else
			rc80211_update_rx(dev, 0, dev->rates[c.start]);
		EXPECT_EQ(dev->rate, c.after) << c.what;
	}

	for (unsigned n : {16u, 17u, 40u}) {
		*ctx = rc80211_ctx{};
		for (unsigned i = 0; i < n; i++)
			rc80211_update_rx(dev, 0, 180);
		EXPECT_EQ(ctx->rx_count[7], 16u) << n << " receptions";
		EXPECT_EQ(rc80211_calc_goodness(ctx, 7), 99) << n << " receptions";
	}
	dev->rctl = nullptr;
	rc80211_free(ctx);
}

// Status and reason codes as error numbers: bits 0-4 are the disambiguator, bit 5 picks
// the family and bit 7 tells a reason from a status; bit 6 is not read.
TEST_F(WlanTables, StatusAndReasonCodesAsErrors) {
	const struct {
		uint16_t code;
		int rc;
	} cases[] = {
		{1, -0x0E1F6190},
		{13, -0x0E1F6D90},
		{45, -0x171F6D90},
		{64, -0x0E1F6090},
		{127, -0x171F7F90},
		{3 | NET80211_IS_REASON, -0x0F1F6395},
		{15 | NET80211_IS_REASON, -0x0F1F6F95},
		{34 | NET80211_IS_REASON, -0x271F6295},
	};
	for (auto& c : cases)
		EXPECT_EQ(net80211_code_error(c.code), c.rc) << std::hex << c.code;
}

// The channels a scan covers: all fourteen of 2.4 GHz passively, the eight of 5 GHz when
// asked for, channels 1 to 11 actively, never 5 GHz actively nor no band at all; one rate,
// the band's lowest. The hop steps by 5, or by the largest step below that shares no
// factor with the number of channels, so every channel is visited.
TEST_F(WlanTables, TheChannelsAScanCovers) {
	const struct {
		int bands, active, rc;
		unsigned channels;
		uint16_t last_freq;
	} plans[] = {
		{NET80211_BAND_BIT_2GHZ, 0, 0, 14, 2484},
		{NET80211_BAND_BIT_2GHZ | NET80211_BAND_BIT_5GHZ, 0, 0, 22, 5320},
		{NET80211_BAND_BIT_2GHZ, 1, 0, 11, 2462},
		{NET80211_BAND_BIT_5GHZ, 1, NET80211_EINVAL_ACTIVE_SCAN, 0, 0},
		{0, 0, NET80211_EINVAL_ACTIVE_SCAN, 0, 0},
	};
	for (auto& p : plans) {
		ASSERT_EQ(net80211_prepare_probe(dev, p.bands, p.active), p.rc) << p.bands << " " << p.active;
		if (p.rc)
			continue;
		EXPECT_EQ(dev->nr_channels, p.channels);
		EXPECT_EQ(dev->channels[dev->nr_channels - 1].center_freq, p.last_freq);
		EXPECT_EQ(rate_list(), std::vector<uint16_t>{10});
	}
	const struct {
		uint8_t channels;
		int step;
	} hops[] = {{22, 5}, {14, 5}, {10, 3}, {15, 4}, {20, 3}, {1, 5}};
	for (auto& h : hops) {
		dev->nr_channels = h.channels;
		net80211_probe_ctx* ctx = net80211_probe_start(dev, "", 0);
		ASSERT_NE(ctx, nullptr);
		EXPECT_EQ(ctx->hop_step, h.step) << unsigned(h.channels) << " channels";
		net80211_free_wlanlist(net80211_probe_finish_all(ctx));
	}
}

// Channels the hardware lists are the only ones kept: each takes the hardware's value and
// the lower of the two power limits (0: none); the current channel keeps its frequency,
// and only a change of frequency is told to the driver.
TEST_F(WlanTables, HardwareChannelsFilterTheList) {
	const net80211_channel hw[] = {
		{.band = 0, .channel_nr = 1, .center_freq = 2412, .hw_value = 7, .maxpower = 15},
		{.band = 0, .channel_nr = 6, .center_freq = 2437, .hw_value = 8, .maxpower = 0},
		{.band = 0, .channel_nr = 11, .center_freq = 2462, .hw_value = 9, .maxpower = 25},
	};
	memcpy(dev->hw->channels, hw, sizeof(hw));
	dev->hw->nr_channels = 3;
	const struct {
		uint8_t current; // channel number before
		uint8_t index;   // its index after
		bool told;
	} cases[] = {{6, 1, false}, {3, 0, true}};
	for (auto& c : cases) {
		dev->nr_channels = 0;
		net80211_add_channels(dev, 1, 14, 20);
		dev->channel = uint8_t(c.current - 1);
		size_t configs = sim->configs.size();
		net80211_filter_hw_channels(dev);
		ASSERT_EQ(freqs(), (std::vector<uint16_t>{2412, 2437, 2462}));
		EXPECT_EQ(dev->channels[0].maxpower, 15);
		EXPECT_EQ(dev->channels[1].maxpower, 20);
		EXPECT_EQ(dev->channels[2].maxpower, 20);
		EXPECT_EQ(dev->channels[2].hw_value, 9);
		EXPECT_EQ(dev->channel, c.index) << "channel " << unsigned(c.current);
		EXPECT_EQ(sim->configs.size() - configs, c.told ? 1u : 0u) << "channel " << unsigned(c.current);
	}
	dev->hw->nr_channels = 0;
}

// The capability field: an ESS that is no IBSS is joined; short preamble and short slot
// are taken from bits 5 and 10, and a change is told to the driver.
TEST_F(WlanTables, CapabilityField) {
	const struct {
		uint16_t capab;
		int rc;
		uint32_t phy_flags;
	} cases[] = {
		{0x0421, 0, NET80211_PHY_USE_SHORT_PREAMBLE | NET80211_PHY_USE_SHORT_SLOT},
		{0x0001, 0, 0},
		{0x0021, 0, NET80211_PHY_USE_SHORT_PREAMBLE},
		{0x0401, 0, NET80211_PHY_USE_SHORT_SLOT},
		{0x0002, NET80211_ENOSYS, 0},
		{0x0003, NET80211_ENOSYS, 0},
	};
	for (auto& c : cases) {
		dev->phy_flags = 0;
		size_t configs = sim->configs.size();
		EXPECT_EQ(net80211_process_capab(dev, c.capab), c.rc) << std::hex << c.capab;
		EXPECT_EQ(dev->phy_flags, c.phy_flags) << std::hex << c.capab;
		EXPECT_EQ(sim->configs.size() - configs, c.phy_flags ? 1u : 0u) << std::hex << c.capab;
	}
}

} // namespace
} // namespace tarn
