/*
 * Tests how the shell splits, expands and runs a line, and how statuses, errno and stop requests
 * travel between commands. Most cases hand a line to system() and compare status and output; a
 * small command that prints its arguments in brackets makes word boundaries visible. Others call
 * execv, the splitter or the interactive shell directly. The stop state and errno are globals, so
 * the checks within a test depend on their order.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include "tests/unit/shell/shell_test.h"
#include "core/errno.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "tests/platform/test_console.h"
#include "libc/stdio.h"
#include "shell/command.h"

namespace tarn {
namespace {

// Shows exactly which arguments a command received.
int tst_args_exec(int argc, char** argv) {
	// Skips the command's own name. The brackets make empty arguments and inner spaces visible,
	// which echo would hide.
	for (int i = 1; i < argc; i++)
		printf("[%s]", argv[i]);
	printf("\n");
	return 0;
}
// Registers the command in the shell's table, so that system() finds it by name.
COMMAND("99") tst_args_command = {"tst_args", tst_args_exec};

constexpr int ENOEXEC_EXEC = -0x2e022081;
constexpr int ERANGE_ISEQ = -0x46022085;
constexpr int ENOENT_ISSET = -0x2d02208e;

using System = ShellTest;

TEST_F(System, Lines) {
	// Operators and "#" count only when they stand as words of their own: "a#b", "a;b" and "||c"
	// are plain text. A skipped command leaves the status alone, so in "iseq a b && echo same ||
	// echo differ" the failure of iseq skips the first echo and still triggers the second. "isset
	// x" tests the literal text "x", not a setting of that name.
	struct {
		const char* line;
		int rc;
		const char* out;
	} cases[] = {
		{"echo a # b", 0, "a\n"},
		{"echo a#b", 0, "a#b\n"},
		{"tst_args \t a   b\r", 0, "[a][b]\n"},
		{"echo -n a", 0, "a"},
		{"echo", 0, "\n"},
		{"echo a -n", 0, "a -n\n"},
		{"iseq a b && echo same || echo differ", 0, "differ\n"},
		{"iseq a a && echo same || echo differ", 0, "same\n"},
		{"iseq a b && echo x", ERANGE_ISEQ, ""},
		{"iseq a b && echo x && echo y", ERANGE_ISEQ, ""},
		{"iseq a b || iseq c d", ERANGE_ISEQ, ""},
		{"iseq a b ; echo x", 0, "x\n"},
		{"iseq a b # ; echo x", ERANGE_ISEQ, ""},
		{"isset x || echo unset", 0, ""},
		{"tst_args a;b ||c", 0, "[a;b][||c]\n"},
		{"", 0, ""},
		{"   ", 0, ""},
		{"#", 0, ""},
		{"iseq a b ;", 0, ""}, // an empty command runs, with status 0
		{"nosuchcmd", ENOEXEC_EXEC, "nosuchcmd: command not found\n"},
		{"nosuchcmd || echo alt", 0, "nosuchcmd: command not found\nalt\n"},
		{"Echo x", ENOEXEC_EXEC, "Echo: command not found\n"},
		{"iseq a", -0x46162085,
		 "Usage:\n\n  iseq <value1> <value2>\n\n"
		 "See https://tarn.invalid/cmd/iseq for further information\n"},
	};
	for (auto& c : cases) {
		EXPECT_EQ(system(c.line), c.rc) << c.line;
		EXPECT_EQ(output(), c.out) << c.line;
		// An ordinary failure must not leave a stop request behind for the next line.
		EXPECT_EQ(shell_stop_state, 0) << c.line;
	}
}

// Stores a setting at the root, as "set" would.
void store(const char* name, const char* value) {
	// The parser takes a non-const pointer, so it gets a writable copy, which lives until the
	// value is stored.
	std::string text = name;
	settings* block;
	setting s;
	// Blocks named in the path are created on the way when they do not exist.
	ASSERT_EQ(setting_parse_name(text.data(), settings_autovivify_child, &block, &s), 0);
	ASSERT_EQ(settings_store_formatted(block, &s, value), 0);
}

TEST_F(System, ExpansionStaysWithinItsWord) {
	store("shtest_x:string", "a  b");
	store("shtest_sep:string", "||");
	// Words and operators are settled before expansion. A value with spaces stays one argument, an
	// unset setting leaves an empty argument rather than none, and a value of "||" does not chain
	// commands.
	struct {
		const char* line;
		int rc;
		const char* out;
	} cases[] = {
		{"tst_args ${shtest_x}", 0, "[a  b]\n"},
		{"tst_args pre${shtest_x}post ${shtest_x}", 0, "[prea  bpost][a  b]\n"},
		{"tst_args ${shtest_none} x", 0, "[][x]\n"},
		{"isset ${shtest_none} || echo unset", 0, "unset\n"},
		{"isset ${shtest_x} && echo set", 0, "set\n"},
		{"tst_args a ${shtest_sep} b", 0, "[a][||][b]\n"}, // an expanded "||" is a word
		{"iseq x${shtest_none} x", 0, ""},
	};
	for (auto& c : cases) {
		EXPECT_EQ(system(c.line), c.rc) << c.line;
		EXPECT_EQ(output(), c.out) << c.line;
	}
	store("shtest_x:string", "");
	store("shtest_sep:string", "");
}

TEST_F(System, ErrnoKeepsTheLastFailure) {
	EXPECT_EQ(system("nosuchcmd"), ENOEXEC_EXEC);
	// errno holds the status with its sign turned around.
	EXPECT_EQ(static_cast<unsigned>(errno), 0x2e022081u);
	EXPECT_EQ(system("echo ok"), 0);
	EXPECT_EQ(static_cast<unsigned>(errno), 0x2e022081u) << "success leaves errno alone";
	// This usage error overwrites errno, so the unknown command runs once more to put the known
	// value back for the expansion below.
	EXPECT_EQ(system("isset"), -0x46162085);
	EXPECT_EQ(system("nosuchcmd"), ENOEXEC_EXEC);
	output();
	// The builtin block supplies ${errno}. It is registered just for this check and removed
	// straight after.
	builtin_settings_init();
	EXPECT_EQ(system("echo ${errno}"), 0);
	settings_unregister(settings_find("builtin"));
	EXPECT_EQ(output(), "0x2e022081\n");
	EXPECT_EQ(system("exit 3"), 3);
	// A positive exit status is recorded in errno too.
	EXPECT_EQ(errno, 3);
	output();
}

TEST_F(System, ExitStopsTheSequence) {
	EXPECT_EQ(system("exit 3 ; echo x"), 3);
	EXPECT_EQ(output(), "");
	// Asking for the exact level that is pending answers true and clears it.
	EXPECT_TRUE(shell_stopped(SHELL_STOP_COMMAND_SEQUENCE));
	EXPECT_EQ(shell_stop_state, 0);

	// A bad status stops nothing.
	EXPECT_EQ(system("exit x ; echo on"), 0);
	EXPECT_EQ(output(), "\"x\": invalid integer value\non\n");
	EXPECT_EQ(system("exit 1 2"), -0x46162085);
	EXPECT_EQ(shell_stop_state, 0);
	EXPECT_EQ(system("exit"), 0);
	// Nothing has consumed the stop here; the fixture's teardown resets it.
	EXPECT_EQ(shell_stop_state, SHELL_STOP_COMMAND_SEQUENCE);
	output();
}

TEST_F(System, StopLevels) {
	shell_stop(SHELL_STOP_COMMAND);
	EXPECT_FALSE(shell_stopped(SHELL_STOP_COMMAND_SEQUENCE)) << "a stray level 1 is cleared";
	EXPECT_EQ(shell_stop_state, 0);
	// The reverse case: a stop of a higher level answers true for the lower one but stays pending,
	// so that the outer level sees it too.
	shell_stop(SHELL_STOP_COMMAND_SEQUENCE);
	EXPECT_TRUE(shell_stopped(SHELL_STOP_COMMAND));
	EXPECT_EQ(shell_stop_state, SHELL_STOP_COMMAND_SEQUENCE) << "a greater level stays";
}

TEST_F(System, Isset) {
	// Calling execv directly passes an argument list without going through the parser. The arrays
	// are there because argv needs writable strings.
	char name[] = "isset", empty[] = "";
	char* argv[] = {name, empty, nullptr};
	EXPECT_EQ(execv("isset", argv), ENOENT_ISSET) << "an empty argument is not set";
	char* none[] = {nullptr};
	// No command and no arguments count as an empty command, which succeeds; a command name with
	// an empty list is an error.
	EXPECT_EQ(execv(nullptr, none), 0);
	EXPECT_EQ(execv("echo", none), -0x1c022082);
	output();
}

TEST_F(System, SplitAndConcat) {
	char text[] = "  a bb\tc  ";
	// With a null array the words are only counted and the text stays intact, so the second call
	// can split the same buffer.
	EXPECT_EQ(split_command(text, nullptr), 3);
	// Three words and the closing null pointer.
	char* words[4];
	EXPECT_EQ(split_command(text, words), 3);
	EXPECT_STREQ(words[1], "bb");
	EXPECT_EQ(words[3], nullptr);
	char* joined = concat_args(words);
	EXPECT_STREQ(joined, "a bb c");
	// The joined string comes from the program's own heap, so it must go back through that heap's
	// free.
	tarn::free(joined);
	char* none[] = {nullptr};
	// An empty list still gives an allocated string, which has to be freed as well.
	joined = concat_args(none);
	EXPECT_STREQ(joined, "");
	tarn::free(joined);
}

TEST_F(System, HelpWrapsAtColumn64) {
	EXPECT_EQ(system("help"), 0);
	std::string out = output();
	// This heading is 22 characters long, which is the offset at which the body is cut out below.
	ASSERT_EQ(out.rfind("\nAvailable commands:\n\n", 0), 0u);
	ASSERT_NE(out.find("\n\nType \"<command> --help\" for further information\n\n"), std::string::npos);
	// With names of at most 14 characters five fit on a line, each padded to 16 columns.
	std::string body = out.substr(22, out.find("\n\nType") - 22) + "\n";
	std::istringstream rows(body);
	std::vector<std::string> all;
	for (std::string row; std::getline(rows, row);) {
		std::istringstream names(row);
		std::vector<std::string> found{std::istream_iterator<std::string>(names), {}};
		if (found.empty()) { // the break after a full last row
			EXPECT_EQ(rows.peek(), EOF);
			continue;
		}
		for (size_t i = 0; i + 1 < found.size(); i++)
			EXPECT_EQ(row.substr(16 * i, 2 + found[i].size()), "  " + found[i]) << row;
		// Each row but the last must be full. The fifth name starts at column 4 * 16 = 64, and the
		// line breaks after it.
		if (rows.peek() != EOF) {
			EXPECT_EQ(found.size(), 5u) << row;
		}
		all.insert(all.end(), found.begin(), found.end());
	}
	EXPECT_NE(std::find(all.begin(), all.end(), "echo"), all.end());
	EXPECT_LT(std::find(all.begin(), all.end(), "shell"), std::find(all.begin(), all.end(), "help"))
		<< "table order";
}

TEST_F(System, InteractiveShell) {
	scripted_console_type("echo hi\n");
	scripted_console_keys({CTRL_C});
	// The first "exit" ends the nested shell, "shell x" does not end the outer one, and "exit 5"
	// does.
	scripted_console_type("shell\nexit\necho back\nshell x\nexit 5\n");
	EXPECT_EQ(shell(), 5);
	std::string out = output();
	EXPECT_NE(out.find("echo hi\nhi\n"), std::string::npos) << out;
	EXPECT_NE(out.find("exit\nTarn> \033[?25hecho back\nback\n"), std::string::npos)
		<< "the nested shell ended, the outer went on: " << out;
	EXPECT_EQ(out.rfind("Tarn> \033[?25h", 0), 0u);
	// The shells consumed all the typed keys.
	EXPECT_EQ(scripted_console_pending(), 0u);
	EXPECT_EQ(shell_stop_state, 0);
}

TEST_F(System, SleepAndCtrlC) {
	unsigned long start = currticks();
	EXPECT_EQ(system("sleep 1"), 0);
	EXPECT_EQ(currticks() - start, 1024u);
	// Ctrl-C a second into a five-second sleep.
	test_console::reset();
	// The key becomes available 1024 ticks later, which is one second as the exact check above
	// shows.
	test_console::type_char(CTRL_C, 1024);
	start = currticks();
	EXPECT_EQ(system("sleep 5"), -0x0b022095);
	EXPECT_GE(currticks() - start, 1024u);
	EXPECT_LT(currticks() - start, 2048u);
	EXPECT_EQ(system("sleep x"), -0x1c162182);
	output();
}

} // namespace
} // namespace tarn
