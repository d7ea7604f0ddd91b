/*
 * Applies one key at a time to a text in a caller's buffer and records which positions changed.
 * Insertions and deletions alike go through one splice at the cursor, so backward deletions first
 * move the cursor to where the cut begins. The cursor must stay between 0 and the text length,
 * because the splice subtracts it from that length unsigned.
 */
#include "shell/editstring.h"
#include "core/console.h"
#include "libc/ctype.h"
#include "libc/string.h"

namespace tarn {

namespace {
constexpr int CTRL_D = 0x04;
constexpr int CTRL_E = 0x05;
constexpr int CTRL_F = 0x06;
constexpr int CTRL_K = 0x0b;
constexpr int CTRL_U = 0x15;
constexpr int CTRL_W = 0x17;

// Deletes up to `del` characters at the cursor, then inserts `ins_len` characters of
// `ins` there, never letting the text outgrow the buffer.
void insert_delete(editable_string* s, size_t del, const char* ins, size_t ins_len) {
	size_t old_len = strlen(s->buf);
	size_t max_len = s->len - 1;
	if (del > old_len - s->cursor)
		del = old_len - s->cursor;
	// In a full buffer this becomes 0: the character is dropped, yet edit_string still reports the
	// key as handled.
	if (ins_len > max_len - (old_len - del))
		ins_len = max_len - (old_len - del);
	size_t new_len = old_len - del + ins_len;
	s->mod_start = s->cursor;
	// Covers the longer of the two texts so that vacated positions are repainted: deleting one of
	// five characters at cursor 1 marks 1 to 5.
	s->mod_end = static_cast<unsigned>(old_len > new_len ? old_len : new_len);
	// The tail may overlap its new place, hence memmove; the extra 1 carries the terminator along.
	memmove(s->buf + s->cursor + ins_len, s->buf + s->cursor + del, old_len - s->cursor - del + 1);
	memcpy(s->buf + s->cursor, ins, ins_len);
	s->cursor += static_cast<unsigned>(ins_len);
}

void delete_chars(editable_string* s, size_t n) { insert_delete(s, n, nullptr, 0); }
} // namespace

int edit_string(editable_string* s, int key) {
	s->last_cursor = s->mod_start = s->mod_end = s->cursor;
	unsigned len = static_cast<unsigned>(strlen(s->buf));
	switch (key) {
	case KEY_BACKSPACE:
		if (s->cursor > 0) {
			s->cursor--;
			delete_chars(s, 1);
		}
		break;
	case CTRL_D:
	case KEY_DC:
		delete_chars(s, 1);
		break;
	case CTRL_W: {
		// Skips the blanks before the cursor, then the word: at the end of "ab cd " start falls
		// from 6 to 3, leaving "ab ".
		unsigned start = s->cursor;
		while (start > 0 && isspace(s->buf[start - 1]))
			start--;
		while (start > 0 && !isspace(s->buf[start - 1]))
			start--;
		size_t n = s->cursor - start;
		s->cursor = start;
		delete_chars(s, n);
		break;
	}
	case CTRL_U: {
		size_t n = s->cursor;
		s->cursor = 0;
		delete_chars(s, n);
		break;
	}
	case CTRL_K:
		delete_chars(s, len - s->cursor);
		break;
	case CTRL_A:
	case KEY_HOME:
		s->cursor = 0;
		break;
	case CTRL_E:
	case KEY_END:
		s->cursor = len;
		break;
	case CTRL_B:
	case KEY_LEFT:
		if (s->cursor > 0)
			s->cursor--;
		break;
	case CTRL_F:
	case KEY_RIGHT:
		if (s->cursor < len)
			s->cursor++;
		break;
	default:
		if (key < 0x20 || key > 0x7e)
			return key;
		char c = static_cast<char>(key);
		insert_delete(s, 0, &c, 1);
		break;
	}
	return 0;
}

void edit_string_replace(editable_string* s, const char* text) {
	s->cursor = 0;
	// `text` must lie outside the buffer, whose contents move before it is copied in.
	insert_delete(s, strlen(s->buf), text, strlen(text));
}

} // namespace tarn
