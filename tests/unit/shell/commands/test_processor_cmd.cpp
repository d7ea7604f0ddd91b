/*
 * Checks the processor, reboot, prompt and sync commands through their status and console output.
 * The cpuid tests read the same registers directly and derive the expected answers from them, so
 * they hold on whichever x86 machine runs them. The prompt and sync tests use scripted keys, a
 * pending operation and the tick counter to reach both the success and the timeout paths.
 */
#include <cpuid.h>
#include <gtest/gtest.h>
#include <string>
#include "tests/unit/shell/shell_test.h"
#include "core/cpuid.h"
#include "core/errno.h"
#include "core/console.h"
#include "core/pending.h"
#include "core/timer.h"
#include "shell/command.h"
#include "core/platform.h"

namespace tarn {
namespace {

constexpr int ENOENT_CPUID = -0x2d80e08e;

using ProcessorCommands = ShellTest;

TEST_F(ProcessorCommands, CpuidMatchesTheProcessor) {
	// The words start at zero because __get_cpuid writes nothing when a leaf is unsupported; the
	// bits are then expected to be clear.
	unsigned eax, ebx, ecx1 = 0, edx1 = 0, ecx_ext = 0, edx_ext = 0;
	ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx1, &edx1));
	__get_cpuid(0x80000001, &eax, &ebx, &ecx_ext, &edx_ext);
	struct {
		const char* options;
		unsigned word;
	} words[] = {{"", edx1}, {"--ecx ", ecx1}, {"--ext ", edx_ext}, {"-a -c ", ecx_ext}};
	for (auto& w : words) {
		// Bit numbers from 32 up wrap around: 33 must answer as bit 1. Steps of three visit bits
		// 0, 3 to 30 and then 1, 4 to 31, so bit 29 needs its own check below.
		for (unsigned bit = 0; bit < 64; bit += 3) {
			std::string line = std::string("cpuid ") + w.options + std::to_string(bit);
			int expected = (w.word >> (bit % 32)) & 1 ? 0 : ENOENT_CPUID;
			EXPECT_EQ(system(line.c_str()), expected) << line;
		}
	}
	EXPECT_EQ(system("cpuid --ext 29"), (edx_ext >> 29) & 1 ? 0 : ENOENT_CPUID) << "long mode";
	EXPECT_EQ(cpuid_supported(1), 0);
	EXPECT_EQ(cpuid_supported(0), 0);
	EXPECT_EQ(cpuid_supported(0x7fff0000), -0x1c912082) << "a range that does not exist";
	EXPECT_EQ(cpuid_supported(0x8000ffff), -0x3d912083) << "beyond the highest leaf";
	// cpuid answers through its status and prints nothing.
	EXPECT_EQ(output(), "");
}

TEST_F(ProcessorCommands, RebootThatReturnsFails) {
	EXPECT_NE(system("reboot"), 0);
	EXPECT_EQ(system("reboot --warm || echo fallback"), 0);
	EXPECT_EQ(output(), "fallback\n");
	EXPECT_EQ(system("reboot now"), -0x46162085);
	output();
}

TEST_F(ProcessorCommands, PromptForKey) {
	// "Press key" has nine characters, and each is wiped by backspace, space, backspace.
	const std::string erase9 = [] {
		std::string s;
		for (int i = 0; i < 9; i++)
			s += "\b \b";
		return s;
	}();
	scripted_console_keys({'x'});
	// A wanted key of 0 accepts the 'x'.
	EXPECT_EQ(prompt_for_key("Press key", 0, 0), 0);
	EXPECT_EQ(output(), "Press key" + erase9);

	scripted_console_keys({'x'});
	// A wrong key ends the prompt at once with a failure instead of being ignored.
	EXPECT_EQ(prompt_for_key("Press key", 0, CTRL_B), -0x0b22e095);
	scripted_console_keys({CTRL_B});
	EXPECT_EQ(prompt_for_key("Press key", 0, CTRL_B), 0);

	unsigned long start = currticks();
	EXPECT_EQ(prompt_for_key("Press key", 2048, 0), -0x4c22e092);
	EXPECT_GE(currticks() - start, 2048u);
	EXPECT_LT(currticks() - start, 2048u + 16);
	// The prompt is erased after the wrong key, the right key and the timeout alike.
	EXPECT_EQ(output(), "Press key" + erase9 + "Press key" + erase9 + "Press key" + erase9);
}

TEST_F(ProcessorCommands, PromptCommand) {
	scripted_console_keys({'a'});
	EXPECT_EQ(system("prompt --key a --timeout 100 Press  a"), 0);
	// The two spaces in the line become one, which leaves seven characters to erase.
	EXPECT_EQ(output(), "Press a\b \b\b \b\b \b\b \b\b \b\b \b\b \b");
	scripted_console_keys({'b'});
	// The key may be given as a number: 97 is 'a', so 'b' is refused.
	EXPECT_EQ(system("prompt -k 97 x"), -0x0b22e095);
	EXPECT_EQ(system("prompt -t 10"), -0x4c22e092);
	output();
}

TEST_F(ProcessorCommands, Sync) {
	EXPECT_EQ(system("sync"), 0);
	pending_operations op = {};
	// While this operation is pending, sync cannot finish and has to run into its timeout.
	pending_get(&op);
	int rc = system("sync --timeout 64");
	EXPECT_EQ(rc, -0x4c072092);
	EXPECT_EQ(output(), std::string("Operations did not complete: ") + strerror(rc) + "\n");
	pending_put(&op);
	EXPECT_EQ(system("sync -t 64"), 0);
	EXPECT_EQ(output(), "");
}

} // namespace
} // namespace tarn
