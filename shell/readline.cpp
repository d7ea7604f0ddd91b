#include "shell/readline.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/console.h"
#include "core/malloc.h"
#include "libc/stdio.h"
#include "libc/string.h"
#include "shell/editstring.h"

namespace tarn {

namespace {
constexpr unsigned READLINE = error_object(platform_object::readline);
constexpr int ENOMEM_READLINE = make_error(ENOMEM, READLINE);
constexpr int ECANCELED_READLINE = make_error(ECANCELED, READLINE);
static_assert(ENOMEM_READLINE == -0x3132e089 && ECANCELED_READLINE == -0x0b32e095);

// Repaints what the last key changed; the terminal cursor sits at last_cursor on entry
// and at the cursor on return.
void sync_console(const editable_string* s) {
	unsigned start = s->mod_start < s->last_cursor ? s->mod_start : s->last_cursor;
	unsigned end = s->mod_end > s->cursor ? s->mod_end : s->cursor;
	size_t len = strlen(s->buf);
	for (unsigned pos = s->last_cursor; pos > start; pos--)
		putchar('\b');
	for (unsigned pos = start; pos < end; pos++)
		putchar(pos < len ? s->buf[pos] : ' ');
	for (unsigned pos = end; pos > s->cursor; pos--)
		putchar('\b');
}

readline_history_entry* history_slot(readline_history* history, unsigned depth) {
	return &history->entries[(history->next - depth) % READLINE_HISTORY_SLOTS];
}

// Moves one step through the history; false when there is nothing there.
bool history_move(readline_history* history, editable_string* s, int step) {
	unsigned depth = history->depth + static_cast<unsigned>(step);
	if (depth >= READLINE_HISTORY_SLOTS)
		return false;
	readline_history_entry* entry = history_slot(history, depth);
	const char* text = entry->temp ? entry->temp : entry->string;
	if (!text)
		return false;
	readline_history_entry* current = history_slot(history, history->depth);
	if (char* copy = strdup(s->buf)) {
		free(current->temp);
		current->temp = copy;
	}
	history->depth = depth;
	edit_string_replace(s, text);
	return true;
}

void history_finish(readline_history* history, const char* line) {
	if (line && *line) {
		if (char* copy = strdup(line)) {
			history_slot(history, 0)->string = copy;
			history->next++;
			readline_history_entry* oldest = history_slot(history, 0);
			free(oldest->string);
			oldest->string = nullptr;
		}
	}
	for (auto& entry : history->entries) {
		free(entry.temp);
		entry.temp = nullptr;
	}
	history->depth = 0;
}
} // namespace

int readline_with_history(const char* prompt, const char* prefill, readline_history* history, char** line) {
	*line = nullptr;
	if (prompt)
		printf("%s", prompt);
	printf("\033[?25h");

	// A prefill longer than a typed line may be gets a heap buffer sized to it (with
	// room to edit), so that it is never cut short and then stored back cut.
	char line_buf[READLINE_MAX] = "";
	char* buf = line_buf;
	size_t len = READLINE_MAX;
	if (prefill && strlen(prefill) + 1 > len) {
		len = strlen(prefill) + READLINE_MAX;
		buf = static_cast<char*>(zalloc(len));
		if (!buf) {
			putchar('\n');
			return ENOMEM_READLINE;
		}
	}
	editable_string s;
	init_editstring(&s, buf, len);
	if (prefill) {
		edit_string_replace(&s, prefill);
		sync_console(&s);
	}

	int rc;
	for (;;) {
		int key = edit_string(&s, getkey(0));
		sync_console(&s);
		if (key == KEY_CR || key == KEY_ENTER) {
			*line = strdup(buf);
			rc = *line ? 0 : ENOMEM_READLINE;
			break;
		}
		if (key == CTRL_C) {
			rc = ECANCELED_READLINE;
			break;
		}
		if (history && (key == KEY_UP || key == KEY_DOWN)) {
			if (history_move(history, &s, key == KEY_UP ? 1 : -1))
				sync_console(&s);
		}
	}

	putchar('\n');
	if (history)
		history_finish(history, *line);
	if (buf != line_buf)
		free(buf);
	return rc;
}

void history_free(readline_history* history) {
	for (auto& entry : history->entries) {
		free(entry.string);
		entry.string = nullptr;
	}
}

} // namespace tarn
