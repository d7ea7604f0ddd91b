/*
 * Tests menus from the commands that build them to the screen that shows them and the setting that
 * receives the choice. Shell lines create menus and items, queued or delayed keys drive the
 * selection, and a simulated terminal records frames with their cells and ticks for inspection.
 * Choosing through the command normally destroys the menu, while calling the display function
 * directly leaves it for further calls. The paging arithmetic is also tested alone, without a
 * screen.
 */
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
#include "shell/menu.h"
#include "shell/screen.h"

namespace tarn {
namespace {

namespace term = ansi_terminal;

constexpr int ECANCELED_MENU = -0x0b2ce095;
// Returned when a menu exists but holds nothing that can be chosen; the next constant is for a
// menu that does not exist.
constexpr int ENOENT_MENU = -0x2d2ce08e;
constexpr int ENOENT_MENU_NAME = -0x2d16208e;
// Names the same setting as "choose choice" in the tests, so its result can be read and deleted
// here.
const setting choice = {"choice", "", &setting_type_string, 0, nullptr};

class Menus : public ShellTest {
protected:
	void SetUp() override {
		ShellTest::SetUp();
		// Delayed keys live outside the scripted console, so both ends of a test reset them.
		test_console::reset();
		term::open();
	}
	void TearDown() override {
		term::close();
		EXPECT_TRUE(term::unknown().empty()) << term::unknown()[0];
		// Tests use the unnamed menu and one named "x". Those still present must be destroyed
		// before the heap check.
		for (const char* name : {static_cast<const char*>(nullptr), "x"})
			while (menu* m = menu_find(name))
				menu_destroy(m);
		delete_setting(nullptr, &choice);
		test_console::reset();
		ShellTest::TearDown();
		EXPECT_EQ(heap_check(), 0);
	}
	static std::string chosen() {
		char buf[32];
		// A negative length means that the setting does not exist.
		int len = settings_fetch_string(nullptr, &choice, buf, sizeof(buf));
		return len < 0 ? "<unset>" : buf;
	}
	// Builds the unnamed menu with items "l0".."l<n-1>" showing "Item <i>".
	static void items(unsigned n) {
		// Replaces an existing unnamed menu, so a test always starts from just these items.
		ASSERT_EQ(system("menu Pick one"), 0);
		for (unsigned i = 0; i < n; i++) {
			std::string line = "item l" + std::to_string(i) + " Item " + std::to_string(i);
			ASSERT_EQ(system(line.c_str()), 0);
		}
	}
	static const std::vector<std::string>& last_frame() { return term::frames().back(); }
	// The row of a frame showing `text`, or -1.
	static int row_of(const std::vector<std::string>& frame, const std::string& text) {
		for (unsigned y = 0; y < frame.size(); y++)
			if (frame[y].find(text) != std::string::npos)
				return static_cast<int>(y);
		return -1;
	}
};

TEST_F(Menus, LayoutAndScrollingByPages) {
	items(30);
	// Nineteen steps reach item 19, the last row of the first page. One more Down, queued
	// separately, has to turn the page.
	std::vector<int> keys(19, KEY_DOWN);
	scripted_console_keys(keys);
	scripted_console_keys({KEY_DOWN, KEY_ENTER});
	EXPECT_EQ(system("choose choice"), 0);
	EXPECT_EQ(chosen(), "l20");
	EXPECT_EQ(menu_find(nullptr), nullptr) << "chosen from: destroyed";

	const auto& first = term::frames().front();
	// The eight letters of the title are centred in 80 columns, with 36 blanks on each side.
	EXPECT_EQ(first[1], std::string(36, ' ') + "Pick one" + std::string(36, ' '));
	EXPECT_EQ(first[3].substr(0, 12), "   Item 0   ");
	// Items fill rows 3 to 22, twenty to a page. Rows 2 and 23 are kept for the "..." markers that
	// tell of more items above or below.
	EXPECT_EQ(first[22].substr(0, 12), "   Item 19  ");
	EXPECT_EQ(row_of(first, "Item 20"), -1);
	EXPECT_EQ(first[2].substr(3, 3), "   ");
	EXPECT_EQ(first[23].substr(3, 3), "...");
	// Before the page moves, the current row is highlighted across its width, in bold.
	auto& before = term::frames()[19];
	// Frame 0 comes before the first key, so frame 19 is the one after nineteen steps; item 19
	// then sits in row 3 + 19 = 22.
	EXPECT_EQ(row_of(before, "Item 19"), 22);
	EXPECT_EQ(row_of(term::frames()[18], "Item 0"), 3);

	// The second page starts at item 20, with the marker above.
	const auto& page = last_frame();
	EXPECT_EQ(page[3].substr(0, 12), "   Item 20  ");
	EXPECT_EQ(page[12].substr(0, 12), "   Item 29  ");
	// The ten items left end in row 12, and the rows of the old page below them must be wiped.
	EXPECT_EQ(page[13], std::string(80, ' '));
	EXPECT_EQ(page[2].substr(3, 3), "...");
	EXPECT_EQ(page[23].substr(3, 3), "   ");
}

TEST_F(Menus, LongTitleIsCutToTwoLessThanTheWidth) {
	std::string title(90, 'T');
	// Changing letters show where the title was cut; a row of equal ones would show only its
	// length.
	for (size_t i = 0; i < title.size(); i++)
		title[i] = char('a' + i % 26);
	ASSERT_EQ(system(("menu " + title).c_str()), 0);
	ASSERT_EQ(system("item l0 Only"), 0);
	scripted_console_keys({KEY_ENTER});
	EXPECT_EQ(system("choose choice"), 0);
	// 80 - 2 = 78 characters remain, with one blank on either side.
	EXPECT_EQ(term::frames().front()[1], " " + title.substr(0, 78) + " ");
}

TEST_F(Menus, HighlightAndColours) {
	items(3);
	menu* m = menu_find(nullptr);
	// An item without a label is a gap line: it is shown but cannot be chosen.
	menu_add_item(m, nullptr, "-- gap --", 0, 0);
	scripted_console_keys({KEY_ENTER});
	menu_item* item;
	// Starts on the item labelled "l1", so Enter picks it without any movement.
	ASSERT_EQ(show_menu(m, 0, "l1", &item), 0);
	EXPECT_STREQ(item->label, "l1");
	ASSERT_EQ(term::frames().size(), 1u) << "one frame, waiting for the one key";
	EXPECT_EQ(term::frames()[0][4], "   Item 1" + std::string(71, ' '));
	auto cell = [](unsigned y, unsigned x) { return term::frame_cell(0, y, x); };
	EXPECT_TRUE(term::is_pair(cell(1, 36), CPAIR_NORMAL) && cell(1, 36).bold) << "the title";
	// The highlight covers columns 1 to 78. These are its first cell, the start of the text and
	// its last cell.
	for (unsigned x : {1u, 3u, 78u}) {
		EXPECT_TRUE(term::is_pair(cell(4, x), CPAIR_SELECT)) << x;
		EXPECT_TRUE(cell(4, x).bold) << x;
	}
	EXPECT_FALSE(term::is_pair(cell(4, 79), CPAIR_SELECT)) << "the row is W - 2 cells wide";
	EXPECT_TRUE(term::is_pair(cell(3, 3), CPAIR_NORMAL) && !cell(3, 3).bold);
	// The three items take rows 3 to 5, so the gap is in row 6.
	EXPECT_TRUE(term::is_pair(cell(6, 3), CPAIR_SEPARATOR)) << "a gap line";
	EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT) << "the screen ended";
}

TEST_F(Menus, PageKeysJumpAcrossPages) {
	items(30);
	menu_item* item;
	menu* m = menu_find(nullptr);
	// Page Down from item 3 on the first page lands just below it, on item 20.
	scripted_console_keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_NPAGE, KEY_ENTER});
	ASSERT_EQ(show_menu(m, 0, nullptr, &item), 0);
	EXPECT_STREQ(item->label, "l20");
	// Page Up from item 25 lands on item 19 and the page scrolls back.
	scripted_console_keys({KEY_PPAGE, KEY_ENTER});
	// Works on the same menu again, because showing it directly does not destroy it.
	ASSERT_EQ(show_menu(m, 0, "l25", &item), 0);
	EXPECT_STREQ(item->label, "l19");
	EXPECT_EQ(last_frame()[22].substr(0, 12), "   Item 19  ");
	EXPECT_EQ(last_frame()[23].substr(3, 3), "...");
	// End goes to the last item even though it lies on another page.
	scripted_console_keys({KEY_END, KEY_ENTER});
	ASSERT_EQ(show_menu(m, 0, nullptr, &item), 0);
	EXPECT_STREQ(item->label, "l29");
}

TEST_F(Menus, CountdownPicksTheCurrentItem) {
	items(3);
	unsigned long start = currticks();
	// No key arrives, so the time runs out and the preselected item is taken as if Enter had been
	// pressed.
	EXPECT_EQ(system("choose --default l1 -t 3000 choice"), 0);
	EXPECT_EQ(chosen(), "l1");
	unsigned long waited = currticks() - start;
	EXPECT_GE(waited, 3000u);
	EXPECT_LT(waited, 3100u);

	const auto& frames = term::frames();
	const auto& ticks = term::frame_ticks();
	ASSERT_EQ(frames.size(), 3u);
	for (unsigned i = 0; i < 3; i++) {
		// Frames count down 3, 2, 1, and the number stands at the right end of the current row.
		std::string shown = "(" + std::to_string(3 - i) + ")";
		EXPECT_EQ(frames[i][4].substr(74, 5), shown + "  ") << i << ": " << frames[i][4];
	}
	// The odd part of the time is used up first: 3000 - 2 * 1024 = 952 ticks, after which each
	// number stays for a full 1024.
	EXPECT_NEAR(static_cast<double>(ticks[1] - ticks[0]), 952, 8);
	EXPECT_NEAR(static_cast<double>(ticks[2] - ticks[1]), 1024, 8);
}

TEST_F(Menus, KeyStopsTheCountdown) {
	items(3);
	test_console::type_char(KEY_DOWN, 1500);
	// The delay counts from the key before, so Enter comes at 1500 + 6000 = 7500 ticks, long after
	// the 3000 would have run out.
	test_console::type_char(KEY_ENTER, 6000);
	unsigned long start = currticks();
	EXPECT_EQ(system("choose -t 3000 choice"), 0);
	EXPECT_GE(currticks() - start, 7500u) << "no limit once a key came";
	EXPECT_EQ(chosen(), "l1");
	const auto& frame = last_frame();
	// Checks the row of the new current item, then the row where the countdown had been.
	EXPECT_EQ(frame[4].find('('), std::string::npos) << "the countdown is gone";
	EXPECT_EQ(frame[3].find('('), std::string::npos);
}

TEST_F(Menus, DefaultsShortcutsAndGaps) {
	// With several defaults the last one wins, and --default on choose beats them. Movement skips
	// gaps and stops at the ends of the list. When two items share a shortcut the later is taken.
	// The shortcut of an item chooses it at once, whereas that of a gap only moves to the item
	// after it, so that case needs Enter as well.
	struct {
		const char* script;
		const char* choose;
		std::vector<int> keys;
		const char* picked;
	} cases[] = {
		{"item a A;item --default b B;item c C;item --default d D", "choose choice", {KEY_ENTER}, "d"},
		{"item a A;item --default b B;item c C", "choose --default c choice", {KEY_ENTER}, "c"},
		{"item --gap Heading;item a A;item b B", "choose choice", {KEY_ENTER}, "a"},
		{"item --gap Heading;item a A;item b B", "choose choice", {KEY_DOWN, KEY_HOME, KEY_ENTER}, "a"},
		{"item a A;item --gap;item --gap;item b B", "choose choice", {KEY_DOWN, KEY_ENTER}, "b"},
		{"item a A;item --gap;item b B", "choose choice", {KEY_END, KEY_DOWN, KEY_ENTER}, "b"},
		{"item a A;item --key x b B;item --key x c C", "choose choice", {'x'}, "c"},
		{"item a A;item --key g --gap Section;item b B;item c C", "choose choice", {'g', KEY_ENTER}, "b"},
		{"item a A;item --key 0x14 b B", "choose choice", {0x14}, "b"},
	};
	for (auto& c : cases) {
		ASSERT_EQ(system("menu"), 0);
		std::string script = c.script;
		// The semicolons are split here and the pieces run as separate lines; the last piece,
		// which has no semicolon, runs after the loop.
		for (size_t at; (at = script.find(';')) != std::string::npos;) {
			ASSERT_EQ(system(script.substr(0, at).c_str()), 0) << script;
			script.erase(0, at + 1);
		}
		ASSERT_EQ(system(script.c_str()), 0);
		scripted_console_keys(c.keys);
		EXPECT_EQ(system(c.choose), 0) << c.script;
		EXPECT_EQ(chosen(), c.picked) << c.script;
		// No key may be left over, which also proves that a shortcut needs no Enter.
		EXPECT_EQ(scripted_console_pending(), 0u) << c.script;
	}
}

TEST_F(Menus, CancelAndEmptyMenus) {
	items(2);
	// Gives the setting a known value, so that an unchanged one can be told from one never stored.
	EXPECT_EQ(system("set choice before"), 0);
	scripted_console_keys({KEY_DOWN, ESC});
	EXPECT_EQ(system("choose --keep choice"), ECANCELED_MENU);
	EXPECT_EQ(chosen(), "before");
	EXPECT_NE(menu_find(nullptr), nullptr) << "kept";
	scripted_console_keys({CTRL_C});
	EXPECT_EQ(system("choose choice"), ECANCELED_MENU);
	EXPECT_EQ(menu_find(nullptr), nullptr) << "destroyed after a failure too";

	ASSERT_EQ(system("menu"), 0);
	ASSERT_EQ(system("item --gap only a gap"), 0);
	output();
	// Taken before the command, so that an equal count afterwards proves nothing was drawn.
	size_t frames = term::frames().size();
	EXPECT_EQ(system("choose choice"), ENOENT_MENU);
	EXPECT_EQ(term::frames().size(), frames) << "the screen is never started";
	EXPECT_EQ(menu_find(nullptr), nullptr);

	// The failed choice above destroyed the menu, so this one fails already at the lookup, with
	// another status and message.
	EXPECT_EQ(system("choose choice"), ENOENT_MENU_NAME);
	EXPECT_EQ(output(), "No default menu\n");
	EXPECT_EQ(system("item --menu x a A"), ENOENT_MENU_NAME);
	EXPECT_EQ(output(), "\"x\": no such menu\n");
}

TEST_F(Menus, NamedAndUnnamedMenusCoexist) {
	ASSERT_EQ(system("menu Default"), 0);
	ASSERT_EQ(system("menu --name x Named"), 0);
	ASSERT_EQ(system("item --menu x a A"), 0);
	ASSERT_EQ(system("item b B"), 0);
	// Kept to check later that work on "x" leaves this very menu in place.
	menu* unnamed = menu_find(nullptr);
	menu* named = menu_find("x");
	ASSERT_NE(unnamed, nullptr);
	ASSERT_NE(named, nullptr);
	// Each item must have landed in the menu its own command named.
	EXPECT_STREQ(list_first_entry(&named->items, menu_item, links)->label, "a");
	EXPECT_STREQ(list_first_entry(&unnamed->items, menu_item, links)->label, "b");
	EXPECT_TRUE(list_is_singular(&named->items));
	EXPECT_STREQ(named->title, "Named");

	// A menu of the same name replaces it; --delete removes it.
	ASSERT_EQ(system("menu --name x Again"), 0);
	EXPECT_TRUE(list_empty(&menu_find("x")->items));
	ASSERT_EQ(system("menu --delete --name x"), 0);
	EXPECT_EQ(menu_find("x"), nullptr);
	EXPECT_EQ(menu_find(nullptr), unnamed);

	// Would pick "b" if choose fell back to the unnamed menu; it has to fail for the missing name
	// instead.
	scripted_console_keys({KEY_ENTER});
	EXPECT_EQ(system("choose --menu x choice"), ENOENT_MENU_NAME);
}

TEST(JumpScroller, Moves) {
	// Twenty rows to a page, 30 items, current item 3, first shown item 0.
	jump_scroller s = {20, 30, 3, 0};
	// The result is a distance: Page Down goes to item 20, the first below the page, and 20 - 3 =
	// 17.
	EXPECT_EQ(jump_scroll_key(&s, KEY_NPAGE), 17);
	EXPECT_EQ(jump_scroll_key(&s, 'a'), 0);
	// 3 - 10 is clamped to 0 and 3 + 97 or more to 29. The result points back into the list: 1 at
	// the top, -1 at the bottom.
	EXPECT_EQ(jump_scroll_move(&s, -10), 1);
	EXPECT_EQ(s.current, 0u);
	EXPECT_EQ(jump_scroll_move(&s, 100), -1);
	EXPECT_EQ(s.current, 29u);
	// Returns true when the page had to change: item 29 belongs to the page starting at 20. A
	// second call finds nothing to do.
	EXPECT_TRUE(jump_scroll(&s));
	EXPECT_EQ(s.first, 20u);
	EXPECT_FALSE(jump_scroll(&s));
	// Puts the current item just above a page that still starts at 20. Page Up then aims at 20 - 1
	// = 19, a distance of 0, and scrolling alone brings back the first page.
	s.current = 19;
	EXPECT_EQ(jump_scroll_key(&s, KEY_PPAGE), 0) << "to the row above the page: 19";
	EXPECT_TRUE(jump_scroll(&s));
	EXPECT_EQ(s.first, 0u);
}

} // namespace
} // namespace tarn
