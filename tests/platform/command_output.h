#pragma once
// What a shell command prints on its standard output, for tests that ask host tools
// (tshark, saquery) to judge. Host-only.
#include <cstdio>
#include <string>

namespace tarn::test {

inline std::string command_output(const std::string& cmd) {
	std::string out;
	if (FILE* f = ::popen(cmd.c_str(), "r")) {
		char buf[4096];
		while (size_t n = std::fread(buf, 1, sizeof(buf), f))
			out.append(buf, n);
		::pclose(f);
	}
	return out;
}

} // namespace tarn::test
