/*
 * Turns the characters a screen driver sends to the console into a grid of cells that tests can
 * inspect. Each character passes through a small state machine in terminal_putchar, which either
 * writes text at the cursor with the current pen or collects an escape sequence and applies it.
 * Output marks the screen dirty, and the next key poll then stores a frame as text, tick and
 * cells, so the three frame vectors share one index. All of this state is static: open() resets it
 * and enables the console, while close() only disables the console and leaves the results
 * readable.
 */
#include "tests/platform/ansi_terminal.h"
#include "core/console.h"
#include "core/timer.h"
#include "shell/screen.h"

namespace tarn::ansi_terminal {

namespace {
cell grid[ROWS][COLS];
unsigned y, x;
bool pending_wrap; // the last column was written; the next character wraps first
bool visible = true;
cell pen = {' ', false, COLOR_DEFAULT, COLOR_DEFAULT};
bool dirty;
std::vector<std::string> unknown_sequences;
std::vector<std::vector<std::string>> snapshots;
std::vector<unsigned long> snapshot_ticks;
std::vector<std::vector<cell>> snapshot_cells;

enum { TEXT, ESCAPE, CSI } state = TEXT;
std::string sequence; // parameter bytes of the sequence being read

void clear_all() {
	for (auto& r : grid)
		for (cell& c : r)
			c = {' ', pen.bold, pen.fg, pen.bg};
}

// Keeps the column and scrolls only from the last row: at y = 24 the increment gives 25, so y goes
// back to 24 and rows 1 to 24 move up by one.
void line_feed() {
	if (++y < ROWS)
		return;
	y = ROWS - 1;
	for (unsigned r = 1; r < ROWS; r++)
		for (unsigned c = 0; c < COLS; c++)
			grid[r - 1][c] = grid[r][c];
	for (cell& c : grid[ROWS - 1])
		c = {' ', false, pen.fg, pen.bg};
}

// An empty parameter becomes -1, which keeps it distinct from a written 0: "1;;44" gives 1, -1,
// 44. Characters such as '?' are skipped.
std::vector<int> numbers(const std::string& text) {
	std::vector<int> values(1, -1);
	for (char ch : text) {
		if (ch == ';') {
			values.push_back(-1);
		} else if (ch >= '0' && ch <= '9') {
			int& v = values.back();
			v = (v < 0 ? 0 : v * 10) + (ch - '0');
		}
	}
	return values;
}

void graphic_rendition(const std::vector<int>& values) {
	for (int v : values) {
		// An omitted parameter (-1) counts as 0, so a bare ESC [ m resets the pen too.
		if (v <= 0) {
			pen.bold = false;
			pen.fg = pen.bg = COLOR_DEFAULT;
		} else if (v == 1) {
			pen.bold = true;
		} else if (v == 22) {
			pen.bold = false;
		} else if ((v >= 30 && v <= 37) || v == 39) {
			// The same subtraction serves the default: 39 gives 9, just as 31 gives 1.
			pen.fg = v - 30;
		} else if ((v >= 40 && v <= 47) || v == 49) {
			pen.bg = v - 40;
		} else {
			unknown_sequences.push_back("SGR " + std::to_string(v));
		}
	}
}

void control_sequence(char final) {
	std::vector<int> values = numbers(sequence);
	// Missing, empty and zero parameters become 1, so ESC [ H goes to the top left corner.
	auto arg = [&](size_t i) { return i < values.size() && values[i] > 0 ? values[i] : 1; };
	if (final == 'H' && sequence.find('?') == std::string::npos) {
		unsigned row = static_cast<unsigned>(arg(0)) - 1, col = static_cast<unsigned>(arg(1)) - 1;
		// Parameters count from 1 and the grid from 0: "5;10" gives y = 4 and x = 9. Positions
		// beyond the grid stop at its edge.
		y = row < ROWS ? row : ROWS - 1;
		x = col < COLS ? col : COLS - 1;
		pending_wrap = false;
	} else if (final == 'J' && sequence == "2") {
		clear_all();
	} else if (final == 'm') {
		graphic_rendition(values);
	} else if ((final == 'h' || final == 'l') && sequence == "?25") {
		visible = final == 'h';
	} else {
		unknown_sequences.push_back(sequence + final);
	}
}

void put_text(char ch) {
	switch (ch) {
	case '\r':
		x = 0;
		pending_wrap = false;
		return;
	case '\n':
		line_feed();
		pending_wrap = false;
		return;
	case '\b':
		if (x > 0)
			x--;
		pending_wrap = false;
		return;
	default:
		break;
	}
	// The wrap waits for another character, so filling the last column of the last row does not
	// scroll the screen by itself.
	if (pending_wrap) {
		x = 0;
		line_feed();
		pending_wrap = false;
	}
	grid[y][x] = {ch, pen.bold, pen.fg, pen.bg};
	if (x + 1 < COLS)
		x++;
	else
		pending_wrap = true;
}

void terminal_putchar(int c) {
	char ch = static_cast<char>(c);
	// Set for every character, so a cursor move that changes no cell also leads to a new frame.
	dirty = true;
	switch (state) {
	case TEXT:
		if (ch == 0x1b)
			state = ESCAPE;
		else
			put_text(ch);
		return;
	case ESCAPE:
		if (ch == '[') {
			state = CSI;
			sequence.clear();
		} else {
			unknown_sequences.push_back(std::string("ESC ") + ch);
			state = TEXT;
		}
		return;
	case CSI:
		if ((ch >= '0' && ch <= '9') || ch == ';' || ch == '?') {
			sequence.push_back(ch);
		} else {
			control_sequence(ch);
			state = TEXT;
		}
		return;
	}
}

std::vector<std::string> snapshot() {
	std::vector<std::string> rows;
	for (unsigned r = 0; r < ROWS; r++)
		rows.push_back(row(r));
	return rows;
}

// The screen waits for a key: what it shows now is a frame the user saw.
int terminal_iskey() {
	if (dirty) {
		snapshots.push_back(snapshot());
		snapshot_ticks.push_back(currticks());
		// The rows are flattened one after another, which is the layout frame_cell() indexes with
		// r * COLS + c.
		snapshot_cells.emplace_back(&grid[0][0], &grid[0][0] + ROWS * COLS);
	}
	dirty = false;
	return 0;
}

console_driver terminal = {CONSOLE_DISABLED, terminal_putchar, nullptr, terminal_iskey, nullptr, CONSOLE_USAGE_ALL};
} // namespace

CONSOLE_DRIVER("85") ansi_terminal_entry = &terminal;

void open() {
	// The pen comes first because clear_all() fills the cells with its colours.
	pen = {' ', false, COLOR_DEFAULT, COLOR_DEFAULT};
	clear_all();
	y = x = 0;
	pending_wrap = false;
	visible = true;
	state = TEXT;
	dirty = false;
	unknown_sequences.clear();
	snapshots.clear();
	snapshot_ticks.clear();
	snapshot_cells.clear();
	terminal.disabled = 0;
}

void close() { terminal.disabled = CONSOLE_DISABLED; }

std::string row(unsigned r) {
	std::string text;
	for (const cell& c : grid[r])
		text.push_back(c.ch);
	return text;
}

cell at(unsigned r, unsigned c) { return grid[r][c]; }

bool is_pair(const cell& c, unsigned pair) { return c.fg == colour_pairs[pair].fg && c.bg == colour_pairs[pair].bg; }

cell frame_cell(size_t frame, unsigned r, unsigned c) { return snapshot_cells.at(frame)[r * COLS + c]; }

unsigned cursor_y() { return y; }
unsigned cursor_x() { return x; }
bool cursor_visible() { return visible; }
const std::vector<std::string>& unknown() { return unknown_sequences; }
const std::vector<std::vector<std::string>>& frames() { return snapshots; }
const std::vector<unsigned long>& frame_ticks() { return snapshot_ticks; }

// Searches recorded frames only; output since the last key poll is not among them.
bool ever_showed(unsigned r, const std::string& text) {
	for (const auto& frame : snapshots)
		if (frame[r].find(text) != std::string::npos)
			return true;
	return false;
}

} // namespace tarn::ansi_terminal
