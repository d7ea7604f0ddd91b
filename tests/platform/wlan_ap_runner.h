#pragma once
// The scripted access point (tests/wire/wlan_ap.py, on scapy) as a child process at the
// other end of a socket pair: start it with its arguments, hand its radio end to a
// simulated radio or a chip model's air side, gather what it prints, end it. Every run is
// bounded: past its time-out the child is killed, and no child outlives the runner.
// Host-only; include host headers before this one.
#include <sys/types.h>
#include <string>
#include <vector>
#include "tests/platform/peers.h"

// The Python packages the access point is written on, for TARN_NEED_PEER(WLAN_AP_PEERS).
#define WLAN_AP_PEERS "scapy", "cryptography"

namespace tarn::test {

class wlan_ap_runner {
public:
	wlan_ap_runner() = default;
	wlan_ap_runner(const wlan_ap_runner&) = delete;
	wlan_ap_runner& operator=(const wlan_ap_runner&) = delete;
	~wlan_ap_runner();

	// Starts the access point with `args` besides --fd, --pcap and --timeout, which the
	// runner gives: the script ends itself after `timeout_s`, and is killed a little later.
	bool start(const std::vector<std::string>& args, unsigned timeout_s);
	// The radio's end of the socket pair; open until the runner goes.
	int radio_fd() const { return radio_; }
	// The capture the access point writes (removed with the runner).
	const std::string& pcap() const { return pcap_; }
	// What the access point printed so far (gather() reads more).
	const std::string& events() const { return events_; }
	void gather();
	// Gathers until `what` was printed or `ms` passed; true when it was.
	bool wait_for(const char* what, unsigned ms);
	// True while the access point runs; one past its time-out is killed here.
	bool running();
	// Ends the access point (asked first, then killed) and gathers the rest of its output.
	void finish();
	size_t count(const char* what) const;
	bool has(const char* what) const { return events_.find(what) != std::string::npos; }

private:
	pid_t pid_ = -1;
	int radio_ = -1, out_ = -1;
	double deadline_ = 0;
	std::string dir_, pcap_, events_;
	void reap(bool wait);
};

} // namespace tarn::test
