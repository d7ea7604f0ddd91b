// The interactive shell.
#include "core/malloc.h"
#include "shell/command.h"
#include "shell/readline.h"

namespace tarn {

int shell() {
	// Each shell has its own history; a nested shell starts with an empty one.
	readline_history history = {};
	int rc = 0;
	do {
		char* line;
		readline_with_history("Tarn> ", nullptr, &history, &line);
		if (line) {
			rc = system(line);
			free(line);
		}
	} while (!shell_stopped(SHELL_STOP_COMMAND_SEQUENCE));
	history_free(&history);
	return rc;
}

} // namespace tarn
