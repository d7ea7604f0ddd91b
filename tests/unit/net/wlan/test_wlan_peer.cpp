// The 802.11 stack against peers written by others: a scripted access point on scapy
// and the cryptography package at the other end of the simulated radio, then tshark
// judging the capture of every run (keys, nonces, element layouts, packet numbers).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

namespace tarn {
// An echo request from the station to the access point (wlan_ping.cpp).
int station_ping(uint16_t seq);
namespace {

const uint8_t sta_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};

bool have_peers() {
	return access("/usr/bin/tshark", X_OK) == 0 &&
	       system("/usr/bin/python3 -c 'import scapy, cryptography' 2>/dev/null") == 0;
}

struct peer_run {
	std::string mode;
	std::string key;     // the station's "key" setting
	std::string ap_pass; // the access point's passphrase
	std::string ap_wepkey;
	std::string events; // what the access point printed
	std::string pcap;
	bool link_up = false;
	uint32_t rx_errors = 0;
	unsigned pings = 0;                        // echo requests the station sent to the access point
	uint32_t good_at_ping = 0, good_after = 0; // frames the station took in, then and at the end
	net80211_device* dev = nullptr;
};

size_t count_of(const std::string& text, const std::string& what) {
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// Runs the station against the access point until the access point ends. After each
// ping of the access point is answered, the station pings the access point once.
void run_peer(peer_run& run, unsigned max_ms = 20000) {
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	char tmpl[] = "/tmp/tarn-wlan-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	run.pcap = std::string(tmpl) + "/run.pcap";
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		close(sv[0]);
		std::string fd = std::to_string(sv[1]);
		execl("/usr/bin/python3", "python3", TARN_SOURCE_DIR "/tests/wire/wlan_ap.py", "--fd", fd.c_str(),
		      "--mode", run.mode.c_str(), "--passphrase", run.ap_pass.c_str(), "--wepkey",
		      run.ap_wepkey.c_str(), "--pcap", run.pcap.c_str(), "--timeout", "18", (char*)nullptr);
		_exit(127);
	}
	close(sv[1]);
	close(out[1]);
	fcntl(out[0], F_SETFL, O_NONBLOCK);

	sim80211* sim = sim80211_alloc(sta_mac);
	sim->fd = sv[0];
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
	for (int waited = 0; waited < 30000 && run.events.find("READY") == std::string::npos; waited += 10) {
		char ready[256];
		ssize_t got = read(out[0], ready, sizeof(ready));
		if (got > 0)
			run.events.append(ready, static_cast<size_t>(got));
		else
			usleep(10000);
	}
	ASSERT_EQ(netdev_open(netdev), 0);
	run.dev = sim->dev;
	int status = 0;
	// Two ticks a round: on a loaded machine the station's clock slows with the rounds, so
	// its time-outs stretch as the access point's answers do.
	for (unsigned round = 0; round < max_ms; round++) {
		scheduler_step();
		virtual_clock_advance(2);
		if (netdev_link_ok(netdev))
			run.link_up = true;
		char more[512];
		ssize_t got = read(out[0], more, sizeof(more));
		if (got > 0)
			run.events.append(more, static_cast<size_t>(got));
		if (count_of(run.events, "PONG 10.0.0.2") > run.pings) {
			run.good_at_ping = netdev->rx_stats.good;
			EXPECT_EQ(station_ping(uint16_t(++run.pings)), 0);
		}
		if (getenv("WLAN_DEBUG") && round % 500 == 0)
			fprintf(stderr, "state %04x link %x rbg %d\n", sim->dev->state, -netdev->link_rc, rbg.valid);
		if (waitpid(pid, &status, WNOHANG) == pid) {
			pid = -1;
			break;
		}
		usleep(1000);
	}
	if (pid > 0) {
		kill(pid, SIGTERM);
		waitpid(pid, &status, 0);
	}
	char buf[4096];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		run.events.append(buf, static_cast<size_t>(n));
	close(out[0]);
	run.good_after = netdev->rx_stats.good;
	for (auto& e : netdev->rx_stats.errors) {
		if (e.rc == NET80211_EINVAL_CRYPTO_REQUEST)
			run.rx_errors = e.count;
	}
	netdev_close(netdev);
	sim80211_remove(sim);
}

// tshark's view: per frame its number, source IP, malformed mark and handshake message.
struct judged {
	bool tarn_ip = false;
	bool malformed = false;
	bool station_ping = false, ap_answer = false; // decrypted echo request and its reply
	std::string msgnrs;
};

judged judge(const peer_run& run, const std::string& key_uat) {
	std::string cmd = "/usr/bin/tshark -r " + run.pcap + " -o wlan.enable_decryption:TRUE";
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
	void SetUp() override {
		if (!have_peers())
			GTEST_SKIP() << "tshark or python3-scapy missing (tools/setup.sh installs them)";
	}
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
