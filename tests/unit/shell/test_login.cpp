/*
 * Runs the login command against a simulated terminal and checks both the drawn form and the
 * credentials stored afterwards. Keys are queued before the command starts; the terminal records
 * frames, whose text, colours and boldness can be examined later. The helpers read and write the
 * two settings directly, so a test can prepare values and see whether the form changed, deleted or
 * kept them.
 */
#include <gtest/gtest.h>
#include <string>
#include "tests/platform/ansi_terminal.h"
#include "tests/unit/shell/shell_test.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "shell/command.h"
#include "shell/login_ui.h"
#include "shell/screen.h"

namespace tarn {
namespace {

namespace term = ansi_terminal;

constexpr int ECANCELED_LOGIN = -0x0b17e095;

class Login : public ShellTest {
protected:
	// The console has to be open before the terminal is placed on top of it; teardown closes them
	// in reverse.
	void SetUp() override {
		ShellTest::SetUp();
		term::open();
	}
	void TearDown() override {
		term::close();
		// Fails if the screen code sent a sequence the terminal did not understand. The message is
		// built only on failure, when there is a first entry to show.
		EXPECT_TRUE(term::unknown().empty()) << term::unknown()[0];
		// The credentials are heap data that outlive the form, so they go before the heap check.
		delete_setting(nullptr, &username_setting);
		delete_setting(nullptr, &password_setting);
		ShellTest::TearDown();
		EXPECT_EQ(heap_check(), 0);
	}
	static std::string get(const setting* s) {
		// On failure the pointer stays null, which free accepts. The text is copied before it is
		// freed.
		char* text = nullptr;
		int rc = settings_fetch_string_copy(nullptr, s, &text);
		std::string v = rc < 0 ? "<unset>" : text;
		free(text);
		return v;
	}
	static void set(const setting* s, const std::string& v) {
		ASSERT_EQ(settings_store(nullptr, s, v.data(), v.size()), 0);
	}
	static int login(const std::vector<int>& keys) {
		// The command reads keys as it runs, so they must be queued first.
		scripted_console_keys(keys);
		return system("login");
	}
};

TEST_F(Login, LayoutAndMaskedPassword) {
	set(&username_setting, "alice");
	set(&password_setting, std::string(30, 'p'));
	// Down moves to the password, the last field, where a single Enter accepts the form.
	EXPECT_EQ(login({KEY_DOWN, KEY_ENTER}), 0);
	const auto& f = term::frames().back();
	EXPECT_EQ(f[8].substr(36, 9), "Username:");
	EXPECT_EQ(f[14].substr(36, 9), "Password:");
	EXPECT_TRUE(term::frame_cell(term::frames().size() - 1, 8, 36).bold);
	// A field is 20 cells between two blanks: "alice" takes five, and underscores fill the other
	// 15.
	EXPECT_EQ(f[10].substr(29, 22), " alice_______________ ");
	// Thirty characters with the cursor at the end: scrolled to keep it in the last cell.
	EXPECT_EQ(f[16].substr(29, 22), " " + std::string(19, '*') + "_ ");
	// The typed characters must not show anywhere in the password row.
	EXPECT_EQ(f[16].find('p'), std::string::npos);
	EXPECT_TRUE(term::is_pair(term::frame_cell(term::frames().size() - 1, 16, 30), CPAIR_EDIT));
	EXPECT_EQ(get(&password_setting), std::string(30, 'p')) << "accepted unchanged";
	// Leaving the form hands the console back to ordinary output.
	EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT);
}

TEST_F(Login, EnterEnterAcceptsUnchanged) {
	set(&username_setting, "alice");
	set(&password_setting, "pw");
	// The first Enter moves to the password and the second accepts; both key codes for Enter work.
	EXPECT_EQ(login({KEY_ENTER, KEY_CR}), 0);
	EXPECT_EQ(get(&username_setting), "alice");
	EXPECT_EQ(get(&password_setting), "pw");
}

TEST_F(Login, EditingMovesBetweenFields) {
	// Each field keeps its text and its cursor at the end: '!' lands after "bob" and '2' after
	// "s1".
	EXPECT_EQ(login({'b', 'o', 'b', KEY_TAB, 's', '1', KEY_UP, '!', KEY_DOWN, '2', KEY_ENTER}), 0);
	EXPECT_EQ(get(&username_setting), "bob!");
	EXPECT_EQ(get(&password_setting), "s12");
}

TEST_F(Login, ClearingTheUserNameDeletesIt) {
	set(&username_setting, "ab");
	EXPECT_EQ(login({KEY_BACKSPACE, KEY_BACKSPACE, KEY_ENTER, 'x', KEY_ENTER}), 0);
	// An emptied field removes the setting instead of storing an empty string.
	EXPECT_EQ(get(&username_setting), "<unset>");
	EXPECT_EQ(get(&password_setting), "x");
}

TEST_F(Login, CancelStoresNothing) {
	set(&username_setting, "alice");
	set(&password_setting, "pw");
	// Cancels once from each field and with each cancel key, both times after an edit that must be
	// lost.
	for (std::vector<int> keys : {std::vector<int>{'x', ESC}, std::vector<int>{KEY_TAB, 'y', CTRL_C}}) {
		output();
		EXPECT_EQ(login(keys), ECANCELED_LOGIN);
		EXPECT_NE(output().find("Could not set credentials: "), std::string::npos);
		EXPECT_EQ(get(&username_setting), "alice");
		EXPECT_EQ(get(&password_setting), "pw");
	}
}

TEST_F(Login, LongValuesAreNeverStoredCut) {
	// Both values are far longer than the 20 visible cells, so drawing scrolls them while the
	// stored text must stay whole.
	std::string user(100, 'u'), pass(80, 'p');
	set(&username_setting, user);
	set(&password_setting, pass);
	EXPECT_EQ(login({KEY_ENTER, KEY_ENTER}), 0);
	EXPECT_EQ(get(&username_setting), user);
	EXPECT_EQ(get(&password_setting), pass);
	// One character typed at the end must give 101 characters, with nothing lost from the part
	// scrolled out of view.
	EXPECT_EQ(login({'1', KEY_ENTER, KEY_ENTER}), 0);
	EXPECT_EQ(get(&username_setting), user + "1");
}

} // namespace
} // namespace tarn
