/*
 * Tests the commands that set, show, clear, increment and read settings, by status, printed text
 * and the value shown afterwards. Lines run through one helper that keeps only the output of that
 * line. Settings live in a tree under a shared root, so later lines of a test build on earlier
 * ones, and the teardown empties the tree before it checks the heap.
 */
#include <gtest/gtest.h>
#include <string>
#include "tests/unit/shell/shell_test.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "shell/command.h"

namespace tarn {
namespace {

constexpr int ECANCELED_READLINE = -0x0b32e095;

// Removes every block under `parent`, deepest first.
void unregister_children(settings* parent) {
	// Unregistering takes the child out of this list, so the loop must already hold the next
	// entry.
	list_for_each_entry_safe(child, &parent->children, settings, siblings) {
		unregister_children(child);
		settings_unregister(child);
	}
}

class SettingCommands : public ShellTest {
protected:
	// Nested blocks go first, then the values stored at the root itself. Whatever stayed would
	// count as a leak below and would be seen by the next test.
	void TearDown() override {
		unregister_children(settings_root());
		generic_settings_clear(settings_root());
		ShellTest::TearDown();
		EXPECT_EQ(heap_check(), 0);
	}
	// Runs a line: its status, and its output in `out`.
	int run(const std::string& line) {
		output();
		int rc = system(line.c_str());
		out = output();
		return rc;
	}
	std::string out;
};

TEST_F(SettingCommands, SetShowAndClear) {
	// The rows run in order and share state. A failed "set ip" must leave the earlier address in
	// place, and "show n" must remember the type given when n was set. Setting c creates the
	// blocks a and b, while showing q.r/c creates nothing and fails.
	struct {
		const char* line;
		int ok; // 1: status 0
		const char* out;
	} cases[] = {
		{"set x hello   world", 1, ""},
		{"show x", 1, "x:string = hello world\n"},
		{"set a.b/c 1", 1, ""},
		{"show a.b/c", 1, "a.b/c:string = 1\n"},
		{"show q.r/c", 0, "\"q.r/c\": invalid setting\n"},
		{"set n:ipv4 10.0.0.5", 1, ""},
		{"show n", 1, "n:ipv4 = 10.0.0.5\n"},
		{"set ip 192.168.0.1", 1, ""},
		{"show ip", 1, "ip:ipv4 = 192.168.0.1\n"},
		{"set ip nonsense", 0, "Could not store \"ip\": "},
		{"show ip", 1, "ip:ipv4 = 192.168.0.1\n"},
		{"set y:nosuchtype 1", 0, "\"y:nosuchtype\": invalid setting\n"},
		{"clear x", 1, ""},
		{"show x", 0, "Could not find \"x\": "},
		{"set x", 1, ""},
		{"show a.b/missing", 0, "Could not find \"a.b/missing\": "},
		{"show", 0, "Usage:"},
		{"clear a b", 0, "Usage:"},
	};
	for (auto& c : cases) {
		int rc = run(c.line);
		EXPECT_EQ(rc == 0, c.ok == 1) << c.line << " gave " << rc;
		// Only the start is compared, because the error text that follows a message is not spelled
		// out here.
		EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.line << ": " << out;
	}
	EXPECT_NE(settings_find("a.b"), nullptr) << "both blocks were made";
}

TEST_F(SettingCommands, LongestNamesAreCut) {
	EXPECT_EQ(run("set abcdefgh.ijklmnop/qrstuvwxyz0123456789 v"), 0);
	EXPECT_EQ(run("show abcdefgh.ijklmnop/qrstuvwxyz0123456789"), 0);
	// The full text "abcdefgh.ijklmnop/qrstuvwxyz0123456789:string" has 45 characters and is
	// printed cut to 31, so the line is 31 + 5 = 36 long. The lookup still uses the whole name.
	EXPECT_EQ(out.size(), std::string(31, 'n').size() + std::string(" = v\n").size()) << out;
}

TEST_F(SettingCommands, CredentialsAreMaskedUnlessTyped) {
	EXPECT_EQ(run("set password s3cret"), 0);
	EXPECT_EQ(run("show password"), 0);
	// One star for each character of the value. Naming the type, as below, shows the plain text.
	EXPECT_EQ(out, "password:string = ******\n");
	EXPECT_EQ(run("show password:string"), 0);
	EXPECT_EQ(out, "password:string = s3cret\n");
	EXPECT_EQ(run("set reverse-password xy"), 0);
	EXPECT_EQ(run("show reverse-password"), 0);
	EXPECT_EQ(out, "reverse-password:string = **\n");
	EXPECT_EQ(run("set username me"), 0);
	EXPECT_EQ(run("show username"), 0);
	EXPECT_EQ(out, "username:string = me\n");
}

TEST_F(SettingCommands, Inc) {
	// An unset setting counts as 0 and gets the type int32; the step is 1 when none is given.
	EXPECT_EQ(run("inc n"), 0);
	EXPECT_EQ(run("show n"), 0);
	EXPECT_EQ(out, "n:int32 = 1\n");
	EXPECT_EQ(run("inc n 5"), 0);
	EXPECT_EQ(run("show n"), 0);
	EXPECT_EQ(out, "n:int32 = 6\n");
	// 255 + 1 = 256 does not fit in eight bits, so the store must fail and 0xff must remain.
	EXPECT_EQ(run("set m:uint8 255"), 0);
	// The numeric types here refuse a value wider than they are rather than cut it.
	EXPECT_NE(run("inc m"), 0);
	EXPECT_EQ(out.rfind("Could not store \"m\": ", 0), 0u) << out;
	EXPECT_EQ(run("show m"), 0);
	EXPECT_EQ(out, "m:uint8 = 0xff\n");
	EXPECT_NE(run("inc n x"), 0);
	EXPECT_NE(run("inc q.r/n"), 0);
	EXPECT_EQ(out, "\"q.r/n\": invalid setting\n");
}

TEST_F(SettingCommands, ReadEditsTheCurrentValue) {
	EXPECT_EQ(run("set x abc"), 0);
	// Editing starts at the end of the current value, so typing "de" after "abc" gives "abcde".
	scripted_console_type("de\n");
	EXPECT_EQ(run("read x"), 0);
	EXPECT_EQ(run("show x"), 0);
	EXPECT_EQ(out, "x:string = abcde\n");

	scripted_console_keys({'z', CTRL_C});
	EXPECT_EQ(run("read x"), ECANCELED_READLINE);
	EXPECT_EQ(run("show x"), 0);
	EXPECT_EQ(out, "x:string = abcde\n") << "nothing stored";

	// A value longer than a typed line is kept whole when accepted unchanged.
	std::string long_value(300, 'v');
	EXPECT_EQ(run("set x " + long_value), 0);
	scripted_console_type("\n");
	EXPECT_EQ(run("read x"), 0);
	EXPECT_EQ(run("show x"), 0);
	EXPECT_EQ(out, "x:string = " + long_value + "\n");

	// A carriage return ends the line just as a line feed does, and a setting that did not exist
	// starts out empty.
	scripted_console_type("new\r");
	EXPECT_EQ(run("read fresh"), 0);
	EXPECT_EQ(run("show fresh"), 0);
	EXPECT_EQ(out, "fresh:string = new\n");
}

} // namespace
} // namespace tarn
