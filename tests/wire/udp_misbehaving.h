#pragma once
// The misbehaving UDP servers of the wire tier (dhcp_misbehaving.py, tftp_misbehaving.py,
// dns_misbehaving.py beside this file): one started inside the test's namespace, Tarn's
// own commands run against it with the clock paced by real time, and the verdict on a
// download.
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "tests/wire/wire_netns.h"
#include "core/image.h"
#include "core/platform.h"
#include "tests/platform/tap_nic.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::wire {

// Tarn's clock runs this many times faster than real time, so that time-outs of tens of
// seconds take a few; the servers answer within milliseconds, well inside Tarn's waits.
constexpr unsigned misbehaving_pace = 4;

// The server `script` (a file beside this header) with `args`, once it listens on
// UDP `port`; the test fails when it does not within ten seconds.
struct misbehaving_server {
	child proc;
	misbehaving_server(const char* script, const std::vector<std::string>& args, int port)
	    : proc(command(script, args)) {
		std::string probe = "ss -H -lnu 'sport = :" + std::to_string(port) + "' | grep -q .";
		for (int i = 0; i < 200 && !proc.done(); i++) {
			if (std::system(probe.c_str()) == 0)
				return;
			::usleep(50000);
		}
		ADD_FAILURE() << script << " does not listen on UDP port " << port;
	}
	static std::vector<std::string> command(const char* script, const std::vector<std::string>& args) {
		std::string here = __FILE__;
		// Killed with the test should the test itself be killed.
		std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "--", "python3"};
		argv.push_back(here.substr(0, here.rfind('/') + 1) + script);
		argv.insert(argv.end(), args.begin(), args.end());
		return argv;
	}
};

// Runs a line of Tarn's command language as a user at the shell would, the clock paced.
inline int run_command(const std::string& line) {
	virtual_clock_pace(misbehaving_pace);
	int rc = system(line.c_str());
	virtual_clock_pace(0);
	return rc;
}

// The verdict on a download of the image `name` that ended with `rc`: whole and byte for
// byte `want`, or refused with an error and no image of that name registered. The image
// is unregistered afterwards, so the next download starts clean.
inline void expect_whole_or_refused(int rc, const char* name, const std::string& want) {
	image* img = find_image(name);
	if (rc == 0) {
		ASSERT_NE(img, nullptr) << name << ": success without an image";
		EXPECT_EQ(img->len, want.size()) << name;
		EXPECT_TRUE(img->len == want.size() && std::string(static_cast<char*>(img->data), img->len) == want)
			<< name << ": the image differs from the file";
	} else {
		EXPECT_EQ(img, nullptr) << name << ": registered although the download failed";
	}
	if (img)
		unregister_image(img);
}

// A table of server cases, each run with the namespace's tap as a Tarn NIC.
template <typename Case> struct misbehaving_test : testing::TestWithParam<Case> {
	tap_nic* tap = nullptr;
	void TearDown() override {
		if (tap)
			tap_nic_remove(tap);
	}
};

// The name of a table row's test: its server case, with '_' for '-'.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case>& info) {
	std::string name = info.param.name;
	for (char& ch : name)
		ch = ch == '-' ? '_' : ch;
	return name;
}

} // namespace tarn::wire
