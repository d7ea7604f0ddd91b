#pragma once
// Edit boxes: fixed-width fields on a full screen, scrolled to keep the cursor in view.
#include "shell/editstring.h"

namespace tarn {

struct window;

constexpr unsigned EDITBOX_STARS = 0x01; // show every character as '*' (passwords)

struct edit_box {
	editable_string string;
	window* win; // null: the standard window
	unsigned row, col;
	unsigned width;
	unsigned first; // index of the first character shown
	unsigned flags;
};

// The buffer keeps its text; the cursor starts at its end.
void init_editbox(edit_box* box, char* buf, size_t len, window* win, unsigned row, unsigned col, unsigned width,
		  unsigned flags);
void draw_editbox(edit_box* box);
inline int edit_editbox(edit_box* box, int key) { return edit_string(&box->string, key); }

} // namespace tarn
