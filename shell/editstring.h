#pragma once
// Editable strings: a text in a fixed buffer that keys edit, noting what must be redrawn.
#include "support/types.h"

namespace tarn {

struct editable_string {
	char* buf;            // always NUL-terminated
	size_t len;           // size of buf, terminator included
	unsigned cursor;      // insertion point
	unsigned last_cursor; // cursor before the last key
	unsigned mod_start;   // positions a redraw must repaint after the last key
	unsigned mod_end;
};

// The buffer already holds the text (it is not cleared); the cursor starts at 0.
inline void init_editstring(editable_string* string, char* buf, size_t len) {
	*string = editable_string{buf, len, 0, 0, 0, 0};
}
// 0 when the key was handled, otherwise the key itself for the caller to act on.
int edit_string(editable_string* string, int key);
// The whole text becomes `text` (cut to fit); the cursor ends after it.
void edit_string_replace(editable_string* string, const char* text);

} // namespace tarn
