// The 802.11 stack against peers written by others: a scripted access point on scapy
// and the cryptography package at the other end of the simulated radio, then tshark
// judging the capture of every run (keys, nonces, element layouts, packet numbers).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "crypto/rbg.h"
#include "tests/platform/test_noise.h"
#include "net/wlan/net80211.h"
#include "tests/platform/command_output.h"
#include "tests/platform/sim80211.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_ap_runner.h"

namespace tarn {
// An echo request from the station to the access point (wlan_ping.cpp).
int station_ping(uint16_t seq);
namespace {

const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};

struct peer_run {
	std::string mode;
	std::string key;     // the station's "key" setting
	std::string ap_pass; // the access point's passphrase
	std::string ap_wepkey;
	std::vector<std::string> ap_args; // more options of the access point
	std::string events;               // what the access point printed
	test::wlan_ap_runner ap;
	bool link_up = false;
	uint32_t rx_errors = 0;
	unsigned pings = 0;                        // echo requests the station sent to the access point
	uint32_t good_at_ping = 0, good_after = 0; // frames the station took in, then and at the end
	net80211_device* dev = nullptr;
};

// Runs the station against the access point until the access point ends. After each
// ping of the access point is answered, the station pings the access point once.
void run_peer(peer_run& run, unsigned max_ms = 20000) {
	std::vector<std::string> args = {"--mode", run.mode, "--passphrase", run.ap_pass, "--wepkey", run.ap_wepkey};
	args.insert(args.end(), run.ap_args.begin(), run.ap_args.end());
	ASSERT_TRUE(run.ap.start(args, 18));
	sim80211* sim = sim80211_alloc(sta_mac);
	sim->fd = run.ap.radio_fd();
	ASSERT_EQ(sim80211_register(sim), 0);
	net_device* netdev = sim->dev->netdev;
	settings* s = netdev_settings(netdev);
	const char* ssid = "tarnnet";
	settings_store(s, &ssid_setting, ssid, strlen(ssid));
	if (!run.key.empty())
		settings_store(s, &key_setting, run.key.data(), run.key.size());
	const uint8_t ip[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0};
	settings_store(s, &netmask_setting, mask, 4);
	settings_store(s, &ip_setting, ip, 4);
	// Nonces come from the generator, which the image instantiates at start.
	if (!rbg.valid) {
		entropy_noise = &test_entropy_source;
		rbg_startup();
	}
	// Scapy takes a while to load: open only once the access point is on the air, or a
	// scan that hears its first network late ends before the second is heard.
	run.ap.wait_for("READY", 30000);
	ASSERT_EQ(netdev_open(netdev), 0);
	run.dev = sim->dev;
	// Two ticks a round: on a loaded machine the station's clock slows with the rounds, so
	// its time-outs stretch as the access point's answers do.
	for (unsigned round = 0; round < max_ms; round++) {
		scheduler_step();
		virtual_clock_advance(2);
		if (netdev_link_ok(netdev))
			run.link_up = true;
		run.ap.gather();
		if (run.ap.count("PONG 10.0.0.2") > run.pings) {
			run.good_at_ping = netdev->rx_stats.good;
			EXPECT_EQ(station_ping(uint16_t(++run.pings)), 0);
		}
		if (getenv("WLAN_DEBUG") && round % 500 == 0)
			fprintf(stderr, "state %04x link %x rbg %d\n", sim->dev->state, -netdev->link_rc, rbg.valid);
		if (!run.ap.running())
			break;
		usleep(1000);
	}
	run.ap.finish();
	run.events = run.ap.events();
	run.good_after = netdev->rx_stats.good;
	for (auto& e : netdev->rx_stats.errors) {
		if (e.rc == NET80211_EINVAL_CRYPTO_REQUEST)
			run.rx_errors = e.count;
	}
	netdev_close(netdev);
	// The runner closes the radio's end.
	sim->fd = -1;
	sim80211_remove(sim);
}

// The air side's datagrams, which the access point and every radio model speak: the
// header's fields survive a round trip, and a datagram too short or too long is refused.
TEST(Sim80211Air, DatagramsRoundTripAndBadLengthsAreRefused) {
	sim80211_frame f{{0x08, 0x02, 0xaa}, -45, 540, 6};
	std::vector<uint8_t> d = sim80211_encode(f);
	EXPECT_EQ(d, (std::vector<uint8_t>{6, uint8_t(-45), 0x1c, 0x02, 0x08, 0x02, 0xaa}));
	sim80211_frame back{};
	ASSERT_TRUE(sim80211_decode(d.data(), d.size(), &back));
	EXPECT_EQ(back.frame, f.frame);
	EXPECT_EQ(back.signal, -45);
	EXPECT_EQ(back.rate, 540);
	EXPECT_EQ(back.channel, 6);
	ASSERT_TRUE(sim80211_decode(d.data(), SIM80211_HDR_LEN, &back));
	EXPECT_TRUE(back.frame.empty());
	EXPECT_FALSE(sim80211_decode(d.data(), SIM80211_HDR_LEN - 1, &back));
	std::vector<uint8_t> big(SIM80211_MAX_DGRAM + 1, 0);
	EXPECT_FALSE(sim80211_decode(big.data(), big.size(), &back));

	// Over a socket pair: a short and an over-long datagram are each refused, the good
	// one after them still arrives.
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	ASSERT_EQ(send(sv[1], d.data(), 2, 0), 2);
	ASSERT_EQ(send(sv[1], big.data(), big.size(), 0), ssize_t(big.size()));
	sim80211_air_send(sv[1], f);
	EXPECT_FALSE(sim80211_air_recv(sv[0], &back));
	EXPECT_FALSE(sim80211_air_recv(sv[0], &back));
	ASSERT_TRUE(sim80211_air_recv(sv[0], &back));
	EXPECT_EQ(back.frame, f.frame);
	EXPECT_FALSE(sim80211_air_recv(sv[0], &back));
	close(sv[0]);
	// A peer that has gone costs the sender nothing.
	sim80211_air_send(sv[1], f);
	close(sv[1]);
}

// tshark's view: per frame its number, source IP, malformed mark and handshake message.
struct judged {
	bool tarn_ip = false;
	bool malformed = false;
	bool station_ping = false, ap_answer = false; // decrypted echo request and its reply
	std::string msgnrs;
};

judged judge(const peer_run& run, const std::string& key_uat) {
	std::string cmd = test::peer_path("tshark") + " -r " + run.ap.pcap() + " -o wlan.enable_decryption:TRUE";
	if (!key_uat.empty())
		cmd += " -o 'uat:80211_keys:" + key_uat + "'";
	cmd += " -T fields -E separator=/t -e frame.number -e ip.src -e _ws.malformed -e wlan_rsna_eapol.keydes.msgnr "
	       "-e icmp.type "
	       "2>/dev/null";
	judged j;
	std::string text = test::command_output(cmd);
	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		std::string line = text.substr(pos, eol - pos);
		pos = eol == std::string::npos ? text.size() : eol + 1;
		std::vector<std::string> f;
		size_t a = 0;
		for (size_t b; (b = line.find('\t', a)) != std::string::npos; a = b + 1)
			f.push_back(line.substr(a, b - a));
		f.push_back(line.substr(a));
		if (f.size() < 4)
			continue;
		if (f[1].find("10.0.0.2") != std::string::npos)
			j.tarn_ip = true;
		if (!f[2].empty())
			j.malformed = true;
		if (!f[3].empty())
			j.msgnrs += f[3];
		if (f.size() >= 5 && f[1] == "10.0.0.2" && f[4] == "8")
			j.station_ping = true;
		if (f.size() >= 5 && f[1] == "10.0.0.1" && f[4] == "0")
			j.ap_answer = true;
	}
	return j;
}

bool has(const std::string& events, const std::string& what) { return events.find(what) != std::string::npos; }

struct peer_case {
	const char* mode;
	const char* key;
	const char* ap_pass;
	const char* ap_wepkey;
	const char* uat;
	const char* msgnrs; // handshake messages in order ("" for none)
};

class WlanPeer : public testing::TestWithParam<peer_case> {
protected:
	void SetUp() override { TARN_NEED_PEER(WLAN_AP_PEERS, "tshark"); }
};

TEST_P(WlanPeer, LinkPingAndCapture) {
	const peer_case& c = GetParam();
	peer_run run;
	run.mode = c.mode;
	run.key = c.key;
	run.ap_pass = c.ap_pass;
	run.ap_wepkey = c.ap_wepkey;
	run_peer(run);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(run.link_up);
	EXPECT_TRUE(has(run.events, "PONG 10.0.0.2"));
	// The other way: the access point decrypted the station's echo request and answered
	// under the same cipher, and the station took the answer in.
	EXPECT_TRUE(has(run.events, "STA_PING 10.0.0.2"));
	EXPECT_GT(run.good_after, run.good_at_ping);
	EXPECT_FALSE(has(run.events, "_BAD"));
	EXPECT_FALSE(has(run.events, "PN_REUSE"));
	EXPECT_FALSE(has(run.events, "PLAINTEXT_AFTER_INSTALL"));
	judged j = judge(run, c.uat);
	EXPECT_TRUE(j.tarn_ip) << "tshark could not decrypt the station's frame";
	EXPECT_TRUE(j.station_ping) << "tshark did not see the station's echo request";
	EXPECT_TRUE(j.ap_answer) << "tshark did not see the access point's echo reply";
	EXPECT_FALSE(j.malformed);
	EXPECT_EQ(j.msgnrs.substr(0, 4), c.msgnrs);
}

INSTANTIATE_TEST_SUITE_P(Runs, WlanPeer,
			 testing::Values(peer_case{"ccmp", "correct horse", "correct horse", "",
						   "\"wpa-pwd\",\"correct horse:tarnnet\"", "1234"},
					 peer_case{"tkip", "correct horse", "correct horse", "",
						   "\"wpa-pwd\",\"correct horse:tarnnet\"", "1234"},
					 peer_case{"wep40", "tarn5", "", "tarn5", "\"wep\",\"74:61:72:6e:35\"", ""},
					 peer_case{"wep104", "tarnwep104key", "", "tarnwep104key",
						   "\"wep\",\"74:61:72:6e:77:65:70:31:30:34:6b:65:79\"", ""},
					 peer_case{"open", "", "", "", "", ""}),
			 [](const testing::TestParamInfo<peer_case>& info) { return std::string(info.param.mode); });

TEST_F(WlanPeer, WrongPassphraseNeverBringsTheLinkUp) {
	peer_run run;
	run.mode = "wrongpass";
	run.key = "wrong horse";
	run.ap_pass = "correct horse";
	run_peer(run, 8000);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(has(run.events, "MSG2_MIC_BAD"));
	EXPECT_FALSE(run.link_up);
}

TEST_F(WlanPeer, RepeatedMessage3IsAnsweredWithoutReinstallingTheKey) {
	peer_run run;
	run.mode = "replay3";
	run.key = run.ap_pass = "correct horse";
	run_peer(run);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(has(run.events, "MSG4_OK 2 protected"));
	EXPECT_FALSE(has(run.events, "PN_REUSE"));
	EXPECT_TRUE(has(run.events, "PONG 10.0.0.2"));
}

// Key messages out of the ordinary, on both ciphers: the access point never gets the first
// message 4 and sends message 3 again in the clear (the station answers it under the key
// it holds); or, once keyed, a message 1 forged in the clear comes just before the group
// rekey (the station may answer it, but the rekey is still answered under the pairwise
// key). Either way the link then works both ways.
TEST_F(WlanPeer, LostAndForgedKeyMessages) {
	const struct {
		const char* what;
		std::vector<std::string> ap_args;
		std::vector<std::string> events;
	} cases[] = {
		{"a lost message 4", {"--lose-msg4", "1"}, {"MSG4_LOST 1 plain", "MSG4_OK 1 protected"}},
		{"a forged message 1", {"--forge-msg1"}, {"FORGED_MSG1", "GROUP2_OK"}},
	};
	for (auto& c : cases) {
		for (const char* mode : {"ccmp", "tkip"}) {
			peer_run run;
			run.mode = mode;
			run.key = run.ap_pass = "correct horse";
			run.ap_args = c.ap_args;
			run_peer(run);
			SCOPED_TRACE(std::string(c.what) + ", " + mode + "\n" + run.events);
			for (auto& e : c.events)
				EXPECT_TRUE(has(run.events, e)) << e;
			EXPECT_TRUE(has(run.events, "PONG 10.0.0.2"));
			EXPECT_TRUE(has(run.events, "STA_PING 10.0.0.2"));
			EXPECT_FALSE(has(run.events, "_BAD"));
			EXPECT_FALSE(has(run.events, "PN_REUSE"));
			EXPECT_TRUE(judge(run, "\"wpa-pwd\",\"correct horse:tarnnet\"").tarn_ip)
				<< "tshark could not decrypt the station's frame";
		}
	}
}

TEST_F(WlanPeer, BadMicAndReplayedPnAreDroppedAndCounted) {
	peer_run run;
	run.mode = "badmic";
	run.key = run.ap_pass = "correct horse";
	run_peer(run);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(has(run.events, "SENT_BAD_FRAMES"));
	EXPECT_EQ(run.rx_errors, 2u);
}

TEST_F(WlanPeer, TheStrongerOfTwoAccessPointsIsChosen) {
	peer_run run;
	run.mode = "twoap";
	run.key = run.ap_pass = "correct horse";
	run_peer(run);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(has(run.events, "AUTH 02:11:22:33:44:02"));
	EXPECT_FALSE(has(run.events, "AUTH 02:11:22:33:44:01"));
	EXPECT_TRUE(has(run.events, "PONG 10.0.0.2"));
}

TEST_F(WlanPeer, DeauthenticationLeadsToANewAssociation) {
	peer_run run;
	run.mode = "deauth";
	run.key = run.ap_pass = "correct horse";
	run_peer(run);
	SCOPED_TRACE(run.events);
	EXPECT_TRUE(has(run.events, "DEAUTH_SENT"));
	EXPECT_TRUE(has(run.events, "ASSOC 2"));
	EXPECT_TRUE(has(run.events, "MSG4_OK 2"));
}

} // namespace
} // namespace tarn
