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
#include <gtest/gtest.h>

extern char** environ;

namespace tarn::wire {

inline bool inside() { return std::getenv("TARN_NETNS") != nullptr; }

inline std::string shell_quote(const std::string& s) {
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Runs the current test again inside a new namespace with the servers netns.py starts.
inline int rerun_inside(const std::vector<std::string>& netns_args) {
	char exe[4096];
	ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return -1;
	exe[n] = 0;
	std::string here = __FILE__;
	std::string netns = here.substr(0, here.rfind("/tests/")) + "/tests/system/netns.py";
	const auto* info = testing::UnitTest::GetInstance()->current_test_info();
	std::string cmd = "python3 " + shell_quote(netns) + " run --timeout 240";
	for (auto& a : netns_args)
		cmd += " " + shell_quote(a);
	cmd += " -- " + shell_quote(exe) + " --gtest_filter=" +
	       shell_quote(std::string(info->test_suite_name()) + "." + info->name());
	int status = std::system(cmd.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define RUN_INSIDE(...)                                                                            \
	do {                                                                                       \
		if (!::tarn::wire::inside()) {                                                     \
			if (::geteuid() != 0)                                                      \
				GTEST_SKIP() << "wire tests need root";                            \
			EXPECT_EQ(::tarn::wire::rerun_inside({__VA_ARGS__}), 0);                   \
			return;                                                                    \
		}                                                                                  \
	} while (0)

} // namespace tarn::wire
