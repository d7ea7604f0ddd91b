#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/console.h"
#include "core/timer.h"
#include "tests/platform/test_console.h"

using namespace tarn;
namespace tc = tarn::test_console;

namespace {
struct ConsoleTest : testing::Test {
	void SetUp() override { tc::reset(); }
	void TearDown() override {
		tc::reset();
		console_usage = CONSOLE_USAGE_STDOUT;
	}
};
} // namespace

TEST_F(ConsoleTest, OutputAddsCrBeforeLfAndHonoursUsageAndDisabled) {
	tarn::putchar('a');
	tarn::putchar('\n');
	tarn::putchar('b');
	EXPECT_STREQ(tc::output(), "a\r\nb");
	tc::clear_output();
	tc::driver.usage = CONSOLE_USAGE_STDOUT | CONSOLE_USAGE_DEBUG;
	console_usage = CONSOLE_USAGE_TUI;
	tarn::putchar('x');
	EXPECT_STREQ(tc::output(), "");
	console_usage = CONSOLE_USAGE_STDOUT;
	tc::driver.disabled = CONSOLE_DISABLED_OUTPUT;
	tarn::putchar('y');
	EXPECT_STREQ(tc::output(), "");
	tc::driver.disabled = CONSOLE_DISABLED_INPUT;
	tc::type("k");
	tarn::putchar('z');
	EXPECT_STREQ(tc::output(), "z");
	EXPECT_EQ(iskey(), 0); // input disabled
}

TEST_F(ConsoleTest, GetcharTurnsCrIntoLf) {
	tc::type("\r");
	EXPECT_EQ(tarn::getchar(), '\n');
}

TEST_F(ConsoleTest, GetcharTimeoutWaitsForALateKeyOrGivesUp) {
	tc::type("a", 100);
	unsigned long start = currticks();
	EXPECT_EQ(getchar_timeout(0), 'a');
	EXPECT_GE(currticks() - start, 100u);
	start = currticks();
	EXPECT_EQ(getchar_timeout(50), -1);
	EXPECT_GE(currticks() - start, 50u);
	EXPECT_LT(currticks() - start, 60u);
}

// Each script is a list of (delay before the character, character).
struct key_case {
	const char* name;
	std::vector<std::pair<unsigned long, int>> script;
	std::vector<int> keys; // read with getkey(300) until -1
};

TEST_F(ConsoleTest, GetkeyFoldsEscapeSequences) {
	const key_case cases[] = {
		{"plain", {{0, 'x'}}, {'x'}},
		{"ctrl-b by escape", {{0, ESC}, {10, 'b'}}, {CTRL_B}},
		{"ctrl-a upper", {{0, ESC}, {0, 'A'}}, {CTRL_A}},
		{"lone escape", {{0, ESC}}, {ESC}},
		{"escape then late key", {{0, ESC}, {257, 'q'}}, {ESC, 'q'}},
		{"delete", {{0, ESC}, {0, '['}, {0, '3'}, {0, '~'}}, {KEY_DC}},
		{"up", {{0, ESC}, {0, '['}, {0, 'A'}}, {KEY_UP}},
		{"ss3", {{0, ESC}, {0, 'O'}, {0, 'P'}}, {0x0f, 'P'}},
		{"digits run together", {{0, ESC}, {0, '['}, {0, '1'}, {0, ';'}, {0, '5'}, {0, 'A'}}, {0x1041}},
		{"F5", {{0, ESC}, {0, '['}, {0, '1'}, {0, '5'}, {0, '~'}}, {0x107e}},
		{"cut after bracket", {{0, ESC}, {0, '['}}, {ESC}},
		{"cut after a digit", {{0, ESC}, {0, '['}, {0, '2'}, {300, '~'}}, {ESC, '~'}},
		{"slow but in time", {{0, ESC}, {200, '['}, {200, '6'}, {200, '~'}}, {KEY_NPAGE}},
		{"enter from cr", {{0, '\r'}}, {KEY_ENTER}},
	};
	for (auto& c : cases) {
		tc::reset();
		for (auto& [delay, ch] : c.script)
			tc::type_char(ch, delay);
		std::vector<int> got;
		for (int i = 0; i < 10; i++) {
			int k = getkey(300);
			if (k < 0)
				break;
			got.push_back(k);
		}
		EXPECT_EQ(got, c.keys) << c.name;
		EXPECT_EQ(tc::pending(), 0u) << c.name;
	}
}

TEST_F(ConsoleTest, GetkeyTimeoutAppliesToTheFirstCharacter) {
	unsigned long start = currticks();
	EXPECT_EQ(getkey(20), -1);
	EXPECT_GE(currticks() - start, 20u);
}

namespace {
int configure_calls;
int configure_fail;
console_configuration* last_config;
int fake_configure(console_configuration* config) {
	configure_calls++;
	last_config = config;
	return config && configure_fail ? configure_fail : 0;
}
} // namespace

TEST_F(ConsoleTest, ConfigureResetsSizeAndFallsBackToDefaultsOnFailure) {
	tc::driver.configure = fake_configure;
	console_width = 132;
	console_height = 50;
	configure_calls = 0;
	EXPECT_EQ(console_configure(nullptr), 0);
	EXPECT_EQ(console_width, 80);
	EXPECT_EQ(console_height, 25);
	EXPECT_EQ(configure_calls, 1);
	configure_fail = -5;
	auto* some = reinterpret_cast<console_configuration*>(&configure_fail);
	EXPECT_EQ(console_configure(some), -5);
	EXPECT_EQ(configure_calls, 3); // the failing call, then the reset to defaults
	EXPECT_EQ(last_config, nullptr);
	configure_fail = 0;
	tc::driver.configure = nullptr;
}

namespace {
std::string calls;
void record(ansi_escape_context*, int count, int params[]) {
	calls += "(" + std::to_string(count);
	for (int i = 0; i < count; i++)
		calls += " " + std::to_string(params[i]);
	calls += ")";
}
const ansi_escape_handler handlers[] = {{'?' * 256 + 'h', record}, {'m', record}, {'J', record}, {0, nullptr}};

std::string feed(ansi_escape_context* ctx, const char* text) {
	std::string plain;
	for (; *text; text++) {
		int c = ansi_escape_process(ctx, static_cast<unsigned char>(*text));
		if (c >= 0)
			plain += static_cast<char>(c);
	}
	return plain;
}
} // namespace

TEST(AnsiEscape, ParsesParametersAndCallsTheMatchingHandler) {
	struct {
		const char* in;
		const char* plain;
		const char* calls;
	} cases[] = {
		{"a\x1b[?25hb", "ab", "(1 25)"}, {"\x1b[1;31m", "", "(2 1 31)"},
		{"\x1b[2J", "", "(1 2)"},        {"\x1b[m", "", "(1 -1)"},
		{"\x1b[5X.", ".", ""}, // no handler: dropped silently
		{"\x1b[1;2;3;4;5;6m", "6m", ""}, {"\x1b[99999999999999m", "", "(1 999999)"},
	};
	for (auto& c : cases) {
		ansi_escape_context ctx{handlers, 0, {}, 0};
		calls.clear();
		EXPECT_EQ(feed(&ctx, c.in), c.plain) << c.in + 1;
		EXPECT_EQ(calls, c.calls) << c.in + 1;
		EXPECT_EQ(ctx.count, 0);
	}
}
