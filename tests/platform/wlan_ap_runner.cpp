// The scripted access point's runner (see wlan_ap_runner.h).
#include "tests/platform/wlan_ap_runner.h"
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tarn::test {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";
// How long past its own time-out the script may take before it is killed.
constexpr double GRACE_S = 10;

// Monotonic, so setting the system's wall clock does not shift a deadline.
double now_s() {
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

wlan_ap_runner::~wlan_ap_runner() {
	// The child has to be gone before its capture is unlinked, and the directory must be empty for
	// rmdir().
	finish();
	if (radio_ >= 0)
		close(radio_);
	if (!dir_.empty()) {
		unlink(pcap_.c_str());
		rmdir(dir_.c_str());
	}
}

bool wlan_ap_runner::start(const std::vector<std::string>& args, unsigned timeout_s) {
	// radio_ stays open after finish(), so a runner that has started once refuses a second start.
	if (pid_ > 0 || radio_ >= 0)
		return false;
	char tmpl[] = "/tmp/tarn-wlan-XXXXXX";
	if (!mkdtemp(tmpl))
		return false;
	dir_ = tmpl;
	pcap_ = dir_ + "/run.pcap";
	int sv[2], out[2];
	// SOCK_SEQPACKET keeps message boundaries: one write at either end is one read at the other.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return false;
	if (pipe2(out, O_CLOEXEC) != 0) {
		close(sv[0]), close(sv[1]);
		return false;
	}
	// Named strings, because argv only points into them and they must last until the exec.
	std::string fd = std::to_string(sv[1]), timeout = std::to_string(timeout_s);
	std::vector<const char*> argv = {"python3",   TARN_SOURCE_DIR "/tests/wire/wlan_ap.py",
					 "--fd",      fd.c_str(),
					 "--pcap",    pcap_.c_str(),
					 "--timeout", timeout.c_str()};
	for (const std::string& a : args)
		argv.push_back(a.c_str());
	argv.push_back(nullptr);
	// The script imports its packages from where the peer lookup found them.
	std::string pythonpath = getenv("PYTHONPATH") ? getenv("PYTHONPATH") : "";
	for (const char* package : {WLAN_AP_PEERS}) {
		// Python needs the directory that holds the package: /opt/x/scapy contributes /opt/x, put
		// in front of what is already there.
		std::string path = peer_path(package);
		if (!path.empty())
			pythonpath = path.substr(0, path.rfind('/')) + (pythonpath.empty() ? "" : ":") + pythonpath;
	}
	pid_t pid = fork();
	if (pid == 0) {
		// Only the access point's end of the pair and the output pipe cross the exec.
		dup2(out[1], 1);
		// The socket keeps the number passed as --fd, so its close-on-exec flag is cleared; dup2()
		// already left descriptor 1 without one.
		fcntl(sv[1], F_SETFD, 0);
		setenv("PYTHONPATH", pythonpath.c_str(), 1);
		execv(PYTHON, const_cast<char* const*>(argv.data()));
		_exit(127);
	}
	// With the parent's copies closed, the child's exit shows as end of file on the pipe and the
	// socket.
	close(sv[1]);
	close(out[1]);
	if (pid < 0) {
		close(sv[0]), close(out[0]);
		return false;
	}
	pid_ = pid;
	radio_ = sv[0];
	out_ = out[0];
	fcntl(out_, F_SETFL, O_NONBLOCK);
	// A time-out of 60 s puts the kill at 70 s after the start. running() enforces it, so it takes
	// effect when someone asks.
	deadline_ = now_s() + timeout_s + GRACE_S;
	return true;
}

void wlan_ap_runner::gather() {
	if (out_ < 0)
		return;
	char buf[4096];
	ssize_t got;
	while ((got = read(out_, buf, sizeof(buf))) > 0)
		events_.append(buf, size_t(got));
}

bool wlan_ap_runner::wait_for(const char* what, unsigned ms) {
	double until = now_s() + ms / 1000.0;
	for (;;) {
		gather();
		if (has(what))
			return true;
		if (now_s() >= until || !running())
			break;
		usleep(10000);
	}
	// The child may have printed between the last gather and its exit, so the pipe is read once
	// more before the answer.
	gather();
	return has(what);
}

void wlan_ap_runner::reap(bool wait) {
	int status;
	if (pid_ > 0 && waitpid(pid_, &status, wait ? 0 : WNOHANG) == pid_)
		pid_ = -1;
}

bool wlan_ap_runner::running() {
	reap(false);
	if (pid_ > 0 && now_s() >= deadline_) {
		kill(pid_, SIGKILL);
		reap(true);
	}
	return pid_ > 0;
}

void wlan_ap_runner::finish() {
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		for (double until = now_s() + 3; pid_ > 0 && now_s() < until; usleep(10000))
			reap(false);
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			reap(true);
		}
	}
	gather();
	if (out_ >= 0)
		close(out_);
	out_ = -1;
}

size_t wlan_ap_runner::count(const char* what) const {
	size_t n = 0;
	// Searching on from at + 1 counts overlapping matches: "aa" is found twice in "aaa".
	for (size_t at = events_.find(what); at != std::string::npos; at = events_.find(what, at + 1))
		n++;
	return n;
}

} // namespace tarn::test
