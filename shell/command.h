#pragma once
// The command table and the executor's helpers; running a line, the interactive shell
// and the stop levels are in core/platform.h, where scripts and the boot flow reach them.
#include "core/platform.h"
#include "core/tables.h"
#include "shell/command_order.h"

namespace tarn {

struct command {
	const char* name;
	// 0, an error number, or a positive status (from "exit").
	int (*exec)(int argc, char** argv);
};
TARN_TABLE_DECLARE(command, commands);
#define COMMAND(order) TARN_TABLE_ENTRY(commands, order)

// The pending stop level (shell_stop in core/platform.h sets it).
extern int shell_stop_state;

// Runs one command (argv ends with a null entry).
int execv(const char* name, char** argv);
// Counts the words of `text`; with `words`, also splits the text in place.
int split_command(char* text, char** words);
// The words from `args` on joined with single spaces: a heap string, or null.
char* concat_args(char** args);

} // namespace tarn
