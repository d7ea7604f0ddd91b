/*
 * Shows a scrolling slice of an editable string in a one-line field: edits change the string
 * alone, and the next draw moves the first shown character to suit the cursor, then repaints the
 * full width.
 */
#include "shell/editbox.h"
#include "libc/string.h"
#include "shell/screen.h"

namespace tarn {

namespace {
// Characters kept in view to the left of the cursor.
constexpr long EDITBOX_MIN_CHARS = 3;
} // namespace

void init_editbox(edit_box* box, char* buf, size_t len, window* win, unsigned row, unsigned col, unsigned width,
		  unsigned flags) {
	*box = edit_box{};
	init_editstring(&box->string, buf, len);
	box->string.cursor = static_cast<unsigned>(strlen(buf));
	box->win = win;
	box->row = row;
	box->col = col;
	box->width = width;
	box->flags = flags;
}

void draw_editbox(edit_box* box) {
	if (!box->width)
		return;
	long cursor = box->string.cursor;
	// With width 20 and first 0, cursor 20 gives a gap of 20, above 19, so first becomes 1 and the
	// cursor sits in the last column. Moving left from there, cursor 3 gives a gap of 2 and first
	// returns to 0.
	long gap = cursor - static_cast<long>(box->first);
	if (gap < EDITBOX_MIN_CHARS)
		box->first = static_cast<unsigned>(cursor > EDITBOX_MIN_CHARS ? cursor - EDITBOX_MIN_CHARS : 0);
	else if (gap > static_cast<long>(box->width) - 1)
		box->first = static_cast<unsigned>(cursor - box->width + 1);

	if (!box->win)
		box->win = stdscr;
	const char* text = box->string.buf;
	size_t len = strlen(text);
	if (wmove(box->win, box->row, box->col) == 0) {
		for (unsigned i = 0; i < box->width; i++) {
			size_t at = box->first + i;
			char c = at < len ? ((box->flags & EDITBOX_STARS) ? '*' : text[at]) : '_';
			wputch(box->win, static_cast<unsigned char>(c));
		}
	}
	wmove(box->win, box->row, box->col + box->string.cursor - box->first);
}

} // namespace tarn
