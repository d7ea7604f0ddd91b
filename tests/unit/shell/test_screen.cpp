/*
 * Checks the window functions and the edit box by comparing the escape sequences they write. The
 * fixture calls initscr() before each test, and its output stays pending until output() takes it,
 * so tests that compare exact bytes drain it first. Moves and attributes that would repeat the
 * terminal's present state are left out, so what a call prints depends on the calls before it.
 */
#include <gtest/gtest.h>
#include <string>
#include "tests/unit/shell/shell_test.h"
#include "core/console.h"
#include "shell/editbox.h"
#include "shell/screen.h"

namespace tarn {
namespace {

// Turns attributes off, selects the default foreground and background, then clears the screen.
const std::string reset = "\033[0m\033[39m\033[49m\033[2J";

class Screen : public ConsoleTest {
protected:
	void SetUp() override {
		ConsoleTest::SetUp();
		initscr();
	}
	void TearDown() override {
		// A test may have called endwin() itself, and then the screen must not be ended twice.
		if (console_usage == CONSOLE_USAGE_TUI)
			endwin();
		ConsoleTest::TearDown();
	}
};

TEST_F(Screen, StartAndEnd) {
	EXPECT_EQ(console_usage, CONSOLE_USAGE_TUI);
	EXPECT_EQ(stdscr->width, 80u);
	EXPECT_EQ(stdscr->height, 25u);
	EXPECT_EQ(output(), reset);
	wcolor_set(stdscr, CPAIR_SELECT, nullptr);
	wattron(stdscr, A_BOLD);
	endwin();
	EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT);
	EXPECT_EQ(output(), "\033[?25h\033[25;1H\n" + reset) << "a fresh line at the bottom, default colours";
	EXPECT_EQ(stdscr->attrs, 0u);
}

TEST_F(Screen, RowsWrapAndRepeatsAreSuppressed) {
	output();
	wcolor_set(stdscr, CPAIR_NORMAL, nullptr);
	wmove(stdscr, 0, 0);
	waddnstr(stdscr, "ab", -1);
	EXPECT_EQ(output(), "\033[0;22m\033[37m\033[44mab") << "one attribute change, no repeated move";
	output();
	wmove(stdscr, 0, 0);
	for (int i = 0; i < 80; i++)
		wputch(stdscr, 'x');
	EXPECT_EQ(stdscr->curs_y, 1u);
	EXPECT_EQ(stdscr->curs_x, 0u);
	// Only the first character needs a move, as each later one lands where the terminal's cursor
	// already is.
	EXPECT_EQ(output(), "\033[1;1H" + std::string(80, 'x'));
	wmove(stdscr, 24, 79);
	wputch(stdscr, 'z');
	EXPECT_EQ(stdscr->curs_y, 0u) << "after the last cell of the last row comes row 0";
	EXPECT_EQ(stdscr->curs_x, 0u);
	// Row 25 and column 80 are one past the end of an 80 by 25 screen; a refused move leaves the
	// cursor alone.
	EXPECT_EQ(wmove(stdscr, 25, 0), -1);
	EXPECT_EQ(wmove(stdscr, 0, 80), -1);
	EXPECT_EQ(stdscr->curs_x, 0u);
	output();
}

TEST_F(Screen, Attributes) {
	EXPECT_EQ(wcolor_set(stdscr, 8, nullptr), -1);
	EXPECT_EQ(wcolor_set(stdscr, CPAIR_EDIT, nullptr), 0);
	wattrset(stdscr, A_BOLD);
	EXPECT_EQ(stdscr->attrs, A_BOLD | COLOR_PAIR(CPAIR_EDIT)) << "the colour pair stays";
	wattroff(stdscr, A_BOLD);
	EXPECT_EQ(stdscr->attrs, COLOR_PAIR(CPAIR_EDIT));
	output();
	wmove(stdscr, 2, 3);
	wprintw(stdscr, "%d!", 42);
	// Windows count from 0 and the terminal from 1, so row 2, column 3 becomes 3;4.
	EXPECT_EQ(output(), "\033[3;4H\033[0;22m\033[30m\033[46m42!");
	wmove(stdscr, 2, 77);
	wclrtoeol(stdscr);
	// Columns 77 to 79 are blanked, then the cursor goes back to where it began.
	EXPECT_EQ(output(), "\033[3;78H   \033[3;78H");
	EXPECT_EQ(stdscr->curs_x, 77u);
	erase();
	curs_set(0);
	EXPECT_EQ(output(), "\033[2J\033[?25l");
}

TEST_F(Screen, ClearToEndOfLineInAOneRowWindow) {
	// Ten columns wide and one row high on screen row 24. From column 3, seven blanks reach the
	// edge, and the way back is terminal position 25;4.
	window bar = {&ansi_screen, 0, 0, 24, 0, 0, 10, 1};
	wmove(&bar, 0, 3);
	output();
	wclrtoeol(&bar);
	EXPECT_EQ(output(), "       \033[25;4H") << "stops at the edge though the row wraps onto itself";
	EXPECT_EQ(bar.curs_x, 3u);
}

TEST_F(Screen, EditBoxScrollsAndHides) {
	char buf[64] = "abcdefghijklmnopqrstuvwxyz0123";
	edit_box box;
	init_editbox(&box, buf, sizeof(buf), nullptr, 5, 10, 20, 0);
	output();
	draw_editbox(&box);
	std::string out = output();
	// The box is 20 wide and the text has 30 characters. With the cursor behind the last one, the
	// final 19 fit beside its cell, which puts it at column 10 + 19 = 29.
	EXPECT_NE(out.find("lmnopqrstuvwxyz0123_"), std::string::npos) << out;
	EXPECT_EQ(stdscr->curs_x, 29u) << "the screen cursor at the text cursor";
	EXPECT_EQ(edit_editbox(&box, KEY_HOME), 0);
	draw_editbox(&box);
	EXPECT_NE(output().find("abcdefghijklmnopqrst"), std::string::npos);
	EXPECT_EQ(stdscr->curs_x, 10u);

	char secret[16] = "pass";
	init_editbox(&box, secret, sizeof(secret), stdscr, 6, 0, 8, EDITBOX_STARS);
	draw_editbox(&box);
	// Four stars for "pass", then underscores up to the width of 8.
	EXPECT_NE(output().find("****____"), std::string::npos);
	init_editbox(&box, secret, sizeof(secret), stdscr, 30, 0, 8, 0);
	draw_editbox(&box);
	EXPECT_EQ(output().find("pass"), std::string::npos) << "outside the window nothing is drawn";
}

} // namespace
} // namespace tarn
