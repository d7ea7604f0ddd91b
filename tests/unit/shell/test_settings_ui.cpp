#include <gtest/gtest.h>
#include <string>
#include "tests/platform/ansi_terminal.h"
#include "tests/platform/test_console.h"
#include "tests/unit/shell/shell_test.h"
#include "core/console.h"
#include "core/malloc.h"
#include "core/settings.h"
#include "core/timer.h"
#include "shell/command.h"
#include "shell/screen.h"
#include "shell/settings_ui.h"

namespace tarn {
namespace {

namespace term = ansi_terminal;

constexpr int CTRL_D = 0x04;
constexpr int CTRL_X = 0x18;
// Rows of a block with a parent and one child: "../", "sub/", then every predefined
// setting in table order.
constexpr unsigned ROW_DOMAIN = 2 + 17;
constexpr unsigned ROW_HOSTNAME = 2 + 27;
constexpr unsigned ROW_IP = 2 + 12;
constexpr unsigned ROW_PASSWORD = 2 + 36;

// A settings block that is registered for as long as the object lives. The destructor undoes the
// constructor in reverse: the block leaves the tree before its values are cleared.
struct block {
	generic_settings g;
	block(const char* name, settings* parent) {
		generic_settings_init(&g, nullptr);
		settings_register(&g.settings, parent, name);
	}
	~block() {
		settings_unregister(&g.settings);
		generic_settings_clear(&g.settings);
	}
	// Lets a test write &alpha where a settings pointer is wanted; it does not give the address of
	// the block object itself.
	settings* operator&() { return &g.settings; }
};

class SettingsEditor : public ShellTest {
protected:
	// The order of these two matters: sub registers under alpha, and as members are destroyed in
	// reverse, sub leaves before its parent.
	block alpha{"alpha", nullptr};
	block sub{"sub", &alpha};

	void SetUp() override {
		ShellTest::SetUp();
		test_console::reset();
		term::open();
	}
	void TearDown() override {
		term::close();
		// The [0] is evaluated only when the check fails, so an empty list is not indexed.
		EXPECT_TRUE(term::unknown().empty()) << term::unknown()[0];
		test_console::reset();
		ShellTest::TearDown();
	}
	// Runs "config" on alpha: Down to `row`, then `keys`, then Ctrl-X.
	static int edit(unsigned row, std::vector<int> keys, const char* scope = "alpha") {
		std::vector<int> all(row, KEY_DOWN);
		all.insert(all.end(), keys.begin(), keys.end());
		// While a value is being edited Ctrl-X does not leave the program, so the keys given have
		// to finish any edit with Enter or Ctrl-C.
		all.push_back(CTRL_X);
		scripted_console_keys(all);
		std::string line = std::string("config ") + scope;
		return system(line.c_str());
	}
	// At least one frame must have been captured. Call it again after another edit(), since a
	// reference taken earlier does not follow the newest frame.
	static const std::vector<std::string>& last_frame() { return term::frames().back(); }
	static term::cell last_cell(unsigned y, unsigned x) {
		return term::frame_cell(term::frames().size() - 1, y, x);
	}
	std::string value(const setting* s) {
		char* text = nullptr;
		int rc = settings_fetch_formatted_copy(&alpha, s, nullptr, nullptr, &text);
		// Keeps a setting that cannot be fetched apart from one that is empty.
		std::string v = rc < 0 ? "<unset>" : text;
		free(text);
		return v;
	}
	// An odd blank goes to the right: a title of 27 characters gets 26 blanks before it and 27
	// after. The text must not exceed 80 characters, as the subtraction is unsigned.
	static std::string centred(const std::string& text) {
		size_t left = (80 - text.size()) / 2;
		return std::string(left, ' ') + text + std::string(80 - left - text.size(), ' ');
	}
};

TEST_F(SettingsEditor, RootListsChildLinksFirst) {
	block beta{"beta", nullptr};
	scripted_console_keys({CTRL_X});
	EXPECT_EQ(system("config"), 0);
	EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT);
	ASSERT_EQ(term::frames().size(), 1u);
	const auto& f = term::frames()[0];
	EXPECT_EQ(f[1], centred("Tarn configuration settings"));
	// The root has no parent, so the list starts with its children and has no "../" row.
	EXPECT_EQ(f[3].substr(0, 10), "  alpha/  ");
	EXPECT_EQ(f[4].substr(0, 10), "  beta/   ");
	EXPECT_EQ(f[5].substr(0, 34), "  busid.......... <not specified> ");
	EXPECT_EQ(f[2].substr(2, 3), "   ");
	EXPECT_EQ(f[19].substr(2, 3), "...") << "16 of the rows fit, rows 3 to 18";
	EXPECT_EQ(f[18].substr(0, 20), "  netmask........ <n");
	EXPECT_EQ(f[20], std::string(80, ' ')) << "no description for a link row";
	EXPECT_EQ(f[23], centred("Ctrl-X - exit configuration utility"));
	EXPECT_TRUE(term::is_pair(term::frame_cell(0, 3, 2), CPAIR_SELECT));
	EXPECT_TRUE(term::frame_cell(0, 3, 2).bold) << "link rows are bold";
	EXPECT_TRUE(term::is_pair(term::frame_cell(0, 4, 2), CPAIR_NORMAL));
	EXPECT_FALSE(term::frame_cell(0, 5, 2).bold);
}

TEST_F(SettingsEditor, LinksLeadDownAndBackUp) {
	EXPECT_EQ(edit(1, {KEY_ENTER}), 0);
	const auto& inside = last_frame();
	EXPECT_EQ(inside[1], centred("Tarn configuration settings - alpha.sub"));
	EXPECT_EQ(inside[3].substr(0, 6), "  ../ ");
	EXPECT_EQ(inside[4].substr(0, 10), "  busid...");

	// The list of sub opens on "../", so the second Enter leads straight back to alpha.
	EXPECT_EQ(edit(1, {KEY_ENTER, KEY_ENTER}), 0);
	EXPECT_EQ(last_frame()[1], centred("Tarn configuration settings - alpha"));
	EXPECT_EQ(last_frame()[4].substr(0, 7), "  sub/ ");
	EXPECT_EQ(edit(0, {KEY_ENTER}), 0);
	EXPECT_EQ(last_frame()[1], centred("Tarn configuration settings")) << "../ of alpha is the root";
}

TEST_F(SettingsEditor, OwnAndInheritedValues) {
	ASSERT_EQ(settings_store_formatted(&alpha, &hostname_setting, "abc"), 0);
	ASSERT_EQ(settings_store_formatted(&sub, &domain_setting, "example.org"), 0);

	EXPECT_EQ(edit(ROW_DOMAIN, {}), 0);
	const auto& f = last_frame();
	unsigned y = 3 + ROW_DOMAIN - 16;
	EXPECT_EQ(f[y].substr(0, 30), "  domain......... example.org ");
	EXPECT_FALSE(last_cell(y, 2).bold) << "inherited from the block below";
	// Ctrl-D is not offered here because the shown block holds no value of its own to delete;
	// hostname below has one.
	EXPECT_EQ(f[23], centred("Ctrl-X - exit configuration utility"));
	// The description names the block the value comes from, alpha.sub, and not the block being
	// shown.
	EXPECT_EQ(f[20], centred("alpha.sub/domain:string - DNS domain").substr(0, 80)) << f[20];
	EXPECT_EQ(f[21], centred("https://tarn.invalid/settings/domain"));
	// The link has 36 characters, so centring starts it at column (80 - 36) / 2 = 22.
	EXPECT_TRUE(term::is_pair(last_cell(21, 22), CPAIR_URL));
	EXPECT_EQ(f[2].substr(2, 3), "...") << "the second page";

	EXPECT_EQ(edit(ROW_HOSTNAME, {}), 0);
	y = 3 + ROW_HOSTNAME - 16;
	EXPECT_EQ(last_frame()[y].substr(0, 22), "  hostname....... abc ");
	EXPECT_TRUE(last_cell(y, 2).bold) << "defined in the shown block";
	EXPECT_EQ(last_frame()[23], centred("Ctrl-D - delete setting     Ctrl-X - exit configuration utility"));
}

TEST_F(SettingsEditor, EditStoreDiscardAndDelete) {
	ASSERT_EQ(settings_store_formatted(&alpha, &hostname_setting, "abc"), 0);
	unsigned y = 3 + ROW_HOSTNAME - 16;

	// Typing starts editing with the key inserted at the end.
	// Ctrl-X while editing is just a key; the frame before the Ctrl-C shows the edit.
	EXPECT_EQ(edit(ROW_HOSTNAME, {'x', CTRL_X, CTRL_C}), 0);
	// The last frame was drawn after the Ctrl-C, and the closing Ctrl-X draws none, so the edit is
	// visible in the one before it.
	size_t editing = term::frames().size() - 2;
	// Two blanks and the 15 columns of the padded name fill columns 0 to 16; a blank follows and
	// the value starts at column 18.
	EXPECT_EQ(term::frames()[editing][y].substr(17, 8), " abcx___");
	EXPECT_TRUE(term::is_pair(term::frame_cell(editing, y, 18), CPAIR_EDIT));
	EXPECT_EQ(term::frames()[editing][23], centred("Enter - accept changes     Ctrl-C - discard changes"));
	EXPECT_EQ(value(&hostname_setting), "abc");

	EXPECT_EQ(edit(ROW_HOSTNAME, {'x', KEY_ENTER}), 0);
	EXPECT_EQ(value(&hostname_setting), "abcx");
	EXPECT_TRUE(term::is_pair(last_cell(y, 18), CPAIR_SELECT)) << "browsing again";

	// Backspace starts an edit as well, so "abcx" has become "abcy" by the time it is discarded.
	EXPECT_EQ(edit(ROW_HOSTNAME, {KEY_BACKSPACE, 'y', CTRL_C}), 0);
	EXPECT_EQ(value(&hostname_setting), "abcx") << "discarded";
	EXPECT_EQ(last_frame()[y].substr(17, 6), " abcx ");

	// Ctrl-C while browsing starts editing with the value unchanged.
	EXPECT_EQ(edit(ROW_HOSTNAME, {CTRL_C, 'z', KEY_CR}), 0);
	EXPECT_EQ(value(&hostname_setting), "abcxz");

	EXPECT_EQ(edit(ROW_HOSTNAME, {CTRL_D}), 0);
	EXPECT_EQ(value(&hostname_setting), "<unset>");
	EXPECT_EQ(last_frame()[y].substr(0, 34), "  hostname....... <not specified> ");

	// Emptying the value deletes it too; Ctrl-D on a link row does nothing.
	ASSERT_EQ(settings_store_formatted(&alpha, &hostname_setting, "a"), 0);
	EXPECT_EQ(edit(ROW_HOSTNAME, {KEY_BACKSPACE, KEY_ENTER}), 0);
	EXPECT_EQ(value(&hostname_setting), "<unset>");
	EXPECT_EQ(edit(1, {CTRL_D, 'q'}), 0);
	EXPECT_NE(settings_find("alpha.sub"), nullptr);
}

TEST_F(SettingsEditor, RejectedValueAlertsForTwoSeconds) {
	ASSERT_EQ(settings_store_formatted(&alpha, &ip_setting, "10.0.0.1"), 0);
	// Keys after the alert come later: its sleep takes any key as the end of it.
	std::vector<int> keys(ROW_IP, KEY_DOWN);
	keys.insert(keys.end(), {'z', KEY_ENTER});
	scripted_console_keys(keys);
	test_console::type_char(CTRL_X, 3000);
	unsigned long start = currticks();
	EXPECT_EQ(system("config alpha"), 0);
	EXPECT_GE(currticks() - start, 2048u);
	EXPECT_EQ(value(&ip_setting), "10.0.0.1");

	bool alerted = false;
	// Which frame holds the alert is not fixed, so all of them are searched.
	for (size_t i = 0; i < term::frames().size(); i++) {
		const std::string& line = term::frames()[i][23];
		if (line.find("Invalid argument") != std::string::npos) {
			alerted = true;
			EXPECT_TRUE(term::is_pair(term::frame_cell(i, 23, line.find("Invalid")), CPAIR_ALERT));
		}
	}
	EXPECT_TRUE(alerted);
	// Row 14 is on the first page, so no page offset is subtracted.
	EXPECT_EQ(last_frame()[3 + ROW_IP].substr(0, 27), "  ip............. 10.0.0.1 ");
	EXPECT_EQ(last_frame()[23].find("Invalid"), std::string::npos) << "the alert is cleared";
}

TEST_F(SettingsEditor, LongValuesAreNeverStoredCut) {
	std::string long_name(300, 'h');
	ASSERT_EQ(settings_store_formatted(&alpha, &hostname_setting, long_name.c_str()), 0);
	// The first Enter opens the editor and the second accepts the value untouched; all 300
	// characters must come through although the row shows only 60.
	EXPECT_EQ(edit(ROW_HOSTNAME, {KEY_ENTER, KEY_ENTER}), 0);
	EXPECT_EQ(value(&hostname_setting), long_name);
	EXPECT_EQ(edit(ROW_HOSTNAME, {KEY_ENTER, '!', KEY_ENTER}), 0);
	EXPECT_EQ(value(&hostname_setting), long_name + "!");
	EXPECT_EQ(last_frame()[3 + ROW_HOSTNAME - 16].substr(18, 61), std::string(60, 'h') + " ")
		<< "shown cut to the row";
}

TEST_F(SettingsEditor, PasswordsAreMasked) {
	ASSERT_EQ(settings_store_formatted(&alpha, &password_setting, "secret"), 0);
	unsigned y = 3 + ROW_PASSWORD - 32;
	EXPECT_EQ(edit(ROW_PASSWORD, {}), 0);
	EXPECT_EQ(last_frame()[y].substr(0, 25), "  password....... ****** ");
	EXPECT_EQ(edit(ROW_PASSWORD, {'!', CTRL_C}), 0);
	// Seven stars stand for the six characters of "secret" and the typed "!".
	EXPECT_EQ(term::frames()[term::frames().size() - 2][y].substr(17, 10), " *******__");
	EXPECT_EQ(last_frame()[y].find("secret"), std::string::npos);
}

TEST_F(SettingsEditor, UnknownScope) {
	output();
	EXPECT_NE(system("config nosuch"), 0);
	EXPECT_EQ(output(), "\"nosuch\": no such scope\n");
	// The scope is checked before the screen is opened, so nothing is drawn.
	EXPECT_TRUE(term::frames().empty());
}

} // namespace
} // namespace tarn
