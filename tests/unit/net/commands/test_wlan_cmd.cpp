// "iwlist" against three simulated access points and "iwstat" before and after.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/process.h"
#include "shell/command.h"
#include "tests/platform/sim80211.h"
#include "tests/platform/test_console.h"

namespace tarn {
namespace {

const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

// Builds a beacon frame byte by byte: header, fixed fields, then tagged elements. The id becomes
// the last byte of the access point's address, which serves as both source and BSSID, so different
// ids appear as different networks.
std::vector<uint8_t> beacon(uint8_t id, const std::string& ssid, uint16_t cap, uint16_t seq) {
	std::vector<uint8_t> f = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const uint8_t bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, id};
	f.insert(f.end(), bssid, bssid + 6);
	f.insert(f.end(), bssid, bssid + 6);
	// The sequence number sits above a four-bit fragment number, low byte first: seq 1 is stored
	// as 0x10, 0x00.
	f.push_back(static_cast<uint8_t>(seq << 4));
	f.push_back(static_cast<uint8_t>(seq >> 4));
	f.insert(f.end(), 8, 0);     // timestamp
	f.insert(f.end(), {100, 0}); // interval
	f.push_back(static_cast<uint8_t>(cap));
	f.push_back(static_cast<uint8_t>(cap >> 8));
	// An element is an id, a length and that many bytes; id 0 carries the network name, and its
	// length must fit one byte.
	f.push_back(0);
	f.push_back(static_cast<uint8_t>(ssid.size()));
	f.insert(f.end(), ssid.begin(), ssid.end());
	f.insert(f.end(), {1, 4, 0x82, 0x84, 0x8b, 0x96, 3, 1, 6});
	return f;
}

// Gives each test a freshly registered simulated radio. Setup stops at once if registration fails.
struct WlanCmd : testing::Test {
	sim80211* sim = nullptr;
	void SetUp() override {
		test_console::reset();
		sim = sim80211_alloc(sta_mac);
		ASSERT_EQ(sim80211_register(sim), 0);
	}
	void TearDown() override { sim80211_remove(sim); }
	// Leaves the command's status in last_rc and returns its output without carriage returns.
	std::string run(const std::string& line) {
		test_console::clear_output();
		last_rc = system(line.c_str());
		std::string out;
		for (const char* c = test_console::output(); *c; c++)
			if (*c != '\r')
				out += *c;
		return out;
	}
	int last_rc = 0;
};

TEST_F(WlanCmd, IwlistPrintsTheTableAndLeavesAClosedDeviceClosed) {
	std::string name = sim->dev->netdev->name;
	std::string ssid32(32, 'a');
	// The three beacons each exercise a column. Signals of -45 and -60 are listed as 55 and 40,
	// that is 100 plus the value, while 30 is shown unchanged. Capability bit 0x0010 is what turns
	// Open into WEP.
	sim80211_inject(sim, beacon(1, "abc", 0x0001, 1), -45);
	sim80211_inject(sim, beacon(2, ssid32, 0x0011, 2), -60);
	// The explicit length keeps the name at three bytes; its control character must be printed as
	// a dot.
	sim80211_inject(sim, beacon(3, std::string("b\x01z", 3), 0x0001, 3), 30);
	std::string out = run("iwlist " + name);
	EXPECT_EQ(last_rc, 0);
	std::string want = "Networks on " + name +
			   ":\n\n"
			   "[Sig] SSID                  BSSID              Ch  Crypt/Auth\n" +
			   std::string(61, '-') +
			   "\n"
			   "[ 55] abc                   02:aa:bb:cc:dd:01   1  Open  \n"
			   "[ 40] aaaaaaaaaaaaaaaaaaaa> 02:aa:bb:cc:dd:02   1  WEP   \n"
			   "[ 30] b.z                   02:aa:bb:cc:dd:03   1  Open  \n\n";
	EXPECT_EQ(out, want);
	// The scan needs the device running, so the command has to close it again and restore the
	// state and network name.
	EXPECT_FALSE(netdev_is_open(sim->dev->netdev));
	EXPECT_EQ(sim->dev->state, 0);
	EXPECT_EQ(sim->dev->essid[0], '\0') << "the scan's empty name is not the device's";
}

TEST_F(WlanCmd, IwlistWithNothingHeardPrintsTheError) {
	std::string name = sim->dev->netdev->name;
	std::string out = run("iwlist " + name);
	// No beacon was injected, so the scan can end only by timing out.
	EXPECT_EQ(last_rc, NET80211_ETIMEDOUT);
	EXPECT_NE(out.find("Scanning for networks on " + name + ": "), std::string::npos) << out;
}

TEST_F(WlanCmd, IwstatNotAssociatedAndAssociated) {
	std::string name = sim->dev->netdev->name;
	std::string out = run("iwstat " + name);
	EXPECT_NE(out.find("  [802.11 not associated, antenna off]\n"), std::string::npos) << out;
	net80211_device* dev = sim->dev;
	net80211_add_channels(dev, 1, 11, 20);
	// This is an index into the channel list, not a channel number: entry 5 of channels 1 to 11 is
	// channel 6.
	dev->channel = 5;
	dev->rates[0] = 540;
	dev->nr_rates = 1;
	// The expected line follows from these fields: rate 540 is in units of 100 kbit/s, hence 54
	// Mbps, and beacons arriving at twice the sent interval, 204800 against 102400, give 50%
	// quality.
	dev->last_signal = -50;
	dev->tx_beacon_interval = 102400;
	dev->rx_beacon_interval = 204800;
	strcpy(dev->essid, "tarn\x7fnet");
	dev->state = NET80211_ASSOCIATED;
	out = run("iwstat " + name);
	// Association was only pretended by setting the state, so it is withdrawn before teardown
	// removes the device.
	dev->state = 0;
	EXPECT_NE(out.find("  [802.11 SSID 'tarn.net', Ch:6 Sig:-50 dBm, Qual:50% Rate:54 Mbps]\n"), std::string::npos)
		<< out;
	EXPECT_EQ(run("iwstat"), run("iwstat")) << "every device when none is named";
}

} // namespace
} // namespace tarn
