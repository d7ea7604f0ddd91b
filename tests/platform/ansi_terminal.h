#pragma once
// An emulated 80x25 terminal for screen tests: a console that interprets what the ANSI
// screen driver sends (cursor moves, clears, attributes, colours) into a grid of cells,
// so that tests assert on what the user would see. Disabled until a test opens it.
#include <string>
#include <vector>

namespace tarn::ansi_terminal {

constexpr unsigned ROWS = 25;
constexpr unsigned COLS = 80;

struct cell {
	char ch;
	bool bold;
	int fg, bg; // ANSI colour numbers, 9 for the default
};

void open();
void close();

// The text of a row (trailing blanks kept), and a cell.
std::string row(unsigned y);
cell at(unsigned y, unsigned x);
// True when the cell shows colour pair `pair` of the screen library.
bool is_pair(const cell& c, unsigned pair);
unsigned cursor_y();
unsigned cursor_x();
bool cursor_visible();
// Sequences it did not understand (a screen driver fault), as text.
const std::vector<std::string>& unknown();
// The screen each time a key was polled after output changed it, as row texts.
const std::vector<std::vector<std::string>>& frames();
// A cell of a frame.
cell frame_cell(size_t frame, unsigned y, unsigned x);
// When each frame was taken.
const std::vector<unsigned long>& frame_ticks();
// Does any frame show `text` on row `y`?
bool ever_showed(unsigned y, const std::string& text);

} // namespace tarn::ansi_terminal
