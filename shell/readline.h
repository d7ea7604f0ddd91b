#pragma once
// The line editor: one line edited in place on a plain console, with a ring of earlier
// lines reached by the Up and Down keys.
#include "support/types.h"

namespace tarn {

constexpr unsigned READLINE_HISTORY_SLOTS = 8;
// Lines longer than this are cut, unless the prefill itself is longer.
constexpr size_t READLINE_MAX = 256;

struct readline_history_entry {
	char* string; // saved line, or null
	char* temp;   // edited copy while the user browses, or null
};

// The slot at `next` is always kept empty, so seven earlier lines are reachable.
struct readline_history {
	readline_history_entry entries[READLINE_HISTORY_SLOTS];
	unsigned next;  // slot the next line goes into
	unsigned depth; // how far back the user is browsing; 0 = the line being typed
};

// Reads a line into a new heap string at *line (null on failure): 0, ECANCELED on
// Ctrl-C, or ENOMEM.
int readline_with_history(const char* prompt, const char* prefill, readline_history* history, char** line);
void history_free(readline_history* history);

} // namespace tarn
