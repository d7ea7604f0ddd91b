/*
 * Checks line editing at two levels: edit_string() on a small buffer, one key at a time, and
 * readline_with_history() fed with scripted keys, where the returned line, the redraw bytes and
 * the history are compared. The Readline fixture keeps one history for a whole test, so successive
 * reads build on each other and their order matters. Each script needs a key that ends the read,
 * and read() checks that no key is left over.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/unit/shell/shell_test.h"
#include "core/console.h"
#include "core/malloc.h"
#include "shell/editstring.h"
#include "shell/readline.h"

namespace tarn {
namespace {

// A control code is the letter's place in the alphabet: U is the 21st letter, hence 0x15.
constexpr int CTRL_U = 0x15, CTRL_W = 0x17, CTRL_K = 0x0b, CTRL_D = 0x04;

struct Edit : testing::Test {
	char buf[16];
	editable_string s;
	// The text may have at most 15 characters, as buf also holds the NUL. The cursor is set last
	// so that the case's own position stands.
	void load(const char* text, unsigned cursor) {
		strcpy(buf, text);
		init_editstring(&s, buf, sizeof(buf));
		s.cursor = cursor;
	}
};

TEST_F(Edit, Keys) {
	// Ctrl-W first passes over blanks, then removes the word: "foo bar  " at 9 loses five
	// characters and leaves the cursor at 4. Ctrl-U cuts back to the start, Ctrl-K from the cursor
	// to the end.
	struct {
		const char* text;
		unsigned cursor;
		int key;
		const char* after;
		unsigned cursor_after;
	} cases[] = {
		{"abc", 1, 'X', "aXbc", 2},
		{"abc", 0, KEY_BACKSPACE, "abc", 0},
		{"abc", 0, KEY_LEFT, "abc", 0},
		{"abc", 3, KEY_RIGHT, "abc", 3},
		{"abc", 2, KEY_BACKSPACE, "ac", 1},
		{"abc", 1, CTRL_D, "ac", 1},
		{"abc", 3, KEY_DC, "abc", 3},
		{"foo bar  ", 9, CTRL_W, "foo ", 4},
		{"foo bar", 5, CTRL_U, "ar", 0},
		{"foo bar", 3, CTRL_K, "foo", 3},
		{"foo", 2, KEY_HOME, "foo", 0},
		{"foo", 0, KEY_END, "foo", 3},
		{"fifteen chars..", 3, 'x', "fifteen chars..", 3}, // a full buffer takes nothing
	};
	for (auto& c : cases) {
		load(c.text, c.cursor);
		EXPECT_EQ(edit_string(&s, c.key), 0) << c.text << " " << c.key;
		EXPECT_STREQ(buf, c.after) << c.text << " " << c.key;
		EXPECT_EQ(s.cursor, c.cursor_after) << c.text << " " << c.key;
	}
	// Keys the editor does not handle come back unchanged, so a caller can act on them; a handled
	// key gives 0.
	load("abc", 1);
	for (int key : {KEY_ENTER, KEY_TAB, CTRL_C, ESC, KEY_UP, KEY_NPAGE})
		EXPECT_EQ(edit_string(&s, key), key);
	edit_string_replace(&s, "a much longer text than fits");
	EXPECT_STREQ(buf, "a much longer t");
	EXPECT_EQ(s.cursor, 15u);
}

class Readline : public ConsoleTest {
protected:
	readline_history history = {};
	void TearDown() override {
		history_free(&history);
		ConsoleTest::TearDown();
	}
	// Types the keys and reads one line: the line, or "<rc>" on failure.
	std::string read(std::vector<int> keys, const char* prefill = nullptr, bool with_history = true) {
		scripted_console_keys(keys);
		char* line;
		int rc = readline_with_history("> ", prefill, with_history ? &history : nullptr, &line);
		// Catches a read that stops early, whose unread keys would otherwise go unnoticed.
		EXPECT_EQ(scripted_console_pending(), 0u);
		if (rc != 0) {
			EXPECT_EQ(line, nullptr);
			return "<" + std::to_string(rc) + ">";
		}
		// The line belongs to the caller, so it is copied before being freed.
		std::string text = line;
		free(line);
		return text;
	}
	std::string typed(const std::string& text) { return read(std::vector<int>(text.begin(), text.end())); }
};

TEST_F(Readline, RedrawsOnlyWhatChanged) {
	EXPECT_EQ(read({'a', 'b', 'c', KEY_LEFT, KEY_LEFT, 'X', KEY_ENTER}), "aXbc");
	// After two Lefts the cursor is behind "a"; the insertion prints just "Xbc" and steps back
	// twice to stand behind "X".
	EXPECT_EQ(output(), "> \033[?25habc\b\bXbc\b\b\n");
	EXPECT_EQ(read({'a', 'b', KEY_HOME, KEY_DC, KEY_CR}), "b");
	// Deleting the "a" prints "b" and a blank that wipes the old last character, then returns to
	// the start of the line.
	EXPECT_EQ(output(), "> \033[?25hab\b\bb \b\b\n");
}

TEST_F(Readline, EscapeSequencesAndCtrlC) {
	EXPECT_EQ(read({'a', 'b', ESC, '[', 'D', 'X', '\r'}), "aXb");
	output();
	EXPECT_EQ(read({'a', CTRL_C}), "<" + std::to_string(-0x0b32e095) + ">");
	EXPECT_EQ(output(), "> \033[?25ha\n");
	EXPECT_EQ(history.entries[1].string, nullptr) << "Ctrl-C stores nothing";
}

TEST_F(Readline, HistoryReachesSevenLines) {
	// Eight lines go into a history of seven, so l1 drops out and l2 to l8 remain.
	for (int i = 1; i <= 8; i++)
		EXPECT_EQ(typed("l" + std::to_string(i) + "\n"), "l" + std::to_string(i));
	std::vector<int> up(7, KEY_UP);
	up.push_back('\n');
	EXPECT_EQ(read(up), "l2") << "seven Ups reach the oldest";
	up.insert(up.begin(), KEY_UP);
	EXPECT_EQ(read(up), "l3") << "an eighth Up is ignored (l1 has gone, l2 went up one)";
	EXPECT_EQ(read({KEY_DOWN, 'x', '\n'}), "x") << "Down from the typed line is ignored";
	EXPECT_EQ(typed("\n"), "");
	EXPECT_EQ(read({KEY_UP, '\n'}), "x") << "an empty line is not stored";
	output();
}

TEST_F(Readline, EditedEntriesLastUntilEnter) {
	typed("one\n");
	typed("two\n");
	// The edit stays with its entry while browsing: Up shows "two", which becomes "twoZ"; Up goes
	// to "one", two Downs return to "new", and the last Up finds "twoZ" again.
	EXPECT_EQ(read({'n', 'e', 'w', KEY_UP, 'Z', KEY_UP, KEY_DOWN, KEY_DOWN, KEY_UP, '\n'}), "twoZ");
	EXPECT_EQ(read({KEY_UP, KEY_UP, '\n'}), "two") << "the edited copy is dropped";
	EXPECT_EQ(read({'n', KEY_UP, KEY_DOWN, '\n'}), "n") << "the typed line is kept while browsing";
	EXPECT_EQ(read({KEY_UP, 'Q', CTRL_C}), "<" + std::to_string(-0x0b32e095) + ">");
	EXPECT_EQ(read({KEY_UP, '\n'}), "n") << "Ctrl-C drops the edited copies too";
	output();
}

TEST_F(Readline, LengthLimitAndLongPrefill) {
	// Keys past the 255th are ignored and do not end the line.
	EXPECT_EQ(typed(std::string(300, 'a') + "\n"), std::string(255, 'a'));
	// A prefill longer than a typed line may be comes back whole, and can be extended.
	std::string value(400, 'v');
	EXPECT_EQ(read({'\n'}, value.c_str()), value);
	EXPECT_EQ(read({KEY_END, 'w', '\n'}, value.c_str()), value + "w");
	EXPECT_EQ(read({KEY_BACKSPACE, '\n'}, "short", false), "shor");
	output();
}

} // namespace
} // namespace tarn
