#pragma once
// Running a wire test inside a network namespace of its own (tests/system/netns.py):
// the test re-runs itself there, with the servers netns.py starts. Needs root.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"
#include "tests/wire/wire_root.h"

extern char** environ;

namespace tarn::wire {

inline bool inside() { return std::getenv("TARN_NETNS") != nullptr; }

// Test file contents that no shifted or repeated block matches.
inline std::string pattern(size_t n) {
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++)
		s[i] = char((i * 7 + i / 509) & 0xff);
	return s;
}

inline std::string shell_quote(const std::string& s) {
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Runs the current test again inside a new namespace with the servers netns.py starts.
inline int rerun_inside(const std::vector<std::string>& netns_args, int timeout_s = 240) {
	char exe[4096];
	ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return -1;
	exe[n] = 0;
	std::string here = __FILE__;
	std::string netns = here.substr(0, here.rfind("/tests/")) + "/tests/system/netns.py";
	const auto* info = testing::UnitTest::GetInstance()->current_test_info();
	std::string cmd = "python3 " + shell_quote(netns) + " run --timeout " + std::to_string(timeout_s);
	for (auto& a : netns_args)
		cmd += " " + shell_quote(a);
	cmd += " -- " + shell_quote(exe) +
	       " --gtest_filter=" + shell_quote(std::string(info->test_suite_name()) + "." + info->name());
	int status = std::system(cmd.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define RUN_INSIDE(...) RUN_INSIDE_FOR(240, __VA_ARGS__)

// The same for a test that needs longer than the default four minutes.
#define RUN_INSIDE_FOR(timeout_s, ...)                                                                                 \
	do {                                                                                                           \
		if (!::tarn::wire::inside()) {                                                                         \
			WIRE_NEED_ROOT();                                                                              \
			EXPECT_EQ(::tarn::wire::rerun_inside({__VA_ARGS__}, timeout_s), 0);                            \
			return;                                                                                        \
		}                                                                                                      \
	} while (0)

// The namespace's tap as an open Tarn NIC holding the client address netns.py gave it
// (a /24); null if any step fails.
inline tap_nic* client_tap_up(const uint8_t* mac) {
	tap_nic* tap = tap_nic_create(std::getenv("TARN_TAP"), mac);
	if (!tap)
		return nullptr;
	const char* text = std::getenv("TARN_CLIENT_IP");
	in_addr ip{}, mask{htonl(0xffffff00)};
	settings* s = netdev_settings(tap->netdev);
	if (!text || !ipv4_parse_dotted(text, &ip) || settings_store(s, &netmask_setting, &mask, 4) != 0 ||
	    settings_store(s, &ip_setting, &ip, 4) != 0 || netdev_open(tap->netdev) != 0) {
		tap_nic_remove(tap);
		return nullptr;
	}
	return tap;
}

// Reads a server's first line from `fd` and says whether it is `expected` ("ready").
// The whole line: a pipe closed before its end would fail the server's print of it.
inline bool read_first_line(int fd, const std::string& expected) {
	std::string line;
	char ch;
	while (line.size() <= expected.size() && ::read(fd, &ch, 1) == 1 && ch != '\n')
		line += ch;
	return line == expected;
}

// A process started for the test, ended by its id.
struct child {
	pid_t pid = -1;
	int status = -1;
	explicit child(const std::vector<std::string>& argv) {
		std::vector<char*> args;
		for (auto& a : argv)
			args.push_back(const_cast<char*>(a.c_str()));
		args.push_back(nullptr);
		if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
			pid = -1;
	}
	bool done() {
		if (pid < 0)
			return true;
		if (status < 0 && ::waitpid(pid, &status, WNOHANG) == 0)
			return false;
		return true;
	}
	int exit_code() { return done() && status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
	~child() {
		if (pid > 0 && !done()) {
			::kill(pid, SIGTERM);
			::waitpid(pid, &status, 0);
		}
	}
};

// Runs Tarn until `done` holds, at most `ms` of real time. The virtual clock is kept at
// least as far as real time, so the servers' timers and Tarn's agree.
inline bool run_until(const std::function<bool()>& done, int ms) {
	auto start = std::chrono::steady_clock::now();
	unsigned long ticks0 = currticks();
	for (long i = 0; i < 200000000 && !done(); i++) {
		auto elapsed = std::chrono::steady_clock::now() - start;
		long real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
		if (real_ms > ms)
			break;
		unsigned long want = ticks0 + static_cast<unsigned long>(real_ms) * TICKS_PER_SEC / 1000;
		if (currticks() < want)
			virtual_clock_advance(want - currticks());
		for (int k = 0; k < 4; k++)
			scheduler_step();
		if (i % 16 == 15)
			::usleep(50);
	}
	return done();
}

} // namespace tarn::wire
